// Mode E (DRM+, 192 kHz) through white noise, the front layer end to end: the own transmitter's
// signal, the channel simulator's noise at a known C/N over the signal's bandwidth, and what came
// out checked against what was sent. Once locked the reception holds: no new search, no FAC
// block lost, every multiplex frame's stream 0 bit-exact, and the SNR readout near the true C/N.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <set>
#include <vector>

#include "common/Clock.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/mdi/MdiFrame.h"
#include "drm/service/DRMParameters.h"
#include "tests/drm/front/AfPacketDrain.h"
#include "tests/drm/front/ModeESignal.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm {
namespace {

struct NoiseCase {
  const char* name;
  int mscQam;
  int protection;
  double cnDb;  // C/N over the signal's bandwidth
  std::uint32_t seed;
  int seconds;
  // What the case asks: no FAC block lost and no new search once locked; the SNR read within
  // 1 dB of the C/N. A case at the edge of what the code carries asks for the frames only.
  bool holds;
  bool snrChecked;
  // Frames that may be missing or wrong, per thousand: one in 200 (the audio target of 99.5 %);
  // more at 3 dB, a decibel above where the code gives out, over this short run.
  int lossPerMille = 5;
};

struct RunResult {
  std::uint64_t restartsAfterLock = 0;
  int facFailsAfterLock = 0;
  int framesSent = 0;
  int framesWritten = 0;
  int framesExact = 0;   // written frames whose stream 0 is one that was sent
  int framesWrong = 0;   // written frames whose stream 0 was never sent
  // The same over the second half of the run, well clear of the start: the frames written
  // then (the decoder's delay moves as many out of it as into it) against those sent.
  int lateSent = 0, lateExact = 0, lateWrong = 0;
  double lockedAtS = -1.0;
  double snrDb = 0.0;    // the readout at the end
};

// Feeds the transmitter's signal through the channel, a superframe (400 ms) at a time in 100 ms
// blocks as the reception worker does, the fake clock following the signal.
RunResult RunModeE(const NoiseCase& c) {
  constexpr int kRate = test::ModeESignal::kRate;
  test::ModeESignal signal(c.mscQam, c.protection, c.seed);
  testtx::Transmitter& t = signal.Tx();
  testtx::ChannelConfig ch = signal.Channel(c.cnDb, c.seed);
  ch.frequencyOffsetHz = 120.0;
  testtx::ChannelSim sim(ch);

  mivo::FakeClock clock;
  DRMParameters params;
  params.SetClock(clock);
  ThreadSafeStream mdi;
  Layer1IQToMDI l1(kRate, &mdi, &params, clock);
  Layer1ReceiverHost* host = nullptr;
  l1.SetEngineFactory([&](const rx::Layer1Config& cfg, Layer1ReceiverHost* h, rx::IqRateConverter* d,
                          rx::IqRateConverter* e) {
    host = h;
    return MakeLayer1Engine(cfg, h, d, e);
  });
  EXPECT_EQ(l1.Initialize(), LayerStatus::kOk) << l1.LastError();
  RunResult r;
  if (host == nullptr) return r;

  std::uint64_t startsAtLock = 0;
  int facCountAtLock = 0, facGoodAtLock = 0;
  const int superframes = c.seconds * 10 / 4;
  double now = 0.0;
  for (int s = 0; s < superframes; ++s) {
    const std::vector<std::complex<float>> iq = sim.Process(t.Superframes(1));
    r.framesSent += 4;
    test::FeedModeEBlocks(l1, clock, iq, now, [&] {
      if (r.lockedAtS < 0.0 && l1.IsTracking()) {
        r.lockedAtS = now;
        startsAtLock = host->StartModeCount();
        ParamsLock lock(params);
        facCountAtLock = params.facStatus.count;
        facGoodAtLock = params.facStatus.goodCount;
      }
    });
    const bool late = 2 * s >= superframes;
    if (late) r.lateSent += 4;
    for (const MdiPacketContents& f : test::DrainAfPackets(mdi)) {
      if (f.streams[0].bitCount == 0) continue;
      ++r.framesWritten;
      const bool exact = signal.Sent(f.streams[0].value);
      (exact ? r.framesExact : r.framesWrong)++;
      if (late) (exact ? r.lateExact : r.lateWrong)++;
    }
  }
  if (r.lockedAtS >= 0.0) {
    r.restartsAfterLock = host->StartModeCount() - startsAtLock;
    ParamsLock lock(params);
    r.facFailsAfterLock = (params.facStatus.count - facCountAtLock) - (params.facStatus.goodCount - facGoodAtLock);
    r.snrDb = params.front.snr;
  }
  return r;
}

class ModeENoiseTest : public testing::TestWithParam<NoiseCase> {};

TEST_P(ModeENoiseTest, HoldsTrackAndDecodesEveryFrame) {
  const NoiseCase& c = GetParam();
  const RunResult r = RunModeE(c);
  std::printf("mode E %d-QAM protection %d, C/N %.1f dB, seed %u: locked at %.1f s, frames %d sent, %d written, "
              "%d exact, %d wrong (second half: %d sent, %d exact, %d wrong); FAC lost after lock %d, searches after "
              "lock %llu; SNR read %.2f dB\n",
              c.mscQam, c.protection, c.cnDb, c.seed, r.lockedAtS, r.framesSent, r.framesWritten, r.framesExact,
              r.framesWrong, r.lateSent, r.lateExact, r.lateWrong, r.facFailsAfterLock,
              static_cast<unsigned long long>(r.restartsAfterLock), r.snrDb);
  ASSERT_GE(r.lockedAtS, 0.0) << "never locked";
  EXPECT_LT(r.lockedAtS, 3.0);
  // Once the reception has settled every frame comes out whole.
  EXPECT_GE(r.lateExact, r.lateSent - 1 - r.lateSent * c.lossPerMille / 1000);
  EXPECT_LE(r.lateWrong, r.lateSent * c.lossPerMille / 1000);
  // From the lock on, less the long interleaver's fill (six frames) and the frames in the
  // decoder's pipeline at the end, nearly every frame came out.
  const int expected = r.framesSent - static_cast<int>(std::ceil(r.lockedAtS * 10.0)) - 8;
  EXPECT_GE(r.framesExact, expected - 1 - expected * 3 * c.lossPerMille / 1000);
  if (c.holds) {
    EXPECT_EQ(r.restartsAfterLock, 0u);
    EXPECT_EQ(r.facFailsAfterLock, 0);
  }
  // Above 40 dB the receiver's own channel-estimate error (about 66 dB) and the nominal bandwidth
  // (0.24 dB wider than the occupied one) take the readout just over 1 dB below the C/N.
  if (c.snrChecked) {
    EXPECT_NEAR(r.snrDb, c.cnDb, c.cnDb > 40.0 ? 1.5 : 1.0);
  }
}

// 16-QAM protection 2 from 10 dB up (the code carries it to about 8.5 dB), 4-QAM protection 1
// from 3 dB (about 2 dB); the SNR readout over the range the receiver shows. At 10 dB, 1.5 dB
// above the code's edge, a frame in a hundred may fail: seeds 1 to 5 gave 0 to 2 wrong frames
// of the 100 in the second half, with the channel estimator's time filter at its former 1.5 Hz
// Doppler limit as at its present one (2026-12-16); the 99.5 % is measured over 60 s in the
// waterfall.
INSTANTIATE_TEST_SUITE_P(
    Points, ModeENoiseTest,
    testing::Values(NoiseCase{"qam16_pl2_10dB", 16, 2, 10.0, 1, 20, false, true, 20},
                    NoiseCase{"qam16_pl2_12dB", 16, 2, 12.0, 2, 20, true, true},
                    NoiseCase{"qam16_pl2_20dB", 16, 2, 20.0, 3, 20, true, true},
                    NoiseCase{"qam16_pl2_30dB", 16, 2, 30.0, 4, 20, true, true},
                    NoiseCase{"qam16_pl2_40dB", 16, 2, 40.0, 5, 20, true, true},
                    NoiseCase{"qam16_pl2_60dB", 16, 2, 60.0, 6, 20, true, true},
                    NoiseCase{"qam4_pl1_3dB", 4, 1, 3.0, 7, 20, false, true, 30},
                    NoiseCase{"qam4_pl1_6dB", 4, 1, 6.0, 8, 20, false, true}),
    [](const testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

// Ten minutes at the low end of the range that must hold (12 dB, 3.5 dB above where the code
// gives out) and at 30 dB: not one new search, not one FAC block lost, not one wrong frame.
class ModeENoiseLongTest : public testing::TestWithParam<NoiseCase> {};

TEST_P(ModeENoiseLongTest, TenMinutesWithoutALoss) {
  const NoiseCase& c = GetParam();
  const RunResult r = RunModeE(c);
  std::printf("mode E ten minutes at %.0f dB: locked at %.1f s, frames %d sent, %d exact, %d wrong; FAC lost %d, "
              "searches %llu, SNR %.2f dB\n",
              c.cnDb, r.lockedAtS, r.framesSent, r.framesExact, r.framesWrong, r.facFailsAfterLock,
              static_cast<unsigned long long>(r.restartsAfterLock), r.snrDb);
  ASSERT_GE(r.lockedAtS, 0.0);
  EXPECT_EQ(r.restartsAfterLock, 0u);
  EXPECT_EQ(r.facFailsAfterLock, 0);
  EXPECT_EQ(r.framesWrong, 0);
  EXPECT_GE(r.framesExact, r.framesSent - static_cast<int>(std::ceil(r.lockedAtS * 10.0)) - 8);
  EXPECT_NEAR(r.snrDb, c.cnDb, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Points, ModeENoiseLongTest,
                         testing::Values(NoiseCase{"qam16_pl2_12dB_10min", 16, 2, 12.0, 12, 600, true, true},
                                         NoiseCase{"qam16_pl2_30dB_10min", 16, 2, 30.0, 11, 600, true, true}),
                         [](const testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace drm
