#include <gtest/gtest.h>

#include <random>

#include "drm/data/PacketDemux.h"
#include "drm/data/PacketWriter.h"
#include "drm/rx/Crc.h"

namespace {

using drm::ApplicationKind;
using drm::DataUnit;
using drm::DemuxComponent;
using drm::PacketDemux;
using Bytes = std::vector<std::uint8_t>;
using drm::test::PacketWriter;

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::vector<DemuxComponent> Slideshow(int packetLength, int id = 0) {
  return {DemuxComponent{id, 1, 2, packetLength}};
}

TEST(PacketDemuxTest, DataUnitsOfSeveralPacketsComeBackWhole) {
  std::mt19937 rng(1);
  PacketDemux d;
  ASSERT_TRUE(d.Configure({{0, 1, 2, 45}, {1, 1, 0x44A, 45}}));
  EXPECT_EQ(d.kind(0), ApplicationKind::MotSlideshow);
  EXPECT_EQ(d.kind(1), ApplicationKind::Journaline);
  PacketWriter w{45};
  const Bytes a = RandomBytes(rng, 200), b = RandomBytes(rng, 30);
  Bytes frame = w.Unit(0, a);
  const Bytes fb = w.Unit(1, b);
  frame.insert(frame.end(), fb.begin(), fb.end());
  frame.push_back(0xAB);  // trailing bytes that make no packet are ignored
  std::vector<DataUnit> units;
  const auto r = d.Process(frame.data(), frame.size(), units);
  EXPECT_EQ(r.crcErrors, 0u);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].bytes, a);
  EXPECT_EQ(units[0].kind, ApplicationKind::MotSlideshow);
  EXPECT_EQ(units[1].bytes, b);
  EXPECT_EQ(units[1].packetId, 1);
}

TEST(PacketDemuxTest, CrcErrorDropsOnlyItsUnit) {
  std::mt19937 rng(2);
  PacketDemux d;
  ASSERT_TRUE(d.Configure(Slideshow(20)));
  PacketWriter w{20};
  const Bytes a = RandomBytes(rng, 60), b = RandomBytes(rng, 60);
  Bytes frame = w.Unit(0, a);
  frame[23 + 5] ^= 0x10;  // damage the middle packet
  const Bytes fb = w.Unit(0, b);
  frame.insert(frame.end(), fb.begin(), fb.end());
  std::vector<DataUnit> units;
  const auto r = d.Process(frame.data(), frame.size(), units);
  EXPECT_EQ(r.packets, 6u);
  EXPECT_EQ(r.crcErrors, 1u);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].bytes, b);
}

TEST(PacketDemuxTest, PaddingEdgeCasesAndSizeLimit) {
  PacketDemux d;
  ASSERT_TRUE(d.Configure(Slideshow(10)));
  PacketWriter w{10};
  std::vector<DataUnit> units;
  // Single-packet unit with zero useful bytes yields nothing.
  Bytes p = w.Packet(0, true, true, {});
  d.Process(p.data(), p.size(), units);
  EXPECT_TRUE(units.empty());
  // A useful-byte count beyond the data field invalidates the unit.
  p = w.Packet(0, true, false, {1, 2, 3});
  p[1] = 10;  // claims L bytes after the count byte
  const std::uint16_t crc = drm::rx::crc16(p.data(), 11);
  p[11] = static_cast<std::uint8_t>(crc >> 8);
  p[12] = static_cast<std::uint8_t>(crc);
  Bytes q = w.Packet(0, false, true, {4, 5});
  p.insert(p.end(), q.begin(), q.end());
  d.Process(p.data(), p.size(), units);
  EXPECT_TRUE(units.empty());

  // 8215 bytes are delivered, 8216 dropped.
  PacketDemux big;
  ASSERT_TRUE(big.Configure(Slideshow(255)));
  PacketWriter wb{255};
  for (std::size_t n : {std::size_t{8215}, std::size_t{8216}}) {
    Bytes f = wb.Unit(0, Bytes(n, 0x5A));
    std::vector<DataUnit> u;
    big.Process(f.data(), f.size(), u);
    EXPECT_EQ(u.size(), n == 8215 ? 1u : 0u) << n;
  }
}

TEST(PacketDemuxTest, RoutingFollowsApplicationAndSpiSwitch) {
  PacketDemux d;
  const std::vector<DemuxComponent> c = {{0, 1, 7, 20}, {1, 1, 3, 20}, {2, 0, 0x44B, 20}, {3, 0, 2, 20}};
  d.SetOptions(false, PacketDemux::kDefaultEmergencyApplication);
  d.SetRouting(c);
  EXPECT_EQ(d.kind(0), ApplicationKind::None);
  EXPECT_EQ(d.kind(1), ApplicationKind::MotBroadcastWebsite);
  EXPECT_EQ(d.kind(2), ApplicationKind::EmergencyBroadcast);
  EXPECT_EQ(d.kind(3), ApplicationKind::None);  // slideshow only in the DAB domain
  d.SetOptions(true, PacketDemux::kDefaultEmergencyApplication);
  d.SetRouting(c);
  EXPECT_EQ(d.kind(0), ApplicationKind::Spi);
  EXPECT_FALSE(PacketDemux().Configure({{0, 1, 99, 20}}));  // nothing routed
  EXPECT_FALSE(PacketDemux().Configure({{0, 1, 2, 0}, {0, 1, 2, 256}}));  // no usable length
}

TEST(PacketDemuxTest, AllFailedFramesProbeTheNextLength) {
  PacketDemux d;
  const std::vector<DemuxComponent> c = {{0, 1, 2, 20}, {1, 1, 2, 30}};
  ASSERT_TRUE(d.Configure(c));
  Bytes junk(230, 0x33);
  std::vector<DataUnit> units;
  std::vector<int> lengths;
  for (int i = 0; i < 9; ++i) {
    const auto r = d.Process(junk.data(), junk.size(), units);
    if (r.allFailed && d.ProbeNextLength(c)) lengths.push_back(d.dataLength());
  }
  EXPECT_EQ(lengths, (std::vector<int>{30, 20, 30}));
  std::vector<DataUnit> u;
  EXPECT_TRUE(d.Process(junk.data(), 5, u).tooShort);
}

}  // namespace
