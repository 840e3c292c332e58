// The Layer-1 engine as its host and its front layer see it: host notifications in their order,
// scripted faults with the restart reasons and counters they must give, timing jumps reported by
// the host's jump detector, and input at other rates through rate converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "FrontConverter.h"
#include "KnownSignal.h"
#include "Layer1Run.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/TimingJumpDetector.h"
#include "support/BitsLess.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"
#include "tools/drm-decode/DecodeHost.h"
#include "devices/iqfile/IqFile.h"

namespace drm::rx {
namespace {

using Bits = std::vector<std::uint8_t>;

using test::Interleaved;

// Records the engine's host calls; can reject FAC blocks and runs a timing-jump detector as the
// receiver's host does.
class RecordingHost : public tools::DecodeHost {
 public:
  struct Call {
    std::string what;
    int a = 0, b = 0;
  };
  double SetInStartMode(const StartModeRequest& r, std::uint16_t word, std::int64_t) override {
    calls.push_back({"start", word, ModeCode(r.mode)});
    requests.push_back(r);
    return 0.0;
  }
  void OnTrackingAcquired(RobustnessMode mode) override { calls.push_back({"tracking", ModeCode(mode)}); }
  void InitsForSpectrumOccup(RobustnessMode a, std::int32_t b) override { calls.push_back({"inits", ModeCode(a), b}); }
  void ConfigureTimingJumpDetector(std::int32_t u, std::int32_t g) override {
    calls.push_back({"jump", u, g});
    jumps.configure(u, g);
  }
  void ClearChannelParameters() override { calls.push_back({"clear"}); }
  double GetNominalBandwidth(RobustnessMode mode, std::int32_t occupancy, std::int32_t columns) override {
    calls.push_back({"bandwidth", ModeCode(mode), occupancy});
    EXPECT_GT(columns, 0);
    return 1.0;
  }
  FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int path) override {
    FacBlockResult r = DecodeHost::OnFacBlock(bits, count, path);
    r.inputLevel = level;
    if (r.crcOk && good >= announceOtherQamAfterGood) r.mscPoints = 64;
    if (r.crcOk && ++good > rejectAfterGood) r = FacBlockResult{.inputLevel = level};
    return r;
  }
  int Count(const std::string& what) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.what == what; }));
  }
  std::vector<Call> calls;
  std::vector<StartModeRequest> requests;
  TimingJumpDetector jumps;
  int good = 0;
  int rejectAfterGood = 1 << 30;
  int announceOtherQamAfterGood = 1 << 30;  // from then on the FAC announces 64-QAM
  double level = 1000.0;  // the input level the host reports with each block
};

// Feeds IQ in 100 ms blocks, with the host's jump detector watching the same samples; returns
// the good FAC blocks delivered after `afterSample`. Stops once the engine counts `stopAt`
// restarts.
int Feed(Layer1Receiver& rx, RecordingHost& host, const std::vector<double>& iq, std::size_t afterSample = 0,
         std::uint64_t stopAt = ~std::uint64_t{0}) {
  Layer1Output out;
  int goodAfter = 0;
  const std::size_t n = iq.size() / 2;
  for (std::size_t pos = 0; pos < n && rx.status().acquisition.restarts < stopAt; pos += 4800) {
    const std::size_t k = std::min<std::size_t>(4800, n - pos);
    host.level = 0.0;  // peak input amplitude, as the receiver's host measures it
    for (std::size_t i = 0; i < 2 * k; ++i) host.level = std::max(host.level, std::abs(iq[2 * pos + i]));
    for (std::size_t i = 0; i < k; ++i)
      if (host.jumps.push(iq[2 * (pos + i)], iq[2 * (pos + i) + 1])) {
        // The answer tells whether the report started a search (the front layer hands the
        // confirming evaluation's input in again then).
        const std::uint64_t restarts = rx.status().acquisition.restarts;
        const bool searched =
            rx.reportTimingJump(rx.unconsumedSamples() + static_cast<std::int64_t>(i), host.jumps.confirmedJump());
        EXPECT_EQ(searched, rx.status().acquisition.restarts > restarts);
      }
    rx.pushIq(iq.data() + 2 * pos, k);
    bool more = true;
    while (more) {
      more = rx.process(static_cast<std::int64_t>((pos + k) / 48), out);
      if (out.reconfigured) {
        // A restart within the step drops what the step had for the output.
        EXPECT_FALSE(out.facReady);
        EXPECT_FALSE(out.mscReady);
        EXPECT_EQ(out.facPosition, -1);
      }
      if (out.facReady && out.facOk && pos >= afterSample) ++goodAfter;
    }
  }
  return goodAfter;
}

TEST(Layer1ReceiverHostTest, EveryReconfigurationStartsWithTheHostAndTrackingIsAnnounced) {
  testtx::TxConfig cfg;
  cfg.mode = 1;
  cfg.shortInterleaving = true;
  testtx::Transmitter tx(cfg);
  const auto iq = Interleaved(tx.Superframes(3));
  RecordingHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  rx.start(0);
  ASSERT_GE(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].what, "start");
  EXPECT_EQ(host.calls[0].a, kRestartStart);
  EXPECT_EQ(host.calls[1].what, "jump");  // the jump detector is off during acquisition
  EXPECT_EQ(host.calls[1].a, 0);
  Feed(rx, host, iq);
  ASSERT_EQ(rx.status().state, 1);
  EXPECT_EQ(rx.status().mode, RobustnessMode::B);
  // Mode B found by the acquisition: the host heard of the layout, then of the tracking, with the
  // jump detector switched on for mode B just before.
  ASSERT_EQ(host.Count("tracking"), 1);
  const auto t = std::find_if(host.calls.begin(), host.calls.end(), [](const auto& c) { return c.what == "tracking"; });
  EXPECT_EQ(t->a, 1);
  EXPECT_EQ((t - 1)->what, "jump");
  EXPECT_EQ((t - 1)->a, 1024);
  EXPECT_EQ((t - 1)->b, 256);
  EXPECT_GE(host.Count("inits"), 1);
  EXPECT_GE(host.Count("bandwidth"), 2);
  EXPECT_EQ(rx.status().timeSyncIndicator, 1u);

  // flushInput: what the ring held is dropped and counted; the host hears the restart first.
  const std::vector<double> more(2 * 1000, 10.0);
  rx.pushIq(more.data(), 1000);
  const std::int64_t before = rx.unconsumedSamples();
  host.calls.clear();
  EXPECT_EQ(rx.flushInput(50000), 1000);
  EXPECT_EQ(rx.unconsumedSamples(), before - 1000);
  EXPECT_EQ(rx.status().acquisition.restartsByReason[kRestartInputFlush], 1u);
  EXPECT_EQ(rx.status().lastRestart, kRestartInputFlush);
  EXPECT_EQ(rx.status().state, 0);
  EXPECT_EQ(rx.status().timeSyncIndicator, 0u);
  ASSERT_GE(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].what, "start");
  EXPECT_EQ(host.calls[0].a, kRestartInputFlush);
  EXPECT_EQ(host.calls[1].what, "jump");
  // Frame numbers start afresh: no FAC position until the next block.
  Layer1Output out;
  rx.process(50100, out);
  EXPECT_EQ(out.facPosition, -1);
  // A DRM30 restart asks for 64-QAM MSC and 16-QAM SDC, mode E never tried at 48 kHz.
  EXPECT_FALSE(host.requests.back().modeE);
  EXPECT_EQ(host.requests.back().mscPoints, 64);
}

TEST(Layer1ReceiverHostTest, InputSpaceReadinessAndHintsAtTheirEdges) {
  RecordingHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  EXPECT_EQ(rx.pushIq(nullptr, 10), 0u);
  rx.start(0);
  EXPECT_EQ(rx.pushIq(nullptr, 10), 0u);
  EXPECT_EQ(rx.freeInputSpace(), 262144u);
  // Acquisition needs 2048 samples for a step.
  std::vector<double> iq(2 * 300000, 1.0);
  rx.pushIq(iq.data(), 2047);
  EXPECT_FALSE(rx.isReady());
  Layer1Output out;
  EXPECT_FALSE(rx.process(10, out));
  EXPECT_EQ(rx.bufferedSamples(), 2047u);
  EXPECT_EQ(rx.status().symbols, 0u);
  rx.pushIq(iq.data(), 1);
  EXPECT_TRUE(rx.isReady());
  // More than the free space: exactly the free space is taken.
  const std::size_t space = rx.freeInputSpace();
  EXPECT_EQ(rx.pushIq(iq.data(), 300000), space);
  EXPECT_EQ(rx.freeInputSpace(), (524288u - rx.bufferedSamples()) / 2);
  // An occupancy hint out of range sets no preset and still restarts (reason 19).
  for (int hint : {6, -3}) {
    const auto before = rx.status().acquisition.restartsByReason[kRestartOccupancyHint];
    rx.restartWithOccupancyHint(20, hint);
    EXPECT_EQ(rx.status().acquisition.restartsByReason[kRestartOccupancyHint], before + 1);
    EXPECT_EQ(rx.status().occupancy, 3);
  }
  rx.restartWithOccupancyHint(30, 5);
  EXPECT_EQ(rx.status().occupancy, 5);
  EXPECT_EQ(rx.status().lastRestart, kRestartOccupancyHint);
  // Measurements with no room or no storage.
  double d[1], l[1];
  EXPECT_EQ(rx.delayProfile(d, l, 0), 0);
  EXPECT_EQ(rx.constellation(nullptr, 10), 0u);
}

TEST(Layer1ReceiverHostTest, ACodingChangeInTrackingWaitsForItsSuperframe) {
  // In tracking the FAC announces another MSC constellation: the MSC decoder is reconfigured
  // when the MSC frames reach the first frame of the announcing superframe, not at once.
  testtx::TxConfig cfg;
  cfg.mscQam = 16;
  cfg.shortInterleaving = true;
  testtx::Transmitter tx(cfg);
  const auto iq = Interleaved(tx.Superframes(6));
  RecordingHost host;
  // Good blocks counted from the first, which the search decodes from the frame it entered part-way.
  host.announceOtherQamAfterGood = 7;
  Layer1Receiver rx(Layer1Config{}, &host);
  rx.start(0);
  Layer1Output out;
  bool pendingSeen = false, pendingCleared = false;
  for (std::size_t pos = 0; pos < iq.size() / 2; pos += 4800) {
    const std::size_t k = std::min<std::size_t>(4800, iq.size() / 2 - pos);
    rx.pushIq(iq.data() + 2 * pos, k);
    for (bool more = true; more;) {
      more = rx.process(static_cast<std::int64_t>((pos + k) / 48), out);
      if (rx.status().mscReconfigPending) pendingSeen = true;
      if (pendingSeen && !rx.status().mscReconfigPending) pendingCleared = true;
    }
  }
  EXPECT_TRUE(pendingSeen);
  EXPECT_TRUE(pendingCleared);
  EXPECT_EQ(rx.status().acquisition.restarts, 1u);
}

// Mode A, 16-QAM, long interleaving: 200 samples lost while tracking, more than the guard
// interval, late enough after locking for the jump detector's report to be believed.
test::KnownSignal SlipSignal() {
  test::KnownSignalSpec spec;
  spec.tx.mscQam = 16;
  spec.superframes = 11;
  spec.channel.snrDb = 30;
  spec.channel.events.push_back({48000 * 8, testtx::SampleEvent::Drop, 200});
  return test::MakeKnownSignal(spec);
}

TEST(Layer1ReceiverFaultScriptTest, MscFramesAfterARealignedSlipAreExactAndTheMixedOnesSkipped) {
  // Long interleaving (five frames): 200 samples lost while tracking, more than the guard
  // interval. The host's jump detector reports it, the controller realigns the timing once the
  // FAC quality has dropped, and from then on every MSC frame delivered as ready is one that was
  // sent: the de-interleaver outputs that still mix cells from before the realignment come as
  // skipped. Positions of ready frames only grow.
  const test::KnownSignal sig = SlipSignal();
  const auto& sent = sig.msc;
  const auto iq = Interleaved(sig.iq);
  RecordingHost host;
  Layer1Receiver rx(test::FrontLayerConfig(), &host);
  rx.start(0);
  Layer1Output out;
  int ready = 0, skipped = 0, wrong = 0, wrongBeforeRealignment = 0, backwards = 0;
  std::int64_t lastPosition = -1;
  for (std::size_t pos = 0; pos < iq.size() / 2; pos += 4800) {
    const std::size_t k = std::min<std::size_t>(4800, iq.size() / 2 - pos);
    for (std::size_t i = 0; i < k; ++i)
      if (host.jumps.push(iq[2 * (pos + i)], iq[2 * (pos + i) + 1]))
        rx.reportTimingJump(rx.unconsumedSamples() + static_cast<std::int64_t>(i), host.jumps.confirmedJump());
    rx.pushIq(iq.data() + 2 * pos, k);
    bool more = true;
    while (more) {
      more = rx.process(static_cast<std::int64_t>((pos + k) / 48), out);
      if (out.reconfigured) lastPosition = -1;
      if (out.mscSkipped) {
        ++skipped;
        EXPECT_TRUE(out.mscBits.empty());
      }
      if (out.mscReady) {
        ++ready;
        const bool exact = sent.count(out.mscBits) != 0;
        (rx.status().acquisition.realignments == 0 ? wrongBeforeRealignment : wrong) += !exact;
        backwards += out.mscPosition <= lastPosition;
        lastPosition = out.mscPosition;
      }
    }
  }
  std::printf("[          ] %d MSC frames ready, %d skipped, restarts %llu, MSC realignments %llu, jumps %llu, "
              "realignments %llu\n",
              ready, skipped, static_cast<unsigned long long>(rx.status().acquisition.restarts),
              static_cast<unsigned long long>(rx.status().mscRealignments),
              static_cast<unsigned long long>(rx.status().acquisition.timingJumps),
              static_cast<unsigned long long>(rx.status().acquisition.realignments));
  EXPECT_EQ(rx.status().acquisition.timingJumps, 1u);
  EXPECT_EQ(rx.status().acquisition.realignments, 1u);
  EXPECT_EQ(rx.status().acquisition.realignmentsConfirmed, 1u);
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(wrongBeforeRealignment, 2);  // decoded through the interference of the slip
  EXPECT_GE(skipped, 4);
  EXPECT_EQ(backwards, 0);
  EXPECT_GE(ready, 12);
  EXPECT_EQ(rx.status().acquisition.restarts, 1u);
}

TEST(Layer1ReceiverFaultScriptTest, TimingFollowsASampleClockOffsetBeyondTheGuard) {
  // 500 ppm: the symbols drift by 24 samples a second, past the 128-sample guard of mode A within
  // six seconds. The delay-window tracking keeps the cut on the symbols: every MSC frame exact.
  test::KnownSignalSpec spec;
  spec.tx.mscQam = 16;
  spec.tx.shortInterleaving = true;
  spec.superframes = 11;
  spec.channel.sampleRateOffsetPpm = 500.0;
  spec.channel.snrDb = 30;
  const test::KnownSignal sig = test::MakeKnownSignal(spec);
  const auto& sent = sig.msc;
  const test::RunResult r = test::RunEngine(sig.iq);
  EXPECT_EQ(r.status.acquisition.restarts, 1u);
  EXPECT_EQ(r.facBadAfterFirstGood, 0);
  ASSERT_GE(r.msc.size(), 25u);
  int wrong = 0;
  for (const auto& m : r.msc) wrong += sent.count(m) == 0;
  EXPECT_EQ(wrong, 0);
  // The clock estimate of the delay tracking heads for the offset (-24 Hz at 48 kHz; it gets
  // there in about 40 s) and corrects the resampling by it.
  EXPECT_LT(r.status.sampleRateOffsetHz, -0.5);
  EXPECT_GT(r.status.sampleRateOffsetHz, -30.0);
}

// Fault scripts: a signal, a fault in it or in the host's verdicts, and the restarts, reasons and
// counters the engine must give. Fed as the receiver's host feeds it (100 ms blocks, its jump
// detector watching, its peak input level reported with each FAC block). -1: not checked.
struct FaultScript {
  const char* name;
  std::function<std::vector<std::complex<float>>()> signal;
  std::function<Layer1Config()> config;
  int rejectAfterGood = 1 << 30;  // the host rejects every FAC block after this many good ones
  std::size_t countFrom = 0;      // good FAC blocks are counted from this sample on
  std::uint64_t stopAtRestarts = ~std::uint64_t{0};
  int restarts = -1, state = -1, timingJumps = -1, realignments = -1;
  int reason = -1;       // restarted once for this reason ...
  int lastRestart = -1;  // ... and the last restart's word (reason, flag byte)
  int minGoodAfter = -1, maxGoodAfter = -1;
  bool realignmentsAllConfirmed = false;
  int minFailedFac = -1;
  int trackingCalls = -1;
  std::function<void(Layer1Receiver&, RecordingHost&)> then = nullptr;  // further checks on the engine
};

class FaultScriptTest : public testing::TestWithParam<FaultScript> {};

TEST_P(FaultScriptTest, RestartsAndCountersFollowTheScript) {
  const FaultScript& c = GetParam();
  const auto iq = Interleaved(c.signal());
  RecordingHost host;
  host.rejectAfterGood = c.rejectAfterGood;
  Layer1Receiver rx(c.config(), &host);
  rx.start(0);
  const int goodAfter = Feed(rx, host, iq, c.countFrom, c.stopAtRestarts);
  const Layer1Status& s = rx.status();
  const AcquisitionCounts& a = s.acquisition;
  std::printf("[          ] %s: jumps %llu, realignments %llu (%llu confirmed), restarts %llu, good FAC after %d\n",
              c.name, static_cast<unsigned long long>(a.timingJumps), static_cast<unsigned long long>(a.realignments),
              static_cast<unsigned long long>(a.realignmentsConfirmed), static_cast<unsigned long long>(a.restarts),
              goodAfter);
  if (c.restarts >= 0) {
    EXPECT_EQ(a.restarts, static_cast<std::uint64_t>(c.restarts));
  }
  if (c.state >= 0) {
    EXPECT_EQ(s.state, c.state);
  }
  if (c.timingJumps >= 0) {
    EXPECT_EQ(a.timingJumps, static_cast<std::uint64_t>(c.timingJumps));
  }
  if (c.realignments >= 0) {
    EXPECT_EQ(a.realignments, static_cast<std::uint64_t>(c.realignments));
  }
  if (c.realignmentsAllConfirmed) {
    EXPECT_EQ(a.realignmentsConfirmed, a.realignments);
  }
  if (c.reason >= 0) {
    EXPECT_EQ(a.restartsByReason[static_cast<std::size_t>(c.reason)], 1u);
  }
  if (c.lastRestart >= 0) {
    EXPECT_EQ(s.lastRestart, c.lastRestart);
  }
  if (c.minGoodAfter >= 0) {
    EXPECT_GE(goodAfter, c.minGoodAfter);
  }
  if (c.maxGoodAfter >= 0) {
    EXPECT_LE(goodAfter, c.maxGoodAfter);
  }
  if (c.minFailedFac >= 0) {
    EXPECT_GE(s.facBlocks - s.facBlocksGood, static_cast<std::uint64_t>(c.minFailedFac));
  }
  if (c.trackingCalls >= 0) {
    EXPECT_EQ(host.Count("tracking"), c.trackingCalls);
  }
  if (c.then) c.then(rx, host);
}

// Mode B, short interleaving, no channel.
std::vector<std::complex<float>> ModeBShort(int superframes, int mscQam = 16) {
  test::KnownSignalSpec spec;
  spec.tx.mode = 1;
  spec.tx.mscQam = mscQam;
  spec.tx.shortInterleaving = true;
  spec.superframes = superframes;
  spec.throughChannel = false;
  return test::MakeKnownSignal(spec).iq;
}

Layer1Config FastReacquisition() {
  Layer1Config lc;
  lc.fastReacquisition = true;
  return lc;
}

constexpr std::int64_t kModeASlipAt = 48000 * 8;
constexpr std::int64_t kModeDSlipAt = 48000 * 5;

const FaultScript kFaultScripts[] = {
    // From some block on the host rejects every FAC block: straight after locking the probation
    // runs out (reason 13); later the frames' MER falls with the rejections far below the lock's
    // and two such blocks start a fresh search that keeps mode and carrier (reason 16), before
    // the fast rule's 15 failures.
    {.name = "rejected_during_probation",
     .signal = [] { return ModeBShort(10); },
     .config = FastReacquisition,
     .rejectAfterGood = 2,
     .stopAtRestarts = 2,
     .restarts = 2,
     .reason = kRestartProbation,
     .lastRestart = kRestartProbation,
     .trackingCalls = 1},
    {.name = "rejected_after_probation",
     .signal = [] { return ModeBShort(10); },
     .config = FastReacquisition,
     .rejectAfterGood = 6,
     .stopAtRestarts = 2,
     .restarts = 2,
     .reason = kRestartTimingJump,
     .lastRestart = kRestartTimingJump,
     .trackingCalls = 1},
    // Silence after lock: every further FAC block fails its CRC at an MER far below the lock's;
    // the second one ends the tracking with a fresh search that keeps mode and carrier (reason
    // 16), not the 61 failures of the failure count. Failed blocks are not delivered, so the
    // stall check stays out.
    {.name = "silence_after_lock",
     .signal =
         [] {
           std::vector<std::complex<float>> sig = test::MakeKnownSignal([] {
             test::KnownSignalSpec spec;
             spec.tx.mode = 1;
             spec.tx.shortInterleaving = true;
             spec.superframes = 3;
             spec.throughChannel = false;
             return spec;
           }()).iq;
           EXPECT_EQ(sig.size(), 3u * 57600u);  // where the good FAC blocks are counted from
           sig.resize(sig.size() + 48000 * 27, std::complex<float>(0, 0));
           return sig;
         },
     .config =
         [] {
           Layer1Config lc = FastReacquisition();
           lc.deliverFailedFac = false;
           return lc;
         },
     // From a second after the lock: 3 mode B superframes are 172800 samples.
     .countFrom = 3 * 57600 + 48000,
     .stopAtRestarts = 2,
     .restarts = 2,
     .state = 0,
     .reason = kRestartTimingJump,
     .lastRestart = kRestartTimingJump,
     .maxGoodAfter = 0,
     .minFailedFac = 2,
     .trackingCalls = 1},
    // 200 samples dropped in tracking with slip detection: the host's detector reports the jump,
    // the controller judges it without a restart and decoding goes on.
    {.name = "dropped_samples_with_slip_detection",
     .signal =
         [] {
           test::KnownSignalSpec spec;
           spec.superframes = 10;
           spec.channel.snrDb = 25;
           spec.channel.events.push_back({kModeASlipAt, testtx::SampleEvent::Drop, 200});
           return test::MakeKnownSignal(spec).iq;
         },
     .config =
         [] {
           Layer1Config lc;
           lc.slipDetection = true;
           return lc;
         },
     .countFrom = static_cast<std::size_t>(kModeASlipAt) + 48000,
     .restarts = 1,
     .state = 1,
     .timingJumps = 1,
     .minGoodAfter = 2,
     .realignmentsAllConfirmed = true,
     // Switching slip detection off switches the host's detector off.
     .then =
         [](Layer1Receiver& rx, RecordingHost& host) {
           host.calls.clear();
           rx.setSlipDetection(false);
           ASSERT_EQ(host.Count("jump"), 1);
           EXPECT_EQ(host.calls[0].a, 0);
         }},
    // The slip of the realignment test with realignment switched off: the judged jump restarts
    // the acquisition (reason 16).
    {.name = "slip_without_realignment",
     .signal = [] { return SlipSignal().iq; },
     .config =
         [] {
           Layer1Config lc = test::FrontLayerConfig();
           lc.slipRealign = false;
           return lc;
         },
     .stopAtRestarts = 2,
     .timingJumps = 1,
     .realignments = 0,
     .reason = kRestartTimingJump,
     .lastRestart = kRestartTimingJump},
    // Mode D: a useful length (448 samples) lost while tracking. The guard correlation shows the
    // symbols a useful length from the cut, and once FAC blocks fail the slip detector moves the
    // timing back, without a restart (with the mode D refinements, which the shipped
    // configuration leaves off). Without the detector no good FAC block comes from 4 s after
    // the slip.
    {.name = "mode_D_slip_of_a_useful_length",
     .signal =
         [] {
           test::KnownSignalSpec spec;
           spec.tx.mode = 3;
           spec.tx.mscQam = 16;
           spec.tx.sdcQam = 4;
           spec.tx.shortInterleaving = true;
           spec.superframes = 12;
           spec.channel.snrDb = 30;
           spec.channel.events.push_back({kModeDSlipAt, testtx::SampleEvent::Drop, 448});
           return test::MakeKnownSignal(spec).iq;
         },
     .config =
         [] {
           Layer1Config lc;
           lc.modeDRefinementsOff = false;
           return lc;
         },
     .countFrom = static_cast<std::size_t>(kModeDSlipAt) + 48000 * 4,
     .restarts = 1,
     .minGoodAfter = 10},
};

INSTANTIATE_TEST_SUITE_P(Scripts, FaultScriptTest, testing::ValuesIn(kFaultScripts),
                         [](const testing::TestParamInfo<FaultScript>& i) { return std::string(i.param.name); });


struct RateCase {
  const char* name;
  int mode, txRate, inputRate, forcedMode, superframes;
};

class ConvertedInputTest : public testing::TestWithParam<RateCase> {};

TEST_P(ConvertedInputTest, DecodesWhatWasSent) {
  const RateCase& c = GetParam();
  test::KnownSignalSpec spec;
  spec.tx.mode = c.mode;
  spec.tx.occupancy = c.mode == 4 ? 0 : 3;
  spec.tx.mscQam = 16;
  spec.tx.sdcQam = 4;
  spec.tx.shortInterleaving = c.mode != 4;
  spec.tx.sampleRate = c.txRate;
  spec.superframes = c.superframes;
  spec.throughChannel = false;
  const test::KnownSignal sent = test::MakeKnownSignal(spec);
  const auto iq = mivo::iq::ResampleIq(sent.iq, c.txRate, c.inputRate);
  const auto& sentFac = sent.fac;
  const auto& sentMsc = sent.msc;
  drm::rx::test::FrontConverter decimator("decimator"), modeE("Mode E");
  Layer1Config lc;
  lc.inputSampleRate = c.inputRate;
  lc.forcedMode = ModeFromCode(c.forcedMode);  // -1: automatic
  const test::RunResult r = test::RunEngine(iq, lc, &decimator, &modeE);
  EXPECT_EQ(r.status.mode, ModeFromCode(c.mode));
  EXPECT_EQ(r.status.state, 1);
  EXPECT_EQ(r.status.noConverterBlocks, 0u);
  EXPECT_EQ(r.status.internalSampleRate, c.mode == 4 ? 192000 : 48000);
  ASSERT_GE(r.facGood, 3);
  EXPECT_EQ(r.facBadAfterFirstGood, 0);
  for (const auto& f : r.fac) EXPECT_TRUE(sentFac.count(f));
  ASSERT_GE(r.msc.size(), 1u);
  for (const auto& m : r.msc) EXPECT_TRUE(sentMsc.count(m));
}

INSTANTIATE_TEST_SUITE_P(Rates, ConvertedInputTest,
                         testing::Values(RateCase{"B_at_12kHz", 1, 48000, 12000, 1, 4},
                                         RateCase{"A_at_96kHz", 0, 48000, 96000, 0, 4},
                                         RateCase{"E_at_250kHz", 4, 192000, 250000, -1, 10}),
                         [](const testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace drm::rx
