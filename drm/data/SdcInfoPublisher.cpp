#include "drm/data/SdcInfoPublisher.h"

#include <cmath>
#include <cstdio>

namespace drm {

namespace {

// ES 201 980 other-service frequency codes of the FM bands: 87.5-108 MHz (systems 3-5) and
// 76-90 MHz (systems 6-8) in 100 kHz steps.
std::int32_t FmKhz(std::uint32_t value, std::int32_t base, std::uint32_t maxCode) {
  return value <= maxCode ? base + 100 * static_cast<std::int32_t>(value) : 0;
}

std::string FmText(std::int32_t khz) {
  if (khz == 0) return "unknown";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MHz", khz / 1000.0);
  return buf;
}

// DAB band III channels 5A..13F from the entity-11 code.
std::string DabChannelText(std::uint16_t value) {
  const int c = value & 0xFF;
  char buf[32];
  if (c >= 64 && c <= 95) {
    std::snprintf(buf, sizeof buf, "DAB %d%c", (c - 64) / 4 + 5, 'A' + (c - 64) % 4);
    return buf;
  }
  if (c >= 96 && c <= 101) {
    std::snprintf(buf, sizeof buf, "DAB 13%c", 'A' + (c - 96));
    return buf;
  }
  return "unknown";
}

}  // namespace

std::int32_t AfFrequencyKhz(const AfFrequencyCode& code) {
  return code.multiplier == 1 ? code.value * 10 : code.value;
}

std::int32_t OtherServiceFrequencyKhz(std::uint8_t systemId, const AfFrequencyCode& code) {
  switch (systemId) {
    case 0: return AfFrequencyKhz(code);
    case 1:
    case 2: return code.value;
    case 3:
    case 4:
    case 5: return FmKhz(code.value, 87500, 204);
    case 6:
    case 7:
    case 8: return FmKhz(code.value, 76000, 140);
    default: return 0;
  }
}

std::string FormatFrequency(std::uint32_t khz) {
  char buf[48];
  if (khz < 30000) {
    std::snprintf(buf, sizeof buf, "%u kHz", khz);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f MHz", khz / 1000.0);
  }
  return buf;
}

std::string FormatAfFrequency(std::uint8_t systemId, const AfFrequencyCode& code) {
  switch (systemId) {
    case 0:
    case 1:
    case 2: return FormatFrequency(static_cast<std::uint32_t>(OtherServiceFrequencyKhz(systemId, code)));
    case 3: case 4: case 5: case 6: case 7: case 8:
      return FmText(OtherServiceFrequencyKhz(systemId, code));
    case 9:
    case 10:
    case 11: return DabChannelText(code.value);
    default: return FormatFrequency(0);
  }
}

std::string FormatServiceId(std::uint8_t systemId, std::uint32_t id) {
  const int width = (systemId == 4 || systemId == 7 || systemId == 10) ? 4 : systemId == 11 ? 8 : 6;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", width, id);
  return buf;
}

const char* OtherServiceSystemName(std::uint8_t systemId) {
  switch (systemId) {
    case 0: return "DRM";
    case 1: return "AM+AMSS";
    case 2: return "AM";
    case 3:
    case 4:
    case 6:
    case 7: return "FM-RDS";
    case 5:
    case 8: return "FM";
    case 9:
    case 10: return "DAB";
    case 11: return "DAB data";
    default: return "unknown";
  }
}

AfSnapshot BuildAfSnapshot(const SdcInfo& s, const ReceiverPosition& p) {
  AfSnapshot out;
  out.context = s.context;
  out.position = p;

  for (const auto& a : s.announcements) {
    // Entries not received within the last 8 blocks have aged out.
    if (s.blocksSinceIndex >= a.lastSeenBlock && s.blocksSinceIndex - a.lastSeenBlock >= 8) continue;
    out.announcements.push_back(a);
  }
  for (const auto& l : s.afLists) {
    const int v = SdcInfoStore::CheckRegion(s.context, l.flags.regionId, l.flags.scheduleId, p);
    for (const auto& c : l.frequencies) {
      AfFrequencyEntry e;
      e.code = c;
      e.frequencyKhz = AfFrequencyKhz(c);
      e.frequencyText = FormatFrequency(static_cast<std::uint32_t>(e.frequencyKhz));
      e.list = l.flags;
      e.validity = v;
      out.afFrequencies.push_back(std::move(e));
    }
  }
  for (const auto& o : s.otherServices) {
    const OtherService& os = o.service;
    OtherServiceFrequencyEntry common;
    common.service = os;
    common.systemName = OtherServiceSystemName(os.systemId);
    if (os.hasServiceId) common.serviceIdText = FormatServiceId(os.systemId, os.otherServiceId);
    common.validity = SdcInfoStore::CheckRegion(s.context, os.regionId, os.scheduleId, p);
    auto& target = os.announcementIdFlag == 1 ? out.announcementSources : out.serviceAlternatives;
    if (o.frequencies.empty()) {
      target.push_back(common);
      continue;
    }
    for (const auto& c : o.frequencies) {
      OtherServiceFrequencyEntry e = common;
      e.hasFrequency = 1;
      e.code = c;
      e.frequencyKhz = OtherServiceFrequencyKhz(os.systemId, c);
      e.frequencyText = FormatAfFrequency(os.systemId, c);
      target.push_back(std::move(e));
    }
  }
  return out;
}

bool SdcInfoPublisher::Publish(const SdcInfo& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool rebuild = s.changeCount != lastChangeCount_ || lastChangeCount_ == 0 ||
                       (!s.announcements.empty() && s.blocksSinceIndex != lastBlockCount_) ||
                       s.context.time.mjd != snapshot_.context.time.mjd ||
                       s.context.time.utcHour != snapshot_.context.time.utcHour ||
                       s.context.time.utcMinute != snapshot_.context.time.utcMinute ||
                       s.context.time.timeValid != snapshot_.context.time.timeValid;
  if (!rebuild) return false;
  lastChangeCount_ = s.changeCount;
  lastBlockCount_ = s.blocksSinceIndex;
  snapshot_ = BuildAfSnapshot(s, position_);
  ++revision_;
  snapshot_.revision = revision_;
  return true;
}

std::uint64_t SdcInfoPublisher::GetRevision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revision_;
}

AfSnapshot SdcInfoPublisher::GetSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

AfSnapshot AfSnapshotHolder::Refresh(const SdcInfoPublisher& publisher) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t revision = publisher.GetRevision();
  if (revision != lastRevision_) {
    snapshot_ = publisher.GetSnapshot();
    lastRevision_ = revision;
    const AfSnapshot& s = snapshot_;
    hasContent_ = !s.afFrequencies.empty() || !s.serviceAlternatives.empty() || !s.announcementSources.empty() ||
                  !s.announcements.empty();
  }
  return snapshot_;
}

AfSnapshot AfSnapshotHolder::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

std::uint64_t AfSnapshotHolder::LastRevision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRevision_;
}

bool AfSnapshotHolder::HasContent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasContent_;
}

void SdcInfoPublisher::SetReceiverPosition(const ReceiverPosition& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (positionKnown_ == 1 && p.valid == position_.valid &&
      std::fabs(p.latitude - position_.latitude) < 0.01 &&
      std::fabs(p.longitude - position_.longitude) < 0.01) {
    return;
  }
  position_ = p;
  positionKnown_ = 1;
  lastChangeCount_ = 0;  // forces a rebuild at the next publish
}

}  // namespace drm
