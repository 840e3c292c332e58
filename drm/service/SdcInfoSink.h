#pragma once
// Where the SDC application puts the alternative-frequency signalling of one receive chain (ETSI
// ES 201 980 data entities 3, 4, 6, 7, 8, 11 and 13): the entries as parsed, and the sink they go
// to. The data path's SDC information store implements the sink; DRMParameters holds the one
// attached to its chain, so the service layers write it without depending on the data path.
#include <cstdint>
#include <vector>

#include "common/Clock.h"

namespace drm {

// One frequency of an AF list or other service. 16-bit fields: 15-bit value and the multiplier
// bit (1: value counts 10 kHz). Entity 11's 8-bit codes (FM, DAB): the code, multiplier 0.
struct AfFrequencyCode {
  std::uint16_t value = 0;
  std::uint8_t multiplier = 0;
  bool operator==(const AfFrequencyCode&) const = default;
};

// What entity 3 says of the frequencies it lists.
struct AfListFlags {
  std::uint8_t synchronousMultiplex = 0;
  std::uint8_t layer = 0;  // 0 base, 1 enhancement
  std::uint8_t serviceRestriction = 0;
  std::uint8_t shortIdFlags = 15;  // 15 when the restriction field is absent
  std::uint8_t regionId = 0;
  std::uint8_t scheduleId = 0;
  std::uint8_t flagConflict = 0;
};

// Entity 3.
struct AfListEntry {
  AfListFlags flags;
  std::vector<AfFrequencyCode> frequencies;
};

// Entity 4. dayCode bit 6 Monday .. bit 0 Sunday.
struct AfScheduleEntry {
  std::uint8_t dayCode = 0;
  std::uint16_t startMinute = 0;
  std::uint16_t durationMinutes = 0;
  bool operator==(const AfScheduleEntry&) const = default;
};

// Entity 7 or 13; coordinates in 1/16 degree.
struct AfRegionArea {
  std::int32_t latitude = 0;
  std::int32_t longitude = 0;
  std::int32_t latitudeExtent = 0;
  std::int32_t longitudeExtent = 0;
  std::uint8_t detailed = 0;  // 0 entity 7, 1 entity 13
  std::vector<std::uint8_t> cirafZones;
  bool operator==(const AfRegionArea&) const = default;
};

// What entity 11 says of the other service.
struct OtherService {
  std::uint8_t announcementIdFlag = 0;  // 1: the 2-bit field is an announcement id
  std::uint8_t shortOrAnnouncementId = 0;
  std::uint8_t sameService = 0;
  std::uint8_t systemId = 0;
  std::uint8_t hasServiceId = 0;
  std::uint32_t otherServiceId = 0;
  std::uint8_t regionId = 0;
  std::uint8_t scheduleId = 0;
  bool operator==(const OtherService&) const = default;
};

// Entity 11.
struct OtherServiceEntry {
  OtherService service;
  std::vector<AfFrequencyCode> frequencies;
  bool operator==(const OtherServiceEntry&) const = default;
};

// Entity 6.
struct AfAnnouncementEntry {
  std::uint8_t shortIdFlags = 0;
  std::uint8_t otherService = 0;
  std::uint8_t shortId = 0;
  std::uint8_t announcementId = 0;
  std::uint16_t supportFlags = 0;
  std::uint16_t switchingFlags = 0;
  std::uint64_t lastSeenBlock = 0;
};

// Entity 8 as the store keeps it: UTC, and the local offset when sent.
struct SdcTimeAndDate {
  std::uint8_t timeValid = 0;
  std::uint32_t mjd = 0;
  std::uint8_t utcHour = 0;
  std::uint8_t utcMinute = 0;
  std::uint8_t localOffsetPresent = 0;
  std::int16_t localOffsetMinutes = 0;
  std::int64_t receivedMs = 0;  // the store's clock when it arrived
};

// The store's quality counters; they survive a reset of the store.
struct SdcInfoCounters {
  std::int32_t flagConflicts = 0;
  std::int32_t malformedEntities = 0;
  std::int32_t versionChanges = 0;
  std::int32_t reconfigurations = 0;
  std::int32_t emptyAnnouncements = 0;
};

class SdcInfoSink {
 public:
  // Kind positions of the version bytes.
  enum Kind : int { kAfLists = 0, kSchedules = 1, kAnnouncements = 2, kRegions7 = 3,
                    kOtherServices = 4, kRegions13 = 5, kNumKinds = 6 };

  virtual ~SdcInfoSink() = default;

  virtual void SetClock(mivo::Clock& clock) = 0;
  virtual void NoteAfsIndex(std::int32_t index) = 0;
  // Returns true when the flag flipped and the kind was cleared.
  virtual bool SetVersion(int kind, std::uint8_t versionFlag) = 0;
  virtual void AddAfList(const AfListEntry& entry) = 0;
  virtual void AddSchedule(std::uint8_t scheduleId, const AfScheduleEntry& entry) = 0;
  virtual void AddRegion(std::uint8_t regionId, const AfRegionArea& area) = 0;
  virtual void AddOtherService(const OtherServiceEntry& entry) = 0;
  // lastSeenBlock of the argument is ignored.
  virtual void AddAnnouncement(const AfAnnouncementEntry& entry) = 0;
  // receivedMs of the argument is ignored.
  virtual void SetTimeAndDate(const SdcTimeAndDate& time) = 0;
  virtual void CountMalformedEntity() = 0;
  virtual void CountAfFlagConflict() = 0;
  virtual void CountEmptyAnnouncement() = 0;
  // A signalled reconfiguration took effect (true) or the chain starts over (false).
  virtual void Reset(bool reconfiguration) = 0;
};

}  // namespace drm
