#pragma once
// Test-side SPI writer (ETSI TS 102 818 documents in the binary encoding of ETSI TS 102 371),
// written from the syntax and independent of the receiver's parsers: elements and attributes
// with one-, two- (0xFE) and three-byte (0xFF) lengths, times, service information with nested
// ensembles and logo urls, programme information with a token table and schedules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drm::testtx {

using SpiBytes = std::vector<std::uint8_t>;

// How a length is written: the shortest form, or forced to the two- or three-byte form.
enum class SpiLengthForm { Shortest, Two, Three };

// One element (tag below 0x80, content = its attributes and children) or attribute (tag 0x80 and
// above, content = its value).
SpiBytes SpiTagged(std::uint8_t tag, const SpiBytes& content, SpiLengthForm form = SpiLengthForm::Shortest);
SpiBytes SpiText(const std::string& s);
SpiBytes SpiConcat(std::initializer_list<SpiBytes> parts);

// TS 102 371 time: Unix seconds (UTC) as MJD, hours and minutes; seconds (with the UTC flag and
// the long form) when `withSeconds`; a local time offset byte when `ltoHalfHours` is given.
struct SpiWriterTime {
  std::int64_t unixSeconds = 0;
  bool withSeconds = false;
  std::optional<int> ltoHalfHours;
};
SpiBytes SpiTimeBytes(const SpiWriterTime& t);

// Service information.
struct SpiWriterService {
  std::uint32_t id = 0;               // written as the 3-byte id attribute of serviceID
  SpiBytes idBytes;                   // when not empty: the id attribute's bytes as they stand
  std::vector<std::string> logoUrls;  // one multimedia element each (with a MIME attribute)
};
struct SpiWriterEnsemble {
  std::vector<SpiWriterService> services;
  std::vector<SpiWriterEnsemble> ensembles;
};
// serviceInformation holding the services of `top` directly and its ensembles as ensemble elements.
SpiBytes SpiServiceInformation(const SpiWriterEnsemble& top);

// Programme information.
struct SpiWriterProgramme {
  std::optional<std::uint32_t> shortId;
  std::string name;         // mediumName CDATA (token bytes below 0x20 as they stand)
  std::string description;  // shortDescription CDATA; empty: no mediaDescription
  SpiWriterTime start;
  int durationSeconds = 0;
  std::optional<int> broadcast;  // broadcast attribute value (1 on air, 2 off air)
};
struct SpiWriterSchedule {
  std::optional<int> version;
  std::optional<SpiWriterTime> scopeStart;    // absent: no scope element
  std::optional<std::uint32_t> serviceScope;  // inside the scope
  std::vector<SpiWriterProgramme> programmes;
};
struct SpiWriterProgrammeInfo {
  std::vector<std::pair<std::uint8_t, std::string>> tokens;  // empty: no token table
  std::vector<SpiWriterSchedule> schedules;
};
SpiBytes SpiProgrammeProgramme(const SpiWriterProgramme& p);  // the programme element
SpiBytes SpiProgrammeInformation(const SpiWriterProgrammeInfo& info);

}  // namespace drm::testtx
