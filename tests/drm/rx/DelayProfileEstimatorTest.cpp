// Delay profile estimator and its tracker adapter, on pilot columns of known channels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/DelayProfileEstimator.h"

namespace drm::rx {
namespace {

using Cplx = std::complex<double>;

struct Path {
  double delay;  // samples
  Cplx gain;
};

// A mode and occupancy at 48 kHz as the engine configures them.
TrackerGeometry GeometryFor(int mode, int occupancy) {
  return trackerGeometry(*buildSuperframeLayout(ModeFromCode(mode), occupancy, 48000));
}

// Mode B, SO 3.
TrackerGeometry ModeBGeometry() { return GeometryFor(1, 3); }

// Channel at the pilot columns (carrier firstBin + x j of the FFT).
std::vector<Cplx> Columns(const TrackerGeometry& g, const std::vector<Path>& paths) {
  std::vector<Cplx> p(static_cast<std::size_t>(g.pilotColumns));
  for (int j = 0; j < g.pilotColumns; ++j)
    for (const Path& path : paths)
      p[j] += path.gain * std::polar(1.0, -2.0 * std::numbers::pi * (g.firstBin + g.pilotSpacing * j) *
                                              path.delay / g.fftSize);
  return p;
}

TEST(DelayProfileEstimatorTest, RefusesImpossibleGeometry) {
  DelayProfileEstimator e;
  TrackerGeometry g = ModeBGeometry();
  EXPECT_TRUE(e.configure(g, 11));
  EXPECT_FALSE(e.configure(g, 0));
  EXPECT_FALSE(e.isConfigured());
  EXPECT_FALSE(e.configure(g, 65));
  auto bad = g;
  bad.pilotColumns = g.carriers + 1;
  EXPECT_FALSE(e.configure(bad, 11));
  bad = g;
  bad.symbolSamples = g.fftSize - 1;
  EXPECT_FALSE(e.configure(bad, 11));
  bad = g;
  bad.guardDenominator = 0;
  EXPECT_FALSE(e.configure(bad, 11));
  // Unconfigured: read-outs are empty, update only reports the drift.
  double a, b, c;
  e.delayWindow(a, b, c);
  EXPECT_EQ(a + b + c, 0.0);
  EXPECT_EQ(e.dopplerHz(), 0.0);
  std::vector<double> db(200);
  double first, last;
  EXPECT_EQ(e.profileDb(db, first, last), 0);
}

// Two paths 0.83 ms apart both stand out in the profile and fall inside the delay window; the
// delay spread reflects their distance.
TEST(DelayProfileEstimatorTest, TwoPathsInsideTheDelayWindow) {
  const TrackerGeometry g = ModeBGeometry();
  DelayProfileEstimator e;
  ASSERT_TRUE(e.configure(g, 11));
  const auto cols = Columns(g, {{0.0, 1.0}, {40.0, 0.6}});
  DelayTrackResult r;
  for (int s = 0; s < 200; ++s) e.update(cols, 0, r);
  const double binSamples = static_cast<double>(g.fftSize) / (g.pilotColumns * g.pilotSpacing);
  const double tap2 = 40.0 / binSamples;  // second tap in delay bins
  EXPECT_LE(r.placement.windowStart, 0.0);
  EXPECT_GE(r.placement.windowStart + r.placement.windowLength, tap2);
  std::vector<double> db(g.pilotColumns);
  double first, last;
  ASSERT_EQ(e.profileDb(db, first, last), g.pilotColumns);
  const double binMs = (last - first) / (g.pilotColumns - 1);
  const int zero = static_cast<int>(std::lround(-first / binMs));
  const int second = zero + static_cast<int>(std::lround(tap2));
  EXPECT_NEAR(db[zero] - db[second], 20.0 * std::log10(1.0 / 0.6), 2.0);
  EXPECT_LT(db[zero + 4], db[second] - 10.0);  // the valley between them
  double d90, d95, d99;
  e.delayWindow(d90, d95, d99);
  EXPECT_GT(d99, 0.7);
  EXPECT_LT(d99, 1.6);
  EXPECT_LE(d90, d95);
  EXPECT_LE(d95, d99);
  EXPECT_NEAR(e.dopplerHz(), 0.0, 1e-9);  // a static channel
}

// Each delay window leaves out its share of the energy, half at each end (10, 5 and 1 %): a weak
// echo 1.25 ms late lies inside the windows whose end share its energy exceeds, outside the
// others (those then span the main path alone).
TEST(DelayProfileEstimatorTest, EachWindowLeavesOutItsShareOfTheEnergy) {
  const TrackerGeometry g = ModeBGeometry();
  const double echoMs = 60.0 * 1000.0 / g.sampleRate;
  struct Case {
    double amplitude;  // of the echo; its share of the energy is a^2 / (1 + a^2)
    bool in90, in95, in99;
  };
  const Case cases[] = {
      {0.1, false, false, true},  // 1.0 %: beyond the 0.5 % the 99 % window leaves out at its end
      {0.2, false, true, true},   // 3.8 %: beyond 2.5 %, within 5 %
      {0.3, true, true, true},    // 8.3 %: beyond 5 %
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    DelayProfileEstimator e;
    ASSERT_TRUE(e.configure(g, 11));
    const auto cols = Columns(g, {{0.0, 1.0}, {60.0, c.amplitude}});
    DelayTrackResult r;
    for (int s = 0; s < 200; ++s) e.update(cols, 0, r);
    double d90, d95, d99;
    e.delayWindow(d90, d95, d99);
    const auto expect = [&](double width, bool in) {
      if (in)
        EXPECT_NEAR(width, echoMs, 0.4);
      else
        EXPECT_LT(width, 0.6);
    };
    expect(d90, c.in90);
    expect(d95, c.in95);
    expect(d99, c.in99);
  }
}

// The Doppler value compares consecutive impulse responses: a path turning by theta per symbol
// gives 2 sin(theta / 2) / (pi Ts).
TEST(DelayProfileEstimatorTest, DopplerFromConsecutiveResponses) {
  const TrackerGeometry g = ModeBGeometry();
  DelayProfileEstimator e;
  ASSERT_TRUE(e.configure(g, 11));
  const double ts = static_cast<double>(g.symbolSamples) / g.sampleRate;
  const double theta = 2.0 * std::numbers::pi * 1.5 * ts;  // 1.5 Hz
  DelayTrackResult r;
  for (int s = 0; s < 20; ++s) e.update(Columns(g, {{10.0, std::polar(1.0, theta * s)}}), 0, r);
  EXPECT_NEAR(e.dopplerHz(), 2.0 * std::sin(theta / 2.0) / (std::numbers::pi * ts), 1e-9);
}

// With timing tracking on, an earlier path reads as a larger timing error (the window that
// holds it starts lower), and each correction opposes its error.
TEST(DelayProfileEstimatorTest, TimingErrorFollowsThePathDelay) {
  const TrackerGeometry g = ModeBGeometry();
  DelayProfileEstimator early, late;
  ASSERT_TRUE(early.configure(g, 3));
  ASSERT_TRUE(late.configure(g, 3));
  early.setTimingTracking(true);
  late.setTimingTracking(true);
  DelayTrackResult re, rl;
  early.update(Columns(g, {{-60.0, 1.0}}), 0, re);
  late.update(Columns(g, {{60.0, 1.0}}), 0, rl);
  ASSERT_TRUE(re.correctionValid);
  EXPECT_GT(re.timingError, rl.timingError);
  for (int s = 0; s < 50; ++s) {
    early.update(Columns(g, {{-60.0, 1.0}}), 0, re);
    if (re.timingCorrection != 0) {
      EXPECT_EQ(re.timingCorrection > 0, re.timingError < 0);
    }
  }
  // Without tracking no correction is issued.
  DelayProfileEstimator idle;
  ASSERT_TRUE(idle.configure(g, 3));
  idle.update(Columns(g, {{-60.0, 1.0}}), 0, re);
  EXPECT_FALSE(re.correctionValid);
  EXPECT_EQ(re.timingCorrection, 0);
}

// Noise in place of the signal (a second of it) hardly moves the timing nor leaves its floor in
// the profile: the timing error after it is the one before it. A strong echo at
// the edge of the guard interval is no noise: it keeps being tracked.
TEST(DelayProfileEstimatorTest, NoiseInPlaceOfTheSignalLeavesTheTrackingAsItWas) {
  const TrackerGeometry g = ModeBGeometry();
  DelayProfileEstimator e;
  ASSERT_TRUE(e.configure(g, 11));
  e.setTimingTracking(true);
  const auto cols = Columns(g, {{-30.0, 1.0}});
  DelayTrackResult r;
  for (int s = 0; s < 100; ++s) e.update(cols, 0, r);
  const double error = r.timingError;
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<Cplx> noise(static_cast<std::size_t>(g.pilotColumns));
  // Now and then a noise symbol stands out by chance (a few in a hundred).
  int passed = 0, moved = 0;
  for (int s = 0; s < 37; ++s) {
    for (Cplx& c : noise) c = Cplx(n(rng), n(rng));
    e.update(noise, 0, r);
    passed += r.correctionValid ? 1 : 0;
    moved += std::abs(r.timingCorrection);
  }
  EXPECT_LE(passed, 3);
  EXPECT_LE(moved, 6);
  e.update(cols, 0, r);
  ASSERT_TRUE(r.correctionValid);
  EXPECT_NEAR(r.timingError, error, 3.0);

  DelayProfileEstimator echo;
  ASSERT_TRUE(echo.configure(g, 11));
  echo.setTimingTracking(true);
  const auto edge = Columns(g, {{0.0, 1.0}, {static_cast<double>(g.fftSize) / 4.0, 1.0}});
  for (int s = 0; s < 20; ++s) {
    echo.update(edge, 0, r);
    EXPECT_TRUE(r.correctionValid);
  }
}

// Two seconds after a restart the strongest path's slow walk gives a one-shot sample-clock
// estimate: a path drifting by 0.2 samples per symbol is a clock off by 0.2 fs / Ns. The walk is
// followed between bins, so a slow one is measured as well as a fast one.
TEST(DelayProfileEstimatorTest, ClockOffsetFromTheWalkingPeak) {
  const TrackerGeometry g = ModeBGeometry();
  DelayProfileEstimator e;
  ASSERT_TRUE(e.configure(g, 11));
  e.markRestart();
  DelayTrackResult r;
  int estimates = 0;
  double hz = 0.0, resolution = 0.0;
  // Until the fit that refines it starts (eight seconds).
  for (int s = 0; s < 200; ++s) {
    e.update(Columns(g, {{10.0 + 0.2 * s, 1.0}}), 0, r);
    if (r.clockClass != 0) {
      ++estimates;
      hz = r.clockOffsetHz;
      resolution = r.clockResolutionHz;
      EXPECT_EQ(r.clockClass, 2);
      EXPECT_EQ(s, 75);  // 2 s of mode B symbols, counted down from the configure
    }
  }
  EXPECT_EQ(estimates, 1);
  EXPECT_NEAR(hz, 0.2 * 48000.0 / 1280.0, 2.0 * resolution);

  // 100 ppm of mode A: 0.128 samples per symbol, a fraction of a delay bin per second.
  for (double ppm : {100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    DelayProfileEstimator slow;
    ASSERT_TRUE(slow.configure(g, 11));
    slow.markRestart();
    const double drift = ppm * 1e-6 * 1280.0;
    bool seen = false;
    for (int s = 0; s < 200 && !seen; ++s) {
      slow.update(Columns(g, {{10.0 + drift * s, 1.0}}), 0, r);
      if (r.clockClass != 0) {
        seen = true;
        EXPECT_EQ(r.clockClass, 2);
        EXPECT_NEAR(r.clockOffsetHz, ppm * 1e-6 * 48000.0, 0.5);
      }
    }
    EXPECT_TRUE(seen);
  }
}

// The fit refines the one-shot estimate in a closed loop: the corrections reach the pilots a few
// symbols later and slow the walk down. Mode A, occupancy 2 with an echo of half the amplitude
// 0.5 ms late that turns at 0.3 Hz: the band does not resolve it, so the mean delay wavers; the
// residual clock error still ends within a tenth of a hertz, and a clock without error stays
// put. The cut's own shifts are no walk.
TEST(DelayProfileEstimatorTest, ClockFitClosesTheLoopUnderAFadingEcho) {
  const TrackerGeometry g = GeometryFor(0, 2);
  const double symbolS = static_cast<double>(g.symbolSamples) / g.sampleRate;
  for (double trueHz : {4.8, -4.8, 0.0}) {
    SCOPED_TRACE(trueHz);
    DelayProfileEstimator e;
    ASSERT_TRUE(e.configure(g, 13));
    e.setClockTracking(true);  // as the engine sets it in modes A to D
    e.markRestart();
    std::vector<std::pair<int, double>> inFlight;  // (symbol it takes effect, Hz)
    double corrected = 0.0, issued = 0.0, delay = 20.0;
    std::vector<int> cutShifts;  // reported with the newest symbol, seen in the pilots m - 1 later
    DelayTrackResult r;
    const int symbols = static_cast<int>(30.0 / symbolS);
    for (int s = 0; s < symbols; ++s) {
      for (auto it = inFlight.begin(); it != inFlight.end();)
        if (it->first <= s) {
          corrected += it->second;
          it = inFlight.erase(it);
        } else {
          ++it;
        }
      delay += (trueHz - corrected) * symbolS;
      // Every 50 symbols the cut moves by a sample, which moves every path the same way.
      const int shift = s % 50 == 49 ? 1 : 0;
      cutShifts.push_back(shift);
      int cutShift = 0;
      for (int k = 0; k + 12 < static_cast<int>(cutShifts.size()); ++k) cutShift += cutShifts[static_cast<std::size_t>(k)];
      const Cplx echo = std::polar(0.5, 2.0 * std::numbers::pi * 0.3 * s * symbolS);
      e.update(Columns(g, {{delay + cutShift, 1.0}, {delay + cutShift + 24.0, echo}}), shift, r);
      if (r.clockClass == 2) {
        issued += r.clockOffsetHz;
        inFlight.emplace_back(s + 20, r.clockOffsetHz);
      }
    }
    EXPECT_NEAR(issued, trueHz, 0.1);
  }
}

TEST(TrackerAdapterTest, IgnoresWrongCountsAndNarrowsInModeE) {
  l1::TrackerAdapter adapter;
  const TrackerGeometry g = ModeBGeometry();
  adapter.setGeometry(g);
  adapter.configure(11);
  const auto cols = Columns(g, {{0.0, 1.0}});
  double length = 5, start = 5;
  adapter.update(cols.data(), g.pilotColumns - 1, 0, length, start);
  EXPECT_EQ(length, 0.0);
  EXPECT_EQ(start, 0.0);
  EXPECT_FALSE(adapter.valid());
  adapter.update(nullptr, g.pilotColumns, 0, length, start);
  EXPECT_FALSE(adapter.valid());
  for (int s = 0; s < 100; ++s) adapter.update(cols.data(), g.pilotColumns, 0, length, start);
  EXPECT_TRUE(adapter.valid());
  EXPECT_TRUE(adapter.fresh());
  const double wide = length;
  // Narrowing keeps the taps within 20 dB of the strongest (here one path at delay 0) plus 2 bins.
  l1::TrackerAdapter narrow;
  narrow.setGeometry(g);
  narrow.setNarrowing(true);
  narrow.configure(11);
  for (int s = 0; s < 100; ++s) narrow.update(cols.data(), g.pilotColumns, 0, length, start);
  EXPECT_LE(length, wide);
  EXPECT_LE(start, 0.0);
  EXPECT_GE(start + length, 0.0);
}

}  // namespace
}  // namespace drm::rx
