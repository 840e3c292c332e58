// 64-band complex QMF analysis and synthesis of the SBR tool (ISO/IEC 14496-3, 4.6.18.4.1 and
// 4.6.18.4.2), evaluated as a polyphase fold plus a pair of 64-point DCT-IV/DST-IV transforms,
// each through a 32-point complex FFT, in single precision.
#include "codec/aac/qmf.h"

#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "aac/sbr_qmf_window_640.h"

namespace mivo::aac {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct QmfTables {
  float window[640];  // prototype c[n] in float
  float w1re[32], w1im[32];  // pre-twiddle e^{-i pi (n + 1/4) / 64}
  float w2re[32], w2im[32];  // post-twiddle e^{-i pi n / 64}
  // Radix-2 twiddles e^{-2 pi i j / L}, j < L/2, for L = 8, 16, 32, at offsets 0, 4, 12.
  float twre[28], twim[28];
  std::uint8_t bitrev[32];
};

QmfTables g_tables;
DecOnce g_window_once;
DecOnce g_transform_once;

void BuildWindow() {
  for (int n = 0; n < 640; ++n) g_tables.window[n] = static_cast<float>(aac_tables::sbr_qmf_window_640_values_smooth[n]);
}

void BuildTransforms() {
  QmfTables& t = g_tables;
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
  return g_tables;
}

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
  int off = 0;
  for (int L = 8; L <= 32; L *= 2) {
    const int h = L / 2;
    for (int s = 0; s < 32; s += L) {
      for (int j = 0; j < h; ++j) {
        const float wr = t.twre[off + j], wi = t.twim[off + j];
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
    off += h;
  }
}

// Unnormalised 64-point DCT-IV of `a` into `ca` and DST-IV of `b` into `sb`:
// ca[k] = sum a[m] cos(pi (m+1/2)(k+1/2)/64), sb[k] = sum b[m] sin(pi (m+1/2)(k+1/2)/64).
// The sine transform is the cosine transform of the reversed input with alternating output signs.
void qmf_dct4_pair(const QmfTables& t, const float* a, const float* b, float* ca, float* sb) {
  alignas(64) float ar[32], ai[32], br[32], bi[32];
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
}

}  // namespace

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
  const QmfTables& t = Tables();
  if (bands > 64) bands = 64;
  if (bands < 0) bands = 0;
  alignas(64) float Xr[64], Xi[64], C[64], S[64];
  for (int k = 0; k < bands; ++k) {
    Xr[k] = static_cast<float>(in_re[k]);
    Xi[k] = static_cast<float>(in_im[k]);
  }
  for (int k = bands; k < 64; ++k) Xr[k] = Xi[k] = 0.0f;
  qmf_dct4_pair(t, Xr, Xi, C, S);
  alignas(64) float v[128];
  for (int j = 0; j < 64; ++j) v[64 - j] = C[j] + S[j];
  for (int j = 0; j < 63; ++j) v[65 + j] = C[j] - S[j];
  v[0] = S[63] - C[63];

  // acc is a ring: logical sample i sits at (acc_pos + i) mod 640, so that moving the overlap on by
  // 64 is a step of acc_pos (the 64 samples just output become the zeroed tail).
  float* acc = state->acc;
  const float* c = t.window;
  const int pos = state->acc_pos >= 0 && state->acc_pos < 640 && state->acc_pos % 64 == 0 ? state->acc_pos : 0;
  for (int chunk = 0; chunk < 10; ++chunk) {
    float* a = acc + (pos + 64 * chunk) % 640;
    const float* cw = c + 64 * chunk;
    const float* vh = v + 64 * (chunk & 1);
    if (chunk & 2) {
      for (int m = 0; m < 64; ++m) a[m] -= cw[m] * vh[m];
    } else {
      for (int m = 0; m < 64; ++m) a[m] += cw[m] * vh[m];
    }
  }
  float* head = acc + pos;
  for (int n = 0; n < 64; ++n) output[n] = head[n];
  std::memset(head, 0, 64 * sizeof(float));
  state->acc_pos = pos + 64 == 640 ? 0 : pos + 64;
}

}  // namespace mivo::aac
