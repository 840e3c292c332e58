// SBR HF generation and the time-domain low-band interpolator.
#include "codec/aac/sbr_hfgen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/aac/qmf.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_patch.h"
#include "codec/aac/sbr_rotation.h"
#include "common/Numeric.h"

namespace mivo::aac {
namespace {

using mivo::math::kPi;

// newBw by previous (row) and current (column) bs_invf_mode (ISO/IEC 14496-3, table 4.158).
constexpr double kNewBw[4][4] = {
    {0.0, 0.6, 0.9, 0.98}, {0.6, 0.75, 0.9, 0.98}, {0.0, 0.75, 0.9, 0.98}, {0.0, 0.75, 0.9, 0.98}};

}  // namespace

void sbr_chirp_factors(const SbrFrameData* f, double* prev_bw, uint8_t* prev_invf, double* bw) {
  std::fill(bw, bw + 16, 0.0);
  const int n = std::clamp<int>(f->invf_count, 0, 16);
  for (int i = 0; i < n; ++i) {
    const int cur = (i < 8 ? f->bs_invf_mode[i] : 0) & 3;
    const double nb = kNewBw[prev_invf[i] & 3][cur];
    prev_invf[i] = static_cast<uint8_t>(cur);
    double b = prev_bw[i] > nb ? 0.75 * nb + 0.25 * prev_bw[i] : 0.90625 * nb + 0.09375 * prev_bw[i];
    if (b < 0.015625) b = 0.0;
    prev_bw[i] = b;
    bw[i] = b;
  }
}

namespace {

// The predictor from the covariance sums {p01r, p01i, p02r, p02i, p12r, p12i, p11, p22}.
void LpcSolve(const double* p, double* out) {
  const double p01r = p[0], p01i = p[1], p02r = p[2], p02i = p[3], p12r = p[4], p12i = p[5], p11 = p[6], p22 = p[7];
  const double det = p22 * p11 - (p12r * p12r + p12i * p12i) / 1.000001;
  double a1r = 0, a1i = 0, a0r = 0, a0i = 0;
  if (det != 0.0) {
    // (p01 * p12 - p02 * p11) / det
    a1r = ((p01r * p12r - p01i * p12i) - p02r * p11) / det;
    a1i = ((p01r * p12i + p01i * p12r) - p02i * p11) / det;
  }
  if (p11 != 0.0) {
    // -(p01 + a1 * conj(p12)) / p11
    a0r = -(p01r + (a1r * p12r + a1i * p12i)) / p11;
    a0i = -(p01i + (a1i * p12r - a1r * p12i)) / p11;
  }
  if (a0r * a0r + a0i * a0i >= 16.0 || a1r * a1r + a1i * a1i >= 16.0) a0r = a0i = a1r = a1i = 0.0;
  out[0] = -a0r;
  out[1] = -a0i;
  out[2] = -a1r;
  out[3] = -a1i;
}

// Neighbouring bands side by side: `Lanes` is double (one band) or a vector of 2 or 4 doubles,
// one band per lane, with the same operations per lane as the one-band code.
using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

// Loads, stores and broadcasts through memory and references: vectors of 32 bytes are never
// passed by value, so their calling convention does not depend on the instruction set.
template <class V>
inline __attribute__((always_inline)) void LoadLanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof(V));
}

template <class V>
inline __attribute__((always_inline)) void StoreLanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}

template <class V>
inline __attribute__((always_inline)) void Splat(V& v, double x) {
  for (int i = 0; i < kLanes<V>; ++i) std::memcpy(reinterpret_cast<double*>(&v) + i, &x, sizeof(double));
}

// sbr_lpc_covariance of kLanes<V> neighbouring bands (re[0], re[1], ... of each slot).
template <class V>
inline __attribute__((always_inline)) void CovarianceLanes(const double* re, const double* im, int stride, int n,
                                                           double (*out)[4]) {
  V p01r, x1r, x1i, x2r, x2i;
  Splat(p01r, 0.0);
  V p01i = p01r, p02r = p01r, p02i = p01r, p12r = p01r, p12i = p01r, p11 = p01r, p22 = p01r;
  LoadLanes(x1r, re - stride);
  LoadLanes(x1i, im - stride);
  LoadLanes(x2r, re - 2 * stride);
  LoadLanes(x2i, im - 2 * stride);
  for (int t = 0; t < n; ++t) {
    V x0r, x0i;
    LoadLanes(x0r, re + t * stride);
    LoadLanes(x0i, im + t * stride);
    // x0 * conj(x1), x0 * conj(x2), x1 * conj(x2)
    p01r += x0r * x1r + x0i * x1i;
    p01i += x0i * x1r - x0r * x1i;
    p02r += x0r * x2r + x0i * x2i;
    p02i += x0i * x2r - x0r * x2i;
    p12r += x1r * x2r + x1i * x2i;
    p12i += x1i * x2r - x1r * x2i;
    p11 += x1r * x1r + x1i * x1i;
    p22 += x2r * x2r + x2i * x2i;
    x2r = x1r;
    x2i = x1i;
    x1r = x0r;
    x1i = x0i;
  }
  double sums[8][kLanes<V>];
  const V all[8] = {p01r, p01i, p02r, p02i, p12r, p12i, p11, p22};
  for (int j = 0; j < 8; ++j) StoreLanes(sums[j], all[j]);
  for (int b = 0; b < kLanes<V>; ++b) {
    const double p[8] = {sums[0][b], sums[1][b], sums[2][b], sums[3][b], sums[4][b], sums[5][b], sums[6][b], sums[7][b]};
    LpcSolve(p, out[b]);
  }
}

// The patch filter of kLanes<V> neighbouring bands (sources from C, targets from D), slots
// first..end-1, with per-band predictor and gain and the patch's rotation.
template <class V>
inline __attribute__((always_inline)) void FilterLanes(double* re, double* im, int C, int D, int first, int end,
                                                       const double* a0r, const double* a0i, const double* a1r,
                                                       const double* a1i, const double* g, double rr, double ri) {
  V A0r, A0i, A1r, A1i, G, Rr, Ri;
  LoadLanes(A0r, a0r);
  LoadLanes(A0i, a0i);
  LoadLanes(A1r, a1r);
  LoadLanes(A1i, a1i);
  LoadLanes(G, g);
  Splat(Rr, rr);
  Splat(Ri, ri);
  for (int k = first; k < end; ++k) {
    V x0r, x0i, x1r, x1i, x2r, x2i;
    LoadLanes(x0r, re + k * 64 + C);
    LoadLanes(x0i, im + k * 64 + C);
    LoadLanes(x1r, re + (k - 1) * 64 + C);
    LoadLanes(x1i, im + (k - 1) * 64 + C);
    LoadLanes(x2r, re + (k - 2) * 64 + C);
    LoadLanes(x2i, im + (k - 2) * 64 + C);
    const V yr = x0r + (A0r * x1r - A0i * x1i) + (A1r * x2r - A1i * x2i);
    const V yi = x0i + (A0r * x1i + A0i * x1r) + (A1r * x2i + A1i * x2r);
    const V outr = G * (Rr * yr - Ri * yi), outi = G * (Rr * yi + Ri * yr);
    StoreLanes(re + k * 64 + D, outr);
    StoreLanes(im + k * 64 + D, outi);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void CovarianceQuad(const double* re, const double* im, int stride, int n,
                                                    double (*out)[4]) {
  CovarianceLanes<Lanes4>(re, im, stride, n, out);
}

__attribute__((target("avx2"))) void FilterQuad(double* re, double* im, int C, int D, int first, int end,
                                                const double* a0r, const double* a0i, const double* a1r,
                                                const double* a1i, const double* g, double rr, double ri) {
  FilterLanes<Lanes4>(re, im, C, D, first, end, a0r, a0i, a1r, a1i, g, rr, ri);
}
#endif

}  // namespace

void sbr_lpc_covariance(const double* re, const double* im, int stride, int n, double* out) {
  double a[1][4];
  CovarianceLanes<double>(re, im, stride, n, a);
  std::memcpy(out, a[0], sizeof(a[0]));
}

DecResult sbr_poly3_fit(int n, const double* y, double* coeff) {
  double s[7] = {}, b[4] = {};
  for (int i = 0; i < n; ++i) {
    double p = 1.0;
    for (int k = 0; k < 7; ++k) {
      s[k] += p;
      if (k < 4) b[k] += y[i] * p;
      p *= i;
    }
  }
  double m[4][5];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = s[r + c];
    m[r][4] = b[r];
  }
  for (int c = 0; c < 4; ++c) {
    int piv = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::abs(m[r][c]) > std::abs(m[piv][c])) piv = r;
    }
    if (std::abs(m[piv][c]) < 1e-12) return DecResult::kSingular;
    if (piv != c) {
      for (int k = 0; k < 5; ++k) std::swap(m[c][k], m[piv][k]);
    }
    for (int r = c + 1; r < 4; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 5; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 3; r >= 0; --r) {
    double v = m[r][4];
    for (int k = r + 1; k < 4; ++k) v -= m[r][k] * coeff[k];
    coeff[r] = v / m[r][r];
  }
  return DecResult::kOk;
}

DecResult sbr_preprocess_gains(const double* re, const double* im, int stride, int first, int end, int L,
                               double* gains) {
  if (L < 1 || L > 64 || first >= end) {
    for (int b = 0; b < std::clamp(L, 0, 64); ++b) gains[b] = 1.0;
    return DecResult::kArgument;
  }
  double e[64];
  double mean = 0.0;
  for (int b = 0; b < L; ++b) {
    double p = 0.0;
    for (int s = first; s < end; ++s) p += re[s * stride + b] * re[s * stride + b] + im[s * stride + b] * im[s * stride + b];
    e[b] = p == 0.0 ? 0.0 : 10.0 * std::log10(p / (end - first) + 1e-30);
    mean += e[b];
  }
  mean /= L;
  double d[64];
  for (int b = 0; b < L; ++b) d[b] = mean - e[b];
  double c[4];
  const bool fit = L >= 5 && sbr_poly3_fit(L, d, c) == DecResult::kOk;
  for (int b = 0; b < L; ++b) {
    const double db = fit ? c[0] + c[1] * b + c[2] * b * b + c[3] * b * b * b : d[b];
    gains[b] = std::pow(10.0, db / 20.0);
  }
  return DecResult::kOk;
}

int sbr_hf_generate(double* re, double* im, const SbrFrameData* f, const SbrBandTables* t, const SbrPatch* patches,
                    int num_patches, double* prev_bw, uint8_t* prev_invf, int preprocess, int32_t /*slot_counter*/,
                    int S, int R, double c, int kx, int k2) {
  if (f == nullptr) return 0;
  double bw[16];
  sbr_chirp_factors(f, prev_bw, prev_invf, bw);

  double gain[64];
  std::fill(gain, gain + 64, 1.0);
  if (preprocess) {
    // The low-band envelope is measured over this frame's own S slots, which the time grid
    // places 3R slots before the analysis rows (t = 0 is row S - 3R, as in the adjuster). The
    // look-ahead rows beyond belong to the next frame's grid; counting them tilts the flattening
    // of the lowest source bands, and the limiter then clamps the bands they are patched to.
    const int L = (t->k0 != 0 && kx >= t->k0) ? t->k0 : kx;
    const int lead = std::min(3 * R, S);
    sbr_preprocess_gains(re, im, 64, S - lead, 2 * S - lead, L, gain);
  }

  int first = sbr_work_scratch()->hf_first_slot;
  if (first == 0) {
    first = S;
  } else if (first < 2) {
    first = 2;
  }
  const int E = std::min(3 * R, S - 4);
  const int t0 = S - E;
  const int n = S + E;
  const int nq = std::min<int>(t->n_q, 16);
#if defined(__x86_64__)
  const bool use_avx2 = qmf_uses_avx2();
#endif
  for (int p = 0; p < num_patches; ++p) {
    // The phase rotation depends on D - C only, which is the same for all bands of a patch.
    double rr = 1.0, ri = 0.0;
    if (c != 1.0) {
      const int DC = patches[p].target_start - patches[p].source_start;
      const double phi = 2.0 * kPi * (c - 1.0) * DC / 128.0;
      rr = std::cos(phi);
      ri = std::sin(phi);
    }
    // The patch's bands first (target, source, chirp factor), then their predictors, then the
    // filtering. Targets at or above kx are never a source, so once all targets are, the bands
    // are independent and two neighbours run side by side.
    const int bands = std::clamp<int>(patches[p].bands, 0, 64);
    int Ds[64], Cs[64];
    double ws[64];
    bool ok[64];
    bool independent = true;
    for (int i = 0; i < bands; ++i) {
      const int D = patches[p].target_start + i;
      const int C = patches[p].source_start + i;
      Ds[i] = D;
      Cs[i] = C;
      ok[i] = !(D >= k2 || D >= 64 || C < 0 || C >= kx);
      if (ok[i] && D < kx) independent = false;
      double w = 0.0;
      for (int q = 0; q < nq; ++q) {
        if (t->f_noise[q] <= D && D < t->f_noise[q + 1]) {
          w = bw[q];
          break;
        }
      }
      ws[i] = w;
    }
    const bool predict = E >= 0 && t0 >= 2;
    for (int i = 0; i < bands;) {
      if (!ok[i]) {
        ++i;
        continue;
      }
      const int C = Cs[i], D = Ds[i];
      // Bands side by side: four (AVX2), two or one.
      int width = 1;
      if (independent && i + 1 < bands && ok[i + 1]) {
        width = 2;
#if defined(__x86_64__)
        if (use_avx2 && i + 3 < bands && ok[i + 2] && ok[i + 3]) width = 4;
#endif
      }
      double a[4][4] = {};
      bool have[4] = {};
      for (int j = 0; j < width; ++j) have[j] = ws[i + j] > 0.0 && predict;
      const double* r0 = re + t0 * 64 + C;
      const double* i0 = im + t0 * 64 + C;
#if defined(__x86_64__)
      if (width == 4 && have[0] && have[1] && have[2] && have[3]) {
        CovarianceQuad(r0, i0, 64, n, a);
      } else
#endif
      {
        for (int j = 0; j < width; j += 2) {
          if (j + 1 < width && have[j] && have[j + 1]) {
            CovarianceLanes<Lanes2>(r0 + j, i0 + j, 64, n, a + j);
            continue;
          }
          for (int u = j; u < std::min(j + 2, width); ++u) {
            if (have[u]) CovarianceLanes<double>(r0 + u, i0 + u, 64, n, a + u);
          }
        }
      }
      double a0r[4] = {}, a0i[4] = {}, a1r[4] = {}, a1i[4] = {}, g[4] = {};
      for (int j = 0; j < width; ++j) {
        const double w = ws[i + j];
        if (have[j]) {
          a0r[j] = -a[j][0] * w;
          a0i[j] = -a[j][1] * w;
          a1r[j] = -a[j][2] * w * w;
          a1i[j] = -a[j][3] * w * w;
        }
        g[j] = gain[std::min(C + j, 63)];
      }
      switch (width) {
#if defined(__x86_64__)
        case 4: FilterQuad(re, im, C, D, first, 2 * S, a0r, a0i, a1r, a1i, g, rr, ri); break;
#endif
        case 2: FilterLanes<Lanes2>(re, im, C, D, first, 2 * S, a0r, a0i, a1r, a1i, g, rr, ri); break;
        default: FilterLanes<double>(re, im, C, D, first, 2 * S, a0r, a0i, a1r, a1i, g, rr, ri); break;
      }
      i += width;
    }
  }
  return 1;
}

double sbr_bessel_i0(double x) {
  const double y = x / 2.0;
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= y / k;
    const double t2 = term * term;
    sum += t2;
    if (t2 < 1e-18 * sum) break;
  }
  return sum;
}

void sbr_design_lowpass(SbrInterpolator* interp, double cutoff, double rate) {
  const double fc = 2.0 * cutoff / rate;
  const double i0b = sbr_bessel_i0(8.6);
  double sum = 0.0;
  for (int i = 0; i < 257; ++i) {
    const double x = i - 128.0;
    const double a = kPi * fc * x;
    const double s = x == 0.0 ? 1.0 : std::sin(a) / a;
    const double r = x / 128.0;
    const double w = sbr_bessel_i0(8.6 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
    interp->taps[i] = fc * s * w;
    sum += interp->taps[i];
  }
  for (double& h : interp->taps) h /= sum;
}

void sbr_interp_push(SbrInterpolator* interp, const double* in32) {
  for (int i = 0; i < 32; ++i) {
    interp->line[interp->pos] = in32[i];
    interp->line[interp->pos + 1024] = in32[i];
    interp->pos = (interp->pos + 1) & 1023;
  }
  interp->pushed += 32;
  if (interp->pushed >= 385) interp->filled = 1;
}

void sbr_interp_block(SbrInterpolator* interp, const double* in32, double* out64) {
  sbr_interp_push(interp, in32);
  // Output j has its centre tap on input time N - 321 + j/2 (N samples pushed); the taps of one
  // parity read consecutive inputs, oldest first from the doubled line. Inputs never pushed are
  // the zeroed line, i.e. samples before the start count as zero. Outputs of one parity share
  // their taps and read inputs one apart, so four of them run as four independent sums, each
  // added up in the same order as on its own.
  const double* h = interp->taps;
  for (int parity = 0; parity < 2; ++parity) {
    const int k_max = parity != 0 ? 255 : 256;
    const int count = parity != 0 ? 128 : 129;
    for (int j0 = parity; j0 < 64; j0 += 8) {
      const double* x[4];
      for (int u = 0; u < 4; ++u) {
        const int half = (j0 + 2 * u) >> 1;
        // Age (0 = newest) of the sample under tap k_max; ages fall by one per tap step of 2.
        const int d_max = parity != 0 ? 256 - half + (k_max - 1) / 2 : 256 - half + k_max / 2;
        x[u] = interp->line + ((interp->pos - 1 - d_max + 2048) & 1023);
      }
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      for (int t = 0; t < count; ++t) {
        const double c = h[k_max - 2 * t];
        a0 += c * x[0][t];
        a1 += c * x[1][t];
        a2 += c * x[2][t];
        a3 += c * x[3][t];
      }
      out64[j0] = 2.0 * a0;
      out64[j0 + 2] = 2.0 * a1;
      out64[j0 + 4] = 2.0 * a2;
      out64[j0 + 6] = 2.0 * a3;
    }
  }
}

}  // namespace mivo::aac
