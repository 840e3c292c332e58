#include "drm/data/SdcInfoStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/Log.h"

namespace drm {

namespace {

bool SameList(const AfListEntry& a, const AfListEntry& b) {
  // The conflict mark is derived from the flags, so it is not compared.
  const AfListFlags& x = a.flags;
  const AfListFlags& y = b.flags;
  return x.synchronousMultiplex == y.synchronousMultiplex && x.layer == y.layer &&
         x.serviceRestriction == y.serviceRestriction && x.shortIdFlags == y.shortIdFlags &&
         x.regionId == y.regionId && x.scheduleId == y.scheduleId && a.frequencies == b.frequencies;
}

mivo::RepeatCounter& CapCounter() {
  static mivo::RepeatCounter counter;
  return counter;
}

}  // namespace

SdcInfoStore::SdcInfoStore() : SdcInfoStore(mivo::Clock::System()) {}

SdcInfoStore::SdcInfoStore(mivo::Clock& clock) : clock_(&clock) {
  std::memset(versions_, 0xFF, sizeof versions_);
}

void SdcInfoStore::SetClock(mivo::Clock& clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = &clock;
}

bool SdcInfoStore::RoomFor(std::size_t size, std::size_t cap) {
  if (size < cap) return true;
  ++info_.droppedEntries;
  return false;
}

// Logged after the store's mutex is released.
void SdcInfoStore::LogFull(const char* what, std::size_t cap) {
  if (CapCounter().Tick()) {
    mivo::Warnf("SDC Decoder", "alternative-frequency store: %s full (%zu), entry dropped (#%llu)",
               what, cap, static_cast<unsigned long long>(CapCounter().Count()));
  }
}

void SdcInfoStore::NoteAfsIndex(std::int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index != info_.context.afsIndex) {
    ++info_.changeCount;
    info_.context.afsIndex = index;
    info_.blocksSinceIndex = 0;
    info_.context.afsComplete = 0;
  }
  ++info_.blocksSinceIndex;
  if (info_.context.afsComplete == 0 && index >= 0 &&
      info_.blocksSinceIndex >= static_cast<std::uint64_t>(index) + 1) {
    info_.context.afsComplete = 1;
    ++info_.changeCount;
  }
}

bool SdcInfoStore::SetVersion(int kind, std::uint8_t versionFlag) {
  if (kind < 0 || kind >= kNumKinds) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (versions_[kind] == 0xFF) {
    versions_[kind] = versionFlag;
    return false;
  }
  if (versions_[kind] == versionFlag) return false;
  versions_[kind] = versionFlag;
  ClearType(kind);
  ++info_.context.counters.versionChanges;
  ++info_.changeCount;
  return true;
}

void SdcInfoStore::ClearType(int kind) {
  auto dropAreas = [this](std::uint8_t detailed) {
    for (auto it = info_.context.regions.begin(); it != info_.context.regions.end();) {
      auto& v = it->second;
      v.erase(std::remove_if(v.begin(), v.end(),
                             [detailed](const AfRegionArea& a) { return a.detailed == detailed; }),
              v.end());
      it = v.empty() ? info_.context.regions.erase(it) : std::next(it);
    }
  };
  switch (kind) {
    case kAfLists: info_.afLists.clear(); break;
    case kSchedules: info_.context.schedules.clear(); break;
    case kAnnouncements: info_.announcements.clear(); break;
    case kRegions7: dropAreas(0); break;
    case kOtherServices: info_.otherServices.clear(); break;
    case kRegions13: dropAreas(1); break;
    default: break;
  }
}

void SdcInfoStore::AddAfList(const AfListEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : info_.afLists) {
      if (SameList(e, entry)) return;
    }
    if (RoomFor(info_.afLists.size(), kMaxAfLists)) {
      info_.afLists.push_back(entry);
      if (info_.afLists.back().frequencies.size() > kMaxFrequenciesPerEntry) {
        info_.afLists.back().frequencies.resize(kMaxFrequenciesPerEntry);
      }
      ++info_.changeCount;
      return;
    }
  }
  LogFull("AF lists", kMaxAfLists);
}

void SdcInfoStore::AddSchedule(std::uint8_t scheduleId, const AfScheduleEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = info_.context.schedules[scheduleId];
    if (std::find(list.begin(), list.end(), entry) != list.end()) return;
    if (RoomFor(list.size(), kMaxEntriesPerId)) {
      list.push_back(entry);
      ++info_.changeCount;
      return;
    }
  }
  LogFull("schedules", kMaxEntriesPerId);
}

void SdcInfoStore::AddRegion(std::uint8_t regionId, const AfRegionArea& area) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = info_.context.regions[regionId];
    if (std::find(list.begin(), list.end(), area) != list.end()) return;
    if (RoomFor(list.size(), kMaxEntriesPerId)) {
      list.push_back(area);
      ++info_.changeCount;
      return;
    }
  }
  LogFull("regions", kMaxEntriesPerId);
}

void SdcInfoStore::AddOtherService(const OtherServiceEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(info_.otherServices.begin(), info_.otherServices.end(), entry) !=
        info_.otherServices.end()) {
      return;
    }
    if (RoomFor(info_.otherServices.size(), kMaxOtherServices)) {
      info_.otherServices.push_back(entry);
      if (info_.otherServices.back().frequencies.size() > kMaxFrequenciesPerEntry) {
        info_.otherServices.back().frequencies.resize(kMaxFrequenciesPerEntry);
      }
      ++info_.changeCount;
      return;
    }
  }
  LogFull("other services", kMaxOtherServices);
}

void SdcInfoStore::AddAnnouncement(const AfAnnouncementEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (AddAnnouncementLocked(entry)) return;
  }
  LogFull("announcements", kMaxAnnouncements);
}

bool SdcInfoStore::AddAnnouncementLocked(const AfAnnouncementEntry& entry) {
  for (auto& e : info_.announcements) {
    if (e.shortIdFlags == entry.shortIdFlags && e.otherService == entry.otherService &&
        e.shortId == entry.shortId && e.announcementId == entry.announcementId &&
        e.supportFlags == entry.supportFlags) {
      e.lastSeenBlock = info_.blocksSinceIndex;
      if (e.switchingFlags != entry.switchingFlags) {
        e.switchingFlags = entry.switchingFlags;
        ++info_.changeCount;
      }
      return true;
    }
  }
  if (!RoomFor(info_.announcements.size(), kMaxAnnouncements)) return false;
  AfAnnouncementEntry e = entry;
  e.lastSeenBlock = info_.blocksSinceIndex;
  info_.announcements.push_back(e);
  ++info_.changeCount;
  return true;
}

void SdcInfoStore::SetTimeAndDate(const SdcTimeAndDate& time) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool becameValid = info_.context.time.timeValid == 0 && time.timeValid != 0;
  info_.context.time = time;
  info_.context.time.receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              clock_->Now().time_since_epoch())
                              .count();
  if (becameValid) ++info_.changeCount;
}

void SdcInfoStore::CountMalformedEntity() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++info_.context.counters.malformedEntities;
}

void SdcInfoStore::CountAfFlagConflict() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++info_.context.counters.flagConflicts;
}

void SdcInfoStore::CountEmptyAnnouncement() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++info_.context.counters.emptyAnnouncements;
}

void SdcInfoStore::Reset(bool reconfiguration) {
  std::lock_guard<std::mutex> lock(mutex_);
  SdcInfo fresh;
  fresh.context.counters = info_.context.counters;
  if (reconfiguration) ++fresh.context.counters.reconfigurations;
  fresh.droppedEntries = info_.droppedEntries;
  info_ = std::move(fresh);
  std::memset(versions_, 0xFF, sizeof versions_);
  ++info_.changeCount;  // never 0 after a reset, so the publisher sees the emptied store
}

SdcInfo SdcInfoStore::Copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

std::uint8_t SdcInfoStore::VersionByte(int kind) const {
  if (kind < 0 || kind >= kNumKinds) return 0xFF;
  std::lock_guard<std::mutex> lock(mutex_);
  return versions_[kind];
}

int SdcInfoStore::CheckSchedule(const SdcAfContext& context, std::uint8_t scheduleId) {
  if (scheduleId == 0) return 1;
  if (context.time.timeValid == 0) return -1;
  auto it = context.schedules.find(scheduleId);
  if (it == context.schedules.end()) return -1;
  // MJD 0 (17 Nov 1858) was a Wednesday, so (mjd + 2) mod 7 counts Monday as 0.
  const std::int64_t now = static_cast<std::int64_t>((context.time.mjd + 2) % 7) * 1440 +
                           context.time.utcHour * 60 + context.time.utcMinute;
  for (const auto& e : it->second) {
    for (int d = 0; d < 7; ++d) {
      if (((e.dayCode >> (6 - d)) & 1) == 0) continue;
      const std::int64_t begin = static_cast<std::int64_t>(d) * 1440 + e.startMinute;
      const std::int64_t end = begin + e.durationMinutes;
      if ((begin <= now && now <= end) || (end > 10080 && now < end - 10080)) return 1;
    }
  }
  return 0;
}

int SdcInfoStore::CheckRegion(const SdcAfContext& context, std::uint8_t regionId,
                              std::uint8_t scheduleId, const ReceiverPosition& position) {
  const int t = CheckSchedule(context, scheduleId);
  int a = 1;  // -1 unknown
  if (regionId != 0) {
    auto it = context.regions.find(regionId);
    if (it == context.regions.end() || it->second.empty() || position.valid == 0) {
      a = -1;
    } else {
      const long lat = std::lround(position.latitude * 16.0);
      const long lon = std::lround(position.longitude * 16.0);
      a = 0;
      for (const auto& ar : it->second) {
        const long east = static_cast<long>(ar.longitude) + ar.longitudeExtent;
        const bool latIn = ar.latitude <= lat && lat <= static_cast<long>(ar.latitude) + ar.latitudeExtent;
        const bool lonIn = (ar.longitude <= lon && lon <= east) ||
                           (east >= 2880 && lon <= east - 5760);  // wraps past 180 degrees east
        if (latIn && lonIn) {
          a = 1;
          break;
        }
      }
    }
  }
  if (t == 0 || a == 0) return 0;
  if (t == -1 || a == -1) return -1;
  return 1;
}

}  // namespace drm
