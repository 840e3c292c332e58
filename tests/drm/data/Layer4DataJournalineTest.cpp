// The Layer-4 data decoder with its Journaline store: one store for the stream, fed from every
// packet id routed to Journaline, pages asked for by object id, and the stored ids for tools.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drm/data/DataComponents.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/stream/BitFrame.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/NmlWriter.h"
#include "testkit/drmtx/PacketCarousel.h"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kJournalinePacketLength = 40;

void AddComponent(DRMParameters& params, int slot, int packetId, int app) {
  test::AddPacketComponent(params, slot, 0x7000u + static_cast<std::uint32_t>(slot), packetId, app, kJournalinePacketLength);
}

testtx::NmlWriterObject Page(std::uint16_t id, int type, std::string title) {
  testtx::NmlWriterObject o;
  o.id = id;
  o.type = type;
  o.title = std::move(title);
  return o;
}

TEST(Layer4DataJournalineTest, OneStoreCollectsEveryJournalinePacketId) {
  DRMParameters params;
  ThreadSafeStream msc(1 << 20);
  AddComponent(params, 0, 0, 0x44A);
  AddComponent(params, 1, 2, 0x44A);
  Layer4DataDecoder dec(&msc, &params, 0, false);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  EXPECT_TRUE(dec.CarriesJournaline());
  EXPECT_TRUE(dec.JournalineObjectIds().empty());

  testtx::NmlWriterObject menu = Page(0, 1, "Main");
  menu.items = {{"News", 1, {}}, {"Sport", 2, {}}, {"Gone", 3, {}}};
  testtx::NmlWriterObject news = Page(1, 2, "News");
  news.items = {{"All quiet.", 0, {}}};
  news.compressed = true;
  testtx::PacketCarousel carousel(kJournalinePacketLength);
  carousel.SetUnits(0, testtx::NmlCarouselUnits({menu, news}));
  carousel.SetUnits(2, testtx::NmlCarouselUnits({Page(2, 3, "Sport")}));
  Bytes frame(8 * (kJournalinePacketLength + 3));
  for (int i = 0; i < 4; ++i) {
    carousel.Fill(frame);
    ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(frame.size() * 8), frame));
    ASSERT_EQ(dec.Process(), LayerStatus::kOk);
  }
  EXPECT_EQ(dec.JournalineObjectIds(), (std::vector<std::uint16_t>{0, 1, 2}));
  const JournalinePage p = dec.GetJournalinePage(0);
  EXPECT_EQ(p.title, "Main");
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].link, 1);
  EXPECT_EQ(p.items[1].link, 2);
  EXPECT_EQ(p.items[2].link, -1);
  EXPECT_EQ(dec.GetJournalinePage(1).items.at(0).text, "All quiet.");
  EXPECT_EQ(dec.GetJournalinePage(2).title, "Sport");
  // Ids beyond 16 bits never reach the store (0x10000 would otherwise alias object 0).
  EXPECT_EQ(dec.GetJournalinePage(0x10000).title, "");
  EXPECT_TRUE(dec.GetJournalinePage(0x10000).items.empty());
}

// The data thread feeds the store while this thread, as the service supervisor does, asks for
// pages; both go through the decoder mutex.
TEST(Layer4DataJournalineTest, PagesAreAskedForWhileTheDataThreadDecodes) {
  DRMParameters params;
  ThreadSafeStream msc(1 << 20);
  AddComponent(params, 0, 1, 0x44A);
  Layer4DataDecoder dec(&msc, &params, 0, false);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  testtx::NmlWriterObject menu = Page(0, 1, "Main");
  menu.items = {{"Five", 5, {}}};
  testtx::PacketCarousel carousel(kJournalinePacketLength);
  carousel.SetUnits(1, testtx::NmlCarouselUnits({menu, Page(5, 3, "Five")}));
  dec.StartThread();
  Bytes frame(8 * (kJournalinePacketLength + 3));
  for (int i = 0; i < 3; ++i) {
    carousel.Fill(frame);
    ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(frame.size() * 8), frame));
  }
  JournalinePage p;
  for (int i = 0; i < 1000 && (p.items.empty() || p.items[0].link != 5); ++i) {
    p = dec.GetJournalinePage(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  msc.Finish();
  dec.RequestStop();
  dec.JoinThread();
  EXPECT_EQ(p.title, "Main");
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].link, 5);
}

TEST(Layer4DataJournalineTest, StreamWithoutJournalineGivesEmptyPages) {
  DRMParameters params;
  ThreadSafeStream msc(1 << 20);
  AddComponent(params, 0, 1, 2);  // slideshow only
  Layer4DataDecoder dec(&msc, &params, 0, false);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  EXPECT_FALSE(dec.CarriesJournaline());
  EXPECT_EQ(dec.GetJournalinePage(0).title, "");
  EXPECT_TRUE(dec.JournalineObjectIds().empty());
}

// The test transmitter's JSON "journaline" member: its units are the NML objects as described,
// signalled as user application 0x44A unless told otherwise.
TEST(Layer4DataJournalineTest, TransmitterJsonMemberCarriesTheObjects) {
  const testtx::TxJob job = testtx::ParseTxJob(R"({"services": [{"data": true, "application": {"packet_id": 1,
      "journaline": {"objects": [
        {"id": 0, "type": "menu", "title": "Top", "items": [{"text": "One", "link": 7}]},
        {"id": 7, "type": 3, "title": "Seven", "compressed": true, "revision": 2},
        {"id": 8, "type": "list", "title": "L", "data_section_hex": "00 01",
         "items": [{"text": "a", "continuations": ["b"]}]}]}}}]})");
  ASSERT_EQ(job.tx.services.size(), 1u);
  const testtx::DataParams& d = job.tx.services[0].data;
  EXPECT_EQ(d.userAppType, 0x44A);
  ASSERT_EQ(d.units.size(), 3u);
  JournalineStore store;
  for (const Bytes& u : d.units) ASSERT_TRUE(store.AddDataGroup(u.data(), u.size(), 0));
  const JournalinePage top = store.GetPage(0);
  EXPECT_EQ(top.title, "Top");
  ASSERT_EQ(top.items.size(), 1u);
  EXPECT_EQ(top.items[0].link, 7);
  EXPECT_EQ(store.GetPage(7).title, "Seven");
  EXPECT_EQ(d.units[1][4], (3 << 5) | 8 | 2);  // header byte: title only, compressed, revision 2
  ASSERT_EQ(store.GetPage(8).items.size(), 1u);
  EXPECT_EQ(store.GetPage(8).items[0].text, "a b");

  for (const char* bad : {
           R"({"services": [{"data": true, "application": {"journaline": {"objects": []}}}]})",
           R"({"services": [{"data": true, "application": {"journaline": {"objects": [{"id": 70000}]}}}]})",
           R"({"services": [{"data": true, "application": {"journaline": {"objects": [{"id": 1, "type": "news"}]}}}]})",
           R"({"services": [{"data": true, "application": {"mot": {"objects": [{"hex": "00"}]},
               "journaline": {"objects": [{"id": 1}]}}}]})"})
    EXPECT_THROW(testtx::ParseTxJob(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace drm
