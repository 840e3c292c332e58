#pragma once
// LPC filters of the LPD path (ISO/IEC 23003-3 LPC quantisation): rebuilding the five LSF vectors
// of a superframe from a parsed LpdChannelStream, and the conversions the TCX, FAC, ACELP and
// frame synthesis need.
//
// LSF vector: 16 ascending int32 on a scale where 25,600 is the Nyquist frequency. LSP vector:
// cos(pi LSF / 25600) in Q15. Fixed-point LPC set: 16 int16 mantissas m_k and one exponent e,
// a_k = m_k * 2^(e-15) of A(z) = 1 + sum a_k z^-k.
#include <cstdint>

#include "codec/aac/dec_result.h"
#include "codec/usac/lpd_channel_stream.h"

inline constexpr int32_t kLpdLsfNyquist = 25600;
inline constexpr int32_t kLpdLsfMinGap = 200;  // reordering: lowest LSF and smallest gap
inline constexpr int32_t kLpdLsfMax = 25400;   // reordering: highest LSF

// Rebuilds LPC0..LPC4 into out[5][16] (a vector the frame does not code stays all zero).
// previous_lpc4: the LPC4 kept from the channel's previous LPD frame, or null when none is kept.
// kOk, or kArgument for a null record or output.
DecResult lpd_decode_lpc(const LpdChannelStream* stream, const int32_t* previous_lpc4, int32_t out[5][16]);

// The default LSF vector (16 values).
const int32_t* lpd_lsf_default();

// Forward: l0 >= 200, l_i >= l_{i-1} + 200; then l15 <= 25,400; backward: l_i <= l_{i+1} - 200.
void lpd_lsf_reorder(int32_t* lsf);

// Adds the AVQ refinement r (16 integers) to an LSF vector with the weighting of nk_mode (0..3),
// the sum formed in 64 bits and limited to the int32 range. Does not reorder.
void lpd_lsf_refine(int32_t* lsf, const int32_t* r, int32_t nk_mode);

// theta = 1.25 - sum (a_i - b_i)^2 / 6,400,000 limited to 0..1, in Q14 rounded; 16384 for null.
int32_t lpd_stability_factor(const int32_t* lsf_a, const int32_t* lsf_b);

// lsp_i = fxp_cos(l_i * 32942, 3) >> 16.
void lpd_lsf_to_lsp(const int32_t* lsf, int16_t* lsp);

// Fixed-point LSP (Q15) to LPC mantissas and exponent; nothing happens for a null argument.
void lpd_lsp_to_lpc(const int16_t* lsp, int16_t* lpc, int32_t* exponent);

// LSPs of subframe i of n (3 or 4) interpolated between the block's start and end sets (16 ints
// each), converted to LPC; nothing happens for a null argument, another n or i outside 0..n-1.
void lpd_lsp_interpolate(const int32_t* lsp_start, const int32_t* lsp_end, int32_t i, int32_t n, int16_t* lpc,
                         int32_t* exponent);

// LSF to the 16 LPC coefficients a1..a16 in double precision.
void lpd_lsf_to_lpc_double(const int32_t* lsf, double* lpc);

// Double LPC to fixed point: e the binary exponent of max |a_k| (0.5 <= f < 1; 0 when all are 0),
// m_k = a_k * 2^(15-e) rounded half away from zero and limited to int16. Non-finite values count
// as 0 for e and saturate. Nothing happens for a null argument.
void lpd_lpc_to_fixed(const double* lpc, int16_t* mantissas, int32_t* exponent);

// A(z) -> A(z/0.92) on the mantissas (the exponent is unchanged); nothing for a null argument.
void lpd_weight_lpc(const int16_t* in, int16_t* out);
