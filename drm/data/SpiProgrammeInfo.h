#pragma once
// SPI programme information (ETSI TS 102 818 in the binary encoding of ETSI TS 102 371): the body
// of a MOT object with ContentType 7 and ContentSubType 1 holds schedules of programmes for a
// service and a period. Schedules are kept by service and the broadcaster's local day of their
// start, at most kMaxSchedules of them; a revision counts every schedule stored new or changed and
// every one removed to keep the limit, so the owner knows when to publish the guide again.
//
// Documents are broadcast input: a malformed schedule or programme is dropped (only what failed).
// Token expansion is cut at kMaxTextBytes per text and a schedule keeps at most kMaxProgrammes
// programmes, so one document cannot cost more than a bounded amount of memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace drm {

struct SpiProgramme {
  std::uint32_t shortId = 0;  // shortId attribute, up to 24 bits; 0 when absent
  std::string name;           // mediumName text, tokens expanded
  std::string description;    // shortDescription text, tokens expanded
  bool onAir = true;          // false when the broadcast attribute says off-air (2)
  std::int64_t start = 0;     // Unix seconds (UTC)
  std::int32_t durationSeconds = 0;
};

struct SpiSchedule {
  std::uint32_t serviceId = 0;    // 24-bit id of the serviceScope; 0 when none was found
  std::int32_t version = 1;       // 1 when absent
  std::int64_t start = 0;         // scope start time, Unix seconds (UTC); 0 when absent
  std::int32_t ltoHalfHours = 0;  // local time offset of that start in signed half hours
  std::vector<SpiProgramme> programmes;
};

class SpiProgrammeInfo {
 public:
  static constexpr std::size_t kMaxSchedules = 64;
  static constexpr std::size_t kMaxProgrammes = 2048;
  static constexpr std::size_t kMaxTextBytes = 1024;

  // Decodes one programme-information document; `transportId` and `contentName` (those of the MOT
  // object) only appear in the line logged for a changed schedule. True when at least one
  // schedule was stored. Null or fewer than 4 bytes: false, and nothing changes.
  bool Decode(const std::uint8_t* data, std::size_t length, std::int32_t transportId, std::string_view contentName);

  // Keyed "SSSSSS|YYYYMMDD": service id in six upper-case hex digits and the local start date.
  const std::map<std::string, SpiSchedule>& schedules() const { return schedules_; }
  std::int32_t revision() const { return revision_; }
  // The token table of the document decoded last.
  const std::map<std::uint8_t, std::string>& tokens() const { return tokens_; }

  // The parts of Decode, on the content of one schedule or programme element. False rejects it.
  bool ParseSpiSchedule(const std::uint8_t* data, std::size_t length, SpiSchedule& schedule) const;
  bool ParseSpiProgramme(const std::uint8_t* data, std::size_t length, SpiProgramme& programme) const;
  // A text with every byte below 0x20 that has a token replaced by the token's text (once, not
  // again inside it), cut at kMaxTextBytes on a UTF-8 character boundary.
  std::string ExpandSpiTokens(const std::uint8_t* data, std::size_t length) const;

 private:
  void ParseTokenTable(const std::uint8_t* data, std::size_t length);
  void Store(SpiSchedule schedule, std::int32_t transportId, std::string_view contentName);

  std::map<std::string, SpiSchedule> schedules_;
  std::map<std::uint8_t, std::string> tokens_;
  std::int32_t revision_ = 0;
};

// A TS 102 371 time: 32 bits (validity, 17-bit MJD, LTO flag, UTC flag, hours, minutes), two more
// bytes with the seconds when the UTC flag is set, then one byte of local time offset when the LTO
// flag is set (bit 5 sign, bits 4..0 half hours). `seconds` gets Unix seconds (UTC), the offset is
// returned beside it. False, leaving both untouched, when bytes are missing.
bool DecodeSpiTime(const std::uint8_t* data, std::size_t length, std::int64_t& seconds, std::int32_t& ltoHalfHours);

// The schedule's key: service id (lower 24 bits) and the calendar date of start + offset.
std::string SpiScheduleKey(const SpiSchedule& schedule);

// The fingerprint two schedules are compared by: version, service id, and per programme its
// shortId, start, duration, name and description.
std::string FormatProgramme(const SpiSchedule& schedule);

}  // namespace drm
