// Harmonic transposer: the transposed blocks. For every target band of the transposition ranges
// the subband samples of order T are products of T analysis samples around the block's centre
// slot: the phases add (frequency times T) while the magnitude is their geometric mean, so the
// result keeps the level of its source. Powers are formed by complex multiplication and one
// root per term; no polar form is needed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/usac/hbe_transposer.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;

// Source time offsets (in analysis slots) of the cross products by 4T + r.
constexpr double kCrossA[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.5, 0, 0, 0, 0, 2.0};
constexpr double kCrossB[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0, 0, 0, 0, 1.5, 0, 0, 0, 2.0, 1.0, 0};

// Analysis samples around one block's centre: the slots centre-6 .. centre+6 copied out of the
// ring (zero where a slot is not kept), so that a fetch needs neither ring arithmetic nor checks.
struct Window {
  double re[13][40];
  double im[13][40];
  int32_t bands;
  int32_t base;  // 2 kL: half-band index of analysis band 0
  const double* gamma;
};

void MakeWindow(const double (*ring_re)[40], const double (*ring_im)[40], int32_t ring_slots, int64_t oldest,
                int64_t newest_end, int32_t bands, int32_t kL, int64_t block, Window* w) {
  const int64_t tc = block + 6;
  w->bands = std::clamp(bands, 0, 40);
  for (int32_t i = 0; i < 13; ++i) {
    const int64_t t = tc - 6 + i;
    if (t >= oldest && t < newest_end && ring_slots > 0) {
      const int64_t row = ((t % ring_slots) + ring_slots) % ring_slots;
      std::memcpy(w->re[i], ring_re[row], sizeof(double) * w->bands);
      std::memcpy(w->im[i], ring_im[row], sizeof(double) * w->bands);
    } else {
      std::memset(w->re[i], 0, sizeof(double) * w->bands);
      std::memset(w->im[i], 0, sizeof(double) * w->bands);
    }
  }
  w->base = 2 * kL;
  w->gamma = hbe_interp_table();
}

// S(tc + d) at analysis band b (already range-checked).
inline void Sample(const Window& w, int32_t d, int32_t b, double* re, double* im) {
  const int32_t i = d + 6;
  if (i < 0 || i > 12) {
    *re = *im = 0.0;
    return;
  }
  *re = w.re[i][b];
  *im = w.im[i][b];
}

// X(j, g): even g a plain sample, odd g the interpolation of the two neighbouring slots.
inline void Fetch(const Window& w, int32_t g, int32_t j, double* re, double* im) {
  const int32_t b = j - w.base;
  if (b < 0 || b >= w.bands) {
    *re = *im = 0.0;
    return;
  }
  if ((g & 1) == 0) {
    Sample(w, g / 2, b, re, im);
    return;
  }
  const int32_t d0 = (g - 1) / 2;  // g - 1 is even: exact for negative g too
  double r0, i0, r1, i1;
  Sample(w, d0, b, &r0, &i0);
  Sample(w, d0 + 1, b, &r1, &i1);
  double gr, gi;
  if (j <= 255) {
    gr = w.gamma[2 * j];
    gi = w.gamma[2 * j + 1];
  } else {
    const double a = kPi * (j + 0.5) / 2.0;
    gr = kHbeGamma * std::cos(a);
    gi = kHbeGamma * std::sin(a);
  }
  // gamma S(t0) + conj(gamma) S(t1)
  *re = gr * r0 - gi * i0 + gr * r1 + gi * i1;
  *im = gr * i0 + gi * r0 + gr * i1 - gi * r1;
}

inline double Mag2(double re, double im) { return re * re + im * im; }

// x^(-1/3) for x > 0: an estimate from the exponent bits (relative error below 3.5e-2) refined by
// two third-order steps y <- y (1 + e/3 + 2e^2/9), e = 1 - x y^3 (errors below 2e-4, then 4e-11,
// far below the single-precision banks), with neither the library's cube root nor a division:
// those took a third of the frame time. Values outside the normal range, where the bit estimate
// does not hold, take the library route.
inline double InvCbrt(double x) {
  if (!(x >= 1e-300 && x <= 1e300)) return 1.0 / std::cbrt(x);
  uint64_t i;
  std::memcpy(&i, &x, sizeof(i));
  i = 0x553EF0FF289DD796ull - i / 3;
  double y;
  std::memcpy(&y, &i, sizeof(y));
  for (int n = 0; n < 2; ++n) {
    const double e = 1.0 - x * y * y * y;
    y += y * e * (1.0 / 3.0 + (2.0 / 9.0) * e);
  }
  return y;
}

// row[k] += v * (pr + i pi) * s
inline void Accumulate(double* row_re, double* row_im, int32_t k, double vr, double vi, double pr, double pi,
                       double s) {
  const double zr = pr * s, zi = pi * s;
  row_re[k] += vr * zr - vi * zi;
  row_im[k] += vr * zi + vi * zr;
}

// 1 / |P|^((T-1)/T) from |P|^2: scaled by it, a product of T factors keeps the summed phase and
// gets the geometric mean of their magnitudes.
inline double Norm(int32_t T, double m2) {
  if (T == 2) return 1.0 / std::sqrt(std::sqrt(m2));
  if (T == 3) return InvCbrt(m2);
  const double mag = std::sqrt(m2);
  return 1.0 / (std::sqrt(mag) * std::sqrt(std::sqrt(mag)));
}

// Band k of a row += v P / |P|^((T-1)/T) with P = s X(j, g); skipped when |P|^2 is not > 0.
inline void Term(const Window& win, int32_t T, double sr, double si, int32_t g, int32_t j, double vr, double vi,
                 double* row_re, double* row_im, int32_t k) {
  double xr, xi;
  Fetch(win, g, j, &xr, &xi);
  const double pr = sr * xr - si * xi, pi = sr * xi + si * xr;
  const double m2 = Mag2(pr, pi);
  if (!(m2 > 0.0)) return;
  Accumulate(row_re, row_im, k, vr, vi, pr, pi, Norm(T, m2));
}

void CrossProducts(const Window& win, HbePhaseCache* cache, int32_t k, int32_t T, double wr, double wi, double p,
                   double (*block_re)[64], double (*block_im)[64]) {
  double best = -1.0;
  int32_t rs = 0, j1s = 0, j2s = 0;
  for (int32_t r = 1; r < T; ++r) {
    const double x = (2.0 * k + 1.0 - r * p) / T;
    if (x < 0.0) continue;
    const auto j1 = static_cast<int32_t>(std::floor(x));
    const auto j2 = static_cast<int32_t>(std::floor(x + p));
    double a_re, a_im, b_re, b_im;
    Fetch(win, 0, j1, &a_re, &a_im);
    Fetch(win, 0, j2, &b_re, &b_im);
    const double m = std::min(Mag2(a_re, a_im), Mag2(b_re, b_im));
    if (m > best) {
      best = m;
      rs = r;
      j1s = j1;
      j2s = j2;
    }
  }
  if (rs == 0) return;
  double s_re, s_im;
  Fetch(win, 0, 2 * k / T, &s_re, &s_im);
  if (!(Mag2(s_re, s_im) < best)) return;  // the plain source is not weaker than the pair

  const int32_t idx = 4 * T + rs;
  const double A = kCrossA[idx], B = kCrossB[idx];
  const double v_gain = 7.0 - T;
  for (int32_t q = -1; q <= 0; ++q) {
    double x1r, x1i, x2r, x2i;
    Fetch(win, static_cast<int32_t>(std::lrint(2.0 * A * q)), j1s, &x1r, &x1i);
    Fetch(win, static_cast<int32_t>(std::lrint(2.0 * B * q)), j2s, &x2r, &x2i);
    // Z = s1^(T - r*) s2^(r*)
    double zr = 1.0, zi = 0.0;
    for (int32_t e = 0; e < T - rs; ++e) {
      const double t = zr * x1r - zi * x1i;
      zi = zr * x1i + zi * x1r;
      zr = t;
    }
    for (int32_t e = 0; e < rs; ++e) {
      const double t = zr * x2r - zi * x2i;
      zi = zr * x2i + zi * x2r;
      zr = t;
    }
    const double m2 = Mag2(zr, zi);
    if (!(m2 > 0.0)) continue;
    double vr = v_gain * wr, vi = v_gain * wi;
    if (q == -1) {
      if (cache->cross_pitch != p) {
        cache->cross_pitch = p;
        cache->cross_mask = 0;
      }
      const uint32_t bit = uint32_t{1} << idx;
      if ((cache->cross_mask & bit) == 0) {
        const double psi = -kPi * p * rs * (T - rs) * (B - A) * q / T;
        cache->cross_cos[idx] = std::cos(psi);
        cache->cross_sin[idx] = std::sin(psi);
        cache->cross_mask |= bit;
      }
      const double c = cache->cross_cos[idx], s = cache->cross_sin[idx];
      const double t = vr * c - vi * s;
      vi = vr * s + vi * c;
      vr = t;
    }
    const int32_t row = q == -1 ? 5 : 6;
    Accumulate(block_re[row], block_im[row], k, vr, vi, zr, zi, Norm(T, m2));
  }
}

}  // namespace

void hbe_fetch(const double (*ring_re)[40], const double (*ring_im)[40], int32_t ring_slots, int64_t oldest,
               int64_t newest_end, int32_t bands, int32_t kL, int64_t block, int32_t g, int32_t j, double* re_out,
               double* im_out) {
  Window w;
  MakeWindow(ring_re, ring_im, ring_slots, oldest, newest_end, bands, kL, block, &w);
  Fetch(w, g, j, re_out, im_out);
}

void hbe_block_products(const double (*ring_re)[40], const double (*ring_im)[40], int32_t ring_slots, int64_t oldest,
                        int64_t newest_end, int32_t bands, int32_t kL, const int32_t* xover_bands,
                        int32_t xover_count, int64_t block, double (*block_re)[64], double (*block_im)[64],
                        double pitch, int32_t* range_low, int32_t* range_high) {
  const int32_t count = std::clamp(xover_count, 0, 3);
  const int32_t low = xover_bands[0];
  const int32_t high = std::min(xover_bands[count], 64);

  // Clear what this entry held under an earlier, possibly wider, crossover setting as well.
  int32_t clear_lo = 0, clear_hi = 64;
  if (range_low != nullptr && range_high != nullptr) {
    const bool had = *range_low < *range_high;
    const bool has = low < high;
    clear_lo = had && has ? std::min(low, *range_low) : (had ? *range_low : low);
    clear_hi = had && has ? std::max(high, *range_high) : (had ? *range_high : high);
    clear_lo = std::clamp(clear_lo, 0, 64);
    clear_hi = std::clamp(clear_hi, 0, 64);
    *range_low = low;
    *range_high = high;
  }
  for (int32_t r = 0; r < 12; ++r) {
    for (int32_t k = clear_lo; k < clear_hi; ++k) block_re[r][k] = block_im[r][k] = 0.0;
  }

  Window win;
  MakeWindow(ring_re, ring_im, ring_slots, oldest, newest_end, bands, kL, block, &win);
  HbePhaseCache* cache = hbe_phase_cache();

  for (int32_t k = std::max(low, 0); k < xover_bands[count] && k < 64; ++k) {
    const int32_t T = hbe_band_order(xover_bands, count, k);
    double wr, wi;
    hbe_output_weight(cache, xover_bands, count, k, &wr, &wi);
    if (T == 2) {
      double ar, ai;
      Fetch(win, 0, k, &ar, &ai);
      for (int32_t r = 1; r <= 10; ++r) Term(win, 2, ar, ai, 2 * (r - 6), k, wr, wi, block_re[r], block_im[r], k);
    } else if (T == 3) {
      // k = 3m + 1 lies between two source bands and mixes both; other bands take one, twice.
      const int32_t H = 2 * k / 3;
      const int32_t odd = k % 3 == 1 ? 1 : 0;
      double ar, ai, cr, ci;
      Fetch(win, 0, H, &ar, &ai);
      Fetch(win, 0, H + odd, &cr, &ci);
      const double a2r = ar * ar - ai * ai, a2i = 2.0 * ar * ai;
      const double c2r = cr * cr - ci * ci, c2i = 2.0 * cr * ci;
      const double g1 = 2.0 - odd;
      for (int32_t r = 2; r <= 9; ++r) {
        const int32_t g = 3 * (r - 6);
        Term(win, 3, a2r, a2i, g, H + odd, g1 * wr, g1 * wi, block_re[r], block_im[r], k);
        if (odd) Term(win, 3, c2r, c2i, g, H, wr, wi, block_re[r], block_im[r], k);
      }
    } else {
      const int32_t half = k / 2;
      const int32_t H = (k & 1) == 0 ? half - 1 : half + 1;
      double ar, ai;
      Fetch(win, 0, half, &ar, &ai);
      const double a2r = ar * ar - ai * ai, a2i = 2.0 * ar * ai;
      const double a3r = a2r * ar - a2i * ai, a3i = a2r * ai + a2i * ar;
      for (int32_t r = 3; r <= 8; ++r) Term(win, 4, a3r, a3i, 4 * (r - 6), H, wr, wi, block_re[r], block_im[r], k);
    }
    if (pitch >= 1.0) CrossProducts(win, cache, k, T, wr, wi, pitch, block_re, block_im);
  }
}
