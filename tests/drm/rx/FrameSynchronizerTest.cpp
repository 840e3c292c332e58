// Frame synchronisation and frequency-pilot tracking on test-transmitter signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/FrameSynchronizer.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "tests/drm/rx/SyntheticDrm.h"
#include "testkit/drmtx/ChannelProfiles.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::rx {
namespace {

using test::Cplx;

// A signal at 15 dB SNR behind an echo a quarter of the guard interval late, at half the level.
test::SyntheticDrmSpec EchoedSignal(const SuperframeLayout& l, int rate, int symbols) {
  test::SyntheticDrmSpec spec;
  spec.mode = ModeCode(l.mode);
  spec.rate = rate;
  spec.symbols = symbols;
  spec.snrDb = 15.0;
  spec.echoDelay = l.guardSamples / 4;
  spec.echoGain = 0.5;
  return spec;
}

// Cuts symbol s of the signal half way into its guard interval (where the time synchroniser
// places its cuts, and what the time-reference metric's phase compensation assumes), mixing it down by
// the synchroniser's fine frequency (closed loop, as the engine's NCO does), and demodulates.
class SymbolSource {
 public:
  SymbolSource(std::vector<Cplx> signal, const SuperframeLayout& l)
      : signal_(std::move(signal)), ts_(l.symbolSamples), g_(l.guardSamples), n_(l.fftSize) {
    demod_.configure(l.fftSize, l.kMin, l.kMax);
    cut_.resize(static_cast<std::size_t>(n_));
    carriers_.resize(static_cast<std::size_t>(demod_.carrierCount()));
  }
  std::size_t symbols() const { return signal_.size() / static_cast<std::size_t>(ts_); }
  // `late`: the cut that many samples after its place.
  std::span<const Cplx> Get(std::size_t s, double fine, int late = 0) {
    const std::size_t start = s * static_cast<std::size_t>(ts_) + static_cast<std::size_t>(g_ / 2 + late);
    // A phase-continuous oscillator: the phase runs on at the current frequency.
    phase_ = std::fmod(phase_ + 2.0 * std::numbers::pi * fine * (static_cast<double>(start) - lastStart_),
                       2.0 * std::numbers::pi);
    lastStart_ = static_cast<double>(start);
    for (int i = 0; i < n_; ++i)
      cut_[i] = signal_[start + i] * std::polar(1.0, -(phase_ + 2.0 * std::numbers::pi * fine * i));
    demod_.demodulate(cut_, carriers_);
    return carriers_;
  }

 private:
  std::vector<Cplx> signal_;
  int ts_, g_, n_;
  double phase_ = 0.0, lastStart_ = 0.0;
  OfdmDemodulator demod_;
  std::vector<Cplx> cut_, carriers_;
};

// From a start in the middle of a frame, the first decision comes after one frame of metrics
// and names every later symbol's true position; the position then confirms (verdict 1).
TEST(FrameSynchronizerTest, FindsTheFramePositionAfterOneFrame) {
  for (int mode = 0; mode < 5; ++mode) {
    SCOPED_TRACE(mode);
    const int rate = mode == 4 ? 192000 : 48000;
    const auto l = buildSuperframeLayout(ModeFromCode(mode), mode == 4 ? 0 : 3, rate);
    ASSERT_TRUE(l);
    const int f = l->symbolsPerFrame;
    SymbolSource src(test::SyntheticDrm(EchoedSignal(*l, rate, 4 * f)), *l);
    FrameSynchronizer fs(1);
    fs.configure(*l, 0, rate, 0.0);  // complex baseband: carrier 0 at bin 0
    fs.setMoveCheck(true, 0.2);
    fs.restart();
    FrequencyTrackState track;
    const int first = 5;  // start at symbol 5 of frame 0
    int handed = 0, confirms = 0;
    for (std::size_t s = first; s < src.symbols(); ++s) {
      FrameSymbolInfo info;
      std::uint8_t verdict = 0;
      const bool ready = fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
      const int seen = static_cast<int>(s) - first + 1;
      EXPECT_EQ(ready, seen >= f + 1) << s;  // one frame of warm-up, then the decision
      if (ready) {
        ++handed;
        EXPECT_EQ(info.framePosition, static_cast<int>(s % f)) << s;
        EXPECT_FALSE(info.frameMoved);
        confirms += verdict == 1;
      }
    }
    EXPECT_GT(handed, 2 * f);
    EXPECT_GE(confirms, 2);  // once per frame at the decision slot
  }
}

// A search that knows its signal decides two symbols after the first clear time reference,
// instead of after a whole frame, and names the true positions from there (modes A-C, starts a
// third and two thirds into a frame; mode D's time references under this echo stand out less and
// wait for the whole frame). Started just after a time reference, the search sees the next one
// as the last of its first frame of symbols and waits the same two symbols for it (so that the
// frame's symbols it holds begin there). Noise alone gives no early decision.
TEST(FrameSynchronizerTest, AKnownSignalIsPlacedAtItsFirstTimeReference) {
  for (int mode = 0; mode < 3; ++mode) {
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    ASSERT_TRUE(l);
    const int f = l->symbolsPerFrame;
    for (const int first : {1, f / 3, 2 * f / 3}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", first symbol " << first);
      SymbolSource src(test::SyntheticDrm(EchoedSignal(*l, 48000, 3 * f)), *l);
      FrameSynchronizer fs(1);
      fs.configure(*l, 0, 48000, 0.0);
      fs.setEarlyDecision(true);
      fs.restart();
      FrequencyTrackState track;
      int decidedAt = -1;
      for (std::size_t s = first; s < src.symbols(); ++s) {
        FrameSymbolInfo info;
        std::uint8_t verdict = 0;
        if (!fs.processSymbol(src.Get(s, 0.0), info, track, verdict)) continue;
        if (decidedAt < 0) {
          decidedAt = static_cast<int>(s);
          EXPECT_TRUE(fs.decidedAtReference());
        }
        EXPECT_EQ(info.framePosition, static_cast<int>(s % f)) << s;
      }
      EXPECT_EQ(decidedAt, f + 2);  // two symbols after the first time reference seen
    }
  }
  const auto l = buildSuperframeLayout(RobustnessMode::B, 3, 48000);
  test::SyntheticDrmSpec spec;
  spec.mode = 1;
  spec.symbols = 40;
  spec.snrDb = -30.0;
  SymbolSource noise(test::SyntheticDrm(spec), *l);
  FrameSynchronizer fs(1);
  fs.configure(*l, 0, 48000, 0.0);
  fs.setEarlyDecision(true);
  fs.restart();
  FrequencyTrackState track;
  for (std::size_t s = 0; s < static_cast<std::size_t>(l->symbolsPerFrame); ++s) {
    FrameSymbolInfo info;
    std::uint8_t verdict = 0;
    EXPECT_FALSE(fs.processSymbol(noise.Get(s, 0.0), info, track, verdict)) << s;
  }
}

// A known signal's search whose first cuts were 400 samples late (the time synchroniser's first
// candidate not taken yet), a time reference among them, starts its frame of symbols again at
// the jump of its cut: it places the signal two symbols after the next time reference, not by
// what stood highest among the symbols cut at either timing (the late-cut time reference's
// metric is turned negative).
TEST(FrameSynchronizerTest, ASearchStartsAgainWhenItsTimingJumps) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    ASSERT_TRUE(l);
    const int f = l->symbolsPerFrame;
    SymbolSource src(test::SyntheticDrm(EchoedSignal(*l, 48000, 3 * f)), *l);
    FrameSynchronizer fs(1);
    fs.configure(*l, 0, 48000, 0.0);
    fs.setEarlyDecision(true);
    fs.restart();
    FrequencyTrackState track;
    constexpr int kLate = 400;
    int decidedAt = -1;
    for (std::size_t s = f - 1; s < src.symbols(); ++s) {
      const bool before = static_cast<int>(s) <= f;  // the frame's time reference is cut late too
      FrameSymbolInfo info;
      info.timingShift = static_cast<int>(s) == f + 1 ? kLate : 0;
      std::uint8_t verdict = 0;
      if (!fs.processSymbol(src.Get(s, 0.0, before ? kLate : 0), info, track, verdict)) continue;
      if (decidedAt < 0) decidedAt = static_cast<int>(s);
      EXPECT_EQ(info.framePosition, static_cast<int>(s % f)) << s;
    }
    EXPECT_EQ(decidedAt, 2 * f + 2);
  }
}

// A wrong position is moved to the truth at the next decision (a move is pending after
// restart); in tracking without the slip check the verdict is 1 and nothing moves.
TEST(FrameSynchronizerTest, MovesAWrongPositionAndConfirms) {
  const auto l = buildSuperframeLayout(RobustnessMode::B, 3, 48000);
  test::SyntheticDrmSpec spec;
  spec.symbols = 90;
  SymbolSource src(test::SyntheticDrm(spec), *l);
  FrameSynchronizer fs(1);
  fs.configure(*l, 0, 48000, 0.0);
  fs.restart();
  FrequencyTrackState track;
  FrameSymbolInfo info;
  std::uint8_t verdict;
  std::size_t s = 0;
  for (; s < 16; ++s) fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
  ASSERT_EQ(info.framePosition, 0);  // symbol 15 is the next frame's symbol 0
  fs.advanceFramePosition(5);         // knock it off by five symbols
  bool moved = false;
  for (; s < 45; ++s) {
    fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
    if (info.frameMoved) {
      moved = true;
      EXPECT_EQ(verdict, 3);
    }
    if (moved) {
      EXPECT_EQ(info.framePosition, static_cast<int>(s % 15));
    }
  }
  EXPECT_TRUE(moved);
  fs.stopSearch();
  fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
  EXPECT_EQ(verdict, 1);
}

// In tracking with the slip check the position is re-checked: a move is refused while the last
// FAC block was good, accepted once FAC blocks fail, and after a move four failing FAC blocks
// start a re-verification during which no further move is made.
TEST(FrameSynchronizerTest, TrackingMovesOnlyOnFailingFac) {
  const auto l = buildSuperframeLayout(RobustnessMode::B, 3, 48000);
  test::SyntheticDrmSpec spec;
  spec.symbols = 15 * 16;
  spec.snrDb = 20.0;
  SymbolSource src(test::SyntheticDrm(spec), *l);
  FrameSynchronizer fs(1);
  fs.configure(*l, 0, 48000, 0.0);
  fs.setMoveCheck(true, 0.2);
  fs.restart();
  FrequencyTrackState track;
  FrameSymbolInfo info;
  std::uint8_t verdict;
  std::size_t s = 0;
  for (; s < 30; ++s) fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
  ASSERT_EQ(info.framePosition, static_cast<int>((s - 1) % 15));
  fs.stopSearch();
  fs.startPilotTracking();
  fs.setSlipCheck(true);
  auto run = [&](int symbols, bool facGood) {
    bool moved = false;
    for (int i = 0; i < symbols; ++i, ++s) {
      if (s % 15 == 5) {  // one FAC block per frame
        ++track.facBlocks;
        if (facGood) ++track.facBlocksGood;
      }
      fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
      EXPECT_EQ(verdict, 1);  // tracking always reports 1
      moved = moved || info.frameMoved;
    }
    return moved;
  };
  fs.advanceFramePosition(4);
  EXPECT_FALSE(run(45, true));   // good FAC: the position holds, wrong as it is
  EXPECT_TRUE(run(45, false));   // failing FAC: moved back
  EXPECT_EQ(info.framePosition, static_cast<int>((s - 1) % 15));
  fs.advanceFramePosition(3);
  EXPECT_FALSE(run(90, false));  // the watch of the move, then re-verification: no new move
}

// A carrier step followed in tracking: the step detector follows it three symbols in (six when the
// pilots it compares with older ones do not show it at once: its window and confirmations), and
// two more symbols were mixed at the old frequency before the correction (the later case here).
// Their time references line up nowhere, and the FAC blocks of the step's frame and the next fail.
// The position holds wherever in the frame the step falls: a frame whose time reference was
// stepped has a data symbol's metric as its largest, and taken for the reference it moved the
// frame (seed 4: after steps in the last third of a frame; mode A at 30 dB, a search followed).
TEST(FrameSynchronizerTest, ACarrierStepInTrackingKeepsThePosition) {
  const auto l = buildSuperframeLayout(RobustnessMode::A, 3, 48000);
  ASSERT_TRUE(l);
  const int f = l->symbolsPerFrame;
  constexpr int kDetected = 6, kStepped = 8;
  constexpr int kFacDelay = 10;  // symbols from the frame's start to its FAC block's result
  test::SyntheticDrmSpec spec;
  spec.mode = 0;
  spec.symbols = 7 * f;
  spec.snrDb = 30.0;
  spec.seed = 4;
  const std::vector<Cplx> signal = test::SyntheticDrm(spec);
  for (const double hz : {200.0, -200.0, 1000.0, -1000.0}) {
    for (int at = 3 * f; at < 4 * f; ++at) {
      SCOPED_TRACE(testing::Message() << hz << " Hz at symbol " << at % f);
      SymbolSource src(signal, *l);
      FrameSynchronizer fs(1);
      fs.configure(*l, 0, 48000, 0.0);
      fs.setMoveCheck(true, 0.2);
      fs.setCoherenceGate(true, 0.2, 0.75);
      fs.restart();
      FrequencyTrackState track;
      FrameSymbolInfo info;
      std::uint8_t verdict = 0;
      int s = 0;
      for (; s < 2 * f; ++s) fs.processSymbol(src.Get(static_cast<std::size_t>(s), 0.0), info, track, verdict);
      ASSERT_EQ(info.framePosition, (s - 1) % f);
      fs.stopSearch();
      fs.startPilotTracking();
      fs.setSlipCheck(true);
      bool moved = false;
      int failed = 0;
      for (; s < 7 * f; ++s) {
        if (s % f == kFacDelay) {
          ++track.facBlocks;
          if (s < at || failed == 2)
            ++track.facBlocksGood;
          else
            ++failed;
        }
        if (s == at + kDetected || s == at + kStepped) fs.restartFrequencyTracking();
        const bool stepped = s >= at && s < at + kStepped;
        fs.processSymbol(src.Get(static_cast<std::size_t>(s), stepped ? hz / 48000.0 : 0.0), info, track, verdict);
        moved = moved || info.frameMoved;
      }
      EXPECT_FALSE(moved);
      EXPECT_EQ(info.framePosition, (s - 1) % f);
    }
  }
}

// Pilot tracking in closed loop pulls the fine frequency onto an injected 3 Hz offset; in mode D
// the sign flip of the first two pilots is undone.
TEST(FrameSynchronizerTest, FineFrequencyConvergesInModesAToD) {
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    test::SyntheticDrmSpec spec;
    spec.mode = mode;
    spec.symbols = static_cast<int>(8.0 * 48000 / l->symbolSamples);  // 8 s
    spec.frequencyHz = 3.0;
    spec.snrDb = 15.0;
    SymbolSource src(test::SyntheticDrm(spec), *l);
    FrameSynchronizer fs(1);
    fs.configure(*l, 0, 48000, 0.0);
    fs.setCoherenceGate(true, 0.2, 0.75);
    fs.restart();
    fs.stopSearch();
    fs.startPilotTracking();
    FrequencyTrackState track;
    FrameSymbolInfo info;
    std::uint8_t verdict;
    for (std::size_t s = 0; s < src.symbols(); ++s) {
      fs.processSymbol(src.Get(s, track.fine), info, track, verdict);
      ASSERT_FALSE(fs.pilotsLost()) << s;
    }
    EXPECT_NEAR(track.fine * 48000.0, 3.0, 1.0);
    EXPECT_EQ(track.sampleRateOffset, 0.0);  // slope update off
  }
}

TEST(FrameSynchronizerTest, CoherenceGateHoldsWhilePilotsAreNoise) {
  const auto l = buildSuperframeLayout(RobustnessMode::A, 3, 48000);
  FrameSynchronizer fs(1);
  fs.configure(*l, 0, 48000, 0.0);
  fs.setCoherenceGate(true, 0.2, 0.75);
  fs.restart();
  fs.stopSearch();
  fs.startPilotTracking();
  const auto noise = test::ComplexNoise(static_cast<std::size_t>(l->carrierCount) * 40, 1.0, 3);
  FrequencyTrackState track;
  FrameSymbolInfo info;
  std::uint8_t verdict;
  double fineWhenLost = 0.0;
  for (int s = 0; s < 40; ++s) {
    fs.processSymbol(std::span<const Cplx>(noise).subspan(s * l->carrierCount, l->carrierCount), info, track,
                     verdict);
    if (s == 8) {
      ASSERT_TRUE(fs.pilotsLost());  // decided once the ring of eight is full
      fineWhenLost = track.fine;
    }
  }
  EXPECT_TRUE(fs.pilotsLost());
  EXPECT_EQ(track.fine, fineWhenLost);  // no frequency update while lost
}

// A mode E frame synchroniser past its search, tracking the sample rate, run over every symbol.
struct RateTracking {
  FrameSynchronizer fs{4};
  FrequencyTrackState track;
  RateTracking(SymbolSource& src, const SuperframeLayout& l) {
    fs.configure(l, 0, 192000, 0.0);
    fs.restart();
    fs.stopSearch();
    fs.startRateTracking();
    FrameSymbolInfo info;
    std::uint8_t verdict;
    for (std::size_t s = 0; s < src.symbols(); ++s) fs.processSymbol(src.Get(s, 0.0), info, track, verdict);
  }
};

// Mode E: the pilot phase slope of symbol 0 from frame to frame follows a sample-rate offset.
TEST(FrameSynchronizerTest, ModeERateEstimateFollowsTheClock) {
  const auto l = buildSuperframeLayout(RobustnessMode::E, 0, 192000);
  for (double ppm : {20.0, -20.0}) {
    SCOPED_TRACE(ppm);
    test::SyntheticDrmSpec spec;
    spec.mode = 4;
    spec.rate = 192000;
    spec.symbols = 40 * 12;
    spec.snrDb = 25.0;
    auto clean = test::SyntheticDrm(spec);
    // The receiver's clock runs fast by `ppm`: sample m is taken at time m / (1 + ppm 1e-6).
    std::vector<Cplx> rx(clean.size() - 64);
    const double r = 1.0 + ppm * 1e-6;
    for (std::size_t m = 0; m < rx.size(); ++m) {
      const double t = static_cast<double>(m) / r;
      const std::size_t i = static_cast<std::size_t>(t);
      const double frac = t - static_cast<double>(i);
      rx[m] = clean[i] * (1.0 - frac) + clean[i + 1] * frac;
    }
    SymbolSource src(rx, *l);
    const RateTracking run(src, *l);
    EXPECT_GE(run.fs.rateEstimates(), 10);
    // The engine's sample-rate offset is nominal minus actual rate: a fast clock reads negative
    // (its mode E converter then takes samples out).
    EXPECT_NEAR(run.fs.smoothedRateEstimate(), -ppm * 1e-6 * 192000.0, 0.5);
  }
}

// Mode E through fast fading with a sample clock far off: the first correction comes within the
// first second of tracking and lands near the truth (the slow loop alone starts after five
// seconds, by when at 45 Hz the channel estimate had fallen apart), and an exact clock gets none.
TEST(FrameSynchronizerTest, ModeEFirstRateCorrectionHoldsAClockFarOffInFastFading) {
  const auto l = buildSuperframeLayout(RobustnessMode::E, 0, 192000);
  struct Case {
    double ppm, dopplerHz;
    unsigned seed;
  };
  for (const Case c : {Case{-100.0, 45.0, 1}, Case{-100.0, 45.0, 3}, Case{100.0, 45.0, 2}, Case{-100.0, 0.0, 1},
                       Case{0.0, 45.0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.dopplerHz << " Hz, seed " << c.seed);
    testtx::TxConfig cfg;
    cfg.mode = 4;
    cfg.occupancy = 0;
    cfg.sampleRate = 192000;
    cfg.mscQam = 16;
    cfg.sdcQam = 4;
    cfg.seed = c.seed;
    testtx::Transmitter tx(cfg);
    testtx::ChannelConfig ch;
    ch.sampleRate = 192000;
    ch.snrDb = 30.0;
    ch.noiseBandwidthHz = tx.BandwidthHz();
    ch.signalPower = cfg.outputRms * cfg.outputRms;
    ch.sampleRateOffsetPpm = c.ppm;
    ch.seed = c.seed;
    if (c.dopplerHz > 0.0) {
      ch.paths = testtx::ProfilePaths(*testtx::FindChannelProfile("hilly-terrain"));
      for (testtx::ChannelPath& p : ch.paths) p.dopplerHz = c.dopplerHz;
    }
    // Ten frames: the clock's drift keeps the fixed cuts within the guard interval that long.
    const std::vector<std::complex<float>> iq = testtx::ChannelSim(ch).Process(tx.Frames(10));
    SymbolSource src(std::vector<Cplx>(iq.begin(), iq.end()), *l);
    const RateTracking run(src, *l);
    EXPECT_NEAR(run.track.sampleRateOffset, -c.ppm * 1e-6 * 192000.0, 1.5);
  }
}

}  // namespace
}  // namespace drm::rx
