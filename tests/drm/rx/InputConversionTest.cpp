// Hilbert converter and fractional resampler of the DRM30 input path.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "drm/rx/l1/FractionalResampler.h"
#include "drm/rx/l1/HilbertConverter.h"

namespace drm::rx {
namespace {

constexpr double kPi = std::numbers::pi;

// Mean square of the converter's output for a unit complex tone at `hz` cycles per second, sampled
// at 48 kHz. The first 100 outputs are left out of the sum, and so out of the divisor: the filter
// reaches 99 samples back, so they still hold its start-up.
double ConvertedTonePower(double hz) {
  HilbertConverter h;
  double power = 0.0;
  const int n = 48000;
  for (int k = 0; k < n; ++k) {
    const double a = 2.0 * kPi * hz * k / 48000.0;
    const double y = h.process(std::cos(a), std::sin(a));
    if (k >= 100) power += y * y;
  }
  return power / (n - 100);
}

TEST(HilbertConverterTest, KeepsPositiveAndRejectsNegativeFrequencies) {
  // A complex tone e^(j w k) at +6 kHz comes out as cos(w (k - 50)): power 1/2.
  const double pass = ConvertedTonePower(6000.0);
  EXPECT_NEAR(pass, 0.5, 0.01);
  for (double hz : {-6000.0, -3000.0, -9000.0}) {
    SCOPED_TRACE(hz);
    // Relative to the +6 kHz tone's power of about 0.5, -30 dB means that less than about 0.0005
    // may be left of the mirror side.
    EXPECT_LT(10.0 * std::log10(ConvertedTonePower(hz) / pass), -30.0);
  }
  // The DRM30 band after the +6 kHz rotation (about 1..11 kHz) passes within 0.5 dB.
  for (double hz : {1500.0, 3000.0, 9000.0, 11000.0}) {
    SCOPED_TRACE(hz);
    EXPECT_NEAR(10.0 * std::log10(ConvertedTonePower(hz) / 0.5), 0.0, 0.5);
  }
}

TEST(HilbertConverterTest, DelaysInPhaseBranchByFiftySamples) {
  HilbertConverter h;
  // An in-phase impulse reaches the output (halved) exactly 50 samples later; nothing before.
  for (int k = 0; k < 80; ++k) {
    const double y = h.process(k == 0 ? 1.0 : 0.0, 0.0);
    EXPECT_DOUBLE_EQ(y, k == 50 ? 0.5 : 0.0) << k;
  }
  HilbertConverter c;
  double y = 0.0;
  // A constant 3.0 for longer than the delay settles at 1.5, the same factor of one half as the
  // impulse shows.
  for (int k = 0; k < 120; ++k) y = c.process(3.0, 0.0);
  EXPECT_DOUBLE_EQ(y, 1.5);
  // The quadrature filter is antisymmetric about delay 50 and zero at even distances.
  const auto f = HilbertConverter::fullFilter();
  for (int d = 1; d <= 99; ++d) {
    // Index d - 1 holds delay d, so the mirror delay 100 - d is at index 99 - d: delay 49 (f[48])
    // pairs with delay 51 (f[50]). At d = 50 the tap is compared with its own negative, which only
    // zero passes.
    EXPECT_DOUBLE_EQ(f[d - 1], -f[99 - d]) << d;
    if ((d - 50) % 2 == 0) {
      EXPECT_EQ(f[d - 1], 0.0) << d;
    }
  }
  // Antisymmetry alone would also hold with all signs flipped, which would swap the kept and
  // rejected sides; a positive tap at delay 49 pins the sign.
  EXPECT_FLOAT_EQ(static_cast<float>(f[48]), 0.636103451f);
}

TEST(FractionalResamplerTest, ChecksBlockSize) {
  for (int bad : {1, 0, -5, (1 << 20) + 1}) {
    SCOPED_TRACE(bad);
    try {
      FractionalResampler r(bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "FractionalResampler: blockSize must be in [2, 2^20]");
    }
  }
  EXPECT_NO_THROW(FractionalResampler(2));
  EXPECT_NO_THROW(FractionalResampler(1 << 20));
  // The largest ratio, 1.1, makes 1408 samples of 1280, so the bound leaves two to spare.
  EXPECT_EQ(FractionalResampler(1280).maxOutputSamples(), 1410);
  FractionalResampler r(1280);
  std::vector<double> in(1279), out(1410), shortOut(1409);
  EXPECT_EQ(r.process(in, 1.0, out), -1);
  in.resize(1280);
  // Ratio 1.0 would need room for only 1280 samples, yet 1409 are refused: the output must hold
  // maxOutputSamples() whatever the ratio.
  EXPECT_EQ(r.process(in, 1.0, shortOut), -1);
}

TEST(FractionalResamplerTest, UnitRatioIsAPhaseZeroFilter) {
  // At ratio 1 every output falls on a whole input sample: the output is the input through the
  // prototype's phase-0 taps, one sample late.
  const int bs = 960;
  FractionalResampler r(bs);
  const auto& h = FractionalResampler::prototype();
  std::vector<double> x(3 * bs);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * i) + 0.2 * std::cos(1.9 * i);
  std::vector<double> y, out(r.maxOutputSamples());
  for (int b = 0; b < 3; ++b) {
    const int n = r.process(std::span<const double>(x).subspan(b * bs, bs), 1.0, out);
    ASSERT_EQ(n, bs);
    y.insert(y.end(), out.begin(), out.begin() + n);
  }
  for (int n = 0; n < 3 * bs; ++n) {
    double ref = 0.0;
    // Phase 0 takes every tenth prototype tap, h[0] to h[110]. Output 960 is the first of the
    // second block but needs x[948] to x[959] from the first, so the comparison also covers the
    // history kept between calls.
    for (int k = 0; k < 12; ++k)
      if (n - 1 - k >= 0) ref += h[10 * k] * x[n - 1 - k];
    ASSERT_NEAR(y[n], ref, 1e-12) << n;
  }
}

// Frequency of a real tone (cycles per sample) by a fine DTFT peak search near a guess.
double ToneFrequency(const std::vector<double>& y, double guess) {
  auto power = [&](double f) {
    std::complex<double> acc;
    for (std::size_t i = 0; i < y.size(); ++i) acc += y[i] * std::polar(1.0, -2.0 * kPi * f * i);
    return std::norm(acc);
  };
  double best = guess;
  // Each pass spans 25 steps either side of the last best, slightly more than one step of the pass
  // before: 25 * 1e-6 = 2.5e-5 covers the 2e-5 grid. The guess must lie within 5e-4 of the peak,
  // and the result is resolved to 5e-8.
  for (double step : {2e-5, 1e-6, 5e-8}) {
    const double centre = best;
    double bestP = -1.0;
    for (int i = -25; i <= 25; ++i) {
      const double p = power(centre + i * step);
      if (p > bestP) {
        bestP = p;
        best = centre + i * step;
      }
    }
  }
  return best;
}

TEST(FractionalResamplerTest, StretchesByTheRatioAndKeepsTheTone) {
  const int bs = 1280, blocks = 40;
  const double f = 1000.0 / 48000.0;
  for (double ratio : {0.95, 1.0005, 1.05}) {
    SCOPED_TRACE(ratio);
    FractionalResampler r(bs);
    std::vector<double> y, out(r.maxOutputSamples()), block(bs);
    for (int b = 0; b < blocks; ++b) {
      // The phase runs on over the block number, so a jump in the output could come only from the
      // resampler.
      for (int i = 0; i < bs; ++i) block[i] = std::cos(2.0 * kPi * f * (b * bs + i));
      const int n = r.process(block, ratio, out);
      ASSERT_GT(n, 0);
      ASSERT_LE(n, r.maxOutputSamples());
      y.insert(y.end(), out.begin(), out.begin() + n);
    }
    // For 0.95 that is 48640 samples of 51200. The tolerance is for the whole run, so rounding
    // must not build up from block to block.
    EXPECT_NEAR(static_cast<double>(y.size()), ratio * bs * blocks, 2.0);
    // Output sample n is input time n / ratio: the tone appears at f / ratio.
    std::vector<double> tail(y.begin() + 2000, y.end());
    // Multiplying by the ratio turns the measured frequency back into cycles per input sample;
    // 2e-6 of these is about 0.1 Hz at 48 kHz.
    EXPECT_NEAR(ToneFrequency(tail, f / ratio) * ratio, f, 2e-6);
  }
}

TEST(FractionalResamplerTest, ClampsTheRatio) {
  auto run = [](double ratio) {
    FractionalResampler r(800);
    std::vector<double> in(800), out(r.maxOutputSamples()), all;
    for (int b = 0; b < 4; ++b) {
      for (int i = 0; i < 800; ++i) in[i] = std::sin(0.05 * (b * 800 + i));
      const int n = r.process(in, ratio, out);
      all.insert(all.end(), out.begin(), out.begin() + n);
    }
    return all;
  };
  EXPECT_EQ(run(0.5), run(0.9));
  EXPECT_EQ(run(2.0), run(1.1));
  // NaN counts as ratio 1, not as either limit. Comparing with itself would not do here, as the
  // outputs must equal those of a valid ratio sample for sample.
  EXPECT_EQ(run(std::numeric_limits<double>::quiet_NaN()), run(1.0));
  // Without this, a resampler that ignored its ratio would pass the equalities above.
  EXPECT_NE(run(1.05), run(1.0));
  EXPECT_NEAR(static_cast<double>(run(1.1).size()), 1.1 * 3200, 2.0);
}

TEST(FractionalResamplerTest, ResetMatchesFreshObject) {
  FractionalResampler used(1000), fresh(1000);
  std::vector<double> in(1000), a(used.maxOutputSamples()), b(fresh.maxOutputSamples());
  for (int i = 0; i < 1000; ++i) in[i] = std::cos(0.3 * i);
  // A block at another ratio leaves filter history and a fractional position behind; reset() has
  // to clear both for the outputs to match exactly, not just closely.
  used.process(in, 1.07, a);
  used.reset();
  const int na = used.process(in, 0.97, a), nb = fresh.process(in, 0.97, b);
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) EXPECT_EQ(a[i], b[i]);
}

TEST(SampleRateCorrectionRatioTest, LimitsTheOffsetTo200HzAt48k) {
  // The two offsets are added before the limit applies: 150 + 100 = 250 is cut to 200, giving
  // 48000 / 47800, while 12 - 2 = 10 passes whole.
  EXPECT_DOUBLE_EQ(sampleRateCorrectionRatio(48000, 150, 100), 48000.0 / 47800.0);
  EXPECT_DOUBLE_EQ(sampleRateCorrectionRatio(48000, -500, 0), 48000.0 / 48200.0);
  EXPECT_DOUBLE_EQ(sampleRateCorrectionRatio(48000, 12, -2), 48000.0 / 47990.0);
  // 390 is above 200 but is not cut at 96000, so the limit is not a fixed number of Hz.
  EXPECT_DOUBLE_EQ(sampleRateCorrectionRatio(96000, 390, 0), 96000.0 / 95610.0);
  // NaN is passed on rather than replaced; the resampler then runs at ratio 1, as ClampsTheRatio
  // checks.
  EXPECT_TRUE(std::isnan(sampleRateCorrectionRatio(48000, std::nan(""), 0)));
  EXPECT_DOUBLE_EQ(besselI0(0.0), 1.0);
  EXPECT_NEAR(besselI0(5.0), 27.239871823604442, 1e-12);  // tabulated I0(5)
}

}  // namespace
}  // namespace drm::rx
