#pragma once
// FAC application: writes what the FAC parser and arbiter confirmed for one FAC block into
// DRMParameters (channel parameters, service descriptions, reconfiguration timing).
//
// The application is separate from the parser: FacUpdate carries exactly the facts the parser
// delivers, MakeFacContextValues the committed state the parser arbitrates against. ApplyFac
// (the entry point the Layer-1 host and the FAC decoder layer call) glues the two with the FAC
// parser of the physical layer.
#include <cstdint>
#include <span>
#include <vector>

#include "drm/service/DRMParameters.h"

namespace drm::rx {
class FacArbiter;
}

namespace drm {

// One service block of a FAC (ETSI ES 201 980, clause 6.3.4).
struct FacServiceUpdate {
  std::uint32_t shortId = 0;
  std::uint32_t serviceId = 0;  // 24 bits
  std::uint32_t audioCa = 0;
  std::uint32_t language = 0;
  std::uint32_t isData = 0;
  std::uint32_t descriptor = 0;
  std::uint32_t dataCa = 0;
  bool confirmed = false;  // the arbiter believes it
};

// What the FAC parser and arbiter delivered for one block.
struct FacUpdate {
  bool crcGood = false;
  bool parsed = false;
  std::int32_t toggle = -2;         // mode E only
  std::int32_t identity = -1;
  std::int32_t framePosition = -1;
  std::int32_t reconfigurationIndex = -1;
  bool reconfigurationAnnounced = false;
  std::int32_t countdown = -1;      // new index on a change, 0 when it returned to 0, -1 unchanged
  bool reconfigurationEnded = false;
  bool channelValid = false;
  bool occupancyValid = false;
  std::int32_t occupancy = 0;
  bool shortInterleaving = false;
  bool mscValid = false;
  std::int32_t mscMode = 2;
  bool sdcValid = false;
  bool sdc4Qam = false;
  std::int32_t modeESdcBit = 0;
  bool audioCountValid = false;
  std::int32_t audioServices = 0;
  bool dataCountValid = false;
  std::int32_t dataServices = 0;
  std::vector<FacServiceUpdate> services;
  bool servicesDelivered = false;
};

// The committed state a FAC block is arbitrated against.
struct FacContextValues {
  bool modeE = false;
  bool acceptFailedCrc = false;
  double facMer = 0.0;
  std::int32_t occupancy = 3;
  bool shortInterleaving = false;
  std::int32_t mscMode = 2;  // 0..4
  bool sdcModeBit = false;   // as the FAC carries it: true for a 4-QAM SDC
  std::int32_t modeESdcBit = 0;
  std::int32_t audioServices = 0;
  std::int32_t dataServices = 0;
  struct Slot {
    bool inUse = false;
    std::uint32_t serviceId = 0;
    bool isData = false;
  };
  Slot slots[kNumServiceSlots];
  std::int32_t reconfigurationIndex = 0;
};

// FAC block lengths in bits: DRM30 and robustness mode E.
inline constexpr std::size_t kFacBits = 72;
inline constexpr std::size_t kFacBitsModeE = 116;

// Caller holds the parameter lock.
FacContextValues MakeFacContextValues(DRMParameters& params);

// Applies one block's parse and arbitration result. `arbiterEnabled` is the arbiter's enable flag;
// `contextReconfigurationIndex` the index the block was arbitrated against. Takes the parameter
// lock (recursively); calls SdcInfoSink::Reset while holding it (parameters first, sink second).
// Returns the parsed flag.
bool ApplyFacUpdate(const FacUpdate& update, bool arbiterEnabled,
                    std::int32_t contextReconfigurationIndex, DRMParameters& params);

// Parses, arbitrates and applies one FAC block (one byte per bit, non-zero = 1) under the
// parameter lock: 72 bits, or 116 while the stored robustness mode is E; shorter input is
// zero-filled, longer input cut. Stores the CRC verdict in the arbiter. Returns the parsed flag.
bool ApplyFac(rx::FacArbiter& arbiter, std::span<const std::uint8_t> bits, DRMParameters& params);

}  // namespace drm
