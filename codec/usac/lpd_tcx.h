#pragma once
// TCX decoding of the USAC LPD core (ISO/IEC 23003-3): the spectral preparation of every TCX
// block of a superframe (noise filling, shaping by the two LPC filters that frame the block, gain)
// and the block synthesis inside the block loop (inverse transform, unfolding, windowing and
// overlap-add into the channel's overlap buffer, with the FAC correction after an ACELP block).
//
// Window geometry of a TCX block of mode m (lg = a/4, a/2, a for m = 1, 2, 3; a = ccfl, a positive
// multiple of 16): 2 lg samples made of z zeros, a rising slope of L, a flat part of c, a falling
// slope of R = a/4 and trailing zeros:
//   m = 1: z = 0,     L = a/4, c = 0,     R = a/4
//   m = 2: z = a/8,   L = a/4, c = a/4,   R = a/4
//   m = 3: z = 3a/8,  L = a/4, c = 3a/4,  R = a/4
// The short left slope (the first TCX block after an FD frame that ended in EIGHT_SHORT_SEQUENCE)
// adds a/16 to z and c and takes L = a/8, keeping the slope's centre.
#include <cstdint>

#include "codec/aac/dec_result.h"

#include "codec/usac/lpd_channel_stream.h"

// lg of mode m (1..3) for frame length a, or 0 when a <= 0, a is not a multiple of 16 or m is bad.
int32_t lpd_tcx_length(int32_t m, int32_t a);
// lg as lpd_tcx_length, and the geometry (outputs may be null).
int32_t lpd_tcx_window_layout(int32_t m, int32_t a, int32_t short_left, int32_t* z, int32_t* l, int32_t* c,
                              int32_t* r);
// Unfolds the lg-sample time signal to 2 lg samples and windows them (sine slopes for shape 0, else
// KBD): 2 lg, or 0 for a null pointer or bad geometry (also when 2 lg would exceed 4096).
int32_t lpd_tcx_unfold_window(const int32_t* time, int32_t m, int32_t a, int32_t shape, int32_t short_left,
                              int32_t* out);

// One prepared TCX block: lg = 0 when no TCX starts at the block or its preparation failed.
struct LpdTcxBlock {
  int32_t lg;
  int32_t exponent;
  int32_t gain;           // Q31 gain mantissa
  int32_t lf_gains_valid;
  const int32_t* spectrum;  // lg shaped mantissas (per-decoder)
  const int32_t* lf_gains;  // 64 Q30 words (per-decoder)
};

// Spectral preparation of blocks 0..3 of a superframe, before any block is synthesised: with the
// channel's noise-filling seed, the LSF vectors LPC0..LPC4 and frame length ccfl. Stores each
// block's gain exponent in the working state (lpd_state.h). Returns the number of blocks prepared.
// The spectra stay valid in the decoder until the next preparation.
int lpd_tcx_prepare(const LpdChannelStream* stream, const int32_t lsf[5][16], int32_t ccfl, uint32_t* seed,
                    LpdTcxBlock blocks[4]);

// Block synthesis of the TCX block starting at k into the working state's overlap buffer (its hop
// set by lpd_ola_reset): prev_acelp tells that the block before it was ACELP, gain_q15 is the
// frame's output gain (32768 = 1). kOk, or kLpdTcxBlock when the block cannot be synthesised (no
// prepared spectrum, bad geometry) or kLpdArgument for bad arguments; then nothing is added.
DecResult lpd_tcx_synthesize(const LpdChannelStream* stream, const LpdTcxBlock blocks[4], const int32_t lsf[5][16],
                             int32_t k, int32_t ccfl, int32_t prev_acelp, int32_t gain_q15);
