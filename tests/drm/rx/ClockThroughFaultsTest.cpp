// The sample-clock estimate against the true clock offset through every fault a live receiver
// meets (zeros, noise, bursts, samples dropped, level and carrier steps), on test-transmitter
// signals whose channel sets the offset and on the Kuwait recording; the readouts after a fault
// against the same signal's unfaulted run; and how soon the SNR readout settles on a steady signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Layer1Run.h"
#include "devices/iqfile/IqFile.h"
#include "drm/rx/ChannelStatistics.h"
#include "support/TestData.h"
#include "testkit/drmtx/Faults.h"
#include "testkit/drmtx/Impair.h"
#include "testkit/drmtx/JsonConfig.h"

namespace drm::rx {
namespace {

constexpr int kRate = 48000;
constexpr double kFaultAt = 20.0;   // s, on the clean signal's time
constexpr double kClockFrom = 12.0;  // s: the fit's first correction lies behind
const char* const kClockKuwait = "drm/kuwait-15110khz-12k.iq.au";

// Once every 100 ms block of input: the engine's sample-clock offset (Hz at 48 kHz, what the
// resampling runs at) and the smoothed readouts as the page gets them (NaN while not tracking).
struct Trace {
  std::vector<double> t, clockHz, shownHz, snr, mer, wmer;
  std::vector<bool> tracking;
};

Trace RunReceiver(const std::vector<std::complex<float>>& iq) {
  tools::DecodeHost host;
  Layer1Receiver rx(test::FrontLayerConfig(kRate), &host);
  rx.start(0);
  Trace tr;
  double lastT = -1.0;
  test::FeedEngine(rx, iq, kRate, [&](double t, const Layer1Output&) {
    if (t == lastT) return;
    lastT = t;
    const bool tracking = rx.status().state == 1;
    const ChannelStatistics* st = rx.channelStatistics();
    const double none = std::nan("");
    tr.t.push_back(t);
    tr.tracking.push_back(tracking);
    tr.clockHz.push_back(rx.status().sampleRateOffsetHz);
    // During a search: the clock shown, when it is the one kept from before (NaN otherwise).
    tr.shownHz.push_back(!tracking && std::isfinite(rx.status().confirmedSampleRateOffsetHz)
                             ? rx.status().ShownSampleRateOffsetHz()
                             : none);
    tr.snr.push_back(tracking && st ? st->readoutSnrSmoothedDb : none);
    tr.mer.push_back(tracking && st ? st->readoutMerSmoothedDb : none);
    tr.wmer.push_back(tracking && st ? st->readoutWmerMscSmoothedDb : none);
  });
  return tr;
}

std::vector<std::complex<float>> Signal(char mode, double ppm, double seconds) {
  char json[400];
  std::snprintf(json, sizeof json,
                R"({"mode": "%c", "msc_qam": 64, "protection_b": 1, "sample_rate": %d, "seconds": %g,
                    "channel": {"snr_db": 25, "sample_rate_offset_ppm": %g, "seed": 3}})",
                mode, kRate, seconds, ppm);
  return testtx::RunTxJob(testtx::ParseTxJob(json));
}

struct FaultCase {
  const char* name;
  testtx::FaultKind kind;
  double length;  // s; steps are held that long
  double step;
};

const FaultCase kFaults[] = {
    {"zeros 1.5 s", testtx::FaultKind::kZerosInserted, 1.5, 0},
    {"noise 1 s", testtx::FaultKind::kNoiseInserted, 1.0, 0},
    {"burst 200 ms", testtx::FaultKind::kBurstInserted, 0.2, 0},
    {"dropped 0.5 s", testtx::FaultKind::kSamplesDropped, 0.5, 0},
    {"level -20 dB", testtx::FaultKind::kLevelStep, 5.0, -20},
    {"level +10 dB", testtx::FaultKind::kLevelStep, 5.0, 10},
    {"carrier +200 Hz", testtx::FaultKind::kFrequencyStep, 5.0, 200},
    {"carrier -200 Hz", testtx::FaultKind::kFrequencyStep, 5.0, -200},
    {"carrier +1 kHz", testtx::FaultKind::kFrequencyStep, 5.0, 1000},
    {"carrier -1 kHz", testtx::FaultKind::kFrequencyStep, 5.0, -1000},
};

bool Restarts(testtx::FaultKind k) { return k != testtx::FaultKind::kLevelStep && k != testtx::FaultKind::kFrequencyStep; }

// The largest error of the clock estimate in ppm from `from` seconds on, outside 1 s around the
// fault's edges (both edges of a held step), while tracking: a fault that restarts the search
// leaves the resampling uncorrected until tracking is regained (taken at the restart, the
// confirmed offset moved the search's alignment to the superframe: audio back 0.5 s later after
// samples dropped on the Kuwait recording); `searchUncorrected` tells how long after the fault's
// end that lasted at most.
double ClockError(const Trace& tr, double truthHz, const testtx::FaultSpan& where, double from, double& at,
                  double* searchUncorrected = nullptr) {
  double worst = 0.0;
  for (std::size_t k = 0; k < tr.t.size(); ++k) {
    const double t = tr.t[k];
    const bool near = (t > where.start - 1.0 && t < where.end + 1.0) ||
                      (where.stepBack >= 0 && t > where.stepBack - 1.0 && t < where.stepBack + 1.0);
    if (t < from || near) continue;
    if (!tr.tracking[k]) {
      if (searchUncorrected && t > where.end) *searchUncorrected = std::max(*searchUncorrected, t - where.end);
      // A new search shows the clock it keeps, not 0.
      if (!std::isfinite(tr.shownHz[k])) continue;
    }
    const double e = std::fabs((tr.tracking[k] ? tr.clockHz[k] : tr.shownHz[k]) - truthHz) / kRate * 1e6;
    if (!(e <= worst)) {
      worst = std::isfinite(e) ? e : 1e9;
      at = t;
    }
  }
  return worst;
}

// The largest difference in dB of the three readouts from the unfaulted run's at the same place of
// the signal, from 3 s after the fault's end on (NaN on one side only counts as 99 dB).
double ReadoutError(const Trace& tr, const Trace& clean, const FaultCase& f, const testtx::FaultSpan& where, double& at) {
  const double end = where.stepBack >= 0 ? where.stepBack : where.end;
  // Inserted stretches delay the signal after them, dropped samples advance it.
  const double shift = f.kind == testtx::FaultKind::kSamplesDropped ? f.length : Restarts(f.kind) ? -f.length : 0.0;
  double worst = 0.0;
  for (std::size_t k = 0; k < tr.t.size(); ++k) {
    if (tr.t[k] < end + 3.0) continue;
    const long j = std::lround((tr.t[k] + shift) * 10.0) - 1;
    if (j < 0 || j >= static_cast<long>(clean.t.size())) continue;
    const auto u = static_cast<std::size_t>(j);
    for (const auto& [a, b] : {std::pair{tr.snr[k], clean.snr[u]}, std::pair{tr.mer[k], clean.mer[u]},
                               std::pair{tr.wmer[k], clean.wmer[u]}}) {
      const double d = std::isfinite(a) && std::isfinite(b) ? std::fabs(a - b) : 99.0;
      if (d > worst) {
        worst = d;
        at = tr.t[k];
      }
    }
  }
  return worst;
}

struct FaultRun {
  char mode;
  const FaultCase* fault;
  double clockPpm, clockAt, readoutDb, readoutAt, search;
};

// Modes A and B, each fault kind once at 20 s of a 45 s signal whose receiver clock is off
// (+25 ppm in mode A, -40 ppm in mode B), against the unfaulted run: computed once for the tests
// below.
const std::vector<FaultRun>& FaultRuns() {
  static const std::vector<FaultRun> runs = [] {
    std::vector<FaultRun> out;
    for (const auto& [mode, ppm] : {std::pair{'A', 25.0}, std::pair{'B', -40.0}}) {
      const auto clean = Signal(mode, ppm, 45.0);
      // The channel's receiver clock runs ppm fast: the engine corrects by -ppm of 48 kHz.
      const double truth = -ppm * 1e-6 * kRate;
      const Trace base = RunReceiver(clean);
      for (const FaultCase& f : kFaults) {
        testtx::FaultSpan where;
        const Trace tr = RunReceiver(testtx::ApplyFault(clean, kRate, {f.kind, kFaultAt, f.length, 1, f.step}, &where));
        FaultRun r{mode, &f, 0, 0, 0, 0, 0};
        r.clockPpm = ClockError(tr, truth, where, kClockFrom, r.clockAt, &r.search);
        r.readoutDb = ReadoutError(tr, base, f, where, r.readoutAt);
        out.push_back(r);
      }
    }
    return out;
  }();
  return runs;
}

// Within 5 ppm of the truth outside 1 s around each fault while tracking. A fault that restarted
// the search started the resampling from no correction again (the whole offset for ten seconds);
// a burst's symbols pulled the fit (see the Kuwait test below).
TEST(ClockThroughFaultsTest, ClockEstimateStaysNearTheTruthThroughEveryFault) {
  std::printf("[          ] mode fault            clock error (ppm)    search after the fault's end\n");
  for (const FaultRun& r : FaultRuns()) {
    std::printf("[          ] %c    %-16s %6.2f (at %4.1f s)  %3.1f s\n", r.mode, r.fault->name, r.clockPpm, r.clockAt,
                r.search);
    SCOPED_TRACE(std::string(1, r.mode) + " " + r.fault->name);
    EXPECT_LE(r.clockPpm, 5.0);
  }
}

// From 3 s after a fault the readouts read as the unfaulted run's, within 0.5 dB where the fault
// restarted the search (they read up to 2.7 dB off before: the fault's frames and the new
// tracking's first frames restarted them). A held step's stepped frames still enter the smoothed
// readouts by their 4 dB a frame (0.3 to 1 dB off 3 s after the step back, as before).
TEST(ClockThroughFaultsTest, ReadoutsLetGoOfAFaultsFrames) {
  std::printf("[          ] mode fault            readouts off (dB) 3 s after\n");
  for (const FaultRun& r : FaultRuns()) {
    std::printf("[          ] %c    %-16s %5.2f (at %4.1f s)\n", r.mode, r.fault->name, r.readoutDb, r.readoutAt);
    SCOPED_TRACE(std::string(1, r.mode) + " " + r.fault->name);
    EXPECT_LE(r.readoutDb, Restarts(r.fault->kind) ? 0.5 : 1.2);
  }
}

// The Kuwait recording at 48 kHz (its receiver clock some 13 ppm off; the truth is the unfaulted
// run's final estimate) with a burst, a gap, noise or samples dropped at several places: 200 ms of
// burst in place of the signal at 23.9 s pulled the estimate 150 ppm off, the same burst put in at
// 14 s 139 ppm.
TEST(ClockThroughFaultsTest, KuwaitClockEstimateThroughBurstsAndGaps) {
  if (!mivo::test::HaveTestData(kClockKuwait)) GTEST_SKIP() << "recording not present: " << kClockKuwait;
  auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kClockKuwait).string());
  testtx::Impairment plain;
  plain.outputRate = kRate;
  const auto clean = testtx::Impair(rec.samples, rec.sampleRate, plain);
  const double truth = RunReceiver(clean).clockHz.back();
  const FaultCase faults[] = {
      {"zeros 1.5 s", testtx::FaultKind::kZerosInserted, 1.5, 0},
      {"noise 1 s", testtx::FaultKind::kNoiseInserted, 1.0, 0},
      {"burst 200 ms", testtx::FaultKind::kBurstInserted, 0.2, 0},
      {"burst in place", testtx::FaultKind::kBurstReplacing, 0.2, 0},
      {"dropped 0.5 s", testtx::FaultKind::kSamplesDropped, 0.5, 0},
  };
  for (const FaultCase& f : faults)
    for (const double at : {14.0, 23.9, 37.1, 43.7}) {
      testtx::FaultSpan where;
      const Trace tr = RunReceiver(testtx::ApplyFault(clean, kRate, {f.kind, at, f.length, 7, f.step}, &where));
      double worstAt = 0.0;
      const double worst = ClockError(tr, truth, where, kClockFrom + 1.0, worstAt);
      std::printf("[          ] Kuwait, %-14s at %4.1f s: clock %5.2f ppm off (at %4.1f s)\n", f.name, at, worst, worstAt);
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(at));
      EXPECT_LE(worst, 5.0);
    }
}

// A 200 ms burst in place of the signal (shorter than a frame, as a deep fade or a lightning
// crash) is ridden through on the timing and frequency held: no new search, and a good FAC block
// again within 1.2 s of the burst's end (three mode B frames). It used to restart the search
// (the burst too short to count as the pilots lost, the frame after it failing as well), audio
// back 3.0 s after the burst's end on the Kuwait recording. Bursts at several places in a frame,
// on mode A and B signals and on the recording.
TEST(ClockThroughFaultsTest, ShortBurstInPlaceIsRiddenThrough) {
  struct Input {
    std::string name;
    std::vector<std::complex<float>> iq;
  };
  std::vector<Input> inputs;
  inputs.push_back({"A", Signal('A', 25.0, 30.0)});
  inputs.push_back({"B", Signal('B', -40.0, 30.0)});
  if (mivo::test::HaveTestData(kClockKuwait)) {
    auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kClockKuwait).string());
    testtx::Impairment plain;
    plain.outputRate = kRate;
    const auto head = std::min(rec.samples.size(), static_cast<std::size_t>(30.0 * rec.sampleRate));
    inputs.push_back({"Kuwait", testtx::Impair(std::span(rec.samples).first(head), rec.sampleRate, plain)});
  }
  for (const Input& in : inputs)
    for (const double at : {20.0, 20.13, 20.27}) {
      testtx::FaultSpan where;
      const auto iq = testtx::ApplyFault(in.iq, kRate, {testtx::FaultKind::kBurstReplacing, at, 0.2, 5, 0}, &where);
      tools::DecodeHost host;
      Layer1Receiver rx(test::FrontLayerConfig(kRate), &host);
      rx.start(0);
      std::uint64_t restartsBefore = 0;
      bool trackingBefore = false;
      double goodAgain = -1.0;
      test::FeedEngine(rx, iq, kRate, [&](double t, const Layer1Output& out) {
        if (t <= where.start) {
          restartsBefore = rx.status().acquisition.restarts;
          trackingBefore = rx.status().state == 1;
        } else if (t > where.end && goodAgain < 0.0 && out.facReady && out.facOk && !out.facRepeated) {
          goodAgain = t - where.end;
        }
      });
      const std::uint64_t restarts = rx.status().acquisition.restarts - restartsBefore;
      std::printf("[          ] %-6s burst in place at %5.2f s: %llu restarts, good FAC %.1f s after its end\n",
                  in.name.c_str(), at, static_cast<unsigned long long>(restarts), goodAgain);
      SCOPED_TRACE(in.name + " at " + std::to_string(at));
      ASSERT_TRUE(trackingBefore);
      EXPECT_EQ(restarts, 0u);
      EXPECT_GE(goodAgain, 0.0);
      EXPECT_LE(goodAgain, 1.2);
    }
}

// A steady mode A signal (64-QAM at a C/N of 25 dB, clock 25 ppm off): the smoothed SNR stays
// within 0.5 dB of where it ends up (its median over the last 10 s of 45) from 5 s of input on
// (3.1 s; within 0.3 dB from 5.5 s, then it creeps up by 0.2 dB over half a minute as the frames
// of its first seconds leave the average).
TEST(ClockThroughFaultsTest, SnrSettlesOnASteadySignal) {
  const Trace tr = RunReceiver(Signal('A', 25.0, 45.0));
  std::vector<double> last;
  for (std::size_t k = 0; k < tr.t.size(); ++k)
    if (tr.t[k] >= 35.0 && std::isfinite(tr.snr[k])) last.push_back(tr.snr[k]);
  ASSERT_FALSE(last.empty());
  const double final = test::Median(last);
  double settled = 0.0;
  for (std::size_t k = 0; k < tr.t.size(); ++k)
    if (!(std::fabs(tr.snr[k] - final) <= 0.5)) settled = tr.t[k];
  std::printf("[          ] SNR %.2f dB, within 0.5 dB of it from %.1f s on\n", final, settled);
  EXPECT_LE(settled, 5.0);
}

}  // namespace
}  // namespace drm::rx
