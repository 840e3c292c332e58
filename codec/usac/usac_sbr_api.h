#pragma once
// Seam between the USAC frame loop and the eSBR / MPEG Surround 2-1-2 stage: the SBR data of a
// USAC element, the MPS 2-1-2 frame and the stage that turns the core output into the final
// output. Until that stage is built, usac_sbr_stub.cpp provides stand-ins that refuse, and the
// decoder refuses SBR configurations (kUsacErrSbrNotBuilt) so none reaches them.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_usac.h"
#include "codec/usac/mps212_frame.h"

// False while the stand-ins are in: configurations with SBR are refused.
inline constexpr bool kUsacSbrStageBuilt = false;

// SBR data of one USAC element (one or two channels), read by mivo::aac::sbr_read_usac_element.
using UsacSbrData = mivo::aac::SbrUsacElement;

struct UsacDecoder;
// eSBR and MPS stage of one access unit: 64 x time slots Q16 samples per channel, or -1.
int usac_sbr_mps_stage(UsacDecoder* decoder, const UsacSbrData* sbr, int32_t* out, int32_t capacity, int32_t n,
                       const Mps212Frame* mps);
