#include "codec/aac/aac_filterbank.h"

#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/aac/fft_mixed_radix.h"

namespace {
constexpr int kLong = 960;
constexpr int kShort = 120;
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// Per-thread working memory of the filter bank, obtained once with dec_alloc.
struct AacFilterbankScratch {
  double window[4][2 * kLong];  // sine long, sine short, KBD long, KBD short
  int window_n[4];
  double long_window[2 * kLong];
  double first_short[2 * kShort];
  double accum[2 * kLong];
  double transform[2 * kLong];  // inverse transform output of one window
  double work[kLong];           // DCT-IV output
  double re[kLong / 2];
  double im[kLong / 2];
  // Twiddles of the long and the short transform ([0] long, [1] short), made once per thread
  // with the same calls as per frame before: cos and sin of the pre- and post-twiddle angles.
  double pre_cos[2][kLong / 2], pre_sin[2][kLong / 2];
  double post_cos[2][kLong / 2], post_sin[2][kLong / 2];
  int twiddles_ready[2];
};

namespace {

AacFilterbankScratch* scratch() {
  DecThreadScratch* t = dec_thread_scratch();
  if (t->aac_filterbank == nullptr)
    t->aac_filterbank = static_cast<AacFilterbankScratch*>(dec_alloc(sizeof(AacFilterbankScratch)));
  return t->aac_filterbank;
}

}  // namespace

double aac_bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double h = x / 2.0;
  for (int k = 1; k < 60; ++k) {
    term *= (h / k) * (h / k);
    sum += term;
    if (term < 1e-16 * sum) break;
  }
  return sum;
}

void aac_kbd_window(double* window, int N, int shape) {
  if (window == nullptr || N <= 0) return;
  if (shape == 0) {
    for (int n = 0; n < 2 * N; ++n) window[n] = std::sin(kPi / (2.0 * N) * (n + 0.5));
    return;
  }
  // KBD: running sums of the Kaiser kernel (ISO/IEC 14496-3, 4.6.11.3.2), alpha 4 long, 6 short.
  const double alpha = (N == kLong) ? 4.0 : 6.0;
  const double denom = aac_bessel_i0(kPi * alpha);
  double total = 0.0;
  for (int j = 0; j <= N; ++j) {
    const double r = 2.0 * j / N - 1.0;
    total += aac_bessel_i0(kPi * alpha * std::sqrt(1.0 - r * r)) / denom;
  }
  double partial = 0.0;
  for (int n = 0; n < N; ++n) {
    const double r = 2.0 * n / N - 1.0;
    partial += aac_bessel_i0(kPi * alpha * std::sqrt(1.0 - r * r)) / denom;
    window[n] = std::sqrt(partial / total);
    window[2 * N - 1 - n] = window[n];
  }
}

const double* aac_window_cache(int N, int shape) {
  if (N <= 0 || N > kLong) return nullptr;
  AacFilterbankScratch* s = scratch();
  const int slot = (shape != 0 ? 2 : 0) + (N == kShort ? 1 : 0);
  if (s->window_n[slot] != N) {
    aac_kbd_window(s->window[slot], N, shape != 0 ? 1 : 0);
    s->window_n[slot] = N;
  }
  return s->window[slot];
}

void aac_build_long_window(double* window, int window_sequence, int previous_shape, int current_shape) {
  const double* prev_long = aac_window_cache(kLong, previous_shape);
  const double* cur_long = aac_window_cache(kLong, current_shape);
  if (window_sequence == kAacLongStopSequence) {
    const double* prev_short = aac_window_cache(kShort, previous_shape);
    for (int n = 0; n < 420; ++n) window[n] = 0.0;
    for (int n = 0; n < kShort; ++n) window[420 + n] = prev_short[n];
    for (int n = 540; n < kLong; ++n) window[n] = 1.0;
  } else {
    for (int n = 0; n < kLong; ++n) window[n] = prev_long[n];
  }
  if (window_sequence == kAacLongStartSequence) {
    const double* cur_short = aac_window_cache(kShort, current_shape);
    for (int n = 0; n < 420; ++n) window[kLong + n] = 1.0;
    for (int n = 0; n < kShort; ++n) window[kLong + 420 + n] = cur_short[kShort + n];
    for (int n = 540; n < kLong; ++n) window[kLong + n] = 0.0;
  } else {
    for (int n = 0; n < kLong; ++n) window[kLong + n] = cur_long[kLong + n];
  }
}

void aac_build_first_short_window(double* window, int previous_shape, int current_shape) {
  const double* prev_short = aac_window_cache(kShort, previous_shape);
  const double* cur_short = aac_window_cache(kShort, current_shape);
  for (int n = 0; n < kShort; ++n) window[n] = prev_short[n];
  for (int n = kShort; n < 2 * kShort; ++n) window[n] = cur_short[n];
}

int aac_imdct_fft(const double* input, double* output, int N) {
  if (N != kLong && N != kShort) return -1;
  AacFilterbankScratch* s = scratch();
  const int half = N / 2;
  const int t = N == kLong ? 0 : 1;
  if (!s->twiddles_ready[t]) {
    for (int n = 0; n < half; ++n) {
      const double ph = -kPi * (4 * n + 1) / (4.0 * N);
      s->pre_cos[t][n] = std::cos(ph);
      s->pre_sin[t][n] = std::sin(ph);
      const double pk = -kPi * n / N;
      s->post_cos[t][n] = std::cos(pk);
      s->post_sin[t][n] = std::sin(pk);
    }
    s->twiddles_ready[t] = 1;
  }
  const double* pc = s->pre_cos[t];
  const double* ps = s->pre_sin[t];
  // Pre-twiddle: pair even and mirrored odd coefficients into one complex value.
  for (int n = 0; n < half; ++n) {
    const double a = input[2 * n];
    const double b = input[N - 1 - 2 * n];
    s->re[n] = a * pc[n] - b * ps[n];
    s->im[n] = a * ps[n] + b * pc[n];
  }
  if (fft_mixed_radix(s->re, s->im, half, -1) != 0) return -1;
  const double* qc = s->post_cos[t];
  const double* qs = s->post_sin[t];
  for (int k = 0; k < half; ++k) {
    const double ur = s->re[k] * qc[k] - s->im[k] * qs[k];
    const double ui = s->re[k] * qs[k] + s->im[k] * qc[k];
    output[2 * k] = ur;
    output[N - 1 - 2 * k] = -ui;
  }
  return 0;
}

int aac_imdct(const double* spectrum, double* output, int N) {
  if (N != kLong && N != kShort) return -1;
  AacFilterbankScratch* s = scratch();
  double* y = s->work;
  if (aac_imdct_fft(spectrum, y, N) != 0) return -1;
  const double scale = 1.0 / N;
  const int h = N / 2;
  for (int n = 0; n < h; ++n) output[n] = y[h + n] * scale;
  for (int n = h; n < 3 * h; ++n) output[n] = -y[3 * h - 1 - n] * scale;
  for (int n = 3 * h; n < 2 * N; ++n) output[n] = -y[n - 3 * h] * scale;
  return 0;
}

void aac_filterbank(AacChannelState* state, const double* spectrum, double* output, int window_sequence,
                    int window_shape) {
  if (state == nullptr || spectrum == nullptr || output == nullptr) return;
  if (window_sequence == kAacEightShortSequence) {
    aac_filterbank_short(state, spectrum, output, window_shape);
    return;
  }
  window_shape = window_shape != 0 ? 1 : 0;
  if (!state->initialised) {
    state->previous_window_shape = window_shape;
    state->initialised = 1;
  }
  AacFilterbankScratch* s = scratch();
  aac_build_long_window(s->long_window, window_sequence, state->previous_window_shape, window_shape);
  aac_imdct(spectrum, s->transform, kLong);
  for (int n = 0; n < 2 * kLong; ++n) s->transform[n] *= s->long_window[n];
  for (int n = 0; n < kLong; ++n) output[n] = s->transform[n] + state->overlap[n];
  std::memcpy(state->overlap, s->transform + kLong, sizeof(double) * kLong);
  state->previous_window_shape = window_shape;
}

void aac_filterbank_short(AacChannelState* state, const double* spectrum, double* output, int window_shape) {
  if (state == nullptr || spectrum == nullptr || output == nullptr) return;
  window_shape = window_shape != 0 ? 1 : 0;
  if (!state->initialised) {
    state->previous_window_shape = window_shape;
    state->initialised = 1;
  }
  AacFilterbankScratch* s = scratch();
  aac_build_first_short_window(s->first_short, state->previous_window_shape, window_shape);
  const double* later = aac_window_cache(kShort, window_shape);
  std::memset(s->accum, 0, sizeof(s->accum));
  for (int w = 0; w < 8; ++w) {
    const double* win = (w == 0) ? s->first_short : later;
    aac_imdct(spectrum + kShort * w, s->transform, kShort);
    // All 240 samples of each short transform overlap-add: positions 420 + 120w .. 659 + 120w.
    double* dst = s->accum + 420 + kShort * w;
    for (int n = 0; n < 2 * kShort; ++n) dst[n] += s->transform[n] * win[n];
  }
  for (int n = 0; n < kLong; ++n) output[n] = s->accum[n] + state->overlap[n];
  std::memcpy(state->overlap, s->accum + kLong, sizeof(double) * kLong);
  state->previous_window_shape = window_shape;
}

