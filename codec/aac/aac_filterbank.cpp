#include "codec/aac/aac_filterbank.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/aac/fft_mixed_radix.h"
#include "common/Numeric.h"

namespace {
constexpr int kLong = 960;
constexpr int kShort = 120;
using mivo::math::kPi;
}  // namespace

// The decoder's working memory of the filter bank, obtained once with dec_alloc.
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
  // Twiddles of the long and the short transform ([0] long, [1] short), made once per decoder
  // with the same calls as per frame before: cos and sin of the pre- and post-twiddle angles.
  double pre_cos[2][kLong / 2], pre_sin[2][kLong / 2];
  double post_cos[2][kLong / 2], post_sin[2][kLong / 2];
  int twiddles_ready[2];
};

namespace {

AacFilterbankScratch* filterbank_scratch() {
  DecScratch* t = dec_scratch();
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
  AacFilterbankScratch* s = filterbank_scratch();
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

namespace {

#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define MIVO_FB_HAVE_AVX2 1
#endif

// The DCT-IV's pre-twiddle: z[n] = (x[2n] + i x[N-1-2n]) (c[n] + i s[n]) for n < N/2, with the
// same products and sums per value however many values a register holds (N/2 is a multiple of 4).
#if defined(MIVO_FB_HAVE_AVX2)
[[gnu::target("avx2")]] void PreTwiddleAvx2(const double* x, int N, const double* pc, const double* ps, double* re,
                                             double* im) {
  for (int n = 0; n < N / 2; n += 4) {
    const __m256d lo = _mm256_loadu_pd(x + 2 * n);      // x[2n] .. x[2n+3]
    const __m256d hi = _mm256_loadu_pd(x + 2 * n + 4);  // x[2n+4] .. x[2n+7]
    const __m256d a = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);
    const __m256d top = _mm256_loadu_pd(x + N - 4 - 2 * n);  // x[N-4-2n] .. x[N-1-2n]
    const __m256d low = _mm256_loadu_pd(x + N - 8 - 2 * n);  // x[N-8-2n] .. x[N-5-2n]
    const __m256d b = _mm256_permute4x64_pd(_mm256_unpackhi_pd(top, low), 0x72);
    const __m256d c = _mm256_loadu_pd(pc + n);
    const __m256d d = _mm256_loadu_pd(ps + n);
    _mm256_storeu_pd(re + n, _mm256_sub_pd(_mm256_mul_pd(a, c), _mm256_mul_pd(b, d)));
    _mm256_storeu_pd(im + n, _mm256_add_pd(_mm256_mul_pd(a, d), _mm256_mul_pd(b, c)));
  }
}
#endif

void PreTwiddle(const double* x, int N, const double* pc, const double* ps, double* re, double* im) {
#if defined(MIVO_FB_HAVE_AVX2)
  if (dec_cpu_has_avx2()) {
    PreTwiddleAvx2(x, N, pc, ps, re, im);
    return;
  }
#endif
#if defined(__SSE2__)
  for (int n = 0; n < N / 2; n += 2) {
    const __m128d a = _mm_unpacklo_pd(_mm_loadu_pd(x + 2 * n), _mm_loadu_pd(x + 2 * n + 2));
    const __m128d b = _mm_unpackhi_pd(_mm_loadu_pd(x + N - 2 - 2 * n), _mm_loadu_pd(x + N - 4 - 2 * n));
    const __m128d c = _mm_loadu_pd(pc + n);
    const __m128d d = _mm_loadu_pd(ps + n);
    _mm_storeu_pd(re + n, _mm_sub_pd(_mm_mul_pd(a, c), _mm_mul_pd(b, d)));
    _mm_storeu_pd(im + n, _mm_add_pd(_mm_mul_pd(a, d), _mm_mul_pd(b, c)));
  }
#else
  for (int n = 0; n < N / 2; ++n) {
    const double a = x[2 * n];
    const double b = x[N - 1 - 2 * n];
    re[n] = a * pc[n] - b * ps[n];
    im[n] = a * ps[n] + b * pc[n];
  }
#endif
}

// The post-twiddle: u[k] = Z[k] (c[k] + i s[k]); y[2k] = Re u[k], y[N-1-2k] = -Im u[k]. As
// y[2k+1] = y[N-1-2j] with j = N/2-1-k, one step takes Re u of k.. and Im u of the mirrored j..
// and writes y[2k..] in order.
#if defined(MIVO_FB_HAVE_AVX2)
[[gnu::target("avx2")]] void PostTwiddleAvx2(const double* re, const double* im, int N, const double* qc,
                                              const double* qs, double* y) {
  const int half = N / 2;
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (int k = 0; k < half; k += 4) {
    const int j = half - 4 - k;
    const __m256d kr = _mm256_loadu_pd(re + k);
    const __m256d ki = _mm256_loadu_pd(im + k);
    const __m256d ur =
        _mm256_sub_pd(_mm256_mul_pd(kr, _mm256_loadu_pd(qc + k)), _mm256_mul_pd(ki, _mm256_loadu_pd(qs + k)));
    const __m256d jr = _mm256_loadu_pd(re + j);
    const __m256d ji = _mm256_loadu_pd(im + j);
    const __m256d ui =
        _mm256_add_pd(_mm256_mul_pd(jr, _mm256_loadu_pd(qs + j)), _mm256_mul_pd(ji, _mm256_loadu_pd(qc + j)));
    const __m256d neg = _mm256_permute4x64_pd(_mm256_xor_pd(ui, sign), 0x1B);  // -ui(j+3) .. -ui(j)
    const __m256d even = _mm256_unpacklo_pd(ur, neg);  // ur(k) neg0 ur(k+2) neg2
    const __m256d odd = _mm256_unpackhi_pd(ur, neg);   // ur(k+1) neg1 ur(k+3) neg3
    _mm256_storeu_pd(y + 2 * k, _mm256_permute2f128_pd(even, odd, 0x20));
    _mm256_storeu_pd(y + 2 * k + 4, _mm256_permute2f128_pd(even, odd, 0x31));
  }
}
#endif

void PostTwiddle(const double* re, const double* im, int N, const double* qc, const double* qs, double* y) {
#if defined(MIVO_FB_HAVE_AVX2)
  if (dec_cpu_has_avx2()) {
    PostTwiddleAvx2(re, im, N, qc, qs, y);
    return;
  }
#endif
  const int half = N / 2;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  for (int k = 0; k < half; k += 2) {
    const int j = half - 2 - k;
    const __m128d kr = _mm_loadu_pd(re + k);
    const __m128d ki = _mm_loadu_pd(im + k);
    const __m128d ur = _mm_sub_pd(_mm_mul_pd(kr, _mm_loadu_pd(qc + k)), _mm_mul_pd(ki, _mm_loadu_pd(qs + k)));
    const __m128d jr = _mm_loadu_pd(re + j);
    const __m128d ji = _mm_loadu_pd(im + j);
    const __m128d ui = _mm_add_pd(_mm_mul_pd(jr, _mm_loadu_pd(qs + j)), _mm_mul_pd(ji, _mm_loadu_pd(qc + j)));
    const __m128d neg = _mm_shuffle_pd(_mm_xor_pd(ui, sign), _mm_xor_pd(ui, sign), 1);  // -ui(j+1), -ui(j)
    _mm_storeu_pd(y + 2 * k, _mm_unpacklo_pd(ur, neg));
    _mm_storeu_pd(y + 2 * k + 2, _mm_unpackhi_pd(ur, neg));
  }
#else
  for (int k = 0; k < half; ++k) {
    const double ur = re[k] * qc[k] - im[k] * qs[k];
    const double ui = re[k] * qs[k] + im[k] * qc[k];
    y[2 * k] = ur;
    y[N - 1 - 2 * k] = -ui;
  }
#endif
}

// The unfolding of the DCT-IV output y into the 2N samples of the inverse MDCT (h = N/2): sample
// n is y[h+n] * scale for n < h, -y[3h-1-n] * scale for n < 3h and -y[n-3h] * scale after,
// written once over a lane type (one value, or W values per register where pieces never straddle
// a register, h being a multiple of 4). Lanes<W> are GCC/clang generic vectors, so the AVX2
// entries below make AVX2 code of the same template.
template <int W>
struct Lanes;

template <>
struct Lanes<1> {
  using T = double;
  [[gnu::always_inline]] static T Load(const double* p) { return *p; }
  [[gnu::always_inline]] static void Store(double* p, const T& v) { *p = v; }
  [[gnu::always_inline]] static T Splat(double x) { return x; }
  [[gnu::always_inline]] static T Reverse(const T& v) { return v; }
};

#if defined(__SSE2__) && defined(__GNUC__)
// 32-byte vectors must cross no call: every helper that takes or returns one is always_inline, so
// it lives inside an AVX2 entry. Left as a call (clang does so at -O1 despite flatten), the AVX2
// caller and the default-target callee disagree on how the vector is passed, and the results are
// garbage.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double2Unaligned __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double4Unaligned __attribute__((vector_size(32), aligned(8), may_alias));

template <>
struct Lanes<2> {
  using T = Double2;
  [[gnu::always_inline]] static T Load(const double* p) { return *reinterpret_cast<const Double2Unaligned*>(p); }
  [[gnu::always_inline]] static void Store(double* p, const T& v) { *reinterpret_cast<Double2Unaligned*>(p) = v; }
  [[gnu::always_inline]] static T Splat(double x) { return T{x, x}; }
  [[gnu::always_inline]] static T Reverse(const T& v) { return __builtin_shufflevector(v, v, 1, 0); }
};

template <>
struct Lanes<4> {
  using T = Double4;
  [[gnu::always_inline]] static T Load(const double* p) { return *reinterpret_cast<const Double4Unaligned*>(p); }
  [[gnu::always_inline]] static void Store(double* p, const T& v) { *reinterpret_cast<Double4Unaligned*>(p) = v; }
  [[gnu::always_inline]] static T Splat(double x) { return T{x, x, x, x}; }
  [[gnu::always_inline]] static T Reverse(const T& v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
};
#define MIVO_FB_VECTOR_WIDTH 2
#else
#define MIVO_FB_VECTOR_WIDTH 1
#endif

// The three pieces for n .. n + W - 1.
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::T UnfoldHead(const double* y, int n, int h, const typename Lanes<W>::T& scale) {
  return Lanes<W>::Load(y + h + n) * scale;
}
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::T UnfoldMiddle(const double* y, int n, int h, const typename Lanes<W>::T& scale) {
  return -Lanes<W>::Reverse(Lanes<W>::Load(y + 3 * h - W - n)) * scale;
}
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::T UnfoldTail(const double* y, int n, int h, const typename Lanes<W>::T& scale) {
  return -Lanes<W>::Load(y + n - 3 * h) * scale;
}

// output[n] for n < 2N.
template <int W>
[[gnu::always_inline]] inline void UnfoldAllLanes(const double* y, double* output, int N) {
  using L = Lanes<W>;
  const int h = N / 2;
  const typename L::T scale = L::Splat(1.0 / N);
  for (int n = 0; n < h; n += W) L::Store(output + n, UnfoldHead<W>(y, n, h, scale));
  for (int n = h; n < 3 * h; n += W) L::Store(output + n, UnfoldMiddle<W>(y, n, h, scale));
  for (int n = 3 * h; n < 2 * N; n += W) L::Store(output + n, UnfoldTail<W>(y, n, h, scale));
}

// The long frame's end: t[n] = unfolded[n] * window[n]; output[n] = t[n] + overlap[n] for n < N,
// and the second half becomes the new overlap. `first` and `second` are the window's halves.
template <int W>
[[gnu::always_inline]] inline void UnfoldWindowOverlapLanes(const double* y, const double* first, const double* second, double* overlap,
                              double* output) {
  using L = Lanes<W>;
  const int N = kLong;
  const int h = N / 2;
  const typename L::T scale = L::Splat(1.0 / N);
  for (int n = 0; n < h; n += W) {
    L::Store(output + n, UnfoldHead<W>(y, n, h, scale) * L::Load(first + n) + L::Load(overlap + n));
  }
  for (int n = h; n < N; n += W) {
    L::Store(output + n, UnfoldMiddle<W>(y, n, h, scale) * L::Load(first + n) + L::Load(overlap + n));
  }
  for (int n = 0; n < h; n += W) L::Store(overlap + n, UnfoldMiddle<W>(y, N + n, h, scale) * L::Load(second + n));
  for (int n = h; n < N; n += W) L::Store(overlap + n, UnfoldTail<W>(y, N + n, h, scale) * L::Load(second + n));
}

#if defined(MIVO_FB_HAVE_AVX2)
[[gnu::target("avx2"), gnu::flatten]] void UnfoldAllAvx2(const double* y, double* output, int N) {
  UnfoldAllLanes<4>(y, output, N);
}
[[gnu::target("avx2"), gnu::flatten]] void UnfoldWindowOverlapAvx2(const double* y, const double* first,
                                                                   const double* second, double* overlap,
                                                                   double* output) {
  UnfoldWindowOverlapLanes<4>(y, first, second, overlap, output);
}
#endif

void UnfoldAll(const double* y, double* output, int N) {
#if defined(MIVO_FB_HAVE_AVX2)
  if (dec_cpu_has_avx2()) {
    UnfoldAllAvx2(y, output, N);
    return;
  }
#endif
  UnfoldAllLanes<MIVO_FB_VECTOR_WIDTH>(y, output, N);
}

void UnfoldWindowOverlap(const double* y, const double* first, const double* second, double* overlap,
                         double* output) {
#if defined(MIVO_FB_HAVE_AVX2)
  if (dec_cpu_has_avx2()) {
    UnfoldWindowOverlapAvx2(y, first, second, overlap, output);
    return;
  }
#endif
  UnfoldWindowOverlapLanes<MIVO_FB_VECTOR_WIDTH>(y, first, second, overlap, output);
}

}  // namespace

DecResult aac_imdct_fft(const double* input, double* output, int N) {
  if (N != kLong && N != kShort) return DecResult::kTransformLength;
  AacFilterbankScratch* s = filterbank_scratch();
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
  PreTwiddle(input, N, s->pre_cos[t], s->pre_sin[t], s->re, s->im);
  if (fft_mixed_radix(s->re, s->im, half, -1) != DecResult::kOk) return DecResult::kTransformLength;
  PostTwiddle(s->re, s->im, N, s->post_cos[t], s->post_sin[t], output);
  return DecResult::kOk;
}

DecResult aac_imdct(const double* spectrum, double* output, int N) {
  if (N != kLong && N != kShort) return DecResult::kTransformLength;
  AacFilterbankScratch* s = filterbank_scratch();
  double* y = s->work;
  if (aac_imdct_fft(spectrum, y, N) != DecResult::kOk) return DecResult::kTransformLength;
  UnfoldAll(y, output, N);
  return DecResult::kOk;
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
  AacFilterbankScratch* s = filterbank_scratch();
  // The window's halves: straight from the cached windows unless a start or stop sequence
  // pieces one together.
  const double* first = aac_window_cache(kLong, state->previous_window_shape);
  const double* second = aac_window_cache(kLong, window_shape) + kLong;
  if (window_sequence == kAacLongStopSequence || window_sequence == kAacLongStartSequence) {
    aac_build_long_window(s->long_window, window_sequence, state->previous_window_shape, window_shape);
    first = s->long_window;
    second = s->long_window + kLong;
  }
  aac_imdct_fft(spectrum, s->work, kLong);  // cannot fail for the long length
  UnfoldWindowOverlap(s->work, first, second, state->overlap, output);
  state->previous_window_shape = window_shape;
}

void aac_filterbank_short(AacChannelState* state, const double* spectrum, double* output, int window_shape) {
  if (state == nullptr || spectrum == nullptr || output == nullptr) return;
  window_shape = window_shape != 0 ? 1 : 0;
  if (!state->initialised) {
    state->previous_window_shape = window_shape;
    state->initialised = 1;
  }
  AacFilterbankScratch* s = filterbank_scratch();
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

