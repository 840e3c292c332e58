#pragma once
// The harmonic transposer as the SBR core's transposer tool (SbrDecoder::hbe). The core calls the
// tool's transpose operation in frames with harmonicSBR and patching mode 0 (its output becomes
// the frame's high band, its borders the frame's limiter patches) and, while the record's
// transposer switch is set, also in regular-patching frames with the output discarded, so the
// transposer's delay lines and rings run on without a gap. sbr_copy copies the state deeply and
// sbr_init clears it.
//
// Use: one HbeState per SbrDecoder that decodes harmonicSBR streams, attached after sbr_init of
// that record (hbe_tool_configure does both the allocation and the attachment):
//
//   if (hbe_tool_configure(&decoder->hbe[1], decoder->sbr[1], decoder->harmonic_sbr) != DecResult::kOk) ...
//
// and hbe_tool_free(decoder->hbe[1]) when the decoder goes. The state is about 260 KB.
#include <cstdint>

#include "codec/aac/dec_result.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/usac/hbe_transposer.h"

// Operations of the tool: transpose (stores the pitch factor, runs hbe_process over the record's
// v slots up to k_end and returns xover_count + 1 borders, or 0 when nothing can be transposed),
// copy and reset.
const mivo::aac::SbrToolOps* hbe_tool_ops();

// Attaches `state` (owned by the caller, zeroed or reset) to the record's transposer slot; null
// `state` detaches the tool. Nothing for a null record.
void hbe_tool_attach(mivo::aac::SbrDecoder* sbr, HbeState* state);

// For harmonic != 0: makes *slot on first need (zeroed heap block) and attaches it to `sbr`;
// otherwise detaches the tool from `sbr` and keeps *slot for a later configuration. kOk, or
// kArgument (null arguments) or kNoMemory (the record is then left without a transposer).
DecResult hbe_tool_configure(HbeState** slot, mivo::aac::SbrDecoder* sbr, int32_t harmonic);

// Releases a state made by hbe_tool_configure (null is fine).
void hbe_tool_free(HbeState* state);
