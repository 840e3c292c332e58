#pragma once
// What the LPD core of one USAC channel carries from frame to frame (LpdChannelState), the bound
// decoder's working state that the decoding code addresses, and the overlap buffer of the LPD block
// loop. The UsacDecoder holds the records inline; the frame loop selects the record of the channel
// it decodes with lpd_state_load and ends its use with lpd_state_store. The working state refers to
// the loaded record in place (a pointer switch, not a copy), so every decoding step of a channel
// writes that channel's record and no other: two channels of a pair decoded as load, decode, store
// never see each other's history.
#include <cstdint>

#include "codec/usac/lpd_acelp_state.h"

inline constexpr int32_t kLpdHistoryLength = 2048;  // Q14 output history per channel
inline constexpr int32_t kLpdOlaLength = 4096;
inline constexpr int32_t kLpdMaxPitchLags = 32;  // post-filter lags of one frame (64-sample blocks)
inline constexpr int32_t kLpdLookAhead = 1024;
inline constexpr int32_t kLpdLfGains = 64;  // low-frequency de-emphasis factors of one TCX block (Q30)

struct LpdChannelState {
  // Set when a frame's block loop did not produce every block; the next ACELP block then rebuilds
  // its excitation from the output history. Only lpd_state_init clears it.
  int32_t prev_frame_incomplete;
  int32_t tcx_gain_exponent[4];  // per block k of the current frame
  // Overlap-buffer range written beyond the frame end by TCX blocks (-1 = none) and the end of
  // the last TCX block, in overlap-buffer indices (-1 = none).
  int32_t ola_range_start;
  int32_t ola_range_end;
  int32_t last_tcx_end;
  // LPC3 of the previous frame.
  int32_t saved_lsf[16];
  int32_t saved_lsf_valid;
  int32_t fd_handover[kLpdHistoryLength];  // Q14 FD overlap for an FD-to-LPD switch (FD core)
  int32_t fd_handover_length;
  int32_t transition[kLpdHistoryLength];  // FD hand-over with the first half of the FD-to-LPD FAC
  int32_t transition_length;
  // Bass post-filter: the previous frame's pitch per 64-sample block, whether that frame asked for
  // the filter (its bpf_control_info, for the half of it still to be output), and the look-ahead
  // (overlap samples just after the last output, Q14).
  int32_t bpf_pitch[16];
  int32_t bpf_history_valid;
  int32_t bpf_previous_on;
  int32_t look_ahead[kLpdLookAhead];
  int32_t look_ahead_count;
  // ACELP memory of this channel; the next ACELP frame starts from a cleared one while invalid.
  AcelpState acelp;
  int32_t acelp_valid;
  // The last TCX block: its low-frequency gains (Q30), mode 1..3, gains-valid flag, gain mantissa
  // and gain exponent (the TCX-to-ACELP FAC reads them).
  int32_t lf_gains[kLpdLfGains];
  int32_t last_tcx_mode;
  int32_t lf_gains_valid;
  int32_t last_tcx_gain;
  int32_t last_tcx_gain_exponent;
  int32_t output_history[kLpdHistoryLength];  // Q14, newest last, before the bass post-filter
  int32_t output_history_fill;
  // Overlap-buffer record: the LPD output beyond the current frame (Q14), the hop (frame length
  // rounded down to a multiple of 4) and its half, and the last LPD frame's block modes.
  int32_t ola[kLpdOlaLength];
  int32_t ola_hop;
  int32_t ola_half_hop;
  int32_t ola_initialised;
  int32_t prev_mod[4];
  int32_t prev_lpd_frame;
  int32_t last_block_acelp;
  // Bass post-filter carried into an FD frame that follows: after a complete LPD frame that ran the
  // filter, ccfl / 128 pending 64-sample segments and that frame's gap-filled pitch track
  // (ccfl / 64 lags); else 0 pending (the FD transition then skips the filter).
  int32_t postfilter_pending;
  int32_t pitch_lags[kLpdMaxPitchLags];
  int32_t pitch_lag_count;
};

// The bound decoder's working state: the loaded channel record and what the frame loop sets
// before an LPD frame. `s` is never null: between a store and the next load it refers to a
// private per-decoder record whose content is meaningless, so a stray write can reach no channel.
struct LpdWorkingState {
  LpdChannelState* s;
  uint32_t fd_state_word;  // bits 0-7 last FD window sequence, 8-23 overlap length, 24 shape
  LpdChannelState detached;
};

// Clears the record: the written overlap range and the last TCX end unset (-1), the overlap
// buffer cleared and the last-block-was-ACELP flag set. Null is ignored.
void lpd_state_init(LpdChannelState* state);
// Makes the record the bound decoder's working state; null is ignored.
void lpd_state_load(LpdChannelState* state);
// Ends the use of the record: the working state already is the record, so nothing is copied; the
// working state detaches. A record other than the loaded one is left as it is (never overwritten
// with another channel's state). Null is ignored.
void lpd_state_store(LpdChannelState* state);
// The bound decoder's working state (allocated on first use; never null).
LpdWorkingState* lpd_working_state();

// Clears the overlap-buffer record alone (last-block-was-ACELP set, as after lpd_state_init).
void lpd_ola_init(LpdChannelState* state);

// Stores hop H and H / 2 (both 0 unless 0 < H <= 2047 or H = 2048) and clears the 4096 samples.
void lpd_ola_reset(LpdChannelState* state, int32_t hop);
// What the position look-ups give for a null state or L <= 0: no place in the buffer (the adds
// below skip it).
inline constexpr int32_t kLpdNoPosition = -1;
// k L + H / 2, the buffer index where block k of length L starts; the centred form subtracts L / 2.
// kLpdNoPosition for a null state or L <= 0.
int32_t lpd_ola_pos(const LpdChannelState* state, int32_t k, int32_t length);
int32_t lpd_ola_pos_centered(const LpdChannelState* state, int32_t k, int32_t length);
// Adds count samples at position (saturating), stopping at index 4096; nothing for a negative
// position, count <= 0 or null pointers. The gain form scales each sample as floor(g x / 2^15),
// g = 32768 adding unscaled.
void lpd_ola_add(LpdChannelState* state, int32_t position, const int32_t* samples, int32_t count);
void lpd_ola_add_gain(LpdChannelState* state, int32_t position, const int32_t* samples, int32_t count,
                      int32_t gain_q15);
// Copies the first H samples out.
void lpd_ola_read(const LpdChannelState* state, int32_t* out);
// Moves samples H..4095 to the front and clears the last H; nothing for H <= 0.
void lpd_ola_advance(LpdChannelState* state);
