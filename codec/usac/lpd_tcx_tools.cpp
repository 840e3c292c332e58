// TCX spectral tools of the LPD core. Formula table built once: the Q15 cosine and sine of
// pi i / 96, i = 0..16 (the odd-DFT rotation for 48 bands), floor(32768 v + 0.5) limited to 32767;
// for 64 bands the rotation pi i / 128 is entry 8 i of the shared eighth-wave table.
#include "codec/usac/lpd_tcx_tools.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/usac_fd_recon.h"

// Per-thread work buffers (DecThreadScratch::lpd_tcx).
struct LpdTcxScratch {
  double slope[1024];                 // lpd_window_q15
  int32_t odft[2][2 * 2 * 64];        // odd-DFT data of the two LPC sets, 2M interleaved pairs
};

namespace {

constexpr int32_t kLpcOrder = 16;
constexpr int32_t kQ30One = 1 << 30;
constexpr int32_t kDeemphMinFactor = 107374182;  // 0.1 in Q30
constexpr int32_t kWeight092 = 0x75C28F80;       // 0.92 in Q31
constexpr int32_t kEnergyOffset = 0x51EB851E;    // 0.64 in Q31: 0.01 once shifted by 6
constexpr int32_t kDeemphFloor = 0x147AE14;      // 0.01 in Q31

int16_t g_rot48[2 * (kLpcOrder + 1)];
DecOnce g_rot48_once;
std::atomic<bool> g_rot48_ready{false};

int16_t RoundQ15(double v) {
  const double r = std::floor(v * 32768.0 + 0.5);
  return static_cast<int16_t>(r > 32767.0 ? 32767.0 : r);
}

void BuildRot48() {
  constexpr double kPi = 3.14159265358979323846;
  for (int32_t i = 0; i <= kLpcOrder; ++i) {
    g_rot48[2 * i] = RoundQ15(std::cos(kPi * i / 96.0));
    g_rot48[2 * i + 1] = RoundQ15(std::sin(kPi * i / 96.0));
  }
  g_rot48_ready.store(true, std::memory_order_release);
}

const int16_t* Rot48() {
  if (!g_rot48_ready.load(std::memory_order_acquire)) dec_call_once(&g_rot48_once, BuildRot48);
  return g_rot48;
}

LpdTcxScratch* Scratch() {
  DecThreadScratch* s = dec_thread_scratch();
  if (s->lpd_tcx == nullptr) s->lpd_tcx = static_cast<LpdTcxScratch*>(dec_alloc(sizeof(LpdTcxScratch)));
  return s->lpd_tcx;
}

// 1 / sqrt(v) = m 2^(x - 31) with m in [2^30, 2^31), through single-precision sqrtf of the
// normalised value (IEEE-exact, so the same bits everywhere). v = 0 counts as 1: the largest
// finite result, never an infinity.
int32_t InvSqrt(uint64_t v, int32_t* x) {
  if (v == 0) v = 1;
  const int32_t s = __builtin_clzll(v) & ~1;                    // even, so the root's exponent is whole
  const uint64_t vn = v << s;                                   // [2^62, 2^64)
  const float f = static_cast<float>(vn >> 40) * 0x1p-24f;      // [0.25, 1)
  const float r = 1.0f / std::sqrt(f);                          // (1, 2]
  int32_t ex = 0;
  const float mant = std::frexp(r, &ex);                        // [0.5, 1)
  *x = ex + s / 2 - 32;
  return static_cast<int32_t>(std::ldexp(mant, 31));
}

// v 2^s saturated to int32 for any s (right shifts beyond 63 give 0 or -1).
int32_t Shift64Sat(int64_t v, int32_t s) {
  if (s <= 0) return fxp_sat32(s <= -63 ? (v < 0 ? -1 : 0) : v >> -s);
  if (v == 0) return 0;
  if (s >= 32) return v < 0 ? INT32_MIN : INT32_MAX;
  const int64_t lim = int64_t{INT32_MAX} >> s;
  if (v > lim) return INT32_MAX;
  if (v < -lim - 1) return INT32_MIN;
  return static_cast<int32_t>(v * (int64_t{1} << s));
}

int32_t MinNorm(const int32_t* x, int32_t n) {
  int32_t h = 31;
  for (int32_t i = 0; i < n && h > 0; ++i) h = std::min(h, fxp_norm(x[i]));
  return h;
}

}  // namespace

void lpd_window_q15(int32_t length, int32_t shape, int16_t* out) {
  if (out == nullptr || length < 2 || length > 1024) return;
  double* w = Scratch()->slope;
  usac_window_slope(w, length, shape);
  for (int32_t i = 0; i < length; ++i) out[i] = RoundQ15(w[i]);
}

void lpd_tcx_noise_fill(uint32_t* seed, int32_t noise_level, int32_t n, double* spectrum) {
  if (seed == nullptr || spectrum == nullptr || n <= 0) return;
  const double level = 0.0625 * (8 - noise_level);
  uint32_t s = *seed;
  const auto zero = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i)
      if (!(spectrum[i] == 0.0)) return false;  // a NaN is not zero
    return true;
  };
  const auto fill = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      s = s * 69069u + 5u;
      spectrum[i] = (s & 0x10000u) != 0 ? -level : level;
    }
  };
  int32_t i = n / 6;
  for (; i + 8 <= n; i += 8)
    if (zero(i, i + 8)) fill(i, i + 8);
  if (i < n && zero(i, n)) fill(i, n);
  *seed = s;
}

int fxp_from_double_block(const double* spectrum, int32_t n, int32_t* mantissas, int32_t* exponent) {
  if (spectrum == nullptr || mantissas == nullptr || exponent == nullptr || n <= 0) return 0;
  int32_t h = 31;
  for (int32_t i = 0; i < n; ++i) {
    const double v = spectrum[i];
    int32_t t = 0;
    if (v >= 2147483647.0) {
      t = INT32_MAX;
    } else if (v <= -2147483648.0) {
      t = INT32_MIN;
    } else if (v == v) {
      t = static_cast<int32_t>(v);
    }
    h = std::min(h, fxp_norm(t));
  }
  *exponent = 33 - h;
  // Scaling by 2^(h - 2) keeps the exponent exact for every h, also h < 2 (|v| >= 2^29), where a
  // floor of 2^0 would leave the values 2 or 4 times too large.
  for (int32_t i = 0; i < n; ++i) {
    const double v = spectrum[i];
    const double r = v == v ? std::round(std::ldexp(v, h - 2)) : 0.0;
    mantissas[i] = r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(r);
  }
  return 0;
}

void lpd_tcx_lf_deemphasis(int32_t* x, int32_t n, int32_t exponent, int32_t* gains) {
  if (x == nullptr || n <= 0) return;
  const int32_t blocks = (n / 4 + 7) / 8;
  // Energies are sums of x^2 / 2^34; the floor is 0.01 in true energy, and at least one unit so
  // the ratio E_max / E_k is defined for loud spectra (exponent 11 and above) too.
  const int32_t shift = std::clamp(2 * exponent + 3, 0, 31);
  const int64_t floor_e = std::max<int64_t>(kDeemphFloor >> shift, 1);
  int64_t energy[kLpdTcxMaxLength / 32];
  int64_t emax = floor_e;
  for (int32_t k = 0; k < blocks; ++k) {
    int64_t e = 0;
    for (int32_t i = 8 * k; i < std::min(8 * k + 8, n); ++i) e += (int64_t{x[i]} * x[i]) >> 34;
    energy[k] = std::max(e, floor_e);
    emax = std::max(emax, energy[k]);
  }
  int32_t factor = kDeemphMinFactor;
  for (int32_t k = 0; k < blocks; ++k) {
    // sqrt(E_k / E_max) = 1 / sqrt(q), q = (E_max 2^32 / E_k) / 2^32 >= 1.
    const uint64_t q = (static_cast<uint64_t>(emax) << 32) / static_cast<uint64_t>(energy[k]);
    int32_t ex = 0;
    const int32_t m = InvSqrt(q, &ex);
    factor = std::max(factor, fxp_shl_sat(m, ex + 15));
    if (gains != nullptr) gains[k] = factor;
    for (int32_t i = 8 * k; i < std::min(8 * k + 8, n); ++i)
      x[i] = static_cast<int32_t>((int64_t{x[i]} * factor) >> 30) & ~int32_t{3};
  }
}

int32_t fxp_energy(const int32_t* x, int32_t exponent, int32_t n, int32_t* exponent_out) {
  if (x == nullptr || exponent_out == nullptr || n <= 0) return 0;
  const int32_t h = MinNorm(x, n);
  const int32_t c = 31 - __builtin_clz(static_cast<uint32_t>(n));
  const int32_t d = 2 * (exponent - h) + 1 + c;
  // Sum of (x 2^h)^2 / 2^32 / 2^c; with a very small block the offset keeps its place and the
  // terms move instead, so the 0.01 is never shifted away below the terms.
  const int32_t term_shift = d + 6 >= 1 ? c : std::min(c - (d + 6), 63);
  int64_t sum = d + 6 >= 1 ? int64_t{kEnergyOffset} >> std::min(d + 6, 31) : kEnergyOffset;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t v = int64_t{x[i]} << h;
    sum += ((v * v) >> 32) >> term_shift;
  }
  *exponent_out = d + 6 >= 1 ? d : -6;
  return fxp_sat32(sum);
}

int32_t lpd_tcx_global_gain(int32_t gain_index, int32_t n, const int32_t* x, int32_t exponent,
                            int32_t* exponent_out) {
  if (exponent_out == nullptr) return 0;
  *exponent_out = 0;
  if (x == nullptr || n <= 0) return 0;
  int32_t d = 0;
  const int32_t energy = fxp_energy(x, exponent, n, &d);
  if (energy <= 0) return 0;
  // 1 / sqrt(E 2^(d - 31)) with an even power of two under the root.
  uint64_t v = static_cast<uint64_t>(energy);
  int32_t t = d - 31;
  if ((t & 1) != 0) {
    v <<= 1;
    t -= 1;
  }
  int32_t xi = 0;
  const int32_t inv = InvSqrt(v, &xi);
  xi -= t / 2;
  const int32_t sn = fxp_norm(n);
  const int64_t nn = int64_t{n} << sn;  // n = nn 2^(-sn)
  int32_t pm = 0, pe = 0;
  fxp_pow10_div28(gain_index, &pm, &pe);
  const int32_t sp = fxp_norm(pm);
  const int64_t g = (((int64_t{inv} * nn) >> 31) * (int64_t{pm} << sp)) >> 31;
  *exponent_out = xi + (31 - sn) + (pe - sp);
  return static_cast<int32_t>(g);
}

void lpd_fdns_odft_input(const int16_t* lpc_start, int32_t exponent_start, const int16_t* lpc_end,
                         int32_t exponent_end, int32_t m, int32_t* first, int32_t* second, int32_t* first_exponent,
                         int32_t* second_exponent) {
  if (lpc_start == nullptr || lpc_end == nullptr || first == nullptr || second == nullptr ||
      first_exponent == nullptr || second_exponent == nullptr || (m != 48 && m != 64)) {
    return;
  }
  const int16_t* rot48 = m == 48 ? Rot48() : nullptr;
  const auto one = [&](const int16_t* a, int32_t e, int32_t* out, int32_t* eout) {
    const int32_t q = std::max(e + 2, 3);  // headroom for the sum of 17 terms
    std::memset(out, 0, sizeof(int32_t) * 2 * 2 * static_cast<size_t>(m));
    out[0] = static_cast<int32_t>((int64_t{1} << 31) >> q);
    int64_t w = kWeight092;
    for (int32_t i = 1; i <= kLpcOrder; ++i) {
      const int64_t b = ((a[i - 1] * w) >> 15) & ~int64_t{1};
      int32_t c, s;
      if (rot48 != nullptr) {
        c = rot48[2 * i];
        s = rot48[2 * i + 1];
      } else {
        fxp_cos_sin_q15(8 * i, &c, &s);
      }
      const int32_t re = static_cast<int32_t>(((b * c) >> 15) & ~int64_t{1});
      const int32_t im = -static_cast<int32_t>(((b * s) >> 15) & ~int64_t{1});
      out[2 * i] = fxp_shl_sat(re, e - q);
      out[2 * i + 1] = fxp_shl_sat(im, e - q);
      w = ((w * kWeight092) >> 31) & ~int64_t{1};
    }
    *eout = q;
  };
  one(lpc_start, exponent_start, first, first_exponent);
  one(lpc_end, exponent_end, second, second_exponent);
}

void lpd_fdns_apply(int32_t* x, int32_t n, int32_t m, const int32_t* first, const int32_t* second,
                    int32_t lpc_exponent, int32_t* exponent) {
  if (x == nullptr || first == nullptr || second == nullptr || exponent == nullptr || n <= 0 || m <= 0) return;
  const int32_t width = std::max(n / m, 1);
  const int32_t e = *exponent;
  int32_t y = 0;
  int32_t i = 0;
  for (int32_t k = 0; k < m && i < n; ++k) {
    // g = 1 / |X| = inv 2^(gx - 31), |X| = sqrt(re^2 + im^2) 2^(lpc_exponent - 31).
    int32_t gx[2];
    int64_t g[2];
    const int32_t* bins[2] = {first, second};
    for (int32_t j = 0; j < 2; ++j) {
      const int64_t re = bins[j][2 * k];
      const int64_t im = bins[j][2 * k + 1];
      const uint64_t p = static_cast<uint64_t>(re * re) + static_cast<uint64_t>(im * im);
      int32_t xe = 0;
      g[j] = InvSqrt(p, &xe);
      gx[j] = xe + 31 - lpc_exponent;
    }
    const int32_t top = std::max(gx[0], gx[1]);
    for (int32_t j = 0; j < 2; ++j) g[j] = top - gx[j] >= 63 ? 0 : g[j] >> (top - gx[j]);
    // One reciprocal of g1 + g2 (>= 2^30) serves both weights.
    const int64_t recip = (int64_t{1} << 62) / (g[0] + g[1]);
    const int64_t t2 = (g[1] * recip) >> 31;            // g2 / (g1 + g2), Q31
    const int64_t a = (g[0] * t2) >> 30;                // 2 g1 g2 / (g1 + g2), exponent `top`
    const int64_t b = ((g[1] - g[0]) * recip) >> 31;    // Q31
    // y = a x + b y: the a x term is a 2^(top - 31) x 2^(e - 31), brought to exponent e + 4.
    const int32_t shift = top - 35;
    const int32_t end = k == m - 1 ? n : std::min(i + width, n);
    for (; i < end; ++i) {
      const int32_t ax = Shift64Sat(a * x[i], shift);
      y = fxp_sat32(int64_t{ax} + fxp_sat32((b * y) >> 31));
      x[i] = y;
    }
  }
  *exponent = e + 4;
}

void lpd_tcx_fdns(const double* spectrum, int32_t n, int32_t m, const int16_t* lpc_start, int32_t exponent_start,
                  const int16_t* lpc_end, int32_t exponent_end, int32_t gain_index, int32_t* out,
                  int32_t* exponent_out) {
  lpd_tcx_fdns_gain(spectrum, n, m, lpc_start, exponent_start, lpc_end, exponent_end, gain_index, out, exponent_out,
                nullptr, nullptr, nullptr);
}

int lpd_tcx_fdns_gain(const double* spectrum, int32_t n, int32_t m, const int16_t* lpc_start, int32_t exponent_start,
                  const int16_t* lpc_end, int32_t exponent_end, int32_t gain_index, int32_t* out,
                  int32_t* exponent_out, int32_t* gain_mantissa, int32_t* gain_exponent, int32_t* lf_gains) {
  if (spectrum == nullptr || out == nullptr || exponent_out == nullptr || n <= 0 || n > kLpdTcxMaxLength ||
      lpc_start == nullptr || lpc_end == nullptr || (m != 48 && m != 64)) {
    return -1;
  }
  int32_t e = 0;
  fxp_from_double_block(spectrum, n, out, &e);
  lpd_tcx_lf_deemphasis(out, n, e, lf_gains);
  int32_t g = 0;
  const int32_t gm = lpd_tcx_global_gain(gain_index, n, out, e, &g);
  if (gain_mantissa != nullptr) *gain_mantissa = gm;
  if (gain_exponent != nullptr) *gain_exponent = g;
  e += g;
  LpdTcxScratch* s = Scratch();
  int32_t e1 = 0, e2 = 0;
  lpd_fdns_odft_input(lpc_start, exponent_start, lpc_end, exponent_end, m, s->odft[0], s->odft[1], &e1, &e2);
  fxp_dft_complex(s->odft[0], 2 * m);
  fxp_dft_complex(s->odft[1], 2 * m);
  e1 += 6;
  e2 += 6;
  // Both LPC spectra on the larger exponent (only the bins the shaping reads).
  int32_t* lower = e1 < e2 ? s->odft[0] : s->odft[1];
  const int32_t diff = std::abs(e1 - e2);
  for (int32_t i = 0; i < 2 * m; ++i) lower[i] = fxp_shl_sat(lower[i], -diff);
  lpd_fdns_apply(out, n, m, s->odft[0], s->odft[1], std::max(e1, e2), &e);
  *exponent_out = e;
  return 0;
}
