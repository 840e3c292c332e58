#pragma once
// Store of the SDC's alternative-frequency signalling of one receive chain (ETSI ES 201 980 data
// entities 3, 4, 6, 7, 8, 11 and 13), with the AFS-index bookkeeping and quality counters.
//
// Written entity by entity by the SDC application, reset by the FAC application when a signalled
// reconfiguration takes effect, copied after every good SDC block for the publisher. One mutex
// guards everything; the two checks work on a copy without locking.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "common/Clock.h"
#include "drm/service/SdcInfoSink.h"

namespace drm {

struct ReceiverPosition {
  std::uint8_t valid = 0;
  double latitude = 0.0;   // degrees, north positive
  double longitude = 0.0;  // degrees, east positive
};

// The part of the store's content that every snapshot carries as it is: the AFS-index
// bookkeeping, the SDC time and the schedules and areas the entries are judged against, and the
// quality counters.
struct SdcAfContext {
  std::int32_t afsIndex = -1;
  std::uint8_t afsComplete = 0;
  SdcTimeAndDate time;
  std::map<std::uint8_t, std::vector<AfScheduleEntry>> schedules;
  std::map<std::uint8_t, std::vector<AfRegionArea>> regions;
  SdcInfoCounters counters;
};

// The store's content as SdcInfoStore::Copy returns it.
struct SdcInfo {
  SdcAfContext context;
  std::uint64_t blocksSinceIndex = 0;
  std::uint64_t changeCount = 0;
  std::vector<AfListEntry> afLists;
  std::vector<OtherServiceEntry> otherServices;
  std::vector<AfAnnouncementEntry> announcements;
  // Entries refused because a kind reached its cap (hostile or broken SDC); survives Reset.
  std::int32_t droppedEntries = 0;
};

class SdcInfoStore final : public SdcInfoSink {
 public:
  // Caps on what broadcast data can make the store hold. A real multiplex signals a few dozen
  // entries per kind; these are far above that and bound memory under a hostile SDC.
  static constexpr std::size_t kMaxAfLists = 512;
  static constexpr std::size_t kMaxFrequenciesPerEntry = 256;
  static constexpr std::size_t kMaxEntriesPerId = 64;  // schedules or areas under one id
  static constexpr std::size_t kMaxOtherServices = 512;
  static constexpr std::size_t kMaxAnnouncements = 128;

  SdcInfoStore();
  explicit SdcInfoStore(mivo::Clock& clock);
  SdcInfoStore(const SdcInfoStore&) = delete;
  SdcInfoStore& operator=(const SdcInfoStore&) = delete;

  void SetClock(mivo::Clock& clock) override;

  void NoteAfsIndex(std::int32_t index) override;
  // Returns true when the flag flipped and the kind was cleared.
  bool SetVersion(int kind, std::uint8_t versionFlag) override;
  void AddAfList(const AfListEntry& entry) override;
  void AddSchedule(std::uint8_t scheduleId, const AfScheduleEntry& entry) override;
  void AddRegion(std::uint8_t regionId, const AfRegionArea& area) override;
  void AddOtherService(const OtherServiceEntry& entry) override;
  // lastSeenBlock of the argument is ignored.
  void AddAnnouncement(const AfAnnouncementEntry& entry) override;
  void SetTimeAndDate(const SdcTimeAndDate& time) override;
  void CountMalformedEntity() override;
  void CountAfFlagConflict() override;
  void CountEmptyAnnouncement() override;
  void Reset(bool reconfiguration) override;
  SdcInfo Copy() const;
  std::uint8_t VersionByte(int kind) const;

  // 1 active now, 0 not active, -1 unknown. On a copy, no lock.
  static int CheckSchedule(const SdcAfContext& context, std::uint8_t scheduleId);
  // 1 valid here and now, 0 not valid, -1 unknown.
  static int CheckRegion(const SdcAfContext& context, std::uint8_t regionId, std::uint8_t scheduleId,
                         const ReceiverPosition& position);

 private:
  void ClearType(int kind);  // lock held
  bool RoomFor(std::size_t size, std::size_t cap);  // lock held
  bool AddAnnouncementLocked(const AfAnnouncementEntry& entry);  // false when full
  static void LogFull(const char* what, std::size_t cap);

  mutable std::mutex mutex_;
  mivo::Clock* clock_;
  SdcInfo info_;
  std::uint8_t versions_[kNumKinds];
};

}  // namespace drm
