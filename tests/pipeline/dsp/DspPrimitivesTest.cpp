#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

#include "pipeline/dsp/Agc.h"
#include "pipeline/dsp/Biquad.h"
#include "pipeline/dsp/FirFilter.h"
#include "pipeline/dsp/Pll.h"

namespace {

using mivo::dsp::Agc;
using mivo::dsp::BesselI0;
using mivo::dsp::Biquad;
using mivo::dsp::BiquadType;
using mivo::dsp::DesignBandPassFir;
using mivo::dsp::DesignLowPassFir;
using mivo::dsp::FastSin;
using mivo::dsp::FirFilter;
using mivo::dsp::KaiserWindow;
using mivo::dsp::Pll;
using mivo::dsp::kDspPi;

std::vector<float> Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = u(rng);
  return x;
}

// Block sizes that cover empty and one-sample blocks.
std::vector<std::size_t> Splits(std::size_t total, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> s;
  const std::size_t sizes[] = {0, 1, 2, 7, 63, 64, 200, 1000};
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(total - done, sizes[rng() % 8]);
    s.push_back(n);
    done += n;
  }
  return s;
}

double Gain(const std::vector<float>& h, double f, double fs) {
  std::complex<double> s = 0;
  for (std::size_t k = 0; k < h.size(); ++k) s += double(h[k]) * std::polar(1.0, -2 * M_PI * f / fs * double(k));
  return std::abs(s);
}

TEST(DspPrimitivesTest, BesselAndKaiserWindow) {
  EXPECT_EQ(BesselI0(0.0), 1.0);
  for (double x : {0.5, 6.0, 7.0, 15.0}) EXPECT_NEAR(BesselI0(x) / std::cyl_bessel_i(0.0, x), 1.0, 1e-12) << x;
  const auto w = KaiserWindow(63, 6.0);
  ASSERT_EQ(w.size(), 63u);
  EXPECT_EQ(w[31], 1.0f);
  EXPECT_FLOAT_EQ(w[0], static_cast<float>(1.0 / std::cyl_bessel_i(0.0, 6.0)));
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(w[i], w[62 - i]);
  EXPECT_EQ(KaiserWindow(1, 6.0), std::vector<float>{1.0f});
}

TEST(DspPrimitivesTest, LowPassAndBandPassDesign) {
  const float fs = 192000, fc = 15000;
  const FirFilter lp = DesignLowPassFir(63, fc, fs);
  const auto& h = lp.taps();
  EXPECT_FLOAT_EQ(h[31], 2 * fc / fs);  // ideal wc/pi, window 1
  const double d = -31.0, wc = 2 * M_PI * fc / fs;
  EXPECT_NEAR(h[0], std::sin(d * wc) / (M_PI * d) / std::cyl_bessel_i(0.0, 6.0), 1e-7);
  EXPECT_NEAR(Gain(h, 1000, fs), 1.0, 0.01);
  EXPECT_LT(20 * std::log10(Gain(h, 40000, fs)), -60.0);

  const FirFilter bp = DesignBandPassFir(127, 23000, 53000, fs);
  EXPECT_NEAR(Gain(bp.taps(), 38000, fs), 1.0, 0.01);
  EXPECT_LT(20 * std::log10(Gain(bp.taps(), 1000, fs)), -60.0);
  EXPECT_LT(20 * std::log10(Gain(bp.taps(), 80000, fs)), -60.0);

  struct Bad {
    int n;
    float lo, hi, fs;
  };
  for (const Bad& b : {Bad{0, 1000, 2000, 48000}, Bad{63, 1000, 2000, 0}, Bad{63, 0, 2000, 48000},
                       Bad{63, 24000, 25000, 48000}, Bad{63, 3000, 2000, 48000}, Bad{63, -5, 2000, 48000}}) {
    try {
      DesignBandPassFir(b.n, b.lo, b.hi, b.fs);
      ADD_FAILURE() << "accepted n=" << b.n << " lo=" << b.lo << " fs=" << b.fs;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("FirFilter", 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(DesignLowPassFir(63, 24000, 48000), std::invalid_argument);
  EXPECT_THROW(DesignLowPassFir(-1, 1000, 48000), std::invalid_argument);
  EXPECT_THROW(KaiserWindow(0, 6.0), std::invalid_argument);
}

TEST(DspPrimitivesTest, FirAnyBlockSplitGivesTheSameBits) {
  const auto x = Noise(5000, 1);
  FirFilter whole = DesignLowPassFir(127, 15000, 192000);
  FirFilter split = whole;
  std::vector<float> a = x;
  whole.Process(a);
  std::vector<float> b = x;
  std::size_t at = 0;
  for (std::size_t n : Splits(x.size(), 2)) {
    split.Process(std::span<float>(b.data() + at, n));
    at += n;
  }
  EXPECT_EQ(a, b);

  // Decimating in pieces equals filtering at once and keeping every d-th output.
  for (int d : {2, 3, 12}) {
    SCOPED_TRACE(d);
    FirFilter f = DesignLowPassFir(127, 15000, 192000);
    std::vector<float> kept;
    std::vector<float> out(x.size() + 1);
    int skip = 0;
    at = 0;
    for (std::size_t n : Splits(x.size(), 3 + d)) {
      const std::size_t m = f.ProcessDecimated(std::span<const float>(x.data() + at, n), d, skip, out);
      kept.insert(kept.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
      at += n;
    }
    std::vector<float> want;
    for (std::size_t k = 0; k < a.size(); k += static_cast<std::size_t>(d)) want.push_back(a[k]);
    EXPECT_EQ(kept, want);
  }

  FirFilter pass;
  std::vector<float> c = x;
  pass.Process(c);
  EXPECT_EQ(c, x);
}

TEST(DspPrimitivesTest, BiquadCookbookAndStateKeptAcrossRedesign) {
  const double fs = 48000, f = 3000, q = 0.707;
  Biquad b;
  b.Design(BiquadType::LowPass, float(f), float(fs), float(q));
  const double w = 2 * M_PI * f / fs, al = std::sin(w) / (2 * q), a0 = 1 + al;
  EXPECT_NEAR(b.b0, (1 - std::cos(w)) / 2 / a0, 1e-6);
  EXPECT_NEAR(b.a1, -2 * std::cos(w) / a0, 1e-6);
  EXPECT_NEAR(b.a2, (1 - al) / a0, 1e-6);

  // A notch removes its frequency; a high-pass blocks DC.
  Biquad n;
  n.Design(BiquadType::Notch, 1000, 48000, 30);
  Biquad hp;
  hp.Design(BiquadType::HighPass, 16, 48000, 0.707f);
  std::vector<float> tone(48000), dc(48000, 1.0f);
  for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = float(std::sin(2 * M_PI * 1000 * double(k) / 48000));
  n.Process(tone);
  hp.Process(dc);
  float peak = 0;
  for (std::size_t k = 24000; k < tone.size(); ++k) peak = std::max(peak, std::fabs(tone[k]));
  EXPECT_LT(peak, 1e-3f);
  EXPECT_LT(std::fabs(dc.back()), 1e-3f);

  const float z1 = hp.z1, z2 = hp.z2;
  hp.Design(BiquadType::HighPass, 100, 48000, 0.707f);
  EXPECT_EQ(hp.z1, z1);
  EXPECT_EQ(hp.z2, z2);
  EXPECT_THROW(hp.Design(BiquadType::LowPass, 30000, 48000, 0.707f), std::invalid_argument);
}

TEST(DspPrimitivesTest, AgcRisesOnSilenceAndStaysInRange) {
  Agc agc;
  agc.Setup(0.5f, 50.0f, 500.0f, 48000.0f);
  agc.minGain = 0.1f;
  agc.maxGain = 10.0f;
  EXPECT_EQ(agc.gain, 1.0f);
  float g = agc.gain;
  agc.Process(0.0f);
  EXPECT_FLOAT_EQ(agc.gain, g + agc.decay * 0.5f * g);
  for (int k = 0; k < 480000; ++k) agc.Process(0.0f);
  EXPECT_EQ(agc.gain, 10.0f);
  // A loud input pulls the gain down to the target and never under the minimum.
  float y = 0;
  for (int k = 0; k < 48000; ++k) y = agc.Process(1.0f);
  EXPECT_NEAR(y, 0.5f, 0.01f);
  for (int k = 0; k < 48000; ++k) agc.Process(100.0f);
  EXPECT_EQ(agc.gain, 0.1f);
  EXPECT_THROW(agc.Setup(0.5f, 0.0f, 500.0f, 48000.0f), std::invalid_argument);
}

TEST(DspPrimitivesTest, PllLocksAndKeepsItsPhaseInRange) {
  float worst = 0;
  for (int i = -1000; i <= 1000; ++i) {
    const float t = kDspPi * float(i) / 1000.0f;
    worst = std::max(worst, std::fabs(FastSin(t) - std::sin(t)));
  }
  EXPECT_LT(worst, 0.0011f);

  const float fs = 192000;
  Pll pll;
  pll.Setup(19000, 50, fs);
  EXPECT_FLOAT_EQ(pll.FrequencyHz(), 19000.0f);
  for (int k = 0; k < 192000; ++k) pll.Step(0.1f * std::cos(2 * float(M_PI) * 19004.0f * float(k) / fs));
  EXPECT_NEAR(pll.FrequencyHz(), 19004.0f, 0.5f);

  Pll wild;
  wild.Setup(19000, 50, fs);
  wild.frequency = 3.5f * kDspPi;
  wild.Step(0.0f);
  EXPECT_GE(wild.phase, -kDspPi);
  EXPECT_LE(wild.phase, kDspPi);
  wild.frequency = 1e9f;
  wild.Step(0.0f);
  EXPECT_LE(std::fabs(wild.phase), kDspPi);
}

}  // namespace
