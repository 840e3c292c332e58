#include "drm/rx/Crc.h"

#include <stdexcept>

namespace drm::rx {
namespace {

struct KindInfo {
  int width;
  std::uint32_t poly;  // without the top term
};

constexpr KindInfo kKinds[7] = {{16, 0x1021}, {8, 0x1D}, {6, 0x2F}, {5, 0x17},
                                {3, 0x3},      {2, 0x3},  {1, 0x1}};

// Non-reflected byte table: entry i is the working register after shifting i, placed in the
// top 8 bits of a zero register, through eight steps of the left-aligned polynomial.
constexpr std::array<std::uint16_t, 256> MakeTable(KindInfo k) {
  const int w = k.width < 8 ? 8 : k.width;
  const std::uint32_t mask = (1u << w) - 1u;
  const std::uint32_t poly = k.poly << (w - k.width);
  const std::uint32_t top = 1u << (w - 1);
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << (w - 8);
    for (int b = 0; b < 8; ++b) r = (r & top) ? (((r << 1) & mask) ^ poly) : ((r << 1) & mask);
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

constexpr std::array<std::array<std::uint16_t, 256>, 7> kTables = {
    MakeTable(kKinds[0]), MakeTable(kKinds[1]), MakeTable(kKinds[2]), MakeTable(kKinds[3]),
    MakeTable(kKinds[4]), MakeTable(kKinds[5]), MakeTable(kKinds[6])};

static_assert(kTables[0][1] == 0x1021 && kTables[0][2] == 0x2042 && kTables[0][3] == 0x3063);
static_assert(kTables[1][1] == 0x1D && kTables[1][2] == 0x3A && kTables[1][3] == 0x27);

void CheckKind(CrcKind kind) {
  if (static_cast<unsigned>(kind) > 6) throw std::invalid_argument("drm::rx::Crc: unknown CrcKind");
}

}  // namespace

int crcWidth(CrcKind kind) {
  const unsigned k = static_cast<unsigned>(kind);
  return k > 6 ? 0 : kKinds[k].width;
}

Crc::Crc(CrcKind kind) : kind_(kind) { reset(kind); }

void Crc::reset(CrcKind kind) {
  CheckKind(kind);
  const KindInfo& k = kKinds[static_cast<unsigned>(kind)];
  kind_ = kind;
  width_ = k.width;
  workWidth_ = k.width < 8 ? 8 : k.width;
  shift_ = workWidth_ - width_;
  mask_ = (1u << workWidth_) - 1u;
  poly_ = k.poly << shift_;
  table_ = &kTables[static_cast<unsigned>(kind)];
  reset();
}

void Crc::reset() { reg_ = ((1u << width_) - 1u) << shift_; }

void Crc::pushBit(bool bit) {
  const bool feedback = bit != (((reg_ >> (workWidth_ - 1)) & 1u) != 0);
  reg_ = (reg_ << 1) & mask_;
  if (feedback) reg_ ^= poly_;
}

void Crc::pushByte(std::uint8_t byte) {
  const std::uint32_t index = (byte ^ (reg_ >> (workWidth_ - 8))) & 0xFFu;
  reg_ = ((reg_ << 8) & mask_) ^ (*table_)[index];
}

void Crc::pushBits(std::uint32_t value, int count) {
  if (count < 0 || count > 32) throw std::invalid_argument("drm::rx::Crc::pushBits: count must be 0..32");
  while (count >= 8) {
    count -= 8;
    pushByte(static_cast<std::uint8_t>(value >> count));
  }
  while (count > 0) {
    --count;
    pushBit(((value >> count) & 1u) != 0);
  }
}

void Crc::pushBytes(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) pushByte(b);
}

std::uint32_t Crc::value() const {
  return ~(reg_ >> shift_) & ((1u << width_) - 1u);
}

std::uint32_t computeCrc(CrcKind kind, const std::uint8_t* bytes, std::size_t length) {
  Crc crc(kind);
  for (std::size_t i = 0; i < length; ++i) crc.pushByte(bytes[i]);
  return crc.value();
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::uint16_t>(computeCrc(CrcKind::Crc16, bytes, length));
}

std::uint8_t crc8(const std::uint8_t* bytes, std::size_t length) {
  return static_cast<std::uint8_t>(computeCrc(CrcKind::Crc8, bytes, length));
}

}  // namespace drm::rx
