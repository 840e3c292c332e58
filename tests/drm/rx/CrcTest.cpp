/*
 * Checks the CRC engine from three sides: fixed check values, a slow bitwise divider written here,
 * and the engine against itself when the same bits arrive in different groupings. The one-shot
 * functions are compared with expected values, while the incremental Crc object is also compared
 * through reg(), its raw register, and value(), its finished result. Error cases look at both the
 * exception and the state left behind. Random data comes from generators with fixed seeds, so a
 * failure repeats on the next run.
 */
#include "drm/rx/Crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace drm::rx {
namespace {

// Copies up to the terminating zero, which is left out, so it suits text only: a zero byte inside
// the data would cut it short.
std::vector<std::uint8_t> Bytes(const char* s) {
  return std::vector<std::uint8_t>(s, s + std::strlen(s));
}

// The order matters: AgreesWithBitwisePolynomialDivision pairs entry i with entry i of its
// polynomial table, so the two have to be reordered together.
constexpr CrcKind kAllKinds[] = {CrcKind::Crc16, CrcKind::Crc8, CrcKind::Crc6, CrcKind::Crc5,
                                 CrcKind::Crc3,  CrcKind::Crc2, CrcKind::Crc1};

// Plain polynomial division, one bit at a time with the register in its natural width:
// the textbook definition, sharing nothing with the left-aligned, table-driven engine.
std::uint32_t ReferenceCrc(int width, std::uint32_t poly, const std::vector<std::uint8_t>& data) {
  // Width 32 is handled apart because shifting a 32-bit one by 32 is undefined. Width 5 gives
  // 0x1F.
  const std::uint32_t mask = (width == 32) ? 0xFFFFFFFFu : ((1u << width) - 1u);
  // The all-ones preset and the final inversion cancel when no data comes between them, which is
  // why empty input gives zero.
  std::uint32_t reg = mask;
  for (std::uint8_t byte : data) {
    for (int b = 7; b >= 0; --b) {
      const std::uint32_t in = (byte >> b) & 1u;
      // Read before the shift, since the mask then drops this bit. That is also why poly is given
      // without its leading term.
      const std::uint32_t top = (reg >> (width - 1)) & 1u;
      reg = (reg << 1) & mask;
      if (in ^ top) reg ^= poly;
    }
  }
  // The inversion also sets the bits above the width, so they have to be masked off again.
  return ~reg & mask;
}

TEST(CrcTest, MatchesStandardCheckValues) {
  // "123456789": CRC-16/GENIBUS and CRC-8/SAE-J1850 of the public catalogue, plus the narrow kinds.
  struct Case {
    CrcKind kind;
    const char* input;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {CrcKind::Crc16, "123456789", 0xD64E}, {CrcKind::Crc8, "123456789", 0x4B},
      {CrcKind::Crc6, "123456789", 0x15},    {CrcKind::Crc5, "123456789", 0x1B},
      {CrcKind::Crc3, "123456789", 0x5},     {CrcKind::Crc2, "123456789", 0x1},
      {CrcKind::Crc1, "123456789", 0x1},     {CrcKind::Crc16, "abc", 0xAEB5},
      {CrcKind::Crc8, "abc", 0x9A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " kind " + std::to_string(static_cast<int>(c.kind)));
    const auto data = Bytes(c.input);
    EXPECT_EQ(computeCrc(c.kind, data.data(), data.size()), c.expected);
    Crc crc(c.kind);
    crc.pushBytes(data);
    EXPECT_TRUE(crc.check(static_cast<std::int32_t>(c.expected)));
    // Flipping the lowest bit gives a wrong value that still fits the narrowest kind: for Crc1 it
    // turns 1 into 0.
    EXPECT_FALSE(crc.check(static_cast<std::int32_t>(c.expected ^ 1u)));
  }
  const auto digits = Bytes("123456789");
  EXPECT_EQ(crc16(digits.data(), digits.size()), 0xD64E);
  EXPECT_EQ(crc8(digits.data(), digits.size()), 0x4B);
}

TEST(CrcTest, EmptyInputGivesZeroForEveryKind) {
  for (CrcKind k : kAllKinds) {
    // A null pointer is acceptable as long as the length is zero.
    EXPECT_EQ(computeCrc(k, nullptr, 0), 0u) << static_cast<int>(k);
    EXPECT_EQ(Crc(k).value(), 0u);
  }
}

TEST(CrcTest, AgreesWithBitwisePolynomialDivision) {
  // Leading terms are left out, so x^3+x+1 and x^2+x+1 both read 0x3; only the width tells them
  // apart.
  const std::uint32_t polys[] = {0x1021, 0x1D, 0x2F, 0x17, 0x3, 0x3, 0x1};
  std::mt19937 rng(7);
  for (int i = 0; i < 7; ++i) {
    for (int len : {1, 2, 5, 64, 257}) {
      std::vector<std::uint8_t> data(len);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      EXPECT_EQ(computeCrc(kAllKinds[i], data), ReferenceCrc(crcWidth(kAllKinds[i]), polys[i], data))
          << "kind " << i << " length " << len;
    }
  }
}

TEST(CrcTest, BitGroupAndByteFeedingGiveEqualRegisters) {
  std::mt19937 rng(11);
  for (CrcKind k : kAllKinds) {
    SCOPED_TRACE(static_cast<int>(k));
    // 16 bits as two bytes, as one group and bit by bit.
    const std::uint32_t v = 0xA5C3;
    Crc bytes(k), group(k), bits(k);
    bytes.pushByte(0xA5);
    bytes.pushByte(0xC3);
    group.pushBits(v, 16);
    // Counts down because the engine takes the highest bit first: bit 15 of 0xA5C3 is the top bit
    // of the first byte, 0xA5.
    for (int b = 15; b >= 0; --b) bits.pushBit(((v >> b) & 1u) != 0);
    EXPECT_EQ(group.reg(), bytes.reg());
    EXPECT_EQ(bits.reg(), bytes.reg());

    // A random bit stream cut into random groups of 0..32 bits against single bits.
    std::vector<bool> stream(1000);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = (rng() & 1u) != 0;
    Crc mixed(k), single(k);
    std::size_t pos = 0;
    while (pos < stream.size()) {
      // The remainder runs from 0 to 32, so the draw covers both ends of the range pushBits
      // accepts.
      int n = static_cast<int>(rng() % 33);
      // The last group is cut to what is left: at position 990 a draw of 20 becomes 10.
      if (pos + static_cast<std::size_t>(n) > stream.size()) n = static_cast<int>(stream.size() - pos);
      std::uint32_t value = 0;
      // The earliest stream bit ends up highest in the group, matching the order in which pushBits
      // feeds it.
      for (int j = 0; j < n; ++j) value = (value << 1) | (stream[pos + static_cast<std::size_t>(j)] ? 1u : 0u);
      mixed.pushBits(value, n);
      pos += static_cast<std::size_t>(n);
    }
    for (bool b : stream) single.pushBit(b);
    EXPECT_EQ(mixed.reg(), single.reg());
    EXPECT_EQ(mixed.value(), single.value());
  }
}

TEST(CrcTest, HighBitsAboveCountAreIgnored) {
  Crc a(CrcKind::Crc8), b(CrcKind::Crc8);
  a.pushBits(0xFFFFFF05u, 4);
  b.pushBits(0x5u, 4);
  EXPECT_EQ(a.reg(), b.reg());
}

TEST(CrcTest, RejectsBadKindAndCountWithoutChangingState) {
  try {
    Crc bad(static_cast<CrcKind>(7));
    FAIL() << "kind 7 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "drm::rx::Crc: unknown CrcKind");
  }
  EXPECT_THROW(computeCrc(static_cast<CrcKind>(200), nullptr, 0), std::invalid_argument);

  Crc crc(CrcKind::Crc8);
  // Moves the register off its preset, so that a refused call which reset it would show in the
  // comparison with before.
  crc.pushByte(0x42);
  const std::uint32_t before = crc.reg();
  try {
    crc.pushBits(0, 33);
    FAIL() << "count 33 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "drm::rx::Crc::pushBits: count must be 0..32");
  }
  EXPECT_THROW(crc.pushBits(0, -1), std::invalid_argument);
  EXPECT_THROW(crc.reset(static_cast<CrcKind>(7)), std::invalid_argument);
  EXPECT_EQ(crc.reg(), before);
  EXPECT_EQ(crc.kind(), CrcKind::Crc8);
  // A count of zero is valid and feeds nothing, even with every bit of the value set.
  crc.pushBits(0xFFFFFFFFu, 0);
  EXPECT_EQ(crc.reg(), before);
}

TEST(CrcTest, ResetRestoresPresetAndSwitchesKind) {
  Crc crc(CrcKind::Crc16);
  crc.pushByte(0x12);
  // Changing the kind must drop the byte already fed: the digits then give 0x1B, the same as a new
  // Crc5 object.
  crc.reset(CrcKind::Crc5);
  EXPECT_EQ(crc.width(), 5);
  EXPECT_EQ(crc.value(), 0u);
  const auto data = Bytes("123456789");
  crc.pushBytes(data);
  EXPECT_EQ(crc.value(), 0x1Bu);
  crc.reset();
  EXPECT_EQ(crc.value(), 0u);
}

}  // namespace
}  // namespace drm::rx
