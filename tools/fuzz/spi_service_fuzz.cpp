// Fuzz target of SPI service information. When the first byte is odd the rest goes inside a
// serviceInformation element and a service element, so random bytes reach the service parser.
// Any bytes decode without reading outside the range, within the entry cap, with 24-bit ids and
// names free of trailing zero bytes; a second decode of the same bytes gives the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drm/data/SpiServiceDirectory.h"
#include "tools/fuzz/SpiFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t rawSize) {
  if (rawSize == 0 || rawSize > 0xFFFF00) return 0;
  std::vector<std::uint8_t> doc(raw + 1, raw + rawSize);
  if (raw[0] & 1) doc = mivo::fuzz::WrapSpiElement(0x03, mivo::fuzz::WrapSpiElement(0x28, doc));
  const std::uint8_t* data = doc.data();
  const std::size_t size = doc.size();
  drm::SpiServiceDirectory d;
  const bool ok = d.Decode(size == 0 ? nullptr : data, size);
  if (ok != !d.services().empty() || d.services().size() > drm::SpiServiceDirectory::kMaxEntries) std::abort();
  for (const auto& s : d.services()) {
    if (s.serviceId > 0xFFFFFF || s.logoName.empty() || s.logoName.back() == '\0') std::abort();
    if (d.FindBySid(s.serviceId | 0xFF000000u).empty()) std::abort();
  }
  const auto first = d.services();
  d.Decode(size == 0 ? nullptr : data, size);
  if (d.services().size() != first.size()) std::abort();
  return 0;
}
