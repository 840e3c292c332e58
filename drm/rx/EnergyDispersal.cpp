#include "drm/rx/EnergyDispersal.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace drm::rx {
namespace {

// The PRBS: a nine-stage register preset to ones; each step outputs stage9 XOR stage5 and
// shifts that bit in (ETSI ES 201 980, energy dispersal).
constexpr std::array<std::uint8_t, EnergyDispersal::kPeriod> MakeSequence() {
  std::array<std::uint8_t, EnergyDispersal::kPeriod> seq{};
  unsigned reg = 0x1FF;  // bit 0 = stage 1 ... bit 8 = stage 9
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const unsigned out = ((reg >> 8) ^ (reg >> 4)) & 1u;
    reg = ((reg << 1) | out) & 0x1FFu;
    seq[i] = static_cast<std::uint8_t>(out);
  }
  return seq;
}

// Padded so the word loop may read past the period's end; the padding is never used.
struct Padded {
  std::array<std::uint8_t, EnergyDispersal::kPeriod + 8> bytes{};
};

constexpr Padded MakePadded() {
  Padded p;
  const auto seq = MakeSequence();
  for (std::size_t i = 0; i < seq.size(); ++i) p.bytes[i] = seq[i];
  return p;
}

constexpr Padded kSequence = MakePadded();

// 0000 0111 1011 1110
static_assert(kSequence.bytes[0] == 0 && kSequence.bytes[4] == 0 && kSequence.bytes[5] == 1 &&
              kSequence.bytes[8] == 1 && kSequence.bytes[9] == 0 && kSequence.bytes[15] == 0);

}  // namespace

EnergyDispersal::EnergyDispersal(std::uint64_t totalBits, std::uint64_t vsppBits)
    : total_bits_(totalBits), vspp_bits_(vsppBits) {
  if (vsppBits > totalBits) throw std::invalid_argument("drm::rx::EnergyDispersal: vspp_bits > total_bits");
}

std::span<const std::uint8_t, EnergyDispersal::kPeriod> EnergyDispersal::sequence() {
  return std::span<const std::uint8_t, kPeriod>(kSequence.bytes.data(), kPeriod);
}

void EnergyDispersal::xorPrbs(std::uint8_t* bits, std::size_t length) {
  while (length > 0) {
    const std::size_t chunk = length < kPeriod ? length : kPeriod;
    std::size_t j = 0;
    for (; j + 8 <= chunk; j += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, bits + j, 8);
      std::memcpy(&b, kSequence.bytes.data() + j, 8);
      a ^= b;
      std::memcpy(bits + j, &a, 8);
    }
    for (; j < chunk; ++j) bits[j] ^= kSequence.bytes[j];
    bits += chunk;
    length -= chunk;
  }
}

void EnergyDispersal::apply(std::span<std::uint8_t> bits) const {
  if (bits.size() < total_bits_)
    throw std::invalid_argument("drm::rx::EnergyDispersal::apply: block shorter than total_bits");
  const std::size_t vspp = static_cast<std::size_t>(vspp_bits_);
  xorPrbs(bits.data(), vspp);
  xorPrbs(bits.data() + vspp, static_cast<std::size_t>(total_bits_) - vspp);
}

}  // namespace drm::rx
