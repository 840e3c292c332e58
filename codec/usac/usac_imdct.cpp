#include "codec/usac/usac_imdct.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/fft_mixed_radix.h"
#include "common/Numeric.h"

namespace {

constexpr int32_t kCacheEntries = 8;
constexpr int32_t kMaxHalf = kUsacDct4MaxLength / 2;
constexpr int32_t kMixedMaxHalf = 1024;  // fft_mixed_radix's largest length
using mivo::math::kPi;

UsacDct4Tables g_entries[kCacheEntries];
std::atomic<int32_t> g_count{0};
DecMutex g_imdct_lock;

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

const UsacDct4Tables* Find(int32_t n, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (g_entries[i].length == n) return &g_entries[i];
  }
  return nullptr;
}

bool Build(UsacDct4Tables* e, int32_t n) {
  const int32_t h = n / 2;
  auto* d = static_cast<double*>(std::malloc(sizeof(double) * 3 * static_cast<size_t>(n)));
  auto* rev = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(h)));
  if (d == nullptr || rev == nullptr) {
    std::free(d);
    std::free(rev);
    return false;
  }
  double* pre_cos = d;
  double* pre_sin = d + h;
  double* post_cos = d + 2 * h;
  double* post_sin = d + 3 * h;
  double* fft_cos = d + 4 * h;
  double* fft_nsin = d + 5 * h;
  for (int32_t i = 0; i < h; ++i) {
    const double theta = -kPi * (4.0 * i + 1.0) / (4.0 * n);
    const double phi = -kPi * i / n;
    const double w = 2.0 * kPi * i / h;
    pre_cos[i] = std::cos(theta);
    pre_sin[i] = std::sin(theta);
    post_cos[i] = std::cos(phi);
    post_sin[i] = std::sin(phi);
    fft_cos[i] = std::cos(w);
    fft_nsin[i] = -std::sin(w);
  }
  // Permutation of the radix-2 FFT: of h points, or of h/3 points when h = 3 2^k (Radix3x2).
  const int32_t perm = (h % 3 == 0 && IsPowerOfTwo(h / 3)) ? h / 3 : h;
  int32_t bits = 0;
  while ((int32_t{1} << bits) < perm) ++bits;
  for (int32_t j = 0; j < h; ++j) {
    int32_t r = 0;
    for (int32_t b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
    rev[j] = (j & ~((int32_t{1} << bits) - 1)) | r;
  }
  e->length = n;
  e->pre_cos = pre_cos;
  e->pre_sin = pre_sin;
  e->post_cos = post_cos;
  e->post_sin = post_sin;
  e->fft_cos = fft_cos;
  e->fft_nsin = fft_nsin;
  e->bitrev = rev;
  return true;
}

}  // namespace

const UsacDct4Tables* usac_dct4_tables(int32_t n) {
  if (n < 2 || n > kUsacDct4MaxLength || (n & 1) != 0) return nullptr;
  const UsacDct4Tables* hit = Find(n, g_count.load(std::memory_order_acquire));
  if (hit != nullptr) return hit;
  dec_mutex_lock(&g_imdct_lock);
  const int32_t count = g_count.load(std::memory_order_relaxed);
  hit = Find(n, count);
  if (hit == nullptr && count < kCacheEntries && Build(&g_entries[count], n)) {
    hit = &g_entries[count];
    g_count.store(count + 1, std::memory_order_release);  // the entry is complete before it counts
  }
  dec_mutex_unlock(&g_imdct_lock);
  return hit;
}

int32_t usac_dct4_cache_count() { return g_count.load(std::memory_order_acquire); }

namespace {

// Iterative radix-2 DFT of `size` points after the bit-reversal permutation `rev`; the twiddle
// W_size^i is tw_cos[i * tw_step] - i tw_nsin[...] (tw_step > 1 when the table belongs to a
// longer transform). Butterflies run twiddle-outer so that each twiddle is loaded once; the first
// stage needs none, and the later ones go two at a time.
void Radix2Core(double* re, double* im, int32_t size, const double* tw_cos, const double* tw_nsin,
                int32_t tw_step, const int32_t* rev) {
  for (int32_t j = 0; j < size; ++j) {
    const int32_t r = rev[j];
    if (j < r) {
      const double tr = re[j];
      re[j] = re[r];
      re[r] = tr;
      const double ti = im[j];
      im[j] = im[r];
      im[r] = ti;
    }
  }
  if (size >= 2) {
    for (int32_t a = 0; a < size; a += 2) {
      const double ur = re[a];
      const double ui = im[a];
      re[a] = ur + re[a + 1];
      im[a] = ui + im[a + 1];
      re[a + 1] = ur - re[a + 1];
      im[a + 1] = ui - im[a + 1];
    }
  }
  int32_t s = 4;
  // An odd number of stages after the first leaves one radix-2 stage before the paired ones.
  int32_t stages = 0;
  for (int32_t t = 4; t <= size; t <<= 1) ++stages;
  if (stages % 2 == 1) {
    const int32_t half = s >> 1;
    const int32_t stride = (size / s) * tw_step;
    for (int32_t j = 0; j < half; ++j) {
      const double cr = tw_cos[j * stride];
      const double ci = tw_nsin[j * stride];
      for (int32_t a = j; a < size; a += s) {
        const int32_t b = a + half;
        const double vr = re[b] * cr - im[b] * ci;
        const double vi = re[b] * ci + im[b] * cr;
        const double ur = re[a];
        const double ui = im[a];
        re[a] = ur + vr;
        im[a] = ui + vi;
        re[b] = ur - vr;
        im[b] = ui - vi;
      }
    }
    s <<= 1;
  }
  // Two radix-2 stages at once (sizes s and 2s, q = s/2): half the passes over the data. With
  // w2 = W_2s^j and w1 = w2^2 = W_s^j, the second stage's odd twiddle is -i w2.
  for (; s <= size / 2; s <<= 2) {
    const int32_t q = s >> 1;
    const int32_t span = 2 * s;
    const int32_t stride1 = (size / s) * tw_step;
    const int32_t stride2 = (size / span) * tw_step;
    for (int32_t j = 0; j < q; ++j) {
      const double w1r = tw_cos[j * stride1];
      const double w1i = tw_nsin[j * stride1];
      const double w2r = tw_cos[j * stride2];
      const double w2i = tw_nsin[j * stride2];
      for (int32_t a = j; a < size; a += span) {
        const int32_t a1 = a + q;
        const int32_t a2 = a + 2 * q;
        const int32_t a3 = a + 3 * q;
        // First stage: (a, a1) and (a2, a3) with w1.
        const double t1r = re[a1] * w1r - im[a1] * w1i;
        const double t1i = re[a1] * w1i + im[a1] * w1r;
        const double t3r = re[a3] * w1r - im[a3] * w1i;
        const double t3i = re[a3] * w1i + im[a3] * w1r;
        const double b0r = re[a] + t1r;
        const double b0i = im[a] + t1i;
        const double b1r = re[a] - t1r;
        const double b1i = im[a] - t1i;
        const double b2r = re[a2] + t3r;
        const double b2i = im[a2] + t3i;
        const double b3r = re[a2] - t3r;
        const double b3i = im[a2] - t3i;
        // Second stage: (b0, b2) with w2, (b1, b3) with -i w2.
        const double u2r = b2r * w2r - b2i * w2i;
        const double u2i = b2r * w2i + b2i * w2r;
        const double v3r = b3r * w2r - b3i * w2i;
        const double v3i = b3r * w2i + b3i * w2r;
        re[a] = b0r + u2r;
        im[a] = b0i + u2i;
        re[a2] = b0r - u2r;
        im[a2] = b0i - u2i;
        // -i (v3r + i v3i) = v3i - i v3r
        re[a1] = b1r + v3i;
        im[a1] = b1i - v3r;
        re[a3] = b1r - v3i;
        im[a3] = b1i + v3r;
      }
    }
  }
}

// Forward DFT of h = 3 M points (M a power of two: the 384 and 48 points of 768- and 96-line
// windows): three M-point radix-2 transforms of the interleaved thirds, then radix-3 butterflies
// with the twiddles W_h^(rk) of the length's own table. `rev` is the permutation of M points.
void Radix3x2(double* re, double* im, int32_t h, const UsacDct4Tables* t) {
  const int32_t m = h / 3;
  double sr[3][kMaxHalf / 3 + 1];
  double si[3][kMaxHalf / 3 + 1];
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t k = 0; k < m; ++k) {
      sr[r][k] = re[3 * k + r];
      si[r][k] = im[3 * k + r];
    }
    Radix2Core(sr[r], si[r], m, t->fft_cos, t->fft_nsin, 3, t->bitrev);
  }
  constexpr double kSin60 = 0.86602540378443864676372317075294;  // -sin(2 pi / 3) is -this
  for (int32_t k = 0; k < m; ++k) {
    const double c1 = t->fft_cos[k];
    const double s1 = t->fft_nsin[k];
    const double c2 = t->fft_cos[2 * k];
    const double s2 = t->fft_nsin[2 * k];
    const double ar = sr[0][k];
    const double ai = si[0][k];
    const double br = sr[1][k] * c1 - si[1][k] * s1;
    const double bi = sr[1][k] * s1 + si[1][k] * c1;
    const double cr = sr[2][k] * c2 - si[2][k] * s2;
    const double ci = sr[2][k] * s2 + si[2][k] * c2;
    const double pr = br + cr;
    const double pi = bi + ci;
    // W_3 = -1/2 - i sin60: (b - c) times -i sin60 rotates the difference.
    const double qr = (bi - ci) * kSin60;
    const double qi = -(br - cr) * kSin60;
    re[k] = ar + pr;
    im[k] = ai + pi;
    re[k + m] = ar - 0.5 * pr + qr;
    im[k + m] = ai - 0.5 * pi + qi;
    re[k + 2 * m] = ar - 0.5 * pr - qr;
    im[k + 2 * m] = ai - 0.5 * pi - qi;
  }
}

bool IsThreeTimesPowerOfTwo(int32_t h) { return h % 3 == 0 && IsPowerOfTwo(h / 3); }

// Entry i of a cached twiddle pair, or the angle's cosine and sine computed on the spot when the
// length has no cache entry.
inline void Twiddle(const double* cos_table, const double* sin_table, int32_t i, double angle, double* c, double* s) {
  if (cos_table != nullptr) {
    *c = cos_table[i];
    *s = sin_table[i];
  } else {
    *c = std::cos(angle);
    *s = std::sin(angle);
  }
}

}  // namespace

void usac_fft_radix2(double* re, double* im, int32_t size, const UsacDct4Tables* tables) {
  if (re == nullptr || im == nullptr || tables == nullptr || size < 1 || tables->length != 2 * size ||
      !IsPowerOfTwo(size))
    return;
  Radix2Core(re, im, size, tables->fft_cos, tables->fft_nsin, 1, tables->bitrev);
}

namespace {

// DCT-IV of n values up to its output pairs: dst[2k] and dst[n - 1 - 2k] are handed to
// put(k, even, odd), so the inverse MDCT can unfold straight into its output. Returns 0, or -1
// before anything is handed out for a length neither FFT serves.
template <typename Put>
DecResult Dct4(const double* src, int32_t n, int32_t radix2, Put put) {
  if (src == nullptr || n < 2 || n > kUsacDct4MaxLength || (n & 1) != 0) return DecResult::kTransformLength;
  const int32_t h = n / 2;
  const UsacDct4Tables* tab = usac_dct4_tables(n);
  const bool use_radix2 = radix2 != 0 && tab != nullptr && IsPowerOfTwo(h);
  if (!use_radix2) {
    if (h > kMixedMaxHalf) return DecResult::kTransformLength;
    int32_t m = h;
    for (int32_t f : {2, 3, 5})
      while (m % f == 0) m /= f;
    if (m != 1) return DecResult::kTransformLength;
  }
  double re[kMaxHalf];
  double im[kMaxHalf];
  for (int32_t i = 0; i < h; ++i) {
    double c;
    double s;
    Twiddle(tab != nullptr ? tab->pre_cos : nullptr, tab != nullptr ? tab->pre_sin : nullptr, i,
            -kPi * (4.0 * i + 1.0) / (4.0 * n), &c, &s);
    const double d = src[2 * i];
    const double e = src[n - 1 - 2 * i];
    re[i] = d * c - e * s;
    im[i] = e * c + d * s;
  }
  if (use_radix2) {
    usac_fft_radix2(re, im, h, tab);
  } else if (tab != nullptr && IsThreeTimesPowerOfTwo(h)) {
    Radix3x2(re, im, h, tab);
  } else if (fft_mixed_radix(re, im, h, -1) != DecResult::kOk) {
    return DecResult::kTransformLength;
  }
  for (int32_t k = 0; k < h; ++k) {
    double c;
    double s;
    Twiddle(tab != nullptr ? tab->post_cos : nullptr, tab != nullptr ? tab->post_sin : nullptr, k, -kPi * k / n, &c,
            &s);
    const double x = re[k];
    const double y = im[k];
    put(k, x * c - y * s, -(y * c + x * s));
  }
  return DecResult::kOk;
}

}  // namespace

DecResult usac_dct4(const double* src, double* dst, int32_t n, int32_t radix2) {
  if (dst == nullptr) return DecResult::kTransformLength;
  return Dct4(src, n, radix2, [&](int32_t k, double even, double odd) {
    dst[2 * k] = even;
    dst[n - 1 - 2 * k] = odd;
  });
}

// With t the DCT-IV output and f = 1/n: out[i] = f t[h + i] and out[h + n + i] = -f t[i] for
// i < h, out[h + m] = -f t[n - 1 - m] for m < n. Each t[j] therefore lands in two places: for
// j >= h at j - h (times f) and h + n - 1 - j (times -f); for j < h at h + n + j and
// h + n - 1 - j (both times -f).
DecResult usac_imdct_fft(const double* coef, double* out, int32_t n, int32_t radix2) {
  if (out == nullptr) return DecResult::kTransformLength;
  const int32_t h = n / 2;
  const double f = 1.0 / n;
  auto place = [&](int32_t j, double t) {
    if (j >= h) {
      out[j - h] = f * t;
    } else {
      out[h + n + j] = -f * t;
    }
    out[h + n - 1 - j] = -f * t;
  };
  return Dct4(coef, n, radix2, [&](int32_t k, double even, double odd) {
    place(2 * k, even);
    place(n - 1 - 2 * k, odd);
  });
}

DecResult usac_imdct_radix2(const double* coef, double* out, int32_t n) { return usac_imdct_fft(coef, out, n, 1); }

DecResult usac_imdct_mixed(const double* coef, double* out, int32_t n) { return usac_imdct_fft(coef, out, n, 0); }

int usac_imdct_radix2_ok(int32_t n) { return (n >= 32 && n <= kUsacDct4MaxLength && IsPowerOfTwo(n)) ? 1 : 0; }
