// Channel simulator: each stage against a signal whose result is known.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "testkit/drmtx/ChannelSim.h"

namespace drm::testtx {
namespace {

using C = std::complex<float>;

std::vector<C> Tone(double f, double fs, int n, float amp = 0.5f) {
  std::vector<C> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = std::polar(amp, static_cast<float>(2 * M_PI * f * i / fs));
  return x;
}

// Frequency of a complex tone from its mean phase step.
double MeasureFrequency(const std::vector<C>& x, double fs, std::size_t from) {
  std::complex<double> acc(0, 0);
  for (std::size_t i = from + 1; i < x.size(); ++i)
    acc += std::complex<double>(x[i].real(), x[i].imag()) *
           std::conj(std::complex<double>(x[i - 1].real(), x[i - 1].imag()));
  return std::arg(acc) * fs / (2 * M_PI);
}

TEST(DrmTxChannelSimTest, NoiseGivesTheRequestedSnrOverTheNominalBandwidth) {
  const double fs = 48000, bw = 10000;
  auto x = Tone(1000, fs, 96000, 0.3f);
  ChannelConfig cfg;
  cfg.sampleRate = fs;
  cfg.snrDb = 12;
  cfg.noiseBandwidthHz = bw;
  ChannelSim sim(cfg);
  auto y = sim.Process(x);
  ASSERT_EQ(y.size(), x.size());
  double ps = 0, pn = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    ps += std::norm(x[i]);
    pn += std::norm(y[i] - x[i]);
  }
  const double snrInBand = 10 * std::log10(ps / (pn * bw / fs));
  EXPECT_NEAR(snrInBand, 12.0, 0.1);
  // Without a noise figure the channel passes the signal untouched.
  ChannelConfig clean;
  auto z = ChannelSim(clean).Process(x);
  EXPECT_EQ(z, x);
}

TEST(DrmTxChannelSimTest, FrequencyAndSampleRateOffsetsMoveAToneAsExpected) {
  const double fs = 48000;
  ChannelConfig cfg;
  cfg.sampleRate = fs;
  cfg.frequencyOffsetHz = 37.5;
  auto y = ChannelSim(cfg).Process(Tone(1000, fs, 4800));
  EXPECT_NEAR(MeasureFrequency(y, fs, 0), 1037.5, 0.01);

  // A receiver clock 1000 ppm fast sees 0.1 % more samples and the tone 0.1 % lower.
  ChannelConfig sro;
  sro.sampleRate = fs;
  sro.sampleRateOffsetPpm = 1000;
  ChannelSim sim(sro);
  auto x = Tone(3000, fs, 48000);
  std::vector<C> out;
  for (std::size_t i = 0; i < x.size(); i += 4800) {  // block by block, as a receiver reads
    auto part = sim.Process(std::span<const C>(x).subspan(i, 4800));
    out.insert(out.end(), part.begin(), part.end());
  }
  EXPECT_NEAR(static_cast<double>(out.size()), 48048.0, 20.0);
  EXPECT_NEAR(MeasureFrequency(out, fs, 100), 3000.0 / 1.001, 0.05);
  double amp = 0;
  for (std::size_t i = 100; i < out.size() - 100; ++i) amp = std::max(amp, std::abs(std::abs(out[i]) - 0.5));
  EXPECT_LT(amp, 0.01);  // the interpolator keeps the amplitude
}

TEST(DrmTxChannelSimTest, StaticMultipathAddsDelayedScaledCopies) {
  ChannelConfig cfg;
  cfg.sampleRate = 1000;
  cfg.paths = {{0.0, 1.0}, {0.005, 0.5, M_PI / 2}};
  std::vector<C> x(20, C(0, 0));
  x[2] = C(1, 0);
  auto y = ChannelSim(cfg).Process(x);
  EXPECT_NEAR(std::abs(y[2] - C(1, 0)), 0.0, 1e-6);
  EXPECT_NEAR(std::abs(y[7] - C(0, 0.5f)), 0.0, 1e-6);
  double rest = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (i != 2 && i != 7) rest += std::norm(y[i]);
  EXPECT_LT(rest, 1e-12);
}

TEST(DrmTxChannelSimTest, RayleighPathFadesWithUnitMeanPower) {
  ChannelConfig cfg;
  cfg.sampleRate = 1000;
  cfg.paths = {{0.0, 1.0, 0.0, 5.0}};
  std::vector<C> x(20000, C(1, 0));
  auto y = ChannelSim(cfg).Process(x);
  double p = 0, lo = 1e9, hi = 0;
  for (auto v : y) {
    p += std::norm(v);
    lo = std::min(lo, static_cast<double>(std::norm(v)));
    hi = std::max(hi, static_cast<double>(std::norm(v)));
  }
  EXPECT_NEAR(p / y.size(), 1.0, 0.35);
  EXPECT_LT(lo, 0.1);  // deep fades occur
  EXPECT_GT(hi, 2.0);
}

TEST(DrmTxChannelSimTest, DropsInsertsGapsAndGainStepsLandAtTheirPositions) {
  ChannelConfig cfg;
  cfg.sampleRate = 1000;
  cfg.events = {{10, SampleEvent::Drop, 3}, {20, SampleEvent::Insert, 5}, {30, SampleEvent::Zero, 2}};
  cfg.gainSteps = {{40, -6.0206}};
  std::vector<C> x(50);
  for (int i = 0; i < 50; ++i) x[i] = C(static_cast<float>(i + 1), 0);
  auto y = ChannelSim(cfg).Process(x);
  ASSERT_EQ(y.size(), 50u - 3 + 5);
  EXPECT_EQ(y[9].real(), 10);
  EXPECT_EQ(y[10].real(), 14);  // samples 10..12 dropped
  // Input 20 comes after five inserted zeros.
  EXPECT_EQ(y[16].real(), 20);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y[17 + i], C(0, 0)) << i;
  EXPECT_EQ(y[22].real(), 21);
  EXPECT_EQ(y[30 - 3 + 5], C(0, 0));  // samples 30, 31 zeroed
  EXPECT_EQ(y[31 - 3 + 5], C(0, 0));
  EXPECT_EQ(y[32 - 3 + 5].real(), 33);
  EXPECT_NEAR(y[49 - 3 + 5].real(), 50 * 0.5, 1e-3);  // after the -6 dB step
  ChannelConfig bad;
  bad.sampleRate = 0;
  EXPECT_THROW(ChannelSim{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace drm::testtx
