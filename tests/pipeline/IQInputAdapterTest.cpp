#include "pipeline/IQInputAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace mivo::pipeline {
namespace {

IQInputAdapter::Config PassThrough(int rate = 48000) { return {false, false, rate, rate, true}; }

TEST(IQInputAdapterTest, PassThroughScalesToSixteenBitUnits) {
  IQInputAdapter a(PassThrough());
  std::vector<double> out;
  const std::complex<float> one[1] = {{0.5f, -0.25f}};
  ASSERT_EQ(a.ProcessFloat(one, 1, out), 1);
  EXPECT_EQ(out, (std::vector<double>{16384.0, -8192.0}));

  std::vector<std::complex<float>> block(4096, {1.0f, 0.0f});
  EXPECT_EQ(a.ProcessFloat(block.data(), 4096, out), 4096);
  EXPECT_EQ(out.size(), 8192u);
  EXPECT_EQ(out[0], 32768.0);

  // An empty block (or none) empties what the previous block left.
  EXPECT_EQ(a.ProcessFloat(block.data(), 0, out), 0);
  EXPECT_TRUE(out.empty());
  out.assign(4, 1.0);
  EXPECT_EQ(a.ProcessFloat(nullptr, 10, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(IQInputAdapterTest, SwapConjugateAndNonFiniteValues) {
  IQInputAdapter a({true, true, 48000, 48000, true});
  std::vector<double> out;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::complex<float> in[3] = {{0.5f, 0.25f}, {nan, 0.5f}, {0.5f, -inf}};
  ASSERT_EQ(a.ProcessFloat(in, 3, out), 3);
  // Swap first, then the second component (now I) negated.
  EXPECT_EQ(out, (std::vector<double>{8192.0, -16384.0, 16384.0, -0.0, 0.0, -16384.0}));
}

TEST(IQInputAdapterTest, RefusesNonZeroIfAndBadRates) {
  IQInputAdapter::Config c = PassThrough();
  c.assume_zero_if = false;
  try {
    IQInputAdapter a(c);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "IQInputAdapter v1 requires assume_zero_if=true (non-zero-IF input not supported)");
  }
  IQInputAdapter a(PassThrough());
  try {
    a.Reconfigure(c);
    FAIL() << "reconfigured";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "IQInputAdapter v1 requires assume_zero_if=true");
  }
  EXPECT_TRUE(a.GetConfig().assume_zero_if);
  for (const auto& bad : {IQInputAdapter::Config{false, false, 0, 48000, true},
                          IQInputAdapter::Config{false, false, 48000, -1, true}}) {
    EXPECT_THROW(IQInputAdapter{bad}, std::invalid_argument);
    EXPECT_THROW(a.Reconfigure(bad), std::invalid_argument);
  }
  EXPECT_EQ(a.GetConfig().input_rate, 48000);
}

// A 1 kHz tone delivered at 48 kHz for a front layer built for 12 kHz: the adapter converts the
// rate, so the output holds a quarter of the samples and the tone keeps its frequency.
TEST(IQInputAdapterTest, ConvertsUnequalRates) {
  IQInputAdapter a({false, false, 48000, 12000, true});
  std::vector<std::complex<float>> in(480);
  std::vector<double> out, all;
  double phase = 0.0;
  for (int block = 0; block < 50; ++block) {
    for (auto& s : in) {
      s = std::polar(0.5f, static_cast<float>(phase));
      phase += 2 * std::numbers::pi * 1000.0 / 48000.0;
    }
    const int n = a.ProcessFloat(in.data(), 480, out);
    EXPECT_EQ(static_cast<std::size_t>(2 * n), out.size());
    all.insert(all.end(), out.begin(), out.end());
  }
  const std::size_t produced = all.size() / 2;
  EXPECT_NEAR(static_cast<double>(produced), 50 * 120.0, 64.0);
  // Phase step per output sample, away from the converter's start-up.
  double step = 0.0;
  int count = 0;
  for (std::size_t k = 1000; k + 1 < produced; ++k) {
    const std::complex<double> x(all[2 * k], all[2 * k + 1]), y(all[2 * k + 2], all[2 * k + 3]);
    step += std::arg(y * std::conj(x));
    ++count;
    EXPECT_NEAR(std::abs(x), 16384.0, 400.0);
  }
  EXPECT_NEAR(step / count, 2 * std::numbers::pi * 1000.0 / 12000.0, 1e-3);
  // Back to equal rates: one output sample per input sample again.
  a.Reconfigure(PassThrough(48000));
  EXPECT_EQ(a.ProcessFloat(in.data(), 480, out), 480);
}

}  // namespace
}  // namespace mivo::pipeline
