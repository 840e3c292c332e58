#pragma once
// Test-side writer of the Chinese emergency-broadcast data application, written from the syntax
// and independent of the receiver's parsers: the four tables (index, EBM content, authentication,
// configuration commands) built from plain records, cut into "IY" segments, written as one byte
// stream into data fields that each begin with a 16-bit running sequence number, and carried in
// MSC data groups of type 0 (ETSI EN 300 401, clause 5.3.3: CRC, segment field, user-access field
// with a transport id).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace drm::testtx {

using EmgBytes = std::vector<std::uint8_t>;

struct EmgIndexEntryRecord {
  std::string ebmId;            // 35 hexadecimal characters
  std::uint64_t startTime = 0;  // 40 bits: MJD and six BCD digits (EmgTime makes one)
  std::uint64_t endTime = 0;
  std::string typeCode;  // up to 5 bytes; padded with spaces
  int classCode = 0, level = 0, selector = 0;
  int selectorValue = 0;                   // sent only when selector <= 3
  std::vector<std::string> resourceCodes;  // 23 hexadecimal characters each
  int detailMode = 0;
  std::vector<std::pair<std::uint16_t, int>> details;  // id, kind (2 bits); sent when detailMode != 0
};

struct EmgIndexRecord {
  std::vector<EmgIndexEntryRecord> entries;
  EmgBytes trailer;  // sent with its 16-bit length when withTrailer
  bool withTrailer = false;
};

struct EmgContentItemRecord {
  std::string language = "chi";  // three letters a..z
  int encoding = 0;              // 3 bits
  EmgBytes text;                 // bytes as broadcast (EmgEncodeText makes them from UTF-8)
  std::string auxText;
  std::vector<std::pair<int, EmgBytes>> blocks;  // block type, data
};

struct EmgContentRecord {
  std::string ebmId;
  std::vector<EmgContentItemRecord> items;
  EmgBytes trailer;
  bool withTrailer = false;
};

struct EmgAuthRecord {
  std::vector<EmgBytes> longItems;
  std::vector<EmgBytes> shortItems;
  EmgBytes tail;
};

struct EmgCommandRecord {
  int type = 0;
  EmgBytes body;  // sent after the 3-byte header; the declared length is its size
};

// The 40-bit time field: MJD of the civil date (EN 300 468 annex C formula) and hh mm ss as BCD.
std::uint64_t EmgTime(int year, int month, int day, int hour, int minute, int second);
// Text bytes for an encoding: 0 and 1 GB18030 (glibc iconv), 2 and 4 UTF-16 big-endian
// (`bom` true: with its byte-order mark; `littleEndian` with a little-endian one), else as given.
EmgBytes EmgEncodeText(int encoding, const std::string& utf8, bool bom = false, bool littleEndian = false);
// One resource code: 4 bits 0, then 23 digits of 4 bits each (12 bytes).
EmgBytes EmgResourceCodeBytes(const std::string& code);

// Command bodies (after type and length).
EmgBytes EmgClockBody(int year, int month, int day, int hour, int minute, int second);
EmgBytes EmgLockFrequencyBody(int frequency, const std::vector<std::string>& codes);
EmgBytes EmgRebackBody(int rebackType, const EmgBytes& address, const std::vector<std::string>& codes);
EmgBytes EmgRebackPeriodBody(std::uint32_t period, const std::vector<std::string>& codes);
EmgBytes EmgVolumeBody(int volume, const std::vector<std::string>& codes);
EmgBytes EmgCodeSettingBody(const EmgBytes& prefix, const std::vector<std::string>& codes);

EmgBytes EmgIndexTableBytes(const EmgIndexRecord& r);
EmgBytes EmgContentTableBytes(const EmgContentRecord& r);
EmgBytes EmgAuthTableBytes(const EmgAuthRecord& r);
EmgBytes EmgCommandTableBytes(const std::vector<EmgCommandRecord>& commands);

struct EmgSegmentOptions {
  int version = 1;  // 1: the table id is a header field; otherwise the table's first two bytes
                    // read as the id, so the table goes in one segment
  bool extension = false;
  std::uint16_t extensionWord = 0;
  int tag = 0;
  int updateSeq = 0;
  std::size_t maxPayload = 4095;
};

// The "IY" segments of one table of type pt (0 index, 1 content, 2 authentication, 3 commands).
// Throws std::invalid_argument for a table that needs more than 1023 segments, or one of version
// other than 1 that does not fit one segment or has fewer than two bytes.
std::vector<EmgBytes> EmgSegments(int pt, std::uint16_t tableId, const EmgBytes& table, const EmgSegmentOptions& o);

// The segment byte stream cut into data fields at `cuts` (ascending byte offsets into the
// stream); each field gets the next sequence number, starting at `firstSequence`.
std::vector<EmgBytes> EmgDataFields(const EmgBytes& stream, const std::vector<std::size_t>& cuts,
                                    std::uint16_t firstSequence = 0);
// Cut every `fieldBytes` bytes.
std::vector<EmgBytes> EmgDataFields(const EmgBytes& stream, std::size_t fieldBytes, std::uint16_t firstSequence = 0);
// One data group of type 0 around a data field: CRC flag, segment field (last, number 0),
// user-access field with a transport id, the field, the CRC-16.
EmgBytes EmgDataGroup(const EmgBytes& field, int continuity = 0, std::uint16_t transportId = 1);

// One carousel cycle: the tables' segments in order as one stream, cut into fields of at most
// `fieldBytes`, sequence numbers from 0 (so the next cycle follows without a break), one data
// group per field.
struct EmgTable {
  int pt = 0;
  std::uint16_t tableId = 0;
  EmgBytes bytes;
  EmgSegmentOptions options;
};
std::vector<EmgBytes> EmgCarouselUnits(const std::vector<EmgTable>& tables, std::size_t fieldBytes = 1024);

}  // namespace drm::testtx
