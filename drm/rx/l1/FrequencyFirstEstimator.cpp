// The frequency-first estimate of the channel (mode E at high Doppler): each symbol's own pilots
// interpolated across the band to the pilot columns, the columns then filtered in time over every
// symbol; and the delay spread read from each symbol's own pilots on the way.
#include "drm/rx/l1/FrequencyFirstEstimator.h"

#include <algorithm>
#include <cmath>

#include "common/Numeric.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {

using mivo::math::kPi;
using mivo::math::kTwoPi;
using mivo::math::kNaN;

// The frequency-first estimate (mode E): taken once the Doppler estimate reaches kFrequencyFirstHz
// (and before the first estimate), over a delay window of at most kFrequencyFirstWindow of what a
// symbol's own pilots (every 16th carrier) can tell apart (see placeWindow). Below
// 38 Hz the interpolation in time first did as well or slightly better (COST 207 sets at 30 dB,
// 18.5 to 35 Hz: MSC WMER 0.03 to 0.15 dB higher).
constexpr double kFrequencyFirstHz = 38.0;
constexpr double kFrequencyFirstWindow = 0.6;

bool finiteCell(std::complex<double> v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

bool FrequencyFirstEstimator::wanted(double fd, bool dopplerKnown) { return fd >= kFrequencyFirstHz || !dopplerKnown; }

void FrequencyFirstEstimator::reset(double fdMax) {
  spreadCorr1_ = spreadCorr2_ = 0.0;
  std::fill(ffValid_.begin(), ffValid_.end(), 0);
  ffCount_ = cumShift_ = 0;
  ffWrite_ = 0;
  lastT_ = -1.0;
  ffWinT_ = -1.0;
  // Until the Doppler is read, the time filter passes all it may.
  if (ffOk_) designTime(fdMax);
}

// The frequency-first estimate. Interpolated in time first, each carrier's pilots sample the
// channel every y symbols (mode E: 10 ms, Doppler up to 50 Hz): at 45 Hz the time filter's error
// was -16 dB at the pilot columns (COST 207 urban, 30 dB), and being the channel's own shape in
// frequency the frequency filter could not take it out (-19 dB after it, against the -17.5 dB of
// the inter-carrier interference itself). The pilots of one symbol, every x y carriers, sample
// the delay up to Tu / (x y) (140 us in mode E), far beyond a mobile channel's spread: each
// symbol's pilots are interpolated to the pilot columns first, and the columns are filtered in
// time over every symbol, which samples the Doppler up to half the symbol rate.
bool FrequencyFirstEstimator::configure(const CellGrid& grid, bool enabled, const ChannelGeometry& g) {
  grid_ = &grid;
  k_ = g.k;
  nsym_ = g.nsym;
  x_ = g.x;
  y_ = g.y;
  a_ = g.a;
  delta_ = g.delta;
  n_ = g.n;
  fs_ = g.fs;
  ts_ = g.ts;
  alpha1_ = std::exp(-1.0 / g.rs);
  ffOk_ = false;
  if (!enabled || g.unused >= 0) return false;
  ffPilots_.assign(static_cast<std::size_t>(y_), {});
  for (int s = 0; s < nsym_; ++s) {
    std::vector<int> p;
    for (int j = 0; j < k_; ++j)
      if (type(s, j) & CellType::GainRef) p.push_back(j);
    if (p.size() < 2) return false;
    for (std::size_t i = 1; i < p.size(); ++i)
      if (p[i] - p[i - 1] != x_ * y_ || p[i] % x_ != 0) return false;
    std::vector<int>& pattern = ffPilots_[static_cast<std::size_t>(s % y_)];
    if (s < y_)
      pattern = std::move(p);
    else if (pattern != p)
      return false;
  }
  ffMaxPilots_ = 0;
  for (const std::vector<int>& p : ffPilots_) ffMaxPilots_ = std::max(ffMaxPilots_, static_cast<int>(p.size()));
  ffHalf_ = delta_;
  const int span = ffHalf_ + delta_ + 1;
  ffRing_.assign(static_cast<std::size_t>(span) * a_, {});
  spreadPilots_.assign(static_cast<std::size_t>(ffMaxPilots_), {});
  profile_.assign(static_cast<std::size_t>(a_), 0.0);
  ffEntry_.assign(static_cast<std::size_t>(span), 0);
  ffFrame_.assign(static_cast<std::size_t>(span), 0);
  ffValid_.assign(static_cast<std::size_t>(span), 0);
  ffPilotRing_.assign(static_cast<std::size_t>(span) * ffMaxPilots_, {});
  ffPattern_.assign(static_cast<std::size_t>(span), 0);
  ffPhase_.assign(2 * static_cast<std::size_t>(k_) - 1, {});
  ffW_.assign(static_cast<std::size_t>(y_) * a_ * ffMaxPilots_, {});
  ffWReal_.assign(ffW_.size(), 0.0);
  ffMmseCol_.assign(static_cast<std::size_t>(y_) * a_, 1.0);
  ffWt_.assign(2 * static_cast<std::size_t>(ffHalf_) + 1, 0.0);
  ffWtPart_.assign(ffWt_.size(), 0.0);
  const int order = std::max(ffMaxPilots_, 2 * ffHalf_ + 1);
  ffSolver_ = ToeplitzSolver(ffMaxPilots_);
  ffTimeSolver_ = ToeplitzSolver(2 * ffHalf_ + 1);
  ffR_.assign(static_cast<std::size_t>(order), 0.0);
  ffB_.assign(static_cast<std::size_t>(order), 0.0);
  ffX_.assign(static_cast<std::size_t>(order), 0.0);
  ffSolved_ = false;
  ffT_ = -1.0;
  ffFd_ = ffNoise_ = -1.0;
  ffMmseA_ = 0.01;
  ffMmseB_ = 1.0;
  ffOk_ = true;
  return true;
}

void FrequencyFirstEstimator::design(double snr, double t, double s0) {
  const double eps = t / k_;
  auto rho = [eps](double dist) {
    const double a = kPi * dist * eps;
    return a == 0.0 ? 1.0 : std::sin(a) / a;
  };
  if (!(ffSolved_ && snr == ffSnr_ && t == ffT_)) {
    ffSolved_ = false;
    double mmse = 0.0;
    for (int ph = 0; ph < y_; ++ph) {
      const std::vector<int>& p = ffPilots_[static_cast<std::size_t>(ph)];
      const int np = static_cast<int>(p.size());
      for (int j = 0; j < np; ++j) ffR_[static_cast<std::size_t>(j)] = rho(static_cast<double>(j * x_ * y_));
      ffR_[0] += 1.0 / snr;
      if (!ffSolver_.factor(ffR_, np)) return;
      for (int i = 0; i < a_; ++i) {
        for (int j = 0; j < np; ++j) ffB_[static_cast<std::size_t>(j)] = rho(static_cast<double>(p[static_cast<std::size_t>(j)] - i * x_));
        ffSolver_.solve(ffB_, ffX_);
        double m = 1.0;
        for (int j = 0; j < np; ++j) {
          ffWReal_[(static_cast<std::size_t>(ph) * a_ + i) * ffMaxPilots_ + j] = ffX_[static_cast<std::size_t>(j)];
          m -= ffX_[static_cast<std::size_t>(j)] * ffB_[static_cast<std::size_t>(j)];
        }
        ffMmseCol_[static_cast<std::size_t>(ph) * a_ + i] = m;
        mmse += m;
      }
    }
    ffMmseA_ = std::clamp(mmse / (y_ * a_), 1e-6, 1.0);
    ffSnr_ = snr;
    ffT_ = t;
    ffSolved_ = true;
    ffS0_ = kNaN;
  }
  if (s0 == ffS0_) return;
  // The window's place turns each weight by its carrier distance: one phase per distance.
  const double phaseStep = kPi * (2.0 * s0 / k_ + eps);
  for (int m = 1 - k_; m < k_; ++m) ffPhase_[static_cast<std::size_t>(m + k_ - 1)] = std::polar(1.0, phaseStep * m);
  for (int ph = 0; ph < y_; ++ph) {
    const std::vector<int>& p = ffPilots_[static_cast<std::size_t>(ph)];
    for (int i = 0; i < a_; ++i)
      for (std::size_t j = 0; j < p.size(); ++j) {
        const std::size_t at = (static_cast<std::size_t>(ph) * a_ + i) * ffMaxPilots_ + j;
        ffW_[at] = ffWReal_[at] * ffPhase_[static_cast<std::size_t>(p[j] - i * x_ + k_ - 1)];
      }
  }
  ffS0_ = s0;
}

void FrequencyFirstEstimator::designTime(double fd) {
  if (fd == ffFd_ && ffMmseA_ == ffNoise_) return;
  const double w = kTwoPi * fd * ts_;
  const int n = 2 * ffHalf_ + 1;
  for (int i = 0; i < n; ++i) ffR_[static_cast<std::size_t>(i)] = std::cyl_bessel_j(0.0, w * i);
  ffR_[0] += ffMmseA_;
  if (!ffTimeSolver_.factor(ffR_, n)) return;
  for (int j = 0; j < n; ++j) ffB_[static_cast<std::size_t>(j)] = std::cyl_bessel_j(0.0, w * std::abs(j - ffHalf_));
  ffTimeSolver_.solve(ffB_, ffX_);
  double m = 1.0;
  for (int j = 0; j < n; ++j) {
    ffWt_[static_cast<std::size_t>(j)] = ffX_[static_cast<std::size_t>(j)];
    m -= ffX_[static_cast<std::size_t>(j)] * ffB_[static_cast<std::size_t>(j)];
  }
  ffMmseB_ = std::max(m, 1e-6);
  ffFd_ = fd;
  ffNoise_ = ffMmseA_;
}

void FrequencyFirstEstimator::enter(const std::complex<double>* cells, int symbolIndex, double fd, bool dopplerKnown) {
  const int span = static_cast<int>(ffValid_.size());
  const std::size_t at = static_cast<std::size_t>(ffCount_ % span);
  // Held in the timing of the symbol the estimate is for now (the delay window's).
  const std::int64_t target = ffCount_ - delta_;
  const std::int64_t frame = target >= 0 ? ffEntry_[static_cast<std::size_t>(target % span)] : cumShift_;
  ffEntry_[at] = cumShift_;
  ffFrame_[at] = frame;
  ffValid_[at] = 0;
  ++ffCount_;
  const int ph = symbolIndex % y_;
  ffPattern_[at] = ph;
  const std::vector<int>& p = ffPilots_[static_cast<std::size_t>(ph)];
  std::complex<double>* held = &ffPilotRing_[at * ffMaxPilots_];
  for (std::size_t j = 0; j < p.size(); ++j) {
    const int carrier = p[j];
    const std::complex<double> r = ref(symbolIndex, carrier);
    const std::complex<double> v = r != 0.0 && finiteCell(r) ? cells[carrier] / r : std::complex<double>(kNaN, kNaN);
    if (!finiteCell(v)) return;
    held[j] = rotate(v, frame - cumShift_, grid_->firstBin() + carrier);
  }
  ffValid_[at] = 1;
  // Interpolated now only where the estimate may be taken; otherwise once it is (target).
  if (wanted(fd, dopplerKnown)) interpolateEntry(at);
}

bool FrequencyFirstEstimator::interpolateEntry(std::size_t at) {
  if (ffValid_[at] == 2) return true;
  if (ffValid_[at] != 1 || ffWinT_ < 0.0 || !(pilotSnr_ > 0.0)) return false;
  // Before the delay window is known (the first symbols after a start) the pilots wait.
  design(pilotSnr_, ffWinT_, ffWinS0_);
  if (!ffSolved_ || !std::isfinite(ffS0_)) return false;
  const int ph = ffPattern_[at];
  const int np = static_cast<int>(ffPilots_[static_cast<std::size_t>(ph)].size());
  const std::complex<double>* held = &ffPilotRing_[at * ffMaxPilots_];
  std::complex<double>* out = &ffRing_[at * a_];
  for (int i = 0; i < a_; ++i) {
    const std::complex<double>* w = &ffW_[(static_cast<std::size_t>(ph) * a_ + i) * ffMaxPilots_];
    std::complex<double> acc{};
    for (int j = 0; j < np; ++j) acc += w[j] * held[j];
    out[i] = acc;
  }
  ffValid_[at] = 2;
  return true;
}

double FrequencyFirstEstimator::window() const { return kFrequencyFirstWindow * k_ / (x_ * y_); }

// The frequency-first estimate's delay window: the tracker's while it is narrow enough; wider (at
// high Doppler the columns interpolated in time carry their error as copies of the channel a
// quarter of the columns' period, 140 us, on either side, which the tracker's window takes in:
// some 180 us instead of 60, and the first two seconds after a start, while the carrier was still
// some 10 Hz off and the interpolation in time failed, it was wider still), the widest it may be
// placed over the most energy of the averaged profile within the tracker's window.
void FrequencyFirstEstimator::placeWindow(double t, double s0, DelayProfileTracker* tracker) {
  lastT_ = t;
  lastS0_ = s0;
  const double limit = window();
  if (lastT_ <= limit) {
    ffWinT_ = lastT_;
    ffWinS0_ = lastS0_;
    return;
  }
  ffWinT_ = -1.0;
  int zero = 0;
  const int n = tracker ? tracker->delayProfile(profile_.data(), static_cast<int>(profile_.size()), zero) : 0;
  const int len = static_cast<int>(std::floor(limit));
  if (n < 2 || len < 1 || len >= n) return;
  const int first = static_cast<int>(std::floor(lastS0_)), last = static_cast<int>(std::floor(lastS0_ + lastT_)) - len;
  auto at = [&](long long d) { return profile_[static_cast<std::size_t>(((zero + d) % n + n) % n)]; };
  double e = 0.0;
  for (int i = 0; i < len; ++i) e += at(first + i);
  double best = e;
  int start = first;
  for (int s = first + 1; s <= last; ++s) {
    e += at(s + len - 1) - at(s - 1);
    if (e > best) {
      best = e;
      start = s;
    }
  }
  if (!(best > 0.0) || !std::isfinite(best)) return;
  ffWinT_ = limit;
  ffWinS0_ = start;
}

bool FrequencyFirstEstimator::target(std::vector<std::complex<double>>& p, double fd, bool dopplerKnown) {
  // Also before the first Doppler estimate: its wide time filter follows any Doppler there may be
  // (the interpolation in time designed for the starting 24 Hz left the channel at 45 Hz, the
  // first FAC blocks failing).
  if (ffWinT_ < 0.0 || !wanted(fd, dopplerKnown)) return false;
  if (ffFd_ < 0.0) return false;
  if (ffNoise_ != ffMmseA_) designTime(ffFd_);
  const int span = static_cast<int>(ffValid_.size());
  const std::int64_t target = ffCount_ - 1 - delta_;
  if (target < 0) return false;
  for (std::int64_t c = target; c <= target + ffHalf_; ++c)
    if (!interpolateEntry(static_cast<std::size_t>(c % span))) return false;
  // After a start the filter takes the symbols there are before the target (at least a few).
  int lo = 0;
  while (lo > -ffHalf_ && target + lo - 1 >= 0 && interpolateEntry(static_cast<std::size_t>((target + lo - 1) % span))) --lo;
  const double* wt = ffWt_.data();
  if (lo > -ffHalf_) {
    const int n = ffHalf_ - lo + 1;
    const double w = kTwoPi * ffFd_ * ts_;
    for (int i = 0; i < n; ++i) ffR_[static_cast<std::size_t>(i)] = std::cyl_bessel_j(0.0, w * i);
    ffR_[0] += ffNoise_;
    if (!ffTimeSolver_.factor(ffR_, n)) return false;
    for (int j = 0; j < n; ++j) ffB_[static_cast<std::size_t>(j)] = std::cyl_bessel_j(0.0, w * std::abs(j + lo));
    ffTimeSolver_.solve(ffB_, ffX_);
    std::fill(ffWtPart_.begin(), ffWtPart_.end(), 0.0);
    for (int j = 0; j < n; ++j) ffWtPart_[static_cast<std::size_t>(j + lo + ffHalf_)] = ffX_[static_cast<std::size_t>(j)];
    wt = ffWtPart_.data();
  }
  const std::int64_t frame = ffEntry_[static_cast<std::size_t>(target % span)];
  for (int i = 0; i < a_; ++i) {
    const int bin = grid_->firstBin() + i * x_;
    std::complex<double> acc{};
    for (int m = lo; m <= ffHalf_; ++m) {
      const std::size_t at = static_cast<std::size_t>((target + m) % span);
      acc += wt[m + ffHalf_] * rotate(ffRing_[at * a_ + i], frame - ffFrame_[at], bin);
    }
    p[static_cast<std::size_t>(i)] = acc;
  }
  return true;
}

void FrequencyFirstEstimator::measureDelaySpread(const std::complex<double>* cells, int symbolIndex,
                                                 ChannelStatistics& stats) {
  // From each symbol's own pilots (every x y carriers, 7.1 kHz in mode E), their correlation one
  // and two pilots apart: |R(d)| / R(0) = 1 - 2 (pi d df sigma)^2 for a small spread sigma, so
  // the ratio of the two, r = (1 - 4 a) / (1 - a) with a = 2 (pi d df sigma)^2, reads sigma without
  // R(0), which holds the noise. The pilots' noise is independent from pilot to pilot and adds
  // nothing to the two lags. (The former reading from the channel estimate at 4 and 8 carriers
  // took the estimate's error, correlated over the carriers by the frequency filter, for part of
  // the channel: COST 207 urban (1.06 us) read 0.7 to 1.5 us from 5 to 35 Hz and 0.0 at 45 Hz,
  // rural (0.13 us) 0.3 to 0.8.) Each symbol's correlations by their magnitudes: the mean delay
  // and the receiver's timing moves turn them. A symbol's mean delay moves with the fading, so
  // that the magnitudes read about a fifth less than the spread over the fading.
  if (!ffOk_) return;
  const std::vector<int>& pilots = ffPilots_[static_cast<std::size_t>(symbolIndex % y_)];
  const int np = static_cast<int>(pilots.size());
  if (np < 3) return;
  for (int j = 0; j < np; ++j) {
    const int carrier = pilots[static_cast<std::size_t>(j)];
    const std::complex<double> r = ref(symbolIndex, carrier);
    const std::complex<double> v = r != 0.0 && finiteCell(r) ? cells[carrier] / r : std::complex<double>(kNaN, kNaN);
    if (!finiteCell(v)) return;
    spreadPilots_[static_cast<std::size_t>(j)] = v;
  }
  std::complex<double> r1{}, r2{};
  for (int j = 0; j + 1 < np; ++j) {
    r1 += spreadPilots_[static_cast<std::size_t>(j + 1)] * std::conj(spreadPilots_[static_cast<std::size_t>(j)]);
    if (j + 2 < np) r2 += spreadPilots_[static_cast<std::size_t>(j + 2)] * std::conj(spreadPilots_[static_cast<std::size_t>(j)]);
  }
  if (!finiteCell(r1) || !finiteCell(r2)) return;
  spreadCorr1_ = alpha1_ * spreadCorr1_ + (1.0 - alpha1_) * std::abs(r1) / (np - 1);
  spreadCorr2_ = alpha1_ * spreadCorr2_ + (1.0 - alpha1_) * std::abs(r2) / (np - 2);
  if (!(spreadCorr1_ > 0.0)) return;
  const double r = std::min(spreadCorr2_ / spreadCorr1_, 1.0);
  const double a = std::max(0.0, (1.0 - r) / (4.0 - r));
  stats.delaySpreadUs = 1e6 * std::sqrt(a / 2.0) / (kPi * x_ * y_ * fs_ / n_);
}

}  // namespace drm::rx
