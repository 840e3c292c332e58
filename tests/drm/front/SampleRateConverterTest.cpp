#include "drm/front/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace drm {
namespace {

std::vector<float> Tone(std::size_t n, double freqHz, double rate, std::size_t offset = 0) {
  std::vector<float> v(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2 * std::numbers::pi * freqHz * static_cast<double>(k + offset) / rate;
    v[2 * k] = static_cast<float>(std::cos(ph));
    v[2 * k + 1] = static_cast<float>(std::sin(ph));
  }
  return v;
}

TEST(SampleRateConverterTest, RejectsUnusableArgumentsWithoutTouchingCarryOver) {
  SampleRateConverter c("decimator");
  ASSERT_TRUE(c.Valid());
  auto in = Tone(100000, 1000, 192000);
  std::vector<float> out(2 * 100);
  // A small output buffer leaves most of the input as carry-over.
  c.Process(in.data(), 100000, 0.25, out.data(), 100);
  const std::size_t carry = c.CarryOver();
  ASSERT_GT(carry, 0u);
  EXPECT_EQ(c.Process(in.data(), 10, 0.0, out.data(), 100), 0u);
  EXPECT_EQ(c.Process(in.data(), 10, -1.0, out.data(), 100), 0u);
  EXPECT_EQ(c.Process(in.data(), 10, 0.25, nullptr, 100), 0u);
  EXPECT_EQ(c.Process(in.data(), 10, 0.25, out.data(), 0), 0u);
  EXPECT_EQ(c.CarryOver(), carry);
}

// A complex tone converted in blocks, some of which do not fit the output, comes out as the
// same tone at the new rate: nothing lost, nothing converted twice (the phase stays continuous).
TEST(SampleRateConverterTest, CarryOverKeepsEverySampleOnce) {
  for (double inRate : {192000.0, 12001.0, 44100.0}) {
    SCOPED_TRACE(inRate);
    const double ratio = 48000.0 / inRate;
    SampleRateConverter c("decimator");
    const std::size_t total = static_cast<std::size_t>(inRate);  // 1 s
    auto in = Tone(total, 1500.0, inRate);
    std::vector<std::complex<float>> got;
    std::vector<float> out;
    const std::size_t block = 997;
    for (std::size_t pos = 0; pos < total; pos += block) {
      const std::size_t n = std::min(block, total - pos);
      // Every third call gets a buffer too small for its block.
      const std::size_t cap = (pos / block) % 3 == 0 ? static_cast<std::size_t>(n * ratio / 2) + 1
                                                     : static_cast<std::size_t>(n * ratio) + 256;
      out.assign(2 * cap, 0.f);
      const auto m = c.Process(in.data() + 2 * pos, n, ratio, out.data(), cap);
      for (std::uint64_t k = 0; k < m; ++k) got.emplace_back(out[2 * k], out[2 * k + 1]);
    }
    // Drain the carry-over.
    out.assign(2 * 100000, 0.f);
    for (int k = 0; k < 3; ++k) {
      const auto m = c.Process(nullptr, 0, ratio, out.data(), 100000);
      for (std::uint64_t j = 0; j < m; ++j) got.emplace_back(out[2 * j], out[2 * j + 1]);
    }
    // Output count matches the ratio, less the filter delay.
    EXPECT_NEAR(static_cast<double>(got.size()), 48000.0, 200.0);
    // Each step advances the phase by 2π·1500/48000 once the filter has settled.
    const double step = 2 * std::numbers::pi * 1500.0 / 48000.0;
    double worst = 0;
    for (std::size_t k = 2000; k + 2000 < got.size(); ++k) {
      const double d = std::arg(got[k + 1] * std::conj(got[k]));
      worst = std::max(worst, std::fabs(d - step));
      EXPECT_NEAR(std::abs(got[k]), 1.0, 0.05) << k;
      if (HasFailure()) break;
    }
    EXPECT_LT(worst, 0.02);
  }
}

}  // namespace
}  // namespace drm
