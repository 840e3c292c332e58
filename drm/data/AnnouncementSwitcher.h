#pragma once
// Follows Warning/Alarm announcements (ETSI ES 201 980, announcement type bit 3) that the SDC
// says another service carries: while the announcement is switched on the receiver listens to a
// frequency of that service, and when it ends it goes back to the frequency and service it left.
// Warnings carried inside the tuned multiplex are the EWF monitor's business, not this one's.
// The service supervisor calls Update once per cycle with its private AfSnapshot copy.
#include <cstdint>
#include <mutex>
#include <string>

#include "drm/data/SdcInfoPublisher.h"

namespace drm {

struct AnnouncementAction {
  static constexpr std::int32_t kNone = 0;
  static constexpr std::int32_t kRetune = 2;  // retune to kHz
  static constexpr std::int32_t kReturn = 3;  // retune to kHz and select service

  std::int32_t kind = kNone;
  std::int32_t service = -1;  // -1: none
  std::int32_t kHz = 0;       // 0: none
};

struct AnnouncementStatus {
  std::uint8_t active = 0;
  std::uint16_t type = 0;  // the announcement bit followed (8 = Warning/Alarm); 0 when none
  std::uint8_t otherService = 0;
  std::uint8_t announcementId = 0;
  std::int32_t targetShortId = -1;  // stays -1 for a retune
  std::int32_t targetKhz = 0;
  std::string targetLabel;  // system name, a blank and the frequency text
  std::int32_t returnService = -1;
  std::int32_t returnKhz = 0;
  std::uint8_t noSource = 0;  // the last start found no usable source
  std::uint16_t supported = 0;
  std::uint16_t switching = 0;
};

class AnnouncementSwitcher {
 public:
  // ES 201 980 announcement support/switching flag of Warning/Alarm.
  static constexpr std::uint16_t kWarningAlarmBit = 1u << 3;

  AnnouncementSwitcher() = default;
  AnnouncementSwitcher(const AnnouncementSwitcher&) = delete;
  AnnouncementSwitcher& operator=(const AnnouncementSwitcher&) = delete;

  // snapshot: the supervisor's copy; selectedService: 0..3, or < 0 when none is selected (every
  // entry then counts); currentKhz: the tuned frequency, the return point of a switch.
  AnnouncementAction Update(const AfSnapshot& snapshot, std::int32_t selectedService, std::int32_t currentKhz);
  AnnouncementStatus GetStatus() const;

  // The user's choice of announcement kinds. Only stored: Warning/Alarm switches whatever they
  // say, and the other kinds are not followed.
  void SetSettings(bool traffic, bool news, bool weather, bool fourth);
  struct Settings {
    std::uint8_t traffic = 0, news = 0, weather = 0, fourth = 0;
  };
  Settings GetSettings() const;

 private:
  mutable std::mutex mutex_;
  AnnouncementStatus state_;
  Settings settings_;
};

}  // namespace drm
