// The readouts (SNR, MER, MSC weighted MER) against the truth of the test transmitter's channel:
// its signals through white noise at known C/N, in modes A and B with 16- and 64-QAM and in mode E,
// as the page and the status reports get them from the statistics' readout group. The channel
// simulator gives the data cells an SNR of C/N + 10 log10(carriers / mean symbol power), -0.26 dB
// in mode A, -0.77 dB in mode B and -0.32 dB in mode E at the occupancies used here: the truth of
// the MERs (unit cells, a flat channel); the SNR's truth is the C/N itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Layer1Run.h"
#include "FrontConverter.h"
#include "drm/rx/ChannelStatistics.h"
#include "testkit/drmtx/Faults.h"
#include "testkit/drmtx/JsonConfig.h"

namespace drm::rx {
namespace {

struct Readouts {
  double snr = std::nan(""), mer = std::nan(""), wmer = std::nan("");
};

// The medians of the published readouts from `settle` seconds of input on: the smoothed SNR
// (what the page shows), the frames' MER and weighted MER (what the reports carry).
Readouts MeasureReadouts(const std::vector<std::complex<float>>& iq, int rate, double settle) {
  tools::DecodeHost host;
  const Layer1Config cfg = test::FrontLayerConfig(rate);
  test::FrontConverter decimator("decimator"), modeE("Mode E");
  Layer1Receiver rx(cfg, &host, &decimator, &modeE);
  rx.start(0);
  std::uint64_t seen = 0;
  std::vector<double> snr, mer, wmer;
  test::FeedEngine(rx, iq, cfg.inputSampleRate, [&](double t, const Layer1Output&) {
    const ChannelStatistics* st = rx.channelStatistics();
    if (!st || st->readoutSeq == seen) return;
    seen = st->readoutSeq;
    if (rx.status().state != 1 || t < settle) return;
    if (std::isfinite(st->readoutSnrSmoothedDb)) snr.push_back(st->readoutSnrSmoothedDb);
    if (std::isfinite(st->readoutMerDb)) mer.push_back(st->readoutMerDb);
    if (std::isfinite(st->readoutWmerMscDb)) wmer.push_back(st->readoutWmerMscDb);
  });
  return {test::Median(snr), test::Median(mer), test::Median(wmer)};
}

// Within 1.5 dB of the truth from 8 to 30 dB in modes A and B (the nearest point read a 64-QAM
// signal at a true 14 dB as 17 dB), and in mode E from 3 dB on with the SNR within 1 dB. Below 8 dB
// in 64-QAM the signal is far from decodable; there the nearest point read 11 to 12 dB at 5 to 6.
TEST(ReadoutTruthTest, ReadoutsFollowTheChannelsCarrierToNoise) {
  struct Case {
    char mode;
    int qam;
    double cn;         // dB, the channel's C/N
    double cellOffset;  // dB, data-cell SNR minus C/N
  };
  std::vector<Case> cases;
  for (const char mode : {'A', 'B'})
    for (const int qam : {16, 64})
      for (const double cn : {8.0, 12.0, 20.0, 30.0}) cases.push_back({mode, qam, cn, mode == 'A' ? -0.26 : -0.77});
  for (const double cn : {3.0, 10.0, 20.0, 30.0}) cases.push_back({'E', 16, cn, -0.32});

  std::printf("[          ] mode QAM  C/N  cell SNR | SNR read  MER read  WMER read\n");
  for (const Case& k : cases) {
    const bool modeE = k.mode == 'E';
    const int rate = modeE ? 192000 : 48000;
    char json[400];
    std::snprintf(json, sizeof json,
                  R"({"mode": "%c", "msc_qam": %d, "protection_b": %d, "sample_rate": %d, "seconds": %g,
                      "channel": {"snr_db": %g, "seed": 7}})",
                  k.mode, k.qam, modeE ? 2 : 1, rate, modeE ? 8.0 : 14.0, k.cn);
    const Readouts r = MeasureReadouts(testtx::RunTxJob(testtx::ParseTxJob(json)), rate, modeE ? 4.0 : 6.0);
    const double cell = k.cn + k.cellOffset;
    std::printf("[          ] %c    %2d  %4.1f  %4.1f     | %5.1f     %5.1f     %5.1f\n", k.mode, k.qam, k.cn, cell,
                r.snr, r.mer, r.wmer);
    SCOPED_TRACE(std::string(1, k.mode) + " " + std::to_string(k.qam) + "-QAM at C/N " + std::to_string(k.cn));
    EXPECT_NEAR(r.snr, k.cn, modeE ? 1.0 : 1.5);
    EXPECT_NEAR(r.mer, cell, 1.5);
    EXPECT_NEAR(r.wmer, cell, 1.5);
  }
}

// A step of the signal by -10 dB under the same noise (C/N 25 to 15 dB): the smoothed readouts
// hold the old value before it and reach the new one within 1.2 s (three frames), not after the
// smoothing's 10 s.
TEST(ReadoutTruthTest, SmoothedReadoutsFollowAStepWithinASecond) {
  constexpr double kStep = 12.0;  // s
  char json[400];
  std::snprintf(json, sizeof json,
                R"({"mode": "B", "msc_qam": 64, "protection_b": 1, "seconds": 18,
                    "channel": {"snr_db": 25, "seed": 5,
                                "gain_steps": [{"position": %d, "gain_db": -10}]}})",
                static_cast<int>(kStep * 48000));
  const auto iq = testtx::RunTxJob(testtx::ParseTxJob(json));
  tools::DecodeHost host;
  Layer1Receiver rx(test::FrontLayerConfig(), &host);
  rx.start(0);
  std::uint64_t seen = 0;
  double before = std::nan(""), after = std::nan("");
  double snrBefore = std::nan(""), snrAfter = std::nan("");
  test::FeedEngine(rx, iq, 48000, [&](double t, const Layer1Output&) {
    const ChannelStatistics* st = rx.channelStatistics();
    if (!st || st->readoutSeq == seen) return;
    seen = st->readoutSeq;
    if (t <= kStep) {
      before = st->readoutWmerMscSmoothedDb;
      snrBefore = st->readoutSnrSmoothedDb;
    } else if (t <= kStep + 1.3) {
      after = st->readoutWmerMscSmoothedDb;
      snrAfter = st->readoutSnrSmoothedDb;
    }
  });
  std::printf("[          ] step 25 -> 15 dB: WMER %.1f -> %.1f dB, SNR %.1f -> %.1f dB within 1.3 s\n", before,
              after, snrBefore, snrAfter);
  EXPECT_NEAR(before, 25.0 - 0.77, 1.5);
  EXPECT_NEAR(after, 15.0 - 0.77, 2.0);
  EXPECT_NEAR(snrBefore, 25.0, 1.0);
  EXPECT_NEAR(snrAfter, 15.0, 2.0);
}

// The smoothed SNR and MER, once a second of input from `from` on (the last published before each
// whole second; NaN while not tracking).
std::vector<std::array<double, 2>> ReadoutsEachSecond(const std::vector<std::complex<float>>& iq, double from) {
  tools::DecodeHost host;
  Layer1Receiver rx(test::FrontLayerConfig(), &host);
  rx.start(0);
  std::vector<std::array<double, 2>> out;
  double snr = std::nan(""), mer = std::nan("");
  test::FeedEngine(rx, iq, 48000, [&](double t, const Layer1Output&) {
    const ChannelStatistics* st = rx.channelStatistics();
    if (st && rx.status().state == 1) {
      snr = st->readoutSnrSmoothedDb;
      mer = st->readoutMerSmoothedDb;
    }
    while (from + static_cast<double>(out.size()) <= t) out.push_back({snr, mer});
  });
  return out;
}

// Level and carrier steps leave the signal and its C/N as they were: a frame or two of the channel
// estimate upset at each edge of the step is no change of the signal, and the readouts let go of
// them. 3 s after the step and after it stepped back they read within 0.5 dB of the same signal
// without the step (held to 4 dB and averaged in, those frames had pulled them 0.3 to 0.9 dB down
// for ten seconds).
TEST(ReadoutTruthTest, LevelAndCarrierStepsLeaveTheReadoutsAsTheyWere) {
  const auto clean = testtx::RunTxJob(testtx::ParseTxJob(
      R"({"mode": "B", "msc_qam": 64, "protection_b": 1, "seconds": 30, "channel": {"snr_db": 20, "seed": 3}})"));
  constexpr double kAt = 12.0, kHeld = 6.0;
  const auto reference = ReadoutsEachSecond(clean, 0.0);
  const struct {
    testtx::FaultKind kind;
    double step;
  } cases[] = {{testtx::FaultKind::kLevelStep, -20.0},
               {testtx::FaultKind::kLevelStep, 10.0},
               {testtx::FaultKind::kFrequencyStep, 200.0},
               {testtx::FaultKind::kFrequencyStep, -1000.0}};
  for (const auto& c : cases) {
    const auto faulted = testtx::ApplyFault(clean, 48000, {c.kind, kAt, kHeld, 1, c.step});
    const auto r = ReadoutsEachSecond(faulted, 0.0);
    for (const double t : {kAt + 3.0, kAt + kHeld + 3.0, kAt + kHeld + 6.0}) {
      const auto i = static_cast<std::size_t>(t);
      ASSERT_LT(i, std::min(r.size(), reference.size()));
      std::printf("[          ] %s %+g at %.0f s: SNR %+.2f MER %+.2f dB against no step\n",
                  std::string(testtx::FaultName(c.kind)).c_str(), c.step, t, r[i][0] - reference[i][0],
                  r[i][1] - reference[i][1]);
      SCOPED_TRACE(std::string(testtx::FaultName(c.kind)) + " " + std::to_string(c.step) + " at " +
                   std::to_string(t) + " s");
      EXPECT_NEAR(r[i][0], reference[i][0], 0.5);
      EXPECT_NEAR(r[i][1], reference[i][1], 0.5);
    }
  }
}

}  // namespace
}  // namespace drm::rx
