#pragma once
// Test-side writer of DRM packet-mode data (ETSI ES 201 980), independent of the demultiplexer.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "drm/rx/Crc.h"

namespace drm::test {

// Packets as ETSI ES 201 980 packet mode lays them out: header (first, last, packet id,
// padding flag, continuity index), L data bytes, CRC-16 over header and data.
struct PacketWriter {
  int L;
  int continuity[4] = {0, 0, 0, 0};
  std::vector<std::uint8_t> Packet(int id, bool first, bool last, const std::vector<std::uint8_t>& useful) {
    const bool padded = static_cast<int>(useful.size()) < L;
    std::vector<std::uint8_t> p;
    p.push_back(static_cast<std::uint8_t>((first << 7) | (last << 6) | (id << 4) | (padded << 3) | continuity[id]));
    continuity[id] = (continuity[id] + 1) % 8;
    if (padded) p.push_back(static_cast<std::uint8_t>(useful.size()));
    p.insert(p.end(), useful.begin(), useful.end());
    p.resize(static_cast<std::size_t>(L + 1), 0);
    const std::uint16_t crc = drm::rx::crc16(p.data(), p.size());
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    p.push_back(static_cast<std::uint8_t>(crc));
    return p;
  }
  // A whole data unit as consecutive packets.
  std::vector<std::uint8_t> Unit(int id, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    do {
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(L), data.size() - pos);
      const bool first = pos == 0;
      const bool last = pos + take >= data.size();
      std::vector<std::uint8_t> chunk(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + take));
      // A last packet shorter than L is padded: its count byte fits since take < L.
      const std::vector<std::uint8_t> pk = Packet(id, first, last, chunk);
      out.insert(out.end(), pk.begin(), pk.end());
      pos += take;
    } while (pos < data.size());
    return out;
  }
};

}  // namespace drm::test
