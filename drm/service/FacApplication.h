#pragma once
// FAC application: writes what the FAC parser and arbiter confirmed for one FAC block into
// DRMParameters (channel parameters, service descriptions, reconfiguration timing).
//
// The application is separate from the parser: it takes the parser's own result
// (rx::FacParseResult), and MakeFacParseContext gives the parser the committed state it
// arbitrates against. ApplyFac (the entry point the Layer-1 host and the FAC decoder layer call)
// glues the two with the FAC parser of the physical layer.
#include <cstdint>
#include <span>
#include <vector>

#include "drm/rx/FacArbiter.h"
#include "drm/service/DRMParameters.h"

namespace drm {

// FAC block lengths in bits: DRM30 and robustness mode E.
inline constexpr std::size_t kFacBits = 72;
inline constexpr std::size_t kFacBitsModeE = 116;

// Caller holds the parameter lock.
rx::FacParseContext MakeFacParseContext(DRMParameters& params);

// Applies one block's parse and arbitration result. `arbiterEnabled` is the arbiter's enable flag;
// `contextReconfigurationIndex` the index the block was arbitrated against. Takes the parameter
// lock (recursively); calls SdcInfoSink::Reset while holding it (parameters first, sink second).
// Returns the parsed flag.
bool ApplyFacUpdate(const rx::FacParseResult& update, bool arbiterEnabled,
                    std::int32_t contextReconfigurationIndex, DRMParameters& params);

// Parses, arbitrates and applies one FAC block (one byte per bit, non-zero = 1) under the
// parameter lock: 72 bits, or 116 while the stored robustness mode is E; shorter input is
// zero-filled, longer input cut. Stores the CRC verdict in the arbiter. Returns the parsed flag.
bool ApplyFac(rx::FacArbiter& arbiter, std::span<const std::uint8_t> bits, DRMParameters& params);

}  // namespace drm
