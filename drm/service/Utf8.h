#pragma once
// Broadcast strings (SDC labels, language and country codes) arrive as raw bytes; everything
// downstream, the JSON state message included, needs valid UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drm {

// Copies `bytes`, replacing every invalid UTF-8 sequence (stray continuation bytes, truncated,
// overlong or surrogate encodings, code points above U+10FFFF) by U+FFFD, one per maximal invalid
// subpart as Unicode recommends. Valid input comes back unchanged.
std::string SanitizeUtf8(std::span<const std::uint8_t> bytes);
std::string SanitizeUtf8(std::string_view text);

}  // namespace drm
