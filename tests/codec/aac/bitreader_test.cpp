/*
 * Checks field values, position and remaining count of the bit reader, first by a round trip
 * through BitWriter, then on literal bytes at the edges: odd widths, reads past the end, seeks and
 * null input. Position and remaining are checked separately because they part ways at the end:
 * reads keep advancing the position while remaining stays at 0.
 */
#include "codec/aac/bitreader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace bitreader_test {

namespace {

// Test-side writer: the round trip is the oracle for field boundaries at every bit offset.
struct BitWriter {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  // Appends the low n bits of value, highest first: Put(5, 3) on an empty writer leaves the byte
  // 0xA0.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      // A multiple of 8 means the last byte is full, so a zero byte is added and only the 1 bits
      // need setting.
      if ((bits & 7) == 0) bytes.push_back(0);
      if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> (bits & 7));
      ++bits;
    }
  }
};

TEST(BitReaderTest, ReadsBackRandomFieldsAtEveryAlignment) {
  std::mt19937 rng(7);
  BitWriter w;
  std::vector<std::pair<uint32_t, int>> fields;
  for (int i = 0; i < 4000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 32);
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t v = n == 32 ? rng() : rng() & ((1u << n) - 1);
    fields.emplace_back(v, n);
    w.Put(v, n);
  }
  BitReader r;
  bitreader_init(&r, w.bytes.data(), w.bits);
  uint64_t pos = 0;
  for (const auto& [v, n] : fields) {
    // Stops at the first mismatch, since a wrong width would misalign the fields after it.
    ASSERT_EQ(bitreader_read(&r, n), v) << "at bit " << pos << " width " << n;
    pos += static_cast<uint64_t>(n);
    ASSERT_EQ(bitreader_position(&r), pos);
  }
  EXPECT_EQ(bitreader_remaining(&r), 0u);
}

TEST(BitReaderTest, CountsOutsideOneTo32) {
  const uint8_t data[8] = {0xA5, 0x5A, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78};
  BitReader r;
  bitreader_init(&r, data, 64);
  EXPECT_EQ(bitreader_read(&r, 0), 0u);
  EXPECT_EQ(bitreader_read(&r, -5), 0u);
  EXPECT_EQ(bitreader_position(&r), 0u);
  EXPECT_EQ(bitreader_read(&r, 40), 0xA55AFF00u);  // capped at 32 bits
  EXPECT_EQ(bitreader_position(&r), 32u);
}

TEST(BitReaderTest, ReadsPastTheEndGiveZerosAndAdvance) {
  const uint8_t data[2] = {0xFF, 0xFF};
  BitReader r;
  bitreader_init(&r, data, 11);  // the last byte is used partially
  bitreader_read(&r, 8);
  EXPECT_EQ(bitreader_read(&r, 8), 0xE0u);  // three 1 bits, then five 0 bits past the end
  EXPECT_EQ(bitreader_remaining(&r), 0u);
  EXPECT_EQ(bitreader_position(&r), 16u);
  EXPECT_EQ(bitreader_read(&r, 32), 0u);
  EXPECT_EQ(bitreader_position(&r), 48u);
}

TEST(BitReaderTest, SeekClampsToTheLength) {
  const uint8_t data[2] = {0x0F, 0xF0};
  BitReader r;
  bitreader_init(&r, data, 16);
  bitreader_seek(&r, 4);
  // Joins the low half of 0x0F to the high half of 0xF0 across the byte border.
  EXPECT_EQ(bitreader_read(&r, 8), 0xFFu);
  bitreader_seek(&r, 1000);
  EXPECT_EQ(bitreader_position(&r), 16u);
  EXPECT_EQ(bitreader_remaining(&r), 0u);
}

TEST(BitReaderTest, EmptyAndNullDataReadAsZeros) {
  BitReader r;
  bitreader_init(&r, nullptr, 100);
  EXPECT_EQ(bitreader_read(&r, 17), 0u);
  // The stated 100 bits do not count without data; otherwise 83 would remain after the read.
  EXPECT_EQ(bitreader_remaining(&r), 0u);
  EXPECT_EQ(bitreader_read(nullptr, 8), 0u);
}

}  // namespace

}  // namespace bitreader_test
