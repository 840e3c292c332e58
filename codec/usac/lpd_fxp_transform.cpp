// Transforms of the LPD path. The fixed-point DCT-IV folds the n real inputs into n/2 complex
// values (pre-twiddle), runs an n/2-point FFT and unfolds (post-twiddle); the same scheme runs in
// double for lengths whose half is 3 * 2^k (the 768-sample frame) and for short lengths, and a
// direct sum covers any other length.
#include "codec/usac/lpd_fxp_transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define LPD_FXP_X86 1
#else
#define LPD_FXP_X86 0
#endif

#include "codec/aac/dec_runtime.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/usac_scratch.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;
constexpr int32_t kMaxDct = 2048;
constexpr int32_t kDftMax = 256;

}  // namespace

// The decoder's work buffers (UsacScratch::lpd_fxp).
struct LpdFxpScratch {
  int32_t tcx[kMaxDct];            // lpd_tcx_dct4 working copy
  double fft[6 * (kMaxDct / 2)];   // double DCT-IV: folded values and FFT scratch
  double dft_re[kDftMax];          // fxp_dft_complex in double
  double dft_im[kDftMax];
  double dft_tw[2 * kDftMax];      // direct DFT: e^{-2 pi i m / N}, m = 0..N-1
  int32_t dft_tw_n;
  double* direct;                  // direct DCT-IV: input copy and cos(pi m / (4n)), m < 8n
  int32_t direct_n;
};

namespace {

LpdFxpScratch* FxpScratchArea() {
  UsacScratch* t = usac_scratch();
  if (t->lpd_fxp == nullptr) t->lpd_fxp = static_cast<LpdFxpScratch*>(dec_alloc(sizeof(LpdFxpScratch)));
  return t->lpd_fxp;
}

bool IsPow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

int32_t Log2Ceil(int32_t v) {
  int32_t g = 0;
  while ((int64_t{1} << g) < v) ++g;
  return g;
}

// Double to int32: limited to the int32 range, truncated toward zero. Branch-free; std::max with
// the bound first returns the bound for a NaN, so no NaN reaches the cast.
inline int32_t DoubleToInt32(double v) {
  return static_cast<int32_t>(std::min(std::max(-2147483648.0, v), 2147483647.0));
}

// Process-wide cache of tables keyed by an integer: looked up without the lock (acquire load of
// the entry count), extended under the lock with the entry complete before the count grows.
template <typename T, int32_t kCap>
struct SizeCache {
  int32_t keys[kCap];
  const T* values[kCap];
  std::atomic<int32_t> count{0};
  DecMutex lock;

  const T* Find(int32_t key, int32_t upto) const {
    for (int32_t i = 0; i < upto; ++i)
      if (keys[i] == key) return values[i];
    return nullptr;
  }

  template <typename Build>
  const T* Get(int32_t key, Build build) {
    const T* v = Find(key, count.load(std::memory_order_acquire));
    if (v != nullptr) return v;
    dec_mutex_lock(&lock);
    const int32_t c = count.load(std::memory_order_relaxed);
    v = Find(key, c);
    if (v == nullptr && c < kCap) {
      v = build(key);
      if (v != nullptr) {
        keys[c] = key;
        values[c] = v;
        count.store(c + 1, std::memory_order_release);
      }
    }
    dec_mutex_unlock(&lock);
    return v;
  }
};

SizeCache<FxpDct4DblTables, 16> g_dbl_tables;
SizeCache<int16_t, 16> g_q15_twiddles;

const FxpDct4DblTables* BuildDblTables(int32_t n) {
  const int32_t h = n / 2;
  auto* t = new (std::nothrow) FxpDct4DblTables;
  double* a = new (std::nothrow) double[6 * static_cast<size_t>(h)];
  int32_t* perm = new (std::nothrow) int32_t[h];
  if (t == nullptr || a == nullptr || perm == nullptr) {
    delete t;
    delete[] a;
    delete[] perm;
    return nullptr;
  }
  const int32_t runs = h % 3 == 0 ? 3 : 1;
  const int32_t m = h / runs;
  for (int32_t i = 0; i < h; ++i) {
    const int32_t q = i / runs;
    int32_t r = 0;
    for (int32_t bit = 1, rbit = m >> 1; rbit > 0; bit <<= 1, rbit >>= 1)
      if (q & bit) r |= rbit;
    perm[i] = (i % runs) * m + r;
  }
  for (int32_t i = 0; i < h; ++i) {
    const double f = 2.0 * kPi * i / h;
    const double p = (4.0 * i + 1.0) * kPi / (4.0 * n);
    const double q = kPi * i / n;
    a[i] = std::cos(f);
    a[h + i] = -std::sin(f);
    a[2 * h + i] = std::cos(p);
    a[3 * h + i] = -std::sin(p);
    a[4 * h + i] = std::cos(q);
    a[5 * h + i] = -std::sin(q);
  }
  *t = FxpDct4DblTables{n, a, a + h, a + 2 * h, a + 3 * h, a + 4 * h, a + 5 * h, perm};
  return t;
}

int16_t RoundQ15(double v) {
  const double r = std::floor(v * 32768.0 + 0.5);
  return static_cast<int16_t>(r > 32767.0 ? 32767.0 : r);
}

// Angle of Q15 twiddle i of a kind for length n.
double TwiddleAngle(int32_t kind, int32_t n, int32_t i) {
  return kind == 0 ? (2.0 * i + 1.0) * kPi / (4.0 * n) : kPi * i / n;
}

int32_t TwiddlePairs(int32_t kind, int32_t n) { return kind == 0 ? n / 2 : n / 4 + 1; }

const int16_t* BuildQ15Twiddles(int32_t key) {
  const int32_t kind = key >> 16;
  const int32_t n = key & 0xFFFF;
  const int32_t pairs = TwiddlePairs(kind, n);
  auto* t = new (std::nothrow) int16_t[2 * static_cast<size_t>(pairs)];
  if (t == nullptr) return nullptr;
  for (int32_t i = 0; i < pairs; ++i) {
    const double a = TwiddleAngle(kind, n, i);
    t[2 * i] = RoundQ15(std::cos(a));
    t[2 * i + 1] = RoundQ15(std::sin(a));
  }
  return t;
}

// The Q15 table of a kind for length n, or (cache full, no memory) the same values computed on the
// spot into `local` (room for kMaxDct / 2 + 1 pairs).
const int16_t* TwiddlesOrLocal(int32_t kind, int32_t n, int16_t* local) {
  const int16_t* t = fxp_twiddle_q15(kind, n);
  if (t != nullptr) return t;
  for (int32_t i = 0; i < TwiddlePairs(kind, n); ++i) {
    const double a = TwiddleAngle(kind, n, i);
    local[2 * i] = RoundQ15(std::cos(a));
    local[2 * i + 1] = RoundQ15(std::sin(a));
  }
  return local;
}

// Q15 (cos, sin) of the FFT twiddles e^{-2 pi i j / span} for the fixed-point FFT, taken from the
// eighth-wave table (angle index 2048 j / span in its steps), laid out per stage: the half = span/2
// pairs of span start at pair span/2 - 4 (spans 8, 16, ..., 1024).
constexpr int32_t kStageTwiddlePairs = 1024 - 4;
int32_t g_fft_cs[2 * kStageTwiddlePairs];
DecOnce g_fft_cs_once;
std::atomic<bool> g_fft_cs_ready{false};

void BuildFftTwiddles() {
  for (int32_t span = 8; span <= 1024; span <<= 1) {
    int32_t* t = g_fft_cs + 2 * (span / 2 - 4);
    for (int32_t j = 0; j < span / 2; ++j) fxp_cos_sin_q15(j * (2048 / span), &t[2 * j], &t[2 * j + 1]);
  }
  g_fft_cs_ready.store(true, std::memory_order_release);
}

const int32_t* StageTwiddles(int32_t span) {
  if (!g_fft_cs_ready.load(std::memory_order_acquire)) dec_call_once(&g_fft_cs_once, BuildFftTwiddles);
  return g_fft_cs + 2 * (span / 2 - 4);
}

// Branch-free limit to int32 (the butterflies leave the range only for extreme inputs).
inline int32_t Sat(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
}

void BitReverse(int32_t* d, int32_t n) {
  for (int32_t i = 0, j = 0; i < n; ++i) {
    if (i < j) {
      const int32_t r = d[2 * i], m = d[2 * i + 1];
      d[2 * i] = d[2 * j];
      d[2 * i + 1] = d[2 * j + 1];
      d[2 * j] = r;
      d[2 * j + 1] = m;
    }
    int32_t bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

#if LPD_FXP_X86

// Per 32-bit lane: the low 32 bits of (a * b) >> 16 (64-bit product). The lanes' results fit in
// 32 bits, where the logical and the arithmetic shift agree.
[[gnu::target("avx2")]] inline __m256i MulShr16(__m256i a, __m256i b) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, b), 16);
  const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), 16);
  return _mm256_blend_epi32(even, odd, 0xAA);
}

// Per 32-bit lane: a + b and a - b limited to the int32 range. An exact sum or difference of two int32 leaves the
// range by less than 2^32, so it wraps once, and the signs show where.
[[gnu::target("avx2")]] inline __m256i SatLimit(__m256i a, __m256i r, __m256i overflow) {
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(r), _mm256_castsi256_ps(limit), _mm256_castsi256_ps(overflow)));
}
[[gnu::target("avx2")]] inline __m256i SatAdd(__m256i a, __m256i b) {
  const __m256i r = _mm256_add_epi32(a, b);
  return SatLimit(a, r, _mm256_and_si256(_mm256_xor_si256(a, r), _mm256_xor_si256(b, r)));
}
[[gnu::target("avx2")]] inline __m256i SatSub(__m256i a, __m256i b) {
  const __m256i r = _mm256_sub_epi32(a, b);
  return SatLimit(a, r, _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, r)));
}

// Four general radix-2 butterflies j .. j + 3: the same integer operations as the scalar loop in
// 32-bit lanes. The rotated lower value stays below 2^31 in magnitude (|c| + |s| of a Q15 twiddle
// is at most 1.42 in Q15, times an int32, shifted by 16), so it is exact in 32 bits; the sum and
// difference are limited to int32 (kSat, as the scalar loop's Sat does on their exact values) or
// kept modulo 2^32 (the bounded FFT, as the scalar loop also keeps them). With `keep` given, only
// its lanes are stored.
template <bool kSat>
[[gnu::target("avx2")]] inline void ButterflyGroupAvx2(int32_t* up, int32_t* lo, const int32_t* cs, int32_t j,
                                                      const __m256i* keep) {
  const __m256i sign = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cs + 2 * j));  // c0 s0 c1 s1 ...
  const __m256i c = _mm256_shuffle_epi32(w, 0xA0);                                     // c0 c0 c1 c1 ...
  const __m256i sn = _mm256_shuffle_epi32(w, 0xF5);                                    // s0 s0 s1 s1 ...
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + 2 * j));  // xr0 xi0 ...
  const __m256i xs = _mm256_shuffle_epi32(x, 0xB1);                                    // xi0 xr0 ...
  // tr = (xr c >> 16) + (xi s >> 16), ti = (xi c >> 16) - (xr s >> 16)
  const __m256i t = _mm256_add_epi32(MulShr16(x, c), _mm256_sign_epi32(MulShr16(xs, sn), sign));
  const __m256i u = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 2 * j)), 1);
  const __m256i sum = kSat ? SatAdd(u, t) : _mm256_add_epi32(u, t);
  const __m256i difference = kSat ? SatSub(u, t) : _mm256_sub_epi32(u, t);
  if (keep == nullptr) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(up + 2 * j), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 2 * j), difference);
  } else {
    _mm256_maskstore_epi32(up + 2 * j, *keep, sum);
    _mm256_maskstore_epi32(lo + 2 * j, *keep, difference);
  }
}

// The general butterflies j0 .. j1 - 1 of a block, j1 - j0 = 3 modulo 4, four at a time. The
// group left over reaches one butterfly beyond the run, which it reads but does not store: at j1
// (`beyond_end`, the run below the quarter-span butterfly) or at j0 - 1 (the run above it), both
// inside the block.
template <bool kSat>
[[gnu::target("avx2")]] void ButterfliesAvx2(int32_t* up, int32_t* lo, const int32_t* cs, int32_t j0, int32_t j1,
                                             bool beyond_end) {
  int32_t j = j0;
  if (!beyond_end) {
    const __m256i keep = _mm256_setr_epi32(0, 0, -1, -1, -1, -1, -1, -1);
    ButterflyGroupAvx2<kSat>(up, lo, cs, j0 - 1, &keep);
    j = j0 + 3;
  }
  for (; j + 4 <= j1; j += 4) ButterflyGroupAvx2<kSat>(up, lo, cs, j, nullptr);
  if (j < j1) {
    const __m256i keep = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    ButterflyGroupAvx2<kSat>(up, lo, cs, j, &keep);
  }
}
#endif

// Stores a butterfly output: limited to int32 (kSat), or converted as is where the caller's input
// bound rules out leaving the range.
template <bool kSat>
inline int32_t Out(int64_t v) {
  return kSat ? Sat(v) : static_cast<int32_t>(v);
}

// The fixed-point FFT for 3 <= k <= 10 (the 2048-line DCT-IV needs 2^10 points). Every stage
// halves, so each intermediate is a partial DFT over `span` points divided by span/2: with inputs
// of magnitude M the values stay below 2M (plus rounding). The DCT-IV's pre-twiddle bounds M by
// 2^29.5, so there kSat = false; arbitrary inputs (fxp_fft_q31) need kSat = true.
template <bool kSat>
[[gnu::always_inline]] inline void FftQ31(int32_t* d, int32_t k) {
  const int32_t n = 1 << k;
  BitReverse(d, n);
  // Radix-4 first stage: ((a + b) + (c + d)) / 2, ((a - b) - i(c - d)) / 2, ((a + b) - (c + d)) / 2,
  // ((a - b) + i(c - d)) / 2 on each group of four pairs, with the halving taken on the sums.
  for (int32_t g = 0; g < n; g += 4) {
    int32_t* p = d + 2 * g;
    const int64_t ar = p[0], ai = p[1], br = p[2], bi = p[3], cr = p[4], ci = p[5], dr = p[6], di = p[7];
    const int64_t s = (ar + br) >> 1, t = (cr + dr) >> 1, u = (ai + bi) >> 1, w = (ci + di) >> 1;
    p[0] = Out<kSat>(s + t);
    p[1] = Out<kSat>(u + w);
    p[2] = Out<kSat>(s + w - br - di);
    p[3] = Out<kSat>(u + dr - bi - t);
    p[4] = Out<kSat>(s - t);
    p[5] = Out<kSat>(u - w);
    p[6] = Out<kSat>(s + di - br - w);
    p[7] = Out<kSat>(t + u - bi - dr);
  }
  // Radix-2 stages: upper / 2 +- lower * e^{-2 pi i j / span} / 2, the half carried by >> 16 of
  // Q15. j = 0 is a plain halving sum and j = span/4 a halving rotation by -i.
  for (int32_t span = 8; span <= n; span <<= 1) {
    const int32_t half = span >> 1;
    const int32_t quarter = span >> 2;
    const int32_t* cs = StageTwiddles(span);
    for (int32_t b = 0; b < n; b += span) {
      int32_t* up = d + 2 * b;
      int32_t* lo = up + 2 * half;
      {
        const int64_t ur = up[0] >> 1, ui = up[1] >> 1, tr = lo[0] >> 1, ti = lo[1] >> 1;
        up[0] = Out<kSat>(ur + tr);
        up[1] = Out<kSat>(ui + ti);
        lo[0] = Out<kSat>(ur - tr);
        lo[1] = Out<kSat>(ui - ti);
      }
      {
        int32_t* uq = up + 2 * quarter;
        int32_t* lq = lo + 2 * quarter;
        const int64_t ur = uq[0] >> 1, ui = uq[1] >> 1, tr = lq[1] >> 1, ti = (-static_cast<int64_t>(lq[0])) >> 1;
        uq[0] = Out<kSat>(ur + tr);
        uq[1] = Out<kSat>(ui + ti);
        lq[0] = Out<kSat>(ur - tr);
        lq[1] = Out<kSat>(ui - ti);
      }
      auto run = [&](int32_t j0, int32_t j1) {
        int32_t j = j0;
#if LPD_FXP_X86
        if (quarter >= 4 && dec_cpu_has_avx2()) {
          ButterfliesAvx2<kSat>(up, lo, cs, j0, j1, j0 == 1);
          j = j1;
        }
#endif
        for (; j < j1; ++j) {
          const int64_t c = cs[2 * j], sn = cs[2 * j + 1];
          const int64_t xr = lo[2 * j], xi = lo[2 * j + 1];
          const int64_t tr = ((xr * c) >> 16) + ((xi * sn) >> 16);
          const int64_t ti = ((xi * c) >> 16) - ((xr * sn) >> 16);
          const int64_t ur = up[2 * j] >> 1, ui = up[2 * j + 1] >> 1;
          up[2 * j] = Out<kSat>(ur + tr);
          up[2 * j + 1] = Out<kSat>(ui + ti);
          lo[2 * j] = Out<kSat>(ur - tr);
          lo[2 * j + 1] = Out<kSat>(ui - ti);
        }
      };
      run(1, quarter);
      run(quarter + 1, half);
    }
  }
}

void FftQ31Sat(int32_t* d, int32_t k) { FftQ31<true>(d, k); }
void FftQ31Bounded(int32_t* d, int32_t k) { FftQ31<false>(d, k); }

}  // namespace

const FxpDct4DblTables* fxp_dct4_dbl_tables(int32_t n) {
  if (n < 8 || n > kMaxDct || (n & 1)) return nullptr;
  return g_dbl_tables.Get(n, BuildDblTables);
}

const int16_t* fxp_twiddle_q15(int32_t kind, int32_t n) {
  if ((kind != 0 && kind != 1) || n < 8 || n > kMaxDct || (n & 3)) return nullptr;
  return g_q15_twiddles.Get((kind << 16) | n, BuildQ15Twiddles);
}

void fxp_fft_q31(int32_t* data, int32_t k) {
  if (data == nullptr || k < 3 || k > 9) return;
  FftQ31Sat(data, k);
}

void fxp_dct4_pre_twiddle(int32_t* x, int32_t n) {
  if (x == nullptr || n < 8 || n > kMaxDct || (n & 3)) return;
  int16_t local[2 * (kMaxDct / 2 + 1)];
  const int16_t* tw = TwiddlesOrLocal(0, n, local);
  const int32_t h = n / 2;
  // Pairs m and h-1-m read and write the same four slots; the angle of h-1-m is
  // pi/2 - (4m + 3) pi / (4n), entry 2m + 1 with cos and sin exchanged.
  for (int32_t m = 0; m < h / 2; ++m) {
    const int32_t mp = h - 1 - m;
    const int64_t a = x[2 * m], b = x[2 * mp + 1], ap = x[2 * mp], bp = x[2 * m + 1];
    const int64_t c0 = tw[4 * m], s0 = tw[4 * m + 1], s1 = tw[4 * m + 2], c1 = tw[4 * m + 3];
    x[2 * m] = Sat((((a * c0) >> 16) + ((b * s0) >> 16)) >> 1);
    x[2 * m + 1] = Sat((((b * c0) >> 16) - ((a * s0) >> 16)) >> 1);
    x[2 * mp] = Sat((((ap * c1) >> 16) + ((bp * s1) >> 16)) >> 1);
    x[2 * mp + 1] = Sat((((bp * c1) >> 16) - ((ap * s1) >> 16)) >> 1);
  }
}

namespace {

// Post-twiddle pairs k and h-1-k for k in [k0, k1): each product (v c) >> 15 with the lowest bit
// cleared, the sums limited to int32. The angle of h-1-k is pi/2 - pi (k + 1) / n, entry k + 1
// with cos and sin exchanged.
void PostTwiddlePairs(int32_t* x, int32_t h, const int16_t* tw, int32_t k0, int32_t k1) {
  auto mul = [](int64_t v, int64_t c) { return ((v * c) >> 15) & ~int64_t{1}; };
  for (int32_t k = k0; k < k1; ++k) {
    const int32_t kp = h - 1 - k;
    const int64_t zr = x[2 * k], zi = x[2 * k + 1], qr = x[2 * kp], qi = x[2 * kp + 1];
    const int64_t c0 = tw[2 * k], s0 = tw[2 * k + 1], s1 = tw[2 * k + 2], c1 = tw[2 * k + 3];
    x[2 * k] = Sat(mul(zr, c0) + mul(zi, s0));
    x[2 * kp + 1] = Sat(mul(zr, s0) - mul(zi, c0));
    x[2 * kp] = Sat(mul(qr, c1) + mul(qi, s1));
    x[2 * k + 1] = Sat(mul(qr, s1) - mul(qi, c1));
  }
}

#if LPD_FXP_X86
// Per 32-bit lane: (a * b) >> 15 with the lowest bit cleared, for results within int32.
[[gnu::target("avx2")]] inline __m256i MulShr15Even(__m256i a, __m256i b) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, b), 15);
  const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), 17);
  return _mm256_and_si256(_mm256_blend_epi32(even, odd, 0xAA), _mm256_set1_epi32(~1));
}

// PostTwiddlePairs four k at a time for inputs whose results stay within int32 (the DCT-IV's FFT
// output): the same integer operations in 32-bit lanes. Returns the first k left to the scalar loop.
[[gnu::target("avx2")]] int32_t PostTwiddleBoundedAvx2(int32_t* x, int32_t h, const int16_t* tw) {
  const __m256i reverse = _mm256_setr_epi32(6, 7, 4, 5, 2, 3, 0, 1);
  const __m256i sign = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
  int32_t k = 0;
  for (; k + 4 <= h / 2; k += 4) {
    int32_t* zp = x + 2 * k;
    int32_t* qp = x + 2 * (h - 4 - k);
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zp));  // zr zi of k .. k+3
    const __m256i q = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qp)),
                                                  reverse);  // qr qi of h-1-k .. h-4-k
    const __m256i w0 = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tw + 2 * k)));
    const __m256i w1 = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tw + 2 * k + 2)));
    const __m256i c0 = _mm256_shuffle_epi32(w0, 0xA0), s0 = _mm256_shuffle_epi32(w0, 0xF5);
    const __m256i c1 = _mm256_shuffle_epi32(w1, 0xF5), s1 = _mm256_shuffle_epi32(w1, 0xA0);
    // a: (zr c0 + zi s0, zr s0 - zi c0); b: (qr c1 + qi s1, qr s1 - qi c1).
    const __m256i a = _mm256_add_epi32(_mm256_sign_epi32(MulShr15Even(z, c0), sign),
                                       MulShr15Even(_mm256_shuffle_epi32(z, 0xB1), s0));
    const __m256i b = _mm256_add_epi32(_mm256_sign_epi32(MulShr15Even(q, c1), sign),
                                       MulShr15Even(_mm256_shuffle_epi32(q, 0xB1), s1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(zp), _mm256_blend_epi32(a, b, 0xAA));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(qp),
                        _mm256_permutevar8x32_epi32(_mm256_blend_epi32(b, a, 0xAA), reverse));
  }
  return k;
}
#endif

// The post-twiddle of the DCT-IV's fixed path, where the FFT output bound keeps every result
// within int32: vectorised where the processor allows, with the same bits as fxp_dct4_post_twiddle.
void PostTwiddleBounded(int32_t* x, int32_t n) {
  int16_t local[2 * (kMaxDct / 2 + 1)];
  const int16_t* tw = TwiddlesOrLocal(1, n, local);
  const int32_t h = n / 2;
  int32_t k = 0;
#if LPD_FXP_X86
  if (dec_cpu_has_avx2()) k = PostTwiddleBoundedAvx2(x, h, tw);
#endif
  PostTwiddlePairs(x, h, tw, k, h / 2);
}

}  // namespace

void fxp_dct4_post_twiddle(int32_t* x, int32_t n) {
  if (x == nullptr || n < 8 || n > kMaxDct || (n & 3)) return;
  int16_t local[2 * (kMaxDct / 2 + 1)];
  PostTwiddlePairs(x, n / 2, TwiddlesOrLocal(1, n, local), 0, n / 4);
}

namespace {

// The radix-2 stages of an n-point FFT on input already in bit-reversed order.
void Radix2Stages(double* re, double* im, int32_t n, const double* cos_table, const double* msin_table,
                  int32_t table_size) {
  // Spans 2 and 4 have the twiddles 1 and -i only.
  if (n >= 2)
    for (int32_t b = 0; b < n; b += 2) {
      const double xr = re[b + 1], xi = im[b + 1];
      re[b + 1] = re[b] - xr;
      im[b + 1] = im[b] - xi;
      re[b] += xr;
      im[b] += xi;
    }
  if (n >= 4)
    for (int32_t b = 0; b < n; b += 4) {
      const double ar = re[b], ai = im[b], br = re[b + 2], bi = im[b + 2];
      const double cr = re[b + 1], ci = im[b + 1], dr = im[b + 3], di = -re[b + 3];  // d = -i x
      re[b] = ar + br;
      im[b] = ai + bi;
      re[b + 2] = ar - br;
      im[b + 2] = ai - bi;
      re[b + 1] = cr + dr;
      im[b + 1] = ci + di;
      re[b + 3] = cr - dr;
      im[b + 3] = ci - di;
    }
  for (int32_t span = 8; span <= n; span <<= 1) {
    const int32_t half = span >> 1;
    const int32_t stride = table_size / span;
    for (int32_t b = 0; b < n; b += span) {
      double* ur = re + b;
      double* ui = im + b;
      double* lr = ur + half;
      double* li = ui + half;
      for (int32_t j = 0; j < half; ++j) {
        const double c = cos_table[j * stride], s = msin_table[j * stride];
        const double tr = lr[j] * c - li[j] * s, ti = lr[j] * s + li[j] * c;
        lr[j] = ur[j] - tr;
        li[j] = ui[j] - ti;
        ur[j] += tr;
        ui[j] += ti;
      }
    }
  }
}

// X[j], X[j + m], X[j + 2m] of an N = 3m point FFT from the transforms Y0, Y1, Y2 of the three
// decimated sequences (consecutive runs of m in y): radix-3 butterfly on Y0[j], W^j Y1[j] and
// W^2j Y2[j], W = e^{-2 pi i / N} from the size-N table.
void Radix3Combine(const double* yr, const double* yi, int32_t m, const double* wc, const double* ws, double* re,
                   double* im) {
  constexpr double kSin60 = 0.8660254037844386;
  for (int32_t j = 0; j < m; ++j) {
    const double ar = yr[j], ai = yi[j];
    const double y1r = yr[m + j], y1i = yi[m + j], y2r = yr[2 * m + j], y2i = yi[2 * m + j];
    const double br = y1r * wc[j] - y1i * ws[j], bi = y1r * ws[j] + y1i * wc[j];
    const double cr = y2r * wc[2 * j] - y2i * ws[2 * j], ci = y2r * ws[2 * j] + y2i * wc[2 * j];
    const double sr = br + cr, si = bi + ci;
    const double dr = br - cr, di = bi - ci;
    const double tr = ar - 0.5 * sr, ti = ai - 0.5 * si;
    const double ur = kSin60 * di, ui = -kSin60 * dr;  // -i sqrt(3)/2 (B - C)
    re[j] = ar + sr;
    im[j] = ai + si;
    re[j + m] = tr + ur;
    im[j + m] = ti + ui;
    re[j + 2 * m] = tr - ur;
    im[j + 2 * m] = ti - ui;
  }
}

}  // namespace

void fxp_fft_dbl_radix2(double* re, double* im, int32_t n, const double* cos_table, const double* msin_table,
                        int32_t table_size) {
  for (int32_t i = 0, j = 0; i < n; ++i) {
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    int32_t bit = n >> 1;
    while (bit > 0 && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
  Radix2Stages(re, im, n, cos_table, msin_table, table_size);
}

void fxp_fft_dbl(double* re, double* im, int32_t n, const FxpDct4DblTables* tables, double* sre, double* sim) {
  const double* wc = tables->fft_cos;
  const double* ws = tables->fft_msin;
  if (n % 3 != 0) {
    fxp_fft_dbl_radix2(re, im, n, wc, ws, n);
    return;
  }
  const int32_t m = n / 3;
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t i = 0; i < m; ++i) {
      sre[r * m + i] = re[3 * i + r];
      sim[r * m + i] = im[3 * i + r];
    }
  for (int32_t r = 0; r < 3; ++r) fxp_fft_dbl_radix2(sre + r * m, sim + r * m, m, wc, ws, n);
  Radix3Combine(sre, sim, m, wc, ws, re, im);
}

DecResult fxp_fft_dbl_checked(double* re, double* im, int32_t n) {
  if (re == nullptr || im == nullptr || n < 4 || n > 512) return DecResult::kTransformLength;
  if (!IsPow2(n) && !(n % 3 == 0 && IsPow2(n / 3))) return DecResult::kTransformLength;
  const FxpDct4DblTables* t = fxp_dct4_dbl_tables(2 * n);
  if (t == nullptr) return DecResult::kTransformLength;
  LpdFxpScratch* s = FxpScratchArea();
  fxp_fft_dbl(re, im, n, t, s->fft, s->fft + n);
  return DecResult::kOk;
}

DecResult fxp_dct4_dbl_fft(int32_t* x, int32_t n, int32_t* exponent) {
  if (x == nullptr || exponent == nullptr || n < 8 || n > kMaxDct || (n & 1)) return DecResult::kTransformLength;
  const int32_t h = n / 2;
  if (!IsPow2(h) && !(h % 3 == 0 && IsPow2(h / 3))) return DecResult::kTransformLength;
  const FxpDct4DblTables* t = fxp_dct4_dbl_tables(n);
  if (t == nullptr) return DecResult::kTransformLength;
  LpdFxpScratch* s = FxpScratchArea();
  // The pre-twiddled values go straight to the places the FFT stages take them from.
  double* pr = s->fft;
  double* pi = pr + h;
  for (int32_t m = 0; m < h; ++m) {
    const double a = x[2 * m], b = x[n - 1 - 2 * m];
    const int32_t at = t->fft_perm[m];
    pr[at] = a * t->pre_cos[m] - b * t->pre_msin[m];
    pi[at] = a * t->pre_msin[m] + b * t->pre_cos[m];
  }
  double* zr = pr;
  double* zi = pi;
  if (h % 3 != 0) {
    Radix2Stages(pr, pi, h, t->fft_cos, t->fft_msin, h);
  } else {
    const int32_t m3 = h / 3;
    for (int32_t r = 0; r < 3; ++r) Radix2Stages(pr + r * m3, pi + r * m3, m3, t->fft_cos, t->fft_msin, h);
    zr = pi + h;
    zi = zr + h;
    Radix3Combine(pr, pi, m3, t->fft_cos, t->fft_msin, zr, zi);
  }
  const int32_t g = Log2Ceil(h) + 1;
  const double scale = std::ldexp(1.0, -g);
  for (int32_t k = 0; k < h; ++k) {
    const double wr = zr[k] * t->post_cos[k] - zi[k] * t->post_msin[k];
    const double wi = zr[k] * t->post_msin[k] + zi[k] * t->post_cos[k];
    x[2 * k] = DoubleToInt32(wr * scale);
    x[n - 1 - 2 * k] = DoubleToInt32(-wi * scale);
  }
  *exponent += g;
  return DecResult::kOk;
}

DecResult fxp_dct4_direct(int32_t* x, int32_t n, int32_t* exponent) {
  if (x == nullptr || exponent == nullptr || n < 8 || n > kMaxDct) return DecResult::kTransformLength;
  LpdFxpScratch* s = FxpScratchArea();
  if (s->direct == nullptr) s->direct = static_cast<double*>(dec_alloc(sizeof(double) * 9 * kMaxDct));
  double* in = s->direct;
  double* ct = in + kMaxDct;  // cos(pi m / (4n)) for m < 8n: (2k+1)(2j+1) taken modulo 8n
  const int32_t period = 8 * n;
  if (s->direct_n != n) {
    for (int32_t m = 0; m < period; ++m) ct[m] = std::cos(kPi * m / (4.0 * n));
    s->direct_n = n;
  }
  for (int32_t k = 0; k < n; ++k) in[k] = x[k];
  const int32_t g = Log2Ceil(n);
  const double scale = std::ldexp(1.0, -g);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t step = 2 * (2 * j + 1);
    int32_t idx = 2 * j + 1;
    double acc = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      acc += in[k] * ct[idx];
      idx += step;
      if (idx >= period) idx -= period;
    }
    x[j] = DoubleToInt32(acc * scale);
  }
  *exponent += g;
  return DecResult::kOk;
}

void fxp_dct4(int32_t* data, int32_t n, int32_t* exponent) {
  if (data == nullptr || exponent == nullptr || n < 8 || n > kMaxDct) return;
  const int32_t h = n / 2;
  if (IsPow2(n) && n >= 128) {
    const int32_t k = Log2Ceil(h);
    fxp_dct4_pre_twiddle(data, n);
    FftQ31Bounded(data, k);
    PostTwiddleBounded(data, n);
    *exponent += (k - 1) + 2;
    return;
  }
  if (fxp_dct4_dbl_fft(data, n, exponent) == DecResult::kOk) return;
  fxp_dct4_direct(data, n, exponent);
}

void fxp_dft_complex(int32_t* data, int32_t n) {
  if (data == nullptr || n <= 3 || n > kDftMax) return;
  if (n == 128) {
    FftQ31Sat(data, 7);
    return;
  }
  LpdFxpScratch* s = FxpScratchArea();
  double* re = s->dft_re;
  double* im = s->dft_im;
  for (int32_t i = 0; i < n; ++i) {
    re[i] = data[2 * i];
    im[i] = data[2 * i + 1];
  }
  constexpr double kScale = 1.0 / 64.0;
  if (fxp_fft_dbl_checked(re, im, n) == DecResult::kOk) {
    for (int32_t i = 0; i < n; ++i) {
      data[2 * i] = DoubleToInt32(re[i] * kScale);
      data[2 * i + 1] = DoubleToInt32(im[i] * kScale);
    }
    return;
  }
  // Direct sum; the angle index k m is taken modulo N.
  double* tw = s->dft_tw;
  if (s->dft_tw_n != n) {
    for (int32_t m = 0; m < n; ++m) {
      tw[2 * m] = std::cos(2.0 * kPi * m / n);
      tw[2 * m + 1] = -std::sin(2.0 * kPi * m / n);
    }
    s->dft_tw_n = n;
  }
  for (int32_t k = 0; k < n; ++k) {
    double ar = 0.0, ai = 0.0;
    int32_t idx = 0;
    for (int32_t m = 0; m < n; ++m) {
      const double c = tw[2 * idx], sn = tw[2 * idx + 1];
      ar += re[m] * c - im[m] * sn;
      ai += re[m] * sn + im[m] * c;
      idx += k;
      if (idx >= n) idx -= n;
    }
    data[2 * k] = DoubleToInt32(ar * kScale);
    data[2 * k + 1] = DoubleToInt32(ai * kScale);
  }
}

int32_t lpd_tcx_dct4(const int32_t* coefficients, int32_t n, int32_t exponent, int32_t shift, int32_t gain,
                     int32_t* output) {
  if (coefficients == nullptr || output == nullptr || n < 8 || n > kMaxDct) return 0;
  int32_t* x = FxpScratchArea()->tcx;
  std::memcpy(x, coefficients, sizeof(int32_t) * static_cast<size_t>(n));
  int32_t e = 0;
  fxp_dct4(x, n, &e);
  if (!IsPow2(n)) {
    // x * P / n, so that every length leaves DCT-IV(x) / n.
    const int64_t p = int64_t{1} << Log2Ceil(n);
    const int64_t half = n / 2;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t v = x[i] * p;
      x[i] = Sat((v + (v >= 0 ? half : -half)) / n);
    }
  }
  if (gain != 0)
    for (int32_t i = 0; i < n; ++i) x[i] = Sat((static_cast<int64_t>(gain) * x[i]) >> 31) & ~int32_t{1};
  int64_t total = static_cast<int64_t>(exponent) + e + shift;
  if (total > 64) total = 64;
  if (total < -64) total = -64;
  const int32_t es = static_cast<int32_t>(total);
  for (int32_t i = 0; i < n; ++i) output[i] = fxp_shl_sat(x[i], es);
  return es < 31 ? es : 31;
}

int32_t lpd_tcx_dct4_exponent(int32_t n) {
  int32_t c = 0;
  for (int64_t p = 1; p < n; p *= 2) ++c;
  return -c - 17;
}
