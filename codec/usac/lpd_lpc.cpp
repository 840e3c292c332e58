// LPC filters of the LPD path: two-stage LSF decoding (8-bit absolute first stage or a filter
// decoded before, refined by AVQ with LSF-distance weighting, ISO/IEC 23003-3 LPC quantisation)
// and the LSF/LSP/LPC conversions in fixed point and double precision.
#include "codec/usac/lpd_lpc.h"

#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/usac_scratch.h"
#include "usac/usac_lpd_lsf_codebook_8b.h"

namespace {

constexpr int32_t kLsfDefault[kLpdLpcOrder] = {1577,  3018,  4840,  6322,  7816,  9303,  10738, 12154,
                                         13570, 14979, 16473, 17932, 19449, 20879, 22378, 23783};

// AVQ weighting factor by nk_mode, Q16: 0.15, 0.1625, 0.16, 0.1575.
constexpr int64_t kRefineWeight[4] = {9830, 10650, 10486, 10322};

// Successive Q31 products of 0.92 (truncated): the bandwidth expansion of A(z/0.92).
constexpr int64_t kWeightQ31[kLpdLpcOrder] = {1975684956, 1817630159, 1672219746, 1538442166, 1415366792, 1302137448,
                                        1197966452, 1102129135, 1013958804, 932842099,  858214731,  789557552,
                                        726392947,  668281511,  614818990,  565633470};

// pi / 25600 in Q28: LSF unit to radians with 28 fraction bits for fxp_cos(., 3).
constexpr int64_t kLsfToPhase = 32942;

// Row of the absolute first-stage codebook. The parser reads the index in 8 bits; a hand-built
// record with another value takes its low 8 bits rather than reading outside the table.
void FirstStage(int32_t index, int32_t* l) {
  const auto& row = usac_tables::usac_lpd_lsf_codebook_8b_values_spec_units[index & 0xFF];
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) l[i] = row[i];
}

void Copy(const int32_t* from, int32_t* to) { std::memcpy(to, from, sizeof(int32_t) * kLpdLpcOrder); }

void MidPoint(const int32_t* a, const int32_t* b, int32_t* out) {
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) out[i] = (a[i] >> 1) + (b[i] >> 1);
}

// LPC0 and LPC2: relative to LPC4 (mode 1, nk_mode 3) or absolute (nk_mode 0).
void DecodeRelativeToLpc4(const LpdChannelStream* st, int32_t k, const int32_t* lpc4, int32_t* out) {
  if (st->lpc_mode[k] == 1) {
    Copy(lpc4, out);
    lpd_lsf_refine(out, st->lpc_avq[k], 3);
  } else {
    FirstStage(st->lpc_index[k], out);
    lpd_lsf_refine(out, st->lpc_avq[k], 0);
  }
  lpd_lsf_reorder(out);
}

// Coefficients 0..8 of one symmetric polynomial prod (1 - 2 q z^-1 + z^-2) over the LSPs
// lsp[0], lsp[2], ..., lsp[14], in Q23. The usual 32-bit form saturates at |f| = 256, which
// LSF vectors packed at the minimum gap exceed (coefficients reach C(16, 8) = 12870) and which
// then gives an unstable filter; 64 bits hold every case and give the same bits whenever the
// 32-bit form does not saturate. With b = -q 2^16 (Q31), (f b) >> 32 is (f (-q)) >> 16.
void LspPolynomial(const int16_t* lsp, int64_t* f) {
  f[0] = int64_t{1} << 23;
  int64_t nq = -static_cast<int64_t>(lsp[0]);
  f[1] = (nq * 65536) >> 7;
  for (int32_t n = 2; n <= 8; ++n) {
    nq = -static_cast<int64_t>(lsp[2 * (n - 1)]);
    f[n] = 4 * ((f[n - 2] >> 1) + ((f[n - 1] * nq) >> 16));
    for (int32_t j = n - 1; j >= 2; --j) f[j] = 4 * ((f[j - 2] >> 2) + ((f[j - 1] * nq) >> 16) + (f[j] >> 2));
    f[1] += (nq * 65536) >> 7;
  }
}

constexpr int32_t kKept = 6;

}  // namespace

// lpd_lsf_to_lsp's last conversions (UsacScratch::lpd_lsp_kept).
struct LpdLspKept {
  int32_t lsf[kKept][kLpdLpcOrder];
  int16_t lsp[kKept][kLpdLpcOrder];
  int32_t count;
  int32_t next;
};

const int32_t* lpd_lsf_default() { return kLsfDefault; }

void lpd_lsf_reorder(int32_t* lsf) {
  if (lsf == nullptr) return;
  int64_t v[kLpdLpcOrder];
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) v[i] = lsf[i];
  if (v[0] < kLpdLsfMinGap) v[0] = kLpdLsfMinGap;
  for (int32_t i = 1; i < kLpdLpcOrder; ++i)
    if (v[i] < v[i - 1] + kLpdLsfMinGap) v[i] = v[i - 1] + kLpdLsfMinGap;
  if (v[kLpdLpcOrder - 1] > kLpdLsfMax) v[kLpdLpcOrder - 1] = kLpdLsfMax;
  for (int32_t i = kLpdLpcOrder - 2; i >= 0; --i)
    if (v[i] > v[i + 1] - kLpdLsfMinGap) v[i] = v[i + 1] - kLpdLsfMinGap;
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) lsf[i] = static_cast<int32_t>(v[i]);
}

void lpd_lsf_refine(int32_t* lsf, const int32_t* r, int32_t nk_mode) {
  if (lsf == nullptr || r == nullptr) return;
  const int64_t f = kRefineWeight[nk_mode & 3];
  // Gaps before any change; limited so that 2 d_i d_{i+1} stays within 64 bits for any input.
  int64_t d[kLpdLpcOrder + 1];
  auto clamp_gap = [](int64_t g) { return g > (int64_t{1} << 30) ? (int64_t{1} << 30) : (g < -(int64_t{1} << 30) ? -(int64_t{1} << 30) : g); };
  d[0] = lsf[0];
  for (int32_t i = 1; i < kLpdLpcOrder; ++i) d[i] = clamp_gap(static_cast<int64_t>(lsf[i]) - lsf[i - 1]);
  d[kLpdLpcOrder] = clamp_gap(kLpdLsfNyquist - static_cast<int64_t>(lsf[kLpdLpcOrder - 1]));
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) {
    int64_t p = 2 * d[i] * d[i + 1];
    if (p < 0) p = 0;
    if (p > INT32_MAX) p = INT32_MAX;
    const int64_t w = (f * fxp_sqrt(static_cast<int32_t>(p))) >> 16;  // ~ F sqrt(d_i d_{i+1})
    // Large AVQ codebook numbers can push this past the int32 range: sum in 64 bits and limit.
    lsf[i] = fxp_sat32(static_cast<int64_t>(lsf[i]) + ((static_cast<int64_t>(r[i]) * w) >> 16));
  }
}

DecResult lpd_decode_lpc(const LpdChannelStream* st, const int32_t* previous_lpc4, int32_t out[5][16]) {
  if (st == nullptr || out == nullptr) return DecResult::kArgument;
  std::memset(out, 0, sizeof(int32_t) * kLpdLpcFilters * kLpdLpcOrder);
  // Fixed order: LPC4, LPC0, LPC2, LPC1, LPC3, since the later ones refer to the earlier.
  FirstStage(st->lpc_index[4], out[4]);
  lpd_lsf_refine(out[4], st->lpc_avq[4], 0);
  lpd_lsf_reorder(out[4]);

  bool provisional = false;
  if (st->lpc_present[0]) {
    DecodeRelativeToLpc4(st, 0, out[4], out[0]);
  } else if (previous_lpc4 != nullptr) {
    Copy(previous_lpc4, out[0]);
  } else {
    Copy(kLsfDefault, out[0]);
    provisional = true;
  }

  if (st->lpc_present[2]) DecodeRelativeToLpc4(st, 2, out[4], out[2]);

  if (st->lpc_present[1]) {
    switch (st->lpc_mode[1]) {
      case 1:  // mid-point of LPC0 and LPC2, no AVQ bits
        MidPoint(out[0], out[2], out[1]);
        break;
      case 2:
        Copy(out[2], out[1]);
        lpd_lsf_refine(out[1], st->lpc_avq[1], 2);
        break;
      default:
        FirstStage(st->lpc_index[1], out[1]);
        lpd_lsf_refine(out[1], st->lpc_avq[1], 0);
        break;
    }
    lpd_lsf_reorder(out[1]);
  }

  if (st->lpc_present[3]) {
    int32_t nk = 0;
    switch (st->lpc_mode[3]) {
      case 1:
        MidPoint(out[2], out[4], out[3]);
        nk = 1;
        break;
      case 2:
        Copy(out[2], out[3]);
        nk = 2;
        break;
      case 3:
        Copy(out[4], out[3]);
        nk = 2;
        break;
      default:
        FirstStage(st->lpc_index[3], out[3]);
        break;
    }
    lpd_lsf_refine(out[3], st->lpc_avq[3], nk);
    lpd_lsf_reorder(out[3]);
  }

  // Without a previous filter LPC0 is the average of the default vector and the first filter
  // of this frame.
  if (provisional) {
    const int32_t m0 = st->mod[0];
    const int32_t* x = m0 < 2 ? out[1] : (m0 == 2 ? out[2] : out[4]);
    for (int32_t i = 0; i < kLpdLpcOrder; ++i)
      out[0][i] = static_cast<int32_t>((static_cast<int64_t>(x[i]) + kLsfDefault[i]) / 2);
    lpd_lsf_reorder(out[0]);
  }
  return DecResult::kOk;
}

int32_t lpd_stability_factor(const int32_t* a, const int32_t* b) {
  if (a == nullptr || b == nullptr) return 16384;
  double s = 0.0;
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    s += d * d;
  }
  double theta = 1.25 - s / 6400000.0;
  if (theta < 0.0) theta = 0.0;
  if (theta > 1.0) theta = 1.0;
  return static_cast<int32_t>(theta * 16384.0 + 0.5);
}

void lpd_lsf_to_lsp(const int32_t* lsf, int16_t* lsp) {
  if (lsf == nullptr || lsp == nullptr) return;
  // A frame converts each of its five LSF sets several times (ACELP, the excitation rebuild, the
  // FAC, the TCX shaping): the decoder's last few conversions are kept and looked up by value.
  UsacScratch* s = usac_scratch();
  if (s->lpd_lsp_kept == nullptr) s->lpd_lsp_kept = static_cast<LpdLspKept*>(dec_alloc(sizeof(LpdLspKept)));
  LpdLspKept& kept = *s->lpd_lsp_kept;
  for (int32_t j = 0; j < kept.count; ++j) {
    if (std::memcmp(kept.lsf[j], lsf, sizeof(kept.lsf[j])) == 0) {
      std::memcpy(lsp, kept.lsp[j], sizeof(kept.lsp[j]));
      return;
    }
  }
  int16_t v[kLpdLpcOrder];
  for (int32_t i = 0; i < kLpdLpcOrder; ++i) v[i] = static_cast<int16_t>(fxp_cos(fxp_sat32(lsf[i] * kLsfToPhase), 3) >> 16);
  std::memcpy(kept.lsf[kept.next], lsf, sizeof(kept.lsf[0]));
  std::memcpy(kept.lsp[kept.next], v, sizeof(v));
  kept.next = (kept.next + 1) % kKept;
  kept.count = kept.count < kKept ? kept.count + 1 : kKept;
  std::memcpy(lsp, v, sizeof(v));
}

void lpd_lsp_to_lpc(const int16_t* lsp, int16_t* lpc, int32_t* exponent) {
  if (lsp == nullptr || lpc == nullptr || exponent == nullptr) return;
  int64_t f1[9], f2[9];
  LspPolynomial(lsp, f1);      // lsp0, lsp2, ..., lsp14
  LspPolynomial(lsp + 1, f2);  // lsp1, lsp3, ..., lsp15
  for (int32_t i = 0; i < 9; ++i) {
    f1[i] >>= 2;
    f2[i] >>= 2;
  }
  // A(z) = (F1(z)(1 + z^-1) + F2(z)(1 - z^-1)) / 2 in Q22.
  int64_t a[kLpdLpcOrder];
  for (int32_t i = 1; i <= 8; ++i) {
    const int64_t p = f1[i] + f1[i - 1];
    const int64_t q = f2[i] - f2[i - 1];
    a[i - 1] = p + q;
    a[16 - i] = p - q;
  }
  // c: the smallest count of redundant sign bits as int32 values (31 when all are 0), negative
  // when a value needs more than 32 bits; mantissa = (a << c) >> 16.
  int32_t c = 31;
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) {
    const uint64_t u = static_cast<uint64_t>(a[k] ^ (a[k] >> 63));
    const int32_t nk = u == 0 ? 31 : __builtin_clzll(u) - 33;
    if (nk < c) c = nk;
  }
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) {
    const int64_t v = c >= 0 ? a[k] * (int64_t{1} << c) : a[k] >> -c;
    lpc[k] = static_cast<int16_t>(v >> 16);
  }
  *exponent = 9 - c;
}

void lpd_lsp_interpolate(const int32_t* lsp_start, const int32_t* lsp_end, int32_t i, int32_t n, int16_t* lpc,
                         int32_t* exponent) {
  static constexpr double kW4[4] = {0.125, 0.375, 0.625, 0.875};
  static constexpr double kW3[3] = {1.0 / 6.0, 0.5, 5.0 / 6.0};
  if (lsp_start == nullptr || lsp_end == nullptr || lpc == nullptr || exponent == nullptr) return;
  if ((n != 3 && n != 4) || i < 0 || i >= n) return;
  const double* w = n == 4 ? kW4 : kW3;
  int16_t lsp[kLpdLpcOrder];
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) {
    double v = std::floor(w[i] * lsp_end[k] + w[n - 1 - i] * lsp_start[k]);
    if (v > 32767.0) v = 32767.0;
    if (v < -32768.0) v = -32768.0;
    lsp[k] = static_cast<int16_t>(v);
  }
  lpd_lsp_to_lpc(lsp, lpc, exponent);
}

void lpd_lsf_to_lpc_double(const int32_t* lsf, double* lpc) {
  if (lsf == nullptr || lpc == nullptr) return;
  int16_t lsp[kLpdLpcOrder];
  lpd_lsf_to_lsp(lsf, lsp);
  double f[2][9];
  for (int32_t p = 0; p < 2; ++p) {
    double* g = f[p];
    double q = lsp[p] / 32768.0;
    g[0] = 1.0;
    g[1] = -2.0 * q;
    for (int32_t n = 2; n <= 8; ++n) {
      q = lsp[p + 2 * (n - 1)] / 32768.0;
      g[n] = 2.0 * g[n - 2] - 2.0 * q * g[n - 1];
      for (int32_t j = n - 1; j >= 2; --j) g[j] += -2.0 * q * g[j - 1] + g[j - 2];
      g[1] += -2.0 * q;
    }
  }
  for (int32_t i = 1; i <= 8; ++i) {
    lpc[i - 1] = 0.5 * (f[0][i] + f[0][i - 1] + f[1][i] - f[1][i - 1]);
    lpc[16 - i] = 0.5 * (f[0][i] + f[0][i - 1] - f[1][i] + f[1][i - 1]);
  }
}

void lpd_lpc_to_fixed(const double* lpc, int16_t* mantissas, int32_t* exponent) {
  if (lpc == nullptr || mantissas == nullptr || exponent == nullptr) return;
  double m = 0.0;
  for (int32_t k = 0; k < kLpdLpcOrder; ++k)
    if (std::isfinite(lpc[k]) && std::fabs(lpc[k]) > m) m = std::fabs(lpc[k]);
  int e = 0;
  if (m > 0.0) std::frexp(m, &e);
  const double scale = std::ldexp(1.0, 15 - e);
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) {
    double v = std::isnan(lpc[k]) ? 0.0 : std::round(lpc[k] * scale);  // half away from zero
    if (v > 32767.0) v = 32767.0;
    if (v < -32768.0) v = -32768.0;
    mantissas[k] = static_cast<int16_t>(v);
  }
  *exponent = e;
}

void lpd_weight_lpc(const int16_t* in, int16_t* out) {
  if (in == nullptr || out == nullptr) return;
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) out[k] = static_cast<int16_t>((in[k] * kWeightQ31[k]) >> 31);
}
