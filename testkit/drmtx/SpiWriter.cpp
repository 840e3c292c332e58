#include "testkit/drmtx/SpiWriter.h"

#include <stdexcept>

#include "testkit/drmtx/Bytes.h"

namespace drm::testtx {

namespace {

// TS 102 371 element tags.
enum : std::uint8_t {
  kCdata = 0x01,
  kEpg = 0x02,
  kServiceInformation = 0x03,
  kTokenTable = 0x04,
  kMediumName = 0x11,
  kMediaDescription = 0x13,
  kLocation = 0x19,
  kShortDescription = 0x1A,
  kProgramme = 0x1C,
  kSchedule = 0x21,
  kScope = 0x24,
  kServiceScope = 0x25,
  kEnsemble = 0x26,
  kService = 0x28,
  kServiceId = 0x29,
  kMultimedia = 0x2B,
  kTime = 0x2C,
};

SpiBytes Be(std::uint32_t v, int bytes) {
  SpiBytes b;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

SpiBytes ServiceBytes(const SpiWriterService& s) {
  SpiBytes content = SpiTagged(kServiceId, SpiTagged(0x80, s.idBytes.empty() ? Be(s.id, 3) : s.idBytes));
  if (!s.logoUrls.empty()) {
    SpiBytes media;
    for (const std::string& url : s.logoUrls)
      AppendBytes(media,
             SpiTagged(kMultimedia, SpiConcat({SpiTagged(0x80, SpiText("image/png")), SpiTagged(0x82, SpiText(url))})));
    AppendBytes(content, SpiTagged(kMediaDescription, media));
  }
  return SpiTagged(kService, content);
}

SpiBytes EnsembleContent(const SpiWriterEnsemble& e) {
  SpiBytes out;
  for (const auto& s : e.services) AppendBytes(out, ServiceBytes(s));
  for (const auto& sub : e.ensembles) AppendBytes(out, SpiTagged(kEnsemble, EnsembleContent(sub)));
  return out;
}

}  // namespace

SpiBytes SpiTagged(std::uint8_t tag, const SpiBytes& content, SpiLengthForm form) {
  const std::size_t n = content.size();
  if (n > 0xFFFFFF) throw std::invalid_argument("SpiTagged: content above 24 bits of length");
  SpiBytes out{tag};
  if (form == SpiLengthForm::Shortest && n < 0xFE) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (form != SpiLengthForm::Three && n <= 0xFFFF) {
    out.push_back(0xFE);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

SpiBytes SpiText(const std::string& s) { return SpiBytes(s.begin(), s.end()); }

SpiBytes SpiConcat(std::initializer_list<SpiBytes> parts) {
  SpiBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SpiBytes SpiTimeBytes(const SpiWriterTime& t) {
  // Floor division: times before 1970 count back from MJD 40587.
  std::int64_t days = t.unixSeconds / 86400, rest = t.unixSeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::uint32_t mjd = static_cast<std::uint32_t>(days + 40587);
  const std::uint32_t hours = static_cast<std::uint32_t>(rest / 3600),
                      minutes = static_cast<std::uint32_t>(rest / 60 % 60);
  // validity 1 | MJD 17 | rfu 0 | LTO flag | UTC flag | hours 5 | minutes 6
  const std::uint32_t word = (1u << 31) | ((mjd & 0x1FFFF) << 14) | ((t.ltoHalfHours ? 1u : 0u) << 12) |
                             ((t.withSeconds ? 1u : 0u) << 11) | (hours << 6) | minutes;
  SpiBytes out = Be(word, 4);
  if (t.withSeconds) {
    const std::uint32_t seconds = static_cast<std::uint32_t>(rest % 60);
    out.push_back(static_cast<std::uint8_t>(seconds << 2));  // then 10 bits of milliseconds: 0
    out.push_back(0);
  }
  if (t.ltoHalfHours) {
    const int v = *t.ltoHalfHours;
    out.push_back(static_cast<std::uint8_t>((v < 0 ? 0x20 : 0) | ((v < 0 ? -v : v) & 0x1F)));
  }
  return out;
}

SpiBytes SpiServiceInformation(const SpiWriterEnsemble& top) {
  return SpiTagged(kServiceInformation, EnsembleContent(top));
}

SpiBytes SpiProgrammeProgramme(const SpiWriterProgramme& p) {
  SpiBytes c;
  if (p.shortId) AppendBytes(c, SpiTagged(0x81, Be(*p.shortId, 3)));
  if (p.broadcast) AppendBytes(c, SpiTagged(0x84, {static_cast<std::uint8_t>(*p.broadcast)}));
  AppendBytes(c, SpiTagged(kMediumName, SpiTagged(kCdata, SpiText(p.name))));
  if (!p.description.empty())
    AppendBytes(c, SpiTagged(kMediaDescription, SpiTagged(kShortDescription, SpiTagged(kCdata, SpiText(p.description)))));
  const SpiBytes time = SpiConcat(
      {SpiTagged(0x80, SpiTimeBytes(p.start)), SpiTagged(0x81, Be(static_cast<std::uint32_t>(p.durationSeconds), 2))});
  AppendBytes(c, SpiTagged(kLocation, SpiTagged(kTime, time)));
  return SpiTagged(kProgramme, c);
}

SpiBytes SpiProgrammeInformation(const SpiWriterProgrammeInfo& info) {
  SpiBytes epg;
  if (!info.tokens.empty()) {
    SpiBytes table;
    for (const auto& [tag, text] : info.tokens) {
      table.push_back(tag);
      table.push_back(static_cast<std::uint8_t>(text.size()));
      table.insert(table.end(), text.begin(), text.end());
    }
    epg = SpiTagged(kTokenTable, table);
  }
  for (const SpiWriterSchedule& s : info.schedules) {
    SpiBytes c;
    if (s.version) c = SpiTagged(0x80, Be(static_cast<std::uint32_t>(*s.version), 2));
    if (s.scopeStart || s.serviceScope) {
      SpiBytes scope;
      if (s.scopeStart) scope = SpiTagged(0x80, SpiTimeBytes(*s.scopeStart));
      if (s.serviceScope) AppendBytes(scope, SpiTagged(kServiceScope, SpiTagged(0x80, Be(*s.serviceScope, 3))));
      AppendBytes(c, SpiTagged(kScope, scope));
    }
    for (const auto& p : s.programmes) AppendBytes(c, SpiProgrammeProgramme(p));
    AppendBytes(epg, SpiTagged(kSchedule, c));
  }
  return SpiTagged(kEpg, epg);
}

}  // namespace drm::testtx
