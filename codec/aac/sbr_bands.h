// SBR frequency band tables (ISO/IEC 14496-3, 4.6.18.3.2: master, high- and low-resolution and
// noise band tables) with this decoder's sample-rate classes and limits and the 4:1 variant of
// ISO/IEC 23003-3, plus the small helpers of the SBR bitstream: the FIXFIX time grid, the width
// of bs_pointer and the powers of two that dequantise envelopes and noise floors.
#pragma once

#include <cstdint>

#include "codec/aac/dec_result.h"

namespace mivo::aac {

struct SbrFrameData;

// Band edges are QMF band indices; a table of N bands has N + 1 strictly increasing edges.
// kx = f_high[0] = f_low[0] = f_noise[0] is the crossover; the last edge of f_high, f_low and
// f_noise is k2.
struct SbrBandTables {
  int32_t k0;
  int32_t k2;
  int32_t n_master;
  uint8_t f_master[68];  // 65 edges used
  int32_t n_high;
  int32_t n_low;
  int32_t n_q;
  uint8_t f_high[65];
  uint8_t f_low[65];
  uint8_t f_noise[6];
};

// What sbr_start_band and sbr_stop_band give for fields outside their range.
inline constexpr int kSbrNoBand = -1;

// First band k0 of the master table, or kSbrNoBand. `ratio4`: the 4:1 system of ISO/IEC 23003-3.
int sbr_start_band(int sample_rate, int bs_start_freq, int ratio4);
// Stop band k2, or kSbrNoBand.
int sbr_stop_band(int sample_rate, int bs_stop_freq, int k0, int ratio4);
// 2 * trunc(ln(b/a) * bands / (2 ln 2 * warp) + 0.5).
int sbr_band_count(int bands_per_octave, int a, int b, double warp);
// n widths of the logarithmic division of a..b.
void sbr_band_widths(int* widths, int a, int b, int n);

// Master table from the frequency fields of the header; kOk or kSbrBands. `span_option` > 0 replaces the
// rate-dependent limit on k2 - k0 by min(span_option, 64); every caller here passes 0.
DecResult sbr_build_freq_tables(int sample_rate, int bs_start_freq, int bs_stop_freq, int bs_freq_scale,
                          int bs_alter_scale, int ratio4, int span_option, SbrBandTables* tables);
DecResult sbr_build_freq_tables_default(int sample_rate, int bs_start_freq, int bs_stop_freq, int bs_freq_scale,
                                  int bs_alter_scale, int ratio4, SbrBandTables* tables);
// High, low and noise tables from the master table; kOk or kSbrBands.
DecResult sbr_build_band_tables(SbrBandTables* tables, int bs_xover_band, int bs_noise_bands);

// FIXFIX time grid of `num_env` envelopes over `time_slots`; kOk or kSbrGrid. `allow8` admits 8 envelopes.
DecResult sbr_grid_fixfix(SbrFrameData* frame, int time_slots, int num_env, int freq_res, int allow8);
// Bits of bs_pointer: the smallest b with 2^b >= bs_num_rel_0 + bs_num_rel_1 + 2.
int sbr_pointer_bits(const SbrFrameData* frame);

// 2^x when bs_amp_res is 1, 2^(x/2) when 0 (table for 0 <= x <= 255, direct otherwise).
double sbr_pow2(int x, int bs_amp_res);
// 2^(6 - q), exact.
double sbr_noise_floor(int q);

}  // namespace mivo::aac
