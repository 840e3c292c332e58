#include "codec/aac/dec_crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace dec_crc_test {

namespace {

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(DecCrcTest, MatchesDrmAndCatalogueCheckValues) {
  EXPECT_EQ(dec_crc8_bits(Bytes("abc"), 24), 0x9A);
  EXPECT_EQ(dec_crc16_bits(Bytes("abc"), 24), 0xAEB5);
  EXPECT_EQ(dec_crc8_bits(Bytes("abc"), 12), 0x15);
  // The DRM CRCs are the catalogued CRC-8/SAE-J1850 and CRC-16/GENIBUS.
  EXPECT_EQ(dec_crc8_bits(Bytes("123456789"), 72), 0x4B);
  EXPECT_EQ(dec_crc16_bits(Bytes("123456789"), 72), 0xD64E);
  EXPECT_EQ(dec_crc8_bits(Bytes("abc"), 0), 0x00);
  EXPECT_EQ(dec_crc16_bits(Bytes("abc"), 0), 0x0000);
}

TEST(DecCrcTest, IgnoresBitsAfterTheCount) {
  for (uint64_t bits = 1; bits < 24; ++bits) {
    SCOPED_TRACE(bits);
    uint8_t a[3] = {0x61, 0x62, 0x63};
    uint8_t b[3] = {0x61, 0x62, 0x63};
    b[bits / 8] ^= static_cast<uint8_t>(0xFFu >> (bits % 8));  // flip everything past the count
    if (bits / 8 + 1 < 3) b[bits / 8 + 1] ^= 0xFF;
    EXPECT_EQ(dec_crc8_bits(a, bits), dec_crc8_bits(b, bits));
    EXPECT_EQ(dec_crc16_bits(a, bits), dec_crc16_bits(b, bits));
  }
}

// Appending the register contents (before the final complement) to a message leaves a constant
// remainder: the polynomial-division property every CRC satisfies, independent of our tables.
TEST(DecCrcTest, CrcOfMessageWithItsCrcIsConstant) {
  std::mt19937 rng(3);
  for (int t = 0; t < 50; ++t) {
    std::vector<uint8_t> msg(1 + rng() % 40);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> m8 = msg;
    m8.push_back(static_cast<uint8_t>(~dec_crc8_bits(msg.data(), msg.size() * 8)));
    std::vector<uint8_t> m16 = msg;
    const uint16_t c16 = static_cast<uint16_t>(~dec_crc16_bits(msg.data(), msg.size() * 8));
    m16.push_back(static_cast<uint8_t>(c16 >> 8));
    m16.push_back(static_cast<uint8_t>(c16));
    // With preset all ones and the register appended, the final register is 0, complemented 0xFF..
    EXPECT_EQ(dec_crc8_bits(m8.data(), m8.size() * 8), 0xFF);
    EXPECT_EQ(dec_crc16_bits(m16.data(), m16.size() * 8), 0xFFFF);
  }
}

}  // namespace

}  // namespace dec_crc_test
