#pragma once
// One USAC core decoder (ISO/IEC 23003-3): the per-channel state of the FD and LPD cores, the
// concealment state, the eSBR and MPS 2-1-2 settings and the SBR decoders; its creation and
// configuration, the frame loop over access units and the concealment of lost ones. Output is
// signed 32-bit Q16 (1.0 = 65,536). The record is one heap block; the SBR decoders and the SBR
// stage's buffers are separate blocks made on first need. A decoder runs on its caller's thread
// and may move between threads from one call to the next, but is never used by two at once.
#include <cstdint>

#include "codec/aac/dec_result.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/usac/lpd_channel_stream.h"
#include "codec/usac/usac_arith.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_fd_stream.h"
#include "codec/usac/usac_lpd_api.h"
#include "codec/usac/usac_sbr_api.h"

namespace mivo::aac {
struct SbrDecoder;
}
struct HbeState;

inline constexpr int32_t kUsacMaxAuBytes = 16384;

// What the frame calls below return instead of a sample count when no frame came out; the reason
// is in usac_decoder_last_result.
inline constexpr int kUsacNoFrame = -1;

struct UpmixTool;
struct UsacResidualPath;

// What the last access unit decoded: its channels in each core and the LPD channels' ACELP and
// TCX blocks (a TCX of two or four blocks counts once). Cleared at the start of every unit.
struct UsacFrameCores {
  int32_t fd_channels;
  int32_t lpd_channels;
  int32_t acelp_blocks;
  int32_t tcx_blocks;
};

// Buffers of the eSBR / MPS stage (made on first use). The upmix tool of SBR decoder 0 and the
// residual path are further blocks, made only for MPS layouts that need them.
struct UsacSbrStageBuffers {
  double core_left[2048];
  double core_right[2048];
  int32_t residual_present;
  int32_t sbr1_initialised;
  int32_t residual_initialised;
  double sbr_out[2][8192];
  Mps212Frame mps_used;     // P: the parameters that drive this access unit's upmix
  UpmixTool* upmix_tool;    // attached to SBR decoder 0 (layouts 1 and 2)
  UsacResidualPath* residual;
};

// The concealment of lost access units and the fade back after them.
struct UsacConcealState {
  int32_t concealed_count;
  int32_t redecode;
  int32_t recovery_left;
  double recovery_start_gain;
  double recovery_base_gain;
  double frame_gain;  // the gain of the frame being made (concealment's fade out, recovery's fade in)
};

// Which core each channel of the frame loop runs in, and what the previous frames ran.
struct UsacCoreFlags {
  int32_t both_lpd;
  int32_t mixed_pair;
  int32_t mixed_fd_channel;
  int32_t last_lpd_mode[2];
  int32_t prev_was_lpd[2];
  int32_t last_fd_window[2];
};

struct UsacDecoder {
  // 1. FD state of channel 0.
  UsacArithContext arith0;
  uint32_t seed0;
  UsacFdTimeState time0;
  // 2. Previous LSF vectors.
  int32_t prev_lsf[2][16];
  int32_t have_prev_lsf[2];
  // 3. LPD states of channel 0 and 1 and the mono slot.
  LpdChannelState lpd[2];
  LpdChannelState lpd_mono;
  // 4.
  int32_t core_rate;
  int32_t core_length;
  int32_t noise_filling;
  int32_t frame_index;
  // 5. Last good access unit.
  uint8_t last_au[kUsacMaxAuBytes];
  int32_t last_au_length;
  // 6, 8. Concealment and the frame gain.
  UsacConcealState conceal;
  // 7. LPD concealment records.
  LpdConcealRecord lpd_conceal[2];
  // 9. eSBR settings.
  int32_t sbr_present;
  int32_t sbr_ratio;
  int32_t time_slots;
  int32_t sbr_rate;
  int32_t qmf_bands;
  int32_t harmonic_sbr;
  int32_t bs_pvc;
  int32_t bs_inter_tes;
  // 10. FD state of channel 1 and the records of the current access unit.
  UsacArithContext arith1;
  UsacFdTimeState time1;
  UsacFdChannelStream cs1;
  UsacStereoData stereo;
  int32_t fd_pair;
  UsacCplxPredState pred;
  uint32_t seed1;
  LpdChannelStream lpd_stream[2];
  // 11. Per-channel flags of the frame loop.
  UsacCoreFlags core_flags;
  // 12. Stereo and MPS settings.
  int32_t mps_no_residual;
  int32_t bs_freq_res;
  int32_t bs_temp_shape_config;
  int32_t bs_high_rate_mode;
  int32_t residual_bands;
  int32_t mps_present;
  int32_t layout;
  int32_t channels;
  int32_t bs_phase_coding;
  int32_t bs_ott_bands_phase;
  int32_t mps_time_slots;
  int32_t bs_pseudo_lr;
  // 13. MPS hold.
  Mps212Frame mps_held;
  int32_t mps_hold_state;
  // 14.
  double dmx_gain;
  int32_t* right_out;  // set only during a stereo call
  mivo::aac::SbrHeader sbr_default_header;
  mivo::aac::SbrElementHistory sbr_history;  // what the SBR element reader keeps between access units
  Mps212History mps_history;
  // 15, 16. SBR decoders and the SBR stage's buffers: separate blocks (null until made).
  mivo::aac::SbrDecoder* sbr[2];
  UsacSbrStageBuffers* sbr_stage;
  // Harmonic transposer state attached to sbr[i] when harmonicSBR is configured (null until then;
  // hbe_tool_configure in codec/usac/hbe_sbr_tool.h makes and attaches it).
  HbeState* hbe[2];
  // 17. The cores of the last access unit (for the tools' reports).
  UsacFrameCores frame_cores;
  // 18. Why the last frame call gave no frame (usac_decoder_last_result).
  DecResult last_result;
};

// New decoder, or null for a rate or length <= 0, a length not a multiple of 4, or no memory.
UsacDecoder* usac_decoder_create(int32_t core_rate, int32_t core_length, int32_t noise_filling);
void usac_decoder_free(UsacDecoder* decoder);
// Parses the configuration bytes and applies them: kOk, or why not (kNoDecoder, kNoData,
// kShortInput, kConfig, kNoSbr, kSbrRate, kOutputLength, kSbrInit).
DecResult usac_decoder_configure(UsacDecoder* decoder, const uint8_t* bytes, int32_t length);
DecResult usac_decoder_apply_config(UsacDecoder* decoder, const UsacConfig* config);
// Output samples per channel and frame; 0 for null.
int32_t usac_decoder_output_length(const UsacDecoder* decoder);
// kOk; kNoDecoder, or kBadLayout for a layout above 3 or a channel count other than 1 or 2.
DecResult usac_decoder_set_layout(UsacDecoder* decoder, int32_t layout, int32_t channels);

// One access unit: samples per channel (> 0), or kUsacNoFrame (the caller conceals).
int usac_decode_au(UsacDecoder* decoder, const uint8_t* data, int32_t length, int32_t* out, int32_t capacity);
int usac_decode_au_stereo(UsacDecoder* decoder, const uint8_t* data, int32_t length, int32_t* left, int32_t* right,
                          int32_t capacity);
// A lost access unit: the output length, or kUsacNoFrame.
int usac_conceal_frame(UsacDecoder* decoder, int32_t* out, int32_t capacity);
int usac_conceal_frame_stereo(UsacDecoder* decoder, int32_t* left, int32_t* right, int32_t capacity);
int usac_decode_frame(UsacDecoder* decoder, const uint8_t* data, int32_t length, int32_t* out, int32_t capacity);
// Why the last frame call of a decoder gave kUsacNoFrame (kOk after one that gave samples);
// kNoDecoder for null.
DecResult usac_decoder_last_result(const UsacDecoder* decoder);

// LSF concealment of one LPD frame: lsf holds LPC0..LPC4 of the frame (LPC4 at the frame end).
void usac_lsf_conceal_hook(LpdConcealRecord* record, const LpdChannelStream* stream, int32_t lsf[5][16],
                           const int32_t* previous);

// Transitions between the cores (usac_transition.cpp).
// kOk, kArgument, or the synthesis' failure.
DecResult usac_fd_channel_decode(UsacDecoder* decoder, int32_t channel, UsacFdTimeState* time,
                                 const UsacFdChannelStream* cs, const double* spectrum, double* out);
void usac_lpd_to_fd_handover(UsacDecoder* decoder, int32_t channel);
