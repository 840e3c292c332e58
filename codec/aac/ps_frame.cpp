// The parametric-stereo frame set-up: the mixing matrix of every envelope and parameter band,
// the envelope borders, and which parameter band each QMF band above the hybrid bands takes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/aac/ps_process.h"

namespace {

// First..last QMF band of the parameter bands above the sub-band lists, in the 20-band
// configuration and its 10-band variant.
constexpr int32_t kQmfRange20[12][2] = {{3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 8},
                                        {9, 10},  {11, 13}, {14, 17}, {18, 22}, {23, 34}, {35, 63}};
constexpr int32_t kQmfRange10[6][2] = {{3, 4}, {5, 6}, {7, 8}, {9, 13}, {14, 22}, {23, 63}};

// Groups neighbouring QMF bands from 3 up that share a parameter band; run i covers run_first[i]
// up to, but not including, run_first[i + 1]. It must run again whenever qmf_param_band changes.
// The full 20-band layout gives 12 runs.
void FindRuns(PsProcessor* p) {
  p->runs = 0;
  for (int32_t k = 3; k < kPsQmfBands; ++k) {
    if (k == 3 || p->qmf_param_band[k] != p->qmf_param_band[k - 1]) {
      p->run_first[p->runs] = k;
      p->run_band[p->runs] = p->qmf_param_band[k];
      ++p->runs;
    }
  }
  p->run_first[p->runs] = kPsQmfBands;  // at most 61 runs: the end of the last one fits
}

}  // namespace

// The zero fill also clears the initialised flag, which makes the next ps_frame_begin start from
// fresh state.
void ps_processor_init(PsProcessor* p) {
  std::memset(p, 0, sizeof *p);
  ps_hybrid_init(&p->hybrid, 1);
  FindRuns(p);
}

DecResult ps_frame_begin(PsProcessor* p, const PsFrameParams* params, int32_t v, int32_t k_end) {
  if (p == nullptr || params == nullptr || params->iid == nullptr || params->icc == nullptr ||
      params->band_count <= 0 || v < 1 || v > 64) {
    return DecResult::kArgument;
  }
  const bool full = params->band_count >= kPsParamBands;
  // Counts of 11..19 use only the first 10 bands.
  p->bands = full ? kPsParamBands : std::min(params->band_count, 10);
  p->subband_bands = full ? 8 : 4;
  const int32_t P = p->bands;

  // With no sets, one envelope built from iid and icc spans the whole frame.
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
    // Even split, rounded down: v = 32 and S = 3 give borders 0, 10, 21, 32.
    for (int32_t e = 1; e < S; ++e) p->border[e] = e * v / S;
    p->border[S] = v;
    if (params->explicit_borders) {
      for (int32_t e = 0; e < S; ++e) {
        // Each envelope gets at least one slot, and while v >= S the cap leaves one for each that
        // follows. With v = 32 and S = 2, borders 40 and 5 become 31 and 32.
        p->border[e + 1] = std::max(std::min(params->borders[e], v + e - S), p->border[e]) + 1;
      }
    }
  }

  for (int32_t b = 0; b < kPsParamBands; ++b) {
    for (int i = 0; i < 4; ++i) {
      // Starts from the matrix the last frame ended on, so this must come before h_kept is
      // overwritten below. The first frame starts from 1, 1, 0, 0, the matrix for 0 dB and full
      // correlation.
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

  // Bands that no range covers keep -1, such as 0..2, or the upper ones when fewer than 10 bands
  // are given.
  for (int32_t k = 0; k < kPsQmfBands; ++k) p->qmf_param_band[k] = -1;
  const int32_t(*ranges)[2] = full ? kQmfRange20 : kQmfRange10;
  for (int32_t pb = p->subband_bands; pb < P; ++pb) {
    const int32_t* r = ranges[pb - p->subband_bands];
    for (int32_t k = r[0]; k <= r[1]; ++k) p->qmf_param_band[k] = pb;
  }
  FindRuns(p);
  return DecResult::kOk;
}

// The level difference sets gains with c1 * c1 + c2 * c2 = 2, and the correlation sets the
// rotation angle. For 0 dB and icc 0, alpha is pi / 4 and beta 0, giving about 0.707, 0.707,
// 0.707, -0.707.
void ps_mixing_matrix(double iid_db, double icc, double m[4]) {
  const double c = std::pow(10.0, iid_db / 20.0);
  const double norm = std::sqrt(1.0 + c * c);
  const double c1 = std::sqrt(2.0) / norm;
  const double c2 = c * std::sqrt(2.0) / norm;
  // acos yields NaN outside -1..1, hence the clamp.
  const double alpha = 0.5 * std::acos(std::clamp(icc, -1.0, 1.0));
  const double beta = alpha * (c1 - c2) / std::sqrt(2.0);
  m[0] = c2 * std::cos(beta + alpha);
  m[1] = c1 * std::cos(beta - alpha);
  m[2] = c2 * std::sin(beta + alpha);
  m[3] = c1 * std::sin(beta - alpha);
}
