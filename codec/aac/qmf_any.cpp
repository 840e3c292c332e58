// Complex QMF analysis for any band count M (16, 24 and 32 in the decoders: 24 for the 8:3 SBR
// ratio of ISO/IEC 23003-3), with the window resampled from the 640-tap prototype, and the
// real-input cosine modulation it rests on.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codec/aac/dec_runtime.h"
#include "codec/aac/qmf.h"
#include "common/Numeric.h"

namespace mivo::aac {
namespace {

using mivo::math::kPi;

// Cosine-modulation tables by size N = 16 * (slot), slots 1..8; post-twiddles by band count.
std::atomic<const float*> g_cosmod[9];
DecMutex g_cosmod_lock;
std::atomic<const float*> g_cosmodByColumn[9];
DecMutex g_cosmodByColumn_lock;
std::atomic<const float*> g_twiddle[65];
DecMutex g_twiddle_lock;

// Phase offset of the any-band analysis by band count; -1 for counts the decoders never use.
double PhaseOffset(int M) {
  switch (M) {
    case 16: return 0.25;
    case 24: return 0.375;
    case 32: return 0.5;
    default: return -1.0;
  }
}

// Row k of the table: four arrays of N/4 floats: cos(2d(2k+1)pi/N), cos((2d+1)(2k+1)pi/N),
// sin(2d(2k+1)pi/N), sin((2d+1)(2k+1)pi/N).
float* BuildCosmod(int N) {
  const int q = N / 4;
  float* t = new float[static_cast<std::size_t>(q) * 4 * q];
  for (int k = 0; k < q; ++k) {
    float* row = t + static_cast<std::size_t>(k) * 4 * q;
    for (int d = 0; d < q; ++d) {
      const double ae = 2.0 * d * (2 * k + 1) * kPi / N;
      const double ao = (2.0 * d + 1.0) * (2 * k + 1) * kPi / N;
      row[d] = static_cast<float>(std::cos(ae));
      row[q + d] = static_cast<float>(std::cos(ao));
      row[2 * q + d] = static_cast<float>(std::sin(ae));
      row[3 * q + d] = static_cast<float>(std::sin(ao));
    }
  }
  return t;
}

// t[k] = (64/M) cos th and t[M + k] = (64/M) sin th, th = (2k+1) pi d / (4M).
float* BuildTwiddle(int M) {
  float* t = new float[2 * static_cast<std::size_t>(M)];
  const double h = 64.0 / M;
  const double d = PhaseOffset(M);
  for (int k = 0; k < M; ++k) {
    const double th = (2 * k + 1) * kPi * d / (4.0 * M);
    t[k] = static_cast<float>(h * std::cos(th));
    t[M + k] = static_cast<float>(h * std::sin(th));
  }
  return t;
}

// Double-checked cache lookup: the slot is read without the lock; a miss builds the table under
// the lock after looking again, and publishes it only once it is complete.
template <typename Build>
const float* CachedTable(std::atomic<const float*>& slot, DecMutex* lock, int key, Build build) {
  const float* t = slot.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  dec_mutex_lock(lock);
  t = slot.load(std::memory_order_acquire);
  if (t == nullptr) {
    t = build(key);
    slot.store(t, std::memory_order_release);
  }
  dec_mutex_unlock(lock);
  return t;
}

const float* TwiddleTable(int M) { return CachedTable(g_twiddle[M], &g_twiddle_lock, M, BuildTwiddle); }

// The cosine-modulation table with k running fastest: entry (j, d, k) = row k's array j at d.
// The transform then accumulates all k of one term d side by side (the same products and sums
// per k, in the same order, as a row at a time), which vectorises.
const float* CosmodByColumnTable(int N) {
  return CachedTable(g_cosmodByColumn[N / 16], &g_cosmodByColumn_lock, N, [](int n) {
    const float* rows = qmf_cosmod_table(n);
    const int q = n / 4;
    float* t = new float[static_cast<std::size_t>(q) * 4 * q];
    for (int j = 0; j < 4; ++j)
      for (int d = 0; d < q; ++d)
        for (int k = 0; k < q; ++k)
          t[(static_cast<std::size_t>(j) * q + d) * q + k] = rows[static_cast<std::size_t>(k) * 4 * q + j * q + d];
    return t;
  });
}

#if defined(__SSE2__)
// Sums a[k] = sum_d va[d] ta[d q + k] and b[k] likewise for the 4 NB values of k from kb, with d
// running upwards from a zero start: per k the same products and sums, in the same order, as the
// scalar loop, four k side by side.
template <int NB>
inline void CosmodDotPair(const float* ta, const float* tb, const float* va, const float* vb, int q, int kb,
                          float* a, float* b) {
  __m128 sa[NB], sb[NB];
  for (int j = 0; j < NB; ++j) sa[j] = sb[j] = _mm_setzero_ps();
  for (int d = 0; d < q; ++d) {
    const __m128 ea = _mm_set1_ps(va[d]), eb = _mm_set1_ps(vb[d]);
    const float* ra = ta + static_cast<std::size_t>(d) * q + kb;
    const float* rb = tb + static_cast<std::size_t>(d) * q + kb;
    for (int j = 0; j < NB; ++j) {
      sa[j] = _mm_add_ps(sa[j], _mm_mul_ps(ea, _mm_loadu_ps(ra + 4 * j)));
      sb[j] = _mm_add_ps(sb[j], _mm_mul_ps(eb, _mm_loadu_ps(rb + 4 * j)));
    }
  }
  for (int j = 0; j < NB; ++j) {
    _mm_store_ps(a + kb + 4 * j, sa[j]);
    _mm_store_ps(b + kb + 4 * j, sb[j]);
  }
}

#if defined(__x86_64__)
// CosmodDotPair with eight k per register (NB8 registers per sum).
template <int NB8>
__attribute__((target("avx2"))) void CosmodDotPairAvx2(const float* ta, const float* tb, const float* va,
                                                       const float* vb, int q, int kb, float* a, float* b) {
  __m256 sa[NB8], sb[NB8];
  for (int j = 0; j < NB8; ++j) sa[j] = sb[j] = _mm256_setzero_ps();
  for (int d = 0; d < q; ++d) {
    const __m256 ea = _mm256_set1_ps(va[d]), eb = _mm256_set1_ps(vb[d]);
    const float* ra = ta + static_cast<std::size_t>(d) * q + kb;
    const float* rb = tb + static_cast<std::size_t>(d) * q + kb;
    for (int j = 0; j < NB8; ++j) {
      sa[j] = _mm256_add_ps(sa[j], _mm256_mul_ps(ea, _mm256_loadu_ps(ra + 8 * j)));
      sb[j] = _mm256_add_ps(sb[j], _mm256_mul_ps(eb, _mm256_loadu_ps(rb + 8 * j)));
    }
  }
  for (int j = 0; j < NB8; ++j) {
    _mm256_storeu_ps(a + kb + 8 * j, sa[j]);
    _mm256_storeu_ps(b + kb + 8 * j, sb[j]);
  }
}
#endif

// CosmodDotPair over all q values of k, up to 16 at a time (q is a multiple of 4).
inline void CosmodDots(const float* ta, const float* tb, const float* va, const float* vb, int q, float* a, float* b) {
#if defined(__x86_64__)
  if (qmf_uses_avx2()) {
    int kb = 0;
    for (; kb + 16 <= q; kb += 16) CosmodDotPairAvx2<2>(ta, tb, va, vb, q, kb, a, b);
    if (kb + 8 <= q) {
      CosmodDotPairAvx2<1>(ta, tb, va, vb, q, kb, a, b);
      kb += 8;
    }
    if (kb < q) CosmodDotPair<1>(ta, tb, va, vb, q, kb, a, b);
    return;
  }
#endif
  for (int kb = 0; kb < q; kb += 16) {
    switch (q - kb >= 16 ? 4 : (q - kb) / 4) {
      case 4: CosmodDotPair<4>(ta, tb, va, vb, q, kb, a, b); break;
      case 3: CosmodDotPair<3>(ta, tb, va, vb, q, kb, a, b); break;
      case 2: CosmodDotPair<2>(ta, tb, va, vb, q, kb, a, b); break;
      default: CosmodDotPair<1>(ta, tb, va, vb, q, kb, a, b); break;
    }
  }
}
#endif

#if defined(__x86_64__)
// Samples j0 <= j < j1 (rounded down to groups of four) of a slot, newest first, into at[j] and
// at[j + twin]; returns where it stopped.
__attribute__((target("avx2"))) int AnyPushAvx2(const double* input, int M, int j0, int j1, double* at, int twin) {
  int j = j0;
  for (; j + 4 <= j1; j += 4) {
    const __m256d r = _mm256_permute4x64_pd(_mm256_loadu_pd(input + M - 4 - j), _MM_SHUFFLE(0, 1, 2, 3));
    _mm256_storeu_pd(at + j, r);
    _mm256_storeu_pd(at + j + twin, r);
  }
  return j;
}

// The any-band window sums of qmf_analysis_any for m < M2 rounded down to a multiple of 4, four
// at a time; returns where it stopped.
__attribute__((target("avx2"))) int AnyWindowAvx2(const double* w, const double* x, int M2, double* u) {
  int m = 0;
  for (; m + 4 <= M2; m += 4) {
    __m256d s = _mm256_mul_pd(_mm256_loadu_pd(w + m), _mm256_loadu_pd(x + m));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_loadu_pd(w + m + M2), _mm256_loadu_pd(x + m + M2)));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(w + m + 2 * M2), _mm256_loadu_pd(x + m + 2 * M2)));
    s = _mm256_sub_pd(s, _mm256_mul_pd(_mm256_loadu_pd(w + m + 3 * M2), _mm256_loadu_pd(x + m + 3 * M2)));
    s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(w + m + 4 * M2), _mm256_loadu_pd(x + m + 4 * M2)));
    _mm256_storeu_pd(u + m, s);
  }
  return m;
}
#endif

}  // namespace

const float* qmf_cosmod_table(int N) {
  if (N < 16 || N > 128 || N % 16 != 0) return nullptr;
  return CachedTable(g_cosmod[N / 16], &g_cosmod_lock, N, BuildCosmod);
}

DecResult qmf_cosmod_even(const float* x, int N, float* C, float* S) {
  const float* table = qmf_cosmod_table(N);
  if (table == nullptr) return DecResult::kTransformLength;
  const int q = N / 4;
  // Symmetric fold: the terms n and N - n (even n), n and N - 1 - n (odd n) share |cos| and |sin|.
  alignas(16) float ec[32], es[32], oc[32], os[32];
  ec[0] = x[0];
  es[0] = 0.0f;
#if defined(__SSE2__)
  // Four d at a time (q is a multiple of 4); the first group of the even terms, whose mirror
  // would start past x[N - 1], term by term.
  for (int d = 1; d < 4; ++d) {
    ec[d] = x[2 * d] - x[N - 2 * d];
    es[d] = x[2 * d] + x[N - 2 * d];
  }
  for (int d = 0; d < q; d += 4) {
    const __m128 lo = _mm_loadu_ps(x + 2 * d), hi = _mm_loadu_ps(x + 2 * d + 4);
    const __m128 mlo = _mm_loadu_ps(x + N - 2 * d - 8), mhi = _mm_loadu_ps(x + N - 2 * d - 4);
    const __m128 odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));        // x[2d + 1 + 2j]
    const __m128 odd_m = _mm_shuffle_ps(mhi, mlo, _MM_SHUFFLE(1, 3, 1, 3));    // x[N - 1 - 2d - 2j]
    _mm_store_ps(oc + d, _mm_sub_ps(odd, odd_m));
    _mm_store_ps(os + d, _mm_add_ps(odd, odd_m));
    if (d == 0) continue;
    const __m128 even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));       // x[2d + 2j]
    const __m128 nlo = _mm_loadu_ps(x + N - 2 * d - 6), nhi = _mm_loadu_ps(x + N - 2 * d - 2);
    const __m128 even_m = _mm_shuffle_ps(nhi, nlo, _MM_SHUFFLE(0, 2, 0, 2));   // x[N - 2d - 2j]
    _mm_store_ps(ec + d, _mm_sub_ps(even, even_m));
    _mm_store_ps(es + d, _mm_add_ps(even, even_m));
  }
#else
  for (int d = 1; d < q; ++d) {
    ec[d] = x[2 * d] - x[N - 2 * d];
    es[d] = x[2 * d] + x[N - 2 * d];
  }
  for (int d = 0; d < q; ++d) {
    oc[d] = x[2 * d + 1] - x[N - 1 - 2 * d];
    os[d] = x[2 * d + 1] + x[N - 1 - 2 * d];
  }
#endif
  // Four dot products per k between the folded sequences and row k's arrays.
  const float* byColumn = CosmodByColumnTable(N);
  alignas(16) float f[32], g[32], s[32], t[32];
#if defined(__SSE2__)
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  CosmodDots(byColumn, byColumn + qq, ec, oc, q, f, g);
  CosmodDots(byColumn + 2 * qq, byColumn + 3 * qq, es, os, q, s, t);
#else
  for (int k = 0; k < q; ++k) f[k] = g[k] = s[k] = t[k] = 0.0f;
  for (int d = 0; d < q; ++d) {
    const float* rc = byColumn + static_cast<std::size_t>(d) * q;
    const float* ro = rc + static_cast<std::size_t>(q) * q;
    const float* rs = ro + static_cast<std::size_t>(q) * q;
    const float* rt = rs + static_cast<std::size_t>(q) * q;
    const float e = ec[d], o = oc[d], u = es[d], v = os[d];
    for (int k = 0; k < q; ++k) {
      f[k] += e * rc[k];
      g[k] += o * ro[k];
      s[k] += u * rs[k];
      t[k] += v * rt[k];
    }
  }
#endif
  const int half = N / 2;
#if defined(__SSE2__)
  // Four k at a time; the mirrored outputs half - 1 - k are stored reversed.
  const __m128 r = _mm_setr_ps(x[half], -x[half], x[half], -x[half]);
  for (int k = 0; k < q; k += 4) {
    const __m128 fk = _mm_load_ps(f + k), gk = _mm_load_ps(g + k), sk = _mm_load_ps(s + k), tk = _mm_load_ps(t + k);
    const __m128 cm = _mm_sub_ps(fk, gk), sm = _mm_sub_ps(_mm_sub_ps(tk, sk), r);
    _mm_storeu_ps(C + k, _mm_add_ps(fk, gk));
    _mm_storeu_ps(C + half - 4 - k, _mm_shuffle_ps(cm, cm, _MM_SHUFFLE(0, 1, 2, 3)));
    _mm_storeu_ps(S + k, _mm_add_ps(_mm_add_ps(sk, tk), r));
    _mm_storeu_ps(S + half - 4 - k, _mm_shuffle_ps(sm, sm, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#else
  for (int k = 0; k < q; ++k) {
    const float r = (k & 1) ? -x[half] : x[half];
    C[k] = f[k] + g[k];
    C[half - 1 - k] = f[k] - g[k];
    S[k] = s[k] + t[k] + r;
    S[half - 1 - k] = t[k] - s[k] - r;
  }
#endif
  return DecResult::kOk;
}

void qmf_analysis_any(QmfAnyState* state, int M, const double* input, const double* prototype,
                      double* out_re, double* out_im) {
  if (state == nullptr || input == nullptr || prototype == nullptr || out_re == nullptr || out_im == nullptr ||
      M < 1 || M > 64)
    return;
  // The M new samples go in front of the ring, newest first, into both copies.
  int pos = state->pos >= 0 && state->pos < 640 ? state->pos : 0;
  pos = pos >= M ? pos - M : pos + 640 - M;
  state->pos = pos;
  // Sample j of the slot (newest first) goes to pos + j, whose twin lies 640 on while pos + j is
  // in the first copy and 640 back after it.
  double* line = state->x;
  const int split = std::min(M, 640 - pos);
  for (int part = 0; part < 2; ++part) {
    const int j0 = part == 0 ? 0 : split, j1 = part == 0 ? split : M;
    const int twin = part == 0 ? 640 : -640;
    int j = j0;
#if defined(__x86_64__)
    // Stores as wide as the window's loads, which then take them straight from the store buffer.
    if (qmf_uses_avx2()) j = AnyPushAvx2(input, M, j0, j1, line + pos, twin);
#endif
#if defined(__SSE2__)
    for (; j + 2 <= j1; j += 2) {
      const __m128d v = _mm_loadu_pd(input + M - 2 - j);
      const __m128d r = _mm_shuffle_pd(v, v, 1);  // input[M - 1 - j], input[M - 2 - j]
      _mm_storeu_pd(line + pos + j, r);
      _mm_storeu_pd(line + pos + j + twin, r);
    }
#endif
    for (; j < j1; ++j) line[pos + j] = line[pos + j + twin] = input[M - 1 - j];
  }
  const double* x = line + pos;

  const double h = 64.0 / M;
  if (state->bands != M || state->prototype != prototype) {
    // Linear interpolation of the prototype at steps of 64/M (every 2nd or 4th tap for 32 and 16).
    for (int n = 0; n < 10 * M; ++n) {
      const double p = n * h;
      const int i = static_cast<int>(p);
      const double f = p - i;
      state->w[n] = f > 0.0 ? (1.0 - f) * prototype[i] + f * prototype[i + 1] : prototype[i];
    }
    state->bands = M;
    state->prototype = prototype;
  }
  const double* w = state->w;
  alignas(16) double u[128];
  const int M2 = 2 * M;
#if defined(__SSE2__)
  // Two m at a time (M2 is even), or four: the same five products and the same left-to-right sum.
  int m = 0;
#if defined(__x86_64__)
  if (qmf_uses_avx2()) m = AnyWindowAvx2(w, x, M2, u);
#endif
  for (; m < M2; m += 2) {
    __m128d s = _mm_mul_pd(_mm_loadu_pd(w + m), _mm_loadu_pd(x + m));
    s = _mm_sub_pd(s, _mm_mul_pd(_mm_loadu_pd(w + m + M2), _mm_loadu_pd(x + m + M2)));
    s = _mm_add_pd(s, _mm_mul_pd(_mm_loadu_pd(w + m + 2 * M2), _mm_loadu_pd(x + m + 2 * M2)));
    s = _mm_sub_pd(s, _mm_mul_pd(_mm_loadu_pd(w + m + 3 * M2), _mm_loadu_pd(x + m + 3 * M2)));
    s = _mm_add_pd(s, _mm_mul_pd(_mm_loadu_pd(w + m + 4 * M2), _mm_loadu_pd(x + m + 4 * M2)));
    _mm_store_pd(u + m, s);
  }
#else
  for (int m = 0; m < M2; ++m) {
    u[m] = w[m] * x[m] - w[m + M2] * x[m + M2] + w[m + 2 * M2] * x[m + 2 * M2] - w[m + 3 * M2] * x[m + 3 * M2] +
           w[m + 4 * M2] * x[m + 4 * M2];
  }
#endif
  const double delta = PhaseOffset(M);
  if (M2 % 16 == 0) {
    alignas(16) float uf[128], C[64], S[64];
    const float* t = TwiddleTable(M);
#if defined(__SSE2__)
    for (int m = 0; m < M2; m += 4) {
      const __m128 lo = _mm_cvtpd_ps(_mm_load_pd(u + m)), hi = _mm_cvtpd_ps(_mm_load_pd(u + m + 2));
      _mm_store_ps(uf + m, _mm_movelh_ps(lo, hi));
    }
    qmf_cosmod_even(uf, M2, C, S);
    // M is a multiple of 8 here: four k at a time, widened to double two by two.
    for (int k = 0; k < M; k += 4) {
      const __m128 tr = _mm_loadu_ps(t + k), ti = _mm_loadu_ps(t + M + k);
      const __m128 c = _mm_load_ps(C + k), s = _mm_load_ps(S + k);
      const __m128 re = _mm_add_ps(_mm_mul_ps(c, tr), _mm_mul_ps(s, ti));
      const __m128 im = _mm_sub_ps(_mm_mul_ps(s, tr), _mm_mul_ps(c, ti));
      _mm_storeu_pd(out_re + k, _mm_cvtps_pd(re));
      _mm_storeu_pd(out_re + k + 2, _mm_cvtps_pd(_mm_movehl_ps(re, re)));
      _mm_storeu_pd(out_im + k, _mm_cvtps_pd(im));
      _mm_storeu_pd(out_im + k + 2, _mm_cvtps_pd(_mm_movehl_ps(im, im)));
    }
#else
    for (int m = 0; m < M2; ++m) uf[m] = static_cast<float>(u[m]);
    qmf_cosmod_even(uf, M2, C, S);
    for (int k = 0; k < M; ++k) {
      const float tr = t[k], ti = t[M + k];
      out_re[k] = C[k] * tr + S[k] * ti;
      out_im[k] = S[k] * tr - C[k] * ti;
    }
#endif
    return;
  }
  // Band counts the decoders never request: the direct sum in double precision.
  for (int k = 0; k < M; ++k) {
    double re = 0.0, im = 0.0;
    for (int m = 0; m < M2; ++m) {
      const double a = kPi * (k + 0.5) * (2.0 * m - delta) / (2.0 * M);
      re += u[m] * std::cos(a);
      im += u[m] * std::sin(a);
    }
    out_re[k] = h * re;
    out_im[k] = h * im;
  }
}

}  // namespace mivo::aac
