#pragma once
// Seam between the USAC frame loop and the eSBR / MPEG Surround 2-1-2 stage (usac_sbr_stage.cpp):
// the SBR data of a USAC element, the MPS 2-1-2 frame and the stage that turns the core output
// into the final output.
#include <cstddef>
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_usac.h"
#include "codec/usac/mps212_frame.h"
#include "codec/usac/mps212_upmix.h"

// SBR data of one USAC element (one or two channels), read by mivo::aac::sbr_read_usac_element.
using UsacSbrData = mivo::aac::SbrUsacElement;

struct UsacDecoder;
// eSBR and MPS stage of one access unit: kOk with 64 x time slots Q16 samples per channel (the
// count in *written), or why not (*written 0).
DecResult usac_sbr_mps_stage(UsacDecoder* decoder, const UsacSbrData* sbr, int32_t* out, int32_t capacity, int32_t n,
                             const Mps212Frame* mps, int32_t* written);

// Frees the blocks hanging off the stage's buffers (the upmix tool of SBR decoder 0 and the
// residual path); the decoder frees the buffers and the SBR decoders itself.
void usac_sbr_stage_free(UsacDecoder* decoder);
// Bytes of those blocks and of the stage's buffers (0 before the first access unit).
std::size_t usac_sbr_stage_bytes(const UsacDecoder* decoder);

// Engine parameters of an MPS frame: the record is zeroed, then filled from every parameter set
// the frame carries (up to 8, stopping at the first later set without data): CLD in dB, ICC,
// and with `mode` 1 or 2 the IPD in radians where the set has phase data and the band is below
// the phase band count. A null frame leaves the record zero (no set).
void mps212_to_engine_params(const Mps212Frame* frame, UpmixParams* params, int32_t mode);
