#include "drm/data/AnnouncementSwitcher.h"

namespace drm {

namespace {

// An entry speaks for the selected service when its short-id flags name it; with no selection
// every entry does. An index beyond the four services of a multiplex matches nothing.
bool Relevant(const AfAnnouncementEntry& e, std::int32_t selected) {
  if (selected < 0) return true;
  if (selected > 3) return false;
  return ((e.shortIdFlags >> selected) & 1u) != 0;
}

}  // namespace

AnnouncementAction AnnouncementSwitcher::Update(const AfSnapshot& snapshot, std::int32_t selectedService,
                                                std::int32_t currentKhz) {
  std::lock_guard<std::mutex> lock(mutex_);
  AnnouncementAction result;
  std::uint16_t supported = 0, switching = 0;
  for (const AfAnnouncementEntry& e : snapshot.announcements) {
    if (!Relevant(e, selectedService)) continue;
    supported = static_cast<std::uint16_t>(supported | e.supportFlags);
    switching = static_cast<std::uint16_t>(switching | (e.switchingFlags & e.supportFlags));
  }
  state_.supported = supported;
  state_.switching = switching;

  if (state_.active == 0) {
    if ((switching & kWarningAlarmBit) == 0) return result;
    const AfAnnouncementEntry* entry = nullptr;
    for (const AfAnnouncementEntry& e : snapshot.announcements)
      if (Relevant(e, selectedService) && (e.supportFlags & kWarningAlarmBit) != 0 &&
          (e.switchingFlags & kWarningAlarmBit) != 0) {
        entry = &e;
        break;
      }
    // A warning inside this multiplex: the EWF monitor switches the service.
    if (entry == nullptr || entry->otherService == 0) return result;
    state_.returnService = selectedService;
    state_.returnKhz = currentKhz;
    state_.type = kWarningAlarmBit;
    state_.otherService = 1;
    state_.announcementId = entry->announcementId;
    state_.noSource = 0;
    // Sources in the order entity 11 delivered them; one whose region or schedule cannot be
    // judged (validity -1) is as good as a valid one.
    for (const OtherServiceFrequencyEntry& q : snapshot.announcementSources) {
      if (q.service.shortOrAnnouncementId != entry->announcementId || q.validity == 0 || q.hasFrequency == 0 ||
          q.frequencyKhz == 0)
        continue;
      state_.active = 1;
      state_.targetShortId = -1;
      state_.targetKhz = q.frequencyKhz;
      state_.targetLabel = q.systemName + " " + q.frequencyText;
      result.kind = AnnouncementAction::kRetune;
      result.kHz = q.frequencyKhz;
      return result;
    }
    // Nothing to tune to: try again on the next update.
    state_.noSource = 1;
    state_.type = 0;
    return result;
  }

  // Active: stay while the followed announcement is still switched on.
  if ((switching & kWarningAlarmBit) != 0) return result;
  result.kind = AnnouncementAction::kReturn;
  result.service = state_.returnService;
  result.kHz = state_.returnKhz;
  state_.active = 0;
  state_.noSource = 0;
  state_.type = 0;
  return result;
}

AnnouncementStatus AnnouncementSwitcher::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void AnnouncementSwitcher::SetSettings(bool traffic, bool news, bool weather, bool fourth) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.traffic = traffic ? 1 : 0;
  settings_.news = news ? 1 : 0;
  settings_.weather = weather ? 1 : 0;
  settings_.fourth = fourth ? 1 : 0;
}

AnnouncementSwitcher::Settings AnnouncementSwitcher::GetSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

}  // namespace drm
