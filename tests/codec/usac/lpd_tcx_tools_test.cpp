/*
 * Tests the fixed-point steps of the TCX chain one by one and then joined together. Noise filling
 * works on doubles, fxp_from_double_block moves the lines to mantissas with one shared exponent,
 * and de-emphasis, energy, gain, FDNS and the DCT-IV continue from there. Value turns such a
 * mantissa and exponent back into a double, so that most steps can be compared with a plain
 * formula. RefTcx repeats the whole chain in double and serves as the reference for the joined
 * test. The rest covers silence, NaN, saturation and refused arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx_tools.h"

namespace lpd_tcx_tools_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A mantissa m with exponent e stands for m * 2^(e - 31), so 1 << 30 with exponent 1 is 1.0.
double Value(int32_t m, int32_t e) { return std::ldexp(static_cast<double>(m), e - 31); }

double SnrDb(const std::vector<double>& ref, const std::vector<double>& got) {
  double sig = 0, err = 0;
  // The length comes from ref, so got must be at least as long.
  for (size_t i = 0; i < ref.size(); ++i) {
    sig += ref[i] * ref[i];
    err += (got[i] - ref[i]) * (got[i] - ref[i]);
  }
  return 10.0 * std::log10(sig / std::max(err, 1e-300));
}

TEST(LpdTcxToolsTest, NoiseFillLevelsStartAndSeed) {
  // Level (8 - n) / 16; N = 256 starts at line 42; seed 0 steps to 5 (bit 16 clear: +level).
  for (int32_t level : {0, 7}) {
    SCOPED_TRACE(level);
    std::vector<double> x(256, 0.0);
    x[50] = 3.0;  // its block (lines 50..57) keeps its zeros
    uint32_t seed = 0;
    lpd_tcx_noise_fill(&seed, level, 256, x.data());
    // The level is (8 - 0) / 16 = 0.5 or (8 - 7) / 16 = 0.0625.
    const double expect = level == 0 ? 0.5 : 0.0625;
    for (int32_t i = 0; i < 42; ++i) ASSERT_EQ(x[i], 0.0) << i;
    EXPECT_EQ(x[42], expect);  // first filled line: +level
    uint32_t s = 0;
    for (int32_t i = 42; i < 256; ++i) {
      // A block that is not all zero is skipped without stepping the generator, so s must not
      // advance here either; otherwise each later sign would be off.
      if (i >= 50 && i < 58) {
        EXPECT_EQ(x[i], i == 50 ? 3.0 : 0.0) << i;
        continue;
      }
      s = s * 69069u + 5u;
      ASSERT_EQ(x[i], (s & 0x10000u) != 0 ? -expect : expect) << i;
    }
    // The final state is handed back to the caller: 214 lines from 42 on, less the 8 skipped, make
    // 206 steps.
    EXPECT_EQ(seed, s);
  }
  // The tail after the last whole block is filled only when all of it is zero; a NaN is not zero.
  std::vector<double> y(100, 0.0);  // start 16, blocks 16..95, tail 96..99
  y[20] = std::nan("");
  y[97] = 1.0;
  uint32_t seed = 1;
  lpd_tcx_noise_fill(&seed, 4, 100, y.data());
  // The NaN sits in block 16..23, which therefore stays unfilled, and the 1.0 at 97 does the same
  // for the tail. Block 24..31 is filled with (8 - 4) / 16 = 0.25.
  EXPECT_EQ(y[21], 0.0);
  EXPECT_EQ(y[96], 0.0);
  EXPECT_EQ(std::abs(y[24]), 0.25);
  // A null seed and a length of 0 must simply return.
  lpd_tcx_noise_fill(nullptr, 4, 100, y.data());
  lpd_tcx_noise_fill(&seed, 4, 0, y.data());
}

TEST(LpdTcxToolsTest, BlockConversionOfSilenceAndNan) {
  std::vector<double> v(64, 0.0);
  // The nonzero start value shows that silence really writes zeros.
  std::vector<int32_t> m(64, 9);
  int32_t e = 0;
  fxp_from_double_block(v.data(), 64, m.data(), &e);
  // The exponent is 33 - h, where h is the headroom of the loudest line; silence counts as h = 31.
  EXPECT_EQ(e, 2);  // h = 31
  EXPECT_EQ(m, std::vector<int32_t>(64, 0));
  v[3] = std::nan("");
  v[4] = -3.0;
  fxp_from_double_block(v.data(), 64, m.data(), &e);
  // The NaN becomes 0 and has no say in the exponent. With e = 4 the mantissa of -3.0 is -3 *
  // 2^27, which Value turns back exactly.
  EXPECT_EQ(e, 33 - 29);  // fxp_norm(-3) = 29
  EXPECT_EQ(m[3], 0);
  EXPECT_EQ(Value(m[4], e), -3.0);
}

TEST(LpdTcxToolsTest, BlockConversionKeepsValuesAndExponent) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Quantised lines, tiny noise-level values, and values past 2^29, where a floor of the scale at 1
  // would make the block 2 or 4 times too loud.
  for (double peak : {0.3, 700.0, 1e6, 6e8, 1.5e9, 5e9}) {
    SCOPED_TRACE(peak);
    std::vector<double> v(96);
    for (double& x : v) x = peak * u(rng);
    // Pins the loudest line at the peak, so the exponent does not depend on what the generator
    // happens to draw.
    v[5] = peak;
    std::vector<int32_t> m(96);
    int32_t e = 0;
    EXPECT_EQ(fxp_from_double_block(v.data(), 96, m.data(), &e), 0);
    // One unit of the mantissa; a line may be off by that much after rounding.
    const double step = std::ldexp(1.0, e - 31);
    for (int32_t i = 0; i < 96; ++i) {
      const double lim = std::min(peak, 2147483647.0);
      ASSERT_NEAR(Value(m[i], e), std::clamp(v[i], -lim * 4, lim * 4), std::max(step, 1e-9 * lim)) << i;
    }
  }
}

// Reference de-emphasis in double: E_k floored at 0.01, factor max(0.1, previous, sqrt(E_k/E_max)).
std::vector<double> RefDeemph(std::vector<double>& v) {
  // Works on v in place and returns one factor per block of 8 lines, over the lower quarter only:
  // n = 192 has 48 such lines and so 6 blocks. The loudest energy has to be known before the first
  // factor, hence the two passes.
  const int32_t n = static_cast<int32_t>(v.size());
  const int32_t blocks = (n / 4 + 7) / 8;
  std::vector<double> e(blocks);
  double emax = 0.01;
  for (int32_t k = 0; k < blocks; ++k) {
    double s = 0;
    for (int32_t i = 8 * k; i < std::min(8 * k + 8, n); ++i) s += v[i] * v[i];
    e[k] = std::max(s, 0.01);
    emax = std::max(emax, e[k]);
  }
  std::vector<double> f(blocks);
  double fac = 0.1;
  for (int32_t k = 0; k < blocks; ++k) {
    // The running maximum means a factor never falls from one block to the next. A block with a
    // quarter of the top energy gets 0.5, and a quieter one after it keeps 0.5.
    fac = std::max(fac, std::sqrt(e[k] / emax));
    f[k] = fac;
    for (int32_t i = 8 * k; i < std::min(8 * k + 8, n); ++i) v[i] *= fac;
  }
  return f;
}

TEST(LpdTcxToolsTest, LowFrequencyDeemphasisFollowsEnergyRatios) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> q(-40, 40);
  for (int32_t n : {192, 256, 384, 512, 768, 1024}) {
    SCOPED_TRACE(n);
    std::vector<double> v(n);
    for (double& x : v) x = q(rng);
    // With 1.0 in the first block and factors that never fall, the later blocks also end up at
    // 1.0.
    for (int32_t i = 0; i < 8; ++i) v[i] = 200.0 + i;  // the loudest block first: factor 1.0 there
    for (int32_t i = 24; i < 32; ++i) v[i] = 0.0;      // a silent block keeps at least the factor before it
    std::vector<int32_t> m(n);
    int32_t e = 0;
    fxp_from_double_block(v.data(), n, m.data(), &e);
    const std::vector<int32_t> before = m;
    // The -1 marks entries that were not written, so the check behind the last block can tell that
    // the function stops there.
    std::vector<int32_t> gains(64, -1);
    lpd_tcx_lf_deemphasis(m.data(), n, e, gains.data());
    const std::vector<double> ref = RefDeemph(v);
    EXPECT_EQ(gains[0], 1 << 30);
    for (size_t k = 0; k < ref.size(); ++k) {
      // The factors are in Q30, where 1 << 30 is 1.0.
      EXPECT_NEAR(gains[k] / 1073741824.0, ref[k], 1e-6) << k;
      if (k > 0) {
        EXPECT_GE(gains[k], gains[k - 1]);
      }
    }
    EXPECT_EQ(gains[ref.size()], -1);
    for (int32_t i = 0; i < n / 4; ++i) ASSERT_NEAR(Value(m[i], e), v[i], 1e-4 * 200) << i;
    for (int32_t i = n / 4; i < n; ++i) ASSERT_EQ(m[i], before[i]) << i;  // upper three quarters untouched
  }
}

TEST(LpdTcxToolsTest, LowFrequencyDeemphasisOfALoudBlockWithSilentBlocks) {
  // A line of 4096 puts the exponent at 14, where the 0.01 floor shifts to nothing; a silent block
  // must still give a defined (floored) factor rather than dividing by zero.
  std::vector<double> v(256, 0.0);
  v[3] = 4096.0;
  std::vector<int32_t> m(256);
  int32_t e = 0;
  fxp_from_double_block(v.data(), 256, m.data(), &e);
  ASSERT_GE(e, 11);
  std::vector<int32_t> gains(64, 0);
  lpd_tcx_lf_deemphasis(m.data(), 256, e, gains.data());
  EXPECT_EQ(gains[0], 1 << 30);
  // 256 lines give 64 / 8 = 8 blocks. The seven silent ones inherit the 1.0 of the loud first
  // block.
  for (int32_t k = 1; k < 8; ++k) EXPECT_EQ(gains[k], 1 << 30);
  EXPECT_NEAR(Value(m[3], e), 4096.0, 1e-3);
}

TEST(LpdTcxToolsTest, PowerOfTenWithinBoundEveryIndex) {
  for (int32_t i = 0; i < 256; ++i) {
    int32_t m = 0, e = 0;
    fxp_pow10_div28(i, &m, &e);
    // Index 28 is a factor of 10, and 255 reaches about 1.3e9, so the error is checked relative to
    // the true value.
    EXPECT_NEAR(Value(m, e) / std::pow(10.0, i / 28.0), 1.0, 1e-4) << i;
  }
  int32_t m = 0, e = 0;
  fxp_pow10_div28(0, &m, &e);
  EXPECT_EQ(m, 1 << 30);
  EXPECT_EQ(e, 1);
  int32_t m2 = 0, e2 = 0;
  fxp_pow10_div28(256 + 37, &m, &e);  // only the low 8 bits count
  fxp_pow10_div28(37, &m2, &e2);
  EXPECT_EQ(m, m2);
  EXPECT_EQ(e, e2);
}

TEST(LpdTcxToolsTest, EnergyAndGainMatchTheirFormulas) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double peak : {0.0, 1e-3, 0.5, 37.0, 3000.0, 2e6}) {
    for (int32_t n : {192, 256, 1024}) {
      SCOPED_TRACE(testing::Message() << peak << " " << n);
      std::vector<double> v(n);
      for (double& x : v) x = peak * u(rng);
      std::vector<int32_t> m(n);
      int32_t e = 0;
      fxp_from_double_block(v.data(), n, m.data(), &e);
      double sum = 0.01;
      // The sum is taken over the converted lines rather than v, which keeps the rounding of the
      // conversion out of the comparison.
      for (int32_t i = 0; i < n; ++i) sum += Value(m[i], e) * Value(m[i], e);
      int32_t de = 0;
      const int32_t em = fxp_energy(m.data(), e, n, &de);
      EXPECT_NEAR(Value(em, de) / sum, 1.0, 1e-5);  // each term truncated to 30 bits
      for (int32_t index : {0, 20, 87, 127}) {
        int32_t ge = 0;
        const int32_t gm = lpd_tcx_global_gain(index, n, m.data(), e, &ge);
        // The 0.01 in the sum keeps the gain finite for silence: with peak 0.0, n = 256 and index
        // 0 it is 256 / 0.1 = 2560.
        EXPECT_NEAR(Value(gm, ge) / (std::pow(10.0, index / 28.0) * n / std::sqrt(sum)), 1.0, 2e-4) << index;
      }
    }
  }
  // Starts at 7 to show that the exponent is written even when there are no lines.
  int32_t ge = 7;
  EXPECT_EQ(lpd_tcx_global_gain(10, 0, nullptr, 0, &ge), 0);
  EXPECT_EQ(ge, 0);
}

TEST(LpdTcxToolsTest, WindowSlopeInQ15) {
  for (int32_t n : {2, 48, 96, 128, 192, 256, 1024}) {
    std::vector<int16_t> w(n);
    lpd_window_q15(n, 0, w.data());
    for (int32_t i = 0; i < n; ++i) {
      const double s = std::floor(32768.0 * std::sin(kPi / (2.0 * n) * (i + 0.5)) + 0.5);
      // On long slopes the last sine rounds up to 32768, which does not fit in 16 bits, so it is
      // capped. For n = 256 the last value is about 32767.85 before rounding.
      ASSERT_EQ(w[i], std::min(s, 32767.0)) << n << " " << i;
    }
    std::vector<int16_t> kbd(n);
    lpd_window_q15(n, 1, kbd.data());
    for (int32_t i = 0; i < n / 2; ++i) {  // power complementary: w_i^2 + w_(n-1-i)^2 = 1
      const double a = kbd[i] / 32768.0, b = kbd[n - 1 - i] / 32768.0;
      ASSERT_NEAR(a * a + b * b, 1.0, 1e-4) << n << " " << i;
    }
  }
  std::vector<int16_t> w(1100, 77);
  // Lengths 1 and 1025 lie outside the accepted range and must leave the buffer as it was.
  lpd_window_q15(1, 0, w.data());
  lpd_window_q15(1025, 0, w.data());
  for (int16_t v : w) ASSERT_EQ(v, 77);
}

// A(z/0.92) of a fixed LPC set at w = pi (k + 1/2) / M, in double.
std::complex<double> RefLpcSpectrum(const int16_t* a, int32_t e, int32_t m, int32_t k) {
  const double w = kPi * (k + 0.5) / m;
  std::complex<double> acc = 1.0;
  // The leading coefficient 1 is not stored, so a[i - 1] belongs to power i.
  for (int32_t i = 1; i <= 16; ++i) acc += std::ldexp(a[i - 1], e - 15) * std::pow(0.92, i) * std::polar(1.0, -w * i);
  return acc;
}

// The 16 coefficients share one exponent: each is worth a * 2^(e - 15).
struct LpcSet {
  int16_t a[16];
  int32_t e;
};

// Both the reference and the tested chain start from this rounded set, so the rounding done here
// does not count as an error of the chain.
LpcSet FromLsf(const int32_t* lsf) {
  LpcSet s{};
  double d[16];
  lpd_lsf_to_lpc_double(lsf, d);
  lpd_lpc_to_fixed(d, s.a, &s.e);
  return s;
}

// The whole TCX chain in double: noise filling, de-emphasis, gain, FDNS, inverse DCT-IV / n in Q14.
std::vector<double> RefTcx(std::vector<double> v, uint32_t seed, int32_t level, int32_t m, const LpcSet& l1,
                           const LpcSet& l2, int32_t gain_index) {
  const int32_t n = static_cast<int32_t>(v.size());
  lpd_tcx_noise_fill(&seed, level, n, v.data());  // the filling itself is checked against its rule above
  RefDeemph(v);
  // The energy is taken after the de-emphasis, so the gain makes up for what that step removed.
  double energy = 0.01;
  for (double x : v) energy += x * x;
  const double gain = std::pow(10.0, gain_index / 28.0) * n / std::sqrt(energy);
  const int32_t width = n / m;
  // y runs on across band borders; resetting it per band would break the recursion.
  double y = 0;
  for (int32_t k = 0; k < m; ++k) {
    const double g1 = 1.0 / std::abs(RefLpcSpectrum(l1.a, l1.e, m, k));
    const double g2 = 1.0 / std::abs(RefLpcSpectrum(l2.a, l2.e, m, k));
    // For a steady input the filter settles at a / (1 - b) = g2, and for one that alternates in
    // sign at a / (1 + b) = g1. With g1 = 1 and g2 = 3, a is 1.5 and b is 0.5, giving 3 and 1.
    // Equal gains make b zero and leave a plain scaling.
    const double a = 2 * g1 * g2 / (g1 + g2), b = (g2 - g1) / (g1 + g2);
    for (int32_t i = k * width; i < (k + 1) * width; ++i) v[i] = y = a * v[i] + b * y;
  }
  std::vector<double> t(n);
  for (int32_t j = 0; j < n; ++j) {
    double acc = 0;
    for (int32_t i = 0; i < n; ++i) acc += v[i] * std::cos(kPi / n * (i + 0.5) * (j + 0.5));
    t[j] = acc * gain / n * 16384.0;
  }
  return t;
}

TEST(LpdTcxToolsTest, WholeChainMatchesDoubleReference) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> q(-12, 12);
  std::uniform_int_distribution<int> dl(-300, 300);
  const int32_t* dflt = lpd_lsf_default();
  int32_t lsf2[16];
  for (int32_t i = 0; i < 16; ++i) lsf2[i] = dflt[i] + dl(rng);
  // The random offsets can put neighbouring values out of order, so the set is put right before
  // the conversion to LPC.
  lpd_lsf_reorder(lsf2);
  const LpcSet l1 = FromLsf(dflt), l2 = FromLsf(lsf2);
  for (int32_t ccfl : {1024, 768}) {
    for (int32_t n : {ccfl / 4, ccfl / 2, ccfl}) {
      SCOPED_TRACE(testing::Message() << ccfl << " " << n);
      std::vector<double> v(n);
      // Nonzero lines lie in the lower half only, and those in the lowest eighth are five times
      // larger, so the upper half offers empty blocks to the noise filling.
      for (int32_t i = 0; i < n; ++i) v[i] = i < n / 2 && i % 3 != 0 ? q(rng) * (1.0 + 4.0 * (i < n / 8)) : 0.0;
      const uint32_t seed = 0x3F1u + static_cast<uint32_t>(n);
      const int32_t level = 3, gain_index = 70;
      const std::vector<double> ref = RefTcx(v, seed, level, ccfl / 16, l1, l2, gain_index);

      // RefTcx took v and the seed by value, so both chains fill the same lines with the same
      // signs.
      uint32_t s = seed;
      lpd_tcx_noise_fill(&s, level, n, v.data());
      std::vector<int32_t> shaped(n), x1(256), x2(256);
      int32_t e = 0, gm = 0, ge = 0, ex1 = 0, ex2 = 0;
      ASSERT_EQ(lpd_fdns_lpc_spectrum(l1.a, l1.e, ccfl / 16, x1.data(), &ex1), DecResult::kOk);
      ASSERT_EQ(lpd_fdns_lpc_spectrum(l2.a, l2.e, ccfl / 16, x2.data(), &ex2), DecResult::kOk);
      ASSERT_EQ(lpd_tcx_fdns_spectra(v.data(), n, ccfl / 16, x1.data(), ex1, x2.data(), ex2, gain_index, shaped.data(),
                                     &e, &gm, &ge, nullptr),
                DecResult::kOk);
      std::vector<int32_t> plain(n);
      int32_t e2 = 0;
      lpd_tcx_fdns(v.data(), n, ccfl / 16, l1.a, l1.e, l2.a, l2.e, gain_index, plain.data(), &e2);
      // Passing the LPC sets directly must give the same bits as passing their spectra computed
      // beforehand, not just similar values.
      EXPECT_EQ(plain, shaped);
      EXPECT_EQ(e2, e);
      std::vector<int32_t> t(n);
      lpd_tcx_dct4(shaped.data(), n, e, lpd_tcx_dct4_exponent(n), gm, t.data());
      EXPECT_GE(SnrDb(ref, std::vector<double>(t.begin(), t.end())), 60.0);
    }
  }
}

TEST(LpdTcxToolsTest, FlatLpcLeavesTheSpectrumAndDegenerateLpcSaturates) {
  std::vector<double> v(256);
  for (int32_t i = 0; i < 256; ++i) v[i] = std::sin(0.3 * i) * 50.0;
  std::vector<int32_t> x(256);
  int32_t e = 0;
  fxp_from_double_block(v.data(), 256, x.data(), &e);
  const std::vector<int32_t> in = x;
  const int16_t flat[16] = {};
  std::vector<int32_t> b1(256), b2(256);
  int32_t e1 = 0, e2 = 0;
  // All-zero coefficients mean A = 1 at every frequency, so both gains are 1 in each band and the
  // shaping has nothing to change.
  lpd_fdns_odft_input(flat, 0, flat, 0, 64, b1.data(), b2.data(), &e1, &e2);
  fxp_dft_complex(b1.data(), 128);
  fxp_dft_complex(b2.data(), 128);
  int32_t ex = e;
  lpd_fdns_apply(x.data(), 256, 64, b1.data(), b2.data(), e1 + 6, &ex);
  // The exponent grows by 4 and the mantissas shrink to match, so only the values from Value can
  // be compared with the input.
  EXPECT_EQ(ex, e + 4);
  for (int32_t i = 0; i < 256; ++i) ASSERT_NEAR(Value(x[i], ex), Value(in[i], e), 1e-5 * 50) << i;

  // A spectrum of zero magnitude in every band: the gain saturates, finite and with the sign kept.
  std::vector<int32_t> zero(256, 0);
  x = in;
  // The call above changed x and ex in place, so both are restored first.
  ex = e;
  lpd_fdns_apply(x.data(), 256, 64, zero.data(), zero.data(), 0, &ex);
  for (int32_t i = 0; i < 256; ++i) {
    if (in[i] > 0) {
      ASSERT_EQ(x[i], INT32_MAX) << i;
    }
  }
  // Bad band counts leave the outputs alone.
  std::vector<int32_t> keep(256, 5);
  // 32 bands are refused; the calls that work in these tests use 64 or 48.
  lpd_fdns_odft_input(flat, 0, flat, 0, 32, keep.data(), keep.data(), &e1, &e2);
  EXPECT_EQ(keep, std::vector<int32_t>(256, 5));
  int32_t eo = 99;
  // No lines, or no spectrum, must leave both the lines and the exponent at their marker values.
  lpd_tcx_fdns(v.data(), 0, 64, flat, 0, flat, 0, 10, keep.data(), &eo);
  lpd_tcx_fdns(nullptr, 256, 64, flat, 0, flat, 0, 10, keep.data(), &eo);
  EXPECT_EQ(eo, 99);
  EXPECT_EQ(keep, std::vector<int32_t>(256, 5));
}

}  // namespace

}  // namespace lpd_tcx_tools_test
