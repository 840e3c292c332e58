// Fuzz target of the Journaline store: the input is a sequence of data groups, each led by a
// 2-byte header: 13 bits of length and 3 flag bits. Unless flag 1 is set the group gets header
// byte 0x40 and a valid CRC, so most groups reach the object checks; flag 2 forces an object type
// 1 to 4; flag 4 makes the group a compressed object (compression code 0x08). After every group
// the store keeps its limit, and at the end the page of every stored id is built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drm/data/JournalineStore.h"
#include "drm/rx/Crc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drm::JournalineStore store;
  std::size_t pos = 0;
  std::vector<std::uint8_t> g;
  std::int64_t t = 0;
  while (pos + 2 <= size) {
    const unsigned head = (data[pos] << 8) | data[pos + 1];
    pos += 2;
    const std::size_t n = std::min<std::size_t>(head >> 3, size - pos);
    g.assign(data + pos, data + pos + n);
    pos += n;
    const unsigned flags = head & 7;
    if ((flags & 2) && g.size() >= 5) g[4] = static_cast<std::uint8_t>((((g[4] >> 5) % 4 + 1) << 5) | (g[4] & 0x1F));
    if ((flags & 4) && g.size() >= 6) {
      g[4] |= 0x08;
      g[5] = 0x08;
    }
    if (!(flags & 1) && g.size() >= 3) {
      g[0] = 0x40;
      const std::uint16_t crc = drm::rx::crc16(g.data(), g.size() - 2);
      g[g.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
      g[g.size() - 1] = static_cast<std::uint8_t>(crc);
    }
    store.AddDataGroup(g.empty() ? nullptr : g.data(), g.size(), t++ / 3);
    if (store.size() > drm::JournalineStore::kMaxObjects) std::abort();
  }
  for (std::uint16_t id : store.ObjectIds()) {
    const drm::JournalinePage p = store.GetPage(id);
    for (const auto& it : p.items)
      if (it.link < -2 || it.link > 0xFFFF) std::abort();
  }
  if (store.wanted().size() > drm::JournalineStore::kMaxObjects) std::abort();
  return 0;
}
