#include "drm/data/MotExport.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/AtomicFile.h"
#include "drm/service/Utf8.h"

namespace drm {

namespace {

void TrimTrailingDotsAndBlanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

bool IsContinuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

bool IsValidUtf8(std::string_view s) { return SanitizeUtf8(s) == s; }

// Built anew rather than with insert(0, ...), which GCC 12 at -O3 misreads as an overlapping copy.
void PrefixUnderscore(std::string& s) {
  std::string p;
  p.reserve(s.size() + 1);
  p.push_back('_');
  p.append(s);
  s = std::move(p);
}

}  // namespace

bool IsReservedDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
    return true;
  const std::string_view b(base);
  if (b.size() < 4 || (b.substr(0, 3) != "COM" && b.substr(0, 3) != "LPT")) return false;
  if (b.size() == 4) return b[3] >= '1' && b[3] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) count as digits there too.
  return b.size() == 5 && b[3] == '\xC2' && (b[4] == '\xB9' || b[4] == '\xB2' || b[4] == '\xB3');
}

void TruncateFileName(std::string& name, std::size_t limit) {
  if (name.size() <= limit) return;
  const auto dot = name.rfind('.');
  const std::size_t extLen = dot == std::string::npos ? 0 : name.size() - dot;
  if (dot != std::string::npos && dot != 0 && extLen >= 1 && extLen <= 10 && extLen < limit) {
    std::size_t keep = limit - extLen;
    while (keep > 0 && IsContinuation(name[keep])) --keep;
    name = name.substr(0, keep) + name.substr(dot);
  } else {
    std::size_t keep = limit;
    while (keep > 0 && IsContinuation(name[keep])) --keep;
    name.resize(keep);
  }
  TrimTrailingDotsAndBlanks(name);
}

std::string SanitizeFileName(std::string_view name, std::size_t limit) {
  const auto sep = name.find_last_of("/\\");
  std::string s(sep == std::string_view::npos ? name : name.substr(sep + 1));
  for (char& c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || std::strchr("\"*:<>?|", c) != nullptr) c = '_';
  }
  TrimTrailingDotsAndBlanks(s);
  if (s.empty()) return {};
  if (IsReservedDeviceName(s)) PrefixUnderscore(s);
  const std::size_t lim = std::max<std::size_t>(limit, 8);
  if (s.size() <= lim) return s;
  TruncateFileName(s, lim);
  if (s.empty()) return {};
  if (IsReservedDeviceName(s)) {
    PrefixUnderscore(s);
    TruncateFileName(s, lim);
  }
  return s;
}

bool SameFileContent(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  constexpr std::size_t kChunk = 16384;
  std::vector<char> buf(kChunk);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - pos);
    if (!f.read(buf.data(), static_cast<std::streamsize>(n))) return false;
    if (std::memcmp(buf.data(), bytes.data() + pos, n) != 0) return false;
  }
  return true;
}

MotExportResult ExportMotObject(const std::string& folder, std::string_view contentName,
                                std::span<const std::uint8_t> body) {
  if (folder.empty()) return MotExportResult::kSkipped;
  try {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows when the file is written
    const std::string name = SanitizeFileName(contentName, kMotExportNameLimit);
    if (name.empty() || body.empty() || body.size() > kMotExportMaxBody) return MotExportResult::kSkipped;
    // The name must convert to a path on every platform the receiver runs on.
    if (!IsValidUtf8(name)) return MotExportResult::kSkipped;
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    if (SameFileContent(path, body)) return MotExportResult::kUnchanged;
    const std::string_view data(reinterpret_cast<const char*>(body.data()), body.size());
    const bool ok = mivo::WriteFileAtomically(path.string(), data, mivo::SymlinkPolicy::kReplace).ok();
    return ok ? MotExportResult::kWritten : MotExportResult::kFailed;
  } catch (...) {
    return MotExportResult::kFailed;
  }
}

}  // namespace drm
