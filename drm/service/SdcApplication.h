#pragma once
// Applies one SDC block to DRMParameters and to its alternative-frequency store: verifies and
// parses it with SdcBlockParser, then applies the events in block order.
#include <cstdint>
#include <span>

#include "drm/service/DRMParameters.h"
#include "drm/service/SdcBlockParser.h"

namespace drm {

// `apply` is read before each event; when it is false the block is only verified and parsed.
// The parameters are updated under one hold of their lock, then the SdcInfoSink is called with it
// released (the sink has a mutex of its own; the two are never held together here). Returns the
// parse status.
DecodeState ApplySdc(const bool* apply, std::span<const std::uint8_t> bits, DRMParameters& params);

// The audio parameters an audio event describes, with what only the slot's stored record keeps:
// the text message and the stamp. The codec configuration is the event's own; whether a stored one
// carries over is StreamSlot::CarryCodecConfigFrom's rule, applied where the record is stored.
StreamSlot MakeStreamSlot(const DRMParameters& params, const SdcEntity& event) MIVO_REQUIRES(params.Mutex());

}  // namespace drm
