/*
 * Converts the logo map to and from one binary cache image. Loading runs from the path through a
 * size-bounded file read to the stream parser; saving runs from LogoCacheBytes to an atomic file
 * write. Parser and writer must agree on field order and limits, since the parser gives up at the
 * first entry it refuses and everything behind it is lost.
 */
#include "drm/data/StationLogo.h"

#include <sstream>
#include <utility>

#include "common/AtomicFile.h"
#include "common/RegularFile.h"
#include "common/XdgDirs.h"

namespace drm {

namespace {

// Assembling by shifts makes the result independent of the host's byte order: bytes 00 04 00 00
// give 1024. A short read leaves v untouched.
bool ReadU32(std::istream& in, std::uint32_t& v) {
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
  v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return true;
}

void PutU32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Both passes of LogoCacheBytes must apply this same test, or the count written would not match
// the entries behind it.
bool Savable(std::uint32_t id, const StationLogo& logo) {
  return id != 0 && logo.mimeType.size() <= kLogoCacheMaxMimeBytes && logo.data.size() <= kLogoCacheMaxImageBytes;
}

}  // namespace

std::string LogoCachePath() {
  const std::string base = mivo::XdgCacheHome();
  const std::string folder = base.empty() ? std::string("MIVO") : base + "/MIVO";
  mivo::MakeDirs(folder);  // a failure shows when the file is opened
  return folder + "/logos.cache";
}

void LoadLogoCache(StationLogoMap& logos) { LoadLogoCache(logos, LogoCachePath()); }

void LoadLogoCache(StationLogoMap& logos, const std::string& path) {
  // Anything at the path but a regular file is passed over without waiting on it; a file beyond
  // the bound is read to the bound and its entries end there, as a damaged one would.
  mivo::RegularFileRead file = mivo::ReadRegularFile(path, kLogoCacheMaxFileBytes, mivo::OverLimit::kReadHead);
  if (!file.ok()) return;
  std::istringstream in(std::move(file.bytes), std::ios::binary);
  LoadLogoCache(logos, in);
}

void LoadLogoCache(StationLogoMap& logos, std::istream& in) {
  std::uint32_t count = 0;
  if (!ReadU32(in, count) || count == 0 || count > kLogoCacheMaxEntries) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id = 0, mimeLength = 0, dataLength = 0;
    // Each length is checked before its resize, so a damaged one cannot demand a huge allocation.
    // Zero lengths pass, as reading no bytes succeeds.
    if (!ReadU32(in, id) || !ReadU32(in, mimeLength) || mimeLength > kLogoCacheMaxMimeBytes) return;
    StationLogo logo;
    logo.mimeType.resize(mimeLength);
    if (!in.read(logo.mimeType.data(), mimeLength)) return;
    if (!ReadU32(in, dataLength) || dataLength > kLogoCacheMaxImageBytes) return;
    logo.data.resize(dataLength);
    if (!in.read(reinterpret_cast<char*>(logo.data.data()), dataLength)) return;
    // Only a complete entry reaches the map. One with id 0 has still been read in full, which
    // leaves the stream at the next entry.
    if (id != 0) logos[id] = std::move(logo);
  }
}

std::string LogoCacheBytes(const StationLogoMap& logos) {
  // The count precedes the entries, so a first pass settles how many fit; bytes starts at 4 for
  // the count itself.
  std::size_t count = 0;
  std::size_t bytes = 4;
  for (const auto& [id, logo] : logos) {
    if (count == kLogoCacheMaxEntries) break;
    if (!Savable(id, logo)) continue;
    // Twelve bytes hold the id and the two lengths: a 9-byte type with a 1000-byte image takes
    // 1021. The first entry that does not fit ends the selection, even if a smaller one follows.
    const std::size_t entry = 12 + logo.mimeType.size() + logo.data.size();
    if (bytes + entry > kLogoCacheMaxFileBytes) break;  // loading reads no further
    ++count;
    bytes += entry;
  }
  std::string out;
  out.reserve(bytes);  // images run to megabytes: no regrowth copies
  PutU32(out, count);
  std::size_t written = 0;
  for (const auto& [id, logo] : logos) {
    // Repeats the cut of the first pass, including one made for file size, which Savable knows
    // nothing about.
    if (written == count) break;
    if (!Savable(id, logo)) continue;
    PutU32(out, id);
    PutU32(out, logo.mimeType.size());
    out += logo.mimeType;
    PutU32(out, logo.data.size());
    out.append(reinterpret_cast<const char*>(logo.data.data()), logo.data.size());
    ++written;
  }
  return out;
}

bool SaveLogoCache(const StationLogoMap& logos) { return SaveLogoCache(logos, LogoCachePath()); }

// An empty map is written too, as a zero count that loads as no entries.
bool SaveLogoCache(const StationLogoMap& logos, const std::string& path) {
  return mivo::WriteFileAtomically(path, LogoCacheBytes(logos)).ok();
}

}  // namespace drm
