/*
 * Builds and parses MDI packets: TAG items (four-character name, 32-bit bit count, value padded to
 * whole bytes) inside an AF packet with header and CRC. For output, BuildMdiTagPacket appends the
 * items behind reserved header space and AfPacketWriter::FrameInPlace fills in the header and adds
 * the CRC, so the payload is not copied again. ParseAfPacket goes the other way, checking the
 * frame before it reads any item into MdiPacketContents. The writer carries the sequence number
 * from packet to packet, so one output should keep using one writer.
 */
#include "drm/mdi/MdiFrame.h"

#include <algorithm>
#include <ostream>

#include "drm/rx/Crc.h"

namespace drm {

namespace {

std::uint32_t GetU32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Appends one bit-vector item, packed in place behind its header. The FAC item is whole bytes
// long (a 116-bit mode E block goes out as 120 bits); other items keep their exact bit count.
void AppendBitsItem(std::vector<std::uint8_t>& out, const char (&name)[5],
                    std::span<const std::uint8_t> bits, bool roundToBytes) {
  // An empty vector produces no item at all, not an item of length zero.
  if (bits.empty()) return;
  // PackBits writes (bits + 7) / 8 bytes.
  const std::size_t length = roundToBytes ? (bits.size() + 7) / 8 * 8 : bits.size();
  out.insert(out.end(), name, name + 4);
  // Without rounding, a 10-bit item states length 10 but occupies two bytes; readers have to round
  // up to find the next item.
  AppendBigEndianU32(out, static_cast<std::uint32_t>(length));
  PackBits(bits, out);
}

}  // namespace

void PackBits(std::span<const std::uint8_t> bits, std::vector<std::uint8_t>& out) {
  // A byte at a time: eight bits, the first in the top bit; the last byte's rest stays zero.
  if (bits.empty()) return;
  const std::size_t whole = bits.size() / 8, rest = bits.size() % 8;
  const std::size_t at = out.size();
  out.resize(at + whole + (rest > 0 ? 1 : 0));
  // Taken only after the resize, which may move the vector's storage.
  std::uint8_t* o = out.data() + at;
  const std::uint8_t* b = bits.data();
  for (std::size_t k = 0; k < whole; ++k, b += 8) {
    unsigned v = 0;
    // Each input byte holds one bit, and any nonzero value counts as 1.
    for (int j = 0; j < 8; ++j) v = (v << 1) | (b[j] != 0 ? 1u : 0u);
    o[k] = static_cast<std::uint8_t>(v);
  }
  if (rest > 0) {
    unsigned v = 0;
    for (std::size_t j = 0; j < rest; ++j) v = (v << 1) | (b[j] != 0 ? 1u : 0u);
    // Moves the leftover bits to the top of the byte. For 10 bits ending in 1, 1 the rest is 2, v
    // is 3, and 3 << 6 gives 0xC0.
    o[whole] = static_cast<std::uint8_t>(v << (8 - rest));
  }
}

// The bit count is written as given and not checked against the value, so the caller must pass a
// value of (bits + 7) / 8 bytes.
void AppendTagItem(std::vector<std::uint8_t>& packet, const char (&name)[5],
                   std::span<const std::uint8_t> value, std::uint32_t bits) {
  packet.insert(packet.end(), name, name + 4);
  AppendBigEndianU32(packet, bits);
  packet.insert(packet.end(), value.begin(), value.end());
}

// tagPacket must not point into out, which is cleared before the payload is copied.
void AfPacketWriter::Frame(std::span<const std::uint8_t> tagPacket, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(tagPacket.size() + kAfOverheadBytes);
  out.resize(kAfHeaderBytes);
  out.insert(out.end(), tagPacket.begin(), tagPacket.end());
  FrameInPlace(out);
}

// Expects out to start with kAfHeaderBytes of placeholder followed by the complete payload, with
// no CRC yet. A shorter vector would make the length wrap around.
void AfPacketWriter::FrameInPlace(std::vector<std::uint8_t>& out) {
  const std::uint32_t len = static_cast<std::uint32_t>(out.size() - kAfHeaderBytes);
  // Length and sequence go out high byte first, and only the low 16 bits of the sequence are sent.
  // The top bit of the ninth byte tells the reader whether the CRC counts; ParseAfPacket tests it
  // with 0x80.
  const std::uint8_t header[kAfHeaderBytes] = {'A',
                                               'F',
                                               static_cast<std::uint8_t>(len >> 24),
                                               static_cast<std::uint8_t>(len >> 16),
                                               static_cast<std::uint8_t>(len >> 8),
                                               static_cast<std::uint8_t>(len),
                                               static_cast<std::uint8_t>(sequence_ >> 8),
                                               static_cast<std::uint8_t>(sequence_),
                                               static_cast<std::uint8_t>(with_crc_ ? 0x90 : 0x10),
                                               'T'};
  std::copy(header, header + kAfHeaderBytes, out.begin());
  // Computed over header and payload before the two bytes are added. Without a CRC two zero bytes
  // still follow, so the overhead is the same either way.
  const std::uint16_t crc = with_crc_ ? rx::crc16(out.data(), out.size()) : 0;
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  ++sequence_;
}

bool AfPacketWriter::WriteToFile(std::ostream& file, std::span<const std::uint8_t> tagPacket) {
  if (!file.good()) {
    last_error_ = "Output file not open";
    return false;
  }
  std::vector<std::uint8_t> packet;
  Frame(tagPacket, packet);
  file.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  if (!file.good()) {
    last_error_ = "Failed to write AF packet";
    return false;
  }
  return true;
}

std::vector<std::pair<std::int32_t, std::int32_t>> SdciPairs(const MultiplexLengths& mux) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  SdciPairs(mux, pairs);
  return pairs;
}

void SdciPairs(const MultiplexLengths& mux, std::vector<std::pair<std::int32_t, std::int32_t>>& out) {
  out.clear();
  for (int i = 0; i < 4; ++i) {
    // One nonzero part is enough: lengths 0 and 50 are listed as the pair (0, 50).
    if (mux.lengthA[i] > 0 || mux.lengthB[i] > 0) out.emplace_back(mux.lengthA[i], mux.lengthB[i]);
  }
}

// Appends without clearing out, because BuildMdiPacketDcp has already reserved the AF header at
// its start.
void BuildMdiTagPacket(const MdiFrameInput& frame, std::vector<std::uint8_t>& out) {
  static constexpr std::uint8_t kPtr[8] = {'D', 'M', 'D', 'I', 0x00, 0x01, 0x00, 0x00};
  AppendTagItem(out, "*ptr", kPtr, 64);
  const std::uint8_t robm = RobmByte(frame.robustnessMode);
  AppendTagItem(out, "robm", std::span<const std::uint8_t>(&robm, 1), 8);
  const std::uint8_t dlfc[4] = {static_cast<std::uint8_t>(frame.dlfc >> 24), static_cast<std::uint8_t>(frame.dlfc >> 16),
                                static_cast<std::uint8_t>(frame.dlfc >> 8), static_cast<std::uint8_t>(frame.dlfc)};
  AppendTagItem(out, "dlfc", dlfc, 32);

  const std::size_t n = std::min<std::size_t>(frame.sdci.size(), 4);
  if (n > 0) {
    std::array<std::uint8_t, 1 + 3 * 4> value{};
    // Two bits per level: protection A = 1 and B = 2 give (1 << 2) | 2 = 6.
    value[0] = static_cast<std::uint8_t>(((frame.protectionA & 3) << 2) | (frame.protectionB & 3));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = static_cast<std::uint32_t>(frame.sdci[i].first) & 0xFFF;
      const std::uint32_t b = static_cast<std::uint32_t>(frame.sdci[i].second) & 0xFFF;
      // Two 12-bit lengths share three bytes. For 100 (0x064) and 300 (0x12C), v is 0x06412C, sent
      // as 06 41 2C.
      const std::uint32_t v = (a << 12) | b;
      value[1 + 3 * i] = static_cast<std::uint8_t>(v >> 16);
      value[2 + 3 * i] = static_cast<std::uint8_t>(v >> 8);
      value[3 + 3 * i] = static_cast<std::uint8_t>(v);
    }
    // Only the filled part is sent: two streams make 7 bytes, or 56 bits.
    AppendTagItem(out, "sdci", std::span<const std::uint8_t>(value.data(), 1 + 3 * n), static_cast<std::uint32_t>(8 + 24 * n));
  }

  AppendBitsItem(out, "fac_", frame.facBits, true);
  AppendBitsItem(out, "sdc_", frame.sdcBits, false);
  static constexpr const char kStr[4][5] = {"str0", "str1", "str2", "str3"};
  for (int i = 0; i < 4; ++i) AppendBitsItem(out, kStr[i], frame.streamBits[i], false);
}

void BuildMdiPacketDcp(AfPacketWriter& writer, const MdiFrameInput& frame,
                       std::vector<std::uint8_t>& out) {
  out.clear();
  out.resize(kAfHeaderBytes);
  BuildMdiTagPacket(frame, out);
  writer.FrameInPlace(out);
}

bool BuildMdiPacketStream(AfPacketWriter& writer, const MdiFrameInput& frame,
                          ThreadSafeStream& stream, std::vector<std::uint8_t>& scratch) {
  // scratch is overwritten each time; passing the same vector again reuses its capacity.
  BuildMdiPacketDcp(writer, frame, scratch);
  return stream.WriteAll(scratch.data(), scratch.size());
}

bool BuildMdiPacketFile(AfPacketWriter& writer, const MdiFrameInput& frame, std::ostream& file) {
  std::vector<std::uint8_t> packet;
  BuildMdiPacketDcp(writer, frame, packet);
  file.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  return file.good();
}

// Run at the start of each parse, so an item missing from this packet cannot show up with the
// previous packet's data.
void MdiPacketContents::Reset() {
  status = kMdiOk;
  for (MdiItem* item : {&fac, &sdc, &streams[0], &streams[1], &streams[2], &streams[3]}) {
    item->present = false;
    item->bitCount = 0;
    item->value.clear();
  }
  dlfcPresent = false;
  dlfc = 0;
  control.clear();
}

int ParseAfPacket(const std::uint8_t* p, std::size_t size, MdiPacketContents& contents) {
  contents.Reset();
  auto fail = [&](int status) {
    contents.status = status;
    return status;
  };
  // This test comes first: the fixed header offsets and the subtraction below rely on at least
  // kAfOverheadBytes being there.
  if (p == nullptr || size < kAfOverheadBytes) return fail(kMdiBadLength);
  if (p[0] != 'A' || p[1] != 'F') return fail(kMdiNoSync);
  const std::uint64_t len = GetU32(p + 2);
  // The length must match exactly, so a buffer with extra bytes after the packet is refused too.
  if (len != size - kAfOverheadBytes) return fail(kMdiBadLength);
  if (p[9] != 'T') return fail(kMdiNotTag);
  // When the flag is clear, the last two bytes are not looked at.
  if ((p[8] & 0x80) != 0) {
    const std::uint16_t want = static_cast<std::uint16_t>((p[size - 2] << 8) | p[size - 1]);
    if (rx::crc16(p, size - 2) != want) return fail(kMdiCrcError);
  }

  const std::size_t end = kAfHeaderBytes + static_cast<std::size_t>(len);
  std::size_t pos = kAfHeaderBytes;
  // pos never passes end, as each item is checked to fit before it is skipped, so the unsigned
  // difference cannot wrap. Fewer than 8 remaining bytes cannot hold an item header and are
  // ignored.
  while (end - pos >= 8) {
    const std::uint8_t* name = p + pos;
    const std::uint32_t bits = GetU32(p + pos + 4);
    // Widened first: in 32 bits, 0xFFFFFFFF + 7 would wrap to 6 and yield 0 bytes, slipping past
    // the size check.
    const std::uint64_t bytes = (static_cast<std::uint64_t>(bits) + 7) / 8;
    if (bytes > end - pos - 8) break;  // truncated item: keep what was parsed
    const std::uint8_t* v = p + pos + 8;
    auto is = [&](const char* n) { return std::equal(name, name + 4, n); };
    if (bits > 0) {
      MdiItem* item = nullptr;
      if (is("fac_")) item = &contents.fac;
      else if (is("sdc_")) item = &contents.sdc;
      else if (is("str0")) item = &contents.streams[0];
      else if (is("str1")) item = &contents.streams[1];
      else if (is("str2")) item = &contents.streams[2];
      else if (is("str3")) item = &contents.streams[3];

      if (item != nullptr) {
        // An oversized item is skipped without failing the packet, and its present flag stays as
        // it was.
        if (bits <= kMaxMdiItemBits) {
          item->present = true;
          item->bitCount = bits;
          // Replaces any earlier value, so the last of several items with the same name wins.
          item->value.assign(v, v + bytes);
          // Clears the padding below the last valid bit: for 10 bits, 10 % 8 is 2 and the mask is
          // 0xC0.
          if (bits % 8 != 0) item->value.back() &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
        }
      } else if (is("robm")) {
        if (bits >= 8) {
          MdiControlRecord r;
          r.kind = MdiControlRecord::kRobm;
          r.robustnessMode = rx::ModeFromCode(v[0]);
          // Control records are queued in packet order, repeats included, unlike the data items.
          // An unknown mode is queued as well; ApplyMdiControl filters it.
          contents.control.push_back(r);
        }
      } else if (is("dlfc")) {
        if (bits >= 32) {
          contents.dlfcPresent = true;
          contents.dlfc = GetU32(v);
        }
      } else if (is("sdci")) {
        if (bits >= 8) {
          MdiControlRecord r;
          r.kind = MdiControlRecord::kSdci;
          r.protectionA = static_cast<std::uint8_t>((v[0] >> 2) & 3);
          r.protectionB = static_cast<std::uint8_t>(v[0] & 3);
          // The first 8 bits hold the protection levels and each stream takes 24 more: 56 bits
          // give (56 - 8) / 24 = 2 streams. A partial entry at the end is dropped.
          r.streamCount = static_cast<std::uint8_t>(std::min<std::uint32_t>((bits - 8) / 24, 4));
          for (int i = 0; i < r.streamCount; ++i) {
            const std::uint8_t* s = v + 1 + 3 * i;  // within the value: 8 + 24 * count <= bits
            // Reverses the packing: 06 41 2C gives 0x064 = 100 for A and 0x12C = 300 for B.
            r.lengthA[i] = static_cast<std::uint16_t>((s[0] << 4) | (s[1] >> 4));
            r.lengthB[i] = static_cast<std::uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
          }
          contents.control.push_back(r);
        }
      }
    }
    // Runs for unknown, empty and rejected items too, so they are stepped over and the following
    // ones are still found.
    pos += 8 + static_cast<std::size_t>(bytes);
  }
  contents.status = kMdiOk;
  return kMdiOk;
}

}  // namespace drm
