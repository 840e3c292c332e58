#pragma once
// ACELP decoder of the USAC LPD core (ISO/IEC 23003-3 ACELP): the excitation of each 64-sample
// subframe from the adaptive codebook (quarter-sample lags), the algebraic innovative codebook
// and the quantised gains, filtered through the interpolated LPC synthesis filter and the
// de-emphasis. Innovation and gains are computed in double precision, excitation and filters in
// 32-bit fixed point. Lost frames are concealed from the history of the last subframes.
//
// The ACELP memory (AcelpState) belongs to one channel: it lives in that channel's LPD state and
// the block loop passes it in (or the bound decoder's LPD working state serves).
#include <cstdint>

#include "codec/aac/dec_result.h"

#include "codec/usac/lpd_acelp_icb.h"
#include "codec/usac/lpd_acelp_state.h"
#include "codec/usac/lpd_channel_stream.h"
#include "codec/usac/usac_lpd_api.h"

inline constexpr int32_t kAcelpFrame = 256;   // samples of one ACELP frame (4 subframes)
inline constexpr int32_t kAcelpMinLag = 16;
inline constexpr int32_t kAcelpMaxLag = 411;
inline constexpr int32_t kAcelpHistory = 5;   // subframes the concealment remembers

// Concealment record of one LPD channel; its ACELP part: per remembered subframe (oldest first)
// values = {pitch gain, innovation gain, innovation energy (sum of squared Q9 innovation)} and
// ints = {pitch lag, fraction}; acelp_history_count entries; last_acelp_gain, the lost-frame count
// bad_frames (1..6 used), the active flag `concealing`, concealed_acelp_blocks and the random
// seed pitch_jitter_seed. The frame loop owns the rest of the record.
using AcelpConcealment = LpdConcealRecord;

// What one subframe produced, for concealment and the post-processing of the LPD core.
struct AcelpSubframeInfo {
  int16_t code_q9[kAcelpSubframe];  // innovation after tilt and pitch sharpening
  int32_t pitch_gain_q14;
  int32_t code_gain_q15;
  int32_t smoothed_gain_q15;
  int32_t voicing_q31;
  int16_t lpc[16];  // interpolated synthesis filter
  int32_t lpc_exponent;
  double pitch_energy;      // adaptive excitation energy, gain applied
  double code_energy;       // innovation energy, gain applied
  double code_energy_q18;   // sum of the squared Q9 innovation (no gain)
  int32_t pitch_energy_mantissa;
  int32_t pitch_energy_exponent;
};

// Parameters that replace the decoded ones of every subframe of a concealed frame.
struct AcelpConcealParams {
  double pitch_gain;
  double code_gain;
  double code_energy;  // target of the random innovation, as code_energy_q18
  int32_t lag;
  int32_t fraction;
  uint32_t* seed;  // advanced per random sample; never null
};

// Everything the block loop hands over for one ACELP frame of a superframe. Pointers the frame
// does not need may be null.
struct LpdFrameRecord {
  const LpdChannelStream* stream;  // ACELP blocks, core mode, mean energies, subframe parameters
  const int32_t (*lsf)[16];        // LSF sets LPC0..LPC4 of the superframe; frame t uses t and t+1
  int32_t acelp_frame;             // ACELP frames decoded so far in this superframe (advanced)
  int32_t frame_length;            // samples per frame; 0 means 256
  // Rebuild of the excitation from past output (the frame follows TCX or FD output): when set and
  // this is the superframe's first ACELP frame or past_output is given.
  int32_t transition;
  int32_t transition_index;         // LSF set A = lsf[index], B = lsf[index - 1] (clamped)
  const int32_t* transition_lsf;    // replaces set A when given
  int32_t transition_split;         // filter the older part of the history through set B
  int32_t transition_split_length;  // newest samples filtered through set A (0..428)
  const int32_t* past_output;       // last 445 output samples; else the channel's output history
  AcelpConcealment* conceal;        // null: no concealment and no history
  const int32_t* stability_lsf[2];  // inputs of the stability factor; null pair: the frame's sets
  AcelpState* state;                // channel ACELP memory; null: the decoder's LPD working state
  int32_t* state_valid;             // its valid flag (with state)
  AcelpSubframeInfo* info;          // optional, 4 entries
};

// Mean innovation energies in dB by the 2-bit index.
inline constexpr int32_t kAcelpMeanEnergyDb[4] = {18, 30, 42, 54};

// Decodes ACELP frame t (its position 0..3 in the superframe) into `output` (frame_length int32
// samples in the LPD output scale). kOk, or without writing output or saving the state kLpdNoAcelp
// when the superframe holds no further ACELP frame, kLpdCodebook for an unsupported codebook size,
// kLpdArgument for bad arguments.
DecResult acelp_decode_frame(LpdFrameRecord* record, int32_t t, int32_t* output);

// Marks the decoder's working-state ACELP memory valid: the next frame continues from it.
void acelp_mark_state_valid();

// The subframe loop of one frame. lsp_start/lsp_end: Q15 line spectral pairs widened to int32;
// sub: length / 64 subframes; stability_q14: 0..16384. kOk, or (state untouched, nothing written)
// kLpdArgument for a null pointer or a length outside 1..256, kLpdCodebook for an unsupported
// codebook size.
DecResult acelp_synthesize_frame(AcelpState* state, const int32_t* lsp_start, const int32_t* lsp_end,
                                 const LpdAcelpSubframe* sub, int32_t icb_bits, int32_t mean_energy_index,
                                 int32_t stability_q14, int32_t length, int32_t* output, AcelpSubframeInfo* info,
                                 const AcelpConcealParams* conceal);

// Steps of one subframe. `u` points at the subframe's first sample in the excitation buffer
// (at least 428 samples of history before it, 65 writable from it).
// v[0..64] = the interpolated past excitation at lag t0 + fraction / 4, also written to u[0..64].
void acelp_adaptive_codebook(int32_t* u, int32_t t0, int32_t fraction, int32_t* v);
// Low-pass (0.18, 0.64, 0.18) of v[0..63]; v[-1] and v[64] must exist; unfiltered neighbours.
void acelp_ltp_smoothing(int32_t* v);
// Sum of round(512 c)^2 over the subframe.
double acelp_code_energy_q9(const double* code);
// Pitch gain and innovation gain from the 7-bit index (clamped) and the mean-energy index.
void acelp_decode_gains(int32_t index, int32_t mean_energy_index, double code_energy_q18, double* pitch_gain,
                        double* code_gain);
// Block-floating-point energy of v[0..63] (mantissa, exponent) and the voicing factor.
double acelp_voicing_factor(const int32_t* v, double pitch_gain, double code_gain, double code_energy_q18,
                            int32_t* mantissa, int32_t* exponent, double* pitch_energy, double* code_energy);
// Updates the gain tracker g0 and returns the smoothed innovation gain.
double acelp_smooth_code_gain(double code_gain, double voicing, double stability, double* g0);
// Total excitation into u[0..63] and the pitch-enhanced synthesis excitation into e[0..63].
void acelp_build_excitation(const int32_t* v, const int16_t* code_q9, int32_t pitch_gain_q14, int32_t code_gain_q15,
                            int32_t smoothed_gain_q15, int32_t voicing_q31, int32_t* u, int32_t* e);
