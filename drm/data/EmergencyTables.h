#pragma once
// The four tables of the Chinese emergency-broadcast data application (reassembled from "IY"
// segments by EmergencySegmentAssembler): the index of emergency-broadcast messages
// (EBMs), the content of one EBM with its texts, the authentication table and the list of
// configuration commands, with the small readers and formatters the parsers share.
//
// The parsers are pure functions from the bytes of one reassembled table to a record. They never
// throw and never read past the bytes: a field that does not fit keeps its default, a list ends
// early; only the index and content records carry a validity flag.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/BitReader.h"

namespace drm::emergency {

using Bytes = std::vector<std::uint8_t>;

struct EmergencyIndexDetail {
  std::uint16_t detailId = 0;
  std::uint8_t detailKind = 0;  // 2 bits
  bool operator==(const EmergencyIndexDetail&) const = default;
};

struct EmergencyIndexEntry {
  std::string ebmId;            // 35 characters of "0123456789ABCDEF"
  std::uint64_t startTime = 0;  // 40 bits: 16-bit MJD, then hh mm ss as six BCD digits
  std::uint64_t endTime = 0;
  std::string startText;  // FormatBcdMjdTime(startTime)
  std::string endText;
  std::string typeCode;  // 5 bytes as received, trailing NUL and space removed
  std::uint8_t classCode = 0;
  std::uint8_t level = 0;
  std::uint8_t selector = 0;
  std::uint8_t selectorValue = 0;  // read only when selector <= 3
  bool hasSelectorValue = false;
  std::vector<std::string> resourceCodes;  // 23 hexadecimal characters each
  std::uint8_t detailMode = 0;
  std::vector<EmergencyIndexDetail> details;
  bool operator==(const EmergencyIndexEntry&) const = default;
};

struct EmergencyIndexTable {
  std::vector<EmergencyIndexEntry> entries;
  std::uint16_t trailerLength = 0;
  Bytes trailer;
  bool valid = true;
  bool operator==(const EmergencyIndexTable&) const = default;
};

struct EmergencyContentBlock {
  std::uint8_t blockType = 0;
  Bytes data;
  bool operator==(const EmergencyContentBlock&) const = default;
};

// What a content item says in words: the part shown to the listener, apart from the blocks so
// that it can be handed on without their bytes.
struct EmergencyMessage {
  std::string language;  // three characters, (byte & 0x1F) + 0x60 each
  std::string text;      // decoded to UTF-8 by DecodeEmergencyText (encodings 3, 5..7: raw bytes)
  std::string auxText;   // bytes as received
  bool operator==(const EmergencyMessage&) const = default;
};

struct EmergencyContentItem {
  EmergencyMessage message;
  std::uint8_t encoding = 0;
  std::vector<EmergencyContentBlock> blocks;
  bool operator==(const EmergencyContentItem&) const = default;
};

struct EmergencyContent {
  std::string ebmId;
  std::vector<EmergencyContentItem> items;
  std::uint16_t trailerLength = 0;
  Bytes trailer;
  bool valid = true;
  bool operator==(const EmergencyContent&) const = default;
};

struct EmergencyAuthItem {
  std::uint16_t length = 0;  // as declared (short items: 8 bits)
  Bytes bytes;
  bool operator==(const EmergencyAuthItem&) const = default;
};

struct EmergencyAuthTable {
  std::uint8_t longItemCount = 0;
  std::vector<EmergencyAuthItem> longItems;
  std::uint8_t shortItemCount = 0;
  std::vector<EmergencyAuthItem> shortItems;
  std::uint16_t tailLength = 0;
  Bytes tail;
  bool operator==(const EmergencyAuthTable&) const = default;
};

// Command payloads, one per command type.
struct EmergencyClockTime {  // 1
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const EmergencyClockTime&) const = default;
};
struct EmergencyCodeSetting {  // 2
  std::uint8_t prefixLength = 0;
  std::string prefixHex;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyCodeSetting&) const = default;
};
struct EmergencyLockFrequency {  // 3
  std::uint32_t frequency = 0;   // 16-bit value
  std::uint8_t codeCount = 0;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyLockFrequency&) const = default;
};
struct EmergencyRebackSetting {  // 4
  std::uint8_t rebackType = 0;
  std::uint8_t addressLength = 0;
  std::string address;
  std::uint8_t codeCount = 0;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyRebackSetting&) const = default;
};
struct EmergencyRebackPeriod {  // 5
  std::uint32_t period = 0;
  std::uint8_t codeCount = 0;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyRebackPeriod&) const = default;
};
struct EmergencyDefaultVolume {  // 6
  std::uint8_t volume = 0;
  std::uint8_t codeCount = 0;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyDefaultVolume&) const = default;
};
struct EmergencyQuery {  // 7
  std::uint8_t queryLength = 0;
  Bytes queryData;
  std::uint8_t codeCount = 0;
  std::vector<std::string> resourceCodes;
  bool operator==(const EmergencyQuery&) const = default;
};

// monostate: no payload (the command was shorter than its type needs); Bytes: the body of a
// command of any other type.
using EmergencyCommandPayload =
    std::variant<std::monostate, EmergencyClockTime, EmergencyCodeSetting, EmergencyLockFrequency, EmergencyRebackSetting,
                 EmergencyRebackPeriod, EmergencyDefaultVolume, EmergencyQuery, Bytes>;

struct EmergencyConfigCommand {
  std::uint8_t type = 255;
  std::uint16_t length = 0;  // declared body length
  Bytes rawBytes;            // header and body as they stood in the table (body cut at its end)
  EmergencyCommandPayload payload;
  bool operator==(const EmergencyConfigCommand&) const = default;
};

// n characters of "0123456789ABCDEF", one per 4 bits; "0" for each group that does not fit.
std::string ReadHexDigits(mivo::BitReader& reader, std::size_t n);
// 23 decimal characters, one per 4 bits; a group above 9 and a group that does not fit give "0".
std::string ReadResourceCode(mivo::BitReader& reader);
// At most `count` codes from byte `bytePos` of `bytes`, each 4 skipped bits and a resource code,
// each needing 96 bits; afterwards `bytePos` is the next whole byte after what was read.
void ReadResourceCodes(std::span<const std::uint8_t> bytes, std::size_t& bytePos, std::size_t count,
                       std::vector<std::string>& list);
// "N/A" for 0; "Invalid BCD time" when a BCD digit is above 9; else "YYYY-MM-DD hh:mm:ss" with
// the Gregorian date of the MJD in bits 39-24.
std::string FormatBcdMjdTime(std::uint64_t value);
// UTF-8 of a table text: encodings 0 and 1 GB18030, 2 and 4 UTF-16 (byte-order mark or
// big-endian), any other the bytes as they are.
std::string DecodeEmergencyText(std::uint8_t encoding, std::span<const std::uint8_t> bytes);
// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string EmergencyUtf16ToUtf8(const char16_t* units, std::ptrdiff_t count);
const char* EmergencyCommandTypeName(std::uint8_t type);

// Seconds since 1970 of a civil date and time read as UTC; any field values (month 0 or 13,
// day 0, hour 99) give a defined result: the date counts on from the normalised month.
std::int64_t EmergencyCivilToUnixSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                         std::int64_t minute, std::int64_t second);

EmergencyIndexTable ParseEmergencyIndexTable(std::span<const std::uint8_t> bytes);
EmergencyContent ParseEmergencyContent(std::span<const std::uint8_t> bytes);
EmergencyAuthTable ParseEmergencyAuthTable(std::span<const std::uint8_t> bytes);
std::vector<EmergencyConfigCommand> ParseEmergencyConfigCommands(std::span<const std::uint8_t> bytes);
EmergencyConfigCommand ParseEmergencyConfigCommand(std::span<const std::uint8_t> bytes);

}  // namespace drm::emergency
