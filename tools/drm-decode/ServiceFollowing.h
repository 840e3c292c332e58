#pragma once
// drm-decode's service following: takes each new AF snapshot the chain's publisher makes, runs it
// through the announcement switcher as the receiver's supervisor would (no service selected, the
// frequency given on the command line), and keeps the switcher's actions in order for the summary.
#include <cstdint>
#include <vector>

#include "drm/data/AnnouncementSwitcher.h"
#include "drm/data/SdcInfoChain.h"

namespace drm::tools {

class ServiceFollowing {
 public:
  ServiceFollowing(SdcInfoChain& chain, std::int32_t currentKhz) : chain_(chain), currentKhz_(currentKhz) {}

  // Call after every input block and once after the chain finished.
  void Poll();
  // "service_following": the last snapshot, the EWF state and the switcher's actions (JSON).
  void WriteJson(const DRMParameters& params) const;

 private:
  SdcInfoChain& chain_;
  std::int32_t currentKhz_;
  AnnouncementSwitcher switcher_;
  AfSnapshot snapshot_;
  std::uint64_t lastRevision_ = 0;
  std::vector<AnnouncementAction> actions_;
};

}  // namespace drm::tools
