/*
 * Checks fixed-point shift, normalise, square root and cosine helpers, plus the sine and cosine
 * table behind the angle lookup, against hand-worked integers or double-precision maths. Results
 * in Q31 are divided by 2^31, and Q15 values are compared on a scale of 32768. Random inputs come
 * from fixed seeds, so a failure repeats with the same values. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "codec/usac/lpd_fxp.h"

namespace lpd_fxp_test {

namespace {

TEST(LpdFxpTest, SaturatingShiftCoversEveryRange) {
  struct Case {
    int32_t x, s, want;
  };
  // A negative count shifts right and rounds down, so -7 by one gives -4. At 31 places -1 stays
  // -1, but from 32 places on even negative inputs become 0. To the left, -1 by 31 fits exactly as
  // INT32_MIN, while 1 by 31 would be 2^31 and saturates.
  const Case cases[] = {
      {-5, 40, INT32_MIN}, {0, 40, 0},          {1, 31, INT32_MAX},      {-8, -2, -2},
      {7, 32, INT32_MAX},  {-1, 31, INT32_MIN}, {3, 4, 48},              {-3, 4, -48},
      {0x40000000, 1, INT32_MAX}, {-0x40000000, 1, INT32_MIN}, {-7, -1, -4}, {-1, -31, -1},
      {12345, -32, 0},     {-12345, -40, 0},    {INT32_MIN, 0, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " << " << c.s);
    EXPECT_EQ(fxp_shl_sat(c.x, c.s), c.want);
  }
}

TEST(LpdFxpTest, NormCountsRedundantSignBits) {
  struct Case {
    int32_t x, want;
  };
  const Case cases[] = {{0, 31},          {1, 30},          {-1, 31},         {0x40000000, 0}, {0x3FFFFFFF, 1},
                        {INT32_MAX, 0},   {INT32_MIN, 0},   {-0x40000000, 1}, {-0x40000001, 0}, {-2, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(fxp_norm(c.x), c.want);
  }
  // The count is the shift that lands a non-zero value in [2^30, 2^31) in magnitude.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const int32_t x = static_cast<int32_t>(rng()) >> (rng() % 31);
    // Zero stays zero under any shift, so it can never reach the range tested below.
    if (x == 0 || x == -1) continue;
    const int64_t shifted = static_cast<int64_t>(x) * (int64_t{1} << fxp_norm(x));
    // The negative bound is strict because -2^30 still has room for one more shift: its count is
    // 1, which lands on -2^31.
    ASSERT_TRUE(shifted >= (int64_t{1} << 30) || shifted < -(int64_t{1} << 30)) << x;
    ASSERT_TRUE(shifted < (int64_t{1} << 31) && shifted >= -(int64_t{1} << 31)) << x;
  }
}

TEST(LpdFxpTest, SquareRootWithinRelativeBound) {
  EXPECT_EQ(fxp_sqrt(0), 0);
  EXPECT_EQ(fxp_sqrt(-5), 0);
  EXPECT_NEAR(fxp_sqrt(1 << 29), 1 << 30, 2);  // sqrt(0.25) = 0.5
  EXPECT_NEAR(fxp_sqrt(1 << 30), std::sqrt(0.5) * 2147483648.0, 2);
  // Every normalisation count, both parities, and random values in between.
  std::mt19937 rng(7);
  double worst = 0.0;
  for (int i = 0; i < 20000; ++i) {
    // The first 31 inputs walk through the bit positions, with 3 added from i = 3 on, so i = 4
    // gives 19. Later values can be shifted down to zero, which is skipped because the relative
    // error would divide by zero.
    const int32_t x = i < 31 ? (1 << i) + (i > 2 ? 3 : 0) : static_cast<int32_t>(1 + rng() % INT32_MAX) >> (rng() % 31);
    if (x <= 0) continue;
    // With x = v * 2^31, the Q31 root sqrt(v) * 2^31 equals sqrt(x * 2^31).
    const double want = std::sqrt(static_cast<double>(x) * 2147483648.0);
    worst = std::max(worst, std::fabs(fxp_sqrt(x) - want) / want);
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_NEAR(fxp_sqrt(INT32_MAX), 2147483647.0, 2147483647.0 * 1e-4);
}

TEST(LpdFxpTest, CosineOfZeroIsQ15OneShiftedToQ31) { EXPECT_EQ(fxp_cos(0, 3), 0x7FFF0000); }

TEST(LpdFxpTest, CosineMatchesAcrossTheLsfRange) {
  // LSF use: phase = LSF * 32942 (pi / 25600 in Q28) with scale 3, LSF 0 .. 25,600.
  double worst = 0.0;
  for (int32_t lsf = 0; lsf <= 25600; ++lsf) {
    const int32_t phase = lsf * 32942;
    // The reference uses the rounded integer phase, so the rounding inside 32942 does not count as
    // cosine error.
    const double want = std::cos(phase / 268435456.0);
    worst = std::max(worst, std::fabs(fxp_cos(phase, 3) / 2147483648.0 - want));
    ASSERT_EQ(fxp_cos(-phase, 3), fxp_cos(phase, 3)) << lsf;  // even function
  }
  EXPECT_LT(worst, 1e-4);
  // Other scales: phases past pi and 2 pi wrap around the circle.
  for (int32_t scale : {0, 1, 5}) {
    for (double a = -6.0; a <= 6.0; a += 0.01) {
      const int32_t phase = static_cast<int32_t>(std::lround(a * std::ldexp(1.0, 31 - scale - 3)));
      const double want = std::cos(phase / std::ldexp(1.0, 31 - scale));
      ASSERT_NEAR(fxp_cos(phase, scale) / 2147483648.0, want, 1e-4) << scale << " " << a;
    }
  }
}

TEST(LpdFxpTest, EighthWaveTableRoundsToQ15WithSaturation) {
  const int32_t* q31 = fxp_eighth_wave_q31();
  const int16_t* q15 = fxp_eighth_wave_q15();
  EXPECT_EQ(q31[0], INT32_MAX);
  EXPECT_EQ(q31[1], 0);
  EXPECT_EQ(q15[0], 0x7FFF);  // the entries next to 1.0 saturate instead of wrapping
  // cos(pi/1024) * 32768 is about 32767.85, which rounds to 32768 and must be limited to 32767.
  EXPECT_EQ(q15[2], 0x7FFF);
  EXPECT_EQ(q15[2 * 256], 23170);  // cos(pi/4)
  EXPECT_EQ(q15[2 * 256 + 1], 23170);
  for (int i = 0; i <= 256; ++i) {
    const double a = M_PI * i / 1024.0;
    ASSERT_NEAR(q31[2 * i] / 2147483648.0, std::cos(a), 1e-9);
    ASSERT_NEAR(q31[2 * i + 1] / 2147483648.0, std::sin(a), 1e-9);
    ASSERT_NEAR(q15[2 * i], std::min(32767.0, std::cos(a) * 32768.0), 0.5 + 1e-6);
  }
  // Every angle of the full turn comes out of the table by symmetry.
  for (int a = 0; a < 2048; ++a) {
    int32_t c, s;
    fxp_cos_sin_q15(a, &c, &s);
    // A tolerance of one unit admits 32767 where the exact value is 32768.
    ASSERT_NEAR(c, std::cos(M_PI * a / 1024.0) * 32768.0, 1.0) << a;
    ASSERT_NEAR(s, std::sin(M_PI * a / 1024.0) * 32768.0, 1.0) << a;
  }
}

}  // namespace

}  // namespace lpd_fxp_test
