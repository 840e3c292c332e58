/*
 * Tests the step between received audio superframes and the codec: cutting AAC and xHE-AAC
 * superframes into frames, working out their sizes, and rebuilding the bytes the decoder gets.
 * Most tests build a superframe from known frames, split it and compare the result with the input,
 * so the builder and the splitter must agree on the layout. One test instead compares CRC verdicts
 * with the real decoder on recorded data. The AAC splitters here each take a single superframe,
 * while an xHE-AAC splitter keeps a reservoir between calls, so its superframes must be fed in
 * stream order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "codec/aac/drm_aac_dec.h"
#include "drm/audio/AudioFrameSplitter.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"
#include "drm/rx/Crc.h"
#include "support/TestData.h"

namespace {

using namespace drm;
using drm::rx::crc8;
using Bytes = std::vector<std::uint8_t>;
using drm::test::BitWriter;
using drm::test::BuildAacSuperframe;
using drm::test::RandomBytes;

using drm::test::MakeAacFrame;
using AacFrame = drm::test::AacTestFrame;

TEST(AacSplitterTest, EqualProtectionSplitsBackWithCrcFlags) {
  std::mt19937 rng(1);
  for (std::uint32_t n : {5u, 10u}) {
    SCOPED_TRACE(n);
    std::vector<Bytes> frames;
    Bytes crcs;
    std::size_t payload = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const AacFrame f = MakeAacFrame(rng, 30 + 5 * i);  // each CRC covers its frame's side information only
      frames.push_back(f.bytes);
      crcs.push_back(f.crc);
      payload += f.bytes.size();
    }
    // The damage is in the stored CRC, not the frame, so frame 2 still comes back whole with the
    // wrong byte reported and only its flag turns false.
    crcs[2] ^= 0x01;  // one damaged CRC byte
    Bytes sf = BuildAacSuperframe(frames, 0, crcs);
    // The header holds one 12-bit border fewer than there are frames: 9 borders are 108 bits,
    // padded to 14 bytes, and 4 borders are 48 bits, exactly 6 bytes.
    EXPECT_EQ(sf.size() - payload - n, n == 10 ? 14u : 6u);  // header bytes
    AacSplitter s(n, 0, sf.size(), true, 12000, false);
    ASSERT_TRUE(s.split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
    ASSERT_EQ(s.frameCount(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(s.frame(i), frames[i]);
      EXPECT_EQ(s.frameCrc(i), crcs[i]);
      EXPECT_EQ(s.frameCrcOk(i), i != 2);
    }
    // An index one past the last frame must give an empty frame and a false flag, not an
    // out-of-range read.
    EXPECT_TRUE(s.frame(n).empty());
    EXPECT_FALSE(s.frameCrcOk(n));
  }
}

TEST(AacSplitterTest, BordersUnwrapModulo4096) {
  std::mt19937 rng(2);
  std::vector<Bytes> frames;
  Bytes crcs;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(RandomBytes(rng, 600 + 7 * i));  // 6000+ bytes: borders wrap
    crcs.push_back(0);
  }
  // The first seven frames end at byte 4347, which a 12-bit border stores as 251, so the splitter
  // has to add 4096 back. The CRC bytes are dummies because this test checks only the frame bytes.
  Bytes sf = BuildAacSuperframe(frames, 0, crcs);
  AacSplitter s(10, 0, sf.size(), true, 24000, false);
  ASSERT_TRUE(s.split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.frame(i), frames[i]) << i;
}

TEST(AacSplitterTest, UnequalProtectionRebuildsTheEqualProtectionLayout) {
  std::mt19937 rng(3);
  const std::uint32_t n = 5;
  const std::size_t t = 8;  // higher-protected bytes per frame
  std::vector<Bytes> frames;
  Bytes crcs;
  for (std::uint32_t i = 0; i < n; ++i) {
    const AacFrame f = MakeAacFrame(rng, 30 + 3 * i);  // side information within the t protected bytes
    frames.push_back(f.bytes);
    crcs.push_back(f.crc);
  }
  const Bytes sf = BuildAacSuperframe(frames, t, crcs);
  // The higher-protected part holds the 6 header bytes plus, for each of the 5 frames, 8 data
  // bytes and a CRC byte: 6 + 5 * 9 = 51. The rest of the superframe is lower protected.
  const std::uint32_t hp = 6 + n * (t + 1);
  const std::uint32_t lp = static_cast<std::uint32_t>(sf.size()) - hp;
  const auto g = makeSuperframeGeometry(AudioCoding::Aac, mivo::RobustnessMode::B, 12000, hp, lp, false);
  ASSERT_TRUE(g.uepReorganisation);
  ASSERT_EQ(g.audioFrames, n);
  auto s = makeFrameSplitter(g);
  ASSERT_TRUE(s->split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(s->frame(i), frames[i]);
    EXPECT_TRUE(s->frameCrcOk(i));
  }
  // The codec expects the layout without a protected part, so the rebuilt bytes must equal a
  // superframe built from the same frames and CRCs with 0 protected bytes.
  EXPECT_EQ(buildCodecSuperframe(sf, static_cast<std::uint32_t>(sf.size() * 8), g, s.get(), n),
            BuildAacSuperframe(frames, 0, crcs));

  // A higher-protected part too short for header and CRC bytes cannot be split.
  AacSplitter tooShort(n, 6 + n - 1, sf.size() - (6 + n - 1), true, 12000, false);
  // The protected part is 10 bytes, one less than the 6 header bytes and 5 CRC bytes need. The two
  // parts still add up to the real superframe size.
  EXPECT_FALSE(tooShort.split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
}

TEST(AacSplitterTest, RejectsImpossibleConfigurationsAndBorders) {
  // These two are refused at construction, before any data arrives: one for its frame count, the
  // other for its fourth argument, which is true in all the other splitters here.
  EXPECT_FALSE(AacSplitter(7, 0, 100, true, 12000, false).valid());
  EXPECT_FALSE(AacSplitter(5, 0, 100, false, 12000, false).valid());
  Bytes sf(100, 0xFF);  // borders 0xFFF: past the payload
  EXPECT_FALSE(AacSplitter(5, 0, 100, true, 12000, false).split(sf, 800));
  EXPECT_FALSE(AacSplitter(5, 40000, 40000, true, 12000, false).split(sf, 800));  // over 65536 bytes
  // Ten frames need 14 header bytes and 10 CRC bytes, so 20 bytes leave a payload of -4. In
  // unsigned arithmetic that would wrap to a huge size.
  EXPECT_FALSE(AacSplitter(10, 0, 20, true, 12000, false).split(sf, 800));        // payload negative
}

// Real broadcast superframes (AAC mono, 24 kHz, 10 frames of different lengths): the splitter's
// CRC verdict is the one the decoder gates each frame with, and every frame of them is intact.
TEST(AacSplitterTest, CrcVerdictEqualsTheDecodersOnRealSuperframes) {
  if (!mivo::test::HaveTestData("aac")) GTEST_SKIP() << "no test data";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(mivo::test::TestDataPath("aac")))
    if (e.path().extension() == ".aac") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 20u);
  struct Sink {
    DrmAacDecoder* dec = nullptr;
    std::vector<bool> ok;
    // Asks for the verdict while the decoder is still on that frame, and stores it so that it
    // outlives the decoder. One call per frame is needed for the list index to match the
    // splitter's frame index.
    static int Cb(void* user, const std::int16_t*, std::uint32_t) {
      auto* self = static_cast<Sink*>(user);
      self->ok.push_back(drm_aac_dec_frame_ok(self->dec) != 0);
      return 0;
    }
  };
  int good = 0;
  for (const auto& p : files) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream in(p, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the iterator arithmetic below, since a file shorter than its header would put begin()
    // + 44 past the end.
    ASSERT_GT(all.size(), 44u);
    const Bytes sf(all.begin() + 44, all.end());  // after the file's 44-byte header
    AacSplitter s(10, 0, sf.size(), true, 24000, false);
    ASSERT_TRUE(s.split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
    Sink sink;
    const std::uint8_t config[2] = {3, 0};  // AAC mono, 24 kHz, no SBR
    // The callback reads sink.dec, which is set only when this call returns, so input must not be
    // fed before then.
    sink.dec = drm_aac_dec_open(config, 2, static_cast<int>(sf.size()), mivo::RobustnessMode::B, &Sink::Cb, &sink);
    ASSERT_NE(sink.dec, nullptr);
    drm_aac_dec_put_input(sink.dec, sf.data(), static_cast<int>(sf.size()));
    drm_aac_dec_close(sink.dec);
    ASSERT_EQ(sink.ok.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(s.frameCrcOk(i), sink.ok[i]) << i;
      good += s.frameCrcOk(i) ? 1 : 0;
    }
  }
  // 20 files of 10 frames each. Without this total, the test would also pass if splitter and
  // decoder both rejected every frame.
  EXPECT_EQ(good, 200);
}

TEST(SuperframeGeometryTest, FrameCountsAndTextBytes) {
  struct Case { AudioCoding coding; std::uint32_t mode; std::int32_t rate; std::int64_t a, b; bool text;
                std::uint32_t frames, k, hp, lp, usac; bool uep, textAtEnd; };
  // Lengths are per transmission frame and are multiplied by k. Text takes 4 bytes from each one:
  // 459 becomes 455, and with k = 2, 100 becomes 2 * 96 = 192 and 300 becomes 592. Text sits at
  // the end only when k is 1. Negative results become 0, as with the length -5 and the 3-byte USAC
  // frame.
  const Case cases[] = {
      {AudioCoding::Aac, 1, 24000, 0, 873, false, 10, 1, 0, 873, 0, false, false},
      {AudioCoding::Aac, 0, 12000, 0, 459, true, 5, 1, 0, 455, 0, false, true},
      {AudioCoding::Aac, 4, 48000, 10, 100, false, 10, 2, 20, 200, 0, true, false},
      {AudioCoding::Aac, 4, 48000, 10, 100, true, 10, 2, 20, 192, 0, true, false},
      {AudioCoding::Aac, 7, 24000, -5, 50, false, 5, 1, 0, 50, 0, false, false},
      {AudioCoding::Usac, 4, 48000, 0, 300, true, 0, 2, 0, 0, 592, false, false},
      {AudioCoding::Usac, 2, 24000, 0, 3, true, 0, 1, 0, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    const auto g = makeSuperframeGeometry(c.coding, rx::ModeFromCode(c.mode), c.rate, c.a, c.b, c.text);  // 7: no mode
    SCOPED_TRACE(c.mode * 1000 + c.b);
    EXPECT_EQ(g.audioFrames, c.frames);
    EXPECT_EQ(g.transmissionFramesPerSuperframe, c.k);
    EXPECT_EQ(g.higherProtectedLength, c.hp);
    EXPECT_EQ(g.lowerProtectedLength, c.lp);
    EXPECT_EQ(g.usacSuperframeLength, c.usac);
    EXPECT_EQ(g.uepReorganisation, c.uep);
    EXPECT_EQ(g.textAtEnd, c.textAtEnd);
    EXPECT_TRUE(g.fits);
  }
  // 40000 bytes would fit alone, but two transmission frames make 80000, above the 65536-byte
  // limit.
  EXPECT_FALSE(makeSuperframeGeometry(AudioCoding::Aac, mivo::RobustnessMode::E, 48000, 0, 40000, false).fits);
}

TEST(SuperframeGeometryTest, TextBytesNeverReachTheCodec) {
  Bytes sf = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  const auto g = makeSuperframeGeometry(AudioCoding::Aac, mivo::RobustnessMode::A, 12000, 0, 8, true);
  // The last 4 of the 8 bytes are text and are cut off. No splitter is needed because nothing has
  // to be reorganised without a protected part.
  EXPECT_EQ(buildCodecSuperframe(sf, 64, g, nullptr, 5), (Bytes{0x12, 0x34, 0x56, 0x78}));
  // A bit count that ends inside a byte clears the bits past it.
  const auto g2 = makeSuperframeGeometry(AudioCoding::Aac, mivo::RobustnessMode::A, 12000, 0, 8, false);
  // 12 bits keep 0x12 and the upper half of 0x34, giving 0x30; the result shrinks to 2 bytes.
  EXPECT_EQ(buildCodecSuperframe(sf, 12, g2, nullptr, 5), (Bytes{0x12, 0x30}));
}

// xHE-AAC superframe builder (ETSI ES 201 980 xHE-AAC audio super frame) of fixed length S:
// header with border count, reservoir level and header CRC, payload, then the border directory
// last first, each a 12-bit end index and a 4-bit repeat of the count.
struct UsacStream {
  std::size_t S;
  Bytes bytes;                      // concatenated access units
  std::vector<std::uint64_t> ends;  // exclusive end offset of every access unit
  std::uint64_t start = 0;          // stream offset of the next superframe's payload
  // Each call moves start past the payload it wrote, so calls yield consecutive superframes, and
  // skipping one loses its bytes for the splitter.
  Bytes next() {
    std::vector<std::uint32_t> idx;
    std::size_t payload = 0;
    // Every border costs 2 directory bytes, so the loop looks for a count that matches its own
    // payload. With S = 240, a count of 2 leaves 236 - 2 * 2 + 2 = 234 bytes and holds if exactly
    // two units end within them.
    for (std::uint32_t n = 0; n < 16; ++n) {  // the count decides the payload size and vice versa
      payload = S - 2 - 2 * n;
      idx.clear();
      // A unit ending exactly at the payload's end is listed here, and the strict lower bound
      // keeps it from being listed again in the next superframe.
      for (std::uint64_t e : ends)
        if (e > start && e <= start + payload) idx.push_back(static_cast<std::uint32_t>(e - start));
      if (idx.size() == n) break;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(idx.size());
    BitWriter w;
    w.put(n, 4);
    w.put(0, 4);
    // Rebuilds the first header byte for the CRC: the count in the upper four bits and a reservoir
    // level of 0, so 2 borders give 0x20.
    const std::uint8_t hb = static_cast<std::uint8_t>(n * 16);
    w.put(crc8(&hb, 1), 8);
    Bytes sf = w.out;
    for (std::size_t j = 0; j < payload; ++j) sf.push_back(start + j < bytes.size() ? bytes[start + j] : 0);
    BitWriter d;
    for (std::size_t j = idx.size(); j-- > 0;) {
      d.put(idx[j], 12);
      d.put(n, 4);
    }
    sf.insert(sf.end(), d.out.begin(), d.out.end());
    start += payload;
    return sf;
  }
};

// Units are 60 to 149 bytes long, so at most four can end in one 240-byte superframe, well within
// the 4-bit count. The separate copies in aus are what the tests compare against.
UsacStream MakeStream(std::mt19937& rng, std::vector<Bytes>& aus, std::size_t S) {
  UsacStream st;
  st.S = S;
  for (int i = 0; i < 16; ++i) {
    aus.push_back(RandomBytes(rng, 60 + rng() % 90));
    st.bytes.insert(st.bytes.end(), aus.back().begin(), aus.back().end());
    st.ends.push_back(st.bytes.size());
  }
  return st;
}

TEST(UsacSplitterTest, AccessUnitsSpanningSuperframesComeOutWhole) {
  std::mt19937 rng(4);
  std::vector<Bytes> aus;
  UsacStream st = MakeStream(rng, aus, 240);
  st.start = 30;  // join mid-stream: the first unit is incomplete
  UsacSplitter sp(st.S, true);
  std::vector<Bytes> got;
  for (int k = 0; k < 7; ++k) {
    const Bytes sf = st.next();
    ASSERT_EQ(sf.size(), st.S);
    ASSERT_TRUE(sp.split(sf, static_cast<std::uint32_t>(sf.size() * 8))) << k;
    for (std::size_t i = 0; i < sp.frameCount(); ++i) got.push_back(sp.frame(i));
  }
  // The first synchronisation counts as one, so 1 means the splitter never lost its place
  // afterwards.
  EXPECT_EQ(sp.resyncCount(), 1u);
  ASSERT_GE(got.size(), 6u);
  // The offset of one is the first unit, whose opening 30 bytes were never sent and which must
  // therefore not come out.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], aus[i + 1]) << i;
}

TEST(UsacSplitterTest, DamagedHeaderResetsAndTheNextSuperframeResynchronises) {
  std::mt19937 rng(5);
  std::vector<Bytes> aus;
  UsacStream st = MakeStream(rng, aus, 240);
  UsacSplitter sp(st.S, true);
  ASSERT_TRUE(sp.split(st.next(), 240 * 8));
  Bytes bad = st.next();
  bad[1] ^= 0x01;  // header CRC
  EXPECT_FALSE(sp.split(bad, 240 * 8));
  EXPECT_EQ(sp.stats().headerErrors, 1u);
  // Bytes held from before the damage cannot be joined to what follows, because a whole payload in
  // between is lost, so the reservoir is emptied.
  EXPECT_EQ(sp.reservoirSize(), 0u);
  EXPECT_FALSE(sp.started());
  ASSERT_TRUE(sp.split(st.next(), 240 * 8));
  EXPECT_EQ(sp.resyncCount(), 2u);

  // A directory repeat that differs from the count is a header error too.
  Bytes rep = st.next();
  // With a count of 0 there is no directory and the last byte is payload, so changing it would not
  // be a header error.
  if ((rep[0] >> 4) > 0) {
    rep.back() ^= 0x01;
    EXPECT_FALSE(sp.split(rep, 240 * 8));
    EXPECT_EQ(sp.stats().headerErrors, 2u);
  }
}

TEST(UsacSplitterTest, SpecialBorderWithEmptyReservoirIsAnUnderrun) {
  BitWriter w;
  w.put(1, 4);
  w.put(0, 4);
  const std::uint8_t hb = 16;
  w.put(crc8(&hb, 1), 8);
  Bytes sf = w.out;
  sf.resize(2 + 20, 0);
  BitWriter d;
  // The header and the repeated count are valid, so only the border is at fault. 4095 lies far
  // beyond the 20 payload bytes, and no earlier superframe has filled the reservoir.
  d.put(4095, 12);
  d.put(1, 4);
  sf.insert(sf.end(), d.out.begin(), d.out.end());
  UsacSplitter sp(sf.size(), true);
  EXPECT_FALSE(sp.split(sf, static_cast<std::uint32_t>(sf.size() * 8)));
  EXPECT_EQ(sp.stats().underruns, 1u);
  EXPECT_FALSE(UsacSplitter(sf.size(), true).split(Bytes{0x10}, 8));  // too short
}

TEST(CopyBitsTest, CopiesUnalignedRunsAndKeepsTheRest) {
  const Bytes src = {0b10110011, 0b01010101};
  Bytes dst = {0xFF, 0x00};
  // Bits 0 to 2 of the target stay 111, the next five become 11001, and the sixth copied bit lands
  // at the top of the second byte.
  copyBits(dst.data(), 3, src.data(), src.size(), 2, 6);  // bits 110011 into positions 3..8
  EXPECT_EQ(dst, (Bytes{0b11111001, 0b10000000}));
  Bytes d2(3, 0xAA);
  // src really has a second byte, 0x55, so finding that value in the result would reveal a read
  // past the given length.
  copyBits(d2.data(), 8, src.data(), 1, 0, 16);  // second source byte lies past srcLen: zeros
  EXPECT_EQ(d2, (Bytes{0xAA, 0b10110011, 0x00}));
}

}  // namespace
