// The Doppler read from the gain pilots: their correlation one and two pilot periods apart, read
// as the classical (Jakes) or the Gaussian Doppler spectrum.
#include "drm/rx/l1/DopplerTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/Numeric.h"

namespace drm::rx {

namespace {

using mivo::math::kPi;
using mivo::math::kTwoPi;
using mivo::math::kNaN;
using mivo::math::positiveFinite;

// How far the pilots' correlations lie off the classical curve below the pilots' limit before they
// can say the Doppler is beyond it (see beyondPilotLimit).
constexpr double kBeyondOff = 0.08;
// The share of the lag-0 correlation above which the correlation one pilot period apart has the
// offset's phase (J0 above one half: up to about half the pilots' limit).
constexpr double kOffsetTurnShare = 0.5;
// The Gaussian spectrum in fast fading where the pilots cannot tell it from the classical one
// (see ambiguousGaussian).
constexpr double kAmbiguousShare = 0.3, kAmbiguousFit = 0.003;
// Modes A-D's Doppler readout is read from a minute of the pilots' correlation, the design from
// ten seconds: over ten seconds the Kuwait recording's slow fading read 0.20 Hz of spread, over a
// minute 0.32 Hz (the established receiver's 0.38), and the design taken from a minute followed a
// restart's first frames for too long (noise after a lock: one timing restart in 30 s where two
// or more come).
constexpr double kReadoutAveragingS = 60.0;

}  // namespace

void DopplerTracker::configure(int columns, int spacingSymbols, int lags, double symbolSeconds, double fdMax,
                               double floorHz, double averagingS, bool eitherDopplerSpectrum) {
  const int a = columns, y = spacingSymbols;
  const double rs = 1.0 / symbolSeconds;
  y_ = y;
  lags_ = lags;
  ts_ = symbolSeconds;
  fdMax_ = fdMax;
  floorHz_ = floorHz;
  cfg_.eitherDopplerSpectrum = eitherDopplerSpectrum;
  alphaR_ = std::exp(-1.0 / (std::floor(static_cast<double>(a) / y) * (averagingS > 0.0 ? averagingS : 60.0) * rs));
  alphaReadout_ = std::exp(-1.0 / (std::floor(static_cast<double>(a) / y) * kReadoutAveragingS * rs));
  lagCorr_.assign(static_cast<std::size_t>(lags_), {});
  readoutCorr_.assign(static_cast<std::size_t>(lags_), {});
}

void DopplerTracker::reset() {
  std::fill(lagCorr_.begin(), lagCorr_.end(), std::complex<double>{});
  std::fill(readoutCorr_.begin(), readoutCorr_.end(), std::complex<double>{});
  readoutFd_ = kNaN;
  readoutGaussian_ = false;
}

void DopplerTracker::readReadout(double pilotSnr) {
  // The readout over a minute of the pilots (see readoutCorr_).
  double r = classicalDopplerHz(pilotSnr, readoutCorr_);
  bool g = false;
  if (std::isfinite(r)) {
    const double sigma = gaussianDopplerHz(readoutCorr_);
    if (std::isfinite(sigma) && gaussianFitsBetter(pilotSnr, r, sigma, readoutCorr_)) {
      r = sigma;
      g = true;
    }
    readoutFd_ = r;
    readoutGaussian_ = g;
  }
}

void DopplerTracker::enter(int k, std::complex<double> prod) {
  lagCorr_[k] = alphaR_ * lagCorr_[k] + (1.0 - alphaR_) * prod;
  if (cfg_.eitherDopplerSpectrum) readoutCorr_[k] = alphaReadout_ * readoutCorr_[k] + (1.0 - alphaReadout_) * prod;
}

double DopplerTracker::classicalDopplerHz(double pilotSnr, const std::vector<std::complex<double>>& corr) const {
  if (lags_ < 3) return kNaN;
  // The correlation of a pilot with the same carrier's one and two pilot periods T before:
  // P J0(2 pi fd T) and P J0(4 pi fd T) (a small frequency offset turns them; the real parts are
  // taken). Lag 0 is P and the noise: P = R0 q / (1 + q) with the pilots' SNR q.
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  lagValues(corr, r0, r1, r2);
  if (!(r0 > 0.0) || !std::isfinite(r1) || !std::isfinite(r2)) return kNaN;
  const double q = positiveFinite(pilotSnr) ? pilotSnr : 100.0;
  const double p = r0 * q / (1.0 + q);
  const double period = ts_ * y_;
  auto j0 = [](double x) { return std::cyl_bessel_j(0.0, x); };
  // Bisection of a decreasing function of x = 2 pi fd T for `target` over [lo, hi].
  auto solve = [](auto f, double target, double lo, double hi) {
    if (f(lo) <= target) return lo;
    if (f(hi) >= target) return hi;
    for (int i = 0; i < 50; ++i) {
      const double mid = 0.5 * (lo + hi);
      (f(mid) > target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  };
  double x = 0.0;
  if (r1 > 0.3 * p) {
    // Up to about 30 Hz: J0(2x) / J0(x), which falls from 1 at x = 0 to -1.8 at x = 2 and carries
    // no noise (the two lags have none), so the low Doppler frequencies are read in any noise.
    x = solve([&](double v) { return j0(2.0 * v) / j0(v); }, r2 / r1, 0.0, 2.0);
  } else {
    // Above: J0(x) itself, steep there, from its value 0.51 at x = 1.5 down to its minimum -0.40
    // at x = 3.83 (61 Hz at 10 ms).
    x = solve(j0, r1 / p, 1.5, 3.8317);
  }
  return std::clamp(x / (kTwoPi * period), floorHz_, fdMax_);
}

void DopplerTracker::lagValues(const std::vector<std::complex<double>>& corr, double& r0, double& r1, double& r2) const {
  r0 = corr[0].real();
  r1 = corr[1].real();
  r2 = corr[2].real();
  // Modes A-D: a residual frequency offset turns the correlation by its phase a period, twice that
  // over two; while the correlation at one period is clearly positive (kOffsetTurnShare) its phase
  // is the offset's, and taken off it leaves the fading's correlation alone (in the real parts 0.3
  // Hz left on a clean mode A carrier would read as some 0.4 Hz of Doppler).
  if (!cfg_.eitherDopplerSpectrum) return;
  const double m1 = std::abs(corr[1]);
  if (!(m1 > kOffsetTurnShare * r0) || !std::isfinite(m1)) return;
  const std::complex<double> turn = corr[1] / m1;
  r1 = m1;
  r2 = (corr[2] * std::conj(turn * turn)).real();
}

double DopplerTracker::gaussianDopplerHz(const std::vector<std::complex<double>>& corr) const {
  if (lags_ < 3) return kNaN;
  // P exp(-a) and P exp(-4 a) at one and two pilot periods T, a = 2 (pi sigma T)^2: their ratio
  // reads a without P. A correlation that falls below zero is no Gaussian's.
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  lagValues(corr, r0, r1, r2);
  if (!(r1 > 0.0) || !(r2 > 0.0) || !std::isfinite(r1) || !std::isfinite(r2)) return kNaN;
  const double a = std::max(0.0, std::log(r1 / r2) / 3.0);
  const double sigma = std::sqrt(a / 2.0) / (kPi * ts_ * y_);
  // The floor as the classical spectrum's of the same curvature (J0(2 pi fd t) and the Gaussian
  // agree to second order for sigma = fd / sqrt 2).
  return std::clamp(sigma, floorHz_ / std::numbers::sqrt2, fdMax_ / 2.0);
}

// Fast fading whose correlation two pilot periods apart is lost in the averaging's noise (at 80 %
// of the pilots' limit the Gaussian spectrum leaves 0.04 there, the classical 0.0): the ratio of
// the two correlations reads no Gaussian, and the classical reading fits the first alone. The
// classical filter then cuts the Gaussian spectrum's tails and the estimate fails (mode C, two
// paths of a 10 Hz Gaussian spread at 20 dB, seed 2: 4 audio frames of 930 where the true channel
// gets 886), while a Gaussian filter on a classical path loses little. Where the classical reading
// lies above kAmbiguousShare of the limit and the Gaussian spectrum that gives the correlation one
// period apart misses the one two apart by no more than the classical does (within kAmbiguousFit
// in the squared differences), the Gaussian one is taken. Two paths 2 ms (and 4 ms) apart at 20
// dB, 16-QAM, 80 % of each mode's limit and 8 or 6 Hz in C and D, four seeds: 36477 audio frames
// of 52080 before, 40412 with it (the Gaussian cells in modes A to D 770 -> 894, 329 -> 865, 4 ->
// 677, 290 -> 898 on seed 2; the classical at the limit lost up to 42 in mode B, mode C at 10 Hz,
// where the true channel decodes 56 %, 337 -> 0 on seed 3).
bool DopplerTracker::ambiguousGaussian(double pilotSnr, double classicalHz, double& sigmaHz) const {
  if (!(classicalHz > kAmbiguousShare * fdMax_)) return false;
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  lagValues(lagCorr_, r0, r1, r2);
  const double q = positiveFinite(pilotSnr) ? pilotSnr : 100.0;
  const double p = r0 * q / (1.0 + q);
  if (!(p > 0.0) || !(r1 > 0.0) || !std::isfinite(r2)) return false;
  const double m1 = std::min(r1 / p, 1.0), m2 = r2 / p;
  const double a = -std::log(m1);
  const double period = ts_ * y_;
  const double sigma = std::clamp(std::sqrt(a / 2.0) / (kPi * period), floorHz_ / std::numbers::sqrt2, fdMax_ / 2.0);
  const double x = kTwoPi * classicalHz * period;
  const double c1 = std::cyl_bessel_j(0.0, x) - m1, c2 = std::cyl_bessel_j(0.0, 2.0 * x) - m2;
  const double g2 = std::exp(-4.0 * a) - m2;
  if (!(g2 * g2 < c1 * c1 + c2 * c2 + kAmbiguousFit)) return false;
  sigmaHz = sigma;
  return true;
}

bool DopplerTracker::gaussianFitsBetter(double pilotSnr, double classicalHz, double sigmaHz,
                                          const std::vector<std::complex<double>>& corr) const {
  // Each model's correlation at one and two periods against the pilots' (over P, the channel's
  // power without the noise): the one nearer by the squared differences.
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  lagValues(corr, r0, r1, r2);
  const double q = positiveFinite(pilotSnr) ? pilotSnr : 100.0;
  const double p = r0 * q / (1.0 + q);
  if (!(p > 0.0) || !std::isfinite(p)) return false;
  const double m1 = r1 / p, m2 = r2 / p;
  const double period = ts_ * y_;
  const double x = kTwoPi * classicalHz * period;
  const double c1 = std::cyl_bessel_j(0.0, x) - m1, c2 = std::cyl_bessel_j(0.0, 2.0 * x) - m2;
  const double a = 2.0 * (kPi * sigmaHz * period) * (kPi * sigmaHz * period);
  const double g1 = std::exp(-a) - m1, g2 = std::exp(-4.0 * a) - m2;
  return g1 * g1 + g2 * g2 < c1 * c1 + c2 * c2;
}

// Each carrier's pilots sample the channel every period T: they follow the classical spectrum up
// to fd = 1 / (2 T) (x = 2 pi fd T = pi; 50 Hz in mode E). Above it the reading of
// classicalDopplerHz is no measurement: the correlation at T falls below J0(pi) from 50 to 72 Hz
// (the reading sticks at its limit), which no Doppler within the limit gives, and comes back up
// through the values of 25 to 50 Hz from 72 to 110 Hz (read as those). There the pair of
// correlations, J0(x) and J0(2 x) of the pilots' power, lies on the curve's part beyond x = pi
// (taken out to 110 Hz in mode E, where J0(x) tops its next maximum), not on the part below it:
// the Doppler is beyond the limit where the pair lies clearly off the part below and the part
// beyond comes clearly nearer. Near 85 Hz the part beyond passes within 0.04 of the pair of
// 40 Hz: the two are not told apart there, and the reading stays a number.
bool DopplerTracker::beyondPilotLimit(double pilotSnr) const {
  if (lags_ < 3) return false;
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  lagValues(lagCorr_, r0, r1, r2);
  if (!(r0 > 0.0) || !std::isfinite(r1) || !std::isfinite(r2)) return false;
  const double q = positiveFinite(pilotSnr) ? pilotSnr : 100.0;
  const double p = r0 * q / (1.0 + q);
  const double c1 = r1 / p, c2 = r2 / p;
  if (c1 < std::cyl_bessel_j(0.0, kPi)) return true;
  constexpr int kSteps = 150;                   // x in steps of pi / 150: a third of a hertz in mode E
  constexpr int kLast = 2 * kSteps + kSteps / 5;  // the part beyond out to x = 2.2 pi
  double below = std::numeric_limits<double>::infinity(), beyond = below;
  for (int i = 0; i <= kLast; ++i) {
    const double x = kPi * i / kSteps;
    const double e1 = c1 - std::cyl_bessel_j(0.0, x), e2 = c2 - std::cyl_bessel_j(0.0, 2.0 * x);
    double& nearest = i <= kSteps ? below : beyond;
    nearest = std::min(nearest, e1 * e1 + e2 * e2);
  }
  // Squared distances: more than kBeyondOff off the part below (the correlations' own scatter
  // over their averaging stays within about that), and the part beyond at less than half that.
  return below > kBeyondOff * kBeyondOff && beyond < 0.25 * below;
}

}  // namespace drm::rx
