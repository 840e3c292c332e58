#include "drm/rx/l1/SlipDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace drm::rx {

void SlipDetector::feed(const Cplx* x, std::size_t n, const SuperframeLayout& l) {
  if (l.symbolSamples != n_ || l.fftSize != u_ || l.guardSamples != g_ || l.sampleRate != f_) {
    configure(l.symbolSamples, l.fftSize, l.guardSamples, l.sampleRate);
  }
  if (n_ <= 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const Cplx v = x[i];
    const Cplx old = delay_[static_cast<std::size_t>(count_ % u_)];
    delay_[static_cast<std::size_t>(count_ % u_)] = v;
    const Cplx p = count_ >= u_ ? v * std::conj(old) : Cplx{};
    Cplx& slot = products_[static_cast<std::size_t>(count_ % g_)];
    sum_ += p - slot;
    slot = p;
    if (count_ >= n_) {
      double& m = mags_[static_cast<std::size_t>(count_ % n_)];
      m = (1.0 - beta_) * std::abs(sum_) + beta_ * m;
      if (!std::isfinite(m)) m = 0.0;
    }
    ++count_;
    // The running sum drifts with rounding: rebuilt from the products every 100 symbols.
    if (count_ % (100 * static_cast<std::int64_t>(n_)) == 0) {
      sum_ = {};
      for (const Cplx& q : products_) sum_ += q;
    }
  }
}

std::int64_t SlipDetector::step(std::int64_t cut, int failStreak, bool suppress, std::int64_t pushed, bool active) {
  const int lastStreak = lastStreak_;
  lastStreak_ = failStreak;
  if (!active || n_ <= 0 || n_ != u_ + g_ || count_ <= 16 * static_cast<std::int64_t>(n_)) return 0;
  const auto peak = static_cast<std::int64_t>(std::max_element(mags_.begin(), mags_.end()) - mags_.begin());
  const std::int64_t o = wrap(cut - ((peak + g_ + 1) % n_));
  if (failStreak == 0) {
    reference_ = haveReference_ ? wrap(static_cast<std::int64_t>(std::llround(
                                      static_cast<double>(n_) / (4.0 * f_) * static_cast<double>(wrap(o - reference_)))) +
                                  reference_)
                                : o;
    haveReference_ = true;
  }
  if (failStreak <= lastStreak || failStreak <= 2 || suppress || pushed - lastCorrection < 30LL * f_) return 0;
  const std::int64_t r = haveReference_ ? reference_ : -g_ / 2;
  const std::int64_t t = std::llabs(wrap(o - r));
  std::int64_t best = u_;
  if (std::llabs(wrap(-u_ + o - r)) < std::llabs(wrap(u_ + o - r))) best = -u_;
  const std::int64_t after = std::llabs(wrap(best + o - r));
  if (after + g_ / 2 < t && best == candidate_) {
    candidate_ = 0;
    lastCorrection = pushed;
    return best;
  }
  candidate_ = best;
  return 0;
}

void SlipDetector::configure(int n, int u, int g, int f) {
  n_ = u_ = g_ = f_ = 0;
  if (n <= 0 || u <= 0 || g <= 0 || f <= 0 || n != u + g) return;
  n_ = n;
  u_ = u;
  g_ = g;
  f_ = f;
  beta_ = 1.0 - static_cast<double>(n) / (static_cast<double>(f) / 2.0);
  delay_.assign(static_cast<std::size_t>(u), {});
  products_.assign(static_cast<std::size_t>(g), {});
  mags_.assign(static_cast<std::size_t>(n), 0.0);
  sum_ = {};
  count_ = 0;
  haveReference_ = false;
  candidate_ = 0;
}

std::int64_t SlipDetector::wrap(std::int64_t v) const {
  const std::int64_t h = n_ / 2;
  v = ((v + h) % n_ + n_) % n_;
  return v - h;
}

}  // namespace drm::rx
