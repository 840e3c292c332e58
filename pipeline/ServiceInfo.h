#pragma once
// One service as the service list shows it, built from the FAC and SDC state of DRMParameters.
#include <cstdint>
#include <string>

#include "drm/service/DRMParameters.h"
#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

// The caller holds the parameters' lock. Bit rates count the stream's part A and B bytes per
// frame at 2.5 frames a second (10 in mode E).
ServiceInfo BuildServiceInfo(int slot, const drm::DRMParameters& p) MIVO_REQUIRES(p.Mutex());

// The service-list entry of a filled slot (caller holds the lock).
ServiceEntry MakeServiceEntry(int slot, const drm::DRMParameters& p) MIVO_REQUIRES(p.Mutex());

}  // namespace mivo::pipeline
