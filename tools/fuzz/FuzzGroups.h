#pragma once
// Framing shared by the fuzz targets that take a sequence of MSC data groups: each group is led
// by a 2-byte header of 13 bits of length and 3 flag bits that the target gives its own meaning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/Crc.h"

namespace mivo::fuzz {

// The next group of `data` into `g` and its flags; false at the end of the input.
inline bool NextGroup(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::vector<std::uint8_t>& g,
                      unsigned& flags) {
  if (pos + 2 > size) return false;
  const unsigned head = (data[pos] << 8) | data[pos + 1];
  pos += 2;
  const std::size_t n = std::min<std::size_t>(head >> 3, size - pos);
  g.assign(data + pos, data + pos + n);
  pos += n;
  flags = head & 7;
  return true;
}

// Overwrites the last two bytes with the data-group CRC of the rest (ETSI EN 300 401, 5.3.3.4).
inline void SetGroupCrc(std::vector<std::uint8_t>& g) {
  if (g.size() < 2) return;
  const std::uint16_t crc = drm::rx::crc16(g.data(), g.size() - 2);
  g[g.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  g[g.size() - 1] = static_cast<std::uint8_t>(crc);
}

}  // namespace mivo::fuzz
