// SBR HF adjustment (ISO/IEC 14496-3, 4.6.18.7, with the inter-subband temporal envelope
// shaping of ISO/IEC 23003-3): energy estimation, gains, noise and sinusoid levels, limiter and
// boost, time smoothing, noise and sinusoid addition.
#pragma once

#include <cstdint>

namespace mivo::aac {

struct SbrBandTables;
struct SbrFrameData;
struct SbrPatch;

// Adjuster memory of one channel (zeroed with the SBR state; prev_transient starts at -1).
struct SbrAdjusterState {
  int32_t channel;  // 0 or 1 on the HE-AAC stereo path, 0 otherwise
  double gain_hist[4][64];
  double noise_hist[4][64];
  int32_t ring;         // 0..3
  int32_t noise_index;  // 0..511; cleared when the band tables change
  int32_t prev_transient;   // 0 when the previous frame's transient was at its end, else -1
  uint8_t prev_sine[64];    // sinusoid presence of the previous frame per QMF band
};

// Returns 1, or 0 without frame data (nothing changed). Arrays of QMF slots as in
// sbr_hf_generate; the current frame is slots S..2S-1. `reset` for the first frame after a
// table change; `grid_align` 1 on the stereo HE-AAC path and USAC.
int sbr_hf_adjust(double* re, double* im, const SbrFrameData* f, const SbrBandTables* t, const uint8_t* limiter,
                  int num_limiter, const SbrPatch* patches, int num_patches, int smoothing_mode, int interpol_freq,
                  SbrAdjusterState* mem, int S, int R, int kx, int k2, int32_t slot_counter, int reset,
                  int grid_align);

}  // namespace mivo::aac
