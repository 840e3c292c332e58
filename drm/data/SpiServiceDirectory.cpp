/*
 * Flattens a service-information document into pairs of service id and logo name. Decode enters
 * each top-level serviceInformation element, ParseSpiElements descends through ensembles, and
 * ParseSpiService turns one service into pairs. They share services_, the result, and listed_,
 * which filters repeats across the document. The keys of listed_ view the caller's bytes, so it
 * must be emptied before Decode returns.
 */
#include "drm/data/SpiServiceDirectory.h"

#include <optional>

#include "drm/data/internal/SpiElementWalk.h"

namespace drm {

namespace {

using spi::SpiElement;
using spi::SpiElementWalk;
using spi::SpiWalkRules;

// Element and attribute tags of TS 102 371 used here.
constexpr std::uint8_t kServiceInformation = 0x03;
using spi::kMediaDescription;
constexpr std::uint8_t kEnsemble = 0x26;
constexpr std::uint8_t kService = 0x28;
constexpr std::uint8_t kServiceId = 0x29;
constexpr std::uint8_t kMultimedia = 0x2B;
constexpr std::uint8_t kIdAttribute = 0x80;
constexpr std::uint8_t kUrlAttribute = 0x82;

SpiElementWalk WalkServices(const std::uint8_t* data, std::size_t length) {
  return SpiElementWalk(data, length, SpiWalkRules::kServiceInformation);
}

}  // namespace

bool SpiServiceDirectory::Decode(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < 3) return false;
  // Cleared before the walk, so a document of three or more bytes that yields no pair still
  // empties the list.
  services_.clear();
  listed_.clear();
  SpiElementWalk top = WalkServices(data, length);
  for (SpiElement e; !Full() && top.Next(e);)
    if (e.tag == kServiceInformation) ParseSpiElements(e.data, e.length, 0);
  listed_.clear();  // its views end with the document
  return !services_.empty();
}

void SpiServiceDirectory::ParseSpiElements(const std::uint8_t* data, std::size_t length, int depth) {
  SpiElementWalk walk = WalkServices(data, length);
  // A call at depth 16 still lists the services it finds but skips the ensembles among them.
  for (SpiElement e; !Full() && walk.Next(e);) {
    if (e.tag == kService)
      ParseSpiService(e.data, e.length);
    else if (e.tag == kEnsemble && depth < kMaxEnsembleDepth)
      ParseSpiElements(e.data, e.length, depth + 1);
  }
}

// Names are gathered first and paired after the walk, because the id may follow the media
// descriptions.
void SpiServiceDirectory::ParseSpiService(const std::uint8_t* data, std::size_t length) {
  std::optional<std::uint32_t> id;
  // Distinct names in order of appearance. At most kMaxEntries of them can matter: each entry
  // already listed rules out at most one, and at most kMaxEntries minus the listed ones fit.
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  SpiElementWalk walk = WalkServices(data, length);
  for (SpiElement e; walk.Next(e);) {
    if (e.tag == kServiceId) {
      // Bytes E1 C2 38 give 0xE1C238. Longer values use their first three bytes, shorter ones are
      // ignored, and a later id replaces an earlier one.
      SpiElementWalk attrs = WalkServices(e.data, e.length);
      for (SpiElement a; attrs.Next(a);)
        if (a.tag == kIdAttribute && a.length >= 3)
          id = (std::uint32_t{a.data[0]} << 16) | (std::uint32_t{a.data[1]} << 8) | a.data[2];
    } else if (e.tag == kMediaDescription) {
      SpiElementWalk children = WalkServices(e.data, e.length);
      for (SpiElement c; children.Next(c);) {
        if (c.tag != kMultimedia) continue;
        std::string_view name;
        SpiElementWalk attrs = WalkServices(c.data, c.length);
        for (SpiElement a; attrs.Next(a);)
          if (a.tag == kUrlAttribute) name = std::string_view(reinterpret_cast<const char*>(a.data), a.length);
        while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        // A url made of zero bytes alone is empty by now and dropped.
        if (!name.empty() && names.size() < kMaxEntries && seen.insert(name).second) names.push_back(name);
      }
    }
  }
  if (!id) return;
  for (std::string_view name : names) {
    if (Full()) break;
    // The same pair in a second service element is skipped, while the same name under another id
    // is kept. The string copy lets services_ outlive the document buffer.
    if (listed_.insert({*id, name}).second) services_.push_back({*id, std::string(name)});
  }
}

std::vector<std::string> SpiServiceDirectory::FindBySid(std::uint32_t serviceId) const {
  std::vector<std::string> names;
  for (const SpiServiceLogo& s : services_)
    if (s.serviceId == (serviceId & 0xFFFFFFu)) names.push_back(s.logoName);
  return names;
}

}  // namespace drm
