#include "drm/data/PacketDemux.h"

#include <algorithm>

#include "drm/rx/Crc.h"

namespace drm {

namespace {
bool UsableLength(std::int32_t l) { return l >= 1 && l <= 255; }
}  // namespace

void PacketDemux::SetRouting(const std::vector<DemuxComponent>& components) {
  kinds_.fill(ApplicationKind::None);
  for (const DemuxComponent& c : components) {
    if (c.packetId < 0 || c.packetId > 3) continue;
    ApplicationKind k = ApplicationKind::None;
    if (c.userApplicationType == emergencyType_) {
      k = ApplicationKind::EmergencyBroadcast;
    } else if (c.applicationDomain == 1) {
      switch (c.userApplicationType) {
        case 2: k = ApplicationKind::MotSlideshow; break;
        case 3: k = ApplicationKind::MotBroadcastWebsite; break;
        case 7: k = spiEnabled_ ? ApplicationKind::Spi : ApplicationKind::None; break;
        case 0x44A: k = ApplicationKind::Journaline; break;
        default: break;
      }
    }
    kinds_[static_cast<std::size_t>(c.packetId)] = k;
  }
}

bool PacketDemux::Configure(const std::vector<DemuxComponent>& components) {
  SetRouting(components);
  if (std::all_of(kinds_.begin(), kinds_.end(), [](ApplicationKind k) { return k == ApplicationKind::None; }))
    return false;
  for (const DemuxComponent& c : components) {
    if (!UsableLength(c.packetLength)) continue;
    length_ = c.packetLength;
    Reset();
    for (auto& a : assembly_) a.lastContinuity = 0;
    configured_ = true;
    return true;
  }
  return false;
}

bool PacketDemux::Reconfigure(const std::vector<DemuxComponent>& components) {
  SetRouting(components);
  for (const DemuxComponent& c : components) {
    if (!UsableLength(c.packetLength)) continue;
    if (c.packetLength != length_) {
      length_ = c.packetLength;
      return true;
    }
    return false;
  }
  return false;
}

void PacketDemux::Reset() {
  for (auto& a : assembly_) {
    a.buffer.clear();
    a.inProgress = false;
    a.complete = false;
  }
}

DemuxResult PacketDemux::Process(const std::uint8_t* data, std::size_t n, std::vector<DataUnit>& units) {
  DemuxResult r;
  if (!configured_ || !UsableLength(length_)) return r;
  const std::int32_t s = length_ + 3;
  if (s != appliedPacketSize_) {
    Reset();
    for (auto& a : assembly_) a.lastContinuity = 0;
    appliedPacketSize_ = s;
  }
  const std::size_t k = n / static_cast<std::size_t>(s);
  if (k == 0) {
    r.tooShort = n > 0;
    return r;
  }
  const auto L = static_cast<std::size_t>(length_);
  for (std::size_t p = 0; p < k; ++p) {
    const std::uint8_t* pkt = data + p * static_cast<std::size_t>(s);
    r.packets += 1;
    const std::uint16_t crc = drm::rx::crc16(pkt, L + 1);
    if (crc != static_cast<std::uint16_t>((pkt[L + 1] << 8) | pkt[L + 2])) {
      r.crcErrors += 1;
      continue;
    }
    const bool first = pkt[0] & 0x80;
    const bool last = pkt[0] & 0x40;
    const std::size_t id = (pkt[0] >> 4) & 3;
    const bool padded = pkt[0] & 0x08;
    const std::int32_t ci = pkt[0] & 7;
    Assembly& a = assembly_[id];
    if ((a.lastContinuity + 1) % 8 != ci) a.inProgress = false;
    a.lastContinuity = ci;
    if (first) {
      a.buffer.clear();
      a.complete = false;
      a.inProgress = true;
    }
    if (last && a.inProgress) a.complete = true;
    const std::uint8_t* useful = pkt + 1;
    std::size_t count = L;
    if (padded) {
      const std::size_t u = pkt[1];
      // The count byte takes one byte of the data field: more than L - 1 useful bytes would
      // read the CRC as data.
      if (u + 1 > L) {
        a.inProgress = false;
        a.complete = false;
        continue;
      }
      if (first && last && u == 0) {
        a.complete = false;
        continue;
      }
      useful = pkt + 2;
      count = u;
    }
    if (kinds_[id] == ApplicationKind::None) continue;
    // A unit already abandoned (continuity gap) collects nothing until its next first packet.
    if (!a.inProgress && !a.complete) continue;
    a.buffer.insert(a.buffer.end(), useful, useful + count);
    if (a.buffer.size() > kMaxDataUnit) {
      a.buffer.clear();
      a.inProgress = false;
      a.complete = false;
    } else if (a.complete) {
      units.push_back(DataUnit{static_cast<std::int32_t>(id), kinds_[id], std::move(a.buffer)});
      a.buffer.clear();
      r.dataUnits += 1;
      a.inProgress = false;
      a.complete = false;
    }
  }
  if (r.crcErrors == r.packets) {
    if (++allFailedFrames_ >= 3) {
      r.allFailed = true;
      allFailedFrames_ = 0;
    }
  } else {
    allFailedFrames_ = 0;
  }
  return r;
}

bool PacketDemux::ProbeNextLength(const std::vector<DemuxComponent>& components) {
  std::vector<std::int32_t> lengths;
  for (const DemuxComponent& c : components)
    if (UsableLength(c.packetLength) && std::find(lengths.begin(), lengths.end(), c.packetLength) == lengths.end())
      lengths.push_back(c.packetLength);
  if (lengths.empty()) return false;
  std::int32_t candidate = lengths.front();
  const auto it = std::find(lengths.begin(), lengths.end(), length_);
  if (it != lengths.end() && it + 1 != lengths.end()) candidate = *(it + 1);
  if (candidate == length_) return false;
  length_ = candidate;
  return true;
}

}  // namespace drm
