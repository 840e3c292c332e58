// DRM xHE-AAC entry: the super frame splitter on the worked examples, its hostile input and its
// 64-bit positions; the access-unit CRC; open and put_input on bad input; pacing; the Q16 output;
// super frames from the test-side writer decoded unit for unit (against decoding the same units
// directly, and against libfdk-aac when present); and the real services' super frames.
#include "codec/usac/drm_usac_dec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/usac/drm_usac_splitter.h"
#include "testkit/codec/usac/drm_usac_superframe_writer.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_fd_streams.h"
#include "codec/usac/usac_test_data.h"
#include "testkit/codec/usac/usac_writer.h"
#include "support/TestData.h"

namespace drm_usac_dec_test {

namespace {

using Bytes = std::vector<uint8_t>;

#define SKIP_WITHOUT_FDK(fdk) \
  if (!(fdk).ok()) GTEST_SKIP() << "libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available"

// A super frame with the given payload and border values (first border first), header CRC right.
Bytes SuperFrame(const std::string& payload, const std::vector<uint32_t>& borders) {
  const auto n = static_cast<uint32_t>(borders.size());
  Bytes sf(2 + payload.size() + 2 * n);
  sf[0] = static_cast<uint8_t>(n << 4);
  sf[1] = drm_usac_sf::Crc8(sf.data(), 1);
  std::copy(payload.begin(), payload.end(), sf.begin() + 2);
  sf.resize(2 + payload.size());
  Bytes dir(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = (borders[i] << 4) | n;
    dir[dir.size() - 2 - 2 * i] = static_cast<uint8_t>(w >> 8);
    dir[dir.size() - 1 - 2 * i] = static_cast<uint8_t>(w);
  }
  sf.insert(sf.end(), dir.begin(), dir.end());
  return sf;
}

struct Collected {
  std::vector<std::string> units;
  static int Take(void* user, const uint8_t* au, int32_t length) {
    static_cast<Collected*>(user)->units.emplace_back(reinterpret_cast<const char*>(au), static_cast<size_t>(length));
    return 0;
  }
};

struct Splitter {
  std::unique_ptr<UsacSuperFrameSplitter> s = std::make_unique<UsacSuperFrameSplitter>();
  Collected got;
  Splitter() { drm_usac_splitter_reset(s.get()); }
  DecResult Split(const Bytes& sf) {
    return drm_usac_split_superframe(s.get(), sf.data(), static_cast<int32_t>(sf.size()), &Collected::Take, &got);
  }
};

TEST(DrmUsacSplitterTest, WorkedExamples) {
  {  // 2 bytes, no borders: nothing; one border needs 4 bytes
    Splitter sp;
    EXPECT_EQ(sp.Split(Bytes{0x00, drm_usac_sf::Crc8(Bytes{0x00}.data(), 1)}), DecResult::kOk);
    EXPECT_EQ(sp.s->fill, 0);
    EXPECT_EQ(sp.Split(Bytes{0x10, 0x00, 0x00}), DecResult::kShortInput);
    EXPECT_EQ(sp.Split(Bytes{0x10}), DecResult::kShortInput);
    EXPECT_EQ(drm_usac_split_superframe(nullptr, Bytes{0, 0}.data(), 2, &Collected::Take, nullptr), DecResult::kNoDecoder);
    EXPECT_EQ(drm_usac_split_superframe(sp.s.get(), nullptr, 2, &Collected::Take, nullptr), DecResult::kNoData);
    EXPECT_TRUE(sp.got.units.empty());
  }
  {  // "ABCD" with a border at 2, then "EFGH" with a border at 1: the unit "CDE"
    Splitter sp;
    EXPECT_EQ(sp.Split(SuperFrame("ABCD", {2})), DecResult::kOk);
    EXPECT_TRUE(sp.got.units.empty());  // the first border only starts the chain
    EXPECT_EQ(sp.Split(SuperFrame("EFGH", {1})), DecResult::kOk);
    EXPECT_EQ(sp.got.units, std::vector<std::string>{"CDE"});
  }
  {  // 4095 in the second: the border lies one byte before "E", so "C" alone, and "D" starts the next
    Splitter sp;
    sp.Split(SuperFrame("ABCD", {2}));
    sp.Split(SuperFrame("EFGH", {4095}));
    sp.Split(SuperFrame("IJ", {4094, 1}));  // 4094: two bytes before "I"
    EXPECT_EQ(sp.got.units, (std::vector<std::string>{"C", "DEF", "GHI"}));
  }
  {  // Borders beyond the payload, before the reservoir and going backwards emit nothing
    Splitter sp;
    sp.Split(SuperFrame("ABCDEF", {4, 7, 4000}));
    EXPECT_EQ(sp.s->fill, 2);
    sp.Split(SuperFrame("GH", {2, 1, 4095}));  // "EFGH", then two borders going backwards
    sp.Split(SuperFrame("IJ", {1}));           // the chain goes on from the last good border
    EXPECT_EQ(sp.got.units, (std::vector<std::string>{"EFGH", "I"}));
  }
  {  // 4094 / 4095 with an empty reservoir: ignored
    Splitter sp;
    EXPECT_EQ(sp.Split(SuperFrame("", {4095, 4094})), DecResult::kOk);
    EXPECT_EQ(sp.s->started, 0);
  }
}

// Byte 0 with a new count and a CRC-8 that holds for it.
Bytes WithCount(Bytes sf, int count) {
  sf[0] = static_cast<uint8_t>((count << 4) | (sf[0] & 0x0F));
  sf[1] = drm_usac_sf::Crc8(sf.data(), 1);
  return sf;
}

TEST(DrmUsacSplitterTest, BorderCountIsTrustedOnlyWhenEveryDescriptorRepeatsIt) {
  const Bytes intact = SuperFrame("ABCDEFGHIJ", {2, 5, 9});
  Bytes bad_crc = intact;
  bad_crc[1] ^= 0x40;
  Bytes bad_copy = intact;
  bad_copy[bad_copy.size() - 3] ^= 0x01;  // the middle descriptor repeats 2
  const Bytes no_borders = WithCount(Bytes{0x00, 0x00, 'A', 'B'}, 0);
  struct Case {
    const char* name;
    Bytes sf;
    int32_t count, trusted;
  };
  const Case cases[] = {
      {"intact", intact, 3, 1},
      {"CRC-8 fails, the copies agree", bad_crc, 3, 0},
      {"count 15 with a valid CRC: the copies give 3", WithCount(intact, 15), 3, 0},
      {"count 1 with a valid CRC: the copies give 3", WithCount(intact, 1), 3, 0},
      {"one copy disagrees and no other count fits: byte 0's", bad_copy, 3, 0},
      {"no borders", no_borders, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t trusted = -1;
    int32_t count = -1;
    EXPECT_EQ(drm_usac_border_count(c.sf.data(), static_cast<int32_t>(c.sf.size()), &count, &trusted), DecResult::kOk);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(trusted, c.trusted);
  }
  // The recovered count splits as the intact header does.
  Splitter a, b;
  for (const Bytes& sf : {SuperFrame("abc", {1}), intact, SuperFrame("KL", {1})}) a.Split(sf);
  for (const Bytes& sf : {SuperFrame("abc", {1}), WithCount(intact, 15), SuperFrame("KL", {1})}) b.Split(sf);
  EXPECT_EQ(b.got.units, a.got.units);
  EXPECT_EQ(a.got.units.size(), 4u);
  EXPECT_EQ(b.s->header_bad, 1u);
  EXPECT_EQ(drm_usac_border_count(nullptr, 4, nullptr, nullptr), DecResult::kNoData);
  EXPECT_EQ(drm_usac_border_count(intact.data(), 1, nullptr, nullptr), DecResult::kShortInput);
}

TEST(DrmUsacSplitterTest, OverflowDropsTheHeldBytesAndAnOversizedPayloadRestartsTheChain) {
  Splitter sp;
  sp.Split(SuperFrame("AB", {1}));                              // chain started, "B" held
  const std::string big(kUsacReservoirBytes - 2, 'x');
  sp.Split(SuperFrame(big, {}));                                // fills the reservoir exactly
  EXPECT_EQ(sp.s->fill, kUsacReservoirBytes - 1);
  sp.Split(SuperFrame("CD", {1}));                              // would overflow: held bytes dropped
  EXPECT_TRUE(sp.got.units.empty());                            // its first border only restarts the chain
  sp.Split(SuperFrame("EF", {1}));
  EXPECT_EQ(sp.got.units, std::vector<std::string>{"DE"});

  // A payload longer than the whole reservoir is not held at all: nothing is written past the
  // buffer (ASan), its borders emit nothing, and the chain restarts at the next border.
  const std::string huge(kUsacReservoirBytes + 100, 'y');
  EXPECT_EQ(sp.Split(SuperFrame(huge, {5, 50})), DecResult::kOk);
  EXPECT_EQ(sp.got.units.size(), 1u);
  sp.Split(SuperFrame("GHIJ", {2}));
  EXPECT_EQ(sp.got.units.size(), 1u);
  sp.Split(SuperFrame("KL", {1}));
  EXPECT_EQ(sp.got.units.back(), "IJK");
}

TEST(DrmUsacSplitterTest, PositionsPastTwoGibibytesKeepWorking) {
  Splitter sp;
  sp.s->base = (int64_t{1} << 31) - 3;  // as after 2 GiB of payload
  sp.Split(SuperFrame("ABCD", {2}));
  sp.Split(SuperFrame("EFGH", {1}));
  EXPECT_EQ(sp.got.units, std::vector<std::string>{"CDE"});
  EXPECT_GT(sp.s->base, int64_t{1} << 31);
}

TEST(DrmUsacSplitterTest, HostileSuperFramesStayInsideTheReservoir) {
  std::mt19937 rng(7);
  Splitter sp;
  for (int k = 0; k < 3000; ++k) {
    Bytes sf(rng() % 300);
    for (auto& b : sf) b = static_cast<uint8_t>(rng());
    if (k % 3 == 0 && sf.size() > 8) sf[sf.size() - 2] = static_cast<uint8_t>(rng() % 2 ? 0xFF : 0x00);
    const DecResult rc = sp.Split(sf);
    EXPECT_TRUE(rc == DecResult::kOk || rc == DecResult::kShortInput || rc == DecResult::kNoData) << dec_result_text(rc);
    ASSERT_GE(sp.s->fill, 0);
    ASSERT_LE(sp.s->head + sp.s->fill, kUsacReservoirBytes);
  }
  for (const auto& u : sp.got.units) EXPECT_LE(u.size(), static_cast<size_t>(kUsacReservoirBytes));
}

TEST(DrmUsacSplitterTest, AuCrcNeedsThreeBytesAndTheRightValue) {
  const Bytes unit = drm_usac_sf::WithCrc({0x12, 0x34, 0x56});
  EXPECT_EQ(drm_usac_check_au_crc(unit.data(), static_cast<int32_t>(unit.size())), 1);
  for (size_t i = 0; i < unit.size(); ++i) {
    Bytes bad = unit;
    bad[i] ^= 0x10;
    EXPECT_EQ(drm_usac_check_au_crc(bad.data(), static_cast<int32_t>(bad.size())), 0) << i;
  }
  // 0 to 2 bytes never pass, even where a CRC over nothing (0) would match.
  const Bytes zeros(3, 0);
  for (int32_t n = 0; n <= 2; ++n) EXPECT_EQ(drm_usac_check_au_crc(zeros.data(), n), 0) << n;
  const Bytes one = drm_usac_sf::WithCrc({0xAB});
  EXPECT_EQ(drm_usac_check_au_crc(one.data(), 3), 1);
  EXPECT_EQ(drm_usac_check_au_crc(nullptr, 3), 0);
}

TEST(DrmUsacDecTest, Q16ToPcmTruncatesTowardZeroAndClamps) {
  const struct {
    int32_t q16;
    int16_t pcm;
  } cases[] = {{-1, 0},          {65535, 0},      {65536, 1},           {-65536, -1},          {-65537, -1},
               {-131071, -1},    {32767 * 65536, 32767}, {INT32_MAX, 32767}, {INT32_MIN, -32768}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(drm_usac_q16_to_pcm(c.q16), c.pcm) << c.q16;
}

// ---------------------------------------------------------------------------------------------
// Decoder fixtures: FD-only configurations of the writer (no SBR, 1,024 samples per frame).

Bytes FdConfig(int channels, int rate_code = 4) {
  usac_writer::ConfigFields s;
  s.rate_code = rate_code;
  s.audio_mode = channels == 2 ? 2 : 0;
  s.noise_filling = 1;
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(s, w);
  return w.bytes();
}

struct Sink {
  std::vector<std::vector<int16_t>> frames;
  std::vector<int> ok;
  DrmUsacDecoder* dec = nullptr;
  static int Pcm(void* user, const int16_t* samples, uint32_t bytes) {
    auto* s = static_cast<Sink*>(user);
    s->frames.emplace_back(samples, samples + bytes / 2);
    s->ok.push_back(drm_usac_dec_frame_ok(s->dec));
    return static_cast<int>(bytes);
  }
};

struct Close {
  void operator()(DrmUsacDecoder* d) const { drm_usac_dec_close(d); }
};
using DecPtr = std::unique_ptr<DrmUsacDecoder, Close>;

DecPtr Open(const Bytes& config, int superframe_length, Sink& sink) {
  DecPtr d(drm_usac_dec_open(config.data(), static_cast<int>(config.size()), superframe_length, &Sink::Pcm, &sink));
  sink.dec = d.get();
  return d;
}

TEST(DrmUsacDecTest, OpenRefusesBadArgumentsAndAnyBytesGiveNullOrAWorkingHandle) {
  Sink sink;
  const Bytes good = FdConfig(1);
  const int n = static_cast<int>(good.size());
  EXPECT_EQ(drm_usac_dec_open(nullptr, n, 100, &Sink::Pcm, &sink), nullptr);
  EXPECT_EQ(drm_usac_dec_open(good.data(), 0, 100, &Sink::Pcm, &sink), nullptr);
  EXPECT_EQ(drm_usac_dec_open(good.data(), -3, 100, &Sink::Pcm, &sink), nullptr);
  EXPECT_EQ(drm_usac_dec_open(good.data(), 2, 100, &Sink::Pcm, &sink), nullptr);  // short
  EXPECT_EQ(drm_usac_dec_open(good.data(), n, 3, &Sink::Pcm, &sink), nullptr);
  EXPECT_EQ(drm_usac_dec_open(good.data(), n, 0, &Sink::Pcm, &sink), nullptr);
  const Bytes aac{0x03, 0x00, 0x00};  // audio coding 0
  EXPECT_EQ(drm_usac_dec_open(aac.data(), 3, 100, &Sink::Pcm, &sink), nullptr);
  DecPtr d = Open(good, 4, sink);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(drm_usac_dec_frame_length(d.get()), 1024);
  EXPECT_GT(drm_usac_dec_footprint(d.get()), sizeof(UsacDecoder));
  drm_usac_dec_close(nullptr);

  std::mt19937 rng(3);
  for (int k = 0; k < 300; ++k) {
    Bytes cfg(3 + rng() % 12);
    for (auto& b : cfg) b = static_cast<uint8_t>(rng());
    cfg[0] = static_cast<uint8_t>(0xC0 | (cfg[0] & 0x3F));  // xHE-AAC, so parsing goes further
    Sink s;
    DecPtr h = Open(cfg, 20 + static_cast<int>(rng() % 200), s);
    if (!h) continue;
    for (int f = 0; f < 5; ++f) {
      Bytes sf(20 + rng() % 200);
      for (auto& b : sf) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(drm_usac_dec_put_input(h.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
    }
    const size_t L = static_cast<size_t>(drm_usac_dec_frame_length(h.get()));
    for (const auto& fr : s.frames) ASSERT_EQ(fr.size() % L, 0u);
  }
}

TEST(DrmUsacDecTest, PutInputRejectsOnlyMissingOrShortInput) {
  Sink sink;
  DecPtr d = Open(FdConfig(1), 40, sink);
  ASSERT_NE(d, nullptr);
  const Bytes sf = SuperFrame(std::string(30, 'a'), {4095, 4094, 3, 2});
  EXPECT_EQ(drm_usac_dec_put_input(nullptr, sf.data(), 40), DecResult::kNoDecoder);
  EXPECT_EQ(drm_usac_dec_put_input(d.get(), nullptr, 40), DecResult::kNoData);
  EXPECT_EQ(drm_usac_dec_put_input(d.get(), sf.data(), 3), DecResult::kShortInput);
  Bytes bad_header = sf;
  bad_header[1] ^= 0xFF;
  Bytes longer = sf;
  longer.resize(500, 0xEE);  // input longer than the opened length: only 40 bytes are used
  for (const Bytes* b : {&sf, static_cast<const Bytes*>(&bad_header), static_cast<const Bytes*>(&longer)})
    EXPECT_EQ(drm_usac_dec_put_input(d.get(), b->data(), static_cast<int>(b->size())), DecResult::kOk);
  // Units of 0 to 2 bytes and with bad CRCs are concealed, delivered at full length.
  for (const auto& fr : sink.frames) EXPECT_EQ(fr.size(), 1024u);
  for (int ok : sink.ok) EXPECT_EQ(ok, 0);
}

// The writer's FD units of a mono stream, with their CRCs.
std::vector<Bytes> MonoUnits(size_t count) {
  std::vector<Bytes> out;
  for (const auto& u : usac_fd_streams::WriteStream(24000, 1, usac_fd_streams::kMonoFrames, count, 4))
    out.push_back(drm_usac_sf::WithCrc(u));
  return out;
}

Bytes Concat(const std::vector<Bytes>& units) {
  Bytes all;
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

// Super frame with the given payload bytes and border offsets (no CRC-8 damage).
Bytes Raw(const Bytes& payload, const std::vector<uint32_t>& borders) {
  return SuperFrame(std::string(payload.begin(), payload.end()), borders);
}

TEST(DrmUsacDecTest, PacingFillsTheAnnouncedFramesDropsWhileAheadAndWaitsForTheFirstFrame) {
  const auto units = MonoUnits(8);
  const auto len = [&](size_t i) { return static_cast<uint32_t>(units[i].size()); };
  Sink sink;
  DecPtr d = Open(FdConfig(1), 4096, sink);
  ASSERT_NE(d, nullptr);
  const auto put = [&](const Bytes& sf) { return drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())); };

  // Before any frame: headers announcing frames that never complete produce no pacing frames.
  put(Raw({}, {3000, 3001, 3002}));
  EXPECT_TRUE(sink.frames.empty());

  // Unit 0 completes: one frame, then pacing starts at the frames delivered.
  put(Raw(units[0], {0, len(0)}));
  ASSERT_EQ(sink.ok, (std::vector<int>{1}));

  // Three borders announced, one unit completes: its frame, then two concealment frames.
  put(Raw(units[1], {len(1), 4000, 4001}));
  EXPECT_EQ(sink.ok, (std::vector<int>{1, 1, 0, 0}));

  // A header that fails its CRC counts as the running average (6 frames in 2 good headers = 3)
  // while four units complete: one ahead.
  Bytes four = Concat({units[2], units[3], units[4], units[5]});
  Bytes sf = Raw(four, {len(2), len(2) + len(3), len(2) + len(3) + len(4), static_cast<uint32_t>(four.size())});
  sf[1] ^= 0x55;
  put(sf);
  EXPECT_EQ(sink.ok.size(), 8u);
  // Ahead by one: a damaged unit brings no frame, an intact one still plays. Announcing 1 frame
  // brings the pace back without a concealment frame.
  Bytes damaged = units[6];
  damaged[3] ^= 0x40;
  Bytes two = Concat({damaged, units[7]});
  put(Raw(two, {len(6), static_cast<uint32_t>(two.size())}));
  EXPECT_EQ(sink.ok.size(), 9u);
  EXPECT_EQ(sink.ok.back(), 1);
  for (const auto& f : sink.frames) EXPECT_EQ(f.size(), 1024u);
}

// Decodes the units directly with a decoder instance: the reference PCM per unit (16-bit).
std::vector<std::vector<int16_t>> DecodeDirect(const std::vector<Bytes>& units, int channels) {
  UsacDecoder* d = usac_decoder_create(24000, 1024, 1);
  usac_decoder_set_layout(d, 0, channels);
  std::vector<int32_t> l(1024), r(1024);
  std::vector<std::vector<int16_t>> out;
  for (const auto& u : units) {
    const auto n = static_cast<int32_t>(u.size() - 2);
    const int rc = channels == 2 ? usac_decode_au_stereo(d, u.data(), n, l.data(), r.data(), 1024)
                                 : usac_decode_au(d, u.data(), n, l.data(), 1024);
    EXPECT_EQ(rc, 1024);
    std::vector<int16_t> f;
    for (int i = 0; i < 1024; ++i) {
      f.push_back(drm_usac_q16_to_pcm(l[i]));
      if (channels == 2) f.push_back(drm_usac_q16_to_pcm(r[i]));
    }
    out.push_back(f);
  }
  usac_decoder_free(d);
  return out;
}

struct StreamCase {
  int channels;
  int superframe_length;  // bytes
  double unit_bytes;      // mean unit length with padding (0: unpadded)
  unsigned sparsity = 6;  // of the written spectra: higher gives shorter units
};

// Units of a writer stream, padded when asked, and the super frames that carry them all.
struct Carried {
  std::vector<Bytes> units;
  std::vector<Bytes> superframes;
};

Carried Carry(const StreamCase& c, size_t count,
              usac_fd_streams::PairTns pair_tns = usac_fd_streams::PairTns::kAlternate) {
  const auto& pattern = c.channels == 2 ? usac_fd_streams::kStereoFrames : usac_fd_streams::kMonoFrames;
  const auto raw = usac_fd_streams::WriteStream(24000, c.channels, pattern, count, 5, c.sparsity, pair_tns);
  Carried out;
  if (c.unit_bytes > 0) {
    out.units = drm_usac_sf::PadToRate(raw, c.unit_bytes);
  } else {
    for (const auto& u : raw) out.units.push_back(drm_usac_sf::WithCrc(u));
  }
  drm_usac_sf::Writer w(c.superframe_length);
  w.Add(out.units);
  while (w.Queued() > 0) out.superframes.push_back(w.Next());
  out.superframes.push_back(w.Next());  // signals the end of the last unit when it was deferred
  return out;
}

const StreamCase kStreams[] = {
    {1, 60, 0},      // units longer than a super frame: mostly 0 or 1 borders
    {1, 400, 0},     // a few borders each
    {2, 700, 0},     // stereo
    {1, 1140, 0, 40},  // short units: up to 15 borders
    {1, 800, 85.0},  // padded to a fixed rate, as on air
    {2, 2000, 210.0},
    {1, 400, 395.0},  // units ending one and two bytes before a payload's end: borders 4095 and 4094
};

TEST(DrmUsacDecTest, WriterSuperFramesGiveOneFramePerUnitMatchingDirectDecoding) {
  int before_payload = 0;  // borders signalled as 4095 or 4094
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.superframe_length);
    const Carried s = Carry(c, 60);
    int most = 0;
    for (const auto& sf : s.superframes) {
      const int n = sf[0] >> 4;
      most = std::max(most, n);
      for (int i = 0; i < n; ++i) before_payload += sf[sf.size() - 2 - 2 * static_cast<size_t>(i)] == 0xFF ? 1 : 0;
    }
    if (c.superframe_length == 1140) {
      EXPECT_EQ(most, 15);
    }
    Sink sink;
    DecPtr d = Open(FdConfig(c.channels), c.superframe_length, sink);
    ASSERT_NE(d, nullptr);
    for (const auto& sf : s.superframes)
      ASSERT_EQ(drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
    const auto ref = DecodeDirect(s.units, c.channels);
    ASSERT_EQ(sink.frames.size(), s.units.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(sink.frames[i], ref[i]) << i;
      EXPECT_EQ(sink.ok[i], 1) << i;
    }
  }
  EXPECT_GT(before_payload, 0);  // the writer's deferred borders were exercised
}

TEST(DrmUsacDecTest, DamagedUnitsAndHeadersAreConcealedAndOnlyTheDamagedAreNotOk) {
  for (const StreamCase& c : {kStreams[1], kStreams[2], kStreams[4]}) {
    SCOPED_TRACE(c.superframe_length);
    Carried s = Carry(c, 60);
    // Damage units 7, 8 and 30 in the stream, and two headers' CRC bytes.
    std::vector<int> damaged(s.units.size(), 0);
    for (size_t k : {7u, 8u, 30u}) damaged[k] = 1;
    std::vector<size_t> starts{0};
    for (const auto& u : s.units) starts.push_back(starts.back() + u.size());
    // The same bytes flipped in the super frames' payload: find each unit's first byte.
    size_t pos = 0;
    for (auto& sf : s.superframes) {
      const size_t n = sf[0] >> 4;
      const size_t payload = sf.size() - 2 - 2 * n;
      for (size_t j = 0; j < payload; ++j, ++pos)
        for (size_t k = 0; k < s.units.size(); ++k)
          if (damaged[k] != 0 && pos == starts[k] + 1) sf[2 + j] ^= 0x21;
    }
    s.superframes[3][1] ^= 0x01;
    s.superframes[9][1] ^= 0x80;
    Sink sink;
    DecPtr d = Open(FdConfig(c.channels), c.superframe_length, sink);
    ASSERT_NE(d, nullptr);
    for (const auto& sf : s.superframes) drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size()));
    // One frame per unit; the bad-header average may add or hold back pacing frames, which are
    // never marked good. The good frames are exactly the intact units', in order.
    std::vector<int> expect_ok;
    for (int k : damaged) expect_ok.push_back(k == 0 ? 1 : 0);
    std::vector<int> got_ok;
    for (int ok : sink.ok) got_ok.push_back(ok);
    const auto good = static_cast<size_t>(std::count(got_ok.begin(), got_ok.end(), 1));
    EXPECT_EQ(good, s.units.size() - 3);
    EXPECT_GE(sink.frames.size(), s.units.size());
    EXPECT_LE(sink.frames.size(), s.units.size() + 1);
    if (sink.frames.size() == s.units.size()) {
      EXPECT_EQ(got_ok, expect_ok);
    }

    for (const auto& f : sink.frames) EXPECT_EQ(f.size(), static_cast<size_t>(1024 * c.channels));
  }
}

TEST(DrmUsacDecTest, WriterSuperFramesMatchLibfdkWithinThreeLsb) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.superframe_length);
    // The library's reading of TNS before M/S differs (usac_fd_streams::PairTns); that case is
    // checked in UsacDecoderTest.TnsBeforeOrAfterMsIsTheSameLinearMap.
    const Carried s = Carry(c, 200, usac_fd_streams::PairTns::kOnLrInMsFrames);
    std::vector<Bytes> bare;
    for (const auto& u : s.units) bare.emplace_back(u.begin(), u.end() - 2);
    const auto pcm = fdk.Decode(FdConfig(c.channels), bare);
    Sink sink;
    DecPtr d = Open(FdConfig(c.channels), c.superframe_length, sink);
    for (const auto& sf : s.superframes) drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size()));
    ASSERT_EQ(sink.frames.size(), pcm.size());
    for (size_t f = 0; f < pcm.size(); ++f) {
      ASSERT_EQ(pcm[f].size(), sink.frames[f].size()) << f;
      for (size_t i = 0; i < pcm[f].size(); ++i) ASSERT_LE(std::abs(pcm[f][i] - sink.frames[f][i]), 3) << f << " " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The real services.

using usac_test_data::ReadFrames;

std::vector<std::vector<std::string>> ReadCsv(const std::string& name) {
  std::ifstream f(mivo::test::TestDataPath(name));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

struct RealService {
  const char* name;
  int column;  // first of the service's columns in frames.csv (*_len)
  size_t emitted, crc_good;
};
const RealService kReal[] = {{"air-news-24x7", 4, 520, 518}, {"air-fm-rainbow", 9, 511, 509}};

TEST(DrmUsacDecTest, RealServicesSplitIntoTheirAccessUnits) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  const auto frames_csv = ReadCsv("usac/frames.csv");
  const auto aus_csv = ReadCsv("usac/access-units.csv");
  ASSERT_EQ(frames_csv.size(), 146u);
  for (const RealService& svc : kReal) {
    SCOPED_TRACE(svc.name);
    const auto frames = ReadFrames(std::string("usac/") + svc.name + ".frames");
    ASSERT_EQ(frames.size(), 145u);
    std::vector<size_t> lengths;
    for (const auto& row : aus_csv)
      if (row[0] == svc.name) lengths.push_back(std::stoul(row[3]));
    struct Count {
      std::vector<Bytes> units;
      static int Take(void* user, const uint8_t* au, int32_t n) {
        static_cast<Count*>(user)->units.emplace_back(au, au + n);
        return 0;
      }
    } count;
    auto sp = std::make_unique<UsacSuperFrameSplitter>();
    drm_usac_splitter_reset(sp.get());
    size_t emitted = 0, good = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      const auto& row = frames_csv[k + 1];
      const size_t before = count.units.size();
      const Bytes& sf = frames[k];
      if (!sf.empty()) {
        ASSERT_EQ(drm_usac_split_superframe(sp.get(), sf.data(), static_cast<int32_t>(sf.size()), &Count::Take, &count), DecResult::kOk);
      }
      size_t ok = 0;
      for (size_t i = before; i < count.units.size(); ++i)
        ok += static_cast<size_t>(drm_usac_check_au_crc(count.units[i].data(), static_cast<int32_t>(count.units[i].size())));
      if (!row[static_cast<size_t>(svc.column) + 3].empty()) {
        EXPECT_EQ(count.units.size() - before, std::stoul(row[static_cast<size_t>(svc.column) + 3])) << k;
        EXPECT_EQ(ok, std::stoul(row[static_cast<size_t>(svc.column) + 4])) << k;
      }
      // From frame 10 on every border of every (intact) header yields one unit.
      if (k >= 10) {
        EXPECT_EQ(count.units.size() - before, static_cast<size_t>(sf[0] >> 4)) << k;
      }
      emitted = count.units.size();
      good += ok;
    }
    EXPECT_EQ(emitted, svc.emitted);
    EXPECT_EQ(good, svc.crc_good);
    ASSERT_EQ(lengths.size(), emitted);
    for (size_t i = 0; i < emitted; ++i) EXPECT_EQ(count.units[i].size(), lengths[i]) << i;

    // Every unit whose CRC holds decodes in libfdk-aac without error, when it is installed.
    fdk_oracle::Fdk fdk;
    if (fdk.ok()) {
      const Bytes entity = usac_test_data::ReadEntity(std::string("usac/") + svc.name + ".sdc9");
      const Bytes config(entity.begin() + 2, entity.end());
      std::vector<Bytes> good_units;
      for (const auto& u : count.units)
        if (drm_usac_check_au_crc(u.data(), static_cast<int32_t>(u.size())) != 0) good_units.emplace_back(u.begin(), u.end() - 2);
      for (const auto& pcm : fdk.Decode(config, good_units)) EXPECT_EQ(pcm.size(), 4096u);
    }
  }
}

TEST(DrmUsacDecTest, RealServicesPlayEveryUnitWhoseCrcHolds) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  for (const RealService& svc : kReal) {
    SCOPED_TRACE(svc.name);
    const Bytes entity = usac_test_data::ReadEntity(std::string("usac/") + svc.name + ".sdc9");
    const Bytes config(entity.begin() + 2, entity.end());
    const auto frames = ReadFrames(std::string("usac/") + svc.name + ".frames");
    Sink sink;
    DecPtr d = Open(config, static_cast<int>(frames[10].size()), sink);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(drm_usac_dec_frame_length(d.get()), 4096);
    for (const auto& sf : frames)
      if (!sf.empty()) {
        EXPECT_EQ(drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
      }
    // Every unit whose CRC holds is decoded; everything else delivered is concealment or pacing.
    EXPECT_EQ(static_cast<size_t>(std::count(sink.ok.begin(), sink.ok.end(), 1)), svc.crc_good);
    EXPECT_GE(sink.frames.size(), svc.emitted);
    for (const auto& f : sink.frames) EXPECT_EQ(f.size(), 4096u);
  }
}

// A header count changed with a valid CRC-8 (to 15, or below the true count) in the middle of a
// real service: the descriptors' copies expose it, the units split as in the intact stream and
// pacing adds no frame. (A count of 0 has no copies to check it by.)
TEST(DrmUsacDecTest, RealServiceIgnoresAWrongBorderCountWithAValidCrc) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  const RealService& svc = kReal[0];
  const Bytes entity = usac_test_data::ReadEntity(std::string("usac/") + svc.name + ".sdc9");
  const Bytes config(entity.begin() + 2, entity.end());
  const auto frames = ReadFrames(std::string("usac/") + svc.name + ".frames");
  const auto run = [&](const std::vector<Bytes>& sfs) {
    Sink sink;
    DecPtr d = Open(config, static_cast<int>(frames[10].size()), sink);
    for (const auto& sf : sfs)
      if (!sf.empty()) drm_usac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size()));
    return sink;
  };
  const Sink clean = run(frames);
  ASSERT_EQ(frames[60][0] >> 4, 4);
  for (int count : {15, 2}) {
    SCOPED_TRACE(count);
    std::vector<Bytes> damaged = frames;
    damaged[60] = WithCount(frames[60], count);
    const Sink got = run(damaged);
    EXPECT_EQ(got.frames.size(), clean.frames.size());
    EXPECT_EQ(got.ok, clean.ok);
    EXPECT_TRUE(got.frames == clean.frames);
  }
}

}  // namespace

}  // namespace drm_usac_dec_test
