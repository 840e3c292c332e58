#pragma once
// Signalling of packet-mode data components in DRMParameters for the data decoder's tests, as the
// SDC's type-5 entities would leave it: DAB domain, stream 0.
#include <cstdint>
#include <mutex>

#include "drm/service/DRMParameters.h"

namespace drm::test {

inline void AddPacketComponent(DRMParameters& params, int slot, std::uint32_t serviceId, int packetId, int app,
                               int packetLength) {
  drm::ParamsLock lock(params);
  ServiceSlot& s = params.services[static_cast<std::size_t>(slot)];
  s.serviceId = serviceId;
  s.isDataService = 1;
  DataComponent c;
  c.streamId = 0;
  c.packetId = packetId;
  c.userApplicationType = app;
  c.packetLength = packetLength;
  c.domain = 1;
  s.dataComponents[{0, packetId}] = c;
}

}  // namespace drm::test
