// Complex QMF analysis for any band count M (16, 24 and 32 in the decoders: 24 for the 8:3 SBR
// ratio of ISO/IEC 23003-3), with the window resampled from the 640-tap prototype, and the
// real-input cosine modulation it rests on.
#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/qmf.h"

namespace mivo::aac {
namespace {

constexpr double kPi = 3.14159265358979323846;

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

// t[k] = (64/M)(cos th, sin th), th = (2k+1) pi d / (4M), interleaved re/im.
float* BuildTwiddle(int M) {
  float* t = new float[2 * static_cast<std::size_t>(M)];
  const double h = 64.0 / M;
  const double d = PhaseOffset(M);
  for (int k = 0; k < M; ++k) {
    const double th = (2 * k + 1) * kPi * d / (4.0 * M);
    t[2 * k] = static_cast<float>(h * std::cos(th));
    t[2 * k + 1] = static_cast<float>(h * std::sin(th));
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

}  // namespace

const float* qmf_cosmod_table(int N) {
  if (N < 16 || N > 128 || N % 16 != 0) return nullptr;
  return CachedTable(g_cosmod[N / 16], &g_cosmod_lock, N, BuildCosmod);
}

int qmf_cosmod_even(const float* x, int N, float* C, float* S) {
  const float* table = qmf_cosmod_table(N);
  if (table == nullptr) return -1;
  const int q = N / 4;
  // Symmetric fold: the terms n and N - n (even n), n and N - 1 - n (odd n) share |cos| and |sin|.
  float ec[32], es[32], oc[32], os[32];
  ec[0] = x[0];
  es[0] = 0.0f;
  for (int d = 1; d < q; ++d) {
    ec[d] = x[2 * d] - x[N - 2 * d];
    es[d] = x[2 * d] + x[N - 2 * d];
  }
  for (int d = 0; d < q; ++d) {
    oc[d] = x[2 * d + 1] - x[N - 1 - 2 * d];
    os[d] = x[2 * d + 1] + x[N - 1 - 2 * d];
  }
  // Four dot products per k between the folded sequences and row k's arrays.
  const float* byColumn = CosmodByColumnTable(N);
  float f[32] = {}, g[32] = {}, s[32] = {}, t[32] = {};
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
  const int half = N / 2;
  for (int k = 0; k < q; ++k) {
    const float r = (k & 1) ? -x[half] : x[half];
    C[k] = f[k] + g[k];
    C[half - 1 - k] = f[k] - g[k];
    S[k] = s[k] + t[k] + r;
    S[half - 1 - k] = t[k] - s[k] - r;
  }
  return 0;
}

void qmf_analysis_any(QmfAnyState* state, int M, const double* input, const double* prototype,
                      double* out_re, double* out_im) {
  if (state == nullptr || input == nullptr || prototype == nullptr || out_re == nullptr || out_im == nullptr ||
      M < 1 || M > 64)
    return;
  double* x = state->x;
  std::memmove(x + M, x, static_cast<std::size_t>(9 * M) * sizeof(double));
  for (int i = 0; i < M; ++i) x[M - 1 - i] = input[i];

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
  double u[128];
  const int M2 = 2 * M;
  for (int m = 0; m < M2; ++m) {
    u[m] = w[m] * x[m] - w[m + M2] * x[m + M2] + w[m + 2 * M2] * x[m + 2 * M2] - w[m + 3 * M2] * x[m + 3 * M2] +
           w[m + 4 * M2] * x[m + 4 * M2];
  }
  const double delta = PhaseOffset(M);
  if (M2 % 16 == 0) {
    float uf[128], C[64], S[64];
    for (int m = 0; m < M2; ++m) uf[m] = static_cast<float>(u[m]);
    qmf_cosmod_even(uf, M2, C, S);
    const float* t = TwiddleTable(M);
    for (int k = 0; k < M; ++k) {
      const float tr = t[2 * k], ti = t[2 * k + 1];
      out_re[k] = C[k] * tr + S[k] * ti;
      out_im[k] = S[k] * tr - C[k] * ti;
    }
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
