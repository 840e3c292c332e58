// The interpolation of the channel estimate in time: each pilot column's gain pilots, held over the
// last taps of pilot periods, filtered to the symbol the estimate is for by a Wiener filter for
// the Doppler spectrum read.
#include "drm/rx/l1/TimeInterpolator.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/Numeric.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {

using mivo::math::kTwoPi;
using mivo::math::kNaN;

bool finiteProduct(std::complex<double> v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

void TimeInterpolator::configure(const CellGrid& grid, int columns, int spacing, int spacingSymbols, int taps,
                                 int lags, int latency, int firstGainSymbol, double symbolSeconds,
                                 const Options& options) {
  grid_ = &grid;
  a_ = columns;
  x_ = spacing;
  y_ = spacingSymbols;
  c_ = taps;
  lags_ = lags;
  delta_ = latency;
  sg_ = firstGainSymbol;
  ts_ = symbolSeconds;
  cfg_ = options;
  const int a = a_, y = y_;
  history_.assign(static_cast<std::size_t>(a) * c_, {1.0, 0.0});
  ageShift_.assign(static_cast<std::size_t>(y) * c_, 0);
  heldPhase_.assign(static_cast<std::size_t>(y) * c_, 0.0);
  wt_.assign(static_cast<std::size_t>(y) * c_, 0.0);
  solver_ = ToeplitzSolver(c_);
  scratchR_.assign(static_cast<std::size_t>(c_), 0.0);
  scratchB_.assign(static_cast<std::size_t>(c_), 0.0);
  scratchX_.assign(static_cast<std::size_t>(c_), 0.0);
}

void TimeInterpolator::keepInitial() {
  initialWt_ = wt_;
  initialMmse_ = mmseT_;
}

void TimeInterpolator::reset() {
  std::fill(history_.begin(), history_.end(), std::complex<double>{1.0, 0.0});
  std::fill(ageShift_.begin(), ageShift_.end(), 0);
  std::fill(heldPhase_.begin(), heldPhase_.end(), 0.0);
  wt_ = initialWt_;
  mmseT_ = initialMmse_;
}

void TimeInterpolator::limitMmse(double q) {
  if (std::isfinite(q) && q > 1.0 / mmseT_) mmseT_ = 1.0 / q;
}

void TimeInterpolator::updateTimeDirection(const std::complex<double>* cells, int symbolIndex, int shift, double phase,
                                           double held, DopplerTracker& doppler, std::vector<std::complex<double>>& p) {
  const std::complex<double> back = cfg_.undoCommonPhase ? std::polar(1.0, phase) : std::complex<double>(1.0, 0.0);
  for (int age = static_cast<int>(ageShift_.size()) - 1; age >= 1; --age) {
    ageShift_[age] = ageShift_[age - 1] + shift;
    heldPhase_[age] = heldPhase_[age - 1];
  }
  ageShift_[0] = 0;
  heldPhase_[0] = held;
  const std::int64_t c = ageShift_[static_cast<std::size_t>(delta_)];
  // The phase the trend held out between a pilot and the same carrier's lags ago, one turn per lag.
  std::array<std::complex<double>, 3> heldTurn{1.0, 1.0, 1.0};
  if (cfg_.undoCommonPhase)
    for (int k = 0; k < lags_ && k < 3; ++k)
      heldTurn[static_cast<std::size_t>(k)] = std::polar(1.0, heldPhase_[static_cast<std::size_t>(k) * y_] - heldPhase_[0]);
  for (int i = 0; i < a_; ++i) {
    const int carrier = i * x_;
    const int bin = grid_->firstBin() + carrier;
    std::complex<double>* hist = &history_[static_cast<std::size_t>(i) * c_];
    const std::uint8_t t = type(symbolIndex, carrier);
    if (t & CellType::GainRef) {
      std::move_backward(hist, hist + c_ - 1, hist + c_);
      const std::complex<double> r = ref(symbolIndex, carrier);
      hist[0] = (r != 0.0 && finiteProduct(r)) ? cells[carrier] / r * back : std::complex<double>(kNaN, kNaN);
      for (int k = 0; k < lags_; ++k) {
        // The correlation of the channel as the mixer left it: the phase the trend held out of
        // each pilot goes back (the trend follows some of the fading's turn, which the Doppler
        // read must see; see trendFollows_).
        std::complex<double> prod = rotate(hist[k], ageShift_[static_cast<std::size_t>(k) * y_], bin) * std::conj(hist[0]);
        if (cfg_.undoCommonPhase) prod *= heldTurn[static_cast<std::size_t>(k)];
        if (finiteProduct(prod)) doppler.enter(k, prod);
      }
    }
    if (t != CellType::Unused) {
      int v = (symbolIndex - sg_ - i) % y_;
      if (v < 0) v += y_;
      std::complex<double> acc{};
      for (int j = 0; j < c_; ++j) {
        const std::int64_t diff = ageShift_[static_cast<std::size_t>(v + j * y_)] - c;
        acc += wt_[static_cast<std::size_t>(v) * c_ + j] * rotate(hist[j], diff, bin);
      }
      p[i] = acc;
    } else {
      p[i] = 0.0;
    }
  }
}

// Modes A-D: the time filter's weights sum to at most one. Designed for a channel that moves at a
// high SNR, they sum above it (the correlation bends down within the span: 1.03 for the classical
// spectrum of 0.6 Hz over mode D's nine pilots at 16 dB, 1.036 for 0.4 Hz over mode A's five);
// where the channel stands still the estimate then comes out that much too large and the cells
// that much too small (0.98 of their scale at 16 dB in white noise), which 64-QAM's outer points
// do not stand, while the readouts' MER read them 0.3 to 0.6 dB better than the true channel
// does. White noise at 16 dB (15 dB in mode A), 64-QAM, eight seeds of 40 s, audio frames of
// 7440: mode A 5739, B 7409, C 7030, D 5698; with the sum held to one 6161, 7430, 7182, 6208.
// (The frequency filter's weights, designed for a delay window wider than the paths in it, sum
// above one too: held to one they gave mode A 6272 more, but cost 1.8 M instructions on the
// Kuwait recording, whose filter is designed again whenever its delay window moves.)
void TimeInterpolator::capWeightSum(double* w, int n) {
  double sum = 0.0;
  for (int j = 0; j < n; ++j) sum += w[j];
  if (sum > 1.0)
    for (int j = 0; j < n; ++j) w[j] /= sum;
}

void TimeInterpolator::designTimeFilter(double snr, double f, bool gaussian) {
  const double kappa = -19.739208802178716 * ts_ * ts_ * f * f;
  const double w = kTwoPi * f * ts_;  // classical: J0(w d) at a distance of d symbols
  const bool classical = cfg_.classicalDoppler && !gaussian;
  auto rho = [&](double dist) { return classical ? std::cyl_bessel_j(0.0, w * std::abs(dist)) : std::exp(kappa * dist * dist); };
  for (int i = 0; i < c_; ++i) scratchR_[i] = rho(static_cast<double>(i * y_));
  scratchR_[0] += 1.0 / snr;
  if (!solver_.factor(scratchR_, c_)) return;
  double mmse = 0.0;
  for (int v = 0; v < y_; ++v) {
    for (int j = 0; j < c_; ++j) {
      const double dist = j * y_ + v - delta_;
      scratchB_[j] = rho(dist);
    }
    solver_.solve(scratchB_, scratchX_);
    // Only where the design says the channel stands nearly still (the trend's Doppler): over noise
    // in place of the signal after a lock the design reads more, and held to one there the
    // estimate fed the delay tracker so that one timing restart came in 30 s where two or more do.
    if ((gaussian ? 2.0 * f : f) < cfg_.capSumBelowHz) capWeightSum(scratchX_.data(), c_);
    double m = 1.0;
    for (int j = 0; j < c_; ++j) {
      wt_[static_cast<std::size_t>(v) * c_ + j] = scratchX_[j];
      m -= scratchX_[j] * scratchB_[j];
    }
    mmse += m;
  }
  mmseT_ = mmse / y_;
}

}  // namespace drm::rx
