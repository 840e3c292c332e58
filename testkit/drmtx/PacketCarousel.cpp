#include "testkit/drmtx/PacketCarousel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "drm/rx/Crc.h"

namespace drm::testtx {

PacketCarousel::PacketCarousel(int dataLength) : length_(dataLength) {
  if (dataLength < 1 || dataLength > 255) throw std::invalid_argument("PacketCarousel: packet length must be 1..255");
}

void PacketCarousel::SetUnits(int packetId, std::vector<std::vector<std::uint8_t>> units) {
  if (packetId < 0 || packetId > 3) throw std::invalid_argument("PacketCarousel: packet id must be 0..3");
  units_[packetId] = std::move(units);
  next_[packetId] = 0;
}

std::vector<std::uint8_t> PacketCarousel::Packet(int id, bool first, bool last, std::span<const std::uint8_t> useful) {
  const bool padded = useful.size() < static_cast<std::size_t>(length_);
  std::vector<std::uint8_t> p(static_cast<std::size_t>(length_) + 3, 0);
  p[0] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (id << 4) | (padded ? 0x08 : 0) |
                                   continuity_[id]);
  continuity_[id] = (continuity_[id] + 1) % 8;
  // A padded packet: the first data byte counts the useful bytes that follow it.
  std::size_t at = 1;
  if (padded) p[at++] = static_cast<std::uint8_t>(useful.size());
  if (!useful.empty()) std::memcpy(p.data() + at, useful.data(), useful.size());
  const std::uint16_t crc = drm::rx::crc16(p.data(), static_cast<std::size_t>(length_) + 1);
  p[static_cast<std::size_t>(length_) + 1] = static_cast<std::uint8_t>(crc >> 8);
  p[static_cast<std::size_t>(length_) + 2] = static_cast<std::uint8_t>(crc);
  return p;
}

void PacketCarousel::QueueNextUnit() {
  for (int tries = 0; tries < 4; ++tries) {
    const int id = turn_;
    turn_ = (turn_ + 1) % 4;
    auto& list = units_[id];
    if (list.empty()) continue;
    const auto& unit = list[next_[id]];
    next_[id] = (next_[id] + 1) % list.size();
    const std::size_t L = static_cast<std::size_t>(length_);
    std::size_t pos = 0;
    do {
      // A short last piece goes into a padded packet (count byte plus at most L - 1 bytes).
      const std::size_t take = std::min(L, unit.size() - pos);
      const bool first = pos == 0;
      const bool last = pos + take >= unit.size();
      queued_.push_back(Packet(id, first, last, std::span<const std::uint8_t>(unit.data() + pos, take)));
      pos += take;
    } while (pos < unit.size());
    return;
  }
}

void PacketCarousel::Fill(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const std::size_t size = static_cast<std::size_t>(PacketBytes());
  for (std::size_t at = 0; at + size <= out.size(); at += size) {
    if (queued_.empty()) QueueNextUnit();
    std::vector<std::uint8_t> p;
    if (queued_.empty()) {
      p = Packet(0, true, true, {});  // padding: first and last with no useful byte
    } else {
      p = std::move(queued_.front());
      queued_.pop_front();
    }
    std::memcpy(out.data() + at, p.data(), size);
  }
}

}  // namespace drm::testtx
