#include "drm/front/SampleRateConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "common/SimdClones.h"

namespace drm {

namespace {

// Kaiser window shape for about 95 dB of stop-band rejection.
constexpr double kKaiserBeta = 9.6;

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Converting down by more than this would need an unreasonably long filter; beyond it the
// filter stays at this length (and lets more alias through).
constexpr double kMinDesignRatio = 1.0 / 32.0;
// Converting up by at least this much, the whole input band passes (half gain at its edges): a
// complex input's band is all signal, and the images of its edges (within 0.07 of the input rate
// beyond them) stay clear of the output's band edge, where they would fold back. At 5/12 of the
// input rate a DRM30 signal 1 kHz off centre in a 12 kHz input lost its outer carriers (5.0 to 5.8
// kHz: -6 to -100 dB) and the Kuwait recording stepped by -1 kHz lost audio superframes 2.2 s
// after the step at three of four places in a frame (one at 12.0-12.3 s, 2.5 s to audio).
constexpr double kWholeBandRatio = 2.0;

// Eight lanes (I, Q of four taps); the base build does each as two SSE halves.
typedef float Lanes __attribute__((vector_size(32)));

// One output sample: the dot products of rows p and p + 1 with the window of input samples
// (n2 values, a multiple of 8), weighted by w (the position between the two phases). Two sums per
// row over alternate groups of lanes, so that consecutive additions do not wait for each other.
inline __attribute__((always_inline)) void Interpolate(const float* x, const float* r0, const float* r1, int n2, float w,
                                                       float* y) {
  Lanes a = {}, b = {}, a2 = {}, b2 = {};
  int k = 0;
  for (; k + 16 <= n2; k += 16) {
    Lanes v, c0, c1, v2, d0, d1;
    std::memcpy(&v, x + k, sizeof v);
    std::memcpy(&c0, r0 + k, sizeof c0);
    std::memcpy(&c1, r1 + k, sizeof c1);
    std::memcpy(&v2, x + k + 8, sizeof v2);
    std::memcpy(&d0, r0 + k + 8, sizeof d0);
    std::memcpy(&d1, r1 + k + 8, sizeof d1);
    a += v * c0;
    b += v * c1;
    a2 += v2 * d0;
    b2 += v2 * d1;
  }
  if (k < n2) {
    Lanes v, c0, c1;
    std::memcpy(&v, x + k, sizeof v);
    std::memcpy(&c0, r0 + k, sizeof c0);
    std::memcpy(&c1, r1 + k, sizeof c1);
    a += v * c0;
    b += v * c1;
  }
  a += a2;
  b += b2;
  const float i0 = (a[0] + a[2]) + (a[4] + a[6]), q0 = (a[1] + a[3]) + (a[5] + a[7]);
  const float i1 = (b[0] + b[2]) + (b[4] + b[6]), q1 = (b[1] + b[3]) + (b[5] + b[7]);
  y[0] = i0 + w * (i1 - i0);
  y[1] = q0 + w * (q1 - q0);
}

// The outputs from input position `pos` on, stepping by `step`, while the window's right half is
// in the buffer and there is room: one call per Process() (the loop and the dot products built
// together for each instruction set, not one call per output). Returns the outputs written.
MIVO_AVX2_CLONES std::size_t Produce(const float* buf, std::size_t avail, int half, double step, const float* table,
                                     int n2, float* out, std::size_t outCapacity, double& pos) {
  std::size_t produced = 0;
  while (produced < outCapacity) {
    const double fl = std::floor(pos);
    const auto i0 = static_cast<std::size_t>(fl);
    if (i0 + static_cast<std::size_t>(half) >= avail) break;  // the window's right half is not here yet
    const double ph = (pos - fl) * SampleRateConverter::kPhases;
    const int p = std::min(static_cast<int>(ph), SampleRateConverter::kPhases - 1);
    const float w = static_cast<float>(ph - p);
    const float* x = &buf[2 * (i0 + 1 - static_cast<std::size_t>(half))];
    const float* r0 = &table[static_cast<std::size_t>(p) * static_cast<std::size_t>(n2)];
    Interpolate(x, r0, r0 + n2, n2, w, out + 2 * produced);
    ++produced;
    pos += step;
  }
  return produced;
}

}  // namespace

SampleRateConverter::SampleRateConverter(const char* name) : name_(name ? name : "resampler") {}

SampleRateConverter::~SampleRateConverter() = default;

void SampleRateConverter::design(double ratio) {
  const double r = std::clamp(ratio, kMinDesignRatio, 1.0);
  designRatio_ = r;
  const int taps = 4 * static_cast<int>(std::ceil(kTaps / r / 4.0));
  // Half gain at 5/12 of the lower rate: flat to a third of it, the stop band from half of it;
  // converting up by kWholeBandRatio or more, half gain at half the input rate (6 kHz at 12 kHz:
  // flat to 0.45 of it, 2.5 dB down at 0.486, 48 dB down at 0.55). Cycles per input sample.
  designWholeBand_ = ratio >= kWholeBandRatio;
  const double fc = designWholeBand_ ? 0.5 : 5.0 / 12.0 * r;
  const double half = taps / 2.0;
  const double i0beta = BesselI0(kKaiserBeta);
  table_.assign(static_cast<std::size_t>(kPhases + 1) * 2 * static_cast<std::size_t>(taps), 0.0f);
  std::vector<double> row(static_cast<std::size_t>(taps));
  for (int p = 0; p <= kPhases; ++p) {
    // Row p: the output instant lies p / kPhases after input sample half - 1 of the window.
    double sum = 0.0;
    for (int k = 0; k < taps; ++k) {
      const double t = static_cast<double>(p) / kPhases + half - 1.0 - k;  // distance to tap k
      const double u = t / half;
      const double win = std::abs(u) < 1.0 ? BesselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / i0beta : 0.0;
      const double arg = 2.0 * fc * t;
      const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      row[static_cast<std::size_t>(k)] = 2.0 * fc * sinc * win;
      sum += row[static_cast<std::size_t>(k)];
    }
    // Unit gain at 0 Hz in every phase.
    float* dst = &table_[static_cast<std::size_t>(p) * 2 * static_cast<std::size_t>(taps)];
    for (int k = 0; k < taps; ++k)
      dst[2 * k] = dst[2 * k + 1] = static_cast<float>(row[static_cast<std::size_t>(k)] / sum);
  }
  if (taps > taps_) {
    // A longer filter reaches further back: silence in front of what the buffer holds (at the
    // start, the history before the first sample).
    const std::size_t pad = static_cast<std::size_t>((taps - taps_) / 2);
    buf_.insert(buf_.begin(), 2 * pad, 0.0f);
    pos_ += static_cast<double>(pad);
  }
  taps_ = taps;
}

std::size_t SampleRateConverter::CarryOver() const {
  // Samples at or after the window of the next output's right half.
  const double firstUnused = std::floor(pos_) + taps_ / 2 + 1;
  const double total = static_cast<double>(buf_.size() / 2);
  return total > firstUnused ? static_cast<std::size_t>(total - firstUnused) : 0;
}

std::size_t SampleRateConverter::Process(const float* in, std::size_t inCount, double ratio, float* out,
                                        std::size_t outCapacity) {
  if (out == nullptr || outCapacity == 0 || !(ratio > 0.0) || !std::isfinite(ratio)) return 0;
  if (in == nullptr) inCount = 0;
  const double r = std::clamp(ratio, kMinDesignRatio, 1.0);
  if (designRatio_ == 0.0 || std::abs(r - designRatio_) > 0.01 * designRatio_ ||
      (ratio >= kWholeBandRatio) != designWholeBand_)
    design(ratio);

  if (inCount > 0) buf_.insert(buf_.end(), in, in + 2 * inCount);
  const std::size_t avail = buf_.size() / 2;
  const int half = taps_ / 2;
  const double step = 1.0 / ratio;
  const int n2 = 2 * taps_;
  const std::size_t produced = Produce(buf_.data(), avail, half, step, table_.data(), n2, out, outCapacity, pos_);
  // Drop what no later output needs (in large pieces, so the buffer moves rarely).
  const double keepFrom = std::floor(pos_) + 1.0 - half;
  if (keepFrom > 0.0) {
    const std::size_t drop = std::min(static_cast<std::size_t>(keepFrom), avail);
    if (drop >= 4096 || drop == avail) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(2 * drop));
      pos_ -= static_cast<double>(drop);
    }
  }
  return produced;
}

}  // namespace drm
