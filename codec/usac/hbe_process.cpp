// Harmonic transposer: one frame. Each pair of input slots is re-synthesised by an M-band bank
// into 2M real samples, delayed by M-1 samples and analysed by a 2M-band bank into one analysis
// slot; blocks follow as soon as their last analysis slot exists, output slots as soon as their
// six blocks exist, and the caller receives the assembled slots with a fixed start-up delay.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/aac/sbr_rotation.h"
#include "codec/usac/hbe_transposer.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;

// Output slot W of the output ring: the overlap-add of the six blocks that cover it.
void Assemble(HbeState* st, int64_t W) {
  const int32_t p = static_cast<int32_t>(W % 2);
  const int64_t q = W / 2;
  double* re = st->out_re[W % 128];
  double* im = st->out_im[W % 128];
  std::memset(re, 0, sizeof(st->out_re[0]));
  std::memset(im, 0, sizeof(st->out_im[0]));
  const int32_t count = std::clamp(st->xover_count, 0, 3);
  for (int32_t k = std::max(st->xover_bands[0], 0); k < st->xover_bands[count] && k <= 63; ++k) {
    double sr = 0.0, si = 0.0;
    for (int32_t j = 0; j < 6; ++j) {
      const int64_t e = (q + j) % 6;
      const int32_t r = 2 * (5 - j) + p;
      sr += st->blk_re[e][r][k];
      si += st->blk_im[e][r][k];
    }
    re[k] = (1.0 / 3.0) * sr;
    im[k] = (1.0 / 3.0) * si;
  }
}

// Bands above the last transposition range: copies of the top range shifted up by an even
// number of bands (an odd shift would invert the spectrum of the copy).
void PatchExtension(const HbeState* st, const double* ring_re, const double* ring_im, const double* rot_cos,
                    const double* rot_sin, int32_t usb, double* out_re, double* out_im) {
  const int32_t count = st->xover_count;
  const int32_t top = st->xover_bands[count];
  const int32_t width = top - st->xover_bands[count - 1];
  if (width <= 0) return;
  int32_t k = std::max(top, 0);
  while (k < usb) {
    int32_t n = std::min(width, usb - k);
    int32_t s = top - 1;
    if (((k + n - s - 1) & 1) != 0) {
      if (n == width) {
        --n;
      } else {
        --s;
      }
    }
    if (n <= 0) break;
    const int32_t offset = k + n - s - 1;
    for (int32_t b = k; b < k + n; ++b) {
      const double xr = ring_re[b - offset], xi = ring_im[b - offset];
      out_re[b] = xr * rot_cos[b] - xi * rot_sin[b];
      out_im[b] = xr * rot_sin[b] + xi * rot_cos[b];
    }
    k += n;
  }
}

}  // namespace

void hbe_dot_complex(const float* u_re, const float* u_im, const float* cos_row, const float* sin_row,
                     int32_t count, double* out_re, double* out_im) {
  // Four partial sums per component, partial l taking the terms with t mod 4 = l: the four lanes
  // of one vector register (each lane is exact single-precision arithmetic, so the result is the
  // same as summing the lanes one by one).
  using F4 = float __attribute__((vector_size(16)));
  F4 r = {0.0f, 0.0f, 0.0f, 0.0f}, i = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t t = 0;
  for (; t + 4 <= count; t += 4) {
    F4 u, c, s;
    std::memcpy(&u, u_re + t, sizeof(u));
    std::memcpy(&c, cos_row + t, sizeof(c));
    std::memcpy(&s, sin_row + t, sizeof(s));
    if (u_im == nullptr) {
      r += u * c;
      i += u * s;
    } else {
      F4 v;
      std::memcpy(&v, u_im + t, sizeof(v));
      r += u * c - v * s;
      i += u * s + v * c;
    }
  }
  for (; t < count; ++t) {
    const float v = u_im != nullptr ? u_im[t] : 0.0f;
    r[t & 3] += u_re[t] * cos_row[t] - v * sin_row[t];
    i[t & 3] += u_re[t] * sin_row[t] + v * cos_row[t];
  }
  *out_re = static_cast<double>((r[3] + r[2]) + (r[1] + r[0]));
  *out_im = static_cast<double>((i[3] + i[2]) + (i[1] + i[0]));
}

void hbe_synthesis(HbeState* st, const double* slot_re, const double* slot_im, double* out) {
  const int32_t M = st->M, kL = st->kL;
  if (M <= 0 || M > kHbeMaxM) return;
  const double x = -st->shift;
  const mivo::aac::SbrRotationSlot* rot = mivo::aac::sbr_rotation_lookup(mivo::aac::sbr_scratch(), x);
  HbePhaseCache* cache = hbe_phase_cache();
  float y[kHbeMaxM];
  for (int32_t k = 0; k < M; ++k) {
    const int32_t m = kL + k;
    double rc, rs;
    if (m < 64) {
      rc = rot->cos[m];
      rs = rot->sin[m];
    } else {
      const double a = 2.0 * kPi * x * (m + 0.5) / 128.0;
      rc = std::cos(a);
      rs = std::sin(a);
    }
    double ec, es;
    hbe_input_phase(cache, kL, m, &ec, &es);
    const double xr = m < 64 ? slot_re[m] : 0.0;
    const double xi = m < 64 ? slot_im[m] : 0.0;
    // Re(X rho e)
    const double ur = xr * rc - xi * rs, ui = xr * rs + xi * rc;
    y[k] = static_cast<float>((ur * ec - ui * es) / M);
  }

  double* line = st->syn_line;
  std::memmove(line + 2 * M, line, sizeof(double) * 18 * M);
  const float* S = hbe_synthesis_matrix(M);
  for (int32_t n = 0; n < 2 * M; ++n) {
    const float* row = S + n * M;
    float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
    for (int32_t k = 0; k < M; k += 4) {
      l0 += y[k] * row[k];
      l1 += y[k + 1] * row[k + 1];
      l2 += y[k + 2] * row[k + 2];
      l3 += y[k + 3] * row[k + 3];
    }
    line[n] = static_cast<double>((l3 + l2) + (l1 + l0));
  }
  const double* win = st->syn_window;
  for (int32_t k = 0; k < M; ++k) {
    double acc = 0.0;
    for (int32_t h = 0; h < 5; ++h) {
      acc += win[2 * h * M + k] * line[4 * h * M + k];
      acc += win[(2 * h + 1) * M + k] * line[4 * h * M + 3 * M + k];
    }
    out[k] = acc;
  }
}

void hbe_analysis(HbeState* st, const double* in, double* out_re, double* out_im) {
  const int32_t M = st->M;
  if (M <= 0 || M > kHbeMaxM) return;
  double* line = st->ana_line;
  std::memmove(line + 2 * M, line, sizeof(double) * 18 * M);
  for (int32_t n = 0; n < 2 * M; ++n) line[n] = in[2 * M - 1 - n];
  const double* win = st->ana_window;
  float q[4 * kHbeMaxM];
  for (int32_t n = 0; n < 4 * M; ++n) {
    const double z = line[n] * win[n] + line[n + 4 * M] * win[n + 4 * M] + line[n + 8 * M] * win[n + 8 * M] +
                     line[n + 12 * M] * win[n + 12 * M] + line[n + 16 * M] * win[n + 16 * M];
    q[n] = static_cast<float>(z);
  }
  const float* mat = hbe_analysis_matrix(M, 0.5, 4.0 * M);
  for (int32_t b = 0; b < 2 * M; ++b) {
    const float* row = mat + b * 8 * M;
    hbe_dot_complex(q, nullptr, row, row + 4 * M, 4 * M, &out_re[b], &out_im[b]);
  }
}

void hbe_process(HbeState* st, const mivo::aac::SbrBandTables* t, int32_t core_bands, const double* in_re,
                 const double* in_im, int32_t num_slots, int32_t usb, double* out_re, double* out_im,
                 int32_t* slots_out) {
  if (slots_out != nullptr) *slots_out = 0;
  if (st == nullptr || t == nullptr) return;
  const int32_t kx = t->f_low[0];
  if (kx > kHbeMaxKx) return;  // M would exceed 20: not supported, nothing changes
  if (!st->initialised || kx != st->setup_kx) {
    hbe_setup(st, kx, core_bands);
    st->setup_kx = kx;
    st->initialised = 1;
  }
  st->xover_count = hbe_crossover_bands(t, st->xover_bands);
  const int32_t count = st->xover_count;
  const int32_t M = st->M;
  if (in_re == nullptr || in_im == nullptr) num_slots = 0;
  num_slots = std::clamp(num_slots, 0, 64);  // the output ring holds two frames of 64 slots
  usb = std::clamp(usb, 0, 64);

  for (int32_t n = 0; n + 1 < num_slots; n += 2) {
    double s[2 * kHbeMaxM], d[2 * kHbeMaxM];
    hbe_synthesis(st, in_re + 64 * n, in_im + 64 * n, s);
    hbe_synthesis(st, in_re + 64 * (n + 1), in_im + 64 * (n + 1), s + M);
    // The pair enters the analysis M-1 samples late, the rest waits in the tail.
    for (int32_t j = 0; j < M - 1; ++j) d[j] = st->tail[j];
    for (int32_t j = M - 1; j < 2 * M; ++j) d[j] = s[j - M + 1];
    for (int32_t j = 0; j < M - 1; ++j) st->tail[j] = s[M + 1 + j];
    hbe_analysis(st, d, st->ana_re[st->A % 64], st->ana_im[st->A % 64]);
    ++st->A;
    while (st->F + 11 < st->A) {
      const int64_t e = st->F % 6;
      hbe_block_products(st->ana_re, st->ana_im, 64, st->A - 64, st->A, 2 * M, st->kL, st->xover_bands, count,
                         st->F, st->blk_re[e], st->blk_im[e], st->pitch, &st->blk_low[e], &st->blk_high[e]);
      ++st->F;
      while (st->W / 2 <= st->F - 6) {
        Assemble(st, st->W);
        Assemble(st, st->W + 1);
        st->W += 2;
      }
    }
  }

  // Copy-out: rotate the transposed bands to the phase reference of the SBR core's bank.
  const int32_t lo = std::max(st->xover_bands[0], 0);
  double rot_cos[64] = {}, rot_sin[64] = {};
  const mivo::aac::SbrRotationSlot* rot = mivo::aac::sbr_rotation_lookup(mivo::aac::sbr_scratch(), st->shift);
  for (int32_t k = lo; k < usb; ++k) {
    rot_cos[k] = rot->cos[k];
    rot_sin[k] = rot->sin[k];
  }
  if (!st->started) {
    st->started = 1;
    st->R -= num_slots + 2;  // the first num_slots + 2 delivered slots are silent
  }
  const int32_t top = std::min(st->xover_bands[count], usb);
  int32_t j = 0;
  const bool write = out_re != nullptr && out_im != nullptr;  // without output the slots are dropped
  while (st->R < st->W && j < num_slots) {
    if (!write) {
      ++st->R;
      ++j;
      continue;
    }
    double* ore = out_re + 64 * j;
    double* oim = out_im + 64 * j;
    for (int32_t k = lo; k < usb; ++k) ore[k] = oim[k] = 0.0;
    if (st->R >= 0) {
      const double* rre = st->out_re[st->R % 128];
      const double* rim = st->out_im[st->R % 128];
      if (count >= 1) {
        for (int32_t k = lo; k < top; ++k) {
          ore[k] = rre[k] * rot_cos[k] - rim[k] * rot_sin[k];
          oim[k] = rre[k] * rot_sin[k] + rim[k] * rot_cos[k];
        }
        PatchExtension(st, rre, rim, rot_cos, rot_sin, usb, ore, oim);
      } else {
        for (int32_t k = lo; k < usb; ++k) {
          ore[k] = rre[k];
          oim[k] = rim[k];
        }
      }
    }
    ++st->R;
    ++j;
  }
  if (slots_out != nullptr) *slots_out = j;
}
