#include "codec/aac/ps_process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aac/ps_hybrid_filters.h"
#include "codec/aac/dec_runtime.h"

namespace {

constexpr double kPi = 3.14159265358979323846264338327950288;
constexpr int kAllpassBands = 30;  // hybrid bands below this run through the all-pass chain
constexpr int kLongDelayEnd = 42;  // bands 30..41 get the 14-slot delay, from 42 one slot
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr double kLinkCoef[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
constexpr double kLinkQ[3] = {0.43, 0.75, 0.347};
constexpr double kFractionalDelay = 0.39;
constexpr double kPeakDecay = 0.76592833836465;
constexpr double kSmoothing = 0.25;
constexpr double kDuckingFactor = 1.5;

// Hybrid band of decorrelator entries 64..75 (sub-bands 0..11).
constexpr int32_t kSubbandHybridBand[12] = {2, 3, 4, 5, 5, 4, 0, 1, 7, 6, 8, 9};

struct Tables {
  double q_re[kAllpassBands][3];  // e^(-i pi q(m) f(h))
  double q_im[kAllpassBands][3];
  double phi_re[kAllpassBands];   // e^(-i pi 0.39 f(h))
  double phi_im[kAllpassBands];
  double link_as[kAllpassBands][3];  // link coefficient times the band's decay
  double cos8[13][8];  // 2 pi (q + 0.5)(n - 6) / 8, [n][q] so that the eight sub-bands sit side by side
  double sin8[13][8];
  double cos4[4][13];
  double sin4[4][13];
  double cos2[2][13];  // 2 pi q (n - 6) / 2
};
Tables g_tables;
std::atomic<bool> g_tables_ready{false};
DecOnce g_tables_once;

double CentreFrequency(int h) {
  static constexpr double kLow[10] = {-0.375, -0.125, 0.125, 0.375, 0.625, 0.875, 1.25, 1.75, 2.25, 2.75};
  return h < 10 ? kLow[h] : h - 7 + 0.5;
}

// ps_decorrelator_tables and ps_hybrid_tables, built together.
void BuildTables() {
  Tables& t = g_tables;
  for (int h = 0; h < kAllpassBands; ++h) {
    const double f = CentreFrequency(h);
    for (int m = 0; m < 3; ++m) {
      t.q_re[h][m] = std::cos(-kPi * kLinkQ[m] * f);
      t.q_im[h][m] = std::sin(-kPi * kLinkQ[m] * f);
    }
    t.phi_re[h] = std::cos(-kPi * kFractionalDelay * f);
    t.phi_im[h] = std::sin(-kPi * kFractionalDelay * f);
    const double decay = h <= 10 ? 1.0 : std::max(0.0, 1.0 - 0.05 * (h - 10));
    for (int m = 0; m < 3; ++m) t.link_as[h][m] = kLinkCoef[m] * decay;
  }
  for (int n = 0; n < 13; ++n) {
    for (int q = 0; q < 8; ++q) {
      t.cos8[n][q] = std::cos(2 * kPi * (q + 0.5) * (n - 6) / 8);
      t.sin8[n][q] = std::sin(2 * kPi * (q + 0.5) * (n - 6) / 8);
    }
    for (int q = 0; q < 4; ++q) {
      t.cos4[q][n] = std::cos(2 * kPi * (q + 0.5) * (n - 6) / 4);
      t.sin4[q][n] = std::sin(2 * kPi * (q + 0.5) * (n - 6) / 4);
    }
    for (int q = 0; q < 2; ++q) t.cos2[q][n] = std::cos(2 * kPi * q * (n - 6) / 2);
  }
  g_tables_ready.store(true, std::memory_order_release);
}

const Tables& GetTables() {
  if (!g_tables_ready.load(std::memory_order_acquire)) dec_call_once(&g_tables_once, BuildTables);
  return g_tables;
}

// Parameter band maps of the 20-band configuration and its 10-band variant: sub-band lists for
// the first L parameter bands, then first..last QMF band for the rest.
struct SubbandList {
  int32_t count;
  int32_t subband[4];
};
constexpr SubbandList kSubbands20[8] = {{2, {7, 0}}, {2, {6, 1}}, {2, {2, 5}}, {2, {3, 4}},
                                        {1, {9}},    {1, {8}},    {1, {10}},   {1, {11}}};
constexpr int32_t kQmfRange20[12][2] = {{3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 8},
                                        {9, 10},  {11, 13}, {14, 17}, {18, 22}, {23, 34}, {35, 63}};
constexpr SubbandList kSubbands10[4] = {{4, {7, 0, 6, 1}}, {4, {2, 5, 3, 4}}, {2, {9, 8}}, {2, {10, 11}}};
constexpr int32_t kQmfRange10[6][2] = {{3, 4}, {5, 6}, {7, 8}, {9, 13}, {14, 22}, {23, 63}};

const SubbandList* SubbandLists(const PsProcessor* p) { return p->subband_bands == 8 ? kSubbands20 : kSubbands10; }

int QmfBandOfSubband(int32_t s) { return s < 8 ? 0 : (s < 10 ? 1 : 2); }

// A delay line's position, which the line itself keeps in 0 .. length - 1, taken modulo the
// length all the same (a stored state from elsewhere); the division only runs for such a one.
inline int32_t RingIndex(int32_t pos, int32_t length) { return pos >= 0 && pos < length ? pos : pos % length; }
// The position after pos (0 .. length - 1): (pos + 1) % length.
inline int32_t NextRingIndex(int32_t pos, int32_t length) { return pos + 1 == length ? 0 : pos + 1; }

}  // namespace

void ps_hybrid_init(PsHybridState* state, int32_t mode) {
  std::memset(state, 0, sizeof *state);
  state->mode = mode;
  state->subbands = kPsHybridSubbands;
  GetTables();
}

int ps_hybrid_analysis(PsHybridState* st, const double* row_re, const double* row_im, double* out_re,
                       double* out_im) {
  const Tables& t = GetTables();
  for (int k = 0; k < 3; ++k) {
    st->re[k][st->pos] = row_re[k];
    st->im[k][st->pos] = row_im[k];
  }
  st->pos = (st->pos + 1) % 13;
  if (st->received < 13) ++st->received;
  if (st->received < 13) {
    std::fill(out_re, out_re + kPsHybridSubbands, 0.0);
    std::fill(out_im, out_im + kPsHybridSubbands, 0.0);
    return 0;
  }
  const double* g8 = aac_tables::ps_hybrid_filters_g8;
  const double* g2 = aac_tables::ps_hybrid_filters_g2;
  // x(n): the sample received n slots ago.
  int idx[13];
  for (int n = 0, i = (st->pos + 12) % 13; n < 13; ++n, i = i == 0 ? 12 : i - 1) idx[n] = i;
  double xr[13];
  double xi[13];
  for (int n = 0; n < 13; ++n) {
    xr[n] = g8[n] * st->re[0][idx[n]];
    xi[n] = g8[n] * st->im[0][idx[n]];
  }
  // Each sub-band sums its 13 taps in rising n; the eight sub-bands run side by side.
#if defined(__SSE2__)
  __m128d yr[4];
  __m128d yi[4];
  for (int j = 0; j < 4; ++j) yr[j] = yi[j] = _mm_setzero_pd();
  for (int n = 0; n < 13; ++n) {
    const __m128d a = _mm_set1_pd(xr[n]);
    const __m128d b = _mm_set1_pd(xi[n]);
    for (int j = 0; j < 4; ++j) {
      const __m128d c = _mm_loadu_pd(&t.cos8[n][2 * j]);
      const __m128d sn = _mm_loadu_pd(&t.sin8[n][2 * j]);
      yr[j] = _mm_add_pd(yr[j], _mm_sub_pd(_mm_mul_pd(a, c), _mm_mul_pd(b, sn)));
      yi[j] = _mm_add_pd(yi[j], _mm_add_pd(_mm_mul_pd(a, sn), _mm_mul_pd(b, c)));
    }
  }
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_pd(out_re + 2 * j, yr[j]);
    _mm_storeu_pd(out_im + 2 * j, yi[j]);
  }
#else
  double yr[8] = {};
  double yi[8] = {};
  for (int n = 0; n < 13; ++n) {
    for (int q = 0; q < 8; ++q) {
      yr[q] += xr[n] * t.cos8[n][q] - xi[n] * t.sin8[n][q];
      yi[q] += xr[n] * t.sin8[n][q] + xi[n] * t.cos8[n][q];
    }
  }
  for (int q = 0; q < 8; ++q) {
    out_re[q] = yr[q];
    out_im[q] = yi[q];
  }
#endif
  for (int k = 1; k < 3; ++k) {
    for (int q = 0; q < 2; ++q) {
      double yr = 0.0;
      double yi = 0.0;
      for (int n = 0; n < 13; ++n) {
        const double c = g2[n] * t.cos2[q][n];
        yr += c * st->re[k][idx[n]];
        yi += c * st->im[k][idx[n]];
      }
      out_re[8 + 2 * (k - 1) + q] = yr;
      out_im[8 + 2 * (k - 1) + q] = yi;
    }
  }
  return 1;
}

int32_t ps_hybrid_band_map(int32_t entry) {
  if (entry >= 0 && entry < 64) return entry + 7;
  if (entry >= 64 && entry < 76) return kSubbandHybridBand[entry - 64];
  return -1;
}

void ps_mixing_matrix(double iid_db, double icc, double m[4]) {
  const double c = std::pow(10.0, iid_db / 20.0);
  const double norm = std::sqrt(1.0 + c * c);
  const double c1 = std::sqrt(2.0) / norm;
  const double c2 = c * std::sqrt(2.0) / norm;
  const double alpha = 0.5 * std::acos(std::clamp(icc, -1.0, 1.0));
  const double beta = alpha * (c1 - c2) / std::sqrt(2.0);
  m[0] = c2 * std::cos(beta + alpha);
  m[1] = c1 * std::cos(beta - alpha);
  m[2] = c2 * std::sin(beta + alpha);
  m[3] = c1 * std::sin(beta - alpha);
}

void ps_state_init(PsState* state) {
  std::memset(state, 0, sizeof *state);
  GetTables();
}

void ps_state_clear_above(PsState* state, int32_t first) {
  for (int32_t a = 0; a < kPsDecorrEntries; ++a) {
    const int32_t h = ps_hybrid_band_map(a);
    if (h >= first && h <= 70) std::memset(&state->entry[a], 0, sizeof state->entry[a]);
  }
}

namespace {

// Which path a hybrid band takes through the decorrelator; the slot loop runs the bands of each
// path in their own loop so that the choice is made once, not per band.
enum class Path { kAny, kAllpass, kLongDelay, kShortDelay };

// The decorrelation of entry `a` (hybrid band h, valid, on `path` unless kAny), inlined into the
// slot loop.
template <Path path = Path::kAny>
inline void DecorrelateBand(PsState* state, const Tables& t, int32_t a, int32_t h, double re, double im,
                            double* out_re, double* out_im) {
  *out_re = 0.0;
  *out_im = 0.0;
  if (!std::isfinite(re) || !std::isfinite(im)) {
    ps_state_init(state);
    return;
  }
  const double g = state->ducking_valid ? state->hybrid_gain[h] : 1.0;
  PsDecorrEntry& e = state->entry[a];
  double yr;
  double yi;
  const bool allpass = path == Path::kAny ? h < kAllpassBands : path == Path::kAllpass;
  if (!allpass) {
    const int32_t delay = path == Path::kLongDelay ? 14
                          : path == Path::kShortDelay ? 1
                                                       : (h < kLongDelayEnd ? 14 : 1);
    const int32_t pos = RingIndex(e.pre_pos, delay);
    yr = g * e.pre_re[pos];
    yi = g * e.pre_im[pos];
    e.pre_re[pos] = re;
    e.pre_im[pos] = im;
    e.pre_pos = NextRingIndex(pos, delay);
  } else {
    const int32_t pos = RingIndex(e.pre_pos, 2);
    double ur = e.pre_re[pos];
    double ui = e.pre_im[pos];
    e.pre_re[pos] = re;
    e.pre_im[pos] = im;
    e.pre_pos = NextRingIndex(pos, 2);
    for (int m = 0; m < 3; ++m) {
      const int32_t lp = RingIndex(e.link_pos[m], kLinkDelay[m]);
      const double wr = e.link_re[m][lp];
      const double wi = e.link_im[m][lp];
      const double as = t.link_as[h][m];
      const double vr = t.q_re[h][m] * wr - t.q_im[h][m] * wi - as * ur;
      const double vi = t.q_re[h][m] * wi + t.q_im[h][m] * wr - as * ui;
      e.link_re[m][lp] = ur + as * vr;
      e.link_im[m][lp] = ui + as * vi;
      e.link_pos[m] = NextRingIndex(lp, kLinkDelay[m]);
      ur = vr;
      ui = vi;
    }
    yr = g * (t.phi_re[h] * ur - t.phi_im[h] * ui);
    yi = g * (t.phi_re[h] * ui + t.phi_im[h] * ur);
  }
  if (!std::isfinite(yr) || !std::isfinite(yi)) {
    ps_state_init(state);
    return;
  }
  *out_re = yr;
  *out_im = yi;
}

// QMF bands first..end - 1 of one slot (all on `path`): the delayed input from the ring, which
// takes the new row's band in its place, decorrelated and mixed into left and right; bands
// without a parameter band give 0.
template <Path path>
inline void MixBands(PsProcessor* p, const Tables& t, int32_t first, int32_t end, double* ring_re, double* ring_im,
                     const double* row_re, const double* row_im, double* left_re, double* left_im,
                     double* right_re, double* right_im) {
  for (int32_t k = first; k < end; ++k) {
    const double xr = ring_re[k];
    const double xi = ring_im[k];
    ring_re[k] = row_re[k];
    ring_im[k] = row_im[k];
    const int32_t pb = p->qmf_param_band[k];
    if (pb < 0) {
      left_re[k] = left_im[k] = right_re[k] = right_im[k] = 0.0;
      continue;
    }
    const double* m = p->h[pb];
    double dr;
    double di;
    DecorrelateBand<path>(&p->state, t, k, k + 7, xr, xi, &dr, &di);
    left_re[k] = m[0] * xr + m[2] * dr;
    left_im[k] = m[0] * xi + m[2] * di;
    right_re[k] = m[1] * xr + m[3] * dr;
    right_im[k] = m[1] * xi + m[3] * di;
  }
}

}  // namespace

void ps_decorrelate_band(PsState* state, int32_t a, double re, double im, double* out_re, double* out_im) {
  *out_re = 0.0;
  *out_im = 0.0;
  if (a < 0 || a >= kPsDecorrEntries) return;
  const int32_t h = ps_hybrid_band_map(a);
  if (h < 0 || h > 70) return;
  DecorrelateBand(state, GetTables(), a, h, re, im, out_re, out_im);
}

namespace {

// The ducking recursions of the parameter bands from their energies of one slot, then the gain of
// every hybrid band (map: parameter band of hybrid band h < n, -1 for none).
void DuckBands(PsState* state, const double* energy, const int32_t* map, int32_t n, int32_t bands) {
  for (int32_t p = 0; p < bands; ++p) {
    if (!std::isfinite(energy[p])) {
      ps_state_init(state);  // the recursions would hold the value for ever
      break;
    }
  }
  for (int32_t p = 0; p < bands; ++p) {
    const double e = std::isfinite(energy[p]) ? energy[p] : 0.0;
    state->peak[p] = std::max(e, kPeakDecay * state->peak[p]);
    state->smooth[p] = kSmoothing * e + (1 - kSmoothing) * state->smooth[p];
    state->peak_diff[p] = kSmoothing * (state->peak[p] - e) + (1 - kSmoothing) * state->peak_diff[p];
    const double limit = kDuckingFactor * state->peak_diff[p];
    state->band_gain[p] = (state->smooth[p] < limit && limit > 0) ? state->smooth[p] / limit : 1.0;
  }
  for (int32_t h = 0; h < n; ++h) {
    const int32_t p = map[h];
    state->hybrid_gain[h] = (p >= 0 && p < bands) ? state->band_gain[p] : 1.0;
  }
  for (int32_t h = n; h < kPsDecorrEntries; ++h) state->hybrid_gain[h] = 1.0;
  state->ducking_valid = 1;
}

}  // namespace

void ps_transient_ducking(PsState* state, int32_t n, const double* re, const double* im, const int32_t* map,
                          int32_t bands) {
  n = std::clamp(n, 0, kPsDecorrEntries);
  bands = std::clamp(bands, 0, kPsParamBands);
  double energy[kPsParamBands] = {};
  for (int32_t h = 0; h < n; ++h) {
    const int32_t p = map[h];
    if (p >= 0 && p < bands) energy[p] += re[h] * re[h] + im[h] * im[h];
  }
  DuckBands(state, energy, map, n, bands);
}

void ps_processor_init(PsProcessor* p) {
  std::memset(p, 0, sizeof *p);
  ps_hybrid_init(&p->hybrid, 1);
}

int ps_frame_begin(PsProcessor* p, const PsFrameParams* params, int32_t v, int32_t k_end) {
  if (p == nullptr || params == nullptr || params->iid == nullptr || params->icc == nullptr ||
      params->band_count <= 0 || v < 1 || v > 64) {
    return -1;
  }
  const bool full = params->band_count >= kPsParamBands;
  p->bands = full ? kPsParamBands : std::min(params->band_count, 10);
  p->subband_bands = full ? 8 : 4;
  const int32_t P = p->bands;

  const int32_t S = std::clamp(params->set_count, 0, kPsMaxSets);
  if (S < 1) {
    p->envelopes = 1;
    for (int32_t b = 0; b < P; ++b) ps_mixing_matrix(params->iid[b], params->icc[b], p->target[0][b]);
    p->border[0] = 0;
    p->border[1] = v;
  } else {
    p->envelopes = S;
    for (int32_t s = 0; s < S; ++s) {
      for (int32_t b = 0; b < P; ++b) ps_mixing_matrix(params->iid_sets[s][b], params->icc_sets[s][b], p->target[s][b]);
    }
    p->border[0] = 0;
    for (int32_t e = 1; e < S; ++e) p->border[e] = e * v / S;
    p->border[S] = v;
    if (params->explicit_borders) {
      for (int32_t e = 0; e < S; ++e) {
        p->border[e + 1] = std::max(std::min(params->borders[e], v + e - S), p->border[e]) + 1;
      }
    }
  }

  for (int32_t b = 0; b < kPsParamBands; ++b) {
    for (int i = 0; i < 4; ++i) {
      p->h[b][i] = p->initialised ? p->h_kept[b][i] : (i < 2 ? 1.0 : 0.0);
      p->delta[b][i] = 0.0;
    }
  }
  if (!p->initialised) {
    ps_state_init(&p->state);
  } else {
    ps_state_clear_above(&p->state, std::clamp(k_end, 0, 64) + 7);
  }
  p->initialised = 1;
  std::memcpy(p->h_kept, p->target[p->envelopes - 1], sizeof p->h_kept);
  p->next_envelope = 0;

  for (int32_t k = 0; k < kPsQmfBands; ++k) p->qmf_param_band[k] = -1;
  const int32_t(*ranges)[2] = full ? kQmfRange20 : kQmfRange10;
  for (int32_t pb = p->subband_bands; pb < P; ++pb) {
    const int32_t* r = ranges[pb - p->subband_bands];
    for (int32_t k = r[0]; k <= r[1]; ++k) p->qmf_param_band[k] = pb;
  }
  return 0;
}

void ps_frame_slot(PsProcessor* p, int32_t n, const double* row_re, const double* row_im, double* left_re,
                   double* left_im, double* right_re, double* right_im) {
  const Tables& t = GetTables();
  const int32_t P = p->bands;
  const int32_t E = p->envelopes;
  // Matrix interpolation: a ramp per envelope towards its target, flat after the last border.
  if (n == p->border[E]) {
    std::memset(p->delta, 0, sizeof p->delta);
  }
  while (p->next_envelope < E && n == p->border[p->next_envelope]) {
    const int32_t e = p->next_envelope;
    const int32_t len = std::max(p->border[e + 1] - p->border[e], 1);
    for (int32_t b = 0; b < P; ++b) {
      for (int i = 0; i < 4; ++i) p->delta[b][i] = (p->target[e][b][i] - p->h[b][i]) / len;
    }
    ++p->next_envelope;
  }
  for (int32_t b = 0; b < P; ++b) {
    for (int i = 0; i < 4; ++i) p->h[b][i] += p->delta[b][i];
  }

  double sub_re[kPsHybridSubbands];
  double sub_im[kPsHybridSubbands];
  const bool hybrid_ok = ps_hybrid_analysis(&p->hybrid, row_re, row_im, sub_re, sub_im) == 1;

  // QMF bands 3..63 wait kPsQmfDelay slots to line up with the hybrid filters' delay: the ring's
  // slot holds the delayed row and takes the new one band by band as the band is read (bands 0..2
  // go through the hybrid filters instead; their ring entries are only kept).
  double* ring_re = p->ring_re[p->ring_index];
  double* ring_im = p->ring_im[p->ring_index];
  p->ring_index = (p->ring_index + 1) % kPsQmfDelay;
  for (int32_t k = 0; k < 3; ++k) {
    ring_re[k] = row_re[k];
    ring_im[k] = row_im[k];
  }

  // Energies of the parameter bands for the ducking, hybrid band by hybrid band in rising order:
  // the sub-band pairs that share a hybrid band are summed first.
  const SubbandList* lists = SubbandLists(p);
  const int32_t L = std::min(P, p->subband_bands);
  int32_t hyb_band[kPsDecorrEntries];
  std::fill(hyb_band, hyb_band + 10, -1);
  std::fill(hyb_band + kPsHybridBands, hyb_band + kPsDecorrEntries, -1);
  for (int32_t k = 3; k < kPsQmfBands; ++k) hyb_band[k + 7] = p->qmf_param_band[k];
  double energy[kPsParamBands] = {};
  if (hybrid_ok) {
    double hyb_re[10] = {};
    double hyb_im[10] = {};
    for (int32_t pb = 0; pb < L; ++pb) {
      for (int32_t i = 0; i < lists[pb].count; ++i) {
        const int32_t s = lists[pb].subband[i];
        const int32_t h = kSubbandHybridBand[s];
        hyb_re[h] += sub_re[s];
        hyb_im[h] += sub_im[s];
        hyb_band[h] = pb;
      }
    }
    for (int32_t h = 0; h < 10; ++h) {
      const int32_t pb = hyb_band[h];
      if (pb >= 0 && pb < P) energy[pb] += hyb_re[h] * hyb_re[h] + hyb_im[h] * hyb_im[h];
    }
  }
  // The QMF bands of one parameter band come in runs: each run's sum stays in a register, taking
  // the same additions in the same order as adding into energy[pb] band by band.
  for (int32_t k = 3; k < kPsQmfBands;) {
    const int32_t pb = p->qmf_param_band[k];
    if (pb < 0 || pb >= P) {
      ++k;
      continue;
    }
    double sum = energy[pb];
    for (; k < kPsQmfBands && p->qmf_param_band[k] == pb; ++k) sum += ring_re[k] * ring_re[k] + ring_im[k] * ring_im[k];
    energy[pb] = sum;
  }
  DuckBands(&p->state, energy, hyb_band, kPsHybridBands, std::clamp(P, 0, kPsParamBands));

  for (int32_t k = 0; k < 3; ++k) left_re[k] = left_im[k] = right_re[k] = right_im[k] = 0.0;
  if (hybrid_ok) {
    for (int32_t pb = 0; pb < L; ++pb) {
      const double* m = p->h[pb];
      for (int32_t i = 0; i < lists[pb].count; ++i) {
        const int32_t s = lists[pb].subband[i];
        double dr;
        double di;
        DecorrelateBand<Path::kAllpass>(&p->state, t, 64 + s, kSubbandHybridBand[s], sub_re[s], sub_im[s], &dr, &di);
        const int k = QmfBandOfSubband(s);
        left_re[k] += m[0] * sub_re[s] + m[2] * dr;
        left_im[k] += m[0] * sub_im[s] + m[2] * di;
        right_re[k] += m[1] * sub_re[s] + m[3] * dr;
        right_im[k] += m[1] * sub_im[s] + m[3] * di;
      }
    }
  }
  MixBands<Path::kAllpass>(p, t, 3, kAllpassBands - 7, ring_re, ring_im, row_re, row_im, left_re, left_im,
                           right_re, right_im);
  MixBands<Path::kLongDelay>(p, t, kAllpassBands - 7, kLongDelayEnd - 7, ring_re, ring_im, row_re, row_im,
                             left_re, left_im, right_re, right_im);
  MixBands<Path::kShortDelay>(p, t, kLongDelayEnd - 7, kPsQmfBands, ring_re, ring_im, row_re, row_im, left_re,
                              left_im, right_re, right_im);
}
