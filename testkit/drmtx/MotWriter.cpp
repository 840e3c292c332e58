/*
 * Turns objects (a body with its name, MIME type and content type) into the ordered data groups of
 * one MOT carousel pass. MotCarouselUnits drives the work: it builds the header or directory
 * bytes, and MotSegments cuts these and the bodies into pieces that MotDataGroup wraps with a
 * header and an optional CRC. Fields are packed by BitSink, whose bytes are joined to other byte
 * vectors, so each finished header has to fill whole bytes. No state is kept between calls.
 */
#include "testkit/drmtx/MotWriter.h"

#include <algorithm>
#include <stdexcept>

#include "drm/rx/Crc.h"

namespace drm::testtx {

namespace {

// Bits appended most significant first.
struct BitSink {
  std::vector<std::uint8_t> bytes;
  // Bits taken in the last byte; starting at 8 makes the first Put open a byte, so an empty sink
  // yields no bytes.
  int used = 8;
  void Put(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((value >> i) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> used);
      ++used;
    }
  }
  void PutBytes(const std::string& s) {
    for (unsigned char c : s) Put(c, 8);
  }
};

// A parameter with a data field of any length: PLI 3 with a 7- or 15-bit DataFieldLength.
void PutParameter(BitSink& b, int paramId, const std::string& data) {
  b.Put(3, 2);
  b.Put(static_cast<unsigned>(paramId), 6);
  // The flag bit and length fill one byte or two, so parameters stay byte-aligned: 127 gives 0x7F,
  // 128 gives 0x80 0x80.
  if (data.size() < 128) {
    b.Put(0, 1);
    b.Put(data.size(), 7);
  } else {
    b.Put(1, 1);
    b.Put(data.size(), 15);
  }
  b.PutBytes(data);
}

std::vector<std::uint8_t> HeaderExtension(const MotWriterObject& o) {
  BitSink b;
  // ContentName: character set 15 (UTF-8) in the high nibble, Rfa 0.
  if (!o.name.empty()) PutParameter(b, 0x0C, std::string(1, '\xF0') + o.name);
  if (!o.mimeType.empty()) PutParameter(b, 0x10, o.mimeType);
  return b.bytes;
}

}  // namespace

std::vector<std::uint8_t> MotHeaderBytes(const MotWriterObject& o) {
  const auto ext = HeaderExtension(o);
  // BodySize has 28 bits and Put drops higher ones, so a larger body would be announced with a
  // wrong size.
  if (o.body.size() >= (1u << 28)) throw std::invalid_argument("MotWriter: body larger than BodySize allows");
  BitSink b;
  b.Put(o.body.size(), 28);
  // The extension is built first because its size goes in here. Name "a.png" without a MIME type
  // takes 2 + 1 + 5 = 8 bytes, giving 15.
  b.Put(7 + ext.size(), 13);  // HeaderSize: the 7-byte core plus the extension
  b.Put(static_cast<unsigned>(o.contentType), 6);
  b.Put(static_cast<unsigned>(o.contentSubType), 9);
  std::vector<std::uint8_t> out = b.bytes;
  out.insert(out.end(), ext.begin(), ext.end());
  return out;
}

std::vector<std::uint8_t> MotDirectoryBytes(const std::vector<MotWriterObject>& objects, int segmentSize) {
  std::vector<std::uint8_t> entries;
  for (const auto& o : objects) {
    // Each entry is the transport id, high byte first, followed by the same header bytes that
    // header mode sends as a separate object.
    entries.push_back(static_cast<std::uint8_t>(o.transportId >> 8));
    entries.push_back(static_cast<std::uint8_t>(o.transportId));
    const auto h = MotHeaderBytes(o);
    entries.insert(entries.end(), h.begin(), h.end());
  }
  BitSink b;
  b.Put(0, 1);                       // CompressionFlag
  b.Put(0, 1);                       // Rfu
  // The fixed fields add up to 104 bits, hence 13 bytes; a field added or resized here must change
  // that number too.
  b.Put(13 + entries.size(), 30);    // DirectorySize: the whole directory in bytes
  b.Put(objects.size(), 16);         // NumberOfObjects
  b.Put(0, 24);                      // DataCarouselPeriod: not signalled
  b.Put(0, 1);                       // Rfu
  b.Put(0, 2);                       // Rfa
  b.Put(static_cast<unsigned>(segmentSize), 13);
  b.Put(0, 16);                      // DirectoryExtensionLength
  std::vector<std::uint8_t> out = b.bytes;
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<std::uint8_t> MotDataGroup(int type, std::uint16_t transportId, int segmentNumber, bool last,
                                       const std::uint8_t* segment, std::size_t length, bool crc, int continuity) {
  BitSink b;
  b.Put(0, 1);  // extension flag
  b.Put(crc ? 1 : 0, 1);
  b.Put(1, 1);  // segment flag
  b.Put(1, 1);  // user access flag
  b.Put(static_cast<unsigned>(type), 4);
  // The continuity index wraps modulo 16: segment 17 is sent with 1.
  b.Put(static_cast<unsigned>(continuity & 15), 4);
  b.Put(0, 4);  // repetition index
  b.Put(last ? 1 : 0, 1);
  b.Put(static_cast<unsigned>(segmentNumber), 15);
  b.Put(0, 3);  // Rfa
  b.Put(1, 1);  // transport id flag
  b.Put(2, 4);  // length indicator: the transport id only
  b.Put(transportId, 16);
  b.Put(0, 3);  // RepetitionCount
  b.Put(length, 13);
  std::vector<std::uint8_t> out = b.bytes;
  out.insert(out.end(), segment, segment + length);
  // The CRC covers the 9 header bytes and the segment, so it is computed before its own two bytes
  // are appended, high byte first.
  if (crc) {
    const std::uint16_t c = drm::rx::crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> MotSegments(int type, std::uint16_t transportId,
                                                   const std::vector<std::uint8_t>& data, int segmentSize, bool crc) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t seg = static_cast<std::size_t>(segmentSize);
  std::size_t pos = 0;
  int n = 0;
  // The body runs at least once, so empty data still gives one zero-length group marked last. With
  // 2500 bytes and a segment size of 1024 the groups carry 1024, 1024 and 452. segmentSize must be
  // at least 1, or pos would never advance.
  do {
    const std::size_t take = std::min(seg, data.size() - pos);
    const bool last = pos + take >= data.size();
    out.push_back(MotDataGroup(type, transportId, n, last, data.data() + pos, take, crc, n));
    pos += take;
    ++n;
  } while (pos < data.size());
  return out;
}

std::vector<std::vector<std::uint8_t>> MotCarouselUnits(const std::vector<MotWriterObject>& objects,
                                                        const MotWriterConfig& config) {
  // Checked before any segmenting, since MotSegments relies on a positive size and the length
  // field has 13 bits.
  if (config.segmentSize < 1 || config.segmentSize > 8189)
    throw std::invalid_argument("MotWriter: segment size must be 1..8189 bytes");
  std::vector<std::vector<std::uint8_t>> units;
  auto append = [&units](std::vector<std::vector<std::uint8_t>> more) {
    for (auto& u : more) units.push_back(std::move(u));
  };
  // The directory goes out once, ahead of the bodies, and carries all the headers; in header mode
  // each header directly precedes its own body instead.
  if (config.mode == MotWriterMode::Directory)
    append(MotSegments(6, config.directoryTransportId, MotDirectoryBytes(objects, config.segmentSize),
                       config.segmentSize, config.crc));
  for (const auto& o : objects) {
    if (o.body.empty()) throw std::invalid_argument("MotWriter: an object needs a body");
    if (config.mode == MotWriterMode::Header)
      append(MotSegments(3, o.transportId, MotHeaderBytes(o), config.segmentSize, config.crc));
    append(MotSegments(4, o.transportId, o.body, config.segmentSize, config.crc));
  }
  return units;
}

}  // namespace drm::testtx
