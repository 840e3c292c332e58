// DRM30 through the HF fading profiles beside the perfect-channel receiver: the same receive chain
// given the channel simulator's true channel and noise (ChannelTruth). At a C/N of 40 dB the noise
// hardly counts, so what the own estimate loses against the true channel is its own error. Two
// paths 1 ms apart with 1 Hz of spread once left a floor near -22 dB in mode A (MSC WMER 21.6 dB
// against the true channel's 31.5): the common phase taken out of each symbol follows the fading,
// and the time interpolation mixed symbols turned differently (23.4 dB against 32.2 here before;
// 30.5 now). In mode D, HF channel 6 (paths to 6 ms, up to 7.2 Hz of spread) reads lower through
// the true channel too (its spread turns the channel within a symbol); there the frequency filter
// once took its window from the tracker, which left out the paths at 4 and 6 ms (own 21.4 dB
// against the true channel's 25.0).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/service/DRMParameters.h"
#include "tests/drm/front/AfPacketDrain.h"
#include "tests/drm/front/FrontLayerFeed.h"
#include "testkit/drmtx/ChannelProfiles.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/ChannelTruthSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm {
namespace {

constexpr int kDrm30Rate = 48000;

struct HfCase {
  const char* name;
  int mode;  // 0 = A
  const char* profile;
  double cnDb;
  std::uint32_t seed;
  double trueAtLeastDb;  // what the true channel's WMER reaches on the profile at this C/N
};

void PrintTo(const HfCase& c, std::ostream* os) { *os << c.name; }

// The mean of the frames' MSC WMER (dB) over the second half of 20 s.
double MeanWmerDb(const HfCase& c, bool perfect) {
  testtx::TxConfig tc;
  tc.mode = c.mode;
  tc.occupancy = 3;
  tc.sampleRate = kDrm30Rate;
  tc.mscQam = 64;
  tc.protectionB = 1;
  tc.seed = c.seed;
  testtx::Transmitter t(tc);
  testtx::ChannelConfig ch;
  ch.sampleRate = kDrm30Rate;
  ch.snrDb = c.cnDb;
  ch.noiseBandwidthHz = t.BandwidthHz();
  ch.signalPower = t.config().outputRms * t.config().outputRms;
  ch.seed = c.seed;
  ch.paths = testtx::ProfilePaths(*testtx::FindChannelProfile(c.profile));
  testtx::ChannelSim sim(ch);
  constexpr int superframes = 17;  // 1.2 s each
  std::shared_ptr<const rx::ChannelTruth> truth;
  if (perfect)
    truth = std::make_shared<testtx::SimulatedChannelTruth>(sim, t.map(), superframes * 1.2, ch.signalPower);

  test::FakeClockFrontLayer rx(kDrm30Rate, truth, perfect);
  Layer1IQToMDI& l1 = rx.l1;
  mivo::FakeClock& clock = rx.clock;
  ThreadSafeStream& mdi = rx.mdi;
  Layer1Engine*& engine = rx.engine;
  double sum = 0.0;
  int count = 0;
  std::uint64_t seen = 0;
  double now = 0.0;
  for (int s = 0; s < superframes; ++s) {
    const std::vector<std::complex<float>> iq = sim.Process(t.Superframes(1));
    const bool late = 2 * s >= superframes;
    test::FeedIqBlocks(l1, clock, iq, kDrm30Rate, now, [&] {
      const rx::ChannelStatistics* cs = engine ? engine->channelStatistics() : nullptr;
      if (cs && cs->frameStatsSeq != seen) {
        seen = cs->frameStatsSeq;
        if (late && std::isfinite(cs->wmerMscDb)) {
          sum += cs->wmerMscDb;
          ++count;
        }
      }
    });
    test::DrainAfPackets(mdi);
  }
  EXPECT_GT(count, 5);
  return count > 0 ? sum / count : 0.0;
}

class Drm30FadingTest : public testing::TestWithParam<HfCase> {};

TEST_P(Drm30FadingTest, EstimateFollowsTheTrueChannel) {
  const HfCase& c = GetParam();
  const double own = MeanWmerDb(c, false);
  const double best = MeanWmerDb(c, true);
  std::printf("mode %c, %s, C/N %.0f dB: MSC WMER own %.1f dB, true channel %.1f dB\n", 'A' + c.mode, c.profile,
              c.cnDb, own, best);
  EXPECT_GT(best, c.trueAtLeastDb);
  EXPECT_GT(own, best - 2.0);
}

INSTANTIATE_TEST_SUITE_P(Points, Drm30FadingTest,
                         testing::Values(HfCase{"A_1ms", 0, "hf-two-path-1ms", 40.0, 1, 28.0},
                                         HfCase{"D_channel6", 3, "hf-channel-6", 40.0, 1, 23.0}),
                         [](const testing::TestParamInfo<HfCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace drm
