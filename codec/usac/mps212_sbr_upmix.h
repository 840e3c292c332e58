#pragma once
// The upmix engine as the SBR core's upmix tool (MPEG Surround 2-1-2 frames of USAC): the state
// attached to SbrDecoder::upmix, with the stream's parameter staging record and decorrelator
// configuration, which the MPS entries load into the engine at every call.
#include <cstdint>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/mps212_upmix.h"

struct UpmixTool {
  UpmixEngine engine;
  UpmixParams staging;  // parameter sets of the coming frame, written by the USAC stage
  int32_t config;       // decorrelator configuration of the stream's MPS 2-1-2 configuration
  const double* cld;    // the current entry's parameter arrays (only during its call)
  const double* icc;
};

// Operations of the tool (set-up on the first MPS call of a run, per-call loading, per-slot
// upmix, deep copy, reset).
const mivo::aac::SbrToolOps* upmix_tool_ops();
// Attaches `tool` (owned by the caller) to the record's upmix slot; nothing for null arguments.
void upmix_tool_attach(mivo::aac::SbrDecoder* sbr, UpmixTool* tool);
