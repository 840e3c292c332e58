/*
 * Measures the fixed-point and double DCT-IV and DFT routines against slow sums in long double. A
 * test typically builds a repeatable block, transforms a copy in place and computes the reference
 * from the untouched original. The outputs are scaled down by a power of two, so the SNR helpers
 * multiply them by 2^gain_exp before comparing. Other tests demand identical bits between two
 * paths, unchanged data after a refused call, or exact table and exponent values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/usac/lpd_fxp_transform.h"

namespace lpd_fxp_transform_test {

namespace {

using Block = std::vector<int32_t>;

// DCT-IV lengths of the decoder: TCX of the 1024 and 768 frames, FAC and noise-shaping sizes.
const int32_t kDecoderLengths[] = {48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048};

// Random block whose peak uses at least half the int32 range: noise plus a tone.
Block TestBlock(int32_t n, uint32_t seed, double peak = 0.9) {
  // The same seed gives the same block, and seed also sets the phase of the tone. The two halves
  // together cannot exceed peak in magnitude, so the cast to int32 stays in range even at peak
  // 1.0.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Block x(n);
  for (int32_t i = 0; i < n; ++i)
    x[i] = static_cast<int32_t>(peak * 2147483647.0 * (0.5 * u(rng) + 0.5 * std::sin(0.37 * i + seed)));
  return x;
}

// Direct DCT-IV in long double: sum_m x[m] cos(pi/n (m + 1/2)(k + 1/2)), angle index reduced mod 8n.
std::vector<long double> RefDct4(const Block& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  // The angle equals pi (2m+1)(2k+1) / (4n), which repeats after 8n steps, so one table of 8n
  // cosines serves every product. For n = 8 and m = k = 7 the index is 225 % 64 = 33. Reducing the
  // integer rather than the angle adds no rounding.
  std::vector<long double> ct(8 * n);
  for (int32_t m = 0; m < 8 * n; ++m) ct[m] = std::cos(3.14159265358979323846264338L * m / (4.0L * n));
  std::vector<long double> y(n);
  for (int32_t k = 0; k < n; ++k) {
    long double acc = 0;
    for (int32_t m = 0; m < n; ++m) acc += x[m] * ct[(static_cast<int64_t>(2 * m + 1) * (2 * k + 1)) % (8 * n)];
    y[k] = acc;
  }
  return y;
}

// SNR in dB of out * 2^gain_exp against ref.
double SnrDb(const Block& out, int32_t gain_exp, const std::vector<long double>& ref) {
  long double sig = 0, err = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const long double d = std::ldexp(static_cast<long double>(out[i]), gain_exp) - ref[i];
    sig += ref[i] * ref[i];
    err += d * d;
  }
  // The floor on err avoids a division by zero when the output is exact.
  return static_cast<double>(10.0L * std::log10(sig / std::max(err, 1e-30L)));
}

// Returns the smallest g with 2^g >= n, so 768 and 1024 both give 10 and 96 gives 7. Values of 1
// or less give 0; n must not exceed 2^30.
int32_t CeilLog2(int32_t n) {
  int32_t g = 0;
  while ((1 << g) < n) ++g;
  return g;
}

TEST(LpdFxpTransformTest, Dct4EveryPathMatchesDirectFormula) {
  for (int32_t n : kDecoderLengths) {
    SCOPED_TRACE(n);
    const Block x = TestBlock(n, static_cast<uint32_t>(n));
    const auto ref = RefDct4(x);
    const int32_t g = CeilLog2(n);

    Block a = x;
    // The different starting exponents here and below show that the growth is added to the
    // caller's value, not written over it.
    int32_t e = 5;
    fxp_dct4(a.data(), n, &e);
    EXPECT_EQ(e, 5 + g);
    // The limit is lower than for the two double methods because fxp_dct4 takes a fixed-point path
    // at some of these lengths.
    EXPECT_GE(SnrDb(a, g, ref), 70.0);

    Block b = x;
    e = -3;
    ASSERT_EQ(fxp_dct4_dbl_fft(b.data(), n, &e), DecResult::kOk);
    EXPECT_EQ(e, -3 + g);
    EXPECT_GE(SnrDb(b, g, ref), 120.0);

    Block c = x;
    e = 0;
    ASSERT_EQ(fxp_dct4_direct(c.data(), n, &e), DecResult::kOk);
    EXPECT_EQ(e, g);
    EXPECT_GE(SnrDb(c, g, ref), 120.0);
  }
}

TEST(LpdFxpTransformTest, Dct4FixedPathIsPreTwiddleFftPostTwiddle) {
  // The fixed path of fxp_dct4 (whose FFT skips the saturation its input bound makes dead, and
  // may run vectorised) gives the same bits as the three public stages in a row.
  for (int32_t n : {128, 256, 512, 1024}) {
    SCOPED_TRACE(n);
    for (uint32_t seed : {1u, 2u}) {
      Block a = TestBlock(n, seed, seed == 1 ? 0.9 : 1.0);
      // Seed 2 is the extreme case: full-scale peak plus INT32_MIN, which has no positive
      // counterpart. It is planted before b is copied so that both paths see the same input.
      if (seed == 2) a[n / 3] = INT32_MIN;
      Block b = a;
      int32_t e = 0;
      fxp_dct4(a.data(), n, &e);
      EXPECT_EQ(e, CeilLog2(n));
      fxp_dct4_pre_twiddle(b.data(), n);
      // The n real values are handled as n/2 complex points, hence one less than log2(n): 1024
      // values make a 512-point FFT with k = 9.
      fxp_fft_q31(b.data(), CeilLog2(n) - 1);
      fxp_dct4_post_twiddle(b.data(), n);
      EXPECT_EQ(a, b);
    }
  }
}

TEST(LpdFxpTransformTest, Dct4ExponentGrowthAtFrameLengths) {
  struct Case {
    int32_t n, growth;
  };
  // Growth is the base-2 logarithm of the length rounded up, so 768 reports the same 10 as 1024. A
  // caller must use the returned exponent rather than assume division by n.
  for (const Case& c : {Case{1024, 10}, Case{768, 10}, Case{96, 7}, Case{2048, 11}, Case{8, 3}}) {
    Block x = TestBlock(c.n, 1);
    int32_t e = 0;
    fxp_dct4(x.data(), c.n, &e);
    EXPECT_EQ(e, c.growth) << c.n;
  }
}

TEST(LpdFxpTransformTest, Dct4OtherLengthsFallBackToDoubleMethods) {
  // Odd, and even lengths whose half is neither 2^k nor 3 * 2^k, reach the direct sum; the FFT
  // method refuses them and leaves the data untouched.
  for (int32_t n : {9, 40, 100, 250, 1000}) {
    SCOPED_TRACE(n);
    const Block x = TestBlock(n, 11);
    Block y = x;
    int32_t e = 0;
    EXPECT_EQ(fxp_dct4_dbl_fft(y.data(), n, &e), DecResult::kTransformLength);
    EXPECT_EQ(y, x);
    EXPECT_EQ(e, 0);
    // y still holds the input because the refused call above did not touch it, and e is still 0,
    // so afterwards e is the growth alone and can serve as the gain.
    fxp_dct4(y.data(), n, &e);
    EXPECT_EQ(e, CeilLog2(n));
    EXPECT_GE(SnrDb(y, e, RefDct4(x)), 120.0);
  }
}

TEST(LpdFxpTransformTest, Dct4FullScaleInputsSaturateWithoutWrapping) {
  for (int32_t n : {128, 768, 1024}) {
    // The largest output is about 2n/pi times the input. For n = 1024, after scaling by 2^-10,
    // that is roughly 0.64 of full scale, so the right answer fits, whereas a wrapped intermediate
    // would ruin the SNR.
    Block x(n, INT32_MIN);
    int32_t e = 0;
    fxp_dct4(x.data(), n, &e);
    const auto ref = RefDct4(Block(n, INT32_MIN));
    EXPECT_GE(SnrDb(x, e, ref), 60.0) << n;
  }
}

TEST(LpdFxpTransformTest, BadLengthsLeaveDataUntouched) {
  // The block has 4096 values because the largest sizes tried below need that many: a DCT of 4096,
  // or an FFT with k = 11, which is 2048 complex pairs.
  Block x = TestBlock(4096, 5);
  const Block keep = x;
  int32_t e = 0;
  for (int32_t n : {0, -8, 7, 2049, 4096}) fxp_dct4(x.data(), n, &e);
  fxp_dct4(nullptr, 128, &e);
  fxp_dct4(x.data(), 128, nullptr);
  for (int32_t k : {-1, 0, 2, 10, 11}) fxp_fft_q31(x.data(), k);
  for (int32_t n : {-1, 0, 3, 257, 512}) fxp_dft_complex(x.data(), n);
  fxp_dct4_pre_twiddle(x.data(), 4);
  fxp_dct4_post_twiddle(x.data(), 4096);
  EXPECT_EQ(x, keep);
  EXPECT_EQ(e, 0);
  // These two report the refusal through their result, while the void routines above simply
  // return.
  EXPECT_EQ(fxp_dct4_direct(x.data(), 4, &e), DecResult::kTransformLength);
  EXPECT_EQ(fxp_dct4_dbl_fft(x.data(), 4096, &e), DecResult::kTransformLength);
  EXPECT_EQ(x, keep);

  std::vector<double> re(1024, 1.0), im(1024, 0.0);
  // 2 and 3 are too short, and 5, 20 and 513 are neither 2^k nor 3 * 2^k. 768 and 1024 have a
  // valid form but lie above 512, the largest length the tests see accepted.
  for (int32_t n : {2, 3, 5, 20, 513, 768, 1024})
    EXPECT_EQ(fxp_fft_dbl_checked(re.data(), im.data(), n), DecResult::kTransformLength) << n;
  EXPECT_EQ(re, std::vector<double>(1024, 1.0));
}

std::vector<std::complex<long double>> RefDft(const Block& x) {
  const int32_t n = static_cast<int32_t>(x.size() / 2);
  std::vector<std::complex<long double>> X(n);
  for (int32_t k = 0; k < n; ++k) {
    std::complex<long double> acc = 0;
    for (int32_t m = 0; m < n; ++m) {
      // This is the forward transform with a negative exponent. Reducing k * m modulo n in 64-bit
      // integers keeps the angle within one turn and the reference precise.
      const long double a = -2.0L * 3.14159265358979323846264338L * ((static_cast<int64_t>(k) * m) % n) / n;
      acc += std::complex<long double>(x[2 * m], x[2 * m + 1]) * std::complex<long double>(std::cos(a), std::sin(a));
    }
    X[k] = acc;
  }
  return X;
}

double ComplexSnrDb(const Block& out, int32_t gain_exp, const std::vector<std::complex<long double>>& ref) {
  long double sig = 0, err = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    const std::complex<long double> o(std::ldexp(static_cast<long double>(out[2 * k]), gain_exp),
                                      std::ldexp(static_cast<long double>(out[2 * k + 1]), gain_exp));
    // std::norm is the squared magnitude, so real and imaginary errors count together.
    sig += std::norm(ref[k]);
    err += std::norm(o - ref[k]);
  }
  return static_cast<double>(10.0L * std::log10(sig / std::max(err, 1e-30L)));
}

TEST(LpdFxpTransformTest, FftQ31MatchesScaledDft) {
  for (int32_t k = 3; k <= 9; ++k) {
    SCOPED_TRACE(k);
    const int32_t n = 1 << k;
    // Output is the DFT divided by 2^(k-1), half the length, so it can grow beyond the input; the
    // 0.45 peak leaves headroom.
    const Block x = TestBlock(2 * n, static_cast<uint32_t>(k), 0.45);
    Block y = x;
    fxp_fft_q31(y.data(), k);
    EXPECT_GE(ComplexSnrDb(y, k - 1, RefDft(x)), 70.0);
  }
  // A half-scale impulse gives the flat spectrum 2^30 / 2^(k-1), within rounding.
  Block imp(2 * 64, 0);
  imp[0] = 1 << 30;
  fxp_fft_q31(imp.data(), 6);
  for (int32_t i = 0; i < 64; ++i) {
    // The impulse has a DFT of 2^30 in every bin, and with k = 6 the division by 2^5 leaves 2^25
    // in the real part and 0 in the imaginary part.
    EXPECT_NEAR(imp[2 * i], (1 << 30) >> 5, 2) << i;
    EXPECT_NEAR(imp[2 * i + 1], 0, 2) << i;
  }
}

TEST(LpdFxpTransformTest, ComplexDftMatchesScaledDft) {
  // 128 runs on the fixed-point FFT, 96 and 48 on the radix-3 double FFT, 100 on the direct sum.
  for (int32_t n : {128, 96, 48, 64, 100, 4}) {
    SCOPED_TRACE(n);
    const Block x = TestBlock(2 * n, static_cast<uint32_t>(n), 0.45);
    Block y = x;
    fxp_dft_complex(y.data(), n);
    // The scale is 2^-6 at every length, not just at 128 where it equals the FFT's own 2^(k-1), so
    // shorter transforms come out smaller.
    EXPECT_GE(ComplexSnrDb(y, 6, RefDft(x)), 70.0);
  }
}

TEST(LpdFxpTransformTest, DoubleFftRadix3MatchesDft) {
  for (int32_t n : {6, 12, 24, 96, 384, 512}) {
    SCOPED_TRACE(n);
    const Block x = TestBlock(2 * n, 3, 0.5);
    std::vector<double> re(n), im(n);
    for (int32_t i = 0; i < n; ++i) {
      re[i] = x[2 * i];
      im[i] = x[2 * i + 1];
    }
    ASSERT_EQ(fxp_fft_dbl_checked(re.data(), im.data(), n), n < 4 ? DecResult::kTransformLength : DecResult::kOk);
    if (n < 4) continue;
    const auto ref = RefDft(x);
    for (int32_t k = 0; k < n; ++k) {
      // This FFT does not scale its output, so it is compared directly. The extra 1.0 keeps the
      // tolerance usable when bin 0 is small; inputs reach about 2^30.
      ASSERT_NEAR(re[k], static_cast<double>(ref[k].real()), 1e-6 * std::abs(ref[0]) + 1.0) << k;
      ASSERT_NEAR(im[k], static_cast<double>(ref[k].imag()), 1e-6 * std::abs(ref[0]) + 1.0) << k;
    }
  }
}

TEST(LpdFxpTransformTest, TcxCoreScalesEveryLengthToDctOverN) {
  // With the mode loop's exponent the output is DCT-IV(x) / n * 2^(shift - 17) for every length:
  // 768 lines carry the extra 1024/768 step, 1024 lines do not.
  for (int32_t n : {1024, 768, 256, 192, 96}) {
    SCOPED_TRACE(n);
    const Block x = TestBlock(n, 21, 0.3);
    const auto ref = RefDct4(x);
    const int32_t shift = 19;
    Block out(n);
    // For 1024 lines the exponent is -27 and the DCT grows by 10, so 19 - 27 + 10 = 2 is returned.
    // At 96 lines, -24 and 7 give the same 2. A gain argument of 0 leaves the level unchanged
    // rather than muting it.
    const int32_t applied = lpd_tcx_dct4(x.data(), n, lpd_tcx_dct4_exponent(n), shift, 0, out.data());
    EXPECT_EQ(applied, shift - 17);
    std::vector<long double> want(n);
    // The factor 4 is 2^(19 - 17). For 768 lines the DCT alone divides by 1024, so the routine
    // must make up the ratio 4/3.
    for (int32_t i = 0; i < n; ++i) want[i] = ref[i] / n * 4.0L;
    EXPECT_GE(SnrDb(out, 0, want), 60.0);

    // Q31 gain 0.5 halves the result (lowest bit cleared before the shift).
    Block half(n);
    lpd_tcx_dct4(x.data(), n, lpd_tcx_dct4_exponent(n), shift, 1 << 30, half.data());
    for (int32_t i = 0; i < n; ++i) want[i] *= 0.5L;
    EXPECT_GE(SnrDb(half, 0, want), 60.0);
  }
}

TEST(LpdFxpTransformTest, TcxCoreShiftSaturatesAndReportsAtMost31) {
  const Block x = TestBlock(256, 2);
  Block out(256);
  // The 256-point DCT adds 8 to the shift of 40, and the total of 48 is reported as 31. At that
  // shift any non-zero value saturates by its sign.
  EXPECT_EQ(lpd_tcx_dct4(x.data(), 256, 0, 40, 0, out.data()), 31);
  for (int32_t v : out) EXPECT_TRUE(v == INT32_MAX || v == INT32_MIN || v == 0);
  // Here -40 - 8 + 8 is -40, which is reported unclamped. Negative values must end at 0 too, not
  // at -1.
  EXPECT_EQ(lpd_tcx_dct4(x.data(), 256, -8, -40, 0, out.data()), -40);
  for (int32_t v : out) EXPECT_EQ(v, 0);

  // The filler value 77 shows that a rejected call returns 0 without writing to the output.
  Block keep(256, 77);
  Block o2 = keep;
  EXPECT_EQ(lpd_tcx_dct4(nullptr, 256, 0, 5, 0, o2.data()), 0);
  EXPECT_EQ(lpd_tcx_dct4(x.data(), 256, 0, 5, 0, nullptr), 0);
  EXPECT_EQ(lpd_tcx_dct4(x.data(), 7, 0, 5, 0, o2.data()), 0);
  EXPECT_EQ(lpd_tcx_dct4(x.data(), 2049, 0, 5, 0, o2.data()), 0);
  EXPECT_EQ(o2, keep);
}

TEST(LpdFxpTransformTest, TcxExponentIsMinusCeilLog2Minus17) {
  struct Case {
    int32_t n, want;
  };
  // The rounded-up logarithm cancels the growth of fxp_dct4, leaving only the constant -17. Length
  // 1025 already needs 11 bits and gives -28, while 0 is treated like 1.
  for (const Case& c : {Case{1, -17}, Case{0, -17}, Case{2, -18}, Case{96, -24}, Case{128, -24}, Case{768, -27},
                        Case{1024, -27}, Case{1025, -28}})
    EXPECT_EQ(lpd_tcx_dct4_exponent(c.n), c.want) << c.n;
}

TEST(LpdFxpTransformTest, TwiddleTablesHoldRoundedQ15) {
  const int16_t* pre = fxp_twiddle_q15(0, 1024);
  const int16_t* post = fxp_twiddle_q15(1, 1024);
  ASSERT_NE(pre, nullptr);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(fxp_twiddle_q15(0, 1024), pre);  // cached
  EXPECT_EQ(post[0], 32767);                 // cos 0 limited to 32767
  EXPECT_EQ(post[1], 0);
  // Entries are cosine and sine pairs, so pair 256 sits at index 512; cos(pi/4) * 32768 is about
  // 23170.5 and rounds to 23170.
  EXPECT_EQ(post[2 * 256], 23170);           // pi/4
  for (int32_t i = 0; i < 512; ++i) {
    const double a = (2.0 * i + 1.0) * M_PI / 4096.0;
    // Pre-twiddle angles are odd multiples of pi/(4n). At i = 0 the cosine scales to about
    // 32767.99 and rounds to 32768, which does not fit int16, hence the limit.
    ASSERT_EQ(pre[2 * i], std::min(32767L, std::lround(std::floor(std::cos(a) * 32768.0 + 0.5)))) << i;
    ASSERT_EQ(pre[2 * i + 1], std::lround(std::floor(std::sin(a) * 32768.0 + 0.5))) << i;
  }
  // An unknown table kind or an unsupported length yields a null pointer, which callers must check
  // before reading.
  EXPECT_EQ(fxp_twiddle_q15(2, 1024), nullptr);
  EXPECT_EQ(fxp_twiddle_q15(0, 100 + 2), nullptr);
}

}  // namespace

}  // namespace lpd_fxp_transform_test
