#pragma once
// Test-side MOT writer (ETSI EN 301 234 objects in MSC data groups of ETSI EN 300 401, clause
// 5.3.3), written from the syntax and independent of the receiver's decoder: turns objects into
// the data units of one MOT carousel cycle, in header mode (a header, data-group type 3, before
// each body, type 4) or directory mode (one directory, type 6, then the bodies).
#include <cstdint>
#include <string>
#include <vector>

namespace drm::testtx {

struct MotWriterObject {
  std::uint16_t transportId = 1;
  std::string name;            // ContentName (character set UTF-8); empty: no ContentName parameter
  int contentType = 2;         // 6 bits (2 image)
  int contentSubType = 1;      // 9 bits (1 JFIF)
  std::string mimeType;        // empty: no MimeType parameter
  std::vector<std::uint8_t> body;
};

enum class MotWriterMode { Header, Directory };

struct MotWriterConfig {
  MotWriterMode mode = MotWriterMode::Header;
  int segmentSize = 1024;  // 1..8189 bytes of segment data per data group
  bool crc = true;         // data group CRC
  std::uint16_t directoryTransportId = 0;
};

// Header core and extension of one object (EN 301 234, clause 6.1, 6.2): BodySize, HeaderSize,
// ContentType, ContentSubType, ContentName (0x0C), MimeType (0x10).
std::vector<std::uint8_t> MotHeaderBytes(const MotWriterObject& o);
// A MOT directory (EN 301 234, clause 7.2) listing the objects, without extension.
std::vector<std::uint8_t> MotDirectoryBytes(const std::vector<MotWriterObject>& objects, int segmentSize);
// One MSC data group with segment field, user access field (transport id) and segmentation
// header; `crc` appends the data group CRC.
std::vector<std::uint8_t> MotDataGroup(int type, std::uint16_t transportId, int segmentNumber, bool last,
                                       const std::uint8_t* segment, std::size_t length, bool crc,
                                       int continuity = 0);
// The groups of one segmented entity (header, body or directory); empty data gives one empty
// Last segment.
std::vector<std::vector<std::uint8_t>> MotSegments(int type, std::uint16_t transportId,
                                                   const std::vector<std::uint8_t>& data, int segmentSize, bool crc);
// The data units of one carousel cycle. Throws std::invalid_argument for a segment size outside
// 1..8189 or an object without a body larger than the 28-bit BodySize.
std::vector<std::vector<std::uint8_t>> MotCarouselUnits(const std::vector<MotWriterObject>& objects,
                                                        const MotWriterConfig& config);

}  // namespace drm::testtx
