#pragma once
// Station logos and their cache file, which keeps the logos found across reception runs.
//
// The file "logos.cache" lies in the folder "MIVO" of the per-user cache folder. All integers are
// unsigned 32-bit little-endian; nothing pads or terminates the fields:
//   count (1..1024), then count entries ascending by service id:
//   serviceId, mimeLength (<= 256), mimeType, dataLength (<= 4 MiB), data.
// Loading stops at the first damaged entry and keeps the entries before it; saving writes only
// what loading accepts, to a temporary file renamed over the old one, so a crash never leaves a
// truncated cache behind.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace drm {

struct StationLogo {
  std::vector<std::uint8_t> data;  // the image file as broadcast
  std::string mimeType;            // for example "image/png"
};

// Station logos by 24-bit service id.
using StationLogoMap = std::map<std::uint32_t, StationLogo>;

constexpr std::size_t kLogoCacheMaxEntries = 1024;
constexpr std::size_t kLogoCacheMaxMimeBytes = 256;
constexpr std::size_t kLogoCacheMaxImageBytes = 0x400000;
constexpr std::size_t kLogoCacheMaxFileBytes = 64u << 20;

// $XDG_CACHE_HOME/MIVO/logos.cache (or ~/.cache/MIVO/logos.cache; "MIVO/logos.cache" under the
// working directory when there is no home either). Creates the folder and its parents.
std::string LogoCachePath();

// Adds the entries of the cache file to `logos`, replacing entries with the same service id. A
// missing, unreadable or empty file, anything but a regular file, or one announcing no or more
// than 1024 entries, adds nothing; a damaged entry ends the loading, as does the end of the first
// 64 MiB (no more is read). Entries with service id 0 are skipped.
void LoadLogoCache(StationLogoMap& logos);
void LoadLogoCache(StationLogoMap& logos, const std::string& path);
void LoadLogoCache(StationLogoMap& logos, std::istream& in);

// The file content saving writes: the first 1024 entries in ascending id that loading accepts
// (service id not 0, MIME type at most 256 bytes, image at most 4 MiB), as many as fit in 64 MiB.
std::string LogoCacheBytes(const StationLogoMap& logos);
// Writes the cache file atomically; false when it could not be written (the old file stays).
bool SaveLogoCache(const StationLogoMap& logos);
bool SaveLogoCache(const StationLogoMap& logos, const std::string& path);

}  // namespace drm
