#pragma once
// The SBR header most SBR tests and benchmarks start from: start band 5 and stop band 9 (at
// 48 kHz and ratio 2: N_high 16, N_low 8, N_Q 4), with the standard values of the optional fields
// (ISO/IEC 14496-3, sbr_header(): freq scale 2, alter scale 1, noise bands 2, limiter bands 2,
// limiter gains 2, interpolation and smoothing on).
#include "codec/aac/sbr_bitstream.h"

inline mivo::aac::SbrHeader SbrTestHeader(int ampRes = 0, int xover = 0) {
  mivo::aac::SbrHeader h{};
  h.bs_amp_res = ampRes;
  h.bs_start_freq = 5;
  h.bs_stop_freq = 9;
  h.bs_xover_band = xover;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  return h;
}
