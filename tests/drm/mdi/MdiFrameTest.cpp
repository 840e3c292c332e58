#include "drm/mdi/MdiFrame.h"

#include <gtest/gtest.h>

#include <random>

#include "drm/rx/Crc.h"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes RandomBits(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() & 1);
  return b;
}

// Items of a TAG packet as (name, bit length) in order, read independently of the parser.
std::vector<std::pair<std::string, std::uint32_t>> ItemList(const Bytes& packet) {
  std::vector<std::pair<std::string, std::uint32_t>> items;
  std::size_t pos = 10;
  const std::size_t end = packet.size() - 2;
  while (pos + 8 <= end) {
    const std::uint32_t bits = (std::uint32_t(packet[pos + 4]) << 24) | (packet[pos + 5] << 16) |
                               (packet[pos + 6] << 8) | packet[pos + 7];
    items.emplace_back(std::string(packet.begin() + pos, packet.begin() + pos + 4), bits);
    pos += 8 + (bits + 7) / 8;
  }
  EXPECT_EQ(pos, end);
  return items;
}

TEST(MdiFrameTest, RobmPacketMatchesWorkedExample) {
  // Sequence 0, a TAG packet of only "robm" for mode B: CRC 0xCD46.
  Bytes tag;
  const std::uint8_t mode = 1;
  AppendTagItem(tag, "robm", std::span<const std::uint8_t>(&mode, 1), 8);
  EXPECT_EQ(tag, (Bytes{0x72, 0x6F, 0x62, 0x6D, 0x00, 0x00, 0x00, 0x08, 0x01}));
  AfPacketWriter writer(true);
  Bytes packet;
  writer.Frame(tag, packet);
  const Bytes want = {0x41, 0x46, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x90, 0x54, 0x72,
                      0x6F, 0x62, 0x6D, 0x00, 0x00, 0x00, 0x08, 0x01, 0xCD, 0x46};
  EXPECT_EQ(packet, want);
  EXPECT_EQ(writer.Sequence(), 1);
}

TEST(MdiFrameTest, SequenceWrapsAfter65536Packets) {
  AfPacketWriter writer;
  Bytes packet;
  const Bytes tag = {'x', 'x', 'x', 'x', 0, 0, 0, 0};
  for (int i = 0; i < 65536; ++i) writer.Frame(tag, packet);
  EXPECT_EQ(writer.Sequence(), 0);
}

TEST(MdiFrameTest, FrameItemsOrderAndRoundTrip) {
  const Bytes fac = RandomBits(116, 1);   // mode E FAC block: goes out as 120 bits
  const Bytes sdc = RandomBits(1000, 2);
  const Bytes s0 = RandomBits(18, 3);
  const Bytes s1 = RandomBits(3001, 4);
  MdiFrameInput in;
  in.robustnessMode = rx::RobustnessMode::E;
  in.dlfc = 0x01020304;
  in.protectionA = 1;
  in.protectionB = 2;
  MultiplexLengths mux;
  mux.lengthA = {0, 100, 0, 7};
  mux.lengthB = {0, 20, 0, 300};
  in.sdci = SdciPairs(mux);
  ASSERT_EQ(in.sdci.size(), 2u);  // stream 0 and 2 have no lengths and are left out
  in.facBits = fac;
  in.sdcBits = sdc;
  in.streamBits[0] = s0;
  in.streamBits[1] = s1;

  AfPacketWriter writer;
  Bytes packet;
  BuildMdiPacketDcp(writer, in, packet);
  const auto items = ItemList(packet);
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"*ptr", 64}, {"robm", 8}, {"dlfc", 32}, {"sdci", 8 + 48}, {"fac_", 120},
      {"sdc_", 1000}, {"str0", 18}, {"str1", 3001}};
  EXPECT_EQ(items, want);
  const std::uint32_t len = (packet[2] << 24) | (packet[3] << 16) | (packet[4] << 8) | packet[5];
  EXPECT_EQ(len + 12, packet.size());
  EXPECT_EQ(rx::crc16(packet.data(), packet.size() - 2), (packet[packet.size() - 2] << 8) | packet.back());

  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(packet.data(), packet.size(), c), kMdiOk);
  Bytes packed;
  PackBits(fac, packed);
  EXPECT_TRUE(c.fac.present);
  EXPECT_EQ(c.fac.bitCount, 120u);
  EXPECT_EQ(c.fac.value, packed);
  EXPECT_EQ(c.fac.value.size(), 15u);
  EXPECT_EQ(c.fac.value.back() & 0x0F, 0);
  packed.clear();
  PackBits(s1, packed);
  EXPECT_EQ(c.streams[1].bitCount, 3001u);
  EXPECT_EQ(c.streams[1].value, packed);
  EXPECT_EQ(c.streams[0].value.size(), 3u);
  EXPECT_FALSE(c.streams[2].present);
  EXPECT_TRUE(c.dlfcPresent);
  EXPECT_EQ(c.dlfc, 0x01020304u);
  ASSERT_EQ(c.control.size(), 2u);
  EXPECT_EQ(c.control[0].kind, MdiControlRecord::kRobm);
  EXPECT_EQ(c.control[0].robustnessMode, rx::RobustnessMode::E);
  const MdiControlRecord& sdci = c.control[1];
  EXPECT_EQ(sdci.kind, MdiControlRecord::kSdci);
  EXPECT_EQ(sdci.protectionA, 1);
  EXPECT_EQ(sdci.protectionB, 2);
  ASSERT_EQ(sdci.streamCount, 2);
  EXPECT_EQ(sdci.lengthA[0], 100);
  EXPECT_EQ(sdci.lengthB[0], 20);
  EXPECT_EQ(sdci.lengthA[1], 7);
  EXPECT_EQ(sdci.lengthB[1], 300);
}

Bytes PacketWithItems(const Bytes& tag, bool crc = true) {
  AfPacketWriter w(crc);
  Bytes p;
  w.Frame(tag, p);
  return p;
}

TEST(MdiFrameTest, ParserClearsPaddingBitsAndSkipsUnknownItems) {
  Bytes tag;
  AppendTagItem(tag, "str0", Bytes{0xFF, 0xFF, 0xFF}, 18);  // padding bits set by the sender
  AppendTagItem(tag, "str4", Bytes{1}, 8);
  AppendTagItem(tag, "abcd", Bytes{1, 2}, 16);
  Bytes sdci(1 + 3 * 6, 0x11);
  AppendTagItem(tag, "sdci", sdci, 8 + 24 * 6);
  const Bytes p = PacketWithItems(tag);
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiOk);
  EXPECT_EQ(c.streams[0].value, (Bytes{0xFF, 0xFF, 0xC0}));
  ASSERT_EQ(c.control.size(), 1u);
  EXPECT_EQ(c.control[0].streamCount, 4);
}

TEST(MdiFrameTest, TruncatedLastItemKeepsEarlierItems) {
  Bytes tag;
  AppendTagItem(tag, "fac_", Bytes(9, 0x5A), 72);
  AppendTagItem(tag, "sdc_", Bytes(4, 1), 200);  // declares 25 bytes, carries 4
  const Bytes p = PacketWithItems(tag);
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiOk);
  EXPECT_TRUE(c.fac.present);
  EXPECT_FALSE(c.sdc.present);
}

TEST(MdiFrameTest, StatusCodesForDamagedPackets) {
  Bytes tag;
  AppendTagItem(tag, "fac_", Bytes(9, 0x5A), 72);
  const Bytes good = PacketWithItems(tag);
  MdiPacketContents c;
  // Any changed byte of SEQ, payload or CRC is a CRC error.
  for (std::size_t i : {std::size_t(6), std::size_t(7), std::size_t(12), good.size() - 1}) {
    Bytes p = good;
    p[i] ^= 0x10;
    EXPECT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiCrcError) << i;
    EXPECT_EQ(c.status, kMdiCrcError);
    EXPECT_FALSE(c.fac.present);
  }
  Bytes nocrc = good;
  nocrc[8] &= 0x7F;
  nocrc[12] ^= 0x10;
  EXPECT_EQ(ParseAfPacket(nocrc.data(), nocrc.size(), c), kMdiOk);  // accepted unchecked
  Bytes p = good;
  p[0] = 'B';
  EXPECT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiNoSync);
  p = good;
  p[9] = 'X';
  EXPECT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiNotTag);
  EXPECT_EQ(ParseAfPacket(good.data(), good.size() - 1, c), kMdiBadLength);
  EXPECT_EQ(ParseAfPacket(good.data(), 11, c), kMdiBadLength);
  // A zero-length item is skipped, and a huge one ends the walk without reading past the end.
  Bytes odd;
  AppendTagItem(odd, "sdc_", {}, 0);
  AppendTagItem(odd, "fac_", Bytes(9, 1), 72);
  AppendTagItem(odd, "str2", {}, 0xFFFFFFFFu);
  p = PacketWithItems(odd);
  EXPECT_EQ(ParseAfPacket(p.data(), p.size(), c), kMdiOk);
  EXPECT_FALSE(c.sdc.present);
  EXPECT_TRUE(c.fac.present);
  EXPECT_FALSE(c.streams[2].present);
}

}  // namespace
}  // namespace drm
