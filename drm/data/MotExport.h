#pragma once
// Writing finished MOT objects to files named after their ContentName. The name comes from the
// broadcast, so it is reduced to a safe file name first: only the last path component, no
// control bytes and none of the characters Windows forbids, no trailing dots or blanks, no
// reserved device name (kept on every platform so names agree across systems), at most 120
// bytes with the extension kept. Names stay bytes; one that is not valid UTF-8 is not written.
//
// A file is replaced atomically (common/AtomicFile.h): the body goes to a uniquely named
// temporary file in the same folder, which is renamed over the target only when the whole write
// succeeded, replacing a symbolic link there rather than writing through it; an existing file
// with the same bytes is left alone. Failures are silent and affect nothing else.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace drm {

constexpr std::size_t kMotExportNameLimit = 120;
constexpr std::size_t kMotExportMaxBody = 0x1000000;  // 16 MiB

// The file name for a content name; empty when the object is not to be written.
std::string SanitizeFileName(std::string_view name, std::size_t limit);
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and COM/LPT with superscript 1-3, before
// the first dot, trailing blanks ignored, ASCII letters in any case.
bool IsReservedDeviceName(std::string_view name);
// Shortens `name` to at most `limit` bytes, keeping an extension of up to 9 characters and never
// splitting a UTF-8 sequence; trailing dots and blanks go.
void TruncateFileName(std::string& name, std::size_t limit);
// True when a file exists at `path` with exactly these bytes.
bool SameFileContent(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

enum class MotExportResult { kWritten, kUnchanged, kSkipped, kFailed };
// The whole export of one object into `folder` (created when missing). Never throws.
MotExportResult ExportMotObject(const std::string& folder, std::string_view contentName,
                                std::span<const std::uint8_t> body);

}  // namespace drm
