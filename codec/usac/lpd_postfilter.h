#pragma once
// Bass post-filter of the LPD core output (Q14 samples, filtered in double precision). The LPD
// frame synthesis runs it on each frame with bpf_control_info set; the LPD-to-FD transition runs
// it over the first samples of the FD frame with the transition edge mode.
#include <cstdint>

#include "codec/usac/usac_lpd_api.h"

// Mode argument of lpd_bass_postfilter that selects the edges of the LPD-to-FD transition.
inline constexpr int32_t kLpdBpfTransitionMode = -32768;

// Gain (0..0.5) of the 64-sample segment at s for lag (halved when the signal repeats at half of
// it), with the forward limit t; 0 when lag <= 0.
double lpd_bpf_segment_gain(const int32_t* x, int32_t n, const int32_t* past, int32_t past_length,
                            const int32_t* ahead, int32_t ahead_length, int32_t s, int32_t lag, int32_t t);
