// Emergency-broadcast tables: the readers and formatters, the four parsers against the test-side
// writer (written from the syntax), cut and overstated tables, and the text decoders against
// Python's gb18030 and utf-16 codecs.
#include "drm/data/EmergencyTables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "support/Command.h"
#include "testkit/drmtx/EmergencyWriter.h"
#include "testkit/TempDir.h"

namespace drm::emergency {
namespace {

using namespace drm::testtx;

Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

std::string ToHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

const std::string kId = "12345678901234567890123456789012345";  // 35 decimal digits
const std::string kCode = "12345678901234567890123";

EmgIndexEntryRecord Entry(const std::string& id, int selector) {
  EmgIndexEntryRecord e;
  e.ebmId = id;
  e.startTime = EmgTime(2023, 2, 25, 12, 34, 56);
  e.endTime = EmgTime(2023, 2, 25, 18, 0, 0);
  e.typeCode = "11B00";
  e.classCode = 4;
  e.level = 2;
  e.selector = selector;
  e.selectorValue = 0x5A;
  e.resourceCodes = {kCode, "ABCDEF00000000000000001"};
  e.detailMode = 1;
  e.details = {{0x1234, 2}, {0xBEEF, 1}};
  return e;
}

TEST(EmergencyTablesTest, IndexTableFromTheWriter) {
  EmgIndexRecord r;
  r.entries = {Entry(kId, 2), Entry("00000000000000000000000000000000042", 4)};
  r.entries[1].typeCode = "A";
  r.withTrailer = true;
  r.trailer = {9, 8, 7};
  const EmergencyIndexTable t = ParseEmergencyIndexTable(EmgIndexTableBytes(r));
  EXPECT_TRUE(t.valid);
  ASSERT_EQ(t.entries.size(), 2u);
  const EmergencyIndexEntry& a = t.entries[0];
  EXPECT_EQ(a.ebmId, kId);
  EXPECT_EQ(a.startText, "2023-02-25 12:34:56");
  EXPECT_EQ(a.endText, "2023-02-25 18:00:00");
  EXPECT_EQ(a.typeCode, "11B00");
  EXPECT_EQ(a.classCode, 4);
  EXPECT_EQ(a.level, 2);
  EXPECT_TRUE(a.hasSelectorValue);
  EXPECT_EQ(a.selectorValue, 0x5A);
  // Index codes keep their hexadecimal characters.
  EXPECT_EQ(a.resourceCodes, (std::vector<std::string>{kCode, "ABCDEF00000000000000001"}));
  EXPECT_EQ(a.detailMode, 1);
  ASSERT_EQ(a.details.size(), 2u);
  EXPECT_EQ(a.details[1].detailId, 0xBEEF);
  EXPECT_EQ(a.details[1].detailKind, 1);
  // Selector 4: no selector value, and the code count follows the 4 unused bits directly.
  const EmergencyIndexEntry& b = t.entries[1];
  EXPECT_FALSE(b.hasSelectorValue);
  EXPECT_EQ(b.typeCode, "A");  // trailing spaces removed
  EXPECT_EQ(b.resourceCodes.size(), 2u);
  EXPECT_EQ(b.details.size(), 2u);
  EXPECT_EQ(t.trailerLength, 3);
  EXPECT_EQ(t.trailer, (Bytes{9, 8, 7}));
}

TEST(EmergencyTablesTest, IndexValidity) {
  EXPECT_TRUE(ParseEmergencyIndexTable({}).valid);
  EmgIndexRecord r;
  r.entries = {Entry(kId, 1)};
  Bytes bytes = EmgIndexTableBytes(r);
  // An id with a letter is parsed in full but marks the table not valid.
  EmgIndexRecord lettered = r;
  lettered.entries[0].ebmId[10] = 'A';
  const EmergencyIndexTable l = ParseEmergencyIndexTable(EmgIndexTableBytes(lettered));
  EXPECT_FALSE(l.valid);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].resourceCodes.size(), 2u);
  // A count larger than the entries present: missing entry length.
  Bytes more = bytes;
  more[0] = 3;
  const EmergencyIndexTable m = ParseEmergencyIndexTable(more);
  EXPECT_FALSE(m.valid);
  EXPECT_EQ(m.entries.size(), 1u);
  // An entry that runs past the table is still parsed, but the table is not valid.
  Bytes cut(bytes.begin(), bytes.end() - 5);
  const EmergencyIndexTable c = ParseEmergencyIndexTable(cut);
  EXPECT_FALSE(c.valid);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].ebmId, kId);
}

TEST(EmergencyTablesTest, ContentTableFromTheWriter) {
  EmgContentRecord r;
  r.ebmId = kId;
  EmgContentItemRecord zh;
  zh.language = "chi";
  zh.encoding = 0;
  zh.text = EmgEncodeText(0, "地震预警 A1");
  zh.auxText = "aux";
  zh.blocks = {{1, {1, 2, 3}}, {7, {}}};
  EmgContentItemRecord en;
  en.language = "eng";
  en.encoding = 2;
  en.text = EmgEncodeText(2, "Flood warning €", true, true);
  EmgContentItemRecord raw;
  raw.language = "xyz";
  raw.encoding = 5;
  raw.text = {0xFF, 0x41};
  r.items = {zh, en, raw};
  r.withTrailer = true;
  r.trailer = {0xAA};
  const EmergencyContent c = ParseEmergencyContent(EmgContentTableBytes(r));
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.ebmId, kId);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].message.language, "chi");
  EXPECT_EQ(c.items[0].message.text, "地震预警 A1");
  EXPECT_EQ(c.items[0].message.auxText, "aux");
  ASSERT_EQ(c.items[0].blocks.size(), 2u);
  EXPECT_EQ(c.items[0].blocks[0].blockType, 1);
  EXPECT_EQ(c.items[0].blocks[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(c.items[0].blocks[1].blockType, 7);
  EXPECT_EQ(c.items[1].message.language, "eng");
  EXPECT_EQ(c.items[1].message.text, "Flood warning €");
  EXPECT_EQ(c.items[2].encoding, 5);
  EXPECT_EQ(c.items[2].message.text, "\xFF" "A");  // other encodings keep the raw bytes
  EXPECT_EQ(c.trailer, (Bytes{0xAA}));

  // Only an id and the count 0: valid, no items; an id with a letter is not valid.
  EmgContentRecord empty;
  empty.ebmId = kId;
  const EmergencyContent e = ParseEmergencyContent(EmgContentTableBytes(empty));
  EXPECT_TRUE(e.valid);
  EXPECT_TRUE(e.items.empty());
  r.ebmId[34] = 'A';
  const EmergencyContent a = ParseEmergencyContent(EmgContentTableBytes(r));
  EXPECT_FALSE(a.valid);
  EXPECT_EQ(a.items.size(), 3u);
}

TEST(EmergencyTablesTest, ContentItemsThatDoNotFit) {
  EmgContentRecord r;
  r.ebmId = kId;
  EmgContentItemRecord it;
  it.language = "chi";
  it.encoding = 3;
  it.text = {'a', 'b', 'c', 'd'};
  it.blocks = {{1, {1, 2, 3, 4, 5}}};
  r.items = {it};
  const Bytes whole = EmgContentTableBytes(r);
  // The block's data cut: the block is dropped, the item kept.
  Bytes cut(whole.begin(), whole.end() - 2);
  EmergencyContent c = ParseEmergencyContent(cut);
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].message.text, "abcd");
  EXPECT_TRUE(c.items[0].blocks.empty());
  // The text cut: the item keeps language and encoding only.
  Bytes shortText(whole.begin(), whole.begin() + 18 + 3 + 3 + 1 + 2 + 2);
  c = ParseEmergencyContent(shortText);
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].message.language, "chi");
  EXPECT_EQ(c.items[0].encoding, 3);
  EXPECT_TRUE(c.items[0].message.text.empty());
}

TEST(EmergencyTablesTest, AuthTableFromTheWriter) {
  EmgAuthRecord r;
  r.longItems = {{1, 2, 3}, Bytes(300, 7)};
  r.shortItems = {{9}};
  r.tail = {4, 5};
  const EmergencyAuthTable t = ParseEmergencyAuthTable(EmgAuthTableBytes(r));
  EXPECT_EQ(t.longItemCount, 2);
  ASSERT_EQ(t.longItems.size(), 2u);
  EXPECT_EQ(t.longItems[1].length, 300);
  EXPECT_EQ(t.longItems[1].bytes, Bytes(300, 7));
  ASSERT_EQ(t.shortItems.size(), 1u);
  EXPECT_EQ(t.shortItems[0].bytes, Bytes{9});
  EXPECT_EQ(t.tail, (Bytes{4, 5}));
  // A long item whose bytes do not all remain ends the list; nothing after it is read.
  const EmergencyAuthTable cut = ParseEmergencyAuthTable(Bytes{2, 0, 1, 5, 0, 9, 1});
  EXPECT_EQ(cut.longItems.size(), 1u);
  EXPECT_TRUE(cut.shortItems.empty());
  EXPECT_TRUE(ParseEmergencyAuthTable({}).longItems.empty());
}

TEST(EmergencyTablesTest, CommandsFromTheWriter) {
  const std::string hexCode = "9876543210ABCDEF0123456";
  const std::vector<EmgCommandRecord> list = {
      {1, EmgClockBody(2026, 12, 14, 8, 0, 0)},
      {2, EmgCodeSettingBody({0x12, 0xAB}, {kCode, hexCode})},
      {3, EmgLockFrequencyBody(6030, {hexCode})},
      {4, EmgRebackBody(2, {192, 168, 1, 20, 0x1F, 0x90}, {})},
      {4, EmgRebackBody(1, {'a', 'b', 'c', 'd', 'e', 'f'}, {kCode})},
      {5, EmgRebackPeriodBody(86400, {})},
      {6, EmgVolumeBody(7, {kCode})},
      {7, {2, 0xCA, 0xFE, 0}},
      {9, {1, 2}},
  };
  const auto c = ParseEmergencyConfigCommands(EmgCommandTableBytes(list));
  ASSERT_EQ(c.size(), list.size());
  const auto& clock = std::get<EmergencyClockTime>(c[0].payload);
  EXPECT_EQ(clock.year, 2026);
  EXPECT_EQ(clock.hour, 8);
  const auto& codes = std::get<EmergencyCodeSetting>(c[1].payload);
  EXPECT_EQ(codes.prefixHex, "12AB");
  // Command codes turn every digit above 9 into "0".
  EXPECT_EQ(codes.resourceCodes, (std::vector<std::string>{kCode, "98765432100000000123456"}));
  const auto& lock = std::get<EmergencyLockFrequency>(c[2].payload);
  EXPECT_EQ(lock.frequency, 6030u);
  EXPECT_EQ(lock.resourceCodes.size(), 1u);
  EXPECT_EQ(std::get<EmergencyRebackSetting>(c[3].payload).address, "192.168.1.20:8080");
  const auto& reback1 = std::get<EmergencyRebackSetting>(c[4].payload);
  EXPECT_EQ(reback1.address, "abcdef");
  EXPECT_EQ(reback1.resourceCodes, std::vector<std::string>{kCode});
  EXPECT_EQ(std::get<EmergencyRebackPeriod>(c[5].payload).period, 86400u);
  EXPECT_EQ(std::get<EmergencyDefaultVolume>(c[6].payload).volume, 7);
  EXPECT_EQ(std::get<EmergencyQuery>(c[7].payload).queryData, (Bytes{0xCA, 0xFE}));
  EXPECT_EQ(std::get<Bytes>(c[8].payload), (Bytes{1, 2}));
  EXPECT_EQ(c[8].rawBytes, (Bytes{9, 0, 2, 1, 2}));
  EXPECT_STREQ(EmergencyCommandTypeName(6), "DefaultVolume");
  EXPECT_STREQ(EmergencyCommandTypeName(0), "Unknown");
}

TEST(EmergencyTablesTest, CutAndOverstatedCommandLists) {
  // The count says 3, two whole headers are present, the second body is declared longer than
  // the table: the list ends at the last whole header, the body is cut and its payload none.
  const Bytes t = {3, 6, 0, 2, 5, 0, 3, 0, 40, 0x17, 0x8C};
  const auto c = ParseEmergencyConfigCommands(t);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(std::get<EmergencyDefaultVolume>(c[0].payload).volume, 5);
  EXPECT_EQ(c[1].length, 40);
  EXPECT_EQ(c[1].rawBytes, (Bytes{3, 0, 40, 0x17, 0x8C}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c[1].payload));
  // Minimum sizes per type.
  struct Case {
    Bytes bytes;
    bool payload;
  };
  for (const Case& k : {Case{{1, 0, 6, 7, 0xEA, 1, 1, 0, 0}, false}, Case{{2, 0, 0}, false}, Case{{2, 0, 2, 3, 1}, false},
                        Case{{4, 0, 3, 2, 6}, false}, Case{{4, 0, 3, 1, 0, 0}, true}, Case{{5, 0, 4, 0, 0, 0, 1}, false},
                        Case{{7, 0, 2, 2, 1, 1}, false}, Case{{7, 0, 2, 0, 0}, true}}) {
    SCOPED_TRACE(static_cast<int>(k.bytes[0]));
    EXPECT_EQ(!std::holds_alternative<std::monostate>(ParseEmergencyConfigCommand(k.bytes).payload), k.payload);
  }
}

TEST(EmergencyTablesTest, EveryCutOfEveryTableStaysInside) {
  EmgIndexRecord idx;
  idx.entries = {Entry(kId, 1), Entry(kId, 7)};
  idx.withTrailer = true;
  idx.trailer = {1, 2};
  EmgContentRecord con;
  con.ebmId = kId;
  EmgContentItemRecord it;
  it.text = EmgEncodeText(0, "紧急");
  it.auxText = "x";
  it.blocks = {{1, {1, 2}}, {2, {3}}};
  con.items = {it, it};
  con.withTrailer = true;
  EmgAuthRecord auth;
  auth.longItems = {{1}};
  auth.shortItems = {{2, 3}};
  auth.tail = {4};
  const Bytes tables[4] = {EmgIndexTableBytes(idx), EmgContentTableBytes(con), EmgAuthTableBytes(auth),
                           EmgCommandTableBytes({{1, EmgClockBody(2020, 1, 1, 0, 0, 0)}, {4, EmgRebackBody(2, Bytes(6, 1), {kCode})}})};
  for (int pt = 0; pt < 4; ++pt) {
    const Bytes& whole = tables[pt];
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      switch (pt) {
        case 0: {
          const auto t = ParseEmergencyIndexTable(cut);
          // Entries are whole only with the full table; any cut inside them clears valid.
          if (n > 0 && n < whole.size() - 4) {
            EXPECT_FALSE(t.valid) << n;
          }
          break;
        }
        case 1: ParseEmergencyContent(cut); break;
        case 2: ParseEmergencyAuthTable(cut); break;
        default: ParseEmergencyConfigCommands(cut); break;
      }
    }
  }
  EXPECT_EQ(ParseEmergencyContent(tables[1]).items.size(), 2u);
}

TEST(EmergencyTablesTest, BcdMjdTimes) {
  const auto t = [](std::uint64_t mjd, std::uint32_t bcd) { return (mjd << 24) | bcd; };
  EXPECT_EQ(FormatBcdMjdTime(0), "N/A");
  EXPECT_EQ(FormatBcdMjdTime(t(60000, 0x123456)), "2023-02-25 12:34:56");
  EXPECT_EQ(FormatBcdMjdTime(t(65535, 0)), "2038-04-22 00:00:00");
  EXPECT_EQ(FormatBcdMjdTime(t(0, 0x000001)), "1858-11-17 00:00:01");
  for (int digit = 0; digit < 6; ++digit) {
    SCOPED_TRACE(digit);
    EXPECT_EQ(FormatBcdMjdTime(t(60000, 0xAu << (4 * digit))), "Invalid BCD time");
  }
  // The writer's MJD (EN 300 468 annex C) agrees.
  EXPECT_EQ(FormatBcdMjdTime(EmgTime(2038, 4, 22, 23, 59, 59)), "2038-04-22 23:59:59");
}

TEST(EmergencyTablesTest, CivilTimesOutOfRangeStayDefined) {
  const auto s = EmergencyCivilToUnixSeconds;
  EXPECT_EQ(s(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(s(2026, 12, 15, 0, 0, 0), 1797292800);
  EXPECT_EQ(s(2023, 13, 1, 0, 0, 0), s(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(s(2023, 0, 1, 0, 0, 0), s(2022, 12, 1, 0, 0, 0));
  EXPECT_EQ(s(2023, 3, 0, 0, 0, 0), s(2023, 2, 28, 0, 0, 0));
  EXPECT_EQ(s(2023, 1, 1, 99, 0, 0), s(2023, 1, 5, 3, 0, 0));
  EXPECT_EQ(s(65535, 255, 255, 255, 255, 255) - s(65135, 255, 255, 255, 255, 255), 146097LL * 86400);
}

TEST(EmergencyTablesTest, Utf16Texts) {
  const auto d = [](std::uint8_t enc, Bytes b) { return DecodeEmergencyText(enc, b); };
  EXPECT_EQ(d(2, {0x00, 0x41, 0x6C, 0x34}), "A\xE6\xB0\xB4");      // no byte-order mark: big-endian
  EXPECT_EQ(d(4, {0xFE, 0xFF, 0x00, 0x41}), "A");                   // big-endian mark skipped
  EXPECT_EQ(d(2, {0xFF, 0xFE, 0x41, 0x00, 0x42}), "A");             // little-endian; odd byte ignored
  EXPECT_EQ(d(2, {0xD8, 0x40, 0xDC, 0x00}), "\xF0\xA0\x80\x80");     // U+20000 as a surrogate pair
  EXPECT_EQ(d(2, {0xD8, 0x40, 0x00, 0x41}), "\xEF\xBF\xBD" "A");     // lone high surrogate
  EXPECT_EQ(d(2, {0xDC, 0x00}), "\xEF\xBF\xBD");                     // lone low surrogate
  EXPECT_EQ(d(2, {0xFF, 0xFE}), "");
  EXPECT_EQ(d(2, {0x41}), "");
  EXPECT_EQ(d(0, {}), "");
}

// Python's codecs over a batch of "codec:hex" requests: `op` "decode" gives the UTF-8 hex of the
// decoded bytes ("ERR" when the codec refuses them), "encode" the hex of the UTF-8 text encoded.
std::vector<std::string> Python(const std::string& op, const std::vector<std::string>& requests) {
  const mivo::test::TempDir dir("emg-codec");
  const std::string script = (dir.path / (op + ".py")).string();
  {
    std::ofstream f(script);
    f << "import sys\nfor a in sys.argv[1:]:\n    c, h = a.split(':')\n";
    if (op == "decode")
      f << "    try:\n        print(bytes.fromhex(h).decode(c).encode('utf-8').hex())\n"
           "    except Exception:\n        print('ERR')\n";
    else
      f << "    print(bytes.fromhex(h).decode('utf-8').encode(c).hex())\n";
  }
  std::string cmd = "python3 " + script;
  for (const auto& r : requests) cmd += " " + r;
  const std::string out = mivo::test::RunCommand(cmd);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(out.substr(from, nl - from));
  return lines;
}

TEST(EmergencyTablesTest, TextsDecodeAsPythonsCodecs) {
  const std::string texts[] = {"紧急广播：暴雨红色预警", "\xF0\xA0\x80\x80\xF0\xAA\x9B\x96 four-byte codes", "Price 5 €",
                               "ABC 地震 123 xyz", "\xEE\xA0\x96\xE1\xB8\xBF\xEE\x9F\x87"};
  const std::string codecs[] = {"gb18030", "utf-16-be", "utf-16"};
  std::vector<std::string> toEncode;
  for (const std::string& s : texts)
    for (const std::string& c : codecs) toEncode.push_back(c + ":" + ToHex(s));
  const std::vector<std::string> encoded = Python("encode", toEncode);
  ASSERT_EQ(encoded.size(), toEncode.size());
  std::vector<std::string> toDecode;
  std::vector<std::uint8_t> encodings;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    toDecode.push_back(codecs[i % 3] + ":" + encoded[i]);
    encodings.push_back(i % 3 == 0 ? 1 : 2);
  }
  // Two-byte codes where later editions moved to ordinary code points, and the pair 0xA8BC /
  // 0x8135F437 that ICU alone maps the other way round: the mapping is Python's.
  for (const std::string hex : {"fe51", "fe52", "a6d9", "a8bc", "8135f437", "84318730", "a8bc8135f43741"}) {
    toDecode.push_back("gb18030:" + std::string(hex));
    encodings.push_back(0);
  }
  const std::vector<std::string> decoded = Python("decode", toDecode);
  ASSERT_EQ(decoded.size(), toDecode.size());
  for (std::size_t i = 0; i < toDecode.size(); ++i) {
    SCOPED_TRACE(toDecode[i]);
    EXPECT_NE(decoded[i], "ERR");
    EXPECT_EQ(ToHex(DecodeEmergencyText(encodings[i], FromHex(toDecode[i].substr(toDecode[i].find(':') + 1)))), decoded[i]);
  }
}

TEST(EmergencyTablesTest, InvalidGb18030GivesReplacementAndGoesOn) {
  const std::string a = DecodeEmergencyText(0, FromHex("41ff42"));
  EXPECT_EQ(a.front(), 'A');
  EXPECT_NE(a.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(a.back(), 'B');
  // A sequence cut at the end.
  const std::string b = DecodeEmergencyText(1, FromHex("41b5d8" "81"));
  EXPECT_EQ(b.substr(0, 4), "A\xE5\x9C\xB0");
  EXPECT_EQ(b.substr(4), "\xEF\xBF\xBD");
  const std::string c = DecodeEmergencyText(1, FromHex("8130"));
  EXPECT_EQ(c, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace drm::emergency
