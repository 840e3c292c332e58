#pragma once
// The front layer's output read back in tests: every whole AF packet buffered in the stream,
// parsed. A packet that does not parse is left out (the tests count what arrived).
#include <cstdint>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm::test {

inline std::vector<MdiPacketContents> DrainAfPackets(ThreadSafeStream& s) {
  std::vector<MdiPacketContents> out;
  while (s.Available() >= 10) {
    std::uint8_t head[10];
    if (!s.ReadExact(head, 10)) break;
    const std::uint32_t len = (std::uint32_t(head[2]) << 24) | (std::uint32_t(head[3]) << 16) |
                              (std::uint32_t(head[4]) << 8) | head[5];
    std::vector<std::uint8_t> pkt(head, head + 10);
    pkt.resize(12 + len);
    if (!s.ReadExact(pkt.data() + 10, len + 2)) break;
    MdiPacketContents c;
    if (ParseAfPacket(pkt.data(), pkt.size(), c) == kMdiOk) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace drm::test
