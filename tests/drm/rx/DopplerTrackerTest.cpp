// The Doppler read from the pilots' lag correlations: the classical and the Gaussian spectrum's
// correlations read back, the better fit told apart, and a Doppler beyond the pilots' limit seen.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "drm/rx/l1/DopplerTracker.h"

namespace drm::rx {
namespace {

// Mode E's pilots: symbols of 2.5 ms, a carrier's pilot every 4 symbols (10 ms, a limit of 50 Hz).
constexpr double kSymbolS = 0.0025;
constexpr int kPilotSpacing = 4;
constexpr double kPeriodS = kSymbolS * kPilotSpacing;

DopplerTracker ModeETracker() {
  DopplerTracker t;
  t.configure(53, kPilotSpacing, 3, kSymbolS, 100.0, 0.5, 1.0, false);
  return t;
}

// The channel's correlation at 0, 1 and 2 pilot periods for the classical spectrum of largest
// frequency `fd`, and for the Gaussian one of sigma `sigma`.
std::vector<std::complex<double>> Classical(double fd) {
  const double w = 2.0 * std::numbers::pi * fd * kPeriodS;
  return {1.0, std::cyl_bessel_j(0.0, w), std::cyl_bessel_j(0.0, 2.0 * w)};
}
std::vector<std::complex<double>> Gaussian(double sigma) {
  const double a = 2.0 * std::pow(std::numbers::pi * sigma * kPeriodS, 2.0);
  return {1.0, std::exp(-a), std::exp(-4.0 * a)};
}

TEST(DopplerTrackerTest, ReadsTheSpectrumItIsGiven) {
  const DopplerTracker t = ModeETracker();
  const double q = 1e6;  // noise-free pilots
  for (double fd : {2.0, 10.0, 25.0, 45.0}) {
    SCOPED_TRACE(fd);
    const double read = t.classicalDopplerHz(q, Classical(fd));
    EXPECT_NEAR(read, fd, 0.01 * fd);
    const double sigma = t.gaussianDopplerHz(Classical(fd));
    EXPECT_FALSE(t.gaussianFitsBetter(q, read, sigma, Classical(fd)));
  }
  for (double sigma : {1.0, 5.0, 12.0}) {
    SCOPED_TRACE(sigma);
    const std::vector<std::complex<double>> corr = Gaussian(sigma);
    EXPECT_NEAR(t.gaussianDopplerHz(corr), sigma, 0.01 * sigma);
    EXPECT_TRUE(t.gaussianFitsBetter(q, t.classicalDopplerHz(q, corr), t.gaussianDopplerHz(corr), corr));
  }
}

TEST(DopplerTrackerTest, SeesADopplerBeyondThePilotsLimit) {
  DopplerTracker t = ModeETracker();
  for (const auto& [fd, beyond] : {std::pair{30.0, false}, std::pair{45.0, false}, std::pair{62.0, true},
                                   std::pair{75.0, true}}) {
    SCOPED_TRACE(fd);
    t.lagCorr() = Classical(fd);
    EXPECT_EQ(t.beyondPilotLimit(1e6), beyond);
  }
}

TEST(DopplerTrackerTest, AveragesThePilotsProducts) {
  DopplerTracker t = ModeETracker();
  // The same products again and again (a second's time constant: 13 columns' products a symbol
  // of 2.5 ms): the correlation settles on them.
  const std::vector<std::complex<double>> corr = Classical(20.0);
  for (int n = 0; n < 60000; ++n)
    for (int k = 0; k < 3; ++k) t.enter(k, corr[static_cast<std::size_t>(k)]);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(std::abs(t.lagCorr()[k] - corr[k]), 0.0, 1e-3);
  EXPECT_NEAR(t.classicalDopplerHz(1e6, t.lagCorr()), 20.0, 0.2);
  t.reset();
  EXPECT_EQ(t.lagCorr()[0], std::complex<double>{});
}

}  // namespace
}  // namespace drm::rx
