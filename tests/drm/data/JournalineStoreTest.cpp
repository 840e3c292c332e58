// Journaline: the store's checks, replacement and eviction, the NML parser's pages and errors,
// round trips through the test-side NML writer, and the real off-air stream through the packet
// demultiplexer.
#include "drm/data/JournalineStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "drm/data/PacketDemux.h"
#include "drm/rx/Crc.h"
#include "support/TestData.h"
#include "testkit/drmtx/NmlWriter.h"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testtx::NmlWriterItem;
using testtx::NmlWriterObject;

Bytes Obj(std::uint16_t id, int type, int revision, const std::string& body, bool compressed = false) {
  // Sized up front: GCC 12 at -O3 misreads an insert after a short initialiser as an overread.
  Bytes o(3 + body.size());
  o[0] = static_cast<std::uint8_t>(id >> 8);
  o[1] = static_cast<std::uint8_t>(id);
  o[2] = static_cast<std::uint8_t>((type << 5) | (compressed ? 8 : 0) | revision);
  std::copy(body.begin(), body.end(), o.begin() + 3);
  return o;
}

bool Add(JournalineStore& s, const Bytes& object, std::int64_t t) {
  const Bytes g = testtx::NmlDataGroup(object);
  return s.AddDataGroup(g.data(), g.size(), t);
}

NmlWriterObject Menu(std::uint16_t id, std::vector<std::uint16_t> links) {
  NmlWriterObject o;
  o.id = id;
  o.type = 1;
  o.title = "Menu " + std::to_string(id);
  for (auto l : links) o.items.push_back({"to " + std::to_string(l), l, {}});
  return o;
}

NmlWriterObject Text(std::uint16_t id, std::string title, std::string text) {
  NmlWriterObject o;
  o.id = id;
  o.type = 2;
  o.title = std::move(title);
  o.items.push_back({std::move(text), 0, {}});
  return o;
}

TEST(JournalineStoreTest, RefusesBadDataGroups) {
  JournalineStore s;
  const Bytes good = testtx::NmlDataGroup(Obj(1, 3, 0, "\x01T"));
  EXPECT_FALSE(s.AddDataGroup(nullptr, 10, 0));
  EXPECT_FALSE(s.AddDataGroup(good.data(), 3, 0));
  Bytes g = good;
  g[0] = 0x41;
  EXPECT_FALSE(s.AddDataGroup(g.data(), g.size(), 0));
  g = good;
  g.back() ^= 1;  // CRC error
  EXPECT_FALSE(s.AddDataGroup(g.data(), g.size(), 0));
  for (int type : {0, 5, 6, 7}) EXPECT_FALSE(Add(s, Obj(1, type, 0, "\x01T"), 0)) << type;
  // Sizes: 6 bytes (a 2-byte object) and 4097 bytes are refused even with a good CRC.
  EXPECT_FALSE(Add(s, Bytes{0, 1}, 0));
  EXPECT_FALSE(Add(s, Obj(1, 2, 0, "\x01" + std::string(4089, 'x')), 0));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(Add(s, Obj(1, 2, 0, "\x01" + std::string(4088, 'x')), 0));  // 4096 bytes
  EXPECT_TRUE(s.AddDataGroup(good.data(), good.size(), 0));
  EXPECT_EQ(s.ObjectIds(), std::vector<std::uint16_t>{1});
}

TEST(JournalineStoreTest, UnchangedRevisionKeepsOldBytesNewRevisionReplaces) {
  JournalineStore s;
  ASSERT_TRUE(Add(s, Obj(7, 3, 2, "\x01Old"), 1));
  EXPECT_TRUE(Add(s, Obj(7, 3, 2, "\x01New"), 2));
  EXPECT_EQ(s.GetPage(7).title, "Old");
  EXPECT_TRUE(Add(s, Obj(7, 3, 3, "\x01New"), 3));
  EXPECT_EQ(s.GetPage(7).title, "New");
  EXPECT_EQ(s.GetPage(8).title, "");  // not stored: empty page
  EXPECT_TRUE(s.GetPage(8).items.empty());
}

TEST(JournalineStoreTest, EvictionSparesTheWantedSetAndTakesTheOldest) {
  JournalineStore s;
  // 252 objects: ids 10.. with times 100 + id, except id 10 at time 1 and ids 20 and 21 both at 5.
  for (std::uint16_t id = 10; id < 10 + 252; ++id)
    ASSERT_TRUE(Add(s, Obj(id, 3, 0, "\x01T"), id == 10 ? 1 : id == 20 || id == 21 ? 5 : 100 + id));
  // Re-received with the same revision: now the newest, no longer the oldest.
  ASSERT_TRUE(Add(s, Obj(10, 3, 0, "\x01T"), 10000));
  EXPECT_TRUE(Add(s, Obj(1000, 3, 0, "\x01T"), 50000));
  EXPECT_EQ(s.size(), 252u);
  const auto ids = s.ObjectIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 20), 0);  // equal times: the lower id goes
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 21), 1);
  EXPECT_TRUE(Add(s, Obj(1001, 3, 0, "\x01T"), 50000));
  EXPECT_TRUE(Add(s, Obj(1002, 3, 0, "\x01T"), 50000));
  EXPECT_EQ(s.GetPage(21).title, "");  // then the other one of time 5
  EXPECT_EQ(s.GetPage(11).title, "");  // then the oldest of the rest
  EXPECT_EQ(s.GetPage(10).title, "T");

  // A menu linking every stored object makes all of them wanted: a new id is refused.
  JournalineStore full;
  std::vector<std::uint16_t> links;
  for (std::uint16_t id = 1; id <= 251; ++id) {
    ASSERT_TRUE(Add(full, Obj(id, 3, 0, "\x01T"), id));
    links.push_back(id);
  }
  links.push_back(0);  // the menu itself, stored last
  ASSERT_TRUE(Add(full, testtx::NmlObjectBytes(Menu(0, links)), 0));
  ASSERT_EQ(full.size(), 252u);
  const JournalinePage p = full.GetPage(0);
  ASSERT_EQ(p.items.size(), 252u);
  EXPECT_EQ(full.wanted().size(), 252u);
  EXPECT_FALSE(Add(full, Obj(5000, 3, 0, "\x01T"), 9));
  EXPECT_EQ(full.size(), 252u);
}

TEST(JournalineStoreTest, MenuLinksAndWantedSet) {
  JournalineStore s;
  ASSERT_TRUE(Add(s, testtx::NmlObjectBytes(Menu(1, {2, 3, 4})), 0));
  JournalinePage p = s.GetPage(1);
  ASSERT_EQ(p.items.size(), 3u);
  for (const auto& it : p.items) EXPECT_EQ(it.link, -1);
  EXPECT_TRUE(s.wanted().empty());  // no linked object present: unchanged
  ASSERT_TRUE(Add(s, testtx::NmlObjectBytes(Menu(9, {5})), 0));
  ASSERT_TRUE(Add(s, Obj(5, 3, 0, "\x01T"), 0));
  s.GetPage(9);
  EXPECT_EQ(s.wanted(), std::set<std::uint16_t>{5});
  s.GetPage(1);
  EXPECT_EQ(s.wanted(), std::set<std::uint16_t>{5});  // still none of 2, 3, 4
  ASSERT_TRUE(Add(s, Obj(3, 3, 0, "\x01T"), 0));
  p = s.GetPage(1);
  EXPECT_EQ(p.items[0].link, -1);
  EXPECT_EQ(p.items[1].link, 3);
  EXPECT_EQ(p.items[2].link, -1);
  EXPECT_EQ(s.wanted(), std::set<std::uint16_t>{3});
  EXPECT_EQ(p.items[1].text, "to 3");
}

struct PageCase {
  const char* name;
  Bytes object;
  std::string title;
  std::vector<std::string> items;
};

TEST(JournalineStoreTest, ParsesEdgeCasesOfTheBody) {
  const std::vector<PageCase> cases = {
      {"menu item cut short", Obj(1, 1, 0, std::string("\x01M\x02\x00\x05one\x02\x00", 10)), "M", {"one"}},
      {"list starting with 0x05", Obj(1, 4, 0, "\x01L\x05" "a\x04" "b\x05" "c"), "L", {" a", "b c"}},
      {"two texts", Obj(1, 2, 0, "\x01P\x03" "first\x03" "second"), "P", {"first"}},
      {"escapes", Obj(1, 2, 0, "\x01" "a<b\x03\x12x\x13 \"&\">\x10y\x11\x1e"), "a&lt;b",
       {"<b>x</b> &quot;&amp;&quot;&gt;<br/>\ny"}},
      {"data section skipped", Obj(1, 3, 0, std::string("\x01" "A\x1b\x01xyB", 7)), "AB", {}},
      {"0x1C skips its byte", Obj(1, 3, 0, "\x01" "A\x1cxB\x1d"), "AB", {}},
      {"title only ignores items", Obj(1, 3, 0, "\x01T\x04item"), "T", {}},
      // A data section running over the end: plain text with its text is fine, the others fail.
      {"plain text, section over the end", Obj(1, 2, 0, std::string("\x01T\x03x\x1a\x02yy", 8)), "T", {"x"}},
      {"list, section over the end", Obj(1, 4, 0, std::string("\x01T\x04x\x1a\x02yy", 8)),
       "Error: expected NML Code 0x04 or 0x05, got 0x00", {}},
      {"menu, section over the end", Obj(1, 1, 0, std::string("\x01T\x1a\x00", 4)),
       "Error: expected NML Code 0x02, got 0x00", {}},
      {"plain text without text", Obj(1, 2, 0, std::string("\x01T\x1b\x00", 4)),
       "Error: expected NML Code 0x03, got 0x00", {}},
      {"illegal data section", Obj(1, 2, 0, std::string("\x01T\x1a\x05xy", 6)),
       "Error: ignoreDataSections() returned illegal data section", {}},
      {"no title code", Obj(1, 3, 0, "\x04T"), "Error: expected NML Code 0x01, got 0x04", {}},
      {"3 bytes", Bytes{0, 1, 0x60}, "Error: NML has only 3 bytes", {}},
      {"unknown compression", Obj(1, 2, 0, "\x07zz", true), "Error: NML with unknown compression 0x07", {}},
      {"broken deflate", Obj(1, 2, 0, "\x08\xff\xff\xff", true), "Error: could not uncompress NML body (0)", {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NmlContent n = ParseNml(c.object);
    EXPECT_EQ(n.title, c.title);
    if (c.title.rfind("Error", 0) == 0) {
      EXPECT_FALSE(n.items.empty());  // the hex dump
      EXPECT_EQ(n.isMenu, 0);
      continue;
    }
    std::vector<std::string> texts;
    for (const auto& it : n.items) texts.push_back(it.text);
    EXPECT_EQ(texts, c.items);
  }
}

// The plain form undoes the HTML form exactly: a run without NML codes comes back unchanged,
// whatever HTML-like text it holds; the codes become a line break or nothing.
TEST(JournalineStoreTest, PlainTextUndoesTheHtmlForm) {
  for (const std::string run : {"Info & Schedule", "a<b>c</b>&amp;&lt;\"x\"", "<br/>\n&gt", "\xC3\xA9 & \xE2\x82\xAC", ""}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(HtmlToPlainText(NmlToHtml(run)), run);
  }
  EXPECT_EQ(HtmlToPlainText(NmlToHtml("a\x12" "b\x13\x10" "c\x11\x1e" "d")), "ab\ncd");
  // The error page's dump shows the HTML specials as '.', so its text reads the same both ways.
  const std::vector<JournalineItem> dump = HexDump({'<', 'b', '>', '&', '"'});
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].text, "3c 62 3e 26 22 " + std::string(10, ' ') + ".b...");
}

TEST(JournalineStoreTest, ErrorPageDumpsTheObject) {
  const Bytes o = Obj(0x4142, 2, 0, "\x07" "abcdefgh\x7f", true);
  const NmlContent n = ParseNml(o);
  EXPECT_EQ(n.title, "Error: NML with unknown compression 0x07");
  ASSERT_EQ(n.items.size(), 2u);
  EXPECT_EQ(n.items[0].text, "41 42 48 07 61 62 63 64  ABH.abcd");
  EXPECT_EQ(n.items[1].text, "65 66 67 68 7f " + std::string(10, ' ') + "efgh.");
  EXPECT_EQ(n.items[1].link, -2);
  ASSERT_EQ(HexDump({}).size(), 1u);
  EXPECT_EQ(HexDump({}).front().text, "");
}

TEST(JournalineStoreTest, InflationIsBoundedTo4092Bytes) {
  const auto compressed = [](std::size_t bodyBytes) {
    Bytes body(bodyBytes, 'x');
    body[0] = 0x01;
    const Bytes z = testtx::RawDeflate(body);
    Bytes o = Obj(1, 3, 0, std::string(1, '\x08') + std::string(z.begin(), z.end()), true);
    return o;
  };
  EXPECT_EQ(ParseNml(compressed(4089)).title, std::string(4088, 'x'));
  EXPECT_EQ(ParseNml(compressed(4090)).title, "Error: uncompressed NML body too big (4093 bytes)");
  EXPECT_EQ(ParseNml(compressed(4093)).title, "Error: could not uncompress NML body (0)");
  // A deflate bomb: a few hundred bytes for megabytes, refused at the capacity.
  const Bytes bomb = compressed(8 << 20);
  EXPECT_LT(bomb.size(), 12000u);
  EXPECT_EQ(ParseNml(bomb).title, "Error: could not uncompress NML body (0)");
  Bytes out{1, 2, 3};
  const Bytes z = testtx::RawDeflate(Bytes(5000, 'y'));
  EXPECT_FALSE(InflateNmlBody(z.data(), z.size(), 4092, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));  // untouched on failure
  ASSERT_TRUE(InflateNmlBody(z.data(), z.size(), 5000, out));
  EXPECT_EQ(out, Bytes(5000, 'y'));
  EXPECT_FALSE(InflateNmlBody(z.data(), z.size() - 1, 5000, out));  // cut: no stream end
}

TEST(JournalineStoreTest, WriterObjectsRoundTripPlainAndCompressed) {
  NmlWriterObject menu = Menu(1, {2, 3});
  menu.title = "News \x12" "today\x13";
  menu.dataSection = {0x1A, 0x00, 0xFF};
  NmlWriterObject text = Text(2, "Weather", "Sunny & warm\x10tomorrow: rain");
  NmlWriterObject title;
  title.id = 3;
  title.type = 3;
  title.title = "Just a title";
  NmlWriterObject list;
  list.id = 4;
  list.type = 4;
  list.title = "Results";
  list.items = {{"A 1", 0, {"B 2", "(final)"}}, {"C 3", 0, {}}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"News <b>today</b>", {"to 2", "to 3"}},
      {"Weather", {"Sunny &amp; warm<br/>\ntomorrow: rain"}},
      {"Just a title", {}},
      {"Results", {"A 1 B 2 (final)", "C 3"}},
  };
  for (bool compressed : {false, true}) {
    JournalineStore s;
    std::vector<NmlWriterObject> objects = {menu, text, title, list};
    for (auto& o : objects) o.compressed = compressed;
    for (const Bytes& g : testtx::NmlCarouselUnits(objects)) ASSERT_TRUE(s.AddDataGroup(g.data(), g.size(), 1));
    for (std::size_t i = 0; i < objects.size(); ++i) {
      SCOPED_TRACE(std::to_string(i) + (compressed ? " compressed" : " plain"));
      const JournalinePage p = s.GetPage(objects[i].id);
      EXPECT_EQ(p.title, want[i].first);
      std::vector<std::string> texts;
      for (const auto& it : p.items) texts.push_back(it.text);
      EXPECT_EQ(texts, want[i].second);
    }
    const JournalinePage m = s.GetPage(1);
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].link, 2);
    EXPECT_EQ(m.items[1].link, 3);
    EXPECT_EQ(s.GetPage(2).items[0].link, -2);
  }
}

// The real off-air stream: 15-byte packets (12 data bytes) of packet id 0, one record per frame.
// Its 5 complete data groups pass their CRC; four are NML objects (header byte 0x40) and one is a
// data group of type 6, which the store refuses.
TEST(JournalineStoreTest, RealStreamGivesTitledPages) {
  const auto path = mivo::test::TestDataPath("journaline/air-journaline.frames");
  if (!mivo::test::HaveTestData("journaline")) GTEST_SKIP() << "shared test data journaline/ absent";
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f) << path;
  PacketDemux demux;
  ASSERT_TRUE(demux.Configure({{0, 1, 0x44A, 12}}));
  JournalineStore s;
  std::vector<DataUnit> units;
  int records = 0, accepted = 0, crcGood = 0;
  std::uint8_t len[4];
  while (f.read(reinterpret_cast<char*>(len), 4)) {
    const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    Bytes frame(n);
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(frame.data()), n));
    ++records;
    if (n == 0) continue;
    units.clear();
    demux.Process(frame.data(), frame.size(), units);
    for (const DataUnit& u : units) {
      if (u.kind != ApplicationKind::Journaline || u.bytes.size() < 4) continue;
      const std::size_t m = u.bytes.size();
      if (drm::rx::crc16(u.bytes.data(), m - 2) == ((u.bytes[m - 2] << 8) | u.bytes[m - 1])) ++crcGood;
      if (s.AddDataGroup(u.bytes.data(), m, records)) ++accepted;
    }
  }
  EXPECT_EQ(records, 145);
  EXPECT_EQ(crcGood, 5);
  EXPECT_EQ(accepted, 4);
  ASSERT_EQ(s.ObjectIds(), (std::vector<std::uint16_t>{0, 6000, 10000}));
  const std::vector<std::string> titles = {"AIR Journaline Service", "AIR National News", "AIR Sports News"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const JournalinePage p = s.GetPage(s.ObjectIds()[i]);
    EXPECT_EQ(p.title, titles[i]);
    EXPECT_FALSE(p.items.empty());
    for (const auto& it : p.items) EXPECT_FALSE(it.text.empty());
  }
  // The main menu links the two news pages that arrived.
  const JournalinePage menu = s.GetPage(0);
  std::set<std::int32_t> links;
  for (const auto& it : menu.items) links.insert(it.link);
  EXPECT_TRUE(links.count(6000) == 1 && links.count(10000) == 1);
  EXPECT_EQ(s.wanted(), (std::set<std::uint16_t>{6000, 10000}));
}

}  // namespace
}  // namespace drm
