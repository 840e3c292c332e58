// ApplyFac: the FAC parser and arbiter of the physical layer, glued to the FAC application.
#include <array>
#include <mutex>
#include <span>
#include <vector>

#include "drm/rx/FacArbiter.h"
#include "drm/service/FacApplication.h"

namespace drm {

namespace {

rx::FacParseContext ToParseContext(const FacContextValues& v) {
  rx::FacParseContext c;
  c.modeE = v.modeE;
  c.parseFailedCrc = v.acceptFailedCrc;
  c.facMerDb = v.facMer;
  c.occupancy = v.occupancy;
  c.shortInterleaving = v.shortInterleaving;
  c.mscModeCode = v.mscMode;
  c.sdcModeBit = v.sdcModeBit;
  c.modeESdcRateBit = v.modeESdcBit;
  c.audioServices = v.audioServices;
  c.dataServices = v.dataServices;
  for (int i = 0; i < kNumServiceSlots; ++i) {
    c.slots[i].inUse = v.slots[i].inUse;
    c.slots[i].serviceId = static_cast<std::int32_t>(v.slots[i].serviceId);
    c.slots[i].isData = v.slots[i].isData ? 1 : 0;
  }
  c.reconfigurationIndex = v.reconfigurationIndex;
  return c;
}

// Fills `u` from `r`, keeping the capacity of its service list.
void ToUpdate(const rx::FacParseResult& r, FacUpdate& u) {
  std::vector<FacServiceUpdate> services = std::move(u.services);
  services.clear();
  u = FacUpdate{};
  u.services = std::move(services);
  u.crcGood = r.crcGood;
  u.parsed = r.parsed;
  u.toggle = r.toggle;
  u.identity = r.identity;
  u.framePosition = r.frameIndex;
  u.reconfigurationIndex = r.reconfigurationIndex;
  u.reconfigurationAnnounced = r.reconfigurationAnnounced;
  u.countdown = r.reconfigurationCountdown;
  u.reconfigurationEnded = r.reconfigurationEnded;
  u.channelValid = r.channelUpdatePresent;
  u.occupancyValid = r.occupancyPresent;
  u.occupancy = r.occupancy;
  u.shortInterleaving = r.shortInterleaving;
  u.mscValid = r.mscModePresent;
  u.mscMode = r.mscModeCode;
  u.sdcValid = r.sdcModePresent;
  u.sdc4Qam = r.sdc4Qam;
  u.modeESdcBit = r.modeESdcRateBit;
  u.audioCountValid = r.audioServicesPresent;
  u.audioServices = r.audioServices;
  u.dataCountValid = r.dataServicesPresent;
  u.dataServices = r.dataServices;
  u.services.reserve(r.services.size());
  for (const auto& s : r.services) {
    u.services.push_back({s.shortId, s.serviceId, s.audioCa, s.language, s.isData, s.descriptor,
                          s.dataCa, s.confirmed});
  }
  u.servicesDelivered = r.servicesDelivered;
}

}  // namespace

bool ApplyFac(rx::FacArbiter& arbiter, std::span<const std::uint8_t> bits, DRMParameters& params) {
  ParamsLock lock(params);
  const FacContextValues values = MakeFacContextValues(params);
  // Exactly one block's length: zero-filled when short, cut when long.
  std::array<std::uint8_t, kFacBitsModeE> storage{};
  const std::span<std::uint8_t> block(storage.data(), values.modeE ? kFacBitsModeE : kFacBits);
  for (std::size_t i = 0; i < block.size() && i < bits.size(); ++i) block[i] = bits[i] != 0 ? 1 : 0;

  // Per thread and kept: their service lists keep their capacity, so a FAC block allocates nothing.
  thread_local rx::FacParseResult result;
  thread_local FacUpdate update;
  arbiter.parseBlock(result, block, ToParseContext(values));
  arbiter.lastCrcGood = result.crcGood;
  ToUpdate(result, update);
  return ApplyFacUpdate(update, arbiter.enabled, values.reconfigurationIndex, params);
}

}  // namespace drm
