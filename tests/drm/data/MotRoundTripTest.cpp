// Objects from the test-side MOT writer come back with the same names and bodies: as data
// units, and as packets through the packet demultiplexer (the test transmitter's carousel).
#include <gtest/gtest.h>

#include <map>

#include "drm/data/PacketDemux.h"
#include "drm/data/MotDecoder.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/MotWriter.h"
#include "testkit/drmtx/PacketCarousel.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm {
namespace {

using testtx::MotWriterConfig;
using testtx::MotWriterMode;
using testtx::MotWriterObject;
using Bytes = std::vector<std::uint8_t>;

std::vector<MotWriterObject> Objects() {
  std::vector<MotWriterObject> objs;
  const std::size_t sizes[] = {1, 8189, 8190, 20011};
  const char* names[] = {"one.png", "slides/exact.jpg", "caf\xC3\xA9 long.jpg", "c.bin"};
  for (int i = 0; i < 4; ++i) {
    MotWriterObject o;
    o.transportId = static_cast<std::uint16_t>(0x100 + 3 * i);
    o.name = names[i];
    o.mimeType = i == 3 ? "" : "image/jpeg";
    o.contentSubType = i;
    o.body.resize(sizes[i]);
    for (std::size_t k = 0; k < o.body.size(); ++k) o.body[k] = static_cast<std::uint8_t>(k * 31 + i);
    objs.push_back(o);
  }
  return objs;
}

void ExpectAllBack(MotDecoder& d, const std::vector<MotWriterObject>& objs) {
  std::map<int, MotObject> got;
  MotObject o;
  while (d.TakeNextObject(o)) got[o.transportId] = o;
  ASSERT_EQ(got.size(), objs.size());
  for (const auto& w : objs) {
    const MotObject& g = got[w.transportId];
    EXPECT_EQ(g.contentName, w.name);
    EXPECT_EQ(g.mimeType, w.mimeType);
    EXPECT_EQ(g.contentType, w.contentType);
    EXPECT_EQ(g.contentSubType, w.contentSubType);
    EXPECT_TRUE(g.body == w.body) << "transport id " << w.transportId;
  }
}

struct Variant {
  MotWriterMode mode;
  int segmentSize;
  bool crc;
};

const Variant kVariants[] = {
    {MotWriterMode::Header, 1, true},       {MotWriterMode::Header, 1000, false}, {MotWriterMode::Header, 8189, true},
    {MotWriterMode::Directory, 7, false},   {MotWriterMode::Directory, 4096, true},
    {MotWriterMode::Directory, 8189, false},
};

TEST(MotRoundTripTest, WriterUnitsComeBackWhole) {
  const auto objs = Objects();
  for (const auto& v : kVariants) {
    SCOPED_TRACE(testing::Message() << (v.mode == MotWriterMode::Header ? "header" : "directory") << " segment "
                                    << v.segmentSize << (v.crc ? " crc" : ""));
    MotWriterConfig cfg;
    cfg.mode = v.mode;
    cfg.segmentSize = v.segmentSize;
    cfg.crc = v.crc;
    MotDecoder d("");
    for (const auto& u : testtx::MotCarouselUnits(objs, cfg)) d.AddDataGroup(u.data(), u.size());
    ExpectAllBack(d, objs);
    EXPECT_EQ(d.BytesUsed(), d.RecountedBytes());
  }
}

TEST(MotRoundTripTest, CarouselPacketsThroughTheDemultiplexer) {
  const auto objs = Objects();
  for (const int L : {1, 64, 255}) {
    for (const auto& v : {kVariants[1], kVariants[4]}) {
      SCOPED_TRACE(testing::Message() << "L " << L << " segment " << v.segmentSize);
      MotWriterConfig cfg;
      cfg.mode = v.mode;
      cfg.segmentSize = v.segmentSize;
      cfg.crc = v.crc;
      const auto units = testtx::MotCarouselUnits(objs, cfg);
      testtx::PacketCarousel carousel(L);
      carousel.SetUnits(2, units);
      PacketDemux demux;
      ASSERT_TRUE(demux.Configure({DemuxComponent{2, 1, 2, L}}));
      MotDecoder d("");
      std::size_t unitBytes = 0;
      for (const auto& u : units) unitBytes += u.size() + static_cast<std::size_t>(L);
      // Frames of an odd size: whole packets only, the rest zero.
      Bytes frame(static_cast<std::size_t>(7 * (L + 3) + 5));
      std::vector<DataUnit> out;
      std::size_t delivered = 0;
      for (std::size_t sent = 0; sent < 2 * unitBytes; sent += 7 * static_cast<std::size_t>(L)) {
        carousel.Fill(frame);
        out.clear();
        const DemuxResult r = demux.Process(frame.data(), frame.size(), out);
        EXPECT_EQ(r.crcErrors, 0u);
        for (const auto& u : out) {
          ASSERT_EQ(u.kind, ApplicationKind::MotSlideshow);
          d.AddDataGroup(u.bytes.data(), u.bytes.size());
          ++delivered;
        }
      }
      EXPECT_GE(delivered, units.size());
      ExpectAllBack(d, objs);
    }
  }
}

// The test transmitter's JSON "mot" member: the data stream of every transmitted frame carries
// the carousel, whole packets of the signalled length.
TEST(MotRoundTripTest, TransmitterStreamCarriesTheJsonCarousel) {
  const std::string json = R"({"mode": "B", "streams": [{"part_a_bytes": 0, "part_b_bytes": -1}],
    "services": [{"id": "0xE00001", "data": true, "label": "Slides",
      "application": {"packet_id": 1, "packet_length": 90, "user_app_type": 2,
        "mot": {"mode": "directory", "segment_size": 300, "crc": false,
                "objects": [{"hex": "FFD8FFE0 0102030405", "name": "a.jpg", "mime": "image/jpeg"},
                            {"hex": "89504E47", "name": "b.png"}]}}}]})";
  const auto job = testtx::ParseTxJob(json);
  ASSERT_EQ(job.tx.services.size(), 1u);
  ASSERT_FALSE(job.tx.services[0].data.units.empty());
  testtx::Transmitter tx(job.tx);
  PacketDemux demux;
  ASSERT_TRUE(demux.Configure({DemuxComponent{1, 1, 2, 90}}));
  MotDecoder d("");
  std::vector<DataUnit> out;
  for (int frame = 0; frame < 6; ++frame) {
    tx.Frames(1);
    const auto& stream = tx.Records().back().streams[0];
    out.clear();
    const DemuxResult r = demux.Process(stream.data(), stream.size(), out);
    EXPECT_EQ(r.crcErrors, 0u);
    for (const auto& u : out) d.AddDataGroup(u.bytes.data(), u.bytes.size());
  }
  std::map<std::string, MotObject> got;
  MotObject o;
  while (d.TakeNextObject(o)) got[o.contentName] = o;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["a.jpg"].body, (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(got["a.jpg"].mimeType, "image/jpeg");
  EXPECT_EQ(got["a.jpg"].contentSubType, 1);
  EXPECT_EQ(got["b.png"].contentSubType, 3);
  EXPECT_THROW(testtx::ParseTxJob(R"({"services": [{"data": true, "application": {"mot": {"objects": []}}}]})"),
               std::invalid_argument);
}

TEST(MotRoundTripTest, IdleCarouselSendsPaddingPackets) {
  testtx::PacketCarousel carousel(20);
  Bytes frame(2 * 23 + 4, 0xEE);
  carousel.Fill(frame);
  PacketDemux demux;
  ASSERT_TRUE(demux.Configure({DemuxComponent{0, 1, 2, 20}}));
  std::vector<DataUnit> out;
  const DemuxResult r = demux.Process(frame.data(), frame.size(), out);
  EXPECT_EQ(r.packets, 2u);
  EXPECT_EQ(r.crcErrors, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(frame[49], 0);
}

}  // namespace
}  // namespace drm
