#include "pipeline/ImagePixelCount.h"

#include <limits>

namespace mivo::pipeline {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t Be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

std::int32_t Saturated(std::uint64_t w, std::uint64_t h) {
  // Both factors fit 32 bits: the product fits 64.
  const std::uint64_t product = w * h;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(product > kMax ? kMax : product);
}

}  // namespace

std::int32_t ImagePixelCount(const std::uint8_t* b, std::size_t n) {
  if (!b || n < 4) return 0;
  if (n >= 24 && b[0] == 0x89) {
    if (b[1] != 'P' || b[2] != 'N' || b[3] != 'G') return 0;
    return Saturated(Be32(b + 16), Be32(b + 20));
  }
  if (b[0] != 0xFF || b[1] != 0xD8) return 0;
  std::size_t o = 2;
  while (o + 9 < n) {
    if (b[o] != 0xFF) {
      ++o;
      continue;
    }
    const std::uint8_t m = b[o + 1];
    if (m >= 0xC0 && m <= 0xC3) return Saturated(Be16(b + o + 5), Be16(b + o + 7));
    if (m >= 0xD0 && m <= 0xD9) {
      ++o;
      continue;
    }
    const std::uint32_t length = Be16(b + o + 2);
    if (length < 2) return 0;
    o += length + 2;
  }
  return 0;
}

}  // namespace mivo::pipeline
