#include "common/Numeric.h"
#include "devices/FirDecimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mivo {

namespace {
using mivo::math::kTwoPi;
using mivo::math::kPi;

void Require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("FirDecimator: ") + what);
}
}  // namespace

double FirDecimator::BesselI0(double x) {
  // Power series sum_k ((x^2/4)^k / (k!)^2), stopped once a term no longer matters.
  const double y = x * x * 0.25;
  double term = 1;
  double sum = 1;
  for (int k = 1; k < 50; ++k) {
    term = term * y / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

FirDecimator::FirDecimator(const FirDecimatorConfig& c) {
  Require(std::isfinite(c.sampleRate) && std::isfinite(c.passHz) && std::isfinite(c.stopHz) &&
              std::isfinite(c.attenuationDb),
          "rate, band edges and attenuation must be finite");
  Require(c.sampleRate > 0, "sample rate must be > 0");
  Require(c.stopHz > c.passHz, "stop-band edge must lie above the pass-band edge");
  Require(c.attenuationDb > 8, "attenuation must be > 8 dB (the order estimate needs it)");
  factor_ = c.factor < 2 ? 1 : c.factor;
  const double A = c.attenuationDb;
  const double dw = kTwoPi * (c.stopHz - c.passHz) / c.sampleRate;
  // Kaiser's order estimate and window shape for a stop-band attenuation of A dB.
  estimatedOrder_ = std::ceil((A - 8) / (2.285 * dw));
  Require(estimatedOrder_ <= kMaxOrder, "design needs an order above 100000");
  if (A > 50)
    beta_ = 0.1102 * (A - 8.7);
  else if (A >= 21)
    beta_ = 0.5842 * std::pow(A - 21, 0.4) + 0.07886 * (A - 21);
  else
    beta_ = 0;
  int M = static_cast<int>(estimatedOrder_);
  if (M % 2 != 0) ++M;  // even order: odd tap count, integer group delay
  const int T = M + 1;
  const double fc = (c.passHz + c.stopHz) / 2 / c.sampleRate;
  const double i0Beta = BesselI0(beta_);
  std::vector<double> h(static_cast<std::size_t>(T));
  double sum = 0;
  for (int i = 0; i <= M; ++i) {
    const int n = i - M / 2;
    const double ideal = n == 0 ? 2 * fc : std::sin(kTwoPi * fc * n) / (kPi * n);
    const double r = M == 0 ? 0 : static_cast<double>(n) / (M / 2);
    const double w = BesselI0(beta_ * std::sqrt(std::max(0.0, 1 - r * r))) / i0Beta;
    h[static_cast<std::size_t>(i)] = ideal * w;
    sum += ideal * w;
  }
  taps_.resize(h.size());
  tapsIq_.resize(2 * h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    taps_[i] = static_cast<float>(h[i] / sum);  // unit gain at 0 Hz
    tapsIq_[2 * i] = tapsIq_[2 * i + 1] = taps_[i];
  }
  Reset();
}

void FirDecimator::Reset() {
  const std::size_t keep = taps_.size() - 1;
  if (history_.size() < keep) history_.resize(keep);
  std::fill(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keep), std::complex<float>{});
  length_ = keep;
  position_ = 0;
}

void FirDecimator::Reserve(std::size_t maxBlock) {
  const std::size_t need = taps_.size() - 1 + maxBlock;
  if (history_.size() < need) history_.resize(need);
}

std::size_t FirDecimator::MaxOutput(std::size_t inCount) const {
  // Between calls at most T - 1 samples wait, so this bounds every call.
  return (taps_.size() - 1 + inCount) / static_cast<std::size_t>(factor_) + 1;
}

std::size_t FirDecimator::Process(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) {
  const std::size_t T = taps_.size();
  const std::size_t length = length_ + in.size();
  const std::size_t step = static_cast<std::size_t>(factor_);
  const std::size_t produced = length >= position_ + T ? (length - position_ - T) / step + 1 : 0;
  if (produced > out.size()) throw std::invalid_argument("FirDecimator: output span smaller than MaxOutput");
  if (history_.size() < length) history_.resize(length);
  if (!in.empty()) std::memcpy(history_.data() + length_, in.data(), in.size() * sizeof(std::complex<float>));
  length_ = length;

  // Eight float lanes over interleaved I/Q (four complex samples): the even lanes sum the
  // in-phase and the odd lanes the quadrature products, each in float32, in a fixed order.
  const std::size_t floats = 2 * T;
  const std::size_t body = floats / 8 * 8;
  const float* taps = tapsIq_.data();
  const float* hist = reinterpret_cast<const float*>(history_.data());
  // Named accumulators rather than an array, so they live in registers in every build.
  for (std::size_t o = 0; o < produced; ++o) {
    const float* x = hist + 2 * position_;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    for (std::size_t j = 0; j < body; j += 8) {
      a0 += taps[j] * x[j];
      a1 += taps[j + 1] * x[j + 1];
      a2 += taps[j + 2] * x[j + 2];
      a3 += taps[j + 3] * x[j + 3];
      a4 += taps[j + 4] * x[j + 4];
      a5 += taps[j + 5] * x[j + 5];
      a6 += taps[j + 6] * x[j + 6];
      a7 += taps[j + 7] * x[j + 7];
    }
    // The odd tap count leaves two, four or six floats: whole I/Q pairs into lanes 0 to 5.
    const std::size_t rest = floats - body;
    if (rest >= 2) {
      a0 += taps[body] * x[body];
      a1 += taps[body + 1] * x[body + 1];
    }
    if (rest >= 4) {
      a2 += taps[body + 2] * x[body + 2];
      a3 += taps[body + 3] * x[body + 3];
    }
    if (rest >= 6) {
      a4 += taps[body + 4] * x[body + 4];
      a5 += taps[body + 5] * x[body + 5];
    }
    out[o] = {((a0 + a2) + (a4 + a6)), ((a1 + a3) + (a5 + a7))};
    position_ += step;
  }
  // Compact once per call: keep only what later windows still need.
  const std::size_t drop = std::min(length_, position_);
  if (drop > 0) {
    std::memmove(history_.data(), history_.data() + drop, (length_ - drop) * sizeof(std::complex<float>));
    length_ -= drop;
    position_ -= drop;
  }
  return produced;
}

}  // namespace mivo
