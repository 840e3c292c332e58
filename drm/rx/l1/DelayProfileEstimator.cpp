#include "drm/rx/l1/DelayProfileEstimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/Numeric.h"
#include "common/Fft.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {
using mivo::math::kTwoPi;
constexpr double kHoldMargin = 1.15;  // a new window position must beat the old one by 15 %
// Sample-clock fit: its window (the time constant of its forgetting), the least it spans before
// it corrects, how often it corrects and the least change it makes, and the symbols between the
// resampler and the delay estimate beyond the estimator's latency.
constexpr double kClockWindowS = 20.0;
constexpr double kFirstClockS = 8.0;
constexpr double kClockIntervalS = 1.0;
constexpr double kClockDeadbandHz = 0.1;
// The largest move of the channel's mean delay from one symbol taken to the next that the clock
// fit takes for walk, samples: a clock 1000 ppm off walks 1.3 samples a symbol, the Kuwait recording's
// mean delay moved by 0.15 at most. A symbol cut from a burst, or one whose pilots the channel
// estimate still averages with the burst's, moves it by tens of samples either way, and their sum
// stays in the walk as a step (200 ms replacing the Kuwait recording: 145 samples, which pulled
// the fit to 150 ppm off in the following seconds).
constexpr double kMaxWalkStep = 2.0;
// Below that, the bound is this many times the RMS of the moves (taken ones counted over a
// second, those left out over five, each at most at the bound), at least kMinWalkStep: the moves
// on the Kuwait recording are some 0.01 samples, those of its symbols next to a burst 0.15 to 2.
constexpr double kWalkStepSpread = 8.0;
constexpr double kMinWalkStep = 0.1;
// Symbols left out after one beyond that bound, seconds.
constexpr double kWalkSettleS = 0.5;
// After a fault, with the offset a fit confirmed before still in effect, the fit corrects by at
// most this much a second (about 2 ppm at 48 kHz): what remains of a fault's pull after the step
// above is spread over seconds instead of taken at once.
constexpr double kKnownClockStepHz = 0.1;
// A symbol's strongest impulse-response bin over the mean bin, below which it is taken for noise.
constexpr double kNoisePeak = 8.0;
constexpr int kClockQueueSymbols = 3;
using mivo::math::finiteOr0;
}  // namespace

TrackerGeometry trackerGeometry(const SuperframeLayout& l) {
  const RobustnessModeParams& mode = robustnessModeParams(l.mode);
  return TrackerGeometry{.sampleRate = l.sampleRate,
                         .fftSize = l.fftSize,
                         .symbolSamples = l.symbolSamples,
                         .guardNumerator = mode.guardNumerator,
                         .guardDenominator = mode.guardDenominator,
                         .carriers = l.carrierCount,
                         .pilotColumns = l.pilotColumns,
                         .pilotSpacing = l.gainSpacingCarriers,
                         .firstBin = l.firstBin};
}

DelayProfileEstimator::DelayProfileEstimator() = default;
DelayProfileEstimator::~DelayProfileEstimator() = default;

bool DelayProfileEstimator::configure(const TrackerGeometry& g, int m) {
  configured_ = false;
  if (g.sampleRate <= 0 || g.fftSize <= 0 || g.fftSize > 65536 || g.symbolSamples < g.fftSize ||
      g.symbolSamples > 2 * g.fftSize || g.guardNumerator < 0 || g.guardDenominator <= 0 ||
      g.guardDenominator < g.guardNumerator || g.carriers <= 0 || g.carriers > g.fftSize ||
      g.pilotColumns <= 0 || g.pilotColumns > g.carriers || g.pilotSpacing <= 0 || m <= 0 || m > 64)
    return false;
  const long long s30 = static_cast<long long>(30.0 * g.sampleRate / g.symbolSamples);
  const long long s4 = static_cast<long long>(4.0 * g.sampleRate / g.symbolSamples);
  if (s30 < 2 || s30 > 1048576 || s4 - m < 2) return false;

  g_ = g;
  m_ = m;
  a_ = g.pilotColumns;
  l_ = static_cast<double>(g.guardNumerator) * g.carriers / g.guardDenominator;
  lw_ = static_cast<int>(std::ceil(l_));
  offset_ = static_cast<int>(std::floor(l_)) > a_
                ? a_ - 1
                : static_cast<int>(std::floor(std::ceil((a_ - l_) / 2.0) + l_));
  v_ = std::exp(-static_cast<double>(g.symbolSamples) / (0.25 * g.sampleRate));
  s4_ = static_cast<int>(s4);
  s30_ = static_cast<int>(s30 < 3 ? 2 : s30);
  q_ = static_cast<double>(g.carriers) * g.symbolSamples / g.fftSize;
  window_.assign(static_cast<std::size_t>(a_), 1.0);
  if (a_ > 1)
    for (int j = 0; j <= (a_ - 1) / 2; ++j) {
      const double w = 0.54 - 0.46 * std::cos(kTwoPi * j / (a_ - 1));
      window_[j] = w;
      window_[a_ - 1 - j] = w;
    }
  shifts_.assign(static_cast<std::size_t>(m), 0);
  shiftRemainder_ = 0.0;
  h_.assign(static_cast<std::size_t>(a_), 0.0);
  t_.assign(static_cast<std::size_t>(a_), 0.0);
  floor_.assign(static_cast<std::size_t>(a_), 0.0);
  prevWindowed_.assign(static_cast<std::size_t>(a_), {});
  work_.assign(static_cast<std::size_t>(a_), {});
  current_.assign(static_cast<std::size_t>(a_), {});
  previous_.assign(static_cast<std::size_t>(a_), {});
  power_ = difference_ = 0.0;
  prevPosition_ = -1;
  pending_.assign(static_cast<std::size_t>(m - 1), 0.0);
  correctionRemainder_ = 0.0;
  cumulativeShift_ = 0;
  peakRing_.assign(static_cast<std::size_t>(s30_), 0);
  peakFraction_.assign(static_cast<std::size_t>(s30_), 0.0);
  peakWrite_ = 0;
  peakOffset_ = 0;
  lastStep_ = 0;
  countdown_ = s4_;
  s2_ = s4_ / 2;
  updates_ = 0;
  symbolsPerSecond_ = static_cast<double>(g.sampleRate) / g.symbolSamples;
  clockConfirmed_ = false;
  restartClockFit();
  if (!fft_ || fft_->size() != a_) fft_ = std::make_unique<mivo::Fft>(a_, mivo::Fft::ComplexDouble);
  configured_ = true;
  return true;
}

double DelayProfileEstimator::windowEnergy(int k) const {
  double e = 0.0;
  if (k >= 0 && k + lw_ <= a_) {
    // The usual case: the window does not wrap, so no index needs reducing.
    const double* t = t_.data() + k;
    for (int i = 0; i < lw_; ++i) e += t[i];
    return e;
  }
  for (int i = 0; i < lw_; ++i) e += t_[static_cast<std::size_t>((k + i) % a_)];
  return e;
}

int DelayProfileEstimator::advanceShifts(int timingShift) {
  // The shift that belongs to the target symbol, m - 1 symbols back.
  // Fixed-length window slid in place: no allocation per symbol.
  if (!shifts_.empty()) {
    std::rotate(shifts_.begin(), shifts_.begin() + 1, shifts_.end());
    shifts_.back() = timingShift;
  }
  return shifts_.empty() ? timingShift : shifts_.front();
}

long long DelayProfileEstimator::keepProfileInPlace(int sOld) {
  const int a = a_;
  // Keep the smoothed profile in place on the delay axis across timing shifts.
  const double gshift = shiftRemainder_ - static_cast<double>(g_.carriers) * sOld / g_.fftSize;
  const long long r = static_cast<long long>(std::floor(gshift + 0.5));
  shiftRemainder_ = gshift - static_cast<double>(r);
  const long long rr = gshift < 0.0 ? r + a : r;
  if (rr > 0 && rr < a) std::rotate(h_.begin(), h_.begin() + rr, h_.end());
  return r;
}

void DelayProfileEstimator::transformPilots(std::span<const std::complex<double>> pilots, int sOld) {
  const int a = a_;
  for (int j = 0; j < a; ++j) {
    const std::complex<double> p = pilots[static_cast<std::size_t>(j)];
    const bool finite = std::isfinite(p.real()) && std::isfinite(p.imag());
    work_[j] = finite ? window_[j] * p : std::complex<double>{};
  }
  // Previous impulse response, moved by the target symbol's timing shift.
  std::vector<std::complex<double>>& prevIn = prevWindowed_;
  if (sOld != 0)
    for (int j = 0; j < a; ++j)
      prevIn[j] *= std::polar(1.0, -kTwoPi * sOld * (static_cast<double>(g_.pilotSpacing) * j + g_.firstBin) /
                                       g_.fftSize);
  fft_->inverse(prevIn, previous_);
  fft_->inverse(work_, current_);
}

bool DelayProfileEstimator::holdOnNoise(long long r, const DelayTrackResult& previous, DelayTrackResult& result) {
  const int a = a_;
  // Noise in place of the signal (a stretch of garbage upstream, a burst) would fill the averaged
  // profile with its flat floor, which then walks the timing window for seconds after the signal
  // is back, and turn the clock walk's phase step at random by tens of samples a symbol. The
  // channel's impulse response gathers its energy in a few paths, noise spreads it over every
  // delay (its strongest bin stands some ln(a) above the mean): a symbol whose strongest bin
  // stands less than kNoisePeak above the mean leaves the profile, the window, the timing and
  // the clock walk as they are.
  double peak = 0.0, sum = 0.0;
  for (int j = 0; j < a; ++j) {
    const double p = std::norm(current_[j]);
    peak = std::max(peak, p);
    sum += p;
  }
  if (sum > 0.0 && std::isfinite(sum) && peak * a < kNoisePeak * sum) {
    prevWindowed_ = work_;
    cumulativeShift_ += r;
    havePhase_ = false;
    // The clock walk starts again once the channel estimate no longer holds the noise's pilots.
    quiet_ = static_cast<int>(kWalkSettleS * symbolsPerSecond_);
    result.placement = previous.placement;
    result.drift = drift_;
    return true;
  }
  return false;
}

void DelayProfileEstimator::averageProfile() {
  const int a = a_;
  const double scale = 1.0 / a;
  prevWindowed_ = work_;
  double power = 0.0, diff = 0.0;
  for (int j = 0; j < a; ++j) {
    current_[j] *= scale;
    previous_[j] *= scale;
    const double p = std::norm(current_[j]);
    h_[j] = v_ * h_[j] + (1.0 - v_) * p;
    power += p;
    diff += std::norm(current_[j] - previous_[j]);
  }
  power_ = power;
  difference_ = diff;
  for (int k = 0; k < a; ++k) t_[k] = h_[static_cast<std::size_t>((k + offset_) % a)];
}

int DelayProfileEstimator::placeTimingWindow() {
  const int a = a_;
  // Timing window: the guard-length window with the most energy.
  const double dt = (a - 1) - l_;
  int f = 0;
  double best = 0.0;
  for (int k = 0; k < dt; ++k) {
    const double e = windowEnergy(k);
    if (k == 0 || e > best) {
      best = e;
      f = k;
    }
  }
  if (dt <= 0.0) {
    f = 0;
    best = 0.0;
  }
  if (plateau_ > 0.0 && best > 0.0) {
    const double thr = (1.0 - plateau_) * best;
    int lo = f, hi = f;
    while (lo - 1 >= 0 && windowEnergy(lo - 1) >= thr) --lo;
    while (hi + 1 < dt && windowEnergy(hi + 1) >= thr) ++hi;
    f = (lo + hi) / 2;
  } else if (!holdOff_ && prevPosition_ >= 0 && prevPosition_ < dt && prevPosition_ != f &&
             best < kHoldMargin * windowEnergy(prevPosition_)) {
    f = prevPosition_;
  }
  prevPosition_ = f;
  return f;
}

void DelayProfileEstimator::trackTiming(int f, DelayTrackResult& result) {
  const int a = a_;
  const double n = pending_.empty() ? 0.0 : pending_.front();
  const double err = -static_cast<double>(g_.fftSize) * (offset_ + f - a) / g_.carriers - n;
  const double y = (restarted_ ? 0.04 : 0.02) * err + correctionRemainder_;
  const double c = std::trunc(y);
  correctionRemainder_ = y - c;
  drift_ = std::clamp(0.9 * drift_ + 0.15 * 0.1 * err, -4.0, 4.0);
  if (!pending_.empty()) {
    std::rotate(pending_.begin(), pending_.begin() + 1, pending_.end());
    pending_.back() = 0.0;
    for (double& p : pending_) p += c;
  }
  result.timingError = err;
  result.timingCorrection = static_cast<std::int32_t>(-c);
  result.correctionValid = true;
}

int DelayProfileEstimator::trackStrongestPath(long long r, DelayTrackResult& result) {
  const int a = a_;
  // Track of the strongest path, for the sample-clock offset.
  const int cp = static_cast<int>(std::max_element(t_.begin(), t_.end()) - t_.begin());
  double frac = 0.0;
  {
    const double y0 = t_[static_cast<std::size_t>((cp - 1 + a) % a)], y1 = t_[static_cast<std::size_t>(cp)],
                 y2 = t_[static_cast<std::size_t>((cp + 1) % a)];
    const double den = y0 - 2.0 * y1 + y2;
    if (den < 0.0 && std::isfinite(den)) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
  }
  cumulativeShift_ += r;
  const std::int64_t pos = cumulativeShift_ + cp;
  const int written = peakWrite_;
  const int before = (written - 1 + s30_) % s30_;
  peakRing_[written] = pos - peakOffset_;
  peakFraction_[static_cast<std::size_t>(written)] = frac;
  peakWrite_ = (peakWrite_ + 1) % s30_;
  const std::int64_t step = peakRing_[before] + peakOffset_ - pos;
  // A jump of the peak (another path became the strongest) does not move the track. A step of a
  // bin or two does: with the place between bins the track is continuous, so a peak that wavers
  // between two bins no longer walks it.
  if (std::llabs(step) > 2) {
    peakOffset_ -= step;
    peakRing_[written] += step;
  }
  if (step != 0) lastStep_ = step;
  result.placement.peakBin = cp;
  return written;
}

void DelayProfileEstimator::estimateClockOnce(int written, DelayTrackResult& result) {
  if (updates_ < s30_) ++updates_;
  if (countdown_ > 0) {
    --countdown_;
  } else if (restarted_) {
    const int p = std::min(s4_, updates_) - m_;
    result.clockOffsetHz = 0.0;
    if (p >= 2 && s30_ >= p) {
      // The walk's slope by least squares over the last p symbols: the end points alone carry
      // the wavering of a fading path.
      double sxy = 0.0;
      const double xm = 0.5 * (p - 1);
      for (int i = 0; i < p; ++i) {
        const auto e = static_cast<std::size_t>((written - (p - 1) + i + s30_ * 2) % s30_);
        const double y = static_cast<double>(peakRing_[e]) + peakFraction_[e];
        sxy += (i - xm) * y;
      }
      const double sxx = static_cast<double>(p) * (static_cast<double>(p) * p - 1.0) / 12.0;
      const double slope = sxy / sxx;
      const double rho = slope / q_;
      result.clockOffsetHz = finiteOr0((1.0 - 1.0 / (rho + 1.0)) * g_.sampleRate);
      // A quarter of a bin of walk: the place between bins is known to about that.
      result.clockResolutionHz =
          std::fabs((1.0 - 1.0 / (0.25 / ((p - 1) * q_) + 1.0)) * g_.sampleRate);
    }
    result.clockClass = std::fabs(result.clockOffsetHz) > 2.0 * result.clockResolutionHz ? 2 : 1;
    // A confirmed offset in effect: two seconds of walk would only add their wavering to it.
    if (clockKnown_) {
      result.clockOffsetHz = 0.0;
      result.clockClass = 1;
    }
    std::fill(peakRing_.begin(), peakRing_.end(), 0);
    std::fill(peakFraction_.begin(), peakFraction_.end(), 0.0);
    peakOffset_ = 0;
    cumulativeShift_ = 0;
    restarted_ = false;
  }
}

void DelayProfileEstimator::placeDelayWindow(DelayTrackResult& result) {
  const int a = a_;
  // Noise floor and the delay window that holds the excess energy.
  for (int k = 0; k < a; ++k) floor_[k] = rawFloor_ ? t_[k] : 0.5 * (t_[k] + t_[(k + 1) % a]);
  const int lowest = std::min(a, 9);
  std::partial_sort(floor_.begin(), floor_.begin() + lowest, floor_.end());
  double floorSum = 0.0;
  for (int i = 0; i < lowest; ++i) floorSum += floor_[i];
  const double perBin = 0.4 * floorSum;
  double total = 0.0;
  for (double v : t_) total += v;
  const double excess = std::max(0.0, total - a * perBin);
  int u = a - 1;
  double acc = 0.0;
  for (int k = 0; k < a; ++k) {
    if (acc > excess) {
      u = k;
      break;
    }
    acc += t_[k] - perBin;
  }
  int vIdx = 0;
  acc = 0.0;
  for (int k = a - 1; k >= 0; --k) {
    if (acc > excess) {
      vIdx = k;
      break;
    }
    acc += t_[k] - perBin;
  }
  const int vStart = u < vIdx ? 0 : vIdx;
  result.placement.windowStart = offset_ + vStart - a;
  result.placement.windowLength = (u < vIdx ? a - 1 : u) - vStart;
}

void DelayProfileEstimator::update(std::span<const std::complex<double>> pilots, int timingShift,
                                   DelayTrackResult& result) {
  const DelayTrackResult previous = result;
  result = DelayTrackResult{};
  if (!configured_ || pilots.size() < static_cast<std::size_t>(a_)) {
    result.drift = drift_;
    return;
  }
  const int sOld = advanceShifts(timingShift);
  const long long r = keepProfileInPlace(sOld);
  transformPilots(pilots, sOld);
  if (holdOnNoise(r, previous, result)) return;
  averageProfile();
  const int f = placeTimingWindow();
  result.placement.windowPosition = f;
  if (timingTracking_) trackTiming(f, result);
  result.drift = drift_;
  const int written = trackStrongestPath(r, result);
  estimateClockOnce(written, result);
  if (result.clockClass == 2) noteClockCorrection(result.clockOffsetHz);
  if (clockTracking_) trackClock(sOld, result);
  placeDelayWindow(result);
}

void DelayProfileEstimator::restartClockFit() {
  fit_ = ClockFit{};
  havePhase_ = false;
  heldShift_ = 0;
  leftOut_ = quiet_ = 0;
  walkSpread_ = kMaxWalkStep * kMaxWalkStep / (kWalkStepSpread * kWalkStepSpread);
  meanDelay_ = 0.0;
  openLoop_ = 0.0;
}

void DelayProfileEstimator::markRestart(bool clockKnown) {
  restarted_ = true;
  clockKnown_ = clockKnown;
  countdown_ = std::min(countdown_, std::max(0, s2_ - updates_));
  clockActive_ = true;
  clockConfirmed_ = false;
  applied_ = 0.0;
  effective_ = 0.0;
  pendingClock_.clear();
  restartClockFit();
}

void DelayProfileEstimator::noteClockCorrection(double hz) {
  if (!clockActive_) return;
  applied_ += hz;
  pendingClock_.emplace_back(clockUpdates_ + m_ + kClockQueueSymbols, hz);
}

// The sample clock refined from the slow walk of the channel's mean delay (modes A to D, after
// the one-shot estimate). The phase step between neighbouring pilot columns, summed over the
// band, gives the power-weighted mean delay of the channel, not quantised to profile bins. Its
// walk, with the symbol timing's own shifts taken out and the corrections already made added back
// (as if the resampling ratio had never changed), is fitted by least squares over a window that
// grows to about twenty seconds; from eight seconds after tracking starts, every second, the
// correction is set to the fit. In a narrow channel a fading echo that the band cannot resolve
// makes the mean delay (and the strongest path alike) waver by samples over seconds: one
// estimate from two seconds of walk can be off by a hertz or more, the growing fit averages the
// wavering out.
void DelayProfileEstimator::trackClock(int timingShift, DelayTrackResult& result) {
  if (!clockActive_) return;
  ++fit_.updates;
  // Corrections reach the symbols seen here after the estimator's latency and the input queues.
  while (!pendingClock_.empty() && pendingClock_.front().first <= clockUpdates_) {
    effective_ += pendingClock_.front().second;
    pendingClock_.erase(pendingClock_.begin());
  }
  ++clockUpdates_;
  std::complex<double> r{};
  for (int j = 0; j + 1 < a_; ++j)
    r += work_[static_cast<std::size_t>(j + 1)] * std::conj(work_[static_cast<std::size_t>(j)]);
  const double perHz = static_cast<double>(g_.symbolSamples) / g_.sampleRate;  // samples per symbol
  openLoop_ += effective_ * perHz;
  if (!(std::abs(r) > 0.0) || !std::isfinite(std::abs(r))) return;
  const double arg = std::arg(r);
  const double toSamples = static_cast<double>(g_.fftSize) / (kTwoPi * g_.pilotSpacing);
  if (havePhase_) {
    // A cut moved by s samples moves every path by s: not part of the walk.
    heldShift_ += timingShift;
    const double move =
        toSamples * std::remainder(arg - lastArg_ + static_cast<double>(heldShift_) / toSamples, kTwoPi);
    // The walk goes from one symbol taken to the next, so what is taken sums to the move between
    // the first and the last taken, whatever the symbols left out did. A symbol whose move lies
    // beyond the bound is left out (the one-period slips of the unwrapped phase came from such
    // symbols), and so are those of the half second after it, whose pilots the channel estimate
    // still averages with it (after 200 ms of burst on the Kuwait recording they pulled the fit
    // by 5 ppm). Left out for longer, the walk goes on from the symbol then (the mean delay
    // itself jumped, another path grown strongest), without the jump.
    const int settle = static_cast<int>(kWalkSettleS * symbolsPerSecond_);
    const double bound = std::clamp(kWalkStepSpread * std::sqrt(walkSpread_), kMinWalkStep, kMaxWalkStep);
    const bool within = std::fabs(move) <= bound;
    walkSpread_ += (std::min(move * move, bound * bound) - walkSpread_) / ((within ? 1.0 : 5.0) * symbolsPerSecond_);
    if (!within) {
      quiet_ = settle;
    } else if (quiet_ > 0) {
      --quiet_;
    }
    if (within && quiet_ == 0) {
      meanDelay_ -= move;
    } else if (++leftOut_ <= symbolsPerSecond_ + settle) {
      return;
    } else {
      quiet_ = 0;
    }
  } else if (quiet_ > 0) {
    --quiet_;
    return;
  }
  lastArg_ = arg;
  heldShift_ = 0;
  leftOut_ = 0;
  havePhase_ = true;

  ClockFit& f = fit_;
  const double lambda = std::exp(-1.0 / (kClockWindowS * symbolsPerSecond_));
  const double x = static_cast<double>(f.updates), y = meanDelay_ + openLoop_;
  f.w = lambda * f.w + 1.0;
  f.sx = lambda * f.sx + x;
  f.sy = lambda * f.sy + y;
  f.sxx = lambda * f.sxx + x * x;
  f.sxy = lambda * f.sxy + x * y;
  f.syy = lambda * f.syy + y * y;
  ++f.count;
  const int interval = std::max(8, static_cast<int>(kClockIntervalS * symbolsPerSecond_));
  // With a confirmed offset in effect nothing is urgent: the fit spans its whole window first (a
  // fading channel's eight seconds of walk can be a few ppm off).
  const double first = clockKnown_ ? kClockWindowS : kFirstClockS;
  if (f.count < first * symbolsPerSecond_ || f.count % interval != 0 || result.clockClass != 0) return;
  // Centred sums: the symbol count grows without bound.
  const double mx = f.sx / f.w, my = f.sy / f.w;
  const double vxx = f.sxx / f.w - mx * mx, vxy = f.sxy / f.w - mx * my, vyy = f.syy / f.w - my * my;
  if (!(vxx > 0.0)) return;
  const double slope = vxy / vxx;  // samples per symbol
  const double rho = slope / g_.symbolSamples;
  const double estimate = finiteOr0((1.0 - 1.0 / (rho + 1.0)) * g_.sampleRate);
  const double residual = std::max(0.0, vyy - slope * vxy);
  const double slopeError = std::sqrt(residual / (vxx * std::max(1.0, f.w - 2.0)));
  // Changes smaller than the fit's wavering in a narrow channel are not worth making.
  if (std::fabs(estimate - applied_) < kClockDeadbandHz) {
    clockConfirmed_ = true;
    return;
  }
  clockConfirmed_ = false;
  result.clockOffsetHz = estimate - applied_;
  if (clockKnown_) result.clockOffsetHz = std::clamp(result.clockOffsetHz, -kKnownClockStepHz, kKnownClockStepHz);
  result.clockResolutionHz = finiteOr0(slopeError / perHz);
  result.clockClass = 2;
  noteClockCorrection(result.clockOffsetHz);
}

void DelayProfileEstimator::delayWindow(double& ms90, double& ms95, double& ms99) const {
  ms90 = ms95 = ms99 = 0.0;
  if (!configured_) return;
  const int a = a_;
  double total = 0.0;
  for (double v : t_) total += v;
  auto fromLeft = [&](double fraction) {
    double acc = 0.0;
    int i = 0;
    while (i < a && acc < fraction * total) acc += t_[i++];
    return i;
  };
  auto fromRight = [&](double fraction) {
    double acc = 0.0;
    int j = a - 1;
    while (j >= 0 && acc < fraction * total) acc += t_[j--];
    return j;
  };
  const double bin = 1000.0 * g_.fftSize / (static_cast<double>(g_.sampleRate) * a * g_.pilotSpacing);
  auto clampMs = [](double v) { return std::clamp(v, -9.9, 9.9); };
  ms99 = clampMs((fromRight(0.005) - fromLeft(0.005)) * bin);
  ms95 = clampMs((fromRight(0.025) - fromLeft(0.025)) * bin);
  ms90 = clampMs((fromRight(0.05) - fromLeft(0.05)) * bin);
}

double DelayProfileEstimator::dopplerHz() const {
  if (!configured_ || !(power_ > 0.0)) return 0.0;
  return std::sqrt(difference_ / power_) / (std::numbers::pi * g_.symbolSamples / g_.sampleRate);
}

int DelayProfileEstimator::profileDb(std::span<double> values, double& firstMs, double& lastMs) const {
  if (!configured_ || values.size() < static_cast<std::size_t>(a_)) return 0;
  const int a = a_;
  const int z = static_cast<int>(std::floor((a - l_) / 2.0));
  for (int i = 0; i < a; ++i) {
    const double v = h_[static_cast<std::size_t>(((i - z) % a + a) % a)];
    values[i] = v > 0.0 ? 10.0 * std::log10(v) : -200.0;
  }
  const double bin = static_cast<double>(g_.fftSize) / (static_cast<double>(g_.sampleRate) * a) * 1000.0 /
                     g_.pilotSpacing;
  firstMs = -z * bin;
  lastMs = (a - 1) * bin + firstMs;
  return a;
}

int DelayProfileEstimator::profileLinear(std::span<double> values, int& zero) const {
  if (!configured_ || values.size() < static_cast<std::size_t>(a_)) return 0;
  const int a = a_;
  const int z = static_cast<int>(std::floor((a - l_) / 2.0));
  for (int i = 0; i < a; ++i) {
    const double v = h_[static_cast<std::size_t>(((i - z) % a + a) % a)];
    values[i] = v > 0.0 ? v : 0.0;
  }
  zero = z;
  return a;
}

namespace l1 {

void TrackerAdapter::configure(int depth) {
  estimator_.configure(geometry_, depth);
  valid_ = false;
  db_.assign(static_cast<std::size_t>(std::max(0, geometry_.pilotColumns)), 0.0);
}

void TrackerAdapter::update(const std::complex<double>* pilots, int count, int timingShift, double& length,
                            double& start) {
  length = 0.0;
  start = 0.0;
  if (pilots == nullptr || count != geometry_.pilotColumns) return;
  estimator_.update(std::span<const std::complex<double>>(pilots, static_cast<std::size_t>(count)), timingShift,
                    result_);
  int c = static_cast<int>(result_.placement.windowStart);
  int e = c + static_cast<int>(result_.placement.windowLength);
  if (narrowing_) narrowWindow(c, e);
  length = e - c;
  start = c;
  fresh_ = true;
  valid_ = true;
}

int TrackerAdapter::delayProfile(double* power, int capacity, int& zero) const {
  zero = 0;
  if (power == nullptr || capacity < geometry_.pilotColumns || geometry_.pilotColumns < 2) return 0;
  // Linear as averaged: the channel estimator reads it every symbol.
  const int n = estimator_.profileLinear(std::span<double>(power, static_cast<std::size_t>(capacity)), zero);
  return n < 2 ? 0 : n;
}

void TrackerAdapter::narrowWindow(int& c, int& e) {
  if (c >= e) return;
  double first = 0.0, last = 0.0;
  const int n = estimator_.profileDb(db_, first, last);
  if (n < 2) return;
  const double binWidth = (last - first) / (n - 1);
  if (!(binWidth > 0.0)) return;
  const int z = static_cast<int>(std::lround(-first / binWidth));
  auto level = [&](int delay) { return db_[static_cast<std::size_t>(((z + delay) % n + n) % n)]; };
  double strongest = level(c);
  for (int d = c; d <= e; ++d) strongest = std::max(strongest, level(d));
  int lo = e, hi = c;
  for (int d = c; d <= e; ++d)
    if (level(d) >= strongest - 20.0) {
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  const int nc = std::max(c, lo - 2), ne = std::min(e, hi + 2);
  if (nc < ne) {
    c = nc;
    e = ne;
  }
}

}  // namespace l1
}  // namespace drm::rx
