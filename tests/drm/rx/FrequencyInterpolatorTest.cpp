// The interpolation across the band: the carriers' windows over the pilot columns, and the Wiener
// filter recovering a channel whose delay lies in the window it is designed for.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "drm/rx/l1/FrequencyInterpolator.h"

namespace drm::rx {
namespace {

TEST(FrequencyInterpolatorTest, WindowsCoverEveryCarrierAndAvoidTheUnusedColumn) {
  struct Case {
    int k, x, d, unused;
  };
  // Mode B-like (pilots every 2nd carrier), mode E-like (every 4th), mode D-like with an unused
  // column, a window of the whole band.
  for (const Case& c : {Case{207, 2, 11, -1}, Case{213, 4, 11, -1}, Case{89, 1, 13, 44}, Case{41, 4, 11, -1}}) {
    SCOPED_TRACE(c.k);
    const int a = (c.k - 1) / c.x + 1;
    std::vector<int> first, offset;
    ASSERT_TRUE(FrequencyInterpolator::windows(c.k, c.x, c.d, a, c.unused, first, offset));
    for (int j = 0; j < c.k; ++j) {
      EXPECT_GE(first[j], 0);
      EXPECT_LE(first[j] + c.d, a);
      EXPECT_EQ(offset[j], j - c.x * first[j]);
      // The carrier lies within the span of its window's columns.
      EXPECT_GE(offset[j], 0);
      EXPECT_LE(offset[j], c.x * (c.d - 1));
      if (c.unused >= 0 && j != c.unused) {
        EXPECT_FALSE(c.unused >= first[j] && c.unused < first[j] + c.d) << j;
      }
    }
  }
  // Fewer columns than a window takes: no window fits.
  std::vector<int> first, offset;
  EXPECT_FALSE(FrequencyInterpolator::windows(9, 4, 11, 3, -1, first, offset));
}

// A single path: the carrier m's channel turns by -2 pi m tau / k, tau in the units the window's
// start and length are given in.
std::vector<std::complex<double>> OnePath(int k, double tau) {
  std::vector<std::complex<double>> h(static_cast<std::size_t>(k));
  for (int m = 0; m < k; ++m) h[static_cast<std::size_t>(m)] = std::polar(1.0, -2.0 * std::numbers::pi * m * tau / k);
  return h;
}

TEST(FrequencyInterpolatorTest, RecoversAPathInsideTheWindowOnly) {
  const int k = 213, x = 4, d = 11, a = (k - 1) / x + 1;
  std::vector<int> first, offset;
  ASSERT_TRUE(FrequencyInterpolator::windows(k, x, d, a, -1, first, offset));
  FrequencyInterpolator f;
  f.configure(k, x, d, a, first, offset);
  // The window spans 8 units from 4 on; the pilots' SNR is 40 dB.
  const double t = 8.0, s0 = 4.0;
  f.design(false, 0.0, 1e4, t, s0, nullptr);
  struct Case {
    double tau, maxErrorDb, minErrorDb;
  };
  for (const Case& c : {Case{8.0, -30.0, -400.0}, Case{5.0, -20.0, -400.0}, Case{11.0, -20.0, -400.0},
                        Case{30.0, 0.0, -6.0}}) {
    SCOPED_TRACE(c.tau);
    const std::vector<std::complex<double>> h = OnePath(k, c.tau);
    std::vector<std::complex<double>> p(static_cast<std::size_t>(a)), est(static_cast<std::size_t>(k));
    for (int i = 0; i < a; ++i) p[static_cast<std::size_t>(i)] = h[static_cast<std::size_t>(i * x)];
    f.interpolate(p, est);
    double err = 0.0;
    for (int m = 0; m < k; ++m) err += std::norm(est[static_cast<std::size_t>(m)] - h[static_cast<std::size_t>(m)]);
    const double errDb = 10.0 * std::log10(err / k);
    EXPECT_LT(errDb, c.maxErrorDb);
    EXPECT_GT(errDb, c.minErrorDb);
  }
}

}  // namespace
}  // namespace drm::rx
