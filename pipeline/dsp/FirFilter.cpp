#include "pipeline/dsp/FirFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mivo::dsp {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr double kDesignBeta = 6.0;

// One output: sum of r[k]*w[k]. Eight partial sums (two 4-lane vectors) keep several
// multiply-accumulates in flight; the order is fixed, so every block split gives the same bits.
typedef float V4 __attribute__((vector_size(16)));

inline V4 Load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float Dot(const float* r, const float* w, std::size_t n) {
  V4 a = {0, 0, 0, 0};
  V4 b = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    a += Load4(r + k) * Load4(w + k);
    b += Load4(r + k + 4) * Load4(w + k + 4);
  }
  float tail = 0.0f;
  for (; k < n; ++k) tail += r[k] * w[k];
  const V4 s = a + b;
  return ((s[0] + s[2]) + (s[1] + s[3])) + tail;
}

void CheckDesign(int n, float fs) {
  if (n < 1) throw std::invalid_argument("FirFilter: tap count must be >= 1, got " + std::to_string(n));
  if (!(fs > 0.0f)) throw std::invalid_argument("FirFilter: sample rate must be > 0");
}

void CheckEdge(float f, float fs, const char* what) {
  if (!(f > 0.0f && f < 0.5f * fs)) {
    throw std::invalid_argument(std::string("FirFilter: ") + what + " " + std::to_string(f) +
                                " Hz lies outside (0, fs/2)");
  }
}

}  // namespace

double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 30; ++k) {
    const double h = x / (2.0 * k);
    term *= h * h;
    sum += term;
    if (term < sum * 1e-15) break;
  }
  return sum;
}

std::vector<float> KaiserWindow(int n, double beta) {
  if (n < 1) throw std::invalid_argument("KaiserWindow: length must be >= 1");
  std::vector<float> w(static_cast<std::size_t>(n), 1.0f);
  if (n == 1) return w;  // c = 0: the formula has no spread to divide by
  const double c = (n - 1) / 2.0;
  const double norm = BesselI0(beta);
  for (int i = 0; i < n; ++i) {
    const double u = (i - c) / c;
    w[static_cast<std::size_t>(i)] =
        static_cast<float>(BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / norm);
  }
  return w;
}

FirFilter::FirFilter() : FirFilter(std::vector<float>{1.0f}) {}

FirFilter::FirFilter(std::vector<float> taps) : taps_(std::move(taps)) {
  if (taps_.empty()) throw std::invalid_argument("FirFilter: needs at least one tap");
  Prepare();
}

void FirFilter::Prepare() {
  reversed_.assign(taps_.rbegin(), taps_.rend());
  history_.assign(taps_.size() - 1, 0.0f);
}

void FirFilter::Load(std::span<const float> x) {
  const std::size_t h = history_.size();
  if (work_.size() < h + x.size()) work_.resize(h + x.size());
  std::copy(history_.begin(), history_.end(), work_.begin());
  std::copy(x.begin(), x.end(), work_.begin() + static_cast<std::ptrdiff_t>(h));
}

void FirFilter::KeepHistory(std::size_t n) {
  // The last N-1 values of history + block.
  std::copy(work_.begin() + static_cast<std::ptrdiff_t>(n),
            work_.begin() + static_cast<std::ptrdiff_t>(n + history_.size()), history_.begin());
}

void FirFilter::Process(std::span<float> x) {
  if (x.empty()) return;
  const std::size_t n = x.size();
  const std::size_t nt = taps_.size();
  Load(x);
  for (std::size_t j = 0; j < n; ++j) x[j] = Dot(reversed_.data(), work_.data() + j, nt);
  KeepHistory(n);
}

std::size_t FirFilter::ProcessDecimated(std::span<const float> x, int factor, int& skip,
                                        std::span<float> out) {
  if (factor < 1) throw std::invalid_argument("FirFilter: decimation factor must be >= 1");
  if (skip < 0 || skip >= factor) skip = 0;
  if (x.empty()) return 0;
  const std::size_t n = x.size();
  const std::size_t nt = taps_.size();
  const std::size_t d = static_cast<std::size_t>(factor);
  std::size_t j = static_cast<std::size_t>(skip);
  const std::size_t kept = j < n ? (n - j + d - 1) / d : 0;
  if (out.size() < kept) throw std::invalid_argument("FirFilter: decimation output too small");
  Load(x);
  std::size_t m = 0;
  for (; j < n; j += d) out[m++] = Dot(reversed_.data(), work_.data() + j, nt);
  skip = static_cast<int>(j - n);
  KeepHistory(n);
  return m;
}

FirFilter DesignLowPassFir(int n, float fc, float fs) {
  CheckDesign(n, fs);
  CheckEdge(fc, fs, "cut-off");
  const std::vector<float> w = KaiserWindow(n, kDesignBeta);
  const float wc = kTwoPi * fc / fs;
  std::vector<float> h(static_cast<std::size_t>(n));
  const float mid = static_cast<float>(n - 1) / 2.0f;
  for (int i = 0; i < n; ++i) {
    const float d = static_cast<float>(i) - mid;
    const float ideal = std::fabs(d) < 1e-6f ? wc / kPi : std::sin(d * wc) / (kPi * d);
    h[static_cast<std::size_t>(i)] = ideal * w[static_cast<std::size_t>(i)];
  }
  return FirFilter(std::move(h));
}

FirFilter DesignBandPassFir(int n, float fl, float fh, float fs) {
  CheckDesign(n, fs);
  CheckEdge(fl, fs, "lower edge");
  CheckEdge(fh, fs, "upper edge");
  if (!(fl < fh)) throw std::invalid_argument("FirFilter: lower edge must lie below the upper edge");
  const std::vector<float> w = KaiserWindow(n, kDesignBeta);
  const float wl = kTwoPi * fl / fs;
  const float wh = kTwoPi * fh / fs;
  std::vector<float> h(static_cast<std::size_t>(n));
  const float mid = static_cast<float>(n - 1) / 2.0f;
  for (int i = 0; i < n; ++i) {
    const float d = static_cast<float>(i) - mid;
    const float ideal =
        std::fabs(d) < 1e-6f ? (wh - wl) / kPi : (std::sin(d * wh) - std::sin(d * wl)) / (kPi * d);
    h[static_cast<std::size_t>(i)] = ideal * w[static_cast<std::size_t>(i)];
  }
  return FirFilter(std::move(h));
}

}  // namespace mivo::dsp
