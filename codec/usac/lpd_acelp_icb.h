#pragma once
// Algebraic innovative codebook of the USAC ACELP decoder (ISO/IEC 23003-3; the pulse codes of
// 3GPP TS 26.190): the eight index words of a subframe become a 64-sample vector of unit pulses on
// four interleaved tracks (track t holds samples t, t + 4, ..., t + 60).
//
// A coded position carries the position within the track (0..15) in bits 0-3 and the sign in
// bit 4 (set: -1).
#include <cstdint>

#include "codec/aac/dec_result.h"

inline constexpr int32_t kAcelpSubframe = 64;

// Decodes the index words i0..i7 of one subframe for a codebook of `bits` (12, 16, 20, 28, 36, 44,
// 52 or 64) into `code` (64 doubles, cleared first; pulses on one sample add up). kOk, or with
// only the cleared vector kLpdArgument for a null pointer, kLpdCodebook for another bit count.
DecResult acelp_decode_icb(const int32_t* index, int32_t bits, double* code);

// One pulse from N + 1 bits: position bits 0..N-1, sign bit N; the position is offset by `offset`.
void acelp_dec_1p_n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos);
// Two pulses from 2N + 1 bits: positions in bits N..2N-1 and 0..N-1, the first pulse's sign in
// bit 2N; the second pulse takes the opposite sign when it lies below the first.
void acelp_dec_2p_2n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos);
// Three pulses from 3N + 1 bits: two in the half (of 2^N positions) chosen by bit 2N - 1 from the
// low 2N - 1 bits, one from bits 2N..3N.
void acelp_dec_3p_3n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos);
// Four pulses from the 16 bits of a 16-position track; bits 14-15 select how they split over the
// two halves (N must be 4).
void acelp_dec_4p_4n(uint32_t index, int32_t n, int32_t offset, int32_t* pos);

// Adds `count` coded pulses of track `track` (0..3) to `code`.
void acelp_add_pulses(const int32_t* pos, int32_t count, int32_t track, double* code);
