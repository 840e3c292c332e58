// SBR data of USAC elements (ISO/IEC 23003-3, 5.3.4 sbr_data(), SbrInfo(), SbrHeader(), the USAC
// sbr_single_channel_element() and sbr_channel_pair_element() with the harmonic-SBR, inter-TES
// and PVC fields): reads one element's SBR data per access unit against the history the USAC
// decoder keeps, and checks the frames before they reach the SBR core.
#pragma once

#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_bitstream.h"

namespace mivo::aac {

// What the USAC decoder keeps between access units (zeroed with the decoder instance).
struct SbrElementHistory {
  int32_t env[2][64];  // last envelope of each channel in 1.5 dB steps
  int32_t freq_res[2];
  int32_t n_low[2];
  int32_t n_high[2];
  int32_t noise[2][64];  // last noise envelope
  int32_t channel_valid[2];
  SbrHeader header;  // the header in force once one was received
  int32_t header_kept;
  int32_t pvc_mode;
  int32_t preprocessing;  // bs_sbr_preprocessing
  int32_t last_border;    // t_E[L_E] of the previous frame
  int32_t prev_pvc;       // the previous frame was a PVC frame
  int32_t last_pvc_id;    // pvcID[15] of the last PVC frame
  int32_t valid;
};

// One element's SBR data (zeroed at the start of every read).
struct SbrUsacElement {
  int32_t sbr_info_present;
  int32_t sbr_header_present;
  int32_t sbr_use_dflt_header;
  int32_t bs_amp_res;
  int32_t bs_xover_band;
  int32_t bs_sbr_preprocessing;
  int32_t patching_mode[2];  // 1 when harmonic SBR is off
  int32_t oversampling_flag[2];
  int32_t pitch_in_bins[2];
  int32_t bs_add_harmonic_flag;  // channel 0
  SbrHeader header;              // in force for this element
  SbrFrameData frame[2];
  int32_t channels;
  int32_t bs_coupling;
  int32_t bs_pvc_mode;  // 0 = no PVC
};

// Harmonic-SBR fields of one channel as transmitted.
struct SbrHarmonicFields {
  int32_t patching_mode;
  int32_t oversampling_flag;
  int32_t pitch_in_bins;
};

// bs_sbr_patching_mode and, when it is 0, the oversampling flag and the pitch in bins (0 unless
// sent) of one channel.
void sbr_read_harmonic(BitReader* br, SbrHarmonicFields* h);

// The element readers. Band counts and history links of the frame records are set by the caller
// (sbr_read_usac_element); `indep` is usacIndependencyFlag.
DecResult sbr_read_single_usac(BitReader* br, const SbrHeader* header, SbrFrameData* f, int time_slots, int indep);
DecResult sbr_read_pair_usac(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1, int time_slots,
                             int indep, int harmonic_sbr, SbrHarmonicFields harmonic[2], int32_t* bs_coupling);
DecResult sbr_read_single_pvc(BitReader* br, const SbrHeader* header, SbrFrameData* f, int time_slots, int indep,
                              int pvc_mode, int prev_pvc_id);

// Settings of the element reader from the USAC configuration.
struct SbrUsacConfig {
  int32_t channels;      // 1 or 2
  int32_t harmonic_sbr;  // harmonicSBR
  int32_t bs_pvc;
  int32_t bs_inter_tes;  // bs_interTes
  int32_t sample_rate;   // output rate
  int32_t ratio4;        // 4:1 SBR
  int32_t time_slots;    // 16 in the USAC frame loop
  const SbrHeader* default_header;
};

// sbr_data() of one element. kOk, or kNoData (missing reader, element, configuration or
// default header; channels not 1 or 2), kSbrStartBand, kSbrBands, kSbrPvcMode, kSbrElement or
// kSbrCheck. The history (may be null) takes
// the header of the element first; envelopes, noise and PVC continuity only when both channels
// parsed. On failure the element is partly filled and must not reach the SBR core.
DecResult sbr_read_usac_element(BitReader* br, int indep, const SbrUsacConfig* config, SbrUsacElement* out,
                                SbrElementHistory* history);

// kOk when `f` is a PVC frame of a single-channel element or passes sbr_check_frame with at most
// 8 envelopes, else kSbrCheck.
DecResult sbr_check_usac_element(const SbrUsacElement* e, const SbrFrameData* f, int time_slots);

}  // namespace mivo::aac
