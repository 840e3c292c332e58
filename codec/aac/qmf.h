// Complex QMF banks of the SBR tool (ISO/IEC 14496-3, 4.6.18.4): the fixed 64-band analysis and
// synthesis, the real-input cosine modulation, and the any-band analysis (16, 24 or 32 bands)
// whose window is resampled from the 640-tap prototype.
//
// The interfaces carry doubles like the rest of the decoder; the 64-band filtering itself runs in
// single precision (input rounded to float on entry, results widened on exit).
#pragma once

#include <cstdint>

#include "codec/aac/dec_result.h"

namespace mivo::aac {

// State of one 64-band bank instance. An analysis uses only `x` (delay line, x[0] newest), a
// synthesis only `v` and `v_pos` (the folded 128-sample vectors of the last 10 slots, a ring
// with the newest at 128 * v_pos). All-zero is the reset state.
struct QmfState {
  float x[640];
  float v[1280];
  int v_pos;  // 0..9
};

// State of one any-band analysis: delay line and window resampled for `bands` from `prototype`.
// A zero state matches no call, so the first call builds the window. The delay line is a ring of
// the last 640 samples kept twice (x[i + 640] == x[i]), newest at x[pos], older ones after it,
// so that the 10 M samples the window covers are read in one run without wrapping.
struct QmfAnyState {
  double x[1280];
  double w[640];
  int bands;
  const double* prototype;
  int pos;  // 0..639
};

// The 640-coefficient prototype window c[n] as a smooth low-pass (no sign alternation inside the
// table; the fold applies it). The decoders always pass set 0.
const double* qmf_prototype(int set);

void qmf_clear_state(QmfState* state);

// One slot: 64 new time samples (oldest first) -> bands min(bands, 64) complex subband values.
// The delay line advances by 64 whatever `bands` is.
void qmf_analysis(QmfState* state, const double* input, const double* prototype, double* out_re,
                  double* out_im, int bands);

// One slot: subband values of bands k < min(bands, 64) (others count as 0) -> 64 time samples.
// Analysis followed by synthesis returns the input times 64, delayed by 578 samples.
void qmf_synthesis(QmfState* state, const double* in_re, const double* in_im, const double* prototype,
                   double* output, int bands);
// As qmf_synthesis, each output sample (widened to double) multiplied by `scale`.
void qmf_synthesis_scaled(QmfState* state, const double* in_re, const double* in_im, int bands, double scale,
                          double* output);

// Real and imaginary parts of sum x[n] e^{+2 pi i (k+1/2) n / N}, k < N/2, in single precision.
// N must be a multiple of 16 in 16..128; otherwise kTransformLength and nothing is written.
DecResult qmf_cosmod_even(const float* x, int N, float* C, float* S);

// Rows of the cosine-modulation table of size N (N/4 rows of 4 x N/4 floats), built on first use
// and never freed; nullptr for an invalid N.
const float* qmf_cosmod_table(int N);

// The banks (and the SBR HF generator) use AVX2 where the CPU has it, with the same operations
// per value as their SSE2 code. Restricting them to the SSE2 code lets tests and benchmarks
// compare the two.
void qmf_set_baseline_only(bool on);
bool qmf_uses_avx2();

// One slot of an M-band analysis (M in 1..64): M new time samples (oldest first) -> M complex
// values X[k] = (64/M) sum_n w[n] x[n] e^{i pi (k+1/2)(2n - d)/(2M)}, d = 0.25, 0.375, 0.5 for
// M = 16, 24, 32 and -1 otherwise. Does nothing for null pointers or M outside 1..64.
void qmf_analysis_any(QmfAnyState* state, int M, const double* input, const double* prototype,
                      double* out_re, double* out_im);

}  // namespace mivo::aac
