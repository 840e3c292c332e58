// Mode E (DRM+, 192 kHz) through the channel simulator's fading profiles beside the perfect-channel
// receiver: the same receive chain given the simulator's true channel and noise (ChannelTruth).
// What is compared: the multiplex frames that come out whole (stream 0 bit-exact), the MSC's
// weighted MER against the perfect receiver's limit (the C/N with the inter-carrier interference
// of the Doppler), the largest Doppler frequency and the delay spread the estimator reads against
// the simulator's, and how soon after the start the first frame comes out whole.
// 20 s a case and receiver, the second half counted; the cases run 5.6 to 45 Hz (60 to 485 km/h
// at 100 MHz) on the COST 207 urban, rural and hilly-terrain tap sets, one of them with the receiver's
// sample clock 100 ppm slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "testkit/drmtx/ChannelProfiles.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/ChannelTruthSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm {
namespace {

struct FadingCase {
  const char* profile;
  double dopplerHz;
  double cnDb;
  int mscQam;
  int protection;
  std::uint32_t seed;
  int seconds;
  // Frames of a hundred the own estimate may lose beyond the perfect receiver's.
  int lossPercent = 1;
  // The receiver's sample clock this far off (negative: slow).
  double clockPpm = 0.0;
};

struct FadingResult {
  int sent = 0, exact = 0, wrong = 0;  // second half of the run
  double wmerDb = 0.0;                 // mean of the frames' MSC WMER (dB), second half
  double dopplerHz = 0.0;              // the estimator's largest Doppler frequency at the end
  double delaySpreadUs = 0.0;          // and its RMS delay spread
  double firstExactS = -1.0;           // input time when the first frame came out whole
  long facLost = -1;                   // FAC blocks failed after the first good one
  double lockedAtS = -1.0;
  double rateOffsetMaxHz = 0.0;  // the largest sample-clock correction the receiver made
};

// The perfect receiver's limit: the C/N and the inter-carrier interference of the Doppler,
// (pi fd Tu)^2 / 6 of the signal's power, together.
double PerfectLimitDb(double cnDb, double fd) {
  const double ici = std::pow(M_PI * fd * 2.25e-3, 2) / 6.0;
  return -10.0 * std::log10(std::pow(10.0, -cnDb / 10.0) + ici);
}

// The RMS delay spread of the simulator's paths as it applies them (each delay in whole samples).
double TrueDelaySpreadUs(const std::vector<testtx::ChannelPath>& paths, int rate) {
  double p = 0.0, m1 = 0.0, m2 = 0.0;
  for (const testtx::ChannelPath& path : paths) {
    const double tau = std::lround(path.delaySec * rate) * 1e6 / rate;
    const double w = path.gain * path.gain;
    p += w;
    m1 += w * tau;
    m2 += w * tau * tau;
  }
  return std::sqrt(std::max(0.0, m2 / p - (m1 / p) * (m1 / p)));
}

FadingResult RunFading(const FadingCase& c, bool perfect, double* trueSpreadUs = nullptr) {
  constexpr int kRate = test::ModeESignal::kRate;
  test::ModeESignal signal(c.mscQam, c.protection, c.seed);
  testtx::Transmitter& t = signal.Tx();
  testtx::ChannelConfig ch = signal.Channel(c.cnDb, c.seed);
  ch.paths = testtx::ProfilePaths(*testtx::FindChannelProfile(c.profile));
  for (testtx::ChannelPath& p : ch.paths) p.dopplerHz = c.dopplerHz;
  ch.sampleRateOffsetPpm = c.clockPpm;
  if (trueSpreadUs) *trueSpreadUs = TrueDelaySpreadUs(ch.paths, kRate);
  testtx::ChannelSim sim(ch);
  const int superframes = c.seconds * 10 / 4;
  std::shared_ptr<const rx::ChannelTruth> truth;
  if (perfect)
    truth = std::make_shared<testtx::SimulatedChannelTruth>(sim, t.map(), superframes * 0.4, ch.signalPower);

  test::FakeClockFrontLayer rx(kRate, truth, perfect);
  Layer1IQToMDI& l1 = rx.l1;
  mivo::FakeClock& clock = rx.clock;
  ThreadSafeStream& mdi = rx.mdi;
  Layer1Engine*& engine = rx.engine;
  FadingResult r;
  double now = 0.0, wmerSum = 0.0;
  int wmerCount = 0;
  std::uint64_t seenSeq = 0;
  long facFailedAtFirst = -1;
  for (int s = 0; s < superframes; ++s) {
    const std::vector<std::complex<float>> iq = sim.Process(t.Superframes(1));
    const bool late = 2 * s >= superframes;
    if (late) r.sent += 4;
    test::FeedModeEBlocks(l1, clock, iq, now, [&] {
      if (r.lockedAtS < 0.0 && l1.IsTracking()) r.lockedAtS = now;
      if (engine) r.rateOffsetMaxHz = std::max(r.rateOffsetMaxHz, std::abs(engine->status().sampleRateOffsetHz));
      if (engine) {
        const rx::Layer1Status& st = engine->status();
        const long failed = static_cast<long>(st.facBlocks - st.facBlocksGood);
        if (facFailedAtFirst < 0 && st.facBlocksGood > 0) facFailedAtFirst = failed;
        if (facFailedAtFirst >= 0) r.facLost = failed - facFailedAtFirst;
      }
      const rx::ChannelStatistics* cs = engine ? engine->channelStatistics() : nullptr;
      if (cs && cs->frameStatsSeq != seenSeq) {
        seenSeq = cs->frameStatsSeq;
        if (late && std::isfinite(cs->wmerMscDb)) {
          wmerSum += cs->wmerMscDb;
          ++wmerCount;
        }
        r.dopplerHz = cs->dopplerMaxHz;
        r.delaySpreadUs = cs->delaySpreadUs;
      }
    });
    for (const MdiPacketContents& f : test::DrainAfPackets(mdi)) {
      if (f.streams[0].bitCount == 0) continue;
      const bool exact = signal.Sent(f.streams[0].value);
      if (exact && r.firstExactS < 0.0) r.firstExactS = now;
      if (late) (exact ? r.exact : r.wrong)++;
    }
  }
  r.wmerDb = wmerCount > 0 ? wmerSum / wmerCount : 0.0;
  return r;
}

class ModeEFadingTest : public testing::TestWithParam<FadingCase> {};

TEST_P(ModeEFadingTest, FollowsThePerfectChannelReceiver) {
  const FadingCase& c = GetParam();
  double spreadUs = 0.0;
  const FadingResult own = RunFading(c, false, &spreadUs);
  const FadingResult best = RunFading(c, true);
  const double limit = PerfectLimitDb(c.cnDb, c.dopplerHz);
  std::printf("mode E %d-QAM pl %d, %s at %.1f Hz, C/N %.0f dB, clock %+.0f ppm, seed %u: frames (second half) "
              "%d sent; own %d exact %d wrong, WMER %.1f dB, Doppler read %.1f Hz, delay spread %.2f us (%.2f), "
              "clock %.2f Hz, first frame %.1f s, FAC lost %ld; perfect %d exact %d wrong, WMER %.1f dB, first frame "
              "%.1f s, FAC lost %ld; limit %.1f dB\n",
              c.mscQam, c.protection, c.profile, c.dopplerHz, c.cnDb, c.clockPpm, c.seed, own.sent, own.exact,
              own.wrong, own.wmerDb, own.dopplerHz, own.delaySpreadUs, spreadUs, own.rateOffsetMaxHz, own.firstExactS,
              own.facLost, best.exact, best.wrong, best.wmerDb, best.firstExactS, best.facLost, limit);
  ASSERT_GE(own.lockedAtS, 0.0);
  ASSERT_GE(best.lockedAtS, 0.0);
  // The perfect-channel receiver reads the limit within its measurement's spread and decodes
  // every frame; the own estimate stays within 3 dB of that limit and within 1 dB of the perfect
  // receiver's WMER (at 45 Hz, interpolated in time first, it stood 1.2 to 1.4 dB below), decodes
  // all but one frame in a hundred and reads the Doppler within 20 %.
  EXPECT_GT(best.wmerDb, limit - 1.5);
  EXPECT_GE(best.exact, best.sent - 1);
  EXPECT_GT(own.wmerDb, limit - 3.0);
  EXPECT_GT(own.wmerDb, best.wmerDb - 1.0);
  EXPECT_GE(own.exact, best.exact - best.sent * c.lossPercent / 100);
  EXPECT_NEAR(own.dopplerHz, c.dopplerHz, 0.2 * c.dopplerHz);
  // The delay spread within a third and 0.3 us of the simulator's (the pilots' correlation reads
  // the spread of each symbol's channel, some 20 % below the spread over the fading; from the
  // channel estimate, its error read as spread, the urban set's 1 us read 0.0 at 45 Hz and the
  // rural set's 0 us 0.3 to 0.8).
  EXPECT_NEAR(own.delaySpreadUs, spreadUs, spreadUs / 3.0 + 0.3);
  // The start: the first frame out whole no later than a superframe after the perfect receiver's,
  // and no more FAC blocks lost after the first good one. (drm-decode's own start at 45 Hz, with
  // the carrier some 10 Hz off for a second, is checked in DrmDecodeFirstSoundTest; these
  // signals start on the carrier.)
  ASSERT_GE(own.firstExactS, 0.0);
  EXPECT_LE(own.firstExactS, best.firstExactS + 0.45);
  EXPECT_LE(own.facLost, best.facLost);
  // The receiver's sample-clock correction goes no further than the clock is off: with an exact
  // clock it stays near 0 (the frame-to-frame turns of a fading channel once walked it to its 10
  // Hz clamp within 10 s at 60 km/h); 100 ppm slow (19.2 Hz) it reaches the truth within a tenth
  // more, where it once stopped at that clamp after an outage of six seconds at 45 Hz.
  const double clockHz = std::abs(c.clockPpm) * 1e-6 * test::ModeESignal::kRate;
  EXPECT_NEAR(own.rateOffsetMaxHz, clockHz, 2.0 + 0.1 * clockHz);
}

INSTANTIATE_TEST_SUITE_P(Points, ModeEFadingTest,
                         testing::Values(FadingCase{"urban", 5.6, 30.0, 16, 2, 1, 20},
                                         FadingCase{"rural", 13.9, 30.0, 16, 2, 2, 20},
                                         FadingCase{"hilly-terrain", 25.0, 30.0, 16, 2, 3, 20},
                                         FadingCase{"rural", 35.0, 30.0, 16, 2, 4, 20},
                                         FadingCase{"urban", 45.0, 30.0, 16, 2, 5, 20},
                                         FadingCase{"hilly-terrain", 45.0, 30.0, 16, 2, 6, 20},
                                         FadingCase{"hilly-terrain", 45.0, 30.0, 16, 2, 7, 20, 1, -100.0}),
                         [](const testing::TestParamInfo<FadingCase>& i) {
                           char name[64];
                           std::snprintf(name, sizeof name, "%s_%02.0fHz_%02.0fdB", i.param.profile, i.param.dopplerHz,
                                         i.param.cnDb);
                           std::string s(name);
                           if (i.param.clockPpm != 0.0)
                             s += (i.param.clockPpm < 0.0 ? "_clock_slow_" : "_clock_fast_") +
                                  std::to_string(static_cast<int>(std::abs(i.param.clockPpm))) + "ppm";
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

}  // namespace
}  // namespace drm
