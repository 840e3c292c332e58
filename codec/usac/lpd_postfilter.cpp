// Bass post-filter of the LPD core (ISO/IEC 23003-3, 7.17): per 64-sample segment a pitch lag and
// a gain of at most 0.5 shape the harmonic error, whose low band (25-tap linear-phase low-pass) is
// taken off the signal, removing noise between the low harmonics of voiced speech.
#include "codec/usac/lpd_postfilter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kSegment = 64;
constexpr int32_t kTaps = 12;  // one side of the low-pass
constexpr int32_t kMaxN = 2048;
constexpr double kHalving = 0.95;

struct LowPass {
  double c[2 * kTaps + 1];
  LowPass() {
    constexpr double kSide[kTaps] = {0.08641,  0.081074, 0.072768, 0.062294, 0.050623, 0.038774,
                                     0.027692, 0.01813,  0.010578, 0.005221, 0.001946, 0.000385};
    c[kTaps] = 0.08825 / 1.00004;
    for (int32_t j = 0; j < kTaps; ++j) c[kTaps + 1 + j] = c[kTaps - 1 - j] = kSide[j] / 1.00004;
  }
};
const LowPass kLowPass;

// The signal with its edges: the past before index 0, the look-ahead from N on, zeros beyond.
struct Edges {
  const int32_t* x;
  int32_t n;
  const int32_t* past;
  int32_t past_length;
  const int32_t* ahead;
  int32_t ahead_length;
  double at(int32_t k) const {
    if (k < 0) {
      const int32_t i = past_length + k;
      return past != nullptr && i >= 0 ? past[i] : 0.0;
    }
    if (k < n) return x[k];
    const int32_t i = k - n;
    return ahead != nullptr && i < ahead_length ? ahead[i] : 0.0;
  }
};

double segment_gain(const Edges& e, int32_t s, int32_t* lag, int32_t t) {
  int32_t lag_t = *lag;
  if (lag_t <= 0) return 0.0;
  if (lag_t > 3) {
    const int32_t half = lag_t / 2;
    double uu = 0.0, vv = 0.0, uv = 0.0;
    for (int32_t k = s - half - 96; k <= s - half + 63; ++k) {
      const double u = e.at(k), v = e.at(k + half);
      uu += u * u;
      vv += v * v;
      uv += u * v;
    }
    if (vv > 0.0 && uu > 0.0 && uv / std::sqrt(uu * vv) > kHalving) lag_t = half;
  }
  *lag = lag_t;
  double num = 0.0, den = 0.0;
  for (int32_t k = s; k < s + kSegment; ++k) {
    const double p = e.at(k - lag_t);
    num += e.at(k) * p;
    den += p * p;
  }
  const double g1 = den > 0.0 ? num / den : 0.0;
  double r = 1.0;
  if (t >= lag_t) {
    double a = 0.0, b = 0.0;
    const int32_t last = std::min(t - lag_t, kSegment - 1);
    for (int32_t m = 0; m <= last; ++m) {
      const double x0 = e.at(s + m), x1 = e.at(s + lag_t + m);
      a += x0 * x0;
      b += x1 * x1;
    }
    r = b > 0.0 ? std::sqrt(std::max(0.0, a / b)) : 1.0;
  }
  return std::clamp(std::min(r, g1) * 0.5, 0.0, 0.5);
}

}  // namespace

double lpd_bpf_segment_gain(const int32_t* x, int32_t n, const int32_t* past, int32_t past_length,
                            const int32_t* ahead, int32_t ahead_length, int32_t s, int32_t lag, int32_t t) {
  if (x == nullptr) return 0.0;
  const Edges e{x, n, past, past_length, ahead, ahead_length};
  return segment_gain(e, s, &lag, t);
}

void lpd_bass_postfilter(int32_t* x, int32_t n, const int32_t* past, int32_t past_length, const int32_t* ahead,
                         int32_t ahead_length, const int32_t* lags, int32_t mode, int32_t lag_before,
                         int32_t lag_after) {
  // Larger frames than any caller passes would overrun the scratch buffers: leave them untouched.
  if (x == nullptr || lags == nullptr || n < 1 || n % kSegment != 0 || n > kMaxN) return;
  if (ahead == nullptr) ahead_length = 0;
  ahead_length = std::max(ahead_length, 0);
  if (past == nullptr) past_length = 0;
  const bool transition = mode == kLpdBpfTransitionMode;
  const int32_t segments = n / kSegment;
  const Edges e{x, n, past, past_length, ahead, ahead_length};

  int32_t seg_lag[kMaxN / kSegment];
  double seg_gain[kMaxN / kSegment];
  int32_t seg_limit[kMaxN / kSegment];
  for (int32_t i = 0; i < segments; ++i) {
    const int32_t s = kSegment * i;
    seg_lag[i] = lags[i];
    seg_gain[i] = 0.0;
    seg_limit[i] = 0;
    if (lags[i] <= 0) continue;
    int32_t t = 0;
    if (transition) {
      t = n + ahead_length - s - 1;
    } else {
      const int32_t v = s + kSegment - 1;
      if (s < n / 2 + kSegment)
        t = n - v - mode;
      else
        t = ahead_length > 0 ? 2 * n - n / 8 - v : n - v;
    }
    seg_limit[i] = t;
    seg_gain[i] = segment_gain(e, s, &seg_lag[i], t);
  }
  int32_t before_lag = lag_before;
  int32_t after_lag = lag_after;
  const double before_gain = segment_gain(e, -kSegment, &before_lag, 4 * n);
  const double after_gain = segment_gain(e, n, &after_lag, n - 63);

  static thread_local double err[kMaxN + 2 * kTaps];
  for (int32_t k = -kTaps; k < n + kTaps; ++k) {
    int32_t h = 0;
    double alpha = 0.0;
    bool two_sided = true;
    if (k < 0) {
      h = before_lag;
      alpha = before_gain;
    } else if (k >= n) {
      h = after_lag;
      alpha = after_gain;
    } else {
      const int32_t i = k / kSegment;
      h = seg_lag[i];
      alpha = seg_gain[i];
      two_sided = transition ? k + h < n + ahead_length : seg_limit[i] >= h;
    }
    double v = 0.0;
    if (h >= 1 && alpha > 0.0) {
      v = two_sided ? alpha * (e.at(k) - 0.5 * e.at(k - h) - 0.5 * e.at(k + h)) : alpha * (e.at(k) - e.at(k - h));
    }
    err[k + kTaps] = v;
  }
  static thread_local double y[kMaxN];
  for (int32_t i = 0; i < n; ++i) {
    double acc = 0.0;
    for (int32_t j = 0; j <= 2 * kTaps; ++j) acc += kLowPass.c[j] * err[i + j];
    y[i] = static_cast<double>(x[i]) - acc;
  }
  for (int32_t i = 0; i < n; ++i) {
    const double v = std::clamp(y[i], -2147483648.0, 2147483647.0);
    x[i] = static_cast<int32_t>(v);
  }
}
