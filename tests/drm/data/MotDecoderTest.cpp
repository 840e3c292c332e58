// The MOT decoder against data groups from the test-side writer (testkit/drmtx/MotWriter.h),
// which builds them from the syntax of EN 300 401 and EN 301 234, not from the decoder.
#include "drm/data/MotDecoder.h"

#include <gtest/gtest.h>

#include <numeric>

#include "drm/rx/Crc.h"
#include "testkit/drmtx/MotWriter.h"

namespace drm {
namespace {

using testtx::MotDataGroup;
using testtx::MotHeaderBytes;
using testtx::MotWriterObject;
using Bytes = std::vector<std::uint8_t>;

constexpr int kHeader = 3, kBody = 4, kDirectory = 6;

Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

MotWriterObject Object(std::uint16_t tid, std::string name, Bytes body, std::string mime = "") {
  MotWriterObject o;
  o.transportId = tid;
  o.name = std::move(name);
  o.body = std::move(body);
  o.mimeType = std::move(mime);
  return o;
}

Bytes Group(int type, std::uint16_t tid, int seg, bool last, const Bytes& data, bool crc = true) {
  return MotDataGroup(type, tid, seg, last, data.data(), data.size(), crc);
}

// Segment `n` of `data` cut into `size`-byte pieces.
Bytes Piece(const Bytes& data, int n, std::size_t size) {
  const std::size_t from = static_cast<std::size_t>(n) * size;
  return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(std::min(data.size(), from + size)));
}

void Feed(MotDecoder& d, const Bytes& g) { d.AddDataGroup(g.data(), g.size()); }

void SendHeader(MotDecoder& d, const MotWriterObject& o) { Feed(d, Group(kHeader, o.transportId, 0, true, MotHeaderBytes(o))); }
void SendBody(MotDecoder& d, const MotWriterObject& o) { Feed(d, Group(kBody, o.transportId, 0, true, o.body)); }

std::vector<MotObject> TakeAll(MotDecoder& d) {
  std::vector<MotObject> out;
  MotObject o;
  while (d.TakeNextObject(o)) {
    out.push_back(o);
    o = MotObject{};
  }
  return out;
}

TEST(MotDecoderTest, HeaderModeObjectComesOutWithItsFields) {
  MotDecoder d("");
  const auto o = Object(0x1234, "slides/img01.jpg", Pattern(100), "image/jpeg");
  SendHeader(d, o);
  SendBody(d, o);
  const auto got = TakeAll(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].valid);
  EXPECT_EQ(got[0].transportId, 0x1234);
  EXPECT_EQ(got[0].contentType, 2);
  EXPECT_EQ(got[0].contentSubType, 1);
  EXPECT_EQ(got[0].contentName, "slides/img01.jpg");
  EXPECT_EQ(got[0].mimeType, "image/jpeg");
  EXPECT_EQ(got[0].body, o.body);
  EXPECT_EQ(d.Mode(), 1);
  EXPECT_EQ(d.BytesUsed(), d.RecountedBytes());
}

// Groups that must be dropped, each paired with the header of a one-segment object, so a
// wrongly accepted body shows as a finished object.
TEST(MotDecoderTest, MalformedGroupsAreDropped) {
  const auto o = Object(7, "a.png", Pattern(40));
  const Bytes good = Group(kBody, 7, 0, true, o.body);
  auto withCrc = [](Bytes g) {
    const std::uint16_t c = drm::rx::crc16(g.data(), g.size() - 2);
    g[g.size() - 2] = static_cast<std::uint8_t>(c >> 8);
    g[g.size() - 1] = static_cast<std::uint8_t>(c);
    return g;
  };
  struct Case {
    const char* what;
    Bytes group;
  };
  std::vector<Case> cases;
  {
    Bytes g = good;
    g[10] ^= 0x01;
    cases.push_back({"wrong CRC", g});
  }
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {good[0]}});
  cases.push_back({"cut header", Bytes(good.begin(), good.begin() + 6)});
  {
    Bytes g = good;
    g[4] = static_cast<std::uint8_t>((g[4] & 0xF0) | 1);  // LengthIndicator 1 with a transport id
    cases.push_back({"length indicator below 2", withCrc(g)});
  }
  {
    Bytes g = good;
    g[4] = static_cast<std::uint8_t>((g[4] & 0xF0) | 15);  // end-user address beyond the group
    cases.push_back({"length indicator 15", withCrc(g)});
  }
  {
    Bytes g = good;  // SegmentSize one byte longer: it would take the first CRC byte as data
    g[8] = static_cast<std::uint8_t>(g[8] + 1);
    cases.push_back({"segment runs into the CRC", withCrc(g)});
  }
  {
    Bytes g = Group(kBody, 7, 0, true, o.body, false);
    g[8] = static_cast<std::uint8_t>(g[8] + 2);
    cases.push_back({"segment runs past the group", g});
  }
  {
    Bytes g = good;
    g[0] = static_cast<std::uint8_t>((g[0] & 0xF0) | 5);  // data-group type 5
    cases.push_back({"other type", withCrc(g)});
  }
  {
    Bytes g = good;
    g[4] &= static_cast<std::uint8_t>(~0x10);  // no transport id
    cases.push_back({"no transport id", withCrc(g)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotDecoder d("");
    SendHeader(d, o);
    Feed(d, c.group);
    EXPECT_EQ(TakeAll(d).size(), 0u);
    SendBody(d, o);  // the good group still completes it
    EXPECT_EQ(TakeAll(d).size(), 1u);
  }
}

TEST(MotDecoderTest, WithoutCrcFlagTheLastTwoBytesAreNotChecked) {
  MotDecoder d("");
  const auto o = Object(9, "x", Pattern(20));
  SendHeader(d, o);
  Bytes g = Group(kBody, 9, 0, true, o.body, false);
  g.push_back(0xDE);  // trailing bytes that are no CRC
  g.push_back(0xAD);
  Feed(d, g);
  const auto got = TakeAll(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, o.body);
}

TEST(MotSegmentBufferTest, LastSegmentFirstIsPlacedOnceTheSegmentSizeIsKnown) {
  const Bytes body = Pattern(250);
  MotSegmentBuffer b;
  EXPECT_TRUE(b.Insert(1, std::span(body).subspan(100, 150), true, MotDecoder::kBodyLimit, 1 << 20));
  EXPECT_TRUE(b.pendingHeld);
  EXPECT_FALSE(b.complete);
  EXPECT_TRUE(b.Insert(0, std::span(body).subspan(0, 100), false, MotDecoder::kBodyLimit, 1 << 20));
  ASSERT_TRUE(b.complete);
  EXPECT_EQ(b.data, body);
  EXPECT_FALSE(b.pendingHeld);
}

TEST(MotSegmentBufferTest, RepeatedSegmentIsNeitherWrittenNorCountedTwice) {
  const Bytes a = Pattern(10, 1), other = Pattern(10, 9);
  MotSegmentBuffer b;
  b.Insert(0, a, false, 1000, 1000);
  b.Insert(0, other, false, 1000, 1000);
  EXPECT_EQ(b.received, 1u);
  EXPECT_EQ(b.data, a);
  EXPECT_TRUE(b.Differs(0, other, false));
  EXPECT_FALSE(b.Differs(0, a, false));
  EXPECT_TRUE(b.Differs(0, a, true));    // same bytes, other Last flag
  EXPECT_FALSE(b.Differs(1, other, false));  // not stored
  // A single-segment body lands at offset 0 at once.
  MotSegmentBuffer s;
  s.Insert(0, a, true, 1000, 1000);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.data, a);
}

TEST(MotSegmentBufferTest, FailedInsertChangesNothing) {
  const Bytes a = Pattern(100);
  MotSegmentBuffer b;
  EXPECT_FALSE(b.Insert(3, a, false, 350, 1 << 20));  // ends at 400, beyond the limit
  EXPECT_FALSE(b.Insert(0, a, false, 1000, 50));      // budget too small
  EXPECT_EQ(b.received, 0u);
  EXPECT_TRUE(b.have.empty());
  EXPECT_TRUE(b.data.empty());
  // SegmentNumber 32767 needs a bit set of 32768 bits: 4 KiB plus the fixed cost.
  EXPECT_FALSE(b.Insert(32767, a, false, std::uint64_t{1} << 32, 4000));
  EXPECT_TRUE(b.have.empty());
}

TEST(MotDecoderTest, HeaderIdentityDecidesWhetherTheBodySurvives) {
  const Bytes body = Pattern(300);
  auto o = Object(5, "pic.jpg", body, "image/jpeg");
  // Same header again: nothing changes.
  {
    MotDecoder d("");
    SendHeader(d, o);
    SendBody(d, o);
    ASSERT_EQ(TakeAll(d).size(), 1u);
    SendHeader(d, o);
    EXPECT_EQ(TakeAll(d).size(), 0u);
    EXPECT_EQ(d.ObjectCount(), 1u);
  }
  // Only the MIME type differs: the body collected so far is kept.
  {
    MotDecoder d("");
    SendHeader(d, o);
    Feed(d, Group(kBody, 5, 0, false, Piece(body, 0, 200)));
    auto changed = o;
    changed.mimeType = "image/pjpeg";
    SendHeader(d, changed);
    Feed(d, Group(kBody, 5, 1, true, Piece(body, 1, 200)));
    const auto got = TakeAll(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[0].mimeType, "image/pjpeg");
  }
  // Another BodySize: the collected body is dropped and the object starts afresh.
  {
    MotDecoder d("");
    SendHeader(d, o);
    Feed(d, Group(kBody, 5, 0, false, Piece(body, 0, 200)));
    auto bigger = o;
    bigger.body.push_back(0);
    SendHeader(d, bigger);
    Feed(d, Group(kBody, 5, 1, true, Piece(body, 1, 200)));
    EXPECT_EQ(TakeAll(d).size(), 0u);
    Feed(d, Group(kBody, 5, 0, false, Piece(body, 0, 200)));
    EXPECT_EQ(TakeAll(d).size(), 1u);
  }
}

TEST(MotDecoderTest, ChangedBodySegmentDropsTheObjectInHeaderModeOnly) {
  const auto o = Object(5, "a.jpg", Pattern(100, 1));
  const Bytes other = Pattern(100, 50);
  MotDecoder d("");
  SendHeader(d, o);
  SendBody(d, o);
  ASSERT_EQ(TakeAll(d).size(), 1u);
  Feed(d, Group(kBody, 5, 0, true, other));  // header and body are gone; the new body waits
  EXPECT_EQ(TakeAll(d).size(), 0u);
  SendHeader(d, o);
  const auto got = TakeAll(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, other);

  // Directory mode: a finished object keeps its body.
  MotDecoder dir("");
  Feed(dir, Group(kDirectory, 1, 0, true, testtx::MotDirectoryBytes({o}, 100)));
  SendBody(dir, o);
  ASSERT_EQ(TakeAll(dir).size(), 1u);
  Feed(dir, Group(kBody, 5, 0, true, other));
  Feed(dir, Group(kDirectory, 1, 0, true, testtx::MotDirectoryBytes({o}, 100)));  // parsed again
  const auto again = TakeAll(dir);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].body, o.body);
}

TEST(MotDecoderTest, RepeatedDirectoryHandsEveryCompleteObjectOutAgain) {
  const auto a = Object(10, "a.png", Pattern(30, 1)), b = Object(11, "b.png", Pattern(40, 2));
  const Bytes dirBytes = testtx::MotDirectoryBytes({a, b}, 64);
  MotDecoder d("");
  Feed(d, Group(kDirectory, 100, 0, true, dirBytes));
  SendBody(d, a);
  SendBody(d, b);
  EXPECT_EQ(d.Mode(), 2);
  EXPECT_EQ(d.QueueSize(), 2u);
  Feed(d, Group(kDirectory, 100, 0, true, dirBytes));
  EXPECT_EQ(d.QueueSize(), 4u);  // not yet taken: each is queued twice and handed out twice
  const auto got = TakeAll(d);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].contentName, "a.png");
  EXPECT_EQ(got[3].contentName, "b.png");
  // A directory without b releases b's body.
  const std::uint64_t before = d.BytesUsed();
  Feed(d, Group(kDirectory, 101, 0, true, testtx::MotDirectoryBytes({a}, 64)));
  EXPECT_LT(d.BytesUsed(), before);
  EXPECT_EQ(d.ObjectCount(), 1u);
  EXPECT_EQ(d.BytesUsed(), d.RecountedBytes());
}

TEST(MotDecoderTest, GzipBodiesGetTheGzSuffix) {
  const Bytes gz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"news.xml", "news.xml.gz"}, {std::string("news.xml\0", 9), "news.xml.gz"}, {"a.gz", "a.gz.gz"}}) {
    MotDecoder d("");
    const auto o = Object(3, name, gz);
    SendHeader(d, o);
    SendBody(d, o);
    SendHeader(d, o);  // a repeated header keeps the handed-out name
    const auto got = TakeAll(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contentName, expected);
    EXPECT_EQ(got[0].body, gz);
  }
}

TEST(MotDecoderTest, ThirtyThirdTransportIdEvictsTheFirst) {
  MotDecoder d("");
  for (std::uint16_t tid = 1; tid <= 32; ++tid) {
    const auto o = Object(tid, std::string("n").append(std::to_string(tid)), Pattern(10, static_cast<std::uint8_t>(tid)));
    SendHeader(d, o);
    SendBody(d, o);
  }
  EXPECT_EQ(d.QueueSize(), 32u);
  const auto o33 = Object(33, "n33", Pattern(10));
  SendHeader(d, o33);
  EXPECT_EQ(d.TrackedCount(), 32u);
  EXPECT_EQ(d.QueueSize(), 31u);
  MotObject first;
  ASSERT_TRUE(d.TakeNextObject(first));
  EXPECT_EQ(first.transportId, 2);
}

TEST(MotDecoderTest, QueueKeepsTheNewest4096) {
  std::vector<MotWriterObject> objs;
  for (int i = 0; i < 4097; ++i) objs.push_back(Object(static_cast<std::uint16_t>(i + 1), "", Bytes{1}));
  MotDecoder d("");
  for (const auto& g : testtx::MotSegments(kDirectory, 0, testtx::MotDirectoryBytes(objs, 8000), 8000, true)) Feed(d, g);
  for (const auto& o : objs) SendBody(d, o);
  EXPECT_EQ(d.QueueSize(), 4096u);
  MotObject first;
  ASSERT_TRUE(d.TakeNextObject(first));
  EXPECT_EQ(first.transportId, 2);
}

TEST(MotDecoderTest, LargestBodyCompletesAndOneByteMoreIsLost) {
  constexpr std::size_t kSeg = 8191;
  const Bytes body = Pattern(MotDecoder::kBodyLimit);
  const auto o = Object(1, "big.bin", {});
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    MotDecoder d("");
    auto header = o;
    header.body.resize(body.size() + extra);  // BodySize only; the decoder never compares it
    SendHeader(d, header);
    const int segments = static_cast<int>((body.size() + extra + kSeg - 1) / kSeg);
    for (int n = 0; n < segments; ++n) {
      Bytes piece = Piece(body, n, kSeg);
      if (n == segments - 1 && extra) piece.push_back(0);
      Feed(d, Group(kBody, 1, n, n == segments - 1, piece));
    }
    const auto got = TakeAll(d);
    if (extra == 0) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].body == body);
    } else {
      EXPECT_EQ(got.size(), 0u);
    }
    EXPECT_LE(d.BytesUsed(), MotDecoder::kByteBudget);
  }
}

TEST(MotDecoderTest, BudgetBoundsTheStoreUntilObjectsLeave) {
  constexpr std::size_t kSeg = 8000, kSize = 16 << 20;
  const Bytes body = Pattern(kSize);
  std::vector<MotWriterObject> objs;
  for (std::uint16_t tid = 1; tid <= 5; ++tid) objs.push_back(Object(tid, std::string("o").append(std::to_string(tid)), body));
  MotDecoder d("");
  Feed(d, Group(kDirectory, 0, 0, true, testtx::MotDirectoryBytes(objs, kSeg)));
  const int segments = static_cast<int>((kSize + kSeg - 1) / kSeg);
  std::vector<Bytes> groups;  // built once without CRC; the transport id is patched per object
  for (int n = 0; n < segments; ++n) groups.push_back(Group(kBody, 0, n, n == segments - 1, Piece(body, n, kSeg), false));
  for (const auto& o : objs)
    for (auto& g : groups) {
      g[5] = static_cast<std::uint8_t>(o.transportId >> 8);
      g[6] = static_cast<std::uint8_t>(o.transportId);
      Feed(d, g);
      ASSERT_LE(d.BytesUsed(), MotDecoder::kByteBudget);
    }
  const std::size_t done = TakeAll(d).size();
  EXPECT_GE(done, 3u);
  EXPECT_LT(done, 5u);  // finished objects stay stored and count
  EXPECT_EQ(d.BytesUsed(), d.RecountedBytes());
  // A directory that lists none of them releases their bodies; new objects fit again.
  const auto small = Object(50, "s", Pattern(1000));
  Feed(d, Group(kDirectory, 1, 0, true, testtx::MotDirectoryBytes({small}, kSeg)));
  EXPECT_LT(d.BytesUsed(), 1u << 20);
  SendBody(d, small);
  EXPECT_EQ(TakeAll(d).size(), 1u);
}

// Hostile but CRC-correct sequences: the decoder keeps its budget and its accounting exact.
TEST(MotDecoderTest, HostileSequencesKeepTheBudget) {
  const Bytes seg = Pattern(500);
  auto check = [](const MotDecoder& d) {
    EXPECT_LE(d.BytesUsed(), MotDecoder::kByteBudget);
    EXPECT_EQ(d.BytesUsed(), d.RecountedBytes());
  };
  {
    SCOPED_TRACE("SegmentNumber 32767, conflicting Last segments, varying sizes");
    MotDecoder d("");
    SendHeader(d, Object(1, "x", Pattern(100)));
    Feed(d, Group(kBody, 1, 32767, false, seg));
    Feed(d, Group(kBody, 1, 3, true, Piece(seg, 0, 100)));
    Feed(d, Group(kBody, 1, 5, true, Piece(seg, 0, 7)));
    for (int n = 0; n < 6; ++n) Feed(d, Group(kBody, 1, n, false, Piece(seg, 0, static_cast<std::size_t>(1 + 50 * n))));
    check(d);
  }
  {
    SCOPED_TRACE("a directory claiming 65535 objects with one entry");
    Bytes dir = testtx::MotDirectoryBytes({Object(9, "a", Pattern(10))}, 100);
    dir[6] = 0xFF;  // NumberOfObjects
    dir[7] = 0xFF;
    MotDecoder d("");
    Feed(d, Group(kDirectory, 1, 0, true, dir));
    EXPECT_LE(d.ObjectCount(), 2u);  // entries past the end all read as transport id 0
    check(d);
  }
  {
    SCOPED_TRACE("an 8000-byte name (HeaderSize has 13 bits)");
    MotDecoder d("");
    auto o = Object(2, std::string(8000, 'n').append("/../x\\y\x01"), Pattern(10));
    SendHeader(d, o);
    SendBody(d, o);
    const auto got = TakeAll(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].contentName == o.name);  // handed out unchanged; only the file name is sanitised
    check(d);
  }
}

// Header fields the parser must step over by their widths: PermitOutdatedVersions, ExpireTime
// (short and long form), UniqueBodyVersion, a time with UTC and LTO parts, a long
// ContentDescription; ContentName and MimeType must come out whole.
TEST(MotHeaderParserTest, StepsOverParametersToNameAndMime) {
  std::vector<std::uint8_t> ext = {
      0x46, 0x01,                          // PLI 1, 0x06
      0x49, 0x00,                          // PLI 1, 0x09: short form
      0x8D, 1, 2, 3, 4,                    // PLI 2, 0x0D: 32 bits
      0xC9, 0x06, 0x80, 0x00, 0x08, 0x00, 0x00, 0x00,        // ExpireTime with UTC flag, 6 bytes
      0xE5, 0x07, 0x80, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,  // 0x25 with UTC and LTO flags, 7 bytes
  };
  const std::string desc(200, 'd');
  ext.push_back(0xCF);  // PLI 3, 0x0F, 15-bit length
  ext.push_back(0x80);
  ext.push_back(static_cast<std::uint8_t>(desc.size() + 1));
  ext.push_back(0x00);
  ext.insert(ext.end(), desc.begin(), desc.end());
  const std::string name = "dir/x\x01y.png", mime = "image/png";
  ext.push_back(0xCC);
  ext.push_back(static_cast<std::uint8_t>(name.size() + 1));
  ext.push_back(0xF0);
  ext.insert(ext.end(), name.begin(), name.end());
  ext.push_back(0xD0);
  ext.push_back(static_cast<std::uint8_t>(mime.size()));
  ext.insert(ext.end(), mime.begin(), mime.end());
  MotWriterObject core = Object(1, "", Pattern(10));
  core.contentType = 2;
  core.contentSubType = 3;
  Bytes header = MotHeaderBytes(core);  // 7 bytes: no parameters
  const std::size_t headerSize = 7 + ext.size();
  header[3] = static_cast<std::uint8_t>((header[3] & 0xF0) | (headerSize >> 9));
  header[4] = static_cast<std::uint8_t>(headerSize >> 1);
  header[5] = static_cast<std::uint8_t>((header[5] & 0x7F) | ((headerSize & 1) << 7));
  header.insert(header.end(), ext.begin(), ext.end());
  MotBitReader r(header.data(), 8 * header.size());
  MotObject o;
  MotHeaderParser::Parse(r, o);
  EXPECT_EQ(o.contentType, 2);
  EXPECT_EQ(o.contentSubType, 3);
  EXPECT_EQ(o.contentName, name);  // control bytes are handed out unchanged
  EXPECT_EQ(o.mimeType, mime);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(MotHeaderParserTest, ReaderNeverLeavesItsData) {
  const Bytes data = {0xAB, 0xCD};
  MotBitReader r(data.data(), 12);
  EXPECT_EQ(r.Read(8), 0xABu);
  EXPECT_EQ(r.Read(8), 0u);  // only 4 bits left: 0, position unchanged
  EXPECT_EQ(r.Read(4), 0xCu);
  EXPECT_EQ(r.ReadBytes(3), (Bytes{0, 0, 0}));
  // A ContentName that claims 32 KiB of a 10-byte header reads zeros past the end.
  const Bytes cut = {0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x00, 0xCC, 0xFF, 0xFF};
  MotBitReader h(cut.data(), 8 * cut.size());
  MotObject o;
  MotHeaderParser::Parse(h, o);
  EXPECT_EQ(o.contentName, std::string(32766, '\0'));
  // HeaderSize below 7: no parameter is read.
  Bytes small = cut;
  small[4] = 0x02;  // HeaderSize 4
  MotBitReader s(small.data(), 8 * small.size());
  MotObject o2;
  MotHeaderParser::Parse(s, o2);
  EXPECT_TRUE(o2.contentName.empty());
  EXPECT_EQ(s.Position(), 56u);
}

}  // namespace
}  // namespace drm
