#pragma once
// Seam between the USAC frame loop and the eSBR / MPEG Surround 2-1-2 stage: the SBR data of a
// USAC element, the MPS 2-1-2 frame and the stage that turns the core output into the final
// output. Until that stage is built, usac_sbr_stub.cpp provides stand-ins that refuse, and the
// decoder refuses SBR configurations (kUsacErrSbrNotBuilt) so none reaches them.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_usac.h"

// False while the stand-ins are in: configurations with SBR are refused.
inline constexpr bool kUsacSbrStageBuilt = false;

// SBR data of one USAC element (one or two channels), read by mivo::aac::sbr_read_usac_element.
using UsacSbrData = mivo::aac::SbrUsacElement;

// One MPS 2-1-2 spatial frame as parsed.
struct Mps212Frame {
  int32_t valid;
  int32_t bands;
  int32_t param_sets;
  int32_t second_set_data;
  int32_t slots[2];
  int32_t cld[2][32];
  int32_t icc[2][32];
  int32_t ipd[2][32];
  int32_t phase_bands;
  int32_t phase_flag[2];
  int32_t opd_smoothing_mode;
  int32_t ipd_extra;
};

// What the MPS frame parser keeps between frames (the differential coding references).
struct Mps212History {
  int32_t cld[32];
  int32_t icc[32];
  int32_t ipd[32];
  int32_t valid;
};

// Mps212Data() of one frame. 0, or a negative code.
int mps212_parse_frame(BitReader* reader, Mps212History* history, int32_t independency_flag, int32_t freq_res,
                       int32_t temp_shape_config, int32_t high_rate_mode, int32_t phase_coding,
                       int32_t ott_bands_phase, int32_t time_slots, Mps212Frame* out);

struct UsacDecoder;
// eSBR and MPS stage of one access unit: 64 x time slots Q16 samples per channel, or -1.
int usac_sbr_mps_stage(UsacDecoder* decoder, const UsacSbrData* sbr, int32_t* out, int32_t capacity, int32_t n,
                       const Mps212Frame* mps);
