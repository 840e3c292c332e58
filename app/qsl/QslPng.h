#pragma once
// Checks of the card image the page returns: a strict Base64 PNG data URL, and a PNG that must
// be exactly the card (1080 x 1920, 8-bit RGB or RGBA, not interlaced), rebuilt from its IHDR,
// IDAT and IEND chunks only, so no text, time, colour profile or palette of the page's making
// reaches the saved file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mivo::qsl {

inline constexpr std::size_t kQslPngCap = 8u << 20;

// 0 ok, 1 malformed, 2 too big (checked on the text's length before anything is decoded).
int DecodePngDataUrl(std::string_view text, std::vector<std::uint8_t>& out, std::size_t cap);

// 0 ok, 2 too big, 3 no PNG signature, 4 bad chunk framing, 5 CRC mismatch, 6 bad IHDR,
// 7 bad chunk order or content, 8 data after IEND.
int ValidateCardPng(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, std::uint32_t width,
                    std::uint32_t height, std::size_t cap);

}  // namespace mivo::qsl
