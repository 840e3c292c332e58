// Fuzz target of the MOT decoder (export off): the input is a sequence of data groups, each led
// by a 2-byte header: 13 bits of length and 3 flag bits. Flag 1 makes the group's CRC valid (and
// sets its CRC flag), so random groups reach the segment store; flag 2 forces the segment,
// user-access and transport-id fields of a type 3, 4 or 6 group; flag 4 sets SegmentSize to the
// bytes that follow. After every group the byte budget and its accounting must hold.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drm/data/MotDecoder.h"
#include "tools/fuzz/FuzzGroups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drm::MotDecoder decoder("");
  std::size_t pos = 0;
  std::vector<std::uint8_t> g;
  unsigned flags = 0;
  while (mivo::fuzz::NextGroup(data, size, pos, g, flags)) {
    if ((flags & 2) && g.size() >= 9) {
      static const std::uint8_t kTypes[3] = {3, 4, 6};
      g[0] = static_cast<std::uint8_t>(0x30 | (g[0] & 0x40) | kTypes[g[0] % 3]);  // no extension field
      g[4] = static_cast<std::uint8_t>((g[4] & 0xE0) | 0x12);  // transport id, LengthIndicator 2
    }
    if ((flags & 4) && g.size() >= 9) {
      const std::size_t seg = g.size() - 9 - ((g[0] & 0x40) ? 2 : 0);
      g[7] = static_cast<std::uint8_t>((g[7] & 0xE0) | ((seg >> 8) & 0x1F));
      g[8] = static_cast<std::uint8_t>(seg);
    }
    if ((flags & 1) && g.size() >= 3) {
      g[0] |= 0x40;
      mivo::fuzz::SetGroupCrc(g);
    }
    decoder.AddDataGroup(g.data(), g.size());
    if (decoder.BytesUsed() > drm::MotDecoder::kByteBudget || decoder.BytesUsed() != decoder.RecountedBytes())
      std::abort();
    if (decoder.QueueSize() > drm::MotDecoder::kMaxQueue || decoder.TrackedCount() > drm::MotDecoder::kMaxTracked)
      std::abort();
  }
  drm::MotObject o;
  while (decoder.TakeNextObject(o)) {
    if (!o.valid || o.body.size() > drm::MotDecoder::kBodyLimit) std::abort();
    o = drm::MotObject{};
  }
  return 0;
}
