// Fuzz target of the station-logo cache loader on bytes: whatever the file holds, the loaded map
// keeps the loader's limits, and saving it gives bytes that load back to the same map. When the
// first byte is odd, its bits 1..2 give a count of 1 to 4 in place of the file's first byte, so
// random files also reach the entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "drm/data/StationLogo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drm::StationLogoMap logos;
  std::string file(reinterpret_cast<const char*>(data), size);
  if (size >= 4 && (data[0] & 1))
    file = std::string(1, static_cast<char>(((data[0] >> 1) & 3) + 1)) + '\0' + '\0' + '\0' + file.substr(4);
  std::istringstream in(file);
  drm::LoadLogoCache(logos, in);
  if (logos.size() > drm::kLogoCacheMaxEntries || logos.count(0)) std::abort();
  for (const auto& [id, logo] : logos)
    if (logo.mimeType.size() > drm::kLogoCacheMaxMimeBytes || logo.data.size() > drm::kLogoCacheMaxImageBytes)
      std::abort();
  if (logos.empty()) return 0;
  drm::StationLogoMap again;
  std::istringstream saved(drm::LogoCacheBytes(logos));
  drm::LoadLogoCache(again, saved);
  if (again.size() != logos.size()) std::abort();
  for (auto a = logos.begin(), b = again.begin(); a != logos.end(); ++a, ++b)
    if (a->first != b->first || a->second.data != b->second.data || a->second.mimeType != b->second.mimeType)
      std::abort();
  return 0;
}
