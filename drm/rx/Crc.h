#pragma once
// Cyclic redundancy checks of DRM (ETSI ES 201 980, annex D): one engine for the 16-, 8-, 6-, 5-,
// 3-, 2- and 1-bit CRCs. The register is preset to all ones, shifted most significant bit first,
// and the result is complemented, so the CRC of an empty input is 0.
//
// Bits may be fed one at a time, in groups of up to 32 bits, or byte-wise through a table;
// all three give identical registers for the same bit sequence and may be mixed freely.
//
//   drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
//   crc.pushBits(header, 20);            // low 20 bits of `header`, MSB first
//   for (auto b : payload) crc.pushByte(b);
//   bool ok = crc.check(receivedCrc);
//
//   std::uint16_t c = drm::rx::crc16(bytes.data(), bytes.size());
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace drm::rx {

// Numeric values 0..6 are part of the interface (they travel in configuration records).
enum class CrcKind : std::uint8_t {
  Crc16 = 0,  // x^16 + x^12 + x^5 + 1          (SDC, AF packets, data groups and packets)
  Crc8 = 1,   // x^8 + x^4 + x^3 + x^2 + 1      (FAC, audio frames)
  Crc6 = 2,   // x^6 + x^5 + x^3 + x^2 + x + 1
  Crc5 = 3,   // x^5 + x^4 + x^2 + 1
  Crc3 = 4,   // x^3 + x + 1
  Crc2 = 5,   // x^2 + x + 1
  Crc1 = 6,   // x + 1
};

class Crc {
 public:
  // Throws std::invalid_argument("drm::rx::Crc: unknown CrcKind") for a kind above 6.
  explicit Crc(CrcKind kind);

  // Switches to `kind` and presets the register. On a bad kind throws as the constructor and
  // leaves the object unchanged.
  void reset(CrcKind kind);
  // Presets the register again, keeping the kind.
  void reset();

  void pushBit(bool bit);
  // Feeds the low `count` bits of `value`, most significant first. Throws std::invalid_argument
  // ("drm::rx::Crc::pushBits: count must be 0..32") for a count outside 0..32, changing nothing.
  void pushBits(std::uint32_t value, int count);
  void pushByte(std::uint8_t byte);
  void pushBytes(std::span<const std::uint8_t> bytes);

  // The CRC of everything fed so far: `width()` bits, complemented.
  std::uint32_t value() const;
  bool check(std::int32_t receivedCrc) const {
    return receivedCrc >= 0 && static_cast<std::uint32_t>(receivedCrc) == value();
  }

  CrcKind kind() const { return kind_; }
  int width() const { return width_; }
  // Raw working register (widths below 8 sit left-aligned in 8 bits); for tests and diagnostics.
  std::uint32_t reg() const { return reg_; }

 private:
  CrcKind kind_;
  std::int32_t width_;
  std::int32_t workWidth_;  // max(width, 8)
  std::int32_t shift_;      // workWidth - width
  std::uint32_t mask_;
  std::uint32_t poly_;      // polynomial without its top term, shifted left by shift_
  const std::array<std::uint16_t, 256>* table_;
  std::uint32_t reg_;
};

// Whole-range helpers: a fresh register, one byte step per byte, then the complemented value.
// computeCrc throws like the Crc constructor for a kind above 6.
std::uint32_t computeCrc(CrcKind kind, const std::uint8_t* bytes, std::size_t length);
inline std::uint32_t computeCrc(CrcKind kind, std::span<const std::uint8_t> bytes) {
  return computeCrc(kind, bytes.data(), bytes.size());
}
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);
std::uint8_t crc8(const std::uint8_t* bytes, std::size_t length);

// Width in bits of a kind (16, 8, 6, 5, 3, 2, 1); 0 for a kind above 6.
int crcWidth(CrcKind kind);

}  // namespace drm::rx
