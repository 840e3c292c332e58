// Fuzz target of the NML parser on raw objects (id, header byte, body, as the store keeps them):
// whatever the bytes, ParseNml returns a page (an error page at worst) and never throws. A
// compressed input that inflates to more than 4092 bytes is refused, so no page text can be
// longer than the bytes that reach the parser allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drm/data/JournalineStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::vector<std::uint8_t> object(data, data + size);
  const drm::NmlContent c = drm::ParseNml(object);
  if (c.isMenu > 1) std::abort();
  if (c.isMenu && c.links.size() != c.items.size()) std::abort();
  for (const auto& it : c.items)
    if (it.link != -2) std::abort();  // links are filled in by the store, not the parser
  // HTML escaping at most grows a byte six-fold ("<br/>\n"), and the hex dump of an error page
  // less than five-fold; an inflated body is at most 4092 bytes.
  std::size_t text = c.title.size();
  for (const auto& it : c.items) text += it.text.size();
  if (text > 6 * std::max<std::size_t>(size, 4096) + 96) std::abort();
  return 0;
}
