// Spectral noise reduction: delay and reconstruction, the start-up gains, a stationary tone
// pushed to the floor, noise in the gaps of gated programme, and switching on and off.
#include "pipeline/dsp/NoiseReduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "support/Tones.h"

namespace {

constexpr std::size_t kDelay = 2047;

using mivo::test::Sine;

void Feed(mivo::dsp::NoiseReduction& nr, std::vector<float>& x, std::size_t block = 960) {
  for (std::size_t at = 0; at < x.size(); at += block) nr.Process(std::span<float>(x.data() + at, std::min(block, x.size() - at)));
}

double Rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double e = 0;
  for (std::size_t k = from; k < from + n; ++k) e += double(x[k]) * x[k];
  return std::sqrt(e / double(n));
}

TEST(NoiseReductionTest, PassesDryThenRebuildsTheInputDelayed) {
  // Loud white noise against the start-up noise estimate (0.001): every gain stays 1 until the
  // first estimate update, so the output is the input, delayed by 2047 samples.
  mivo::dsp::NoiseReduction nr(48000);
  nr.SetStrength(0.45f);
  std::mt19937 gen(3);
  std::normal_distribution<float> g(0.0f, 0.3f);
  std::vector<float> in(6000);
  for (float& v : in) v = g(gen);
  std::vector<float> x = in;
  Feed(nr, x, 333);
  for (std::size_t k = 0; k < kDelay; ++k) ASSERT_EQ(x[k], in[k]) << k;
  // From input 1536 on, four frames overlap: the rebuilt signal equals the input.
  for (std::size_t k = 1536; k + kDelay < x.size(); ++k) ASSERT_NEAR(x[k + kDelay], in[k], 1e-4) << k;
  // Before full overlap only the first frame's windowed share comes out (zero at sample 0).
  EXPECT_NEAR(x[kDelay], 0.0f, 1e-6);
  for (int k = 0; k < mivo::dsp::NoiseReduction::kBins; ++k) ASSERT_EQ(nr.smoothedGain(k), 1.0f) << k;
}

TEST(NoiseReductionTest, StationaryToneFallsToTheFloor) {
  mivo::dsp::NoiseReduction nr(48000);
  nr.SetStrength(0.45f);
  EXPECT_NEAR(nr.floorDb(), 13.15f, 1e-4f);
  std::vector<float> x = Sine(48000, 1000, 0.3);
  Feed(nr, x);
  // Output from 0.5 s on (input before 0.46 s): the floor, -13 dB, within 1 dB.
  const double a = Rms(x, 24000, 4800) * std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(a / 0.3), -13.0, 1.0);
  EXPECT_NEAR(20 * std::log10(Rms(x, 43200, 4800) * std::sqrt(2.0) / 0.3), -13.0, 1.0);
}

TEST(NoiseReductionTest, CutsNoiseInTheGapsOfGatedProgramme) {
  // A 250 ms on / 250 ms off tone in white noise: the noise in the gaps drops, the bursts keep
  // their level.
  std::mt19937 gen(5);
  std::normal_distribution<float> g(0.0f, 0.01f);
  const std::size_t n = 9 * 48000, half = 12000;
  std::vector<float> tone(n, 0.0f), noise(n);
  for (std::size_t k = 0; k < n; ++k) {
    if ((k / half) % 2 == 0) tone[k] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * double(k) / 48000.0));
    noise[k] = g(gen);
  }
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = tone[k] + noise[k];
  mivo::dsp::NoiseReduction nr(48000);
  nr.SetStrength(0.45f);
  Feed(nr, x);
  double gapIn = 0, gapOut = 0, burstIn = 0, burstOut = 0;
  // From 1 s on, 25 ms clear of every switch; output compared with the input 2047 samples
  // earlier. The bursts and the 160 ms minimum-statistics windows drift against each other
  // (a window that falls wholly inside a burst takes the tone for noise), so the figures are
  // means over sixteen bursts and gaps.
  for (std::size_t seg = 2; seg < 34; ++seg) {
    const std::size_t from = seg * half + 1200, len = half - 2400;
    for (std::size_t k = from; k < from + len; ++k) {
      const double in = x.size() > k + kDelay ? double(x[k + kDelay]) : 0.0;
      if (seg % 2 == 1) {
        gapIn += double(noise[k]) * noise[k];
        gapOut += in * in;
      } else {
        burstIn += double(tone[k]) * tone[k];
        burstOut += in * in;
      }
    }
  }
  const double gapDrop = 10 * std::log10(gapIn / gapOut);
  const double burstLoss = 10 * std::log10(burstIn / burstOut);
  EXPECT_GE(gapDrop, 3.0);
  EXPECT_LE(gapDrop, 6.0);
  EXPECT_LE(burstLoss, 1.0);
  std::printf("noise in the gaps -%.2f dB, bursts -%.2f dB\n", gapDrop, burstLoss);
}

TEST(NoiseReductionTest, SwitchedOffLeavesAudioAndStateAsTheyAre) {
  mivo::dsp::NoiseReduction a(48000), b(48000);
  std::vector<float> x = Sine(3000, 500, 0.2), y = x;
  Feed(a, x);
  Feed(b, y);
  a.SetEnabled(false);
  const std::vector<float> in = Sine(5000, 700, 0.2);
  std::vector<float> z = in;
  Feed(a, z);
  EXPECT_EQ(z, in);
  a.SetEnabled(true);
  std::vector<float> p = Sine(8000, 900, 0.2), q = p;
  Feed(a, p);
  Feed(b, q);
  EXPECT_EQ(p, q);  // continues exactly where it stopped
  std::vector<float> empty;
  a.Process(empty);
}

TEST(NoiseReductionTest, StrengthIsLimitedToZeroToOne) {
  mivo::dsp::NoiseReduction nr(48000);
  const std::pair<float, float> cases[] = {{-1.0f, 8.0f}, {0.0f, 8.0f}, {1.0f, 14.0f}, {5.0f, 14.0f},
                                           {std::numeric_limits<float>::quiet_NaN(), 8.0f}};
  for (const auto& [s, threshold] : cases) {
    nr.SetStrength(s);
    EXPECT_FLOAT_EQ(nr.thresholdDb(), threshold) << s;
  }
  EXPECT_THROW(mivo::dsp::NoiseReduction(0), std::invalid_argument);
}

}  // namespace
