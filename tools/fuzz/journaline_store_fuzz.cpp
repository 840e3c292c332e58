// Fuzz target of the Journaline store: the input is a sequence of data groups, each led by a
// 2-byte header: 13 bits of length and 3 flag bits. Unless flag 1 is set the group gets header
// byte 0x40 and a valid CRC, so most groups reach the object checks; flag 2 forces an object type
// 1 to 4; flag 4 makes the group a compressed object (compression code 0x08). After every group
// the store keeps its limit, and at the end the page of every stored id is built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drm/data/JournalineStore.h"
#include "tools/fuzz/FuzzGroups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drm::JournalineStore store;
  std::size_t pos = 0;
  std::vector<std::uint8_t> g;
  std::int64_t t = 0;
  unsigned flags = 0;
  while (mivo::fuzz::NextGroup(data, size, pos, g, flags)) {
    if ((flags & 2) && g.size() >= 5) g[4] = static_cast<std::uint8_t>((((g[4] >> 5) % 4 + 1) << 5) | (g[4] & 0x1F));
    if ((flags & 4) && g.size() >= 6) {
      g[4] |= 0x08;
      g[5] = 0x08;
    }
    if (!(flags & 1) && g.size() >= 3) {
      g[0] = 0x40;
      mivo::fuzz::SetGroupCrc(g);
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
