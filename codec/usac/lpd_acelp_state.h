#pragma once
// The ACELP memory one LPD channel carries from frame to frame. It lives in that channel's
// LpdChannelState, so the two channels of a pair never share excitation history.
#include <cstdint>

inline constexpr int32_t kAcelpPastExcitation = 428;  // longest lag 411 plus the interpolation reach

struct AcelpState {
  int32_t past_excitation[kAcelpPastExcitation];  // oldest first
  int32_t synth_memory[16];                      // last LPC synthesis samples before de-emphasis, oldest first
  int32_t deemph_memory;                         // last output sample
  int32_t smoothed_gain_q15;                     // smoothed innovation gain of the last subframe
};
static_assert(sizeof(AcelpState) == 446 * sizeof(int32_t), "the ACELP memory is 446 words");
