#include "tools/drm-decode/ServiceFollowing.h"

#include <cstdio>

#include "tools/drm-decode/Options.h"

namespace drm::tools {

void ServiceFollowing::Poll() {
  const std::uint64_t revision = chain_.Publisher().GetRevision();
  if (revision == lastRevision_) return;
  lastRevision_ = revision;
  snapshot_ = chain_.Publisher().GetSnapshot();
  const AnnouncementAction a = switcher_.Update(snapshot_, -1, currentKhz_);
  if (a.kind == AnnouncementAction::kNone) return;
  actions_.push_back(a);
  // The tool does not retune, but the return point of a later switch is where it would be.
  if (a.kHz != 0) currentKhz_ = a.kHz;
}

void ServiceFollowing::WriteJson(const DRMParameters& params) const {
  std::printf(", \"service_following\": {\"frequencies\": [");
  bool first = true;
  for (const AfFrequencyEntry& f : snapshot_.afFrequencies) {
    std::printf("%s{\"khz\": %d, \"text\": ", first ? "" : ", ", f.frequencyKhz);
    JsonString(f.frequencyText);
    std::printf(", \"validity\": %d}", f.validity);
    first = false;
  }
  const auto others = [](const std::vector<OtherServiceFrequencyEntry>& list) {
    bool firstEntry = true;
    for (const OtherServiceFrequencyEntry& o : list) {
      std::printf("%s{\"id\": %d, \"system\": ", firstEntry ? "" : ", ", o.service.shortOrAnnouncementId);
      JsonString(o.systemName);
      std::printf(", \"service_id\": ");
      if (o.service.hasServiceId != 0)
        JsonString(o.serviceIdText);
      else
        std::printf("null");
      std::printf(", \"khz\": %d, \"text\": ", o.hasFrequency != 0 ? o.frequencyKhz : 0);
      JsonString(o.frequencyText);
      std::printf(", \"validity\": %d}", o.validity);
      firstEntry = false;
    }
  };
  std::printf("], \"other_services\": [");
  others(snapshot_.serviceAlternatives);
  std::printf("], \"announcement_sources\": [");
  others(snapshot_.announcementSources);
  std::printf("], \"announcements\": [");
  first = true;
  for (const AfAnnouncementEntry& e : snapshot_.announcements) {
    std::printf("%s{\"short_id_flags\": %u, \"other_service\": %u, \"short_id\": %u, \"announcement_id\": %u, "
                "\"support\": %u, \"switching\": %u}",
                first ? "" : ", ", e.shortIdFlags, e.otherService, e.shortId, e.announcementId, e.supportFlags,
                e.switchingFlags);
    first = false;
  }
  std::printf("], \"ewf\": {\"active\": %s, \"forced_short_id\": %d, \"short_id_mask\": %u}",
              params.ewfActive.load() != 0 ? "true" : "false", params.ewfForcedShortId.load(),
              static_cast<unsigned>(params.ewfShortIdMask.load()));
  std::printf(", \"actions\": [");
  first = true;
  for (const AnnouncementAction& a : actions_) {
    std::printf("%s{\"kind\": \"%s\", \"service\": %d, \"khz\": %d}", first ? "" : ", ",
                a.kind == AnnouncementAction::kRetune ? "retune" : "return", a.service, a.kHz);
    first = false;
  }
  std::printf("]}");
}

}  // namespace drm::tools
