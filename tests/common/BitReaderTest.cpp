#include "common/BitReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CommonBitReaderTest, ReadsMostSignificantBitFirstAcrossBytes) {
  const Bytes data = {0xA5, 0x3C, 0xF0, 0x0F, 0x81, 0x42, 0x24, 0x18, 0xFF};
  mivo::BitReader r(data);
  EXPECT_EQ(r.Read(3), 0b101u);
  EXPECT_EQ(r.Read(9), 0b001010011u);        // across the first byte border
  EXPECT_EQ(r.Read(20), 0xCF00Fu);           // three bytes
  EXPECT_EQ(r.Read64(40), 0x81422418FFull);  // five bytes, wider than 32 bits
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(CommonBitReaderTest, AReadThatDoesNotFitYieldsZeroAndStays) {
  const Bytes data = {0xAB, 0xCD};
  mivo::BitReader r(data, 12);  // the range ends inside the second byte
  EXPECT_EQ(r.TotalBits(), 12u);
  EXPECT_EQ(r.Read(8), 0xABu);
  EXPECT_EQ(r.Read(8), 0u);  // four bits left
  EXPECT_EQ(r.Position(), 8u);
  EXPECT_EQ(r.Read(0), 0u);
  EXPECT_EQ(r.Read(33), 0u);  // wider than Read's result
  r.Skip(5);                  // does not fit either
  EXPECT_EQ(r.Position(), 8u);
  EXPECT_EQ(r.Read(4), 0xCu);
  EXPECT_FALSE(r.Has(1));
  // A range claimed longer than the bytes is cut to them.
  mivo::BitReader longer(data, 1000);
  EXPECT_EQ(longer.TotalBits(), 16u);
  longer.SetPosition(500);
  EXPECT_EQ(longer.Position(), 16u);
}

TEST(CommonBitReaderTest, ByteReadsTakeWhatRemainsAlignedOrNot) {
  const Bytes data = {0x12, 0x34, 0x56, 0x78};
  mivo::BitReader aligned(data);
  aligned.Skip(8);
  EXPECT_EQ(aligned.ReadBytes(5), (Bytes{0x34, 0x56, 0x78}));
  EXPECT_EQ(aligned.Remaining(), 0u);
  mivo::BitReader shifted(data);
  shifted.Skip(4);
  EXPECT_EQ(shifted.ReadBytes(5), (Bytes{0x23, 0x45, 0x67}));  // the last four bits make no byte
  EXPECT_EQ(shifted.Remaining(), 4u);
}

}  // namespace
