#pragma once
// Spectral reconstruction of the AAC core (ISO/IEC 14496-3, 4.6.1 to 4.6.9 as used by ER AAC in
// DRM): inverse quantisation with the scale factors, M/S stereo, perceptual noise substitution,
// intensity stereo and temporal noise shaping, then the synthesis filter bank. Double precision;
// the quantised values come from the Huffman codeword reordering (aac_hcr.h), the side
// information from aac_syntax.h.
#include <cstdint>

#include "codec/aac/aac_tables.h"
#include "codec/aac/dec_result.h"

// One single_channel_element: 960 quantised values -> 960 time samples in `output`, advancing
// `state` (overlap, window shape). `noise_state` is the decoder's PNS generator (a local one
// starting at 1 serves when it is null). kOk, or kAacReconstruct for a null argument, a rate
// without tables, a band value outside the dequantisation range or a non-finite spectrum; then the
// channel state is unchanged and the output (when given) is zero.
DecResult aac_reconstruct_sce(const AacIcsStream* stream, const int32_t* quantised, int32_t rate,
                              AacChannelState* state, double* output, int32_t* noise_state);

// One channel_pair_element (both streams share window sequence, max_sfb and grouping).
// ms_used holds one flag per band (group * max_sfb + band) and is read only for ms_mask_present 1.
// Same results as aac_reconstruct_sce; on a failure neither channel state changes.
DecResult aac_reconstruct_cpe(const AacIcsStream* left, const int32_t* left_quantised, const AacIcsStream* right,
                              const int32_t* right_quantised, int32_t rate, AacChannelState* left_state,
                              AacChannelState* right_state, int32_t ms_mask_present, const uint8_t* ms_used,
                              double* left_output, double* right_output, int32_t* noise_state);

// spectrum[i] = sign(q) |q|^(4/3) 2^(exponent/4) for i < count (|q| <= 8191; larger magnitudes
// are clamped there).
void aac_dequantise_band(const int32_t* quantised, double* spectrum, int32_t count, int32_t exponent);

// 2^(x/4): the table for -512 <= x <= 512, computed otherwise.
double aac_pow2_quarter(int32_t x);

// Fills `count` lines with the linear congruential noise of the decoder (state := state * 1664525
// + 1013904223, 32-bit) scaled to the energy 2^(noise_energy/2) over the band.
void aac_pns_noise(double* spectrum, int32_t count, int32_t noise_energy, int32_t* state);

// TNS decoding of one window in place (ISO/IEC 14496-3, 4.6.9): `band_offsets` has band_count + 1
// entries; tns_max_bands is the rate's limit for the window type.
void aac_tns_filter(double* spectrum, const int32_t* band_offsets, int32_t band_count, int32_t tns_max_bands,
                    int32_t max_sfb, const AacTnsWindow* tns);
