#include "pipeline/dsp/PolyphaseResampler.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "pipeline/dsp/FirFilter.h"

namespace mivo::dsp {

void PolyphaseResampler::Design(int up, int down, int tapsPerPhase) {
  if (up <= 0 || down <= 0 || tapsPerPhase <= 0) {
    throw std::invalid_argument("PolyphaseResampler: up, down and taps per phase must be > 0");
  }
  const int g = std::gcd(up, down);
  up_ = up / g;
  down_ = down / g;
  taps_ = tapsPerPhase;
  const std::int64_t n = static_cast<std::int64_t>(taps_) * up_;
  std::vector<float> h(static_cast<std::size_t>(n));
  const double l = up_;
  const double i0beta = BesselI0(7.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) - (static_cast<double>(n) - 1.0) / 2.0;
    const double a = 3.141592653589793 * f / l;
    const double s = std::fabs(f / l) < 1e-10 ? 1.0 : std::sin(a) / a;
    double w = 1.0;
    if (n > 1) {
      const double x = 2.0 * f / (static_cast<double>(n) - 1.0);
      w = BesselI0(7.0 * std::sqrt(std::max(0.0, 1.0 - x * x))) / i0beta;
    }
    h[static_cast<std::size_t>(i)] = static_cast<float>(w * s);
  }
  phases_.assign(static_cast<std::size_t>(up_), std::vector<float>(static_cast<std::size_t>(taps_), 0.0f));
  for (int j = 0; j < up_; ++j) {
    auto& ph = phases_[static_cast<std::size_t>(j)];
    float sum = 0.0f;
    for (int k = 0; k < taps_; ++k) {
      const std::int64_t idx = j + static_cast<std::int64_t>(k) * up_;
      ph[static_cast<std::size_t>(k)] = idx < n ? h[static_cast<std::size_t>(idx)] : 0.0f;
      sum += ph[static_cast<std::size_t>(k)];
    }
    if (std::fabs(sum) > 1e-6f) {
      for (float& v : ph) v /= sum;
    }
  }
  history_.assign(2 * static_cast<std::size_t>(taps_), 0.0f);
  writePos_ = 0;
  phase_ = 0;
}

std::int64_t PolyphaseResampler::OutputCount(std::int64_t n) const {
  return (n * up_ + down_ - 1) / down_ + 1;
}

std::size_t PolyphaseResampler::Process(std::span<const float> x, std::span<float> y) {
  if (x.empty() || phases_.empty()) return 0;
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  if (static_cast<std::int64_t>(y.size()) < OutputCount(n)) {
    throw std::invalid_argument("PolyphaseResampler: output span smaller than OutputCount");
  }
  const std::size_t limit = static_cast<std::size_t>((n * up_ + down_ - 1) / down_);
  const std::size_t k = static_cast<std::size_t>(taps_);
  float* hist = history_.data();
  std::size_t written = 0;
  for (const float v : x) {
    // Stored at p and p+K; the newest-first run for the sum starts at the newest copy and reads
    // backwards, i.e. run[k'] = hist[pos + K - k'] with pos the slot just written.
    const std::size_t p = static_cast<std::size_t>(writePos_);
    hist[p] = v;
    hist[p + k] = v;
    writePos_ = static_cast<int>((p + 1) % k);
    const float* newest = hist + p + k;
    while (phase_ < up_) {
      if (written >= limit + 1) return written;
      const float* c = phases_[static_cast<std::size_t>(phase_)].data();
      float acc = 0.0f;
      for (std::size_t t = 0; t < k; ++t) acc += c[t] * newest[-static_cast<std::ptrdiff_t>(t)];
      y[written++] = acc;
      phase_ += down_;
    }
    phase_ -= up_;
  }
  return written;
}

}  // namespace mivo::dsp
