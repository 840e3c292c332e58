#pragma once
// Publishes copies of the SDC information store as a self-contained AfSnapshot: every frequency
// already in kHz and as display text, every entry already judged against the receiver position
// and the SDC time. The SDC decoder thread publishes after each good block; the service
// supervisor reads the revision and copies a new snapshot when it moved.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drm/data/SdcInfoStore.h"

namespace drm {

// One entity-3 frequency.
struct AfFrequencyEntry {
  AfFrequencyCode code;
  std::int32_t frequencyKhz = 0;
  std::string frequencyText;
  AfListFlags list;           // of the list it came in
  std::int32_t validity = 0;  // 1 valid, 0 not, -1 unknown
};

// One entity-11 frequency (or the entry alone when it has none).
struct OtherServiceFrequencyEntry {
  OtherService service;
  std::string systemName;
  std::string serviceIdText;  // when service.hasServiceId
  std::uint8_t hasFrequency = 0;
  AfFrequencyCode code;
  std::int32_t frequencyKhz = 0;
  std::string frequencyText;
  std::int32_t validity = 0;
};

struct AfSnapshot {
  std::uint64_t revision = 0;
  SdcAfContext context;  // the store's, as it is
  ReceiverPosition position;
  std::vector<AfFrequencyEntry> afFrequencies;
  std::vector<OtherServiceFrequencyEntry> serviceAlternatives;
  std::vector<OtherServiceFrequencyEntry> announcementSources;
  std::vector<AfAnnouncementEntry> announcements;  // those not yet aged out
};

class SdcInfoPublisher {
 public:
  SdcInfoPublisher() = default;
  SdcInfoPublisher(const SdcInfoPublisher&) = delete;
  SdcInfoPublisher& operator=(const SdcInfoPublisher&) = delete;

  // Rebuilds the snapshot when the copy shows something new; true when rebuilt.
  bool Publish(const SdcInfo& copy);
  std::uint64_t GetRevision() const;
  AfSnapshot GetSnapshot() const;
  void SetReceiverPosition(const ReceiverPosition& position);

 private:
  mutable std::mutex mutex_;
  AfSnapshot snapshot_;
  ReceiverPosition position_;
  std::uint64_t lastChangeCount_ = 0;
  std::uint64_t lastBlockCount_ = 0;
  std::uint8_t positionKnown_ = 0;
  std::uint64_t revision_ = 0;
};

// The supervisor's copy of the latest snapshot, kept by the application back end so that it
// outlives a run; any thread may read it.
class AfSnapshotHolder {
 public:
  // The copy, taken again from the publisher first when its revision moved.
  AfSnapshot Refresh(const SdcInfoPublisher& publisher);
  AfSnapshot Snapshot() const;
  std::uint64_t LastRevision() const;
  // The copy holds alternative frequencies, other services or announcements.
  bool HasContent() const;

 private:
  mutable std::mutex mutex_;
  AfSnapshot snapshot_;
  std::uint64_t lastRevision_ = 0;
  bool hasContent_ = false;
};

AfSnapshot BuildAfSnapshot(const SdcInfo& info, const ReceiverPosition& position);
std::int32_t AfFrequencyKhz(const AfFrequencyCode& code);
std::int32_t OtherServiceFrequencyKhz(std::uint8_t systemId, const AfFrequencyCode& code);
std::string FormatFrequency(std::uint32_t khz);
std::string FormatAfFrequency(std::uint8_t systemId, const AfFrequencyCode& code);
std::string FormatServiceId(std::uint8_t systemId, std::uint32_t id);
const char* OtherServiceSystemName(std::uint8_t systemId);

}  // namespace drm
