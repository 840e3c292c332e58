// Time synchronisation and robustness-mode detection.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/l1/TimeSynchronizer.h"
#include "tests/drm/rx/SyntheticDrm.h"

namespace drm::rx {
namespace {

using test::Cplx;

struct Cut {
  SymbolTiming timing;
  std::vector<Cplx> samples;
};

// Drives the synchroniser as the engine does: push exactly what it asks for, then process.
class Driver {
 public:
  explicit Driver(std::vector<Cplx> signal) : signal_(std::move(signal)) {}
  // One processed step, or false at the end of the signal.
  bool Step(TimeSynchronizer& ts, Cut& cut, std::int32_t trackingShift = 0) {
    const std::uint64_t need = ts.samplesNeeded();
    if (pos_ + need > signal_.size()) return false;
    ts.push(std::span<const Cplx>(signal_).subspan(pos_, need));
    pos_ += need;
    cut.samples.assign(static_cast<std::size_t>(ts.usefulLength()), {});
    return ts.process(trackingShift, cut.samples, cut.timing);
  }

 private:
  std::vector<Cplx> signal_;
  std::size_t pos_ = 0;
};

int GuardOf(int mode) {
  const auto& p = robustnessModeParams(ModeFromCode(mode));
  return p.usefulSamples * p.guardNumerator / p.guardDenominator;
}

TEST(TimeSynchronizerTest, DoesNothingBeforeAMode) {
  TimeSynchronizer ts;
  SymbolTiming r;
  std::vector<Cplx> out(1152);
  EXPECT_EQ(ts.samplesNeeded(), 0u);
  EXPECT_FALSE(ts.process(0, out, r));
  ts.setMode(RobustnessMode::None);
  EXPECT_EQ(ts.mode(), RobustnessMode::None);
  EXPECT_EQ(ts.usefulLength(), 0);
  ts.setMode(RobustnessMode::B);
  EXPECT_EQ(ts.usefulLength(), 1024);
  EXPECT_EQ(ts.samplesNeeded(), 1280u);
  EXPECT_FALSE(ts.process(0, out, r));  // nothing pushed yet
}

// Modes A..D at the nominal place (carrier 0 at +6 kHz), starting mid-symbol, clean and with a
// strong echo: the mode is decided no earlier than the 17th step after the reset and within the
// controller's budget of 150 symbols, and once the timing has settled (it follows its
// candidates with weight 1/100 per symbol) every cut starts inside the guard interval.
TEST(TimeSynchronizerTest, FindsModeAndCutsInsideTheGuard) {
  struct Case {
    int mode, occupancy, echoDelay;
    double echoGain;
    int startMode;
  };
  const Case cases[] = {{0, 3, 0, 0.0, 1}, {1, 3, 0, 0.0, 0}, {2, 3, 0, 0.0, 0}, {3, 3, 0, 0.0, 0},
                        {0, 2, 40, 0.7, 3}, {1, 3, 100, 0.6, 0}, {2, 3, 120, 0.5, 1},
                        {3, 3, 150, 0.5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " echo " << c.echoDelay);
    test::SyntheticDrmSpec spec;
    spec.mode = c.mode;
    spec.occupancy = c.occupancy;
    spec.symbols = 400;
    spec.echoDelay = c.echoDelay;
    spec.echoGain = c.echoGain;
    spec.snrDb = 20.0;
    spec.skip = 517;
    spec.seed = 7 + c.mode;
    auto signal = test::SyntheticDrm(spec);
    test::Shift(signal, 6000.0, 48000.0);

    TimeSynchronizer ts;
    ts.setMode(ModeFromCode(c.startMode));
    ts.startAcquisition();
    Driver drv(signal);
    Cut cut;
    int steps = 0, decidedAt = -1, decided = -1, inGuard = 0, judged = 0;
    while (drv.Step(ts, cut)) {
      ++steps;
      if (IsKnownMode(cut.timing.detectedMode)) {
        EXPECT_EQ(decidedAt, -1);
        decidedAt = steps;
        decided = ModeCode(cut.timing.detectedMode);
        EXPECT_EQ(cut.timing.modeDiffers, decided != c.startMode);
        if (cut.timing.modeDiffers) ts.setMode(cut.timing.detectedMode);  // the engine's mode change: a reset
      }
      if (decided >= 0 && steps > 300) {
        const int tsLen = robustnessModeParams(ModeFromCode(decided)).usefulSamples + GuardOf(decided);
        // Guard intervals start at s * Ts - skip.
        const std::int64_t rel = cut.timing.cutStart + spec.skip;
        const std::int64_t phase = ((rel % tsLen) + tsLen) % tsLen;
        ++judged;
        if (phase < GuardOf(decided)) ++inGuard;
      }
    }
    EXPECT_EQ(decided, c.mode);
    EXPECT_GE(decidedAt, 17);
    EXPECT_LE(decidedAt, 150);
    EXPECT_GT(judged, 50);
    EXPECT_EQ(inGuard, judged);
  }
}

// The step at which the mode was decided (0: never) and the mode, over `signal` from a start in
// mode `startMode`.
std::pair<int, int> DecideMode(const std::vector<Cplx>& signal, int startMode) {
  TimeSynchronizer ts;
  ts.setMode(ModeFromCode(startMode));
  ts.startAcquisition();
  Driver drv(signal);
  Cut cut;
  int steps = 0;
  while (drv.Step(ts, cut)) {
    ++steps;
    if (IsKnownMode(cut.timing.detectedMode)) return {steps, ModeCode(cut.timing.detectedMode)};
  }
  return {0, -1};
}

// An echo of half the main path's amplitude 1 ms late (inside every mode's guard) lifts the
// scores of the modes sharing the symbol period, so that no single history stands clear by the
// full ratio; the mode still wins history after history and is decided within a second of mode
// A symbols (before, such input waited for the controller's symbol limit and a restart). Noise
// decides no mode that early.
TEST(TimeSynchronizerTest, DecidesTheModeSoonBehindAnEchoAndNeverOnNoise) {
  for (int mode = 0; mode < 4; ++mode) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
      test::SyntheticDrmSpec spec;
      spec.mode = mode;
      spec.occupancy = 3;
      spec.symbols = 200;
      spec.echoDelay = 48;
      spec.echoGain = 0.5;
      spec.snrDb = 10.0;  // over the sampled band: about 17 dB over the signal's
      spec.skip = 311 * static_cast<int>(seed);
      spec.seed = seed;
      auto signal = test::SyntheticDrm(spec);
      test::Shift(signal, 6000.0, 48000.0);
      const auto [at, decided] = DecideMode(signal, mode == 0 ? 1 : 0);
      EXPECT_EQ(decided, mode);
      EXPECT_GE(at, 17);
      EXPECT_LE(at, 40);
    }
  }
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "noise seed " << seed);
    const auto noise = test::ComplexNoise(300000, 0.1, seed);
    // A lone history of noise may stand out by chance now and then (the engine's later
    // stages reject such a mode); the summed scores of noise never do.
    const int at = DecideMode(noise, 0).first;
    EXPECT_TRUE(at == 0 || at > 60) << at;
  }
}

// A search that knows its mode (the engine's after a timing jump) cuts inside the guard interval
// from its first candidates on, wherever the signal's symbols begin: a first candidate near the
// nominal step is taken as it is too, not smoothed towards it from the nominal step (which left
// cuts up to the candidate window's width off for hundreds of symbols).
TEST(TimeSynchronizerTest, AKnownModesSearchCutsInsideTheGuardAtOnce) {
  const int tsLen = robustnessModeParams(RobustnessMode::A).usefulSamples + GuardOf(0);
  for (int skip = 0; skip < tsLen; skip += 80) {
    SCOPED_TRACE(testing::Message() << "skip " << skip);
    test::SyntheticDrmSpec spec;
    spec.mode = 0;
    spec.occupancy = 3;
    spec.symbols = 60;
    spec.snrDb = 20.0;
    spec.skip = skip;
    spec.seed = 3;
    auto signal = test::SyntheticDrm(spec);
    test::Shift(signal, 6000.0, 48000.0);
    TimeSynchronizer ts;
    ts.setMode(RobustnessMode::A);
    ts.startAcquisition();
    ts.stopModeDetection();
    Driver drv(signal);
    Cut cut;
    int steps = 0, judged = 0, inGuard = 0;
    while (drv.Step(ts, cut)) {
      if (++steps < 8) continue;
      const std::int64_t rel = cut.timing.cutStart + spec.skip;
      ++judged;
      if (((rel % tsLen) + tsLen) % tsLen < GuardOf(0)) ++inGuard;
    }
    EXPECT_GT(judged, 40);
    EXPECT_EQ(inGuard, judged);
  }
}

TEST(TimeSynchronizerTest, TrackingStepClampsAndAppliesShiftsOnce) {
  test::SyntheticDrmSpec spec;
  spec.mode = 1;
  spec.symbols = 80;
  auto signal = test::SyntheticDrm(spec);
  test::Shift(signal, 6000.0, 48000.0);
  TimeSynchronizer ts;
  ts.setMode(RobustnessMode::B);
  ts.startAcquisition();
  ts.stopModeDetection();
  Driver drv(signal);
  Cut cut;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(drv.Step(ts, cut));
  ts.stopSearch();
  // The first tracking step after startAcquisition ignores the engine's tracking shift but
  // applies a shift added through addTimingOffset.
  ts.addTimingOffset(7);
  const double est = ts.timingEstimate();
  const auto whole = static_cast<std::int64_t>(est);
  ASSERT_TRUE(drv.Step(ts, cut, 1000));
  EXPECT_TRUE(cut.timing.trackingStep);
  EXPECT_FALSE(cut.timing.acquiring);
  EXPECT_TRUE(cut.timing.shiftApplied);
  EXPECT_EQ(cut.timing.shift, 1280 - (whole + 7));
  EXPECT_EQ(cut.timing.appliedShiftTotal, 0);
  // Later steps take the tracking shift; the pending shift is gone.
  ASSERT_TRUE(drv.Step(ts, cut, 3));
  EXPECT_FALSE(cut.timing.shiftApplied);
  EXPECT_EQ(cut.timing.shift, 1280 - (whole + 3));
  EXPECT_EQ(cut.timing.appliedShiftTotal, 3);
  // Limits: an advance of at least 1 and at most 2 Ts.
  ASSERT_TRUE(drv.Step(ts, cut, -100000));
  EXPECT_EQ(cut.timing.shift, 1280 - 1);
  EXPECT_EQ(cut.timing.appliedShiftTotal, 3 + 1 - whole);
  ASSERT_TRUE(drv.Step(ts, cut, 100000));
  EXPECT_EQ(cut.timing.shift, 1280 - 2560);
  EXPECT_EQ(ts.timingEstimate(), est);  // tracking never moves the estimate
  // startAcquisition drops a pending shift.
  ts.addTimingOffset(50);
  ts.startAcquisition();
  ts.stopSearch();
  ASSERT_TRUE(drv.Step(ts, cut, 9));
  EXPECT_FALSE(cut.timing.shiftApplied);
}

// Mode E: the synchroniser measures the residual carrier offset from the guard interval; fed
// back the way the engine does it (subtracted from its fine correction), the loop pulls the
// correction onto the true offset.
TEST(TimeSynchronizerTest, ModeEFrequencyLoopConverges) {
  const double offsetHz = 60.0;  // well under half a carrier spacing (444 Hz)
  test::SyntheticDrmSpec spec;
  spec.mode = 4;
  spec.occupancy = 0;
  spec.rate = 192000;
  spec.symbols = 2400;
  spec.frequencyHz = offsetHz;
  spec.snrDb = 15.0;
  const auto signal = test::SyntheticDrm(spec);
  TimeSynchronizer ts;
  ts.setMode(RobustnessMode::E);
  ts.startAcquisition();
  ts.stopModeDetection();
  std::vector<Cplx> mixed, out(432);
  double fine = 0.0;
  std::complex<double> phasor(1.0, 0.0);
  std::size_t pos = 0;
  SymbolTiming t;
  int steps = 0;
  while (true) {
    const std::size_t need = ts.samplesNeeded();
    if (pos + need > signal.size()) break;
    mixed.assign(signal.begin() + pos, signal.begin() + pos + need);
    pos += need;
    const std::complex<double> turn = std::polar(1.0, 2.0 * std::numbers::pi * fine);
    for (Cplx& x : mixed) {
      x *= std::conj(phasor);
      phasor *= turn;
    }
    ts.push(mixed);
    ASSERT_TRUE(ts.process(0, out, t));
    if (std::isfinite(t.frequencyOffset)) fine -= t.frequencyOffset;
    if (++steps == 200) ts.stopSearch();
  }
  EXPECT_NEAR(fine * 192000.0, offsetHz, 3.0);
}

}  // namespace
}  // namespace drm::rx
