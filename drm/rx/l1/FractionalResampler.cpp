/*
 * Resamples a signal block by block at a ratio near 1. The constructor deals the shared prototype
 * out into phases; process() then steps a read position through the kept history plus the new
 * block and interpolates between neighbouring phases. History and read position carry over between
 * calls, so blocks must come in order, with reset() before an unrelated signal.
 */
#include "drm/rx/l1/FractionalResampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace drm::rx {

double besselI0(double x) {
  const double half = 0.5 * x;
  double sum = 1.0;
  double term = 1.0;  // (x/2)^m / m!
  for (int m = 1; m <= 1000; ++m) {
    term *= half / m;
    const double sq = term * term;
    sum += sq;
    if (sq < 1e-17 * sum) break;
  }
  return sum;
}

double sampleRateCorrectionRatio(double rate, double offsetA, double offsetB) {
  const double limit = rate * 200.0 / 48000.0;
  const double offset = offsetA + offsetB;
  // Tested first because the min and max below would turn a NaN into the full positive limit.
  if (std::isnan(offset)) return std::numeric_limits<double>::quiet_NaN();
  const double delta = std::max(-limit, std::min(limit, offset));
  return rate / (rate - delta);
}

const std::vector<float>& FractionalResampler::prototype() {
  // Built once on first use; static initialisation is thread-safe.
  static const std::vector<float> h = [] {
    constexpr int kLen = kPhases * kTapsPerPhase;
    std::vector<float> v(kLen);
    const double i0Beta = besselI0(5.0);
    for (int i = 0; i < kLen; ++i) {
      const double t = 2.0 * i / (kLen - 1) - 1.0;
      const double w = besselI0(5.0 * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0Beta;
      const double a = 0.30473448739820996 * (i - 59.5);  // pi * 0.097 * (i - 59.5), never 0
      // 0.97 over the sinc's 0.097 makes the taps sum to about 10, so each phase has a gain near
      // 1.
      v[i] = static_cast<float>(w * 0.97 * std::sin(a) / a);
    }
    return v;
  }();
  return h;
}

FractionalResampler::FractionalResampler(int blockSize) : blockSize_(blockSize) {
  if (blockSize < 2 || blockSize > kMaxBlockSize)
    throw std::invalid_argument("FractionalResampler: blockSize must be in [2, 2^20]");
  const std::vector<float>& h = prototype();
  table_.resize(kPhases * kTapsPerPhase);
  for (int p = 0; p < kPhases; ++p)
    for (int k = 0; k < kTapsPerPhase; ++k) table_[p * kTapsPerPhase + k] = h[p + kPhases * k];
  history_.assign(static_cast<std::size_t>(blockSize) + kKept, 0.0);
}

int FractionalResampler::maxOutputSamples() const {
  if (blockSize_ <= 0) return 0;
  // The smallest step is 10 / 1.1, hence 1.1 * blockSize_ rounded up plus headroom: 1024 gives
  // 1127 + 2 = 1129.
  return static_cast<int>((11LL * blockSize_ + 9) / 10) + 2;
}

void FractionalResampler::reset() {
  std::fill(history_.begin(), history_.end(), 0.0);
  readPos_ = 120.0;
}

int FractionalResampler::process(std::span<const double> block, double ratio,
                                 std::span<double> out) {
  if (blockSize_ <= 0) return 0;
  const int limit = maxOutputSamples();
  if (block.size() < static_cast<std::size_t>(blockSize_) ||
      out.size() < static_cast<std::size_t>(limit))
    return -1;
  if (std::isnan(ratio))
    ratio = 1.0;
  else if (ratio >= 0.9)
    ratio = std::min(ratio, 1.1);
  else
    ratio = 0.9;

  std::copy_n(block.begin(), blockSize_, history_.begin() + kKept);
  // Just below this end, filterAt(e + 1) can still reach history_[blockSize_ + 12], the last
  // element.
  const double end = 10.0 * blockSize_ + 120.0;
  const double step = 10.0 / ratio;
  double pos = readPos_;
  int produced = 0;
  while (pos < end && produced < limit) {
    const long e = static_cast<long>(pos);
    const double y0 = filterAt(e);
    const double y1 = filterAt(e + 1);
    out[produced++] = y0 + (y1 - y0) * (pos - static_cast<double>(e));
    pos += step;
  }
  // Keeps the overshoot past the end, so output spacing stays even across blocks: with 1024
  // samples, 10365 becomes 125.
  readPos_ = std::max(pos, end) - 10.0 * blockSize_;
  // Blocks shorter than kKept overlap here; copying forward to a lower address stays correct.
  std::copy(history_.end() - kKept, history_.end(), history_.begin());
  return produced;
}

}  // namespace drm::rx
