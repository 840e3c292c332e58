#pragma once
// Seam between the frame loop, the frequency-domain core and the linear-prediction core: the LPD
// channel state and its per-thread working copy, the LPD channel stream parser and frame
// synthesis, the LPC conversions of the FD-after-ACELP transition, and the fac_data() / AVQ
// helpers of the FD channel stream. The parsers (channel stream, fac_data(), AVQ) are the real
// ones; until the LPD synthesis is built, usac_lpd_stub.cpp provides stand-ins for the rest: the
// state records hold only the fields the frame loop and the transitions use (their load, store
// and initialisation are real, since the FD core keeps the output history in them), and frame
// synthesis delivers no samples, so an access unit with an LPD channel fails and is concealed.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/usac/lpd_acelp_state.h"
#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_bitstream.h"
#include "codec/usac/lpd_channel_stream.h"
#include "codec/usac/usac_arith.h"

inline constexpr int32_t kLpdHistoryLength = 2048;  // Q14 output history per channel
inline constexpr int32_t kLpdOlaLength = 4096;
inline constexpr int32_t kLpdMaxPitchLags = 32;  // post-filter lags of one frame (64-sample blocks)

// Everything the LPD core keeps for one channel from frame to frame (the fields the frame loop and
// the transitions touch). All-zero after lpd_state_init apart from the flags it sets.
struct LpdChannelState {
  int32_t fd_handover[kLpdHistoryLength];  // Q14 FD overlap for an FD-to-LPD switch
  int32_t fd_handover_length;
  int32_t output_history[kLpdHistoryLength];  // Q14, newest last
  int32_t output_history_fill;
  // Overlap-buffer record: the last LPD frame's output beyond its end and its block modes.
  int32_t ola[kLpdOlaLength];
  int32_t ola_hop;
  int32_t prev_mod[4];
  int32_t prev_lpd_frame;
  int32_t last_block_acelp;
  // LPC synthesis memory and de-emphasis state left by the last ACELP block (FAC after ACELP).
  int32_t synth_memory[16];
  int32_t deemph_state;
  // Bass post-filter sub-frames still pending at the frame end and their pitch lags.
  int32_t postfilter_pending;
  int32_t pitch_lags[kLpdMaxPitchLags];
  int32_t pitch_lag_count;
  // ACELP memory of this channel; the next ACELP frame starts from a cleared one while invalid.
  AcelpState acelp;
  int32_t acelp_valid;
};

// The per-thread working copy: the stored fields plus what the frame loop sets before an LPD frame.
struct LpdWorkingState {
  LpdChannelState s;
  uint32_t fd_state_word;  // bits 0-7 last FD window sequence, 8-23 overlap length, 24 shape
};

// Clears the record and sets the initial flags; null is ignored.
void lpd_state_init(LpdChannelState* state);
// Copies the record into the calling thread's working copy, and back; null is ignored.
void lpd_state_load(const LpdChannelState* state);
void lpd_state_store(LpdChannelState* state);
// The calling thread's working copy (allocated on first use; never null).
LpdWorkingState* lpd_working_state();

// Concealment record of one LPD channel, shared by the frame loop and the ACELP decoder.
struct LpdAcelpParams {
  double values[3];
  int32_t ints[2];
};
struct LpdConcealRecord {
  LpdAcelpParams acelp_history[5];  // kept by the ACELP decoder
  int32_t acelp_history_count;      // 0..5
  double last_acelp_gain;
  int32_t lsf_history[3][16];
  int32_t lsf_history_count;
  int32_t bad_frames;  // saturating 0..6
  int32_t concealing;
  int32_t first_good_after_conceal;
  int32_t all_acelp;
  int32_t concealed_acelp_blocks;  // kept by the ACELP decoder
  uint32_t pitch_jitter_seed;      // kept by the ACELP decoder
  int32_t gain_q15;
  int32_t consecutive_conceal;  // including the current frame
};

// One LPD frame from the parsed record and the LSF set (LPC0..LPC4): Q16 samples into `out`, the
// count of samples delivered into *count (0 when a block failed). Number of blocks synthesised.
int lpd_decode_frame(const LpdChannelStream* stream, const int32_t lsf[5][16], int32_t ccfl, uint32_t* seed,
                     int32_t* out, int32_t* count, LpdConcealRecord* conceal);

// FAC synthesis of 2 x length Q14 samples from normalised FAC values (ISO/IEC 23003-3 FAC).
void lpd_fac_synthesis(const int32_t* normalised, int32_t length, int32_t exponent, int32_t own_gain, int32_t tcx_mode,
                       int32_t gain_mantissa, const int32_t* lf_gains, const int16_t* lpc, int32_t lpc_exponent,
                       int32_t* out);
// Zero-input response of the LPC synthesis filter with de-emphasis, `count` samples.
void lpd_zir_deemph(const int16_t* lpc, int32_t exponent, int32_t count, const int32_t* memory, int32_t* deemph,
                    int32_t* out);
// Windowed folding term; L, or 0 without writing.
int32_t lpd_fac_fold_term(const int32_t* past, const int32_t* zir, int32_t length, int32_t* out);
// Bass post-filter of n Q14 samples in place.
void lpd_bass_postfilter(int32_t* x, int32_t n, const int32_t* past, int32_t past_length, const int32_t* ahead,
                         int32_t ahead_length, const int32_t* lags, int32_t mode, int32_t lag_before,
                         int32_t lag_after);
