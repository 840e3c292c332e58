/*
 * Computes the two frame checksums over a bit count: whole bytes go through tables built at
 * compile time, then leftover bits are fed singly from the top of the next byte. Both paths
 * advance the same register, so the split does not change the result.
 */
#include "codec/aac/dec_crc.h"

#include <array>

namespace {

// Byte-at-a-time tables of the MSB-first register step; equal to feeding the eight bits singly.
template <typename T, int Width, uint32_t Poly>
constexpr std::array<T, 256> MakeTable() {
  std::array<T, 256> t{};
  constexpr uint32_t top = 1u << (Width - 1);
  // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
  constexpr uint32_t mask = Width == 32 ? 0xFFFFFFFFu : (1u << Width) - 1;
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t reg = b << (Width - 8);
    for (int i = 0; i < 8; ++i) reg = (reg & top) ? ((reg << 1) ^ Poly) & mask : (reg << 1) & mask;
    t[b] = static_cast<T>(reg);
  }
  return t;
}

constexpr auto kCrc8Table = MakeTable<uint8_t, 8, 0x1D>();
constexpr auto kCrc16Table = MakeTable<uint16_t, 16, 0x1021>();

}  // namespace

uint8_t dec_crc8_bits(const uint8_t* data, uint64_t bit_count) {
  if (data == nullptr) bit_count = 0;
  uint32_t reg = 0xFF;
  const uint64_t bytes = bit_count >> 3;
  // The register is one byte wide, so the table entry replaces it whole.
  for (uint64_t i = 0; i < bytes; ++i) reg = kCrc8Table[(reg ^ data[i]) & 0xFF];
  // The byte after the whole ones is read only when bits are left over.
  for (uint64_t k = 0; k < (bit_count & 7); ++k) {
    const uint32_t b = (data[bytes] >> (7 - k)) & 1u;
    const uint32_t f = (reg >> 7) & 1u;
    reg = (reg << 1) & 0xFF;
    if (b != f) reg ^= 0x1D;
  }
  return static_cast<uint8_t>(~reg & 0xFF);
}

uint16_t dec_crc16_bits(const uint8_t* data, uint64_t bit_count) {
  if (data == nullptr) bit_count = 0;
  uint32_t reg = 0xFFFF;
  const uint64_t bytes = bit_count >> 3;
  // The top byte selects the entry while the low byte moves up and is combined with it.
  for (uint64_t i = 0; i < bytes; ++i) reg = ((reg << 8) & 0xFFFF) ^ kCrc16Table[((reg >> 8) ^ data[i]) & 0xFF];
  for (uint64_t k = 0; k < (bit_count & 7); ++k) {
    const uint32_t b = (data[bytes] >> (7 - k)) & 1u;
    const uint32_t f = (reg >> 15) & 1u;
    reg = (reg << 1) & 0xFFFF;
    if (b != f) reg ^= 0x1021;
  }
  return static_cast<uint16_t>(~reg & 0xFFFF);
}
