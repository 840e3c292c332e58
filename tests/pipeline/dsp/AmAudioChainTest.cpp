// AM audio chain: level switching, each stage's behaviour on signals that show it, and the
// limits (AGC gain, gate timing) that hold whatever comes in.
#include "pipeline/dsp/AmAudioChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "pipeline/dsp/Biquad.h"
#include "support/Tones.h"

namespace {

using mivo::test::Sine;

// Noise-like programme: white Gaussian noise through a 3 kHz low-pass, at the given RMS.
std::vector<float> Programme(std::size_t n, double rms, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = g(gen);
  mivo::dsp::Biquad lp;
  lp.Design(mivo::dsp::BiquadType::LowPass, 3000.0f, 48000.0f, 0.707f);
  lp.Process(x);
  double e = 0;
  for (float v : x) e += double(v) * v;
  const double scale = rms / std::sqrt(e / double(n));
  for (float& v : x) v = static_cast<float>(v * scale);
  return x;
}

void Feed(mivo::dsp::AmAudioChain& chain, std::vector<float>& x, float snr, bool locked, std::size_t block = 960) {
  for (std::size_t at = 0; at < x.size(); at += block) {
    chain.Process(std::span<float>(x.data() + at, std::min(block, x.size() - at)), snr, locked);
  }
}

// Amplitude of the tone f over x[from, from + n) by projection (n spans whole cycles).
double ToneAmplitude(const std::vector<float>& x, std::size_t from, std::size_t n, double f) {
  double s = 0, c = 0;
  for (std::size_t k = from; k < from + n; ++k) {
    s += x[k] * std::sin(2 * std::numbers::pi * f * double(k) / 48000.0);
    c += x[k] * std::cos(2 * std::numbers::pi * f * double(k) / 48000.0);
  }
  return 2 * std::hypot(s, c) / double(n);
}

double Power(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double e = 0;
  for (std::size_t k = from; k < from + n; ++k) e += double(x[k]) * x[k];
  return e / double(n);
}

TEST(AmAudioChainTest, LevelZeroLeavesAudioUntouched) {
  mivo::dsp::AmAudioChain chain(48000);
  std::vector<float> warm = Programme(48000, 0.1);
  Feed(chain, warm, 20, true);  // stages hold state from level 2
  chain.SetLevel(0);
  const std::vector<float> in = Programme(9600, 0.2, 3);
  std::vector<float> x = in;
  Feed(chain, x, 0, false);  // no lock, no SNR: the gate and AGC would act at any other level
  EXPECT_EQ(x, in);
  chain.SetLevel(7);
  EXPECT_EQ(chain.level(), 3);
  chain.SetLevel(-2);
  EXPECT_EQ(chain.level(), 0);
  EXPECT_THROW(mivo::dsp::AmAudioChain(0), std::invalid_argument);
}

TEST(AmAudioChainTest, BlankerReplacesSpikeByNeighboursMean) {
  for (float factor : {8.0f, 6.0f, 4.0f}) {
    mivo::dsp::NoiseBlanker nb;
    nb.thresholdFactor = factor;
    std::vector<float> x = Sine(4800, 300, 0.1);
    std::vector<float> warm(x.begin(), x.begin() + 2400);
    nb.Process(warm);  // envelope settles near the mean magnitude, 0.064
    std::vector<float> block(x.begin() + 2400, x.end());
    const std::vector<float> in = block;
    block[100] = 10.0f * 0.064f;
    block[0] = 10.0f * 0.064f;
    nb.Process(block);
    EXPECT_FLOAT_EQ(block[100], 0.5f * (in[99] + in[101])) << factor;
    EXPECT_FLOAT_EQ(block[0], 0.5f * (0.0f + in[1])) << factor;  // first of a block: previous counts 0
    for (std::size_t k = 1; k < block.size(); ++k) {
      if (k != 100) {
        ASSERT_EQ(block[k], in[k]) << factor << " at " << k;
      }
    }
  }
}

TEST(AmAudioChainTest, NotchRemovesHeterodyneWithinHalfASecond) {
  // Detected audio at the demodulator's level (carrier 0.5): a heterodyne 20 dB below the
  // carrier gives a 0.05 tone at its offset, here over quiet noise-like programme (RMS 0.003,
  // 21 dB below the whistle): the search takes a bin as a tone only when it stands 25 dB
  // (level 1) above its ten neighbours, three searches in a row.
  const double het = 1500;
  for (int level : {1, 2, 3}) {
    mivo::dsp::AmAudioChain chain(48000);
    chain.SetLevel(level);
    chain.SetAgcSpeed(1);
    const std::vector<float> programme = Programme(2 * 48000, 0.003);
    const std::vector<float> tone = Sine(programme.size(), het, 0.05);
    std::vector<float> x(programme.size());
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = programme[k] + tone[k];
    Feed(chain, x, 30, true);
    // Tone against programme, in and out, from 0.5 s on.
    const std::size_t from = 24000, n = 48000;
    const double in = 20 * std::log10(0.05 / std::sqrt(Power(programme, from, n)));
    const double a = ToneAmplitude(x, from, n, het);
    const double out = 20 * std::log10(a / std::sqrt(std::max(1e-20, Power(x, from, n) - a * a / 2)));
    EXPECT_GE(in - out, 20.0) << "level " << level;
    int active = 0;
    for (int i = 0; i < mivo::dsp::NotchFilter::kSlots; ++i) {
      if (chain.notch().slot(i).active) {
        ++active;
        EXPECT_NEAR(chain.notch().slot(i).frequencyHz, het, 50.0) << level;
      }
    }
    EXPECT_EQ(active, 1) << level;  // one whistle, one notch
  }
}

TEST(AmAudioChainTest, NotchesTwoWhistlesApart) {
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(1);
  const std::vector<float> programme = Programme(48000, 0.002);
  const std::vector<float> a = Sine(programme.size(), 1500, 0.05), b = Sine(programme.size(), 3375, 0.05);
  std::vector<float> x(programme.size());
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = programme[k] + a[k] + b[k];
  Feed(chain, x, 30, true);
  std::vector<float> notched;
  for (int i = 0; i < mivo::dsp::NotchFilter::kSlots; ++i) {
    if (chain.notch().slot(i).active) notched.push_back(chain.notch().slot(i).frequencyHz);
  }
  EXPECT_EQ(notched, (std::vector<float>{1500.0f, 3375.0f}));
}

TEST(AmAudioChainTest, NotchHoldsWhileTheWhistleLasts) {
  // Once notched, a steady whistle must stay notched: a search that only looked at the audio
  // after the notches would lose sight of it and let it back every few tenths of a second.
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(2);
  const std::vector<float> programme = Programme(3 * 48000, 0.003);
  const std::vector<float> tone = Sine(programme.size(), 1500, 0.05);
  std::vector<float> x(programme.size());
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = programme[k] + tone[k];
  Feed(chain, x, 30, true);
  for (std::size_t from = 48000; from + 4800 <= x.size(); from += 4800) {
    const double a = ToneAmplitude(x, from, 4800, 1500);
    const double rest = std::sqrt(std::max(1e-20, Power(x, from, 4800) - a * a / 2));
    EXPECT_LT(20 * std::log10(a / rest), 0.0) << "window at " << from;
  }
}

TEST(AmAudioChainTest, NotchForgetsAToneThatStops) {
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(2);
  std::vector<float> x = Sine(48000, 1500, 0.05);
  Feed(chain, x, 30, true);
  ASSERT_TRUE(chain.notch().slot(0).active);
  std::vector<float> quiet = Programme(48000, 0.01);
  Feed(chain, quiet, 30, true);
  for (int i = 0; i < mivo::dsp::NotchFilter::kSlots; ++i) EXPECT_FALSE(chain.notch().slot(i).active) << i;
}

TEST(AmAudioChainTest, GateClosesWithoutLockAndFollowsSnr) {
  for (int level : {1, 2, 3}) {
    mivo::dsp::AmAudioChain chain(48000);
    chain.SetLevel(level);
    std::vector<float> x = Sine(48000, 1000, 0.3);
    Feed(chain, x, 30, true);
    std::vector<float> y = Sine(12000, 1000, 0.3);
    Feed(chain, y, 30, false);
    for (std::size_t k = 10000; k < y.size(); ++k) ASSERT_EQ(y[k], 0.0f) << level << " at " << k;
  }
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(3);
  const std::pair<float, float> cases[] = {{2.0f, 0.0f}, {0.0f, 0.0f}, {4.0f, 0.5f}, {6.0f, 1.0f}, {30.0f, 1.0f},
                                           {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [snr, target] : cases) {
    std::vector<float> x = Sine(480, 1000, 0.3);
    chain.Process(x, snr, true);
    EXPECT_FLOAT_EQ(chain.muteGate().targetGain, target) << snr;
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(AmAudioChainTest, HiCutFollowsSnrAtLevelThree) {
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(3);
  std::vector<float> x(480, 0.0f);
  chain.Process(x, 0.0f, true);
  EXPECT_FLOAT_EQ(chain.hiCut().targetCorner, 2500.0f);
  EXPECT_FLOAT_EQ(chain.hiCut().corner, 4500.0f - 0.005f * 2000.0f);  // 0.5 % per block
  const float designed = chain.hiCut().designCorner;
  chain.Process(x, 0.0f, true);
  EXPECT_EQ(chain.hiCut().designCorner, designed);  // moved less than 20 Hz: no redesign
  for (int i = 0; i < 2000; ++i) chain.Process(x, 0.0f, true);
  EXPECT_NEAR(chain.hiCut().corner, 2500.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) chain.Process(x, 20.0f, true);
  EXPECT_NEAR(chain.hiCut().corner, 5500.0f, 1.0f);
  chain.Process(x, 7.0f, true);
  EXPECT_FLOAT_EQ(chain.hiCut().targetCorner, 4000.0f);
}

TEST(AmAudioChainTest, AgcGainStaysWithinLimits) {
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(1);
  chain.SetAgcSpeed(1);
  std::vector<float> silence(5'000'000, 0.0f);
  Feed(chain, silence, 30, true, 48000);
  EXPECT_FLOAT_EQ(chain.agcGain(), 50.0f);
  std::vector<float> loud = Sine(96000, 1000, 1e6);
  Feed(chain, loud, 30, true);
  EXPECT_FLOAT_EQ(chain.agcGain(), 0.01f);
  for (float v : loud) ASSERT_TRUE(std::isfinite(v));
}

TEST(AmAudioChainTest, SkipFlagsNameStagesBySubstring) {
  using C = mivo::dsp::AmAudioChain;
  const std::pair<const char*, unsigned> cases[] = {
      {"", 0u},
      {"agc", C::kAgc},
      {"nb,notch", C::kBlanker | C::kNotch},
      {"xhicutxmute", C::kHiCut | C::kMute},
      {"nr exp", C::kNoiseReduction | C::kExpander},
      {"nonsense", 0u},
  };
  for (const auto& [value, flags] : cases) EXPECT_EQ(C::SkipFlagsFrom(value), flags) << value;
}

TEST(AmAudioChainTest, Fft256MatchesDirectTransform) {
  std::array<std::complex<float>, 256> x{};
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& v : x) v = {u(gen), u(gen)};
  const auto in = x;
  mivo::dsp::Fft256(x);
  for (int k : {0, 1, 17, 128, 255}) {
    std::complex<double> s = 0;
    for (int n = 0; n < 256; ++n) s += std::complex<double>(in[n]) * std::polar(1.0, -2 * std::numbers::pi * k * n / 256);
    EXPECT_NEAR(x[k].real(), s.real(), 1e-3) << k;
    EXPECT_NEAR(x[k].imag(), s.imag(), 1e-3) << k;
  }
}

}  // namespace
