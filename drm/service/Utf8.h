#pragma once
// Broadcast strings (SDC labels, language and country codes) arrive as raw bytes; everything
// downstream, the JSON state message included, needs valid UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drm {

// How SanitizeUtf8 writes what is valid: as it stands, or as the inside of a JSON string (quote,
// backslash and the control bytes U+0000..U+001F and U+007F escaped, \n style where JSON has one).
enum class Utf8Escape { kNone, kJson };

// Copies `bytes`, replacing every invalid UTF-8 sequence (stray continuation bytes, truncated,
// overlong or surrogate encodings, code points above U+10FFFF) by U+FFFD, one per maximal invalid
// subpart as Unicode recommends. Valid input without escaping comes back unchanged. The result
// is valid UTF-8 whatever the input; with kJson it can stand between JSON quotes as it is.
std::string SanitizeUtf8(std::span<const std::uint8_t> bytes, Utf8Escape escape = Utf8Escape::kNone);
std::string SanitizeUtf8(std::string_view text, Utf8Escape escape = Utf8Escape::kNone);
// The same into `out` (replacing its contents, keeping its capacity).
void SanitizeUtf8(std::span<const std::uint8_t> bytes, Utf8Escape escape, std::string& out);

}  // namespace drm
