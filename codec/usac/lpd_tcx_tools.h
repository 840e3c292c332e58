#pragma once
// TCX spectral tools of the USAC LPD core (ISO/IEC 23003-3, TCX decoding): noise filling, the
// conversion of the decoded spectrum to block floating point, the adaptive low-frequency
// de-emphasis, the global gain, and the frequency-domain noise shaping (FDNS) from the two LPC
// filters that bracket a TCX block; plus the Q15 window slopes of the TCX windowing.
//
// Block floating point: mantissas x_i with exponent e represent x_i * 2^(e-31). Everything
// saturates to the int32 range; null pointers and non-positive lengths make a call do nothing.
#include <cstdint>

#include "codec/aac/dec_result.h"

inline constexpr int32_t kLpdTcxMaxLength = 2048;  // lines of the longest TCX block

// Rising window slope of `length` points (2..1024; other lengths write nothing) in Q15:
// floor(32768 w + 0.5) limited to 32767, w the FD core's slope (sine for shape 0, else KBD).
void lpd_window_q15(int32_t length, int32_t shape, int16_t* out);

// Noise filling in place: level (8 - noise_level) / 16; from line n / 6, each block of 8 lines
// wholly inside the spectrum whose lines are all exactly 0, and then the tail after the last such
// block when all its lines are 0, get +-level; the seed advances as seed * 69069 + 5 per filled line
// and bit 16 of the new seed selects the negative sign. A NaN counts as non-zero.
void lpd_tcx_noise_fill(uint32_t* seed, int32_t noise_level, int32_t n, double* spectrum);

// Block floating point of n doubles: h = the smallest fxp_norm of the values truncated to int32,
// exponent 33 - h, mantissas round(v 2^(h-2)) half away from zero. NaN converts as 0. Returns 0.
int fxp_from_double_block(const double* spectrum, int32_t n, int32_t* mantissas, int32_t* exponent);

// Adaptive low-frequency de-emphasis of the first ceil(n / 32) blocks of 8 lines, in place (the
// exponent is unchanged): factor_k = max(0.1, factor_k-1, sqrt(E_k / E_max)) in Q30, each line
// (x factor_k) >> 30 with its two lowest bits cleared. `gains` (or null) receives the factors.
void lpd_tcx_lf_deemphasis(int32_t* mantissas, int32_t n, int32_t exponent, int32_t* gains);

// 0.01 + sum v_i^2 as mantissa (returned) and exponent (energy = mantissa 2^(exponent - 31)).
int32_t fxp_energy(const int32_t* mantissas, int32_t exponent, int32_t n, int32_t* exponent_out);

// TCX gain 10^(index / 28) n / sqrt(0.01 + sum v_i^2) as a Q31 mantissa (returned) and exponent;
// 0 with exponent 0 when the energy is 0 or an argument is bad.
int32_t lpd_tcx_global_gain(int32_t gain_index, int32_t n, const int32_t* mantissas, int32_t exponent,
                            int32_t* exponent_out);

// Odd-DFT input of both LPC sets for the FDNS of m bands (48 or 64, else nothing happens): 2m
// interleaved complex values per set, a_0 = 1 and a_i 0.92^i e^(-i pi i / (2m)), with exponents.
void lpd_fdns_odft_input(const int16_t* lpc_start, int32_t exponent_start, const int16_t* lpc_end,
                         int32_t exponent_end, int32_t m, int32_t* first, int32_t* second, int32_t* first_exponent,
                         int32_t* second_exponent);

// FDNS of n lines in m bands of n / m lines from the 2m-point DFTs of the two odd-DFT inputs
// (interleaved, bins 0..m-1 used, common exponent): per band g = 1 / |X|, a = 2 g1 g2 / (g1 + g2),
// b = (g2 - g1) / (g1 + g2), and over all lines y = a x + b y_previous. The exponent grows by 4.
// A zero magnitude gives the largest finite gain, so the band saturates.
void lpd_fdns_apply(int32_t* mantissas, int32_t n, int32_t m, const int32_t* first, const int32_t* second,
                    int32_t lpc_exponent, int32_t* exponent);

// The chain from the noise-filled spectrum to the shaped mantissas: conversion, low-frequency
// de-emphasis, the global gain's exponent, the odd DFTs of both LPC sets, FDNS. m = ccfl / 16.
void lpd_tcx_fdns(const double* spectrum, int32_t n, int32_t m, const int16_t* lpc_start, int32_t exponent_start,
                  const int16_t* lpc_end, int32_t exponent_end, int32_t gain_index, int32_t* out,
                  int32_t* exponent_out);

// The odd-DFT spectrum of one LPC set for m bands (48 or 64): the odd-DFT input's 2m-point DFT
// (4m ints, interleaved; bins 0..m-1 are what the shaping reads) and its exponent. kOk, or
// kArgument for a null pointer or m not 48 or 64.
DecResult lpd_fdns_lpc_spectrum(const int16_t* lpc, int32_t exponent, int32_t m, int32_t* out, int32_t* exponent_out);

// lpd_tcx_fdns from the two LPC spectra of lpd_fdns_lpc_spectrum (so a frame computes each LPC
// set's spectrum once), also handing out what the block synthesis needs of the same steps: the
// global gain's mantissa and exponent and the low-frequency de-emphasis factors (64 words; each
// may be null). kOk, or kArgument (nothing written) for a bad argument, n above 2048 or m not 48
// or 64.
DecResult lpd_tcx_fdns_spectra(const double* spectrum, int32_t n, int32_t m, const int32_t* lpc_spectrum_start,
                               int32_t exponent_start, const int32_t* lpc_spectrum_end, int32_t exponent_end,
                               int32_t gain_index, int32_t* out, int32_t* exponent_out, int32_t* gain_mantissa,
                               int32_t* gain_exponent, int32_t* lf_gains);

// The Q15 slope of lpd_window_q15 from the bound decoder's small cache (valid until four other
// slopes have been asked for), or null for a length outside 2..1024.
const int16_t* lpd_window_q15_cached(int32_t length, int32_t shape);
