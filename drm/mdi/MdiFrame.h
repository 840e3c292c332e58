#pragma once
// MDI frames: DCP AF packets (ETSI TS 102 821) carrying a TAG packet of MDI items
// (ETSI TS 102 820), one per DRM transmission frame.
//
// AF packet, LEN + 12 bytes, numbers big-endian:
//   "AF" | LEN (4) | SEQ (2) | AR (1, 0x90: CRC present, revision 1.0) | PT "T" | TAG packet | CRC (2)
// The CRC is the DRM CRC-16 over header and payload, 0 when AR bit 7 is clear.
// TAG item: name (4 ASCII) | length in bits (4) | ceil(bits / 8) value bytes, unused low bits 0.
//
// Items written per frame, in order: "*ptr" ("DMDI" 1.0), "robm", "dlfc", "sdci" (when a stream
// has a length), "fac_", "sdc_", "str0".."str3" (those with bits).
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drm/rx/RobustnessMode.h"
#include "drm/service/MultiplexLengths.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

inline constexpr std::size_t kAfHeaderBytes = 10;
inline constexpr std::size_t kAfOverheadBytes = 12;  // header + CRC
// Items longer than this are skipped by the parser (no DRM frame comes close).
inline constexpr std::uint32_t kMaxMdiItemBits = 1u << 20;

// Appends `v` as four bytes, most significant first (every number of the AF and TAG layers).
inline void AppendBigEndianU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Packs bits given one per byte (any non-zero byte is a 1) most significant bit first; the
// unused low bits of the last byte are 0. Appends to `out`.
void PackBits(std::span<const std::uint8_t> bits, std::vector<std::uint8_t>& out);

// Appends name, the bit length as given, and every value byte. The caller keeps value.size()
// equal to ceil(bits / 8).
void AppendTagItem(std::vector<std::uint8_t>& packet, const char (&name)[5],
                   std::span<const std::uint8_t> value, std::uint32_t bits);

// Framing state of one AF output: the CRC flag and the sequence number.
class AfPacketWriter {
 public:
  explicit AfPacketWriter(bool withCrc = true) : with_crc_(withCrc) {}

  // Wraps a TAG packet into an AF packet (replacing `out`) and advances the sequence number
  // (65535 is followed by 0). A dropped packet therefore leaves a gap in the numbers.
  void Frame(std::span<const std::uint8_t> tagPacket, std::vector<std::uint8_t>& out);
  // The same in place: `packet` holds kAfHeaderBytes bytes of room, then the TAG packet; the
  // header goes into the room and the CRC after the TAG packet (no copy, no allocation once the
  // vector has grown to the largest packet).
  void FrameInPlace(std::vector<std::uint8_t>& packet);
  // Frames and appends to an open file; false with LastError() "Output file not open" or the
  // write failure.
  bool WriteToFile(std::ostream& file, std::span<const std::uint8_t> tagPacket);

  std::uint16_t Sequence() const { return sequence_; }
  bool WithCrc() const { return with_crc_; }
  const std::string& LastError() const { return last_error_; }

 private:
  bool with_crc_;
  std::uint16_t sequence_ = 0;
  std::string last_error_;
};

// The "robm" item's byte: the mode's code 0..4, and 0 (mode A) for a mode not known, which the
// item has no value for.
inline std::uint8_t RobmByte(rx::RobustnessMode m) {
  return rx::IsKnownMode(m) ? static_cast<std::uint8_t>(rx::ModeCode(m)) : 0;
}

// What one MDI frame carries. Bits one per byte.
struct MdiFrameInput {
  rx::RobustnessMode robustnessMode = rx::RobustnessMode::None;  // written as RobmByte
  std::uint32_t dlfc = 0;
  std::int32_t protectionA = 0;
  std::int32_t protectionB = 0;
  // (part-A, part-B) lengths in bytes of the streams that have one, in stream order.
  std::vector<std::pair<std::int32_t, std::int32_t>> sdci;
  std::span<const std::uint8_t> facBits;
  std::span<const std::uint8_t> sdcBits;
  std::array<std::span<const std::uint8_t>, 4> streamBits;
};

// Keeps, in stream order, the pairs with a positive part-A or part-B length.
std::vector<std::pair<std::int32_t, std::int32_t>> SdciPairs(const MultiplexLengths& mux);
// The same into `out` (replacing its contents, keeping its capacity).
void SdciPairs(const MultiplexLengths& mux, std::vector<std::pair<std::int32_t, std::int32_t>>& out);

// The MDI TAG packet of one frame (appended to `out`).
void BuildMdiTagPacket(const MdiFrameInput& frame, std::vector<std::uint8_t>& out);

// The whole AF packet into `out` (replacing its contents, keeping its capacity).
void BuildMdiPacketDcp(AfPacketWriter& writer, const MdiFrameInput& frame,
                       std::vector<std::uint8_t>& out);
// The whole AF packet, built in `scratch`, into a stream with one all-or-nothing write; false
// when it did not fit (nothing written, the stream counts the drop) or the stream is finished
// or damaged.
bool BuildMdiPacketStream(AfPacketWriter& writer, const MdiFrameInput& frame,
                          ThreadSafeStream& stream, std::vector<std::uint8_t>& scratch);
// The whole AF packet appended to a file; false on a write failure.
bool BuildMdiPacketFile(AfPacketWriter& writer, const MdiFrameInput& frame, std::ostream& file);

// --- parsing ---------------------------------------------------------------------------------

struct MdiItem {
  bool present = false;
  std::uint32_t bitCount = 0;        // the declared length
  std::vector<std::uint8_t> value;   // ceil(bitCount / 8) bytes, unused low bits cleared
};

struct MdiControlRecord {
  enum Kind : std::uint8_t { kRobm = 0, kSdci = 1 };
  std::uint8_t kind = kRobm;
  rx::RobustnessMode robustnessMode = rx::RobustnessMode::A;  // None for a byte that names no mode
  std::uint8_t protectionA = 0;
  std::uint8_t protectionB = 0;
  std::uint8_t streamCount = 0;  // 0..4
  std::array<std::uint16_t, 4> lengthA{};
  std::array<std::uint16_t, 4> lengthB{};
};

enum MdiParseStatus : int {
  kMdiOk = 0,
  kMdiBadLength = 1,   // shorter than 12 bytes, or LEN does not match the size
  kMdiNoSync = 2,      // no "AF"
  kMdiNotTag = 3,      // payload type is not "T"
  kMdiCrcError = 4,    // CRC flag set and CRC mismatch
};

struct MdiPacketContents {
  int status = kMdiOk;
  MdiItem fac;
  MdiItem sdc;
  std::array<MdiItem, 4> streams;
  bool dlfcPresent = false;
  std::uint32_t dlfc = 0;
  std::vector<MdiControlRecord> control;

  void Reset();
};

// Parses one AF packet of exactly `size` bytes; never reads outside it. A truncated item only
// ends the walk (status stays 0). Value vectors keep their capacity across calls.
int ParseAfPacket(const std::uint8_t* packet, std::size_t size, MdiPacketContents& contents);

}  // namespace drm
