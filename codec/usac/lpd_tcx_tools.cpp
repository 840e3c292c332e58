// TCX spectral tools of the LPD core. Formula table built once: the Q15 cosine and sine of
// pi i / 96, i = 0..16 (the odd-DFT rotation for 48 bands), floor(32768 v + 0.5) limited to 32767;
// for 64 bands the rotation pi i / 128 is entry 8 i of the shared eighth-wave table.
#include "codec/usac/lpd_tcx_tools.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_scratch.h"

// The decoder's work buffers (UsacScratch::lpd_tcx).
struct LpdTcxScratch {
  double slope[1024];          // lpd_window_q15
  int32_t odft[2][2 * 2 * 64];  // odd-DFT data of the two LPC sets, 2M interleaved pairs
  int32_t aligned[2][2 * 64];   // their bins 0..M-1 on the common exponent
  int16_t q15[4][1024];         // cached Q15 slopes and their keys (length, shape; length 0 = empty)
  int32_t q15_length[4];
  int32_t q15_shape[4];
  int32_t q15_next;
};

namespace {

constexpr int32_t kLpcOrder = 16;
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

LpdTcxScratch* TcxScratchArea() {
  UsacScratch* s = usac_scratch();
  if (s->lpd_tcx == nullptr) s->lpd_tcx = static_cast<LpdTcxScratch*>(dec_alloc(sizeof(LpdTcxScratch)));
  return s->lpd_tcx;
}

// 1 / sqrt(v) = m 2^(x - 31) with m in [2^30, 2^31), through single-precision sqrtf of the
// normalised value (IEEE-exact, so the same bits everywhere). v = 0 counts as 1: the largest
// finite result, never an infinity.
int32_t InvSqrt(uint64_t v, int32_t* x) {
  if (v == 0) v = 1;
  const int32_t s = __builtin_clzll(v) & ~1;                // even, so the root's exponent is whole
  const uint64_t vn = v << s;                               // [2^62, 2^64)
  const float f = static_cast<float>(vn >> 40) * 0x1p-24f;  // [0.25, 1), exact
  const float r = 1.0f / std::sqrt(f);                      // (1, 2]
  // r = m 2^-30 with m in [2^30, 2^31) (the scaling is exact in float); r = 2 exactly is 2^30 2^-29.
  if (r >= 2.0f) {
    *x = s / 2 - 30;
    return 1 << 30;
  }
  *x = s / 2 - 31;
  return static_cast<int32_t>(r * 0x1p30f);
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

// The smallest fxp_norm over a block: the norm of the OR of the values' magnitudes' bit patterns.
int32_t MinNorm(const int32_t* x, int32_t n) {
  uint32_t bits = 0;
  for (int32_t i = 0; i < n; ++i) bits |= static_cast<uint32_t>(x[i] ^ (x[i] >> 31));
  return bits == 0 ? 31 : __builtin_clz(bits) - 1;
}

// round(v) half away from zero, limited to the int32 range; NaN gives 0.
int32_t RoundSat(double v) {
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  if (!(v == v)) return 0;
  const int64_t t = static_cast<int64_t>(v);
  const double frac = v - static_cast<double>(t);
  return fxp_sat32(frac >= 0.5 ? t + 1 : frac <= -0.5 ? t - 1 : t);
}

// Q15 slopes of the bound decoder, kept by (length, shape): the TCX windowing asks for the same few.
constexpr int32_t kSlopeSlots = 4;

}  // namespace

const int16_t* lpd_window_q15_cached(int32_t length, int32_t shape) {
  if (length < 2 || length > 1024) return nullptr;
  shape = shape == 0 ? 0 : 1;
  LpdTcxScratch* s = TcxScratchArea();
  for (int32_t i = 0; i < kSlopeSlots; ++i)
    if (s->q15_length[i] == length && s->q15_shape[i] == shape) return s->q15[i];
  const int32_t slot = s->q15_next;
  s->q15_next = (slot + 1) % kSlopeSlots;
  usac_window_slope(s->slope, length, shape);
  for (int32_t i = 0; i < length; ++i) s->q15[slot][i] = RoundQ15(s->slope[i]);
  s->q15_length[slot] = length;
  s->q15_shape[slot] = shape;
  return s->q15[slot];
}

void lpd_window_q15(int32_t length, int32_t shape, int16_t* out) {
  const int16_t* w = lpd_window_q15_cached(length, shape);
  if (out == nullptr || w == nullptr) return;
  std::memcpy(out, w, sizeof(int16_t) * static_cast<size_t>(length));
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
  // The smallest fxp_norm of the truncated values is that of the largest and of the smallest value:
  // the norm falls as a positive value grows and as a negative one shrinks. NaNs take no part.
  double hi = 0.0, lo = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    hi = spectrum[i] > hi ? spectrum[i] : hi;
    lo = spectrum[i] < lo ? spectrum[i] : lo;
  }
  const int32_t thi = hi >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(hi);
  const int32_t tlo = lo <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(lo);
  const uint32_t bits = static_cast<uint32_t>(thi) | static_cast<uint32_t>(tlo ^ (tlo >> 31));
  const int32_t h = bits == 0 ? 31 : __builtin_clz(bits) - 1;
  *exponent = 33 - h;
  // Scaling by 2^(h - 2) keeps the exponent exact for every h, also h < 2 (|v| >= 2^29), where a
  // floor of 2^0 would leave the values 2 or 4 times too large.
  const double scale = std::ldexp(1.0, h - 2);
  if (h >= 2) {
    // Every scaled value lies within +-2^30: rounding needs no range check.
    for (int32_t i = 0; i < n; ++i) {
      const double r = spectrum[i] * scale;
      if (!(r == r)) {
        mantissas[i] = 0;
        continue;
      }
      const int32_t t = static_cast<int32_t>(r);
      const double frac = r - t;
      mantissas[i] = t + (frac >= 0.5) - (frac <= -0.5);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) mantissas[i] = RoundSat(spectrum[i] * scale);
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

namespace {

// Odd-DFT input of one LPC set: element 0 is a_0 = 1 (2^31 >> q with exponent q), elements 1..16
// are a_i 0.92^i e^(-i pi i / (2m)), the rest of the 2m elements zero.
void OdftInput(const int16_t* a, int32_t e, int32_t m, int32_t* out, int32_t* exponent) {
  const int16_t* rot48 = m == 48 ? Rot48() : nullptr;
  const int32_t q = std::max(e + 2, 3);  // headroom for the sum of 17 terms
  std::memset(out, 0, sizeof(int32_t) * 2 * 2 * static_cast<size_t>(m));
  out[0] = static_cast<int32_t>((int64_t{1} << 31) >> q);
  int64_t w = kWeight092;
  for (int32_t i = 1; i <= kLpcOrder; ++i) {
    const int64_t b = ((a[i - 1] * w) >> 15) & ~int64_t{1};
    int32_t c, sn;
    if (rot48 != nullptr) {
      c = rot48[2 * i];
      sn = rot48[2 * i + 1];
    } else {
      fxp_cos_sin_q15(8 * i, &c, &sn);  // pi i / 128: eighth-wave entry 8 i
    }
    const int32_t re = static_cast<int32_t>(((b * c) >> 15) & ~int64_t{1});
    const int32_t im = -static_cast<int32_t>(((b * sn) >> 15) & ~int64_t{1});
    out[2 * i] = fxp_shl_sat(re, e - q);
    out[2 * i + 1] = fxp_shl_sat(im, e - q);
    w = ((w * kWeight092) >> 31) & ~int64_t{1};
  }
  *exponent = q;
}

}  // namespace

void lpd_fdns_odft_input(const int16_t* lpc_start, int32_t exponent_start, const int16_t* lpc_end,
                         int32_t exponent_end, int32_t m, int32_t* first, int32_t* second, int32_t* first_exponent,
                         int32_t* second_exponent) {
  if (lpc_start == nullptr || lpc_end == nullptr || first == nullptr || second == nullptr ||
      first_exponent == nullptr || second_exponent == nullptr || (m != 48 && m != 64)) {
    return;
  }
  OdftInput(lpc_start, exponent_start, m, first, first_exponent);
  OdftInput(lpc_end, exponent_end, m, second, second_exponent);
}

DecResult lpd_fdns_lpc_spectrum(const int16_t* lpc, int32_t exponent, int32_t m, int32_t* out, int32_t* exponent_out) {
  if (lpc == nullptr || out == nullptr || exponent_out == nullptr || (m != 48 && m != 64)) return DecResult::kArgument;
  OdftInput(lpc, exponent, m, out, exponent_out);
  fxp_dft_complex(out, 2 * m);
  *exponent_out += 6;  // the DFT's 2^-6
  return DecResult::kOk;
}

void lpd_fdns_apply(int32_t* x, int32_t n, int32_t m, const int32_t* first, const int32_t* second,
                    int32_t lpc_exponent, int32_t* exponent) {
  if (x == nullptr || first == nullptr || second == nullptr || exponent == nullptr || n <= 0 || m <= 0) return;
  const int32_t width = std::max(n / m, 1);
  const int32_t e = *exponent;
  // First the weights of every band, which do not depend on the lines (so the square roots and
  // divisions of one band overlap those of the next), then the recursion over the lines.
  constexpr int32_t kMaxBands = 64;
  int64_t weight_a[kMaxBands], weight_b[kMaxBands];
  int32_t weight_shift[kMaxBands];
  const int32_t bands = std::min(m, n);
  int32_t y = 0;
  for (int32_t k0 = 0; k0 < bands; k0 += kMaxBands) {
    const int32_t k1 = std::min(k0 + kMaxBands, bands);
    for (int32_t k = k0; k < k1; ++k) {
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
      // One reciprocal of g1 + g2 (>= 2^30) serves both weights; IEEE double keeps it exact to far
      // below the mantissas' last bit and the same on every processor (no contraction in this build).
      const double d1 = static_cast<double>(g[0]), d2 = static_cast<double>(g[1]);
      const double recip = 1.0 / (d1 + d2);
      // 2 g1 g2 / (g1 + g2) with exponent `top`, and (g2 - g1) / (g1 + g2) in Q31.
      weight_a[k - k0] = static_cast<int64_t>(2.0 * d1 * (d2 * recip));
      weight_b[k - k0] = static_cast<int64_t>((d2 - d1) * recip * 2147483648.0);
      weight_shift[k - k0] = top - 35;
    }
    // y = a x + b y: the a x term is a 2^(top - 31) x 2^(e - 31), brought to exponent e + 4.
    for (int32_t k = k0; k < k1; ++k) {
      const int64_t a = weight_a[k - k0], b = weight_b[k - k0];
      const int32_t shift = weight_shift[k - k0];
      int32_t i = k * width;
      const int32_t end = k == m - 1 ? n : std::min(i + width, n);
      if (shift <= 0) {
        const int32_t rs = std::min(-shift, 63);
        for (; i < end; ++i) {
          y = fxp_sat32(int64_t{fxp_sat32((a * x[i]) >> rs)} + ((b * y) >> 31));
          x[i] = y;
        }
      } else {
        for (; i < end; ++i) {
          y = fxp_sat32(int64_t{Shift64Sat(a * x[i], shift)} + ((b * y) >> 31));
          x[i] = y;
        }
      }
    }
  }
  *exponent = e + 4;
}

void lpd_tcx_fdns(const double* spectrum, int32_t n, int32_t m, const int16_t* lpc_start, int32_t exponent_start,
                  const int16_t* lpc_end, int32_t exponent_end, int32_t gain_index, int32_t* out,
                  int32_t* exponent_out) {
  if (spectrum == nullptr || out == nullptr || exponent_out == nullptr || n <= 0) return;
  LpdTcxScratch* s = TcxScratchArea();
  int32_t e1 = 0, e2 = 0;
  if (lpd_fdns_lpc_spectrum(lpc_start, exponent_start, m, s->odft[0], &e1) != DecResult::kOk ||
      lpd_fdns_lpc_spectrum(lpc_end, exponent_end, m, s->odft[1], &e2) != DecResult::kOk) {
    return;
  }
  lpd_tcx_fdns_spectra(spectrum, n, m, s->odft[0], e1, s->odft[1], e2, gain_index, out, exponent_out, nullptr,
                       nullptr, nullptr);
}

DecResult lpd_tcx_fdns_spectra(const double* spectrum, int32_t n, int32_t m, const int32_t* lpc_spectrum_start,
                               int32_t exponent_start, const int32_t* lpc_spectrum_end, int32_t exponent_end,
                               int32_t gain_index, int32_t* out, int32_t* exponent_out, int32_t* gain_mantissa,
                               int32_t* gain_exponent, int32_t* lf_gains) {
  if (spectrum == nullptr || out == nullptr || exponent_out == nullptr || n <= 0 || n > kLpdTcxMaxLength ||
      lpc_spectrum_start == nullptr || lpc_spectrum_end == nullptr || (m != 48 && m != 64)) {
    return DecResult::kArgument;
  }
  int32_t e = 0;
  fxp_from_double_block(spectrum, n, out, &e);
  lpd_tcx_lf_deemphasis(out, n, e, lf_gains);
  int32_t g = 0;
  const int32_t gm = lpd_tcx_global_gain(gain_index, n, out, e, &g);
  if (gain_mantissa != nullptr) *gain_mantissa = gm;
  if (gain_exponent != nullptr) *gain_exponent = g;
  e += g;
  // Both LPC spectra on the larger exponent (only the bins the shaping reads).
  LpdTcxScratch* s = TcxScratchArea();
  const int32_t top = std::max(exponent_start, exponent_end);
  for (int32_t i = 0; i < 2 * m; ++i) {
    s->aligned[0][i] = fxp_shl_sat(lpc_spectrum_start[i], exponent_start - top);
    s->aligned[1][i] = fxp_shl_sat(lpc_spectrum_end[i], exponent_end - top);
  }
  lpd_fdns_apply(out, n, m, s->aligned[0], s->aligned[1], top, &e);
  *exponent_out = e;
  return DecResult::kOk;
}
