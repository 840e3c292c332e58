#include "drm/front/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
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

// Level of the complex tone at freqHz (Hz at the output rate) in a converted block, in dB, and
// of everything else (images, aliases, distortion) in dB relative to the whole output.
struct ToneLevels {
  double toneDb, restDb;
};

ToneLevels Levels(const std::vector<std::complex<float>>& y, double freqHz, double rate) {
  std::complex<double> acc = 0;
  double total = 0;
  const std::size_t from = y.size() / 4, to = 3 * y.size() / 4;
  for (std::size_t k = from; k < to; ++k) {
    acc += std::complex<double>(y[k]) * std::polar(1.0, -2 * std::numbers::pi * freqHz * static_cast<double>(k) / rate);
    total += std::norm(y[k]);
  }
  const double n = static_cast<double>(to - from);
  const double tone = std::norm(acc / n);
  return {10 * std::log10(tone + 1e-30), 10 * std::log10(std::max(total / n - tone, 1e-30) / (total / n))};
}

// The response the engine expects of its input converter, up and down: flat over the DRM band
// (a third of the lower rate each side), half gain at 5/12 of it (converting up fourfold, at half
// the input rate: a signal 1 kHz off centre in a 12 kHz input keeps its outer carriers), and
// nothing of the tone's images (converting up) or of tones beyond half the output rate
// (converting down).
TEST(SampleRateConverterTest, PassesTheBandAndRejectsImagesAndAliases) {
  struct Case {
    double inRate, outRate, toneOfLower, minDb, maxDb;
  };
  const Case cases[] = {
      {12001, 48000, 0.0, -0.01, 0.01},   {12001, 48000, 0.33, -0.1, 0.01},  {12001, 48000, -0.33, -0.1, 0.01},
      {12001, 48000, 0.45, -0.1, 0.01},   {12001, 48000, -0.486, -3.0, -2.0}, {12001, 48000, 0.5, -6.5, -5.5},
      {44100, 48000, 5.0 / 12, -6.5, -5.5}, {96000, 48000, 0.33, -0.1, 0.01}, {96000, 48000, 0.6, -400, -80},
      {96000, 48000, -0.7, -400, -80},    {250000, 192000, 0.3, -0.1, 0.01}, {192000, 192000 * 1.0001, 0.33, -0.1, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) + " tone " + std::to_string(c.toneOfLower));
    const double ratio = c.outRate / c.inRate;
    const double freq = c.toneOfLower * std::min(c.inRate, c.outRate);
    const auto total = static_cast<std::size_t>(c.inRate / 2);
    const auto in = Tone(total, freq, c.inRate);
    SampleRateConverter conv("decimator");
    std::vector<float> out(2 * static_cast<std::size_t>(static_cast<double>(total) * ratio + 64));
    const std::size_t n = conv.Process(in.data(), total, ratio, out.data(), out.size() / 2);
    ASSERT_GT(n, static_cast<std::size_t>(static_cast<double>(total) * ratio * 0.9));
    std::vector<std::complex<float>> y(n);
    for (std::size_t k = 0; k < n; ++k) y[k] = {out[2 * k], out[2 * k + 1]};
    // A tone beyond half the output rate lands folded, where the aliases would be.
    const double outFreq = std::remainder(freq, c.outRate);
    const ToneLevels l = Levels(y, outFreq, c.outRate);
    EXPECT_GE(l.toneDb, c.minDb);
    EXPECT_LE(l.toneDb, c.maxDb);
    // Converting up, the images of a tone in the DRM band (at the tone plus multiples of the
    // input rate) are gone; those of a tone near the input's band edge lie just beyond it.
    if (c.maxDb > -1 && ratio > 1.5 && std::abs(c.toneOfLower) < 0.4) {
      EXPECT_LT(l.restDb, -80.0);
    }
  }
}

}  // namespace
}  // namespace drm
