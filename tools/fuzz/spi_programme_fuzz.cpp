// Fuzz target of SPI programme information. The first byte chooses how much of a well-formed
// frame goes around the rest, so random bytes also reach the schedule and programme parsers:
// bit 0 an epg element, bit 1 a schedule, bit 2 a programme. The document is decoded twice, as
// two documents of one run, and after each decode the caps hold: at most 64 schedules, 2048
// programmes each, texts of at most 1024 bytes, keys in their fixed form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drm/data/SpiProgrammeInfo.h"
#include "tools/fuzz/SpiFuzz.h"

namespace {

void Check(const drm::SpiProgrammeInfo& pi) {
  if (pi.schedules().size() > drm::SpiProgrammeInfo::kMaxSchedules) std::abort();
  for (const auto& [key, s] : pi.schedules()) {
    if (key.size() != 15 || key[6] != '|' || key != drm::SpiScheduleKey(s)) std::abort();
    if (s.programmes.size() > drm::SpiProgrammeInfo::kMaxProgrammes) std::abort();
    for (const auto& p : s.programmes)
      if (p.name.size() > drm::SpiProgrammeInfo::kMaxTextBytes ||
          p.description.size() > drm::SpiProgrammeInfo::kMaxTextBytes || p.shortId > 0xFFFFFF)
        std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 0xFFFF00) return 0;
  std::vector<std::uint8_t> doc(data + 1, data + size);
  if (data[0] & 4) doc = mivo::fuzz::WrapSpiElement(0x1C, doc);
  if (data[0] & 2) doc = mivo::fuzz::WrapSpiElement(0x21, doc);
  if (data[0] & 1) doc = mivo::fuzz::WrapSpiElement(0x02, doc);
  drm::SpiProgrammeInfo pi;
  const std::uint8_t* p = doc.empty() ? nullptr : doc.data();
  const bool first = pi.Decode(p, doc.size(), 1, "fuzz");
  Check(pi);
  if (pi.Decode(p, doc.size(), 1, "fuzz") != first) std::abort();
  Check(pi);
  return 0;
}
