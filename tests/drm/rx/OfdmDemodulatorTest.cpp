// OFDM demodulator and the mode E integer carrier offset detector.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "tests/drm/rx/SyntheticDrm.h"

namespace drm::rx {
namespace {

using test::Cplx;

template <typename F>
std::string ThrownMessage(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no exception";
}

TEST(OfdmDemodulatorTest, ChecksItsWindow) {
  OfdmDemodulator d;
  EXPECT_EQ(ThrownMessage([&] { d.configure(0, 0, 0); }), "OfdmDemodulator: fftSize must be >= 1");
  EXPECT_EQ(ThrownMessage([&] { d.configure(64, 5, 4); }),
            "OfdmDemodulator: need firstBin <= lastBin and at most fftSize carriers");
  EXPECT_EQ(ThrownMessage([&] { d.configure(64, 0, 64); }),
            "OfdmDemodulator: need firstBin <= lastBin and at most fftSize carriers");
  EXPECT_NO_THROW(d.configure(64, 0, 63));
  EXPECT_EQ(d.carrierCount(), 64);
  // Unconfigured or short spans: nothing written.
  OfdmDemodulator fresh;
  std::vector<Cplx> in(64), out(64, Cplx(7, 7));
  EXPECT_FALSE(fresh.demodulate(in, out));
  EXPECT_EQ(out[0], Cplx(7, 7));
  EXPECT_FALSE(d.demodulate(std::span<const Cplx>(in).first(63), out));
}

// Tones on known bins come out as carriers of the window with amplitude / 1 (values are the FFT
// divided by its size), bin powers unscaled; the mode E window (firstBin -106) starts at bin 326
// and wraps from bin 431 to bin 0.
TEST(OfdmDemodulatorTest, PicksTheWindowAndScales) {
  const auto layout = buildSuperframeLayout(RobustnessMode::E, 0, 192000);
  ASSERT_TRUE(layout);
  OfdmDemodulator d;
  d.configure(layout->fftSize, layout->firstBin, layout->lastBin);
  ASSERT_EQ(d.carrierCount(), 213);
  const int n = 432;
  std::vector<Cplx> x(n);
  const struct {
    int carrier;
    Cplx amp;
  } tones[] = {{-106, {0.5, 0.0}}, {-1, {0.0, -0.25}}, {0, {0.125, 0.0}}, {106, {-1.0, 1.0}}};
  for (const auto& t : tones)
    for (int i = 0; i < n; ++i) x[i] += t.amp * std::polar(1.0, 2.0 * std::numbers::pi * t.carrier * i / n);
  std::vector<Cplx> carriers(213);
  std::vector<double> power(n);
  ASSERT_TRUE(d.demodulate(x, carriers, power));
  for (const auto& t : tones) {
    EXPECT_NEAR(std::abs(carriers[t.carrier + 106] - t.amp), 0.0, 1e-12) << t.carrier;
    const int bin = (t.carrier + n) % n;
    EXPECT_NEAR(power[bin], std::norm(t.amp) * n * n, 1e-6) << t.carrier;
  }
  EXPECT_NEAR(std::abs(carriers[50]), 0.0, 1e-12);
  EXPECT_NEAR(power[326], 0.25 * n * n, 1e-6);  // carrier 0 of the window
  // A second configure with the same size keeps working (plan reused), a new size replans.
  d.configure(432, 0, 431);
  ASSERT_TRUE(d.demodulate(x, carriers = std::vector<Cplx>(432)));
  EXPECT_NEAR(std::abs(carriers[431] - Cplx(0.0, -0.25)), 0.0, 1e-12);
}

TEST(ModeEIntegerOffsetTest, ConfigurationChecks) {
  ModeEIntegerOffset m;
  EXPECT_NO_THROW(m.configure(0, 5, -5, false));
  EXPECT_FALSE(m.isActive());
  EXPECT_EQ(ThrownMessage([&] { m.configure(0, -1, 1, true); }),
            "ModeEIntegerOffset: need fftSize >= 1 and firstBin <= lastBin");
  EXPECT_EQ(ThrownMessage([&] { m.configure(432, 3, 2, true); }),
            "ModeEIntegerOffset: need fftSize >= 1 and firstBin <= lastBin");
  EXPECT_EQ(ThrownMessage([&] { m.configure(432, -(1 << 20) - 1, 0, true); }),
            "ModeEIntegerOffset: |firstBin|, |lastBin| must be <= 2^20");
  m.configure(432, -106, 106, true);
  EXPECT_TRUE(m.isActive());
  std::vector<double> power(432, 1.0);
  EXPECT_EQ(m.accumulate(std::span<const double>(power).first(100)).verdict, kIntegerOffsetNone);
}

struct DetectorRun {
  int verdict = 0, offset = 0, symbol = 0;
};

// What surrounds the band besides the noise.
struct Surroundings {
  bool weak = false;           // 0 dB over the whole sampled band, a C/N of 3 dB over the signal's own (20 dB otherwise)
  bool scrambleEdges = false;  // an interferer that moves around the lower edge
  // An equally strong mode E channel 100 kHz above (`neighbourAbove`) or below, moved with the
  // band by the same tuning error, the front end's filter cutting it at +-85 kHz.
  bool neighbour = false, neighbourAbove = false;
};

// Mode E symbols with the whole band moved by `shift` carriers (plus a fractional residue of
// the guard-interval loop), demodulated and fed to the detector until it decides.
DetectorRun RunModeE(int shift, double fractionalBins, unsigned seed, const Surroundings& around = {},
                     int perEvaluation = ModeEIntegerOffset::kSymbolsPerEvaluation) {
  // One transmitter run per noise level serves every case; the shift is applied here.
  auto make = [](double snrDb) {
    test::SyntheticDrmSpec spec;
    spec.mode = 4;
    spec.occupancy = 0;
    spec.rate = 192000;
    spec.symbols = 1000;
    spec.snrDb = snrDb;
    return test::SyntheticDrm(spec);
  };
  static const std::vector<Cplx> strong = make(20.0);
  static const std::vector<Cplx> faint = make(0.0);
  const std::vector<Cplx>& base = around.weak ? faint : strong;
  const int symbols = around.scrambleEdges ? 1000 : 320;
  std::vector<Cplx> signal(base.begin(), base.begin() + symbols * 480);
  test::Shift(signal, (shift + fractionalBins) * 192000.0 / 432.0, 192000.0);
  OfdmDemodulator d;
  d.configure(432, -106, 106);
  ModeEIntegerOffset m;
  m.configure(432, -106, 106, true, perEvaluation);
  std::vector<Cplx> carriers(213);
  std::vector<double> power(432), own(432);
  auto at = [&](int bin) -> double& { return power[static_cast<std::size_t>((bin % 432 + 432) % 432)]; };
  // A neighbour's carriers lie 225 bins (100 kHz) from the band's own: its lowest carrier 13 bins
  // above the band's highest.
  constexpr int kRaster = 225, kFilterEdge = 191;
  std::mt19937 rng(seed);
  DetectorRun r;
  for (int s = 0; s < symbols && m.isActive(); ++s) {
    d.demodulate(std::span<const Cplx>(signal).subspan(s * 480 + 48, 432), carriers, power);
    if (around.scrambleEdges) {
      for (int b = 316; b < 326; ++b) power[b] = 0.0;
      const int where = 316 + static_cast<int>(rng() % 10);
      for (int b = where; b < where + 4; ++b) power[b] += 1e6;
    }
    if (around.neighbour) {
      own = power;
      auto ownAt = [&](int bin) { return own[static_cast<std::size_t>((bin % 432 + 432) % 432)]; };
      if (around.neighbourAbove) {
        for (int b = kRaster - 106 + shift; b <= kFilterEdge; ++b) at(b) += ownAt(b - kRaster);
      } else {
        for (int b = -kFilterEdge; b <= -kRaster + 106 + shift; ++b) at(b) += ownAt(b + kRaster);
      }
    }
    const IntegerOffsetResult res = m.accumulate(power);
    if (res.verdict != kIntegerOffsetNone) {
      r = {res.verdict, res.offset, s + 1};
      EXPECT_FALSE(m.isActive());
    }
  }
  return r;
}

// Every whole-carrier offset a front end's crystal 60 ppm off at 200 MHz gives (12 kHz, 27
// carriers) and a few beyond, up to where an edge stays within the search spans.
TEST(ModeEIntegerOffsetTest, FindsWholeCarrierShifts) {
  for (int shift = -31; shift <= 31; ++shift) {
    SCOPED_TRACE(shift);
    const DetectorRun r = RunModeE(shift, 0.0, 100 + shift);
    if (shift == 0) {
      EXPECT_EQ(r.verdict, kIntegerOffsetZero);
    } else {
      EXPECT_EQ(r.verdict, kIntegerOffsetFound);
      EXPECT_EQ(r.offset, shift);
    }
    EXPECT_EQ(r.symbol, 300);  // six agreeing evaluations of 50 symbols
  }
  // A fractional residual (the guard-interval loop is still settling) leaks past one edge.
  for (const auto& [shift, residual] : {std::pair{3, 0.38}, {3, -0.38}, {3, 0.2}, {27, 0.38}, {-27, -0.38}}) {
    SCOPED_TRACE(testing::Message() << shift << " + " << residual);
    const DetectorRun r = RunModeE(shift, residual, 5);
    EXPECT_EQ(r.verdict, kIntegerOffsetFound);
    EXPECT_EQ(r.offset, shift);
  }
}

// Near the lowest C/N the code carries (3 dB), the noise outside the band is a third of the power
// inside it: the edges stand out from that noise, not from zero.
TEST(ModeEIntegerOffsetTest, FindsShiftsAtThreeDecibels) {
  for (int shift : {-27, -3, -1, 0, 2, 14, 27}) {
    SCOPED_TRACE(shift);
    const DetectorRun r = RunModeE(shift, 0.3, 40 + shift, {.weak = true});
    EXPECT_EQ(r.verdict, shift == 0 ? kIntegerOffsetZero : kIntegerOffsetFound);
    EXPECT_EQ(r.offset, shift);
  }
}

// The search spans reach 14 kHz beyond the band's edges, into the channel of a 100 kHz raster
// beside it: the band's own edge is the one behind the gap, whichever way it moved.
TEST(ModeEIntegerOffsetTest, FindsShiftsBesideANeighbouringChannel) {
  for (bool above : {true, false}) {
    for (int shift : {-27, -9, 0, 9, 27}) {
      SCOPED_TRACE(testing::Message() << (above ? "above" : "below") << ", shift " << shift);
      const DetectorRun r = RunModeE(shift, 0.2, 60 + shift, {.neighbour = true, .neighbourAbove = above});
      EXPECT_EQ(r.verdict, shift == 0 ? kIntegerOffsetZero : kIntegerOffsetFound);
      EXPECT_EQ(r.offset, shift);
    }
  }
}

// The check beside a kept carrier sums fewer symbols per evaluation: six of 20 decide.
TEST(ModeEIntegerOffsetTest, ShorterEvaluationsDecideSooner) {
  for (int shift : {-27, 0, 13}) {
    SCOPED_TRACE(shift);
    const DetectorRun r = RunModeE(shift, 0.2, 80 + shift, {}, 20);
    EXPECT_EQ(r.verdict, shift == 0 ? kIntegerOffsetZero : kIntegerOffsetFound);
    EXPECT_EQ(r.offset, shift);
    EXPECT_EQ(r.symbol, 120);
  }
}

TEST(ModeEIntegerOffsetTest, GivesUpAfterTwentyDisagreements) {
  const DetectorRun r = RunModeE(0, 0.0, 9, {.scrambleEdges = true});
  EXPECT_EQ(r.verdict, kIntegerOffsetGivenUp);
  EXPECT_EQ(r.symbol, 1000);
}

}  // namespace
}  // namespace drm::rx
