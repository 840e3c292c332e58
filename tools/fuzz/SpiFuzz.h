#pragma once
// Framing shared by the SPI fuzz targets: well-formed elements around the fuzzer's bytes, so that
// random input also reaches the parsers of nested elements.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivo::fuzz {

// An element (TS 102 371 tag-and-length encoding) around `content`, with a three-byte length.
inline std::vector<std::uint8_t> WrapSpiElement(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  const std::size_t n = content.size();
  std::vector<std::uint8_t> out = {tag, 0xFF, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n)};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace mivo::fuzz
