#pragma once
// Base64 of RFC 4648, section 4 (the standard alphabet), for the images the page shows as data
// URIs and the slides it hands back to be saved.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::page {

// Standard alphabet, '=' padding, no line breaks: 4 * ceil(n / 3) characters, appended to out.
void Base64Append(std::span<const std::uint8_t> bytes, std::string& out);
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Lenient: stops at the first '=', skips every byte outside the alphabet (line breaks, blanks,
// the URL-safe '-' and '_'), drops the bits of an incomplete last byte. Never fails; text with no
// alphabet characters gives nothing.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace mivo::page
