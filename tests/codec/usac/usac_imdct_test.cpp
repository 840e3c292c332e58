/*
 * Checks the fast DCT-IV and inverse MDCT against slow direct sums, a closed-form cosine and each
 * other, and pins down which lengths are refused. Random inputs come from fixed seeds, so a
 * failure repeats. The tests share one process-wide table cache of eight entries, and nothing here
 * empties it. What a test finds cached therefore depends on which tests ran before it, and the
 * cache-dependent checks first ask usac_dct4_tables whether a length has tables.
 */
#include "codec/usac/usac_imdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "usac_imdct_oracle.h"

namespace usac_imdct_test {

namespace {

using usac_imdct_oracle::DirectDct4;
using usac_imdct_oracle::DirectImdct;
using usac_imdct_oracle::MaxRelativeError;
using usac_imdct_oracle::RandomCoefficients;

TEST(UsacImdctTest, EqualsTheDirectFormulas) {
  struct Case {
    int32_t n;
    int32_t radix2;
  };
  std::vector<Case> cases;
  for (int32_t n = 32; n <= 4096; n *= 2) cases.push_back({n, 1});
  for (int32_t n = 32; n <= 2048; n *= 2) cases.push_back({n, 0});
  // 96 = 3 * 32 and 768 = 3 * 256 bring a factor of 3 into the mixed-radix path, which the powers
  // of two above never do.
  cases.push_back({96, 0});
  cases.push_back({768, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " radix2 " << c.radix2);
    // Another test of this process may have filled the table cache first: beyond 2048 lines there
    // is then no transform (LengthsBeyondAFullCacheStillTransform checks that refusal).
    if (c.n > 2048 && usac_dct4_tables(c.n) == nullptr) continue;
    const std::vector<double> x = RandomCoefficients(c.n, static_cast<uint32_t>(c.n + c.radix2));
    // Eight guard values follow the n outputs. 1e300 is far beyond any sum of these inputs, so a
    // stray write shows, and MaxRelativeError reads only the first n values.
    std::vector<double> dct(static_cast<size_t>(c.n) + 8, 1e300);
    ASSERT_EQ(usac_dct4(x.data(), dct.data(), c.n, c.radix2), DecResult::kOk);
    EXPECT_LT(MaxRelativeError(dct, DirectDct4(x)), 1e-9);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(dct[static_cast<size_t>(c.n + k)], 1e300);
    std::vector<double> y(2 * static_cast<size_t>(c.n) + 8, 1e300);
    ASSERT_EQ(usac_imdct_fft(x.data(), y.data(), c.n, c.radix2), DecResult::kOk);
    EXPECT_LT(MaxRelativeError(y, DirectImdct(x)), 1e-9);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(y[2 * static_cast<size_t>(c.n) + k], 1e300);  // never past 2n outputs
  }
}

TEST(UsacImdctTest, SingleCoefficientGivesACosineOfAmplitudeOneOverN) {
  const int32_t n = 256;
  for (int k : {0, 5, 255}) {
    std::vector<double> x(n, 0.0);
    x[static_cast<size_t>(k)] = 1.0;
    std::vector<double> y(2 * n);
    ASSERT_EQ(usac_imdct_radix2(x.data(), y.data(), n), DecResult::kOk);
    double peak = 0.0;
    for (int j = 0; j < 2 * n; ++j) {
      const double want = std::cos(M_PI / n * (j + n / 2.0 + 0.5) * (k + 0.5)) / n;
      ASSERT_NEAR(y[static_cast<size_t>(j)], want, 1e-15) << j;
      peak = std::max(peak, std::fabs(y[static_cast<size_t>(j)]));
    }
    // The samples need not hit the crest exactly. For k = 5 they are 5.5 pi / 256, about 0.067
    // rad, apart, so one lies within 0.034 rad of a crest and reaches over 0.999 of 1/n.
    EXPECT_NEAR(peak, 1.0 / n, 0.02 / n);
  }
}

TEST(UsacImdctTest, RadixTwoAndMixedRadixAgree) {
  for (int32_t n : {128, 1024}) {
    SCOPED_TRACE(n);
    const std::vector<double> x = RandomCoefficients(n, 3);
    std::vector<double> a(2 * static_cast<size_t>(n));
    std::vector<double> b(2 * static_cast<size_t>(n));
    ASSERT_EQ(usac_imdct_radix2(x.data(), a.data(), n), DecResult::kOk);
    ASSERT_EQ(usac_imdct_mixed(x.data(), b.data(), n), DecResult::kOk);
    EXPECT_LT(MaxRelativeError(a, b), 1e-12);
  }
}

TEST(UsacImdctTest, RadixTwoLengths) {
  // 16 and 8192 are the powers of two just outside the range, and 96 and 768 are multiples of 32
  // but not powers of two. Zero needs its own case because the usual n & (n - 1) test lets it
  // through.
  for (int32_t n : {16, 96, 768, 8192, 0, -32, 33, 4095}) EXPECT_EQ(usac_imdct_radix2_ok(n), 0) << n;
  for (int32_t n : {32, 128, 1024, 4096}) EXPECT_EQ(usac_imdct_radix2_ok(n), 1) << n;
}

TEST(UsacImdctTest, UnservedLengthsAreRefusedUntouched) {
  // Sized for the longest length tried, 8192 lines and 2n outputs. y is shared by the calls below,
  // so the single sweep for 7.0 covers them together.
  std::vector<double> x(8192, 1.0);
  std::vector<double> y(16384, 7.0);
  // Odd, too short, too long, and mixed radix past 2048 lines or with a prime factor above 5.
  for (int32_t n : {0, 1, 33, -4, 4098, 8192}) {
    EXPECT_EQ(usac_imdct_fft(x.data(), y.data(), n, 1), DecResult::kTransformLength) << n;
    EXPECT_EQ(usac_dct4(x.data(), y.data(), n, 0), DecResult::kTransformLength) << n;
  }
  EXPECT_EQ(usac_imdct_mixed(x.data(), y.data(), 4096), DecResult::kTransformLength);
  EXPECT_EQ(usac_imdct_mixed(x.data(), y.data(), 14), DecResult::kTransformLength);  // 7-point FFT
  EXPECT_EQ(usac_imdct_radix2(nullptr, y.data(), 64), DecResult::kTransformLength);
  EXPECT_EQ(usac_imdct_radix2(x.data(), nullptr, 64), DecResult::kTransformLength);
  for (double v : y) ASSERT_EQ(v, 7.0);
  EXPECT_EQ(usac_dct4_tables(7), nullptr);
  EXPECT_EQ(usac_dct4_tables(8192), nullptr);
}

TEST(UsacImdctTest, LengthsBeyondAFullCacheStillTransform) {
  // Fill the eight cache entries with lengths no decoder uses, then transform new lengths.
  for (int32_t n = 2; usac_dct4_cache_count() < 8; n += 2) ASSERT_NE(usac_dct4_tables(n), nullptr);
  for (int32_t n : {1024, 2048, 768}) {
    if (usac_dct4_tables(n) != nullptr) continue;  // cached before the cache filled up
    SCOPED_TRACE(n);
    const std::vector<double> x = RandomCoefficients(n, 11);
    std::vector<double> y(2 * static_cast<size_t>(n));
    ASSERT_EQ(usac_imdct_radix2(x.data(), y.data(), n), DecResult::kOk);
    EXPECT_LT(MaxRelativeError(y, DirectImdct(x)), 1e-9);
  }
  // Transforming uncached lengths must not add a ninth entry.
  EXPECT_EQ(usac_dct4_cache_count(), 8);
  // Without tables the radix-2 flag falls back to the mixed-radix FFT, which stops at 2048 lines.
  if (usac_dct4_tables(4096) == nullptr) {
    std::vector<double> x(4096, 1.0);
    std::vector<double> y(8192, 3.0);
    EXPECT_EQ(usac_imdct_radix2(x.data(), y.data(), 4096), DecResult::kTransformLength);
    EXPECT_EQ(y[0], 3.0);
  }
}

}  // namespace

}  // namespace usac_imdct_test
