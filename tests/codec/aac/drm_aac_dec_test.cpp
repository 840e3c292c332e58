// The DRM HE-AAC decoder end to end: configuration bytes, superframe header, one callback per
// frame, CRC gating with concealment and gain ramps, the SBR payload with its own CRC, parametric
// stereo, and the AAC core against an independent decoder on real superframes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/drm_aac_frame.h"
#include "testkit/codec/aac/drm_aac_stream_writer.h"
#include "codec/aac/faad_oracle.h"
#include "support/TestData.h"

namespace drm_aac_dec_test {

namespace {

using namespace drmaacw;

struct Sink {
  std::vector<std::vector<int16_t>> frames;
  std::vector<uint32_t> bytes;
  const DrmAacDecoder* dec = nullptr;  // when set, the decoder's verdict is kept per frame
  std::vector<int> ok;
  static int Cb(void* user, const int16_t* s, uint32_t n) {
    auto* self = static_cast<Sink*>(user);
    self->frames.emplace_back(s, s + n / 2);
    self->bytes.push_back(n);
    if (self->dec != nullptr) self->ok.push_back(drm_aac_dec_frame_ok(self->dec));
    return 0;
  }
};

struct DecoderDeleter {
  void operator()(DrmAacDecoder* d) const { drm_aac_dec_close(d); }
};
using Decoder = std::unique_ptr<DrmAacDecoder, DecoderDeleter>;

Decoder Open(const Bytes& cfg, int len, int robustness, Sink* sink) {
  return Decoder(drm_aac_dec_open(cfg.data(), static_cast<int>(cfg.size()), len, mivo::ModeFromCode(robustness), &Sink::Cb, sink));
}

TEST(DrmAacDecTest, ConfigurationBytesOpenOrRefuse) {
  struct Case {
    Bytes cfg;
    int robustness;
    bool opens;
    int frames, channels;
  };
  const Case cases[] = {
      {{0x00, 0x00}, 1, false, 0, 0},   // rate code 0
      {{0x2A, 0x55}, 1, false, 0, 0},   // rate code 2
      {{0x2B, 0x00}, 1, true, 10, 2},   // 24 kHz, SBR, parametric stereo
      {{0x01, 0x00}, 1, true, 5, 1},    // 12 kHz mono
      {{0x01, 0x00}, 4, false, 0, 0},   // 12 kHz in mode E: two frames cannot be framed
      {{0x13, 0x00}, 4, true, 5, 2},    // 24 kHz stereo in mode E
      {{0x05, 0x00}, 4, true, 10, 1},   // 48 kHz in mode E
      {{0x05, 0x00}, 0, true, 10, 1},
      {{0x43, 0x00}, 1, false, 0, 0},   // audio coding 1 is not AAC
      {{0x03}, 1, false, 0, 0},         // shorter than two bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.cfg[0]) << " mode " << c.robustness);
    Sink sink;
    Decoder d = Open(c.cfg, 200, c.robustness, &sink);
    ASSERT_EQ(d != nullptr, c.opens);
    if (!d) continue;
    EXPECT_EQ(d->frames_per_superframe, c.frames);
    EXPECT_EQ(d->channels, c.channels);
  }
  Sink sink;
  EXPECT_EQ(Open(Config(0, 0, 3), 0, 0, &sink), nullptr);
  EXPECT_EQ(drm_aac_dec_open(nullptr, 2, 100, mivo::RobustnessMode::A, &Sink::Cb, &sink), nullptr);
  drm_aac_dec_close(nullptr);
}

TEST(DrmAacDecTest, SuperframeHeaderUnwrapsBordersModulo4096) {
  // Five frames: four 12-bit borders in 6 header bytes.
  auto make = [](std::vector<int> borders, int payload) {
    drm::test::BitWriter w;
    for (int b : borders) w.put(static_cast<uint32_t>(b & 0xFFF), 12);
    w.put(0, 4);
    Bytes sf = w.out;
    sf.resize(6 + 5 + static_cast<size_t>(payload), 0x11);
    return sf;
  };
  AacSuperFrameHeader h;
  Bytes sf = make({10, 20, 30, 40}, 50);
  ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 5, &h), DecResult::kOk);
  EXPECT_EQ(h.valid, 1);
  EXPECT_EQ(h.header_bytes, 6);
  EXPECT_EQ(h.lengths[4], 10);
  // A first border of 0 unwraps to 4096.
  sf = make({0, 20, 30, 40}, 5000);
  ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 5, &h), DecResult::kOk);
  EXPECT_EQ(h.valid, 1);
  EXPECT_EQ(h.lengths[0], 4096);
  sf = make({0, 20, 30, 40}, 4000);
  ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 5, &h), DecResult::kOk);
  EXPECT_EQ(h.valid, 0);
  // Decreasing borders wrap; beyond the payload the header is invalid.
  sf = make({4000, 100, 200, 300}, 4500);
  ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 5, &h), DecResult::kOk);
  EXPECT_EQ(h.valid, 1);
  EXPECT_EQ(h.lengths[1], 196);
  EXPECT_EQ(h.borders[3], 4396);
  sf = make({4000, 100, 200, 300}, 4300);
  ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 5, &h), DecResult::kOk);
  EXPECT_EQ(h.valid, 0);
  EXPECT_EQ(drm_aac_parse_superframe_header(sf.data(), 10, 5, &h), DecResult::kShortInput);
  EXPECT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 2, &h), DecResult::kBadLayout);
}

TEST(DrmAacDecTest, PcmConversionClampsRoundsAndZeroesNonFinite) {
  EXPECT_EQ(drm_aac_pcm16(40000.0), 32767);
  EXPECT_EQ(drm_aac_pcm16(-40000.0), -32768);
  EXPECT_EQ(drm_aac_pcm16(32767.4), 32767);
  EXPECT_EQ(drm_aac_pcm16(-0.5), -1);
  EXPECT_EQ(drm_aac_pcm16(0.5), 1);
  EXPECT_EQ(drm_aac_pcm16(0.49), 0);
  EXPECT_EQ(drm_aac_pcm16(std::nan("")), 0);
  EXPECT_EQ(drm_aac_pcm16(INFINITY), 0);
  EXPECT_EQ(drm_aac_pcm16(-INFINITY), 0);
}

// The block conversion (several values per step, the rest one by one) must give what the single
// conversion gives for every value: the rounding ties, the clamp edges, signed zeros, subnormals,
// the non-finite values, and products with the scale that overflow; mono and interleaved stereo,
// lengths with and without a remainder.
TEST(DrmAacDecTest, BlockPcmConversionEqualsTheSingleConversion) {
  std::vector<double> x = {0.0, -0.0, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994, 1.5, -1.5, 2.5,
                           -2.5, 32766.5, 32767.0, 32767.4999, 32767.5, 32768.0, -32767.5, -32768.0, -32768.5,
                           -32769.0, 4.9e-324, -4.9e-324, 1e300, -1e300, INFINITY, -INFINITY, std::nan(""),
                           -std::nan(""), 123.456, -987.654, 1e-9};
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-40000.0, 40000.0);
  for (int i = 0; i < 200; ++i) x.push_back(u(rng));
  for (const double scale : {1.0, 0.5, 1e308}) {
    for (const int32_t n : {static_cast<int32_t>(x.size()), 7, 3}) {
      for (const int32_t channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scale=" << scale << " n=" << n << " channels=" << channels);
        std::vector<double> right(x.rbegin(), x.rend());
        std::vector<int16_t> got(2 * x.size() + 1, 7);
        drm_aac_pcm16_block(x.data(), right.data(), n, channels, scale, got.data());
        for (int32_t i = 0; i < n; ++i) {
          ASSERT_EQ(got[i * channels], drm_aac_pcm16(x[i] * scale)) << "value " << x[i];
          if (channels == 2) {
            ASSERT_EQ(got[i * 2 + 1], drm_aac_pcm16(right[i] * scale)) << "value " << right[i];
          }
        }
        EXPECT_EQ(got[n * channels], 7);  // nothing written past the end
      }
    }
  }
}

// ---- written streams -------------------------------------------------------------------------

Sink Decode(const Stream& s, size_t per, const std::vector<size_t>& bad = {}, int robustness = 1) {
  Sink sink;
  const auto sfs = Superframes(s, per, bad);
  Decoder d = Open(s.config, static_cast<int>(sfs.at(0).size()), robustness, &sink);
  EXPECT_NE(d, nullptr);
  if (!d) return sink;
  sink.dec = d.get();
  for (const Bytes& sf : sfs) EXPECT_EQ(drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
  sink.dec = nullptr;
  return sink;
}

double Rms(const std::vector<int16_t>& v, int channel, int channels, size_t from = 0, size_t to = SIZE_MAX) {
  double e = 0;
  size_t n = 0;
  for (size_t i = static_cast<size_t>(channel) + from * channels; i < v.size() && i < to * channels;
       i += static_cast<size_t>(channels), ++n)
    e += double(v[i]) * v[i];
  return n ? std::sqrt(e / n) : 0.0;
}

TEST(DrmAacDecTest, OneFullSizeCallbackPerFrame) {
  struct Case {
    const char* name;
    int rate_code, mode;
    SbrSpec sbr;
    size_t per;
    uint32_t bytes;
  };
  SbrSpec sbr;
  sbr.present = true;
  SbrSpec ps = sbr;
  ps.ps = true;
  const Case cases[] = {
      {"aac mono 24k", 3, 0, {}, 10, 1920},
      {"aac mono 12k", 1, 0, {}, 5, 1920},
      {"aac stereo", 3, 2, {}, 10, 3840},
      {"sbr mono", 3, 0, sbr, 10, 3840},
      {"sbr+ps", 3, 1, ps, 10, 7680},
      {"sbr stereo", 3, 2, sbr, 10, 7680},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = WrittenStream(static_cast<int>(c.per * 3), c.rate_code, c.mode, c.sbr);
    const Sink out = Decode(s, c.per);
    ASSERT_EQ(out.frames.size(), c.per * 3);
    for (uint32_t b : out.bytes) EXPECT_EQ(b, c.bytes);
    // Real audio once the overlap (and the SBR delay) has filled.
    EXPECT_GT(Rms(out.frames.back(), 0, c.mode == 0 ? 1 : 2), 100.0);
  }
}

TEST(DrmAacDecTest, SuperframeLengthGatesInput) {
  const Stream s = WrittenStream(10, 3, 0, {});
  const Bytes sf = Superframes(s, 10).at(0);
  Sink sink;
  Decoder d = Open(s.config, static_cast<int>(sf.size()), 1, &sink);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size()) - 1), DecResult::kShortInput);
  EXPECT_TRUE(sink.frames.empty());
  Bytes longer = sf;
  longer.resize(sf.size() + 7, 0xAB);
  EXPECT_EQ(drm_aac_dec_put_input(d.get(), longer.data(), static_cast<int>(longer.size())), DecResult::kOk);
  EXPECT_EQ(sink.frames.size(), 10u);
  EXPECT_EQ(drm_aac_dec_put_input(nullptr, sf.data(), static_cast<int>(sf.size())), DecResult::kNoDecoder);
  EXPECT_EQ(drm_aac_dec_put_input(d.get(), nullptr, 10), DecResult::kNoData);
}

// Frame i's output carries the gain pair computed for frame i-1, ramped linearly.
double RampRms(double a, double b) { return std::sqrt((a * a + a * b + b * b) / 3.0); }

TEST(DrmAacDecTest, LossAndRecoveryGainsShowInTheEnvelope) {
  // good x3 (settle), then good, bad, bad, bad, good, good, good, good, good.
  const Stream s = WrittenStream(20, 3, 0, {});
  const Sink ref = Decode(s, 10);
  const Sink got = Decode(s, 10, {4, 5, 6});
  ASSERT_EQ(got.frames.size(), 20u);
  const double g[][2] = {{1, 1}, {1, 0.5}, {0.5, 0.03}, {0.03, 0}, {0, 1.0 / 3}, {1.0 / 3, 2.0 / 3}, {2.0 / 3, 1}, {1, 1}};
  for (int k = 0; k < 8; ++k) {
    const size_t i = 4 + static_cast<size_t>(k);
    SCOPED_TRACE(i);
    const double want = RampRms(g[k][0], g[k][1]) * Rms(ref.frames[i], 0, 1);
    EXPECT_NEAR(Rms(got.frames[i], 0, 1), want, 0.06 * Rms(ref.frames[i], 0, 1) + 2);
  }
}

TEST(DrmAacDecTest, FirstFrameBadWithNothingKeptIsSilentThenRampsUp) {
  const Stream s = WrittenStream(10, 3, 0, {});
  const Sink got = Decode(s, 10, {0});
  const Sink ref = Decode(s, 10);
  ASSERT_EQ(got.frames.size(), 10u);
  EXPECT_EQ(Rms(got.frames[0], 0, 1), 0.0);
  EXPECT_EQ(Rms(got.frames[1], 0, 1), 0.0);  // carries the (0, 0) pair of frame 0
  EXPECT_NEAR(Rms(got.frames[2], 0, 1), RampRms(0, 1.0 / 3) * Rms(ref.frames[2], 0, 1), 0.06 * Rms(ref.frames[2], 0, 1));
}

TEST(DrmAacDecTest, HeaderThatDoesNotParseConcealsEveryFrame) {
  const Stream s = WrittenStream(10, 3, 0, {});
  Bytes sf = Superframes(s, 10).at(0);
  Sink sink;
  Decoder d = Open(s.config, static_cast<int>(sf.size()), 1, &sink);
  ASSERT_NE(d, nullptr);
  sf[0] = 0;  // first border 0: 4096, beyond the payload
  sf[1] &= 0x0F;
  ASSERT_EQ(drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
  ASSERT_EQ(sink.frames.size(), 10u);
  for (const auto& f : sink.frames) EXPECT_EQ(Rms(f, 0, 1), 0.0);
}

TEST(DrmAacDecTest, ElementRunningPastTheFrameIsABadFrame) {
  // Two zero bytes parse as an element whose side information ends beyond them (the reader pads
  // with zeros): every frame is concealed, and the CRC never reads past the frame.
  std::vector<Bytes> frames(10, Bytes(2, 0));
  const Bytes sf = drm::test::BuildAacSuperframe(frames, 0, Bytes(10, 0));
  Sink sink;
  Decoder d = Open(Config(0, 0, 3), static_cast<int>(sf.size()), 1, &sink);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
  ASSERT_EQ(sink.frames.size(), 10u);
  EXPECT_EQ(d->consecutive_bad, 10);
}

// Share of the energy of one channel above `hz` (Hann-windowed DFT) (output rate `rate`), by DFT over the frame.
double HighBandShare(const std::vector<int16_t>& v, int channel, int channels, double hz, double rate) {
  const size_t n = v.size() / static_cast<size_t>(channels);
  double hi = 0, all = 0;
  for (size_t k = 1; k < n / 2; k += 3) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < n; ++i)
      acc += double(v[i * channels + channel]) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n))) *
             std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
    const double e = std::norm(acc);
    all += e;
    if (k * rate / n > hz) hi += e;
  }
  return all > 0 ? hi / all : 0;
}

TEST(DrmAacDecTest, SbrCrcMismatchDropsOnlyTheSbrData) {
  // The SBR range starts near 4 kHz (the core tone is at 500 Hz). Frame 15 carries envelopes 24 dB quieter; with its SBR CRC damaged they must not be used,
  // while its AAC part stays good (no concealment ramp on the frames after it).
  SbrSpec sbr;
  sbr.present = true;
  const Stream plain = WrittenStream(30, 3, 0, sbr);
  auto with_loud = [&](bool bad_crc) {
    Stream s = plain;
    SbrSpec loud = sbr;
    loud.env_boost = -16;
    loud.bad_crc = bad_crc;
    s.frames[15] = WrittenStream(1, 3, 0, loud).frames[0];
    return s;
  };
  const Sink ref = Decode(plain, 10), good = Decode(with_loud(false), 10), bad = Decode(with_loud(true), 10);
  for (const Sink* k : {&ref, &good, &bad}) ASSERT_EQ(k->frames.size(), plain.frames.size());
  // The SBR output runs one frame late: frame 15's envelopes shape output frame 16.
  auto high = [](const Sink& k) { return HighBandShare(k.frames[16], 0, 1, 4500, 48000) * std::pow(Rms(k.frames[16], 0, 1), 2); };
  EXPECT_LT(high(good), 0.05 * high(ref));
  // Without the frame's data the SBR decoder carries on from the previous envelopes.
  EXPECT_GT(high(bad), 0.5 * high(ref));
  for (size_t i = 14; i < 20; ++i) EXPECT_NEAR(Rms(bad.frames[i], 0, 1), Rms(ref.frames[i], 0, 1), 0.05 * Rms(ref.frames[i], 0, 1)) << i;
}

TEST(DrmAacDecTest, StartVariantOneIsLatchedAndDecodesLikeTheStandardSyntax) {
  SbrSpec sbr;
  sbr.present = true;
  const Stream standard = WrittenStream(20, 3, 0, sbr);
  sbr.variant1 = true;
  const Stream other = WrittenStream(20, 3, 0, sbr);
  Sink a, b;
  for (auto [s, sink] : {std::pair{&standard, &a}, std::pair{&other, &b}}) {
    const auto sfs = Superframes(*s, 10);
    Decoder d = Open(s->config, static_cast<int>(sfs[0].size()), 1, sink);
    ASSERT_NE(d, nullptr);
    for (const Bytes& sf : sfs) drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size()));
    if (s == &other) {
      EXPECT_EQ(d->latch_set, 1);
      EXPECT_EQ(d->latched_variant, 1);
    } else {
      // Every standard-syntax frame here parses either way; the SBR CRC picks the standard one.
      // Nothing latched: without the CRC choice these frames would decode as variant 1.
      EXPECT_EQ(d->latch_set, 0);
      EXPECT_EQ(d->history[0].valid, 1);
    }
  }
  ASSERT_EQ(a.frames.size(), 20u);
  ASSERT_EQ(b.frames.size(), 20u);
  for (size_t i = 0; i < 20; ++i) ASSERT_EQ(a.frames[i], b.frames[i]) << i;
}

TEST(DrmAacDecTest, HeaderChangeWithSbrCrcMismatchIsUndone) {
  SbrSpec sbr;
  sbr.present = true;
  const Stream plain = WrittenStream(10, 3, 0, sbr);
  Stream changed = plain;
  SbrSpec other = sbr;
  other.start_freq = 7;
  other.bad_crc = true;
  changed.frames[9] = WrittenStream(1, 3, 0, other).frames[0];
  Sink sa, sb;
  const Bytes sfa = Superframes(plain, 10)[0], sfb = Superframes(changed, 10)[0];
  Decoder a = Open(plain.config, static_cast<int>(sfa.size()), 1, &sa);
  Decoder b = Open(plain.config, static_cast<int>(sfb.size()), 1, &sb);
  drm_aac_dec_put_input(a.get(), sfa.data(), static_cast<int>(sfa.size()));
  drm_aac_dec_put_input(b.get(), sfb.data(), static_cast<int>(sfb.size()));
  EXPECT_TRUE(mivo::aac::sbr_header_equal(&a->header, &b->header));
  EXPECT_EQ(a->sbr[0]->tables.k0, b->sbr[0]->tables.k0);
  EXPECT_EQ(a->sbr[0]->tables.n_high, b->sbr[0]->tables.n_high);
  EXPECT_EQ(std::memcmp(a->sbr[0]->tables.f_high, b->sbr[0]->tables.f_high, sizeof(a->sbr[0]->tables.f_high)), 0);
  // The frame itself stays good: the next one is not ramped down.
  EXPECT_EQ(b->consecutive_bad, 0);
  EXPECT_EQ(b->gain, 1.0);
  // With a good CRC the new header is taken.
  other.bad_crc = false;
  changed.frames[9] = WrittenStream(1, 3, 0, other).frames[0];
  const Bytes sfc = Superframes(changed, 10)[0];
  Sink sc;
  Decoder c = Open(plain.config, static_cast<int>(sfc.size()), 1, &sc);
  drm_aac_dec_put_input(c.get(), sfc.data(), static_cast<int>(sfc.size()));
  EXPECT_EQ(c->header.bs_start_freq, 7);
  EXPECT_NE(c->sbr[0]->tables.k0, a->sbr[0]->tables.k0);
}

TEST(DrmAacDecTest, CrcMismatchConcealsTheFrame) {
  SbrSpec sbr;
  sbr.present = true;
  const Stream s = WrittenStream(20, 3, 0, sbr);
  const Sink ref = Decode(s, 10);
  const Sink got = Decode(s, 10, {12});
  ASSERT_EQ(ref.frames.size(), 20u);
  ASSERT_EQ(got.frames.size(), 20u);
  // Frame 12 is concealed at full start gain; frame 13 carries its (1, 0.5) ramp.
  const double r = Rms(ref.frames[13], 0, 1);
  EXPECT_NEAR(Rms(got.frames[13], 0, 1), RampRms(1, 0.5) * r, 0.08 * r);
  EXPECT_NEAR(Rms(got.frames[11], 0, 1), Rms(ref.frames[11], 0, 1), 1.0);
  // The decoder tells its caller which frame it concealed.
  ASSERT_EQ(got.ok.size(), 20u);
  for (size_t i = 0; i < got.ok.size(); ++i) EXPECT_EQ(got.ok[i], i == 12 ? 0 : 1) << i;
}

TEST(DrmAacDecTest, ParametricStereoGivesCorrelatedButDifferentChannels) {
  SbrSpec ps;
  ps.present = true;
  ps.ps = true;
  const Stream s = WrittenStream(30, 3, 1, ps);
  const Sink out = Decode(s, 10);
  ASSERT_EQ(out.frames.size(), 30u);
  const auto& f = out.frames[25];
  const double l = Rms(f, 0, 2), r = Rms(f, 1, 2);
  EXPECT_GT(l, 100.0);
  EXPECT_GT(r, 100.0);
  // IID index 4 (+7 dB in the first band pair): the channels differ in level.
  EXPECT_GT(std::abs(20 * std::log10(l / r)), 1.0);
  double lr = 0;
  for (size_t i = 0; i + 1 < f.size(); i += 2) lr += double(f[i]) * f[i + 1];
  EXPECT_GT(lr / (f.size() / 2) / (l * r), 0.5);
}

TEST(DrmAacDecTest, TooLongGoodFrameInvalidatesTheKeptFrame) {
  // Superframe borders cannot carry frames beyond 4096 bytes, so the frame driver is fed
  // directly: a good frame too long to keep, then a loss, which has nothing to replay.
  Stream s = WrittenStream(2, 3, 0, {});
  s.frames[1].resize(4200, 0);  // padding after the element: still a good frame
  Sink sink;
  Decoder d = Open(s.config, 1000, 1, &sink);
  ASSERT_NE(d, nullptr);
  drm_aac_dec_frame(d.get(), s.frames[0].data(), static_cast<int32_t>(s.frames[0].size()), s.crcs[0], 0, 0);
  drm_aac_dec_frame(d.get(), s.frames[1].data(), static_cast<int32_t>(s.frames[1].size()), s.crcs[1], 1, 0);
  drm_aac_dec_frame(d.get(), nullptr, 0, 0, 2, 1);
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_GT(Rms(sink.frames[1], 0, 1), 10.0);
  EXPECT_EQ(Rms(sink.frames[2], 0, 1), 0.0);
}

// ---- real superframes against an independent decoder ----------------------------------------

TEST(DrmAacDecTest, RealSuperframesMatchIndependentDecoder) {
  if (!mivo::test::HaveTestData("aac")) GTEST_SKIP() << "no test data";
  faad_oracle::Faad faad;
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 not installed";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(mivo::test::TestDataPath("aac")))
    if (e.path().extension() == ".aac") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 20u);
  int compared = 0;
  for (const auto& p : files) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream in(p, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(all.size(), 44u);
    const Bytes sf(all.begin() + 44, all.end());
    Sink sink;
    Decoder d = Open(Config(0, 0, 3), static_cast<int>(sf.size()), 1, &sink);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(drm_aac_dec_put_input(d.get(), sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
    ASSERT_EQ(sink.frames.size(), 10u);
    AacSuperFrameHeader h;
    ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<int32_t>(sf.size()), 10, &h), DecResult::kOk);
    ASSERT_EQ(h.valid, 1);
    std::vector<Bytes> faad_in;
    const uint8_t* q = h.payload;
    for (int i = 0; i < 10; ++i) {
      Bytes f{h.crc[i]};
      f.insert(f.end(), q, q + h.lengths[i]);
      q += h.lengths[i];
      faad_in.push_back(f);
    }
    const auto ref = faad.Decode(faad_in, 24000);
    std::vector<int> ours, theirs;
    for (const auto& f : sink.frames) ours.insert(ours.end(), f.begin(), f.end());
    for (const auto& f : ref) theirs.insert(theirs.end(), f.begin(), f.end());
    long best = -1;
    for (size_t shift = 0; shift <= 1920; shift += 960) {
      long err = 0;
      for (size_t n = 0; n < theirs.size() && n + shift < ours.size(); ++n)
        err = std::max<long>(err, std::abs(theirs[n] - ours[n + shift]));
      if (best < 0 || err < best) best = err;
    }
    EXPECT_LE(best, 1);
    compared += static_cast<int>(theirs.size() / 960);
  }
  EXPECT_GE(compared, 180);
}

}  // namespace

}  // namespace drm_aac_dec_test
