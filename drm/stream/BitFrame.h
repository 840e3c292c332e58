#pragma once
// Bit-count framing of FAC blocks, SDC blocks and MSC stream frames inside the receive chain:
// a 32-bit big-endian count of bits, then ceil(count / 8) bytes holding the bits most
// significant bit first, the unused low bits of the last byte 0.
//
// The writer stores count and payload with one all-or-nothing write, so a full stream loses
// whole frames and the reader never falls out of step. In an MSC stream a frame of 0 bits stands
// for one the receiver lost (the MDI processor writes one per frame the frame count skipped). The reader checks the count before it
// touches the payload: a damaged or oversized count never becomes a huge allocation.
#include <cstdint>
#include <span>
#include <vector>

#include "drm/stream/ThreadSafeStream.h"

namespace drm {

// Largest bit count the chain frames; the MDI parser skips larger items, so a count above it
// can only come from damage.
inline constexpr std::uint32_t kMaxFramedBits = 1u << 20;

constexpr std::uint64_t BitFrameBytes(std::uint32_t bitCount) {
  return (static_cast<std::uint64_t>(bitCount) + 7) / 8;
}

// Writes one frame: `packed` must hold BitFrameBytes(bitCount) bytes. False when it did not fit
// or the stream is finished (nothing written; the stream counts the drop).
bool WriteBitFrame(ThreadSafeStream& stream, std::uint32_t bitCount,
                   std::span<const std::uint8_t> packed);

enum class BitFrameStatus {
  kOk,           // bitCount and packed hold the frame
  kEndOfStream,  // the stream ended (finished and empty) before a whole frame arrived
  kTooLong,      // bitCount > maxBits: the payload was read and discarded, the stream stays in step
  kDesync,       // bitCount > kMaxFramedBits: nothing past the count was read
};

// Reads one frame. bitCount is set whenever the 4 count bytes arrived (also for kTooLong and
// kDesync, so the caller can name the value in its message); packed holds the payload only for
// kOk. Reader-specific lower limits are the caller's.
BitFrameStatus ReadBitFrame(ThreadSafeStream& stream, std::uint32_t maxBits,
                            std::uint32_t& bitCount, std::vector<std::uint8_t>& packed);

}  // namespace drm
