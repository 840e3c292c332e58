// SBR bitstream (ISO/IEC 14496-3, 4.4.2.8 sbr_header(), sbr_single_channel_element(),
// sbr_channel_pair_element(), sbr_grid(), sbr_envelope(), sbr_noise()): the header and the single
// and pair elements of the DRM HE-AAC payload (15 SBR time slots, at most 5 envelopes), the grid,
// envelope and noise readers shared with the USAC SBR data (ISO/IEC 23003-3 adds the inter-TES
// fields), the plausibility check of a parsed frame, history recoupling and dequantisation.
//
// Readers return kOk or the first failure met (a DecResult: kNoData for a missing record, kSbrHuffman,
// kSbrNoHistory, kSbrInvfCount, kSbrBands*, kSbrLength, kSbrEnvelopeRange, kSbrNoiseRange, kSbrGrid,
// kSbrEnvelopeCount, kSbrBorders, kSbrNoiseBorder); nothing is logged. A failed parse
// leaves the record partly written: callers discard or restore it.
#pragma once

#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

namespace mivo::aac {

struct SbrBandTables;

// Frame classes (bs_frame_class).
enum : int { kSbrFixFix = 0, kSbrFixVar = 1, kSbrVarFix = 2, kSbrVarVar = 3 };

// Maximum extension payload bits kept from a single channel element (the rest are skipped).
inline constexpr int kSbrMaxExtensionBits = 2160;

struct SbrHeader {
  int32_t bs_amp_res;
  int32_t bs_start_freq;
  int32_t bs_stop_freq;
  int32_t bs_xover_band;
  int32_t bs_freq_scale;
  int32_t bs_alter_scale;
  int32_t bs_noise_bands;
  int32_t bs_limiter_bands;
  int32_t bs_limiter_gains;
  int32_t bs_interpol_freq;
  int32_t bs_smoothing_mode;
  int32_t bs_header_extra_1;
  int32_t bs_header_extra_2;
};

// All thirteen fields equal.
bool sbr_header_equal(const SbrHeader* a, const SbrHeader* b);

// Time grid of one channel; copied as a unit to the second channel of a coupled pair.
struct SbrTimeGrid {
  int32_t frame_class;   // kSbrFixFix..kSbrVarVar
  int32_t num_env;       // L_E
  int32_t t_e[9];        // envelope borders in SBR time slots
  int32_t num_noise;     // L_Q
  int32_t t_q[3];        // noise borders
  int32_t freq_res[8];   // 1 = high resolution
  int32_t bs_var_bord_0;
  int32_t bs_var_bord_1;
  int32_t bs_num_rel_0;
  int32_t bs_num_rel_1;
  int32_t bs_rel_bord_0[4];  // 2-bit codes as transmitted
  int32_t bs_rel_bord_1[4];
  int32_t bs_pointer;
  int32_t l_a;  // transient envelope index, -1 = none
};

// Parsed SBR data of one channel for one frame.
struct SbrFrameData {
  SbrTimeGrid grid;

  // Band counts, set by the caller from the band tables before parsing. n_all is used wherever
  // n_low or n_high is not positive (callers set it to N_high).
  int32_t n_all;
  int32_t n_low;
  int32_t n_high;
  int32_t n_q;

  int32_t bs_df_env[8];
  int32_t bs_df_noise[2];

  // Absolute values after delta decoding: envelopes in steps of the effective amp_res (balance
  // values of a coupled pair's second channel stored times 2), noise floors likewise.
  int32_t env[8][64];
  int32_t noise[2][64];

  int32_t bs_invf_mode[8];
  int32_t invf_count;  // values of bs_invf_mode to read; callers set it to N_Q

  int32_t amp_res;           // effective bs_amp_res (0 for FIXFIX with one envelope)
  int32_t bs_limiter_gains;  // copy of the header's

  // Filled only by the coupled dequantisation; otherwise the energies are computed on demand.
  double env_energy[8][64];
  int32_t env_dequantised;
  double noise_level[2][64];
  int32_t noise_dequantised;

  // History links, set by the caller: the previous frame's last envelope (64 values in 1.5 dB
  // steps; null = no history), its resolution and band counts, and its last noise envelope.
  const int32_t* prev_env;
  int32_t prev_freq_res;
  int32_t prev_n_low;
  int32_t prev_n_high;
  const int32_t* prev_noise;

  // Extension (bs_extended_data); the payload after bs_extension_id, packed MSB first.
  int32_t bs_extended_data;
  int32_t bs_extension_size;  // -1 when none
  int32_t bs_extension_id;    // -1 when none
  uint8_t extension_data[kSbrMaxExtensionBits / 8];
  int32_t extension_bits;  // bits stored in extension_data

  int32_t bs_add_harmonic[64];
  int32_t bs_add_harmonic_flag;

  // Harmonic SBR (USAC).
  int32_t patching_mode;  // 1 when harmonic SBR is off
  int32_t harmonic_sbr;
  int32_t pitch_in_bins;

  // Inter-subband temporal envelope shaping (USAC).
  int32_t inter_tes;  // enable, set by the caller
  int32_t bs_temp_shape[8];
  int32_t bs_inter_temp_shape_mode[8];

  // PVC (USAC).
  int32_t pvc_mode;  // 0 = no PVC
  int32_t pvc_ns;
  int32_t pvc_id[16];
  int32_t pvc_noise_position;
  int32_t pvc_var_len;
  int32_t pvc_sin_position;  // default 31
  int32_t pvc_start_slot;
  const double* pvc_env;    // attached by the SBR core for PVC processing
  const double* pvc_noise;  // attached by the SBR core for PVC processing

  int32_t bs_coupling;  // set by sbr_read_pair for both channels
};

DecResult sbr_read_header(BitReader* br, SbrHeader* header);
// bs_header_extra_1, bs_header_extra_2 and the optional fields they announce (the rest keep the
// standard's defaults); shared by sbr_header() and the SbrHeader() of ISO/IEC 23003-3.
void sbr_read_header_extras(BitReader* br, SbrHeader* header);

// sbr_single_channel_element(). `variant` 0 is the standard syntax; variant 1 is the DRM start
// in which bs_data_extra = 1 is followed by 4 + 4 reserved bits and one bit, and 0 by one bit.
DecResult sbr_read_single(BitReader* br, const SbrHeader* header, SbrFrameData* f, int variant, int time_slots);
DecResult sbr_read_single_drm(BitReader* br, const SbrHeader* header, SbrFrameData* f, int variant);

// sbr_channel_pair_element(); coupled pairs are dequantised here (sbr_dequant_coupled).
DecResult sbr_read_pair(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1, int time_slots);
DecResult sbr_read_pair_drm(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1);

DecResult sbr_read_grid(BitReader* br, SbrFrameData* f, int time_slots, int max_env);
// sbr_envelope() of one channel; `balance` = 1 for the second channel of a coupled pair.
DecResult sbr_read_envelope(BitReader* br, const SbrHeader* header, SbrFrameData* f, int balance);
// Envelope then noise (both level) of one channel.
DecResult sbr_read_envelope_and_noise(BitReader* br, const SbrHeader* header, SbrFrameData* f);

// 0 = plausible, else the number (1..12) of the first rule that fails: a verdict the callers
// turn into kSbrCheck, kept as a number so that a test can name the rule.
int sbr_check_frame(const SbrFrameData* f, int time_slots, int max_env);

// Adapts the kept previous envelopes (1.5 dB steps) when bs_coupling changes between frames.
void sbr_recouple_history(int32_t* prev0, int32_t* prev1, int count, int old_coupling, int new_coupling);

// Coupled-stereo dequantisation (ISO/IEC 14496-3, 4.6.18.3.5) without the factor 64.
void sbr_dequant_coupled(SbrFrameData* f0, SbrFrameData* f1);

// Energy of envelope `l` at QMF band `m` (without the factor 64); 0 outside the band table.
double sbr_envelope_energy(const SbrFrameData* f, const SbrBandTables* tables, int l, int m, int bs_amp_res);

}  // namespace mivo::aac
