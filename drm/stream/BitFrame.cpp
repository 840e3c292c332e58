#include "drm/stream/BitFrame.h"

#include <algorithm>

namespace drm {

bool WriteBitFrame(ThreadSafeStream& stream, std::uint32_t bitCount,
                   std::span<const std::uint8_t> packed) {
  if (packed.size() != BitFrameBytes(bitCount)) return false;
  const std::uint8_t head[4] = {
      static_cast<std::uint8_t>(bitCount >> 24), static_cast<std::uint8_t>(bitCount >> 16),
      static_cast<std::uint8_t>(bitCount >> 8), static_cast<std::uint8_t>(bitCount)};
  return stream.WriteAll({std::span<const std::uint8_t>(head, 4), packed});
}

BitFrameStatus ReadBitFrame(ThreadSafeStream& stream, std::uint32_t maxBits,
                            std::uint32_t& bitCount, std::vector<std::uint8_t>& packed) {
  std::uint8_t head[4];
  if (!stream.ReadExact(head, 4)) return BitFrameStatus::kEndOfStream;
  bitCount = (static_cast<std::uint32_t>(head[0]) << 24) | (static_cast<std::uint32_t>(head[1]) << 16) |
             (static_cast<std::uint32_t>(head[2]) << 8) | head[3];
  if (bitCount > kMaxFramedBits) return BitFrameStatus::kDesync;
  std::uint64_t bytes = BitFrameBytes(bitCount);
  if (bitCount > maxBits) {
    // Consume the payload in small pieces so the next count lines up.
    std::uint8_t scratch[512];
    while (bytes > 0) {
      const std::uint64_t k = std::min<std::uint64_t>(bytes, sizeof scratch);
      if (!stream.ReadExact(scratch, k)) return BitFrameStatus::kEndOfStream;
      bytes -= k;
    }
    return BitFrameStatus::kTooLong;
  }
  packed.resize(bytes);
  if (!stream.ReadExact(packed.data(), bytes)) return BitFrameStatus::kEndOfStream;
  return BitFrameStatus::kOk;
}

}  // namespace drm
