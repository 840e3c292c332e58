#pragma once
// One service as the service list shows it, built from the FAC and SDC state of DRMParameters.
#include <cstdint>
#include <string>

#include "drm/service/DRMParameters.h"
#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

struct ServiceInfo {
  std::string label;
  bool isAudio = false;
  std::string codec = "--";
  std::string dataApplications;
  double audioBitrateKbps = 0.0;
  double dataBitrateKbps = 0.0;
  std::uint32_t serviceId = 0;
  int audioStream = -1;
  int firstDataStream = -1;
  int facLanguage = 0;
  std::string languageText;
  std::string countryText;
  int programmeType = 0;
};

// The caller holds the parameters' lock. Bit rates count the stream's part A and B bytes per
// frame at 2.5 frames a second (10 in mode E).
ServiceInfo BuildServiceInfo(int slot, const drm::DRMParameters& p);

// The service-list entry of a filled slot (caller holds the lock).
ServiceEntry MakeServiceEntry(int slot, const drm::DRMParameters& p);

}  // namespace mivo::pipeline
