// Emergency-broadcast transport: the data-group check, the sequence numbers, the "IY" segment
// stream and table reassembly, against the test-side writer.
#include "drm/data/EmergencySegmentAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "drm/rx/Crc.h"
#include "support/DiagnosticsOnStderr.h"
#include "testkit/drmtx/EmergencyWriter.h"

namespace drm {
namespace {

using namespace drm::testtx;
using Bytes = std::vector<std::uint8_t>;
using namespace drm::emergency;

const std::string kId = "00000000000000000000000000000000001";

// What the handlers received, in order.
struct Received {
  std::vector<EmergencyIndexTable> index;
  std::vector<EmergencyContent> content;
  std::vector<EmergencyAuthTable> auth;
  std::vector<std::vector<EmergencyConfigCommand>> commands;
  std::size_t Total() const { return index.size() + content.size() + auth.size() + commands.size(); }
};

void Attach(EmergencySegmentAssembler& a, Received& r) {
  a.onIndexTable = [&r](EmergencyIndexTable t) { r.index.push_back(std::move(t)); };
  a.onContent = [&r](EmergencyContent c) { r.content.push_back(std::move(c)); };
  a.onAuthTable = [&r](EmergencyAuthTable t) { r.auth.push_back(std::move(t)); };
  a.onCommands = [&r](std::vector<EmergencyConfigCommand> c) { r.commands.push_back(std::move(c)); };
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Field(std::uint16_t seq, const Bytes& bytes) {
  // Sized up front: GCC 12 at -O3 misreads an insert after a short initialiser as an overread.
  Bytes f(2 + bytes.size());
  f[0] = static_cast<std::uint8_t>(seq >> 8);
  f[1] = static_cast<std::uint8_t>(seq);
  std::copy(bytes.begin(), bytes.end(), f.begin() + 2);
  return f;
}

Bytes Commands(int volume) { return EmgCommandTableBytes({{6, EmgVolumeBody(volume, {})}}); }

// One command table (pt 3) as segments of at most `maxPayload` bytes.
std::vector<Bytes> CommandSegments(int volume, std::uint16_t tableId, int updateSeq, std::size_t maxPayload = 4095) {
  EmgSegmentOptions o;
  o.updateSeq = updateSeq;
  o.maxPayload = maxPayload;
  return EmgSegments(3, tableId, Commands(volume), o);
}

int VolumeOf(const std::vector<EmergencyConfigCommand>& list) {
  return list.empty() ? -1 : std::get<EmergencyDefaultVolume>(list[0].payload).volume;
}

TEST(EmergencyDataGroupTest, AcceptsTheWritersGroupsAndRejectsBrokenOnes) {
  const Bytes field = {0, 7, 'I', 'Y', 1, 2, 3};
  const Bytes good = EmgDataGroup(field);
  Bytes out = {1};
  ASSERT_TRUE(ExtractEmergencyDataGroupPayload(good, out));
  EXPECT_EQ(out, field);

  const auto withCrc = [](Bytes g) {
    const std::uint16_t c = rx::crc16(g.data(), g.size() - 2);
    g[g.size() - 2] = static_cast<std::uint8_t>(c >> 8);
    g[g.size() - 1] = static_cast<std::uint8_t>(c);
    return g;
  };
  struct Case {
    const char* what;
    Bytes unit;
    bool accepted;
  };
  Bytes badCrc = good;
  badCrc[8] ^= 1;
  Bytes noCrc = good;
  noCrc[0] &= ~0x40;
  noCrc[noCrc.size() - 1] ^= 0xFF;  // not checked: the last two bytes are data now
  Bytes type1 = good;
  type1[0] |= 1;
  Bytes noSegment = good;
  noSegment[0] &= ~0x20;
  Bytes noUserAccess = good;
  noUserAccess[0] &= ~0x10;
  Bytes noTransportId = good;
  noTransportId[4] = 0x00;
  // With the extension field: 2 more header bytes in front of the segment field.
  const Bytes extended = Concat({{0xF0, 0x00, 0xAB, 0xCD, 0x80, 0x00, 0x12, 0x00, 0x01}, field, {0, 0}});
  // An end-user address of 2 bytes after the transport id (length indicator 4).
  const Bytes address = Concat({{0x70, 0x00, 0x80, 0x00, 0x14, 0x00, 0x01, 0xEE, 0xEE}, field, {0, 0}});
  Bytes pastEnd = {0x70, 0x00, 0x80, 0x00, 0x1F, 0x00, 0x01, 1, 2, 0, 0};
  Bytes emptyField = {0x70, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01, 0, 0};
  const Case cases[] = {
      {"good", good, true},
      {"bad CRC", badCrc, false},
      {"CRC flag clear", noCrc, true},
      {"type 1", withCrc(type1), false},
      {"no segment field", withCrc(noSegment), false},
      {"no user access", withCrc(noUserAccess), false},
      {"no transport id", withCrc(noTransportId), false},
      {"extension field", withCrc(extended), true},
      {"end-user address", withCrc(address), true},
      {"length indicator past the end", withCrc(pastEnd), false},
      {"empty data field", withCrc(emptyField), false},
      {"empty", {}, false},
      {"1 byte", {0x70}, false},
      {"3 bytes", {0x30, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExtractEmergencyDataGroupPayload(c.unit, out), c.accepted);
    if (c.accepted && std::string(c.what) != "CRC flag clear") {
      EXPECT_EQ(out, field);
    }
    if (!c.accepted) {
      EXPECT_TRUE(out.empty());
    }
  }
  ASSERT_TRUE(ExtractEmergencyDataGroupPayload(noCrc, out));
  EXPECT_EQ(out.size(), field.size() + 2);  // the would-be CRC is part of the field
}

TEST(EmergencySegmentTest, HeaderFieldsAndKey) {
  EmgSegmentOptions o;
  o.version = 1;
  o.tag = 5;
  o.updateSeq = 3;
  o.extension = true;
  o.extensionWord = 0xBEEF;
  const Bytes table(700, 0x55);
  o.maxPayload = 300;
  const auto segs = EmgSegments(1, 258, table, o);
  ASSERT_EQ(segs.size(), 3u);
  EmergencySegmentHeader h;
  ASSERT_TRUE(ParseEmergencySegmentHeader(segs[2], h));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.tag, 5);
  EXPECT_TRUE(h.hasExtension);
  EXPECT_EQ(h.extension, 0xBEEF);
  EXPECT_EQ(h.segmentNumber, 2);
  EXPECT_EQ(h.segmentCount, 3);
  EXPECT_EQ(h.updateSeq, 3);
  EXPECT_EQ(h.pt, 1);
  EXPECT_EQ(h.tableId, 258);
  EXPECT_EQ(h.payload, Bytes(100, 0x55));
  EXPECT_EQ(MakeEmergencySegmentKey(h), "1-5-3-1-3-258");
  // Version other than 1: the table id is read from the first payload bytes, which stay payload.
  EmgSegmentOptions v0;
  v0.version = 0;
  const auto one = EmgSegments(2, 0, Bytes{0x34, 0x12, 9}, v0);
  ASSERT_TRUE(ParseEmergencySegmentHeader(one[0], h));
  EXPECT_EQ(h.tableId, 0x1234);
  EXPECT_EQ(h.payload, (Bytes{0x34, 0x12, 9}));
  // Too short for the table id, or for the declared payload.
  EXPECT_FALSE(ParseEmergencySegmentHeader(Bytes(one[0].begin(), one[0].begin() + 9), h));
  EXPECT_FALSE(ParseEmergencySegmentHeader(Bytes(segs[0].begin(), segs[0].end() - 1), h));
  Bytes noSync = segs[0];
  noSync[1] = 'X';
  EXPECT_FALSE(ParseEmergencySegmentHeader(noSync, h));
}

TEST(EmergencyAssemblerTest, WriterTablesComeBackAtAnyCut) {
  EmgIndexRecord idx;
  EmgIndexEntryRecord e;
  e.ebmId = kId;
  e.startTime = EmgTime(2026, 12, 14, 23, 0, 0);
  e.resourceCodes = {"12345678901234567890123"};
  idx.entries = {e, e};
  EmgContentRecord con;
  con.ebmId = kId;
  EmgContentItemRecord item;
  item.text = EmgEncodeText(0, std::string(200, 'x') + "暴雨预警");
  item.blocks = {{1, Bytes(300, 3)}};
  con.items = {item, item};
  EmgAuthRecord auth;
  auth.longItems = {Bytes(40, 1)};
  EmgSegmentOptions small;
  small.maxPayload = 97;
  EmgSegmentOptions extended;
  extended.extension = true;
  extended.maxPayload = 200;
  EmgSegmentOptions version0;
  version0.version = 0;
  version0.extension = true;
  const std::vector<EmgTable> tables = {{0, 1, EmgIndexTableBytes(idx), small},
                                        {1, 2, EmgContentTableBytes(con), extended},
                                        {2, 3, EmgAuthTableBytes(auth), version0},
                                        {3, 4, Commands(9), EmgSegmentOptions{}}};
  const EmergencyIndexTable wantIndex = ParseEmergencyIndexTable(tables[0].bytes);
  const EmergencyContent wantContent = ParseEmergencyContent(tables[1].bytes);
  ASSERT_EQ(wantIndex.entries.size(), 2u);
  ASSERT_EQ(wantContent.items.size(), 2u);
  ASSERT_EQ(wantContent.items[1].message.text, std::string(200, 'x') + "暴雨预警");
  Bytes stream;
  for (const EmgTable& t : tables) stream = Concat({stream, Concat(EmgSegments(t.pt, t.tableId, t.bytes, t.options))});

  const auto check = [&](const std::vector<std::size_t>& cuts, std::uint16_t firstSeq) {
    EmergencySegmentAssembler a;
    Received r;
    Attach(a, r);
    for (const Bytes& f : EmgDataFields(stream, cuts, firstSeq)) a.Feed(f);
    ASSERT_EQ(r.index.size(), 1u);
    ASSERT_EQ(r.content.size(), 1u);
    ASSERT_EQ(r.auth.size(), 1u);
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(r.index[0], wantIndex);
    EXPECT_EQ(r.content[0], wantContent);
    EXPECT_EQ(r.auth[0].longItems.size(), 1u);
    EXPECT_EQ(VolumeOf(r.commands[0]), 9);
    EXPECT_EQ(a.PartialCount(), 0u);
    EXPECT_EQ(a.BufferedBytes(), 0u);
  };
  // Every single cut position (two fields), fields of every size from 1 to 64 bytes, and a
  // start just before the sequence number wraps.
  for (std::size_t at = 0; at <= stream.size(); ++at) {
    SCOPED_TRACE(at);
    check({at}, 1);
  }
  for (std::size_t size = 1; size <= 64; ++size) {
    SCOPED_TRACE(size);
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < stream.size(); at += size) cuts.push_back(at);
    check(cuts, static_cast<std::uint16_t>(65536 - 5));
  }
}

TEST(EmergencyAssemblerTest, SequenceNumbers) {
  const Bytes seg = Concat(CommandSegments(1, 1, 1));
  const std::size_t half = seg.size() / 2;
  const Bytes first(seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(half)),
      second(seg.begin() + static_cast<std::ptrdiff_t>(half), seg.end());
  {
    // 0 is always accepted, and 0 follows 65535 without a break.
    EmergencySegmentAssembler a;
    Received r;
    Attach(a, r);
    a.Feed(Field(65535, first));
    a.Feed(Field(0, second));
    EXPECT_EQ(r.commands.size(), 1u);
    a.Feed(Field(17, first));  // a break: the buffer is emptied first, then this field's bytes go in
    a.Feed(Field(0, Bytes(second.begin(), second.begin() + 3)));
    EXPECT_GT(a.BufferedBytes(), 0u);
  }
  {
    // A break in the middle of a segment loses that segment only.
    EmergencySegmentAssembler a;
    Received r;
    Attach(a, r);
    a.Feed(Field(1, first));
    a.Feed(Field(3, Concat({second, Concat(CommandSegments(2, 2, 1))})));
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(VolumeOf(r.commands[0]), 2);
  }
  {
    // A break keeps the partial tables: segment 0 before it, segment 1 after it complete the table.
    const auto segs = CommandSegments(3, 7, 2, 2);
    ASSERT_GE(segs.size(), 3u);
    EmergencySegmentAssembler a;
    Received r;
    Attach(a, r);
    a.Feed(Field(1, segs[0]));
    a.Feed(Field(9, Concat(std::vector<Bytes>(segs.begin() + 1, segs.end()))));
    ASSERT_EQ(r.commands.size(), 1u);
    EXPECT_EQ(VolumeOf(r.commands[0]), 3);
  }
  {
    // Fields shorter than the sequence number are ignored.
    EmergencySegmentAssembler a;
    a.Feed(Bytes{});
    a.Feed(Bytes{0});
    EXPECT_EQ(a.BufferedBytes(), 0u);
  }
}

TEST(EmergencyAssemblerTest, SegmentsInAndAcrossFields) {
  EmergencySegmentAssembler a;
  Received r;
  Attach(a, r);
  // Two whole segments in one field, behind some bytes that are not a segment.
  a.Feed(Field(1, Concat({{'x', 'I', 'y'}, Concat(CommandSegments(4, 1, 1)), Concat(CommandSegments(5, 2, 1))})));
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(VolumeOf(r.commands[1]), 5);
  // 8- and 9-byte segments (version 0, no extension) leave the buffer and are discarded by the
  // header parse; the segment after them is found.
  const Bytes eight = {'I', 'Y', 0x00, 0, 3, 0, 0x40, 0};
  const Bytes nine = {'I', 'Y', 0x00, 0, 3, 0, 0x40, 1, 0xAA};
  a.Feed(Field(2, Concat({eight, nine, Concat(CommandSegments(6, 3, 1))})));
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_EQ(VolumeOf(r.commands[2]), 6);
  EXPECT_EQ(a.PartialCount(), 0u);
}

TEST(EmergencyAssemblerTest, PartialTablesAndTheirCap) {
  EmergencySegmentAssembler a;
  Received r;
  Attach(a, r);
  std::uint16_t seq = 1;
  const auto feed = [&](const Bytes& b) { a.Feed(Field(seq++, b)); };
  // Segment count 0 never completes; a segment numbered at or above the count never counts.
  Bytes zero = CommandSegments(1, 50, 1)[0];
  zero[5] = 0;
  zero[6] &= 0x3F;
  feed(zero);
  EXPECT_EQ(a.PartialCount(), 1u);
  const auto two = CommandSegments(2, 51, 1, 4);  // several segments
  ASSERT_GE(two.size(), 2u);
  Bytes beyond = two[0];
  beyond[3] = static_cast<std::uint8_t>(two.size() >> 2);  // segment number = count
  beyond[4] = static_cast<std::uint8_t>(((two.size() & 3) << 6) | (beyond[4] & 0x3F));
  feed(beyond);
  for (std::size_t i = 1; i < two.size(); ++i) feed(two[i]);
  EXPECT_TRUE(r.commands.empty());
  feed(two[0]);
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(VolumeOf(r.commands[0]), 2);
  // Eight partial tables pending (the count-0 one and seven more); a ninth clears them all.
  for (std::uint16_t id = 60; id < 67; ++id) feed(CommandSegments(7, id, 1, 4)[0]);
  EXPECT_EQ(a.PartialCount(), 8u);
  const auto ninth = CommandSegments(8, 70, 1, 4);
  feed(ninth[0]);
  EXPECT_EQ(a.PartialCount(), 1u);
  // A further segment of a cleared table starts it anew and does not complete it.
  const auto cleared = CommandSegments(7, 60, 1, 4);
  for (std::size_t i = 1; i < cleared.size(); ++i) feed(cleared[i]);
  EXPECT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(a.PartialCount(), 2u);
  for (std::size_t i = 1; i < ninth.size(); ++i) feed(ninth[i]);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(VolumeOf(r.commands[1]), 8);
}

TEST(EmergencyAssemblerTest, RepeatedUpdateSequenceIsSuppressed) {
  EmergencySegmentAssembler a;
  Received r;
  Attach(a, r);
  std::uint16_t seq = 1;
  const auto feed = [&](const std::vector<Bytes>& segs) { a.Feed(Field(seq++, Concat(segs))); };
  feed(CommandSegments(1, 9, 4));
  feed(CommandSegments(2, 9, 4));  // same type, id and update sequence: dropped although it differs
  feed(CommandSegments(3, 9, 5));
  feed(CommandSegments(4, 10, 5));  // another table id
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_EQ(VolumeOf(r.commands[0]), 1);
  EXPECT_EQ(VolumeOf(r.commands[1]), 3);
  EXPECT_EQ(VolumeOf(r.commands[2]), 4);
  // An index table that is not valid is dropped and leaves the memory alone: the same update
  // sequence is parsed again when it comes valid.
  EmgIndexRecord bad;
  EmgIndexEntryRecord e;
  e.ebmId = "0000000000000000000000000000000000A";
  bad.entries = {e};
  EmgSegmentOptions o;
  o.updateSeq = 2;
  feed(EmgSegments(0, 1, EmgIndexTableBytes(bad), o));
  EXPECT_TRUE(r.index.empty());
  bad.entries[0].ebmId = kId;
  feed(EmgSegments(0, 1, EmgIndexTableBytes(bad), o));
  EXPECT_EQ(r.index.size(), 1u);
  // The memory holds 64 keys (three so far); a 65th clears it, so a suppressed table comes
  // through again.
  for (std::uint16_t id = 100; id < 161; ++id) feed(CommandSegments(5, id, 1));
  EXPECT_EQ(r.commands.size(), 3u + 61u);
  feed(CommandSegments(1, 9, 5));
  EXPECT_EQ(r.commands.size(), 3u + 61u);
  feed(CommandSegments(6, 200, 1));
  feed(CommandSegments(1, 9, 5));
  EXPECT_EQ(r.commands.size(), 3u + 61u + 2u);
}

TEST(EmergencyAssemblerTest, FloodsKeepTheBufferBounded) {
  EmergencySegmentAssembler a;
  Received r;
  Attach(a, r);
  std::mt19937 rng(7);
  Bytes field(8192);
  std::uint16_t seq = 0;
  const std::size_t bound = EmergencySegmentAssembler::kMaxSegmentBytes;
  // 10 MB: random bytes (with the odd false sync pair), then long runs of false pairs "IYIY...".
  for (int i = 0; i < 1280; ++i) {
    for (auto& b : field) b = static_cast<std::uint8_t>(rng());
    if (i % 4 == 3)
      for (std::size_t k = 0; k < field.size(); ++k) field[k] = (k % 2) ? 'Y' : 'I';
    a.Feed(Field(seq++, field));
    ASSERT_LT(a.BufferedBytes(), bound) << i;
  }
  EXPECT_LE(a.PartialCount(), EmergencySegmentAssembler::kMaxPartials);
  // A header declaring 4095 payload bytes that never come: the buffer waits, within its bound.
  EmergencySegmentAssembler b;
  b.Feed(Field(0, Bytes{'I', 'Y', 0x10, 0, 3, 0, 0x4F, 0xFF, 1, 0}));
  for (int i = 1; i < 100; ++i) {
    b.Feed(Field(static_cast<std::uint16_t>(i), Bytes(30, 0)));
    ASSERT_LT(b.BufferedBytes(), bound);
  }
  // Without any sync pair only the last byte is kept.
  EmergencySegmentAssembler c;
  c.Feed(Field(0, Bytes(5000, 'I')));
  EXPECT_EQ(c.BufferedBytes(), 1u);
}

// The diagnostics switch belongs to each assembler: two in one process, one with it and one
// without, fed the same sequence gap, and only the first writes its line.
TEST(EmergencyAssemblerTest, DiagnosticsAreEachAssemblersOwn) {
  const mivo::test::DiagnosticsOnStderr diagnostics;
  EmergencySegmentAssembler verbose(true), quiet(false);
  for (auto* a : {&verbose, &quiet}) {
    testing::internal::CaptureStderr();
    a->Feed(Field(1, Bytes{'I'}));
    a->Feed(Field(5, Bytes{'I'}));  // 2 to 4 lost
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("seq mismatch expected=2 got=5") != std::string::npos, a == &verbose) << lines;
  }
}

TEST(EmergencyAssemblerTest, ResetForgetsEverything) {
  EmergencySegmentAssembler a;
  Received r;
  Attach(a, r);
  const auto segs = CommandSegments(1, 9, 4, 4);
  a.Feed(Field(1, segs[0]));
  a.Feed(Field(2, Bytes{'I'}));
  a.Reset();
  EXPECT_EQ(a.BufferedBytes(), 0u);
  EXPECT_EQ(a.PartialCount(), 0u);
  // The sequence starts over (1 follows the reset's 0) and the update memory is empty.
  a.Feed(Field(1, Concat(CommandSegments(1, 9, 4))));
  a.Feed(Field(2, Concat(CommandSegments(1, 9, 4))));
  ASSERT_EQ(r.commands.size(), 1u);
  a.Reset();
  a.Feed(Field(1, Concat(CommandSegments(1, 9, 4))));
  EXPECT_EQ(r.commands.size(), 2u);
}

}  // namespace
}  // namespace drm
