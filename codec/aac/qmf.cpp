// 64-band complex QMF analysis and synthesis of the SBR tool (ISO/IEC 14496-3, 4.6.18.4.1 and
// 4.6.18.4.2), evaluated as a polyphase fold plus a pair of 64-point DCT-IV/DST-IV transforms,
// each through a 32-point complex FFT, in single precision.
#include "codec/aac/qmf.h"

#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codec/aac/dec_runtime.h"
#include "aac/sbr_qmf_window_640.h"
#include "common/Numeric.h"

namespace mivo::aac {
namespace {

using mivo::math::kPi;

struct QmfTables {
  alignas(64) float window[640];  // prototype c[n] in float
  float w1re[32], w1im[32];  // pre-twiddle e^{-i pi (n + 1/4) / 64}
  float w2re[32], w2im[32];  // post-twiddle e^{-i pi n / 64}
  // Radix-2 twiddles e^{-2 pi i j / L}, j < L/2, for L = 8, 16, 32, at offsets 0, 4, 12.
  float twre[28], twim[28];
  std::uint8_t bitrev[32];
};

QmfTables g_qmf_tables;
DecOnce g_window_once;
DecOnce g_transform_once;

void BuildWindow() {
  for (int n = 0; n < 640; ++n) g_qmf_tables.window[n] = static_cast<float>(aac_tables::sbr_qmf_window_640_values_smooth[n]);
}

void BuildTransforms() {
  QmfTables& t = g_qmf_tables;
  for (int n = 0; n < 32; ++n) {
    const double a1 = -kPi * (n + 0.25) / 64.0;
    t.w1re[n] = static_cast<float>(std::cos(a1));
    t.w1im[n] = static_cast<float>(std::sin(a1));
    const double a2 = -kPi * n / 64.0;
    t.w2re[n] = static_cast<float>(std::cos(a2));
    t.w2im[n] = static_cast<float>(std::sin(a2));
    int r = 0;
    for (int b = 0; b < 5; ++b) r |= ((n >> b) & 1) << (4 - b);
    t.bitrev[n] = static_cast<std::uint8_t>(r);
  }
  int off = 0;
  for (int L = 8; L <= 32; L *= 2) {
    for (int j = 0; j < L / 2; ++j) {
      const double a = -2.0 * kPi * j / L;
      t.twre[off + j] = static_cast<float>(std::cos(a));
      t.twim[off + j] = static_cast<float>(std::sin(a));
    }
    off += L / 2;
  }
}

const QmfTables& Tables() {
  dec_call_once(&g_window_once, BuildWindow);
  dec_call_once(&g_transform_once, BuildTransforms);
  return g_qmf_tables;
}

// One radix-2 pass of length 2h over the 32 points of both sequences (twiddles tw[j], j < h). The
// half-length h is fixed so that the butterflies of one pass run side by side in vector registers.
template <int h>
inline void Fft32Stage(const float* __restrict twre, const float* __restrict twim, float* __restrict ar,
                       float* __restrict ai, float* __restrict br, float* __restrict bi) {
#if defined(__SSE2__)
  // Four butterflies at a time: the same products, sums and differences as the loop below.
  for (int s = 0; s < 32; s += 2 * h) {
    for (int j = 0; j < h; j += 4) {
      const __m128 wr = _mm_loadu_ps(twre + j), wi = _mm_loadu_ps(twim + j);
      const int p = s + j, q = s + j + h;
      float* re[2] = {ar, br};
      float* im[2] = {ai, bi};
      for (int z = 0; z < 2; ++z) {
        const __m128 qr = _mm_loadu_ps(re[z] + q), qi = _mm_loadu_ps(im[z] + q);
        const __m128 pr = _mm_loadu_ps(re[z] + p), pi = _mm_loadu_ps(im[z] + p);
        const __m128 xr = _mm_sub_ps(_mm_mul_ps(qr, wr), _mm_mul_ps(qi, wi));
        const __m128 xi = _mm_add_ps(_mm_mul_ps(qr, wi), _mm_mul_ps(qi, wr));
        _mm_storeu_ps(re[z] + q, _mm_sub_ps(pr, xr));
        _mm_storeu_ps(im[z] + q, _mm_sub_ps(pi, xi));
        _mm_storeu_ps(re[z] + p, _mm_add_ps(pr, xr));
        _mm_storeu_ps(im[z] + p, _mm_add_ps(pi, xi));
      }
    }
  }
#else
  for (int s = 0; s < 32; s += 2 * h) {
    for (int j = 0; j < h; ++j) {
      const float wr = twre[j], wi = twim[j];
      const int p = s + j, q = s + j + h;
      float xr = ar[q] * wr - ai[q] * wi;
      float xi = ar[q] * wi + ai[q] * wr;
      ar[q] = ar[p] - xr;
      ai[q] = ai[p] - xi;
      ar[p] += xr;
      ai[p] += xi;
      xr = br[q] * wr - bi[q] * wi;
      xi = br[q] * wi + bi[q] * wr;
      br[q] = br[p] - xr;
      bi[q] = bi[p] - xi;
      br[p] += xr;
      bi[p] += xi;
    }
  }
#endif
}

#if !defined(__SSE2__)
// In-place 32-point forward FFT of two sequences side by side (input already in bit-reversed
// order): a radix-4 first pass (the two trivial stages) and radix-2 passes of lengths 8, 16, 32.
void Fft32Pair(const QmfTables& t, float* ar, float* ai, float* br, float* bi) {
  for (int s = 0; s < 32; s += 4) {
    float* re[2] = {ar + s, br + s};
    float* im[2] = {ai + s, bi + s};
    for (int q = 0; q < 2; ++q) {
      float* r = re[q];
      float* i = im[q];
      const float r0 = r[0] + r[1], i0 = i[0] + i[1];
      const float r1 = r[0] - r[1], i1 = i[0] - i[1];
      const float r2 = r[2] + r[3], i2 = i[2] + i[3];
      const float r3 = r[2] - r[3], i3 = i[2] - i[3];
      r[0] = r0 + r2;
      i[0] = i0 + i2;
      r[2] = r0 - r2;
      i[2] = i0 - i2;
      // (r3 + i i3) * (-i) = i3 - i r3
      r[1] = r1 + i3;
      i[1] = i1 - r3;
      r[3] = r1 - i3;
      i[3] = i1 + r3;
    }
  }
  Fft32Stage<4>(t.twre, t.twim, ar, ai, br, bi);
  Fft32Stage<8>(t.twre + 4, t.twim + 4, ar, ai, br, bi);
  Fft32Stage<16>(t.twre + 12, t.twim + 12, ar, ai, br, bi);
}

#endif

#if defined(__SSE2__)
// The bit-reversed reordering and the first (radix-4) pass of Fft32Pair on one sequence given in
// natural order, four groups at a time: group s (a multiple of 4) takes the inputs bitrev(s) + 0,
// 16, 8, 24, so the groups s = bitrev(b0 + l), l < 4, read four runs of consecutive inputs, and
// a transpose puts each group's four results back side by side. Same sums as the scalar pass.
inline void Radix4FromNatural(const float* xr, const float* xi, float* ar, float* ai) {
  for (int b0 = 0; b0 < 8; b0 += 4) {
    const __m128 r0 = _mm_add_ps(_mm_load_ps(xr + b0), _mm_load_ps(xr + 16 + b0));
    const __m128 i0 = _mm_add_ps(_mm_load_ps(xi + b0), _mm_load_ps(xi + 16 + b0));
    const __m128 r1 = _mm_sub_ps(_mm_load_ps(xr + b0), _mm_load_ps(xr + 16 + b0));
    const __m128 i1 = _mm_sub_ps(_mm_load_ps(xi + b0), _mm_load_ps(xi + 16 + b0));
    const __m128 r2 = _mm_add_ps(_mm_load_ps(xr + 8 + b0), _mm_load_ps(xr + 24 + b0));
    const __m128 i2 = _mm_add_ps(_mm_load_ps(xi + 8 + b0), _mm_load_ps(xi + 24 + b0));
    const __m128 r3 = _mm_sub_ps(_mm_load_ps(xr + 8 + b0), _mm_load_ps(xr + 24 + b0));
    const __m128 i3 = _mm_sub_ps(_mm_load_ps(xi + 8 + b0), _mm_load_ps(xi + 24 + b0));
    __m128 o0 = _mm_add_ps(r0, r2), o1 = _mm_add_ps(r1, i3), o2 = _mm_sub_ps(r0, r2), o3 = _mm_sub_ps(r1, i3);
    __m128 p0 = _mm_add_ps(i0, i2), p1 = _mm_sub_ps(i1, r3), p2 = _mm_sub_ps(i0, i2), p3 = _mm_add_ps(i1, r3);
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    // Lanes 0..3 are the groups bitrev(b0 + l): 0, 16, 8, 24 for b0 = 0 and 4, 20, 12, 28 for b0 = 4.
    const int s0 = b0;
    _mm_store_ps(ar + s0, o0);
    _mm_store_ps(ai + s0, p0);
    _mm_store_ps(ar + s0 + 16, o1);
    _mm_store_ps(ai + s0 + 16, p1);
    _mm_store_ps(ar + s0 + 8, o2);
    _mm_store_ps(ai + s0 + 8, p2);
    _mm_store_ps(ar + s0 + 24, o3);
    _mm_store_ps(ai + s0 + 24, p3);
  }
}
#endif

std::atomic<bool> g_baseline_only{false};

#if defined(__x86_64__)

// The 4 x 4 transpose of _MM_TRANSPOSE4_PS in each 128-bit half of four registers.
#define MIVO_QMF_TRANSPOSE4_HALVES(r0, r1, r2, r3)                                 \
  do {                                                                             \
    const __m256 t0_ = _mm256_unpacklo_ps(r0, r1), t1_ = _mm256_unpacklo_ps(r2, r3); \
    const __m256 t2_ = _mm256_unpackhi_ps(r0, r1), t3_ = _mm256_unpackhi_ps(r2, r3); \
    r0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0_), _mm256_castps_pd(t1_))); \
    r1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0_), _mm256_castps_pd(t1_))); \
    r2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t2_), _mm256_castps_pd(t3_))); \
    r3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t2_), _mm256_castps_pd(t3_))); \
  } while (0)

// qmf_dct4_pair with both sequences in one register: the 32 complex points are kept as eight
// groups of four, group g of `a` in the low half and of `b` in the high half of 8 floats at
// 8 g. Every step is the SSE2 code's, on both sequences at once.
__attribute__((target("avx2"))) void Dct4PairAvx2(const QmfTables& t, const float* a, const float* b, float* ca,
                                                  float* sb) {
  alignas(32) float zr[64], zi[64], fr[64], fi[64];
  for (int n = 0; n < 32; n += 4) {
    const __m256 wr = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.w1re + n));
    const __m256 wi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.w1im + n));
    const __m128 alo = _mm_loadu_ps(a + 2 * n), ahi = _mm_loadu_ps(a + 2 * n + 4);
    const __m128 rlo = _mm_loadu_ps(a + 56 - 2 * n), rhi = _mm_loadu_ps(a + 60 - 2 * n);
    const __m128 blo = _mm_loadu_ps(b + 2 * n), bhi = _mm_loadu_ps(b + 2 * n + 4);
    const __m128 slo = _mm_loadu_ps(b + 56 - 2 * n), shi = _mm_loadu_ps(b + 60 - 2 * n);
    const __m256 xr = _mm256_set_m128(_mm_shuffle_ps(shi, slo, _MM_SHUFFLE(1, 3, 1, 3)),   // reversed b
                                      _mm_shuffle_ps(alo, ahi, _MM_SHUFFLE(2, 0, 2, 0)));  // a[2n + 2j]
    const __m256 xi = _mm256_set_m128(_mm_shuffle_ps(blo, bhi, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm_shuffle_ps(rhi, rlo, _MM_SHUFFLE(1, 3, 1, 3)));  // a[63 - 2n - 2j]
    _mm256_store_ps(zr + 2 * n, _mm256_sub_ps(_mm256_mul_ps(xr, wr), _mm256_mul_ps(xi, wi)));
    _mm256_store_ps(zi + 2 * n, _mm256_add_ps(_mm256_mul_ps(xr, wi), _mm256_mul_ps(xi, wr)));
  }
  // Radix4FromNatural: groups n = b0, 16 + b0, 8 + b0, 24 + b0 in, groups b0, b0 + 16, b0 + 8,
  // b0 + 24 out.
  for (int b0 = 0; b0 < 8; b0 += 4) {
    const __m256 x0r = _mm256_load_ps(zr + 2 * b0), x1r = _mm256_load_ps(zr + 2 * (16 + b0));
    const __m256 x2r = _mm256_load_ps(zr + 2 * (8 + b0)), x3r = _mm256_load_ps(zr + 2 * (24 + b0));
    const __m256 x0i = _mm256_load_ps(zi + 2 * b0), x1i = _mm256_load_ps(zi + 2 * (16 + b0));
    const __m256 x2i = _mm256_load_ps(zi + 2 * (8 + b0)), x3i = _mm256_load_ps(zi + 2 * (24 + b0));
    const __m256 r0 = _mm256_add_ps(x0r, x1r), i0 = _mm256_add_ps(x0i, x1i);
    const __m256 r1 = _mm256_sub_ps(x0r, x1r), i1 = _mm256_sub_ps(x0i, x1i);
    const __m256 r2 = _mm256_add_ps(x2r, x3r), i2 = _mm256_add_ps(x2i, x3i);
    const __m256 r3 = _mm256_sub_ps(x2r, x3r), i3 = _mm256_sub_ps(x2i, x3i);
    __m256 o0 = _mm256_add_ps(r0, r2), o1 = _mm256_add_ps(r1, i3), o2 = _mm256_sub_ps(r0, r2),
           o3 = _mm256_sub_ps(r1, i3);
    __m256 p0 = _mm256_add_ps(i0, i2), p1 = _mm256_sub_ps(i1, r3), p2 = _mm256_sub_ps(i0, i2),
           p3 = _mm256_add_ps(i1, r3);
    MIVO_QMF_TRANSPOSE4_HALVES(o0, o1, o2, o3);
    MIVO_QMF_TRANSPOSE4_HALVES(p0, p1, p2, p3);
    _mm256_store_ps(fr + 2 * b0, o0);
    _mm256_store_ps(fi + 2 * b0, p0);
    _mm256_store_ps(fr + 2 * (b0 + 16), o1);
    _mm256_store_ps(fi + 2 * (b0 + 16), p1);
    _mm256_store_ps(fr + 2 * (b0 + 8), o2);
    _mm256_store_ps(fi + 2 * (b0 + 8), p2);
    _mm256_store_ps(fr + 2 * (b0 + 24), o3);
    _mm256_store_ps(fi + 2 * (b0 + 24), p3);
  }
  // Fft32Stage for h = 4, 8, 16 (twiddles at 0, 4, 12).
  for (int h = 4, off = 0; h <= 16; off += h, h *= 2) {
    for (int s = 0; s < 32; s += 2 * h) {
      for (int j = 0; j < h; j += 4) {
        const __m256 wr = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.twre + off + j));
        const __m256 wi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.twim + off + j));
        float* pr = fr + 2 * (s + j);
        float* pi = fi + 2 * (s + j);
        float* qr = fr + 2 * (s + j + h);
        float* qi = fi + 2 * (s + j + h);
        const __m256 xqr = _mm256_load_ps(qr), xqi = _mm256_load_ps(qi);
        const __m256 xpr = _mm256_load_ps(pr), xpi = _mm256_load_ps(pi);
        const __m256 xr = _mm256_sub_ps(_mm256_mul_ps(xqr, wr), _mm256_mul_ps(xqi, wi));
        const __m256 xi = _mm256_add_ps(_mm256_mul_ps(xqr, wi), _mm256_mul_ps(xqi, wr));
        _mm256_store_ps(qr, _mm256_sub_ps(xpr, xr));
        _mm256_store_ps(qi, _mm256_sub_ps(xpi, xi));
        _mm256_store_ps(pr, _mm256_add_ps(xpr, xr));
        _mm256_store_ps(pi, _mm256_add_ps(xpi, xi));
      }
    }
  }
  for (int k = 0; k < 32; k += 4) {
    const __m256 wr = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.w2re + k));
    const __m256 wi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.w2im + k));
    const __m256 xr = _mm256_load_ps(fr + 2 * k), xi = _mm256_load_ps(fi + 2 * k);
    _mm256_store_ps(zr + 2 * k, _mm256_sub_ps(_mm256_mul_ps(xr, wr), _mm256_mul_ps(xi, wi)));
    _mm256_store_ps(zi + 2 * k, _mm256_add_ps(_mm256_mul_ps(xr, wi), _mm256_mul_ps(xi, wr)));
  }
  // Outputs as in the SSE2 code: the cosine transform's odd outputs negated, the sine's not.
  const __m256 sign = _mm256_setr_ps(-0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  for (int k = 0; k < 32; k += 4) {
    const __m256 yi = _mm256_load_ps(zi + 2 * (28 - k));
    const __m256 odd = _mm256_xor_ps(_mm256_shuffle_ps(yi, yi, _MM_SHUFFLE(0, 1, 2, 3)), sign);
    const __m256 yr = _mm256_load_ps(zr + 2 * k);
    const __m256 lo = _mm256_unpacklo_ps(yr, odd), hi = _mm256_unpackhi_ps(yr, odd);
    _mm_storeu_ps(ca + 2 * k, _mm256_castps256_ps128(lo));
    _mm_storeu_ps(ca + 2 * k + 4, _mm256_castps256_ps128(hi));
    _mm_storeu_ps(sb + 2 * k, _mm256_extractf128_ps(lo, 1));
    _mm_storeu_ps(sb + 2 * k + 4, _mm256_extractf128_ps(hi, 1));
  }
}
#undef MIVO_QMF_TRANSPOSE4_HALVES
#endif

// Unnormalised 64-point DCT-IV of `a` into `ca` and DST-IV of `b` into `sb`:
// ca[k] = sum a[m] cos(pi (m+1/2)(k+1/2)/64), sb[k] = sum b[m] sin(pi (m+1/2)(k+1/2)/64).
// The sine transform is the cosine transform of the reversed input with alternating output signs.
void qmf_dct4_pair(const QmfTables& t, const float* a, const float* b, float* ca, float* sb) {
#if defined(__x86_64__)
  if (qmf_uses_avx2()) {
    Dct4PairAvx2(t, a, b, ca, sb);
    return;
  }
#endif
  alignas(64) float ar[32], ai[32], br[32], bi[32];
#if defined(__SSE2__)
  // Four n at a time in natural order, then into bit-reversed order; the outputs are paired
  // back (ca[2k], ca[2k + 1] = ca[63 - 2(31 - k)]) with shuffles. Same arithmetic as below.
  alignas(16) float tar[32], tai[32], tbr[32], tbi[32];
  for (int n = 0; n < 32; n += 4) {
    const __m128 wr = _mm_loadu_ps(t.w1re + n), wi = _mm_loadu_ps(t.w1im + n);
    const __m128 alo = _mm_loadu_ps(a + 2 * n), ahi = _mm_loadu_ps(a + 2 * n + 4);
    const __m128 rlo = _mm_loadu_ps(a + 56 - 2 * n), rhi = _mm_loadu_ps(a + 60 - 2 * n);
    __m128 xr = _mm_shuffle_ps(alo, ahi, _MM_SHUFFLE(2, 0, 2, 0));  // a[2n + 2j]
    __m128 xi = _mm_shuffle_ps(rhi, rlo, _MM_SHUFFLE(1, 3, 1, 3));  // a[63 - 2n - 2j]
    _mm_store_ps(tar + n, _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi)));
    _mm_store_ps(tai + n, _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr)));
    const __m128 blo = _mm_loadu_ps(b + 2 * n), bhi = _mm_loadu_ps(b + 2 * n + 4);
    const __m128 slo = _mm_loadu_ps(b + 56 - 2 * n), shi = _mm_loadu_ps(b + 60 - 2 * n);
    xr = _mm_shuffle_ps(shi, slo, _MM_SHUFFLE(1, 3, 1, 3));  // reversed b
    xi = _mm_shuffle_ps(blo, bhi, _MM_SHUFFLE(2, 0, 2, 0));
    _mm_store_ps(tbr + n, _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi)));
    _mm_store_ps(tbi + n, _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr)));
  }
  Radix4FromNatural(tar, tai, ar, ai);
  Radix4FromNatural(tbr, tbi, br, bi);
  Fft32Stage<4>(t.twre, t.twim, ar, ai, br, bi);
  Fft32Stage<8>(t.twre + 4, t.twim + 4, ar, ai, br, bi);
  Fft32Stage<16>(t.twre + 12, t.twim + 12, ar, ai, br, bi);
  for (int k = 0; k < 32; k += 4) {
    const __m128 wr = _mm_loadu_ps(t.w2re + k), wi = _mm_loadu_ps(t.w2im + k);
    const __m128 xr = _mm_load_ps(ar + k), xi = _mm_load_ps(ai + k);
    _mm_store_ps(tar + k, _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi)));
    _mm_store_ps(tai + k, _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr)));
    const __m128 yr = _mm_load_ps(br + k), yi = _mm_load_ps(bi + k);
    _mm_store_ps(tbr + k, _mm_sub_ps(_mm_mul_ps(yr, wr), _mm_mul_ps(yi, wi)));
    _mm_store_ps(tbi + k, _mm_add_ps(_mm_mul_ps(yr, wi), _mm_mul_ps(yi, wr)));
  }
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (int k = 0; k < 32; k += 4) {
    // Odd outputs 2k + 1 + 2j = 63 - 2(31 - k - j): the imaginary parts of 31 - k - j, reversed.
    const __m128 yi = _mm_shuffle_ps(_mm_load_ps(tai + 28 - k), _mm_load_ps(tai + 28 - k), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 odd = _mm_xor_ps(yi, sign);
    const __m128 yr = _mm_load_ps(tar + k);
    _mm_storeu_ps(ca + 2 * k, _mm_unpacklo_ps(yr, odd));
    _mm_storeu_ps(ca + 2 * k + 4, _mm_unpackhi_ps(yr, odd));
    const __m128 zi = _mm_shuffle_ps(_mm_load_ps(tbi + 28 - k), _mm_load_ps(tbi + 28 - k), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 zr = _mm_load_ps(tbr + k);
    _mm_storeu_ps(sb + 2 * k, _mm_unpacklo_ps(zr, zi));
    _mm_storeu_ps(sb + 2 * k + 4, _mm_unpackhi_ps(zr, zi));
  }
#else
  for (int n = 0; n < 32; ++n) {
    const int p = t.bitrev[n];
    const float wr = t.w1re[n], wi = t.w1im[n];
    // DCT-IV through the half-length FFT: z[n] = (x[2n] + i x[63 - 2n]) w1[n].
    float xr = a[2 * n], xi = a[63 - 2 * n];
    ar[p] = xr * wr - xi * wi;
    ai[p] = xr * wi + xi * wr;
    xr = b[63 - 2 * n];  // reversed b
    xi = b[2 * n];
    br[p] = xr * wr - xi * wi;
    bi[p] = xr * wi + xi * wr;
  }
  Fft32Pair(t, ar, ai, br, bi);
  for (int k = 0; k < 32; ++k) {
    const float wr = t.w2re[k], wi = t.w2im[k];
    const float yr = ar[k] * wr - ai[k] * wi;
    const float yi = ar[k] * wi + ai[k] * wr;
    ca[2 * k] = yr;
    ca[63 - 2 * k] = -yi;
    const float zr = br[k] * wr - bi[k] * wi;
    const float zi = br[k] * wi + bi[k] * wr;
    // Output 2k is even (sign +), output 63 - 2k is odd (sign -).
    sb[2 * k] = zr;
    sb[63 - 2 * k] = zi;
  }
#endif
}

#if defined(__x86_64__)

// The synthesis window of SynthesisWindow below, eight outputs at a time.
__attribute__((target("avx2"))) void SynthesisWindowAvx2(const float* w, const float* const* h, const float* C,
                                                         const float* S, double scale, double* output) {
  const __m256d sc = _mm256_set1_pd(scale);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (int m = 0; m < 64; m += 8) {
    __m256 a = _mm256_setzero_ps();
    for (int c = 9; c >= 1; --c) {
      const __m256 p = _mm256_mul_ps(_mm256_load_ps(w + 64 * c + m), _mm256_loadu_ps(h[c] + m));
      a = (c & 2) ? _mm256_sub_ps(a, p) : _mm256_add_ps(a, p);
    }
    const __m256 sum = _mm256_add_ps(_mm256_loadu_ps(C + 57 - m), _mm256_loadu_ps(S + 57 - m));
    __m256 v0 = _mm256_permutevar8x32_ps(sum, reverse);  // v[m + i] = C[64 - m - i] + S[64 - m - i]
    if (m == 0) v0 = _mm256_blend_ps(v0, _mm256_set1_ps(S[63] - C[63]), 1);
    a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_load_ps(w + m), v0));
    _mm256_storeu_pd(output + m, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), sc));
    _mm256_storeu_pd(output + m + 4, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), sc));
  }
}
#endif

// Output sample m sums the window chunks c = 9 down to 0, each times half (c & 1) of the vector
// of c slots ago (h[c]), subtracted for c = 2, 3, 6, 7: the order in which an overlap-add
// accumulator would have collected them over the last ten slots, starting from zero. The newest
// half (c = 0) is formed again from this slot's transforms C and S (padded to 68 values) rather
// than read back from the ring it was just stored to.
void SynthesisWindow(const float* w, const float* const* h, const float* C, const float* S, double scale,
                     double* output) {
#if defined(__x86_64__)
  if (qmf_uses_avx2()) {
    SynthesisWindowAvx2(w, h, C, S, scale, output);
    return;
  }
#endif
#if defined(__SSE2__)
  const __m128d sc = _mm_set1_pd(scale);
  for (int m = 0; m < 64; m += 4) {
    __m128 a = _mm_setzero_ps();
    for (int c = 9; c >= 1; --c) {
      const __m128 p = _mm_mul_ps(_mm_load_ps(w + 64 * c + m), _mm_loadu_ps(h[c] + m));
      a = (c & 2) ? _mm_sub_ps(a, p) : _mm_add_ps(a, p);
    }
    const __m128 sum = _mm_add_ps(_mm_loadu_ps(C + 61 - m), _mm_loadu_ps(S + 61 - m));
    __m128 v0 = _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(0, 1, 2, 3));  // v[m + i] = C[64 - m - i] + S[64 - m - i]
    if (m == 0) v0 = _mm_move_ss(v0, _mm_set_ss(S[63] - C[63]));
    a = _mm_add_ps(a, _mm_mul_ps(_mm_load_ps(w + m), v0));
    _mm_storeu_pd(output + m, _mm_mul_pd(_mm_cvtps_pd(a), sc));
    _mm_storeu_pd(output + m + 2, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), sc));
  }
#else
  for (int m = 0; m < 64; ++m) {
    float a = 0.0f;
    for (int c = 9; c >= 0; --c) {
      const float p = w[64 * c + m] * h[c][m];
      if (c & 2) {
        a -= p;
      } else {
        a += p;
      }
    }
    output[m] = static_cast<double>(a) * scale;
  }
#endif
}

}  // namespace

void qmf_set_baseline_only(bool on) { g_baseline_only.store(on, std::memory_order_relaxed); }

bool qmf_uses_avx2() {
#if defined(__x86_64__)
  return dec_cpu_has_avx2() && !g_baseline_only.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

const double* qmf_prototype(int /*set*/) { return aac_tables::sbr_qmf_window_640_values_smooth; }

void qmf_clear_state(QmfState* state) {
  if (state != nullptr) std::memset(state, 0, sizeof(*state));
}

void qmf_analysis(QmfState* state, const double* input, const double* /*prototype*/, double* out_re,
                  double* out_im, int bands) {
  const QmfTables& t = Tables();
  float* x = state->x;
  std::memmove(x + 64, x, 576 * sizeof(float));
  for (int n = 0; n < 64; ++n) x[n] = static_cast<float>(input[63 - n]);
  if (bands <= 0) return;
  if (bands > 64) bands = 64;

  const float* c = t.window;
  alignas(64) float u[128];
  for (int n = 0; n < 128; ++n) {
    float s = c[n] * x[n];
    s -= c[n + 128] * x[n + 128];
    s += c[n + 256] * x[n + 256];
    s -= c[n + 384] * x[n + 384];
    s += c[n + 512] * x[n + 512];
    u[n] = s;
  }
  alignas(64) float A[64], B[64], C[64], S[64];
  for (int m = 0; m < 63; ++m) {
    A[m] = u[64 - m] + u[65 + m];
    B[m] = u[65 + m] - u[64 - m];
  }
  A[63] = u[1] - u[0];
  B[63] = -u[0] - u[1];
  qmf_dct4_pair(t, A, B, C, S);
  for (int k = 0; k < bands; ++k) {
    out_re[k] = C[k];
    out_im[k] = S[k];
  }
}

void qmf_synthesis(QmfState* state, const double* in_re, const double* in_im, const double* /*prototype*/,
                   double* output, int bands) {
  qmf_synthesis_scaled(state, in_re, in_im, bands, 1.0, output);
}

void qmf_synthesis_scaled(QmfState* state, const double* in_re, const double* in_im, int bands, double scale,
                          double* output) {
  const QmfTables& t = Tables();
  if (bands > 64) bands = 64;
  if (bands < 0) bands = 0;
  alignas(64) float Xr[64], Xi[64], C[68], S[68];
  for (int j = 64; j < 68; ++j) C[j] = S[j] = 0.0f;
  int k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= bands; k += 4) {
    _mm_store_ps(Xr + k, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(in_re + k)), _mm_cvtpd_ps(_mm_loadu_pd(in_re + k + 2))));
    _mm_store_ps(Xi + k, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(in_im + k)), _mm_cvtpd_ps(_mm_loadu_pd(in_im + k + 2))));
  }
#endif
  for (; k < bands; ++k) {
    Xr[k] = static_cast<float>(in_re[k]);
    Xi[k] = static_cast<float>(in_im[k]);
  }
  for (; k < 64 && (k & 3) != 0; ++k) Xr[k] = Xi[k] = 0.0f;
#if defined(__SSE2__)
  for (; k < 64; k += 4) {
    _mm_store_ps(Xr + k, _mm_setzero_ps());
    _mm_store_ps(Xi + k, _mm_setzero_ps());
  }
#else
  for (; k < 64; ++k) Xr[k] = Xi[k] = 0.0f;
#endif
  qmf_dct4_pair(t, Xr, Xi, C, S);

  // This slot's vector goes into the ring in front of the last nine.
  int pos = state->v_pos >= 0 && state->v_pos < 10 ? state->v_pos : 0;
  pos = pos == 0 ? 9 : pos - 1;
  state->v_pos = pos;
  float* v = state->v + 128 * pos;
#if defined(__SSE2__)
  // v[64 - j] = C[j] + S[j] (stored reversed), v[65 + j] = C[j] - S[j]; the last group of the
  // differences starts at j = 59 so as to end at v[127].
  for (int j = 0; j < 64; j += 4) {
    const __m128 c = _mm_load_ps(C + j), s = _mm_load_ps(S + j);
    const __m128 sum = _mm_add_ps(c, s);
    _mm_storeu_ps(v + 61 - j, _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(0, 1, 2, 3)));
    const int jd = j < 60 ? j : 59;
    _mm_storeu_ps(v + 65 + jd, _mm_sub_ps(_mm_loadu_ps(C + jd), _mm_loadu_ps(S + jd)));
  }
#else
  for (int j = 0; j < 64; ++j) v[64 - j] = C[j] + S[j];
  for (int j = 0; j < 63; ++j) v[65 + j] = C[j] - S[j];
#endif
  v[0] = S[63] - C[63];

  const float* h[10];
  for (int c = 0; c < 10; ++c) h[c] = state->v + 128 * (pos + c < 10 ? pos + c : pos + c - 10) + 64 * (c & 1);
  SynthesisWindow(t.window, h, C, S, scale, output);
}

}  // namespace mivo::aac
