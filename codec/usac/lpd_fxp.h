#pragma once
// Fixed-point primitives of the LPD (linear-prediction domain) path of the USAC decoder: the
// saturating shift, the normalisation count, the square root and the cosine, with the eighth-wave
// cos/sin table that the cosine and the fixed-point transforms share.
//
// Block floating point: a block of int32 mantissas x_i with one exponent e represents
// x_i * 2^(e-31). Q31 is m / 2^31, Q15 is m / 2^15. All arithmetic saturates instead of wrapping.
#include <cstdint>

// Steps of the eighth-wave table: entries i = 0..256 hold angles pi * i / 1024 (0 .. pi/4).
inline constexpr int32_t kFxpEighthWaveSteps = 256;

// The eighth-wave table in Q31: 257 pairs (cos, sin) of pi * i / 1024, interleaved; the first
// cosine is 0x7FFFFFFF. Built once per process; never null.
const int32_t* fxp_eighth_wave_q31();

// The same table rounded to Q15 as (v + 0x8000) >> 16, limited to 0x7FFF; 257 interleaved pairs.
const int16_t* fxp_eighth_wave_q15();

// cos and sin of pi * a / 1024 in Q15 for a = 0..2047 (a full turn), both taken from the Q15
// eighth-wave table by symmetry, so every value is an exact table value or its negation.
void fxp_cos_sin_q15(int32_t a, int32_t* cos_out, int32_t* sin_out);

// Saturates a 64-bit value to the int32 range.
inline int32_t fxp_sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// x * 2^s saturated to int32 for 0 <= s < 32; for s >= 32: 0x80000000 (x < 0), 0 (x = 0),
// 0x7FFFFFFF (x > 0); for -32 < s < 0 the arithmetic shift x >> -s; for s <= -32: 0.
inline int32_t fxp_shl_sat(int32_t x, int32_t s) {
  if (s >= 32) return x < 0 ? INT32_MIN : (x == 0 ? 0 : INT32_MAX);
  if (s >= 0) return fxp_sat32(static_cast<int64_t>(x) * (int64_t{1} << s));
  if (s > -32) return x >> -s;
  return 0;
}

// Redundant sign bits of x: the left shift that brings a non-zero x to 2^30 <= |x| < 2^31
// (negative x counted on ~x); 31 for 0 and for -1.
int32_t fxp_norm(int32_t x);

// 10^(i / 28) for i = index AND 0xFF (the TCX global gain and the FAC gain): mantissa in Q30
// within [0.707, 1.414] (callers use it as a Q31 factor) and exponent, gain = mantissa / 2^31 *
// 2^exponent; index 0 gives 2^30 and 1. Computed as 2^(i log2(10) / 28), the fraction reduced to
// [-0.5, 0.5] and raised by a fifth-order series in Q30. Nothing happens for null outputs.
void fxp_pow10_div28(int32_t index, int32_t* mantissa, int32_t* exponent);

// Square root of a non-negative Q31 value, in Q31 (that is sqrt(x * 2^31)); 0 for x <= 0.
// Table of 1/sqrt with second-order interpolation: relative error below 1e-4.
int32_t fxp_sqrt(int32_t x);

// Cosine in Q31 of a phase in radians with 31 - scale fraction bits (0 <= scale <= 10).
// Line spectral frequencies use the phase LSF * 32942 (pi / 25600 in Q28) with scale 3.
int32_t fxp_cos(int32_t phase, int32_t scale);
