#pragma once
// Energy dispersal of ETSI ES 201 980: the 511-bit PRBS (x^9 + x^5 + 1, all stages preset to 1)
// XOR-ed onto the bits of one channel block (FAC, SDC or one MSC multiplex frame). A block with
// a very strongly protected part (VSPP) scrambles that part and the rest each with the sequence
// started afresh. Scrambling is its own inverse.
//
// Bits travel one per byte with the values 0 and 1.
//
//   drm::rx::EnergyDispersal ed(frameBits, vsppBits);
//   ed.apply(bits);  // bits.size() >= frameBits
#include <cstddef>
#include <cstdint>
#include <span>

namespace drm::rx {

class EnergyDispersal {
 public:
  static constexpr std::size_t kPeriod = 511;

  // Throws std::invalid_argument("drm::rx::EnergyDispersal: vspp_bits > total_bits").
  EnergyDispersal(std::uint64_t totalBits, std::uint64_t vsppBits);

  // Descrambles (or scrambles) the first totalBits() bytes of `bits`: the VSPP part, then the
  // rest, each from PRBS bit 0. Throws std::invalid_argument when `bits` is shorter than
  // totalBits(), leaving it untouched. Bytes past totalBits() are not touched.
  void apply(std::span<std::uint8_t> bits) const;

  // XORs byte j of the range with PRBS bit (j mod 511).
  static void xorPrbs(std::uint8_t* bits, std::size_t length);
  static void xorPrbs(std::span<std::uint8_t> bits) { xorPrbs(bits.data(), bits.size()); }

  // The 511 sequence bits, one per byte.
  static std::span<const std::uint8_t, kPeriod> sequence();

  std::uint64_t totalBits() const { return total_bits_; }
  std::uint64_t vsppBits() const { return vspp_bits_; }

 private:
  std::uint64_t total_bits_;
  std::uint64_t vspp_bits_;
};

}  // namespace drm::rx
