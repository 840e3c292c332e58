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

// The same samples laid out flat as doubles around index 0 of `base`, for lags up to
// kFlatMaxLag: every read of the filter then falls inside the buffer (a segment gain reads from
// 160 + lag before its segment to lag + 64 after it, the error signal lag beyond its 12-sample
// edges).
constexpr int32_t kFlatMargin = 1024;
constexpr int32_t kFlatReach = 160;
constexpr int32_t kFlatMaxLag = kFlatMargin - kFlatReach;
struct Flat {
  const double* base;
  double at(int32_t k) const { return base[k]; }
};

template <typename Signal>
double segment_gain(const Signal& e, int32_t s, int32_t* lag, int32_t t) {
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

// The filter over either layout of the signal (Edges for any lag, Flat for the usual ones). The
// arithmetic is the same either way, in the same order, so both give the same bits.
template <typename Signal>
void filter(const Signal& e, int32_t* x, int32_t n, int32_t ahead_length, const int32_t* lags, int32_t mode,
            int32_t lag_before, int32_t lag_after) {
  const bool transition = mode == kLpdBpfTransitionMode;
  const int32_t segments = n / kSegment;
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

  // The harmonic error, run by run of constant lag and gain (the 12 samples before the frame, each
  // segment, the 12 after it) so that the per-sample work is branch-free and vectorises; each
  // sample is computed by the same expression as ever.
  static thread_local double err[kMaxN + 2 * kTaps];
  const auto run = [&](int32_t from, int32_t to, int32_t h, double alpha, bool two_sided) {
    double* out = err + kTaps;
    if (h < 1 || !(alpha > 0.0)) {
      for (int32_t k = from; k < to; ++k) out[k] = 0.0;
    } else if (two_sided) {
      for (int32_t k = from; k < to; ++k) out[k] = alpha * (e.at(k) - 0.5 * e.at(k - h) - 0.5 * e.at(k + h));
    } else {
      for (int32_t k = from; k < to; ++k) out[k] = alpha * (e.at(k) - e.at(k - h));
    }
  };
  run(-kTaps, 0, before_lag, before_gain, true);
  for (int32_t i = 0; i < segments; ++i) {
    const int32_t s = kSegment * i;
    const int32_t h = seg_lag[i];
    if (transition) {
      // Two-sided while k + h stays short of the look-ahead's end.
      const int32_t split = std::clamp(n + ahead_length - h, s, s + kSegment);
      run(s, split, h, seg_gain[i], true);
      run(split, s + kSegment, h, seg_gain[i], false);
    } else {
      run(s, s + kSegment, h, seg_gain[i], seg_limit[i] >= h);
    }
  }
  run(n, n + kTaps, after_lag, after_gain, true);
  // The 25-tap low-pass, eight outputs at a time held in registers: each output still adds its
  // taps from the first to the last (the rounding of one sum per output), while the eight sums
  // run side by side in vector registers. n is a multiple of 64.
  constexpr int32_t kLanes = 8;
  for (int32_t i0 = 0; i0 < n; i0 += kLanes) {
    double acc[kLanes] = {};
    for (int32_t j = 0; j <= 2 * kTaps; ++j) {
      const double c = kLowPass.c[j];
      const double* ej = err + i0 + j;
      for (int32_t q = 0; q < kLanes; ++q) acc[q] += c * ej[q];
    }
    for (int32_t q = 0; q < kLanes; ++q) {
      const double v = std::clamp(static_cast<double>(x[i0 + q]) - acc[q], -2147483648.0, 2147483647.0);
      x[i0 + q] = static_cast<int32_t>(v);
    }
  }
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
  const Edges e{x, n, past, past_length, ahead, ahead_length};
  int32_t longest = std::max(lag_before, lag_after);
  for (int32_t i = 0; i < n / kSegment; ++i) longest = std::max(longest, lags[i]);
  if (longest > kFlatMaxLag) {
    filter(e, x, n, ahead_length, lags, mode, lag_before, lag_after);
    return;
  }
  // Only the reach of the longest lag is laid out.
  static thread_local double flat[kMaxN + 2 * kFlatMargin];
  double* base = flat + kFlatMargin;
  const int32_t reach = std::max(longest, 0) + kFlatReach;
  for (int32_t k = -reach; k < 0; ++k) base[k] = e.at(k);
  for (int32_t k = 0; k < n; ++k) base[k] = x[k];
  for (int32_t k = n; k < n + reach; ++k) base[k] = e.at(k);
  filter(Flat{base}, x, n, ahead_length, lags, mode, lag_before, lag_after);
}
