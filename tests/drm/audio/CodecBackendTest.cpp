#include <gtest/gtest.h>

#include <cstring>

#include "drm/audio/AudioSuperframeDecoder.h"
#include "drm/audio/DrmAacCodec.h"

namespace {

using drm::CodecModuleApi;
using drm::DrmAacCodec;
using namespace drm;

// Scripted stand-in for the decoder modules: records every call and delivers a chosen amount of
// PCM (a ramp) per put.
struct Script {
  int opens = 0, closes = 0, puts = 0;
  int lastLen = -2;
  mivo::RobustnessMode lastMode = mivo::RobustnessMode::None;
  int pcmSamples = 7680;  // interleaved samples delivered per put
  DecResult putResult = DecResult::kOk;
  bool failOpen = false;
  DecPcmCallback cb = nullptr;
  void* user = nullptr;
};
Script g;

struct FakeHandle {};
FakeHandle g_handle;

DrmAacDecoder* FakeOpen(const std::uint8_t*, int, int len, mivo::RobustnessMode mode, DecPcmCallback cb, void* user) {
  ++g.opens;
  g.lastLen = len;
  g.lastMode = mode;
  g.cb = cb;
  g.user = user;
  return g.failOpen ? nullptr : reinterpret_cast<DrmAacDecoder*>(&g_handle);
}
DecResult FakePut(DrmAacDecoder*, const std::uint8_t*, int) {
  ++g.puts;
  if (g.pcmSamples > 0) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(g.pcmSamples));
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i % 1000);
    g.cb(g.user, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
  }
  return g.putResult;
}
void FakeClose(DrmAacDecoder*) { ++g.closes; }

CodecModuleApi FakeApi() {
  CodecModuleApi api;
  api.aacOpen = &FakeOpen;
  api.aacPut = &FakePut;
  api.aacClose = &FakeClose;
  return api;
}

AudioCodecConfig Config(std::uint32_t rate, bool sbr, std::uint8_t mode) {
  AudioCodecConfig c;
  c.coding = AudioCoding::Aac;
  c.sampleRate = rate;
  c.sbr = sbr;
  c.audioMode = mode;
  c.configBytes = {0x00, 0x00};
  return c;
}

class DrmAacCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { g = Script{}; }
};

TEST_F(DrmAacCodecTest, OpenReportsTheOutputRate) {
  DrmAacCodec codec(nullptr, FakeApi());
  struct Case { std::uint32_t rate; bool sbr; std::int32_t expect; };
  for (const Case& c : {Case{24000, true, 48000}, Case{0, false, 24000}, Case{0, true, 48000}, Case{12000, false, 12000}}) {
    std::int32_t r = 0;
    ASSERT_TRUE(codec.open(Config(c.rate, c.sbr, 0), r));
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(codec.SampleRate(), c.expect);
  }
  AudioCodecConfig empty = Config(24000, false, 0);
  empty.configBytes.clear();
  std::int32_t r = 0;
  EXPECT_FALSE(codec.open(empty, r));
  EXPECT_EQ(g.opens, 0);  // handles are opened lazily at the first superframe
}

TEST_F(DrmAacCodecTest, FeedCreatesHandlesLazilyAndSplitsPcm) {
  DrmAacCodec codec(nullptr, FakeApi());
  std::int32_t r = 0;
  ASSERT_TRUE(codec.open(Config(24000, false, 2), r));
  std::vector<std::uint8_t> sf(873, 0);
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::None, false);  // unknown mode goes to the decoder as 0
  EXPECT_EQ(g.opens, 1);
  EXPECT_EQ(g.lastMode, mivo::RobustnessMode::A);
  EXPECT_EQ(g.lastLen, 873);
  DecodedFrame f;
  for (int k = 0; k < 10; ++k) {
    EXPECT_FALSE(codec.NextFrame(nullptr, 0, 0, f));
    ASSERT_EQ(f.left.size(), 384u);  // 7680 stereo samples / 10 frames
    EXPECT_DOUBLE_EQ(f.left[1], ((k * 768 + 2) % 1000) / 32768.0);
    EXPECT_DOUBLE_EQ(f.right[1], ((k * 768 + 3) % 1000) / 32768.0);
  }
  EXPECT_TRUE(codec.NextFrame(nullptr, 0, 0, f));  // queue exhausted: no PCM is a bad frame
  EXPECT_TRUE(f.left.empty());

  g.pcmSamples = 7681;  // one extra sample is dropped
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.opens, 2);  // the mode changed: re-created
  for (int k = 0; k < 10; ++k) codec.NextFrame(nullptr, 0, 0, f);
  EXPECT_EQ(f.left.size(), 384u);

  codec.feedSuperframe(sf.data(), sf.size(), 0, mivo::RobustnessMode::B, false);  // frame count 0: decoded, nothing queued
  EXPECT_EQ(g.puts, 3);
  codec.NextFrame(nullptr, 0, 0, f);
  EXPECT_TRUE(f.left.empty());
}

// The developer's switch: a run of more than 24 near-silent superframes (peak 24 or less) re-creates
// the decoder; one loud superframe starts the count again.
TEST_F(DrmAacCodecTest, NearSilentReinitCountsOnlyAnUnbrokenRun) {
  DrmAacCodecOptions options;
  options.silentReinit = true;
  DrmAacCodec codec(nullptr, FakeApi(), options);
  std::int32_t r = 0;
  ASSERT_TRUE(codec.open(Config(24000, false, 0), r));
  std::vector<std::uint8_t> sf(100, 0);
  const auto feed = [&](int n, int samples) {
    g.pcmSamples = samples;  // the fake's ramp i % 1000: 25 samples peak at 24, 960 at 959
    for (int i = 0; i < n; ++i) codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  };
  feed(24, 25);
  feed(1, 960);
  feed(24, 25);
  EXPECT_EQ(g.opens, 1);  // 24 + 24 near-silent, never more than 24 in a row
  feed(1, 25);
  EXPECT_EQ(g.opens, 2);  // the 25th in a row
}

TEST_F(DrmAacCodecTest, OversizedSuperframesAreNotDecoded) {
  DrmAacCodec codec(nullptr, FakeApi());
  std::int32_t r = 0;
  ASSERT_TRUE(codec.open(Config(24000, false, 0), r));
  std::vector<std::uint8_t> sf(8193, 0);
  codec.feedSuperframe(sf.data(), 8192, 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.puts, 1);
  codec.feedSuperframe(sf.data(), 8193, 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.puts, 1);
}

TEST_F(DrmAacCodecTest, FiveEmptySuperframesRecreateAndRetryOnce) {
  DrmAacCodec codec(nullptr, FakeApi());
  std::int32_t r = 0;
  ASSERT_TRUE(codec.open(Config(24000, false, 0), r));
  g.pcmSamples = 0;
  std::vector<std::uint8_t> sf(100, 0);
  for (int i = 0; i < 4; ++i) codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.opens, 1);
  EXPECT_EQ(g.puts, 4);
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.opens, 2);
  EXPECT_EQ(g.closes, 1);
  EXPECT_EQ(g.puts, 6);  // the fifth superframe is put in again on the new handle

  // A decoder error on an intact superframe re-creates and retries; on a corrupt one it does not.
  g.putResult = DecResult::kDamaged;
  g.pcmSamples = 7680;
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, true);
  EXPECT_EQ(g.opens, 2);
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  EXPECT_EQ(g.opens, 3);
}

int g_okCalls = 0;
int FakeFrameOk(const DrmAacDecoder*) { return (g_okCalls++ % 3) != 1; }  // every third frame concealed

TEST_F(DrmAacCodecTest, FramesTheDecoderConcealedAreReportedBad) {
  g.pcmSamples = 0;
  CodecModuleApi api = FakeApi();
  api.aacFrameOk = &FakeFrameOk;
  api.aacPut = [](DrmAacDecoder*, const std::uint8_t*, int) {
    std::vector<std::int16_t> pcm(960 * 2, 100);
    for (int k = 0; k < 6; ++k) g.cb(g.user, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
    return DecResult::kOk;
  };
  DrmAacCodec codec(nullptr, api);
  std::int32_t r = 0;
  ASSERT_TRUE(codec.open(Config(24000, false, 2), r));
  g_okCalls = 0;
  std::vector<std::uint8_t> sf(100, 0);
  codec.feedSuperframe(sf.data(), sf.size(), 6, mivo::RobustnessMode::B, false);
  std::vector<bool> bad;
  DecodedFrame f;
  for (int k = 0; k < 6; ++k) {
    bad.push_back(codec.NextFrame(nullptr, 0, 0, f));
    EXPECT_EQ(f.left.size(), 960u);  // concealed frames still carry their samples
  }
  EXPECT_EQ(bad, (std::vector<bool>{false, true, false, false, true, false}));
  // When the callbacks do not match the frame count, a frame is good only if all were.
  g_okCalls = 0;
  codec.feedSuperframe(sf.data(), sf.size(), 3, mivo::RobustnessMode::B, false);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(codec.NextFrame(nullptr, 0, 0, f));
}

// --- the superframe decoder with the scripted codec behind the real back end ---

drm::CodecRegistry FakeRegistry() {
  drm::CodecRegistry reg;
  reg.Add([](AudioCoding c) { return static_cast<int>(c) < 2; },
          [] { return std::make_unique<DrmAacCodec>(nullptr, FakeApi()); });
  return reg;
}

drm::AudioStreamSetup StreamSetup(std::uint32_t rate, int mode, int a, int b, bool text = false) {
  drm::AudioStreamSetup s;
  s.isAudio = true;
  s.streamValid = true;
  s.config = Config(rate, false, 0);
  s.config.text = text;
  s.higherProtectedLength = a;
  s.lowerProtectedLength = b;
  s.robustnessMode = drm::rx::ModeFromCode(mode);
  return s;
}

TEST_F(DrmAacCodecTest, ConfigureRefusesWhatCannotBeDecoded) {
  auto dec = drm::AudioSuperframeDecoder::Create(FakeRegistry(), true);
  drm::AudioStreamSetup s = StreamSetup(12000, 4, 0, 300);
  EXPECT_EQ(dec->Configure(s), drm::AudioSuperframeDecoder::kUnsupported);  // 12 kHz AAC in mode E
  s = StreamSetup(24000, 1, 0, 400);
  s.isAudio = false;
  EXPECT_EQ(dec->Configure(s), drm::AudioSuperframeDecoder::kNotAudio);
  s.isAudio = true;
  s.streamValid = false;
  EXPECT_EQ(dec->Configure(s), drm::AudioSuperframeDecoder::kNoStream);
  s = StreamSetup(24000, 1, 0, 400);
  s.config.coding = AudioCoding::Other;
  EXPECT_EQ(dec->Configure(s), drm::AudioSuperframeDecoder::kUnsupported);
  EXPECT_EQ(dec->Configure(StreamSetup(24000, 1, 0, 4, true)), drm::AudioSuperframeDecoder::kNoPayload);
  EXPECT_EQ(dec->Configure(StreamSetup(24000, 1, 0, 400)), drm::AudioSuperframeDecoder::kConfigured);
  EXPECT_EQ(dec->CodecSampleRate(), 24000);
  EXPECT_EQ(dec->geometry().audioFrames, 10u);
}

TEST_F(DrmAacCodecTest, FailedSplitsPassCorruptConcealThenMute) {
  // With unequal protection corrupt superframes cannot be passed on: three concealed
  // superframes of the last frame count, then muting; a good one resets the count.
  auto dec = drm::AudioSuperframeDecoder::Create(FakeRegistry(), true);
  ASSERT_EQ(dec->Configure(StreamSetup(12000, 1, 40, 360)), 0);
  std::vector<std::uint8_t> garbage(400, 0xFF);  // borders past the payload: split fails
  drm::DecodeOptions opt;
  drm::SuperframeDecodeResult res;
  std::vector<int> actions, counts;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dec->Decode(garbage.data(), 400 * 8, opt, res), 0);
    actions.push_back(res.action);
    counts.push_back(static_cast<int>(res.frames.size()));
    EXPECT_EQ(res.split, 2);
  }
  EXPECT_EQ(actions, (std::vector<int>{3, 3, 3, 4, 4}));
  EXPECT_EQ(counts, (std::vector<int>{2, 2, 2, 5, 5}));  // before any good superframe: 2 frames
  for (const auto& fr : res.frames) EXPECT_EQ(fr.left.size(), 240u);  // silence of rate / 50 until a good frame sets the size

  // Equal protection: the back end takes corrupt superframes.
  ASSERT_EQ(dec->Configure(StreamSetup(12000, 1, 0, 400)), 0);
  ASSERT_EQ(dec->Decode(garbage.data(), 400 * 8, opt, res), 0);
  EXPECT_EQ(res.action, 2);
}

TEST_F(DrmAacCodecTest, ModeETextShortFrameDropsHalfSuperframe) {
  auto dec = drm::AudioSuperframeDecoder::Create(FakeRegistry(), true);
  ASSERT_EQ(dec->Configure(StreamSetup(48000, 4, 0, 200, true)), 0);
  std::vector<std::uint8_t> half(200, 0);
  drm::DecodeOptions opt;
  drm::SuperframeDecodeResult res;
  ASSERT_EQ(dec->Decode(half.data(), 200 * 8, opt, res), 0);
  EXPECT_EQ(res.split, 0);  // first half stored
  ASSERT_EQ(dec->Decode(half.data(), 16, opt, res), 0);  // too short for the text bytes
  EXPECT_EQ(res.split, 0);
  ASSERT_EQ(dec->Decode(half.data(), 200 * 8, opt, res), 0);
  EXPECT_EQ(res.split, 0);  // assembly started again: still only the first half
}

TEST(ConcealmentPolicyTest, ExtendedLimitAfterReconfiguration) {
  drm::ConcealmentPolicy p(true);
  EXPECT_EQ(p.Decide(true, 10, false, false, false).action, drm::ConcealmentPolicy::Action::Decode);
  int conceals = 0;
  for (int i = 0; i < 8; ++i)
    if (p.Decide(false, 0, true, false, true).action == drm::ConcealmentPolicy::Action::Conceal) ++conceals;
  EXPECT_EQ(conceals, 6);
  const auto d = p.Decide(false, 0, false, true, false);
  EXPECT_EQ(d.action, drm::ConcealmentPolicy::Action::PassCorrupt);
  EXPECT_EQ(d.frameCount, 10u);  // the last good count
  EXPECT_TRUE(d.feed);
  drm::ConcealmentPolicy off(false);
  EXPECT_EQ(off.Decide(false, 5, true, false, false).action, drm::ConcealmentPolicy::Action::Mute);
}

TEST(FrameStatusTrackerTest, BadFramesAfterGoodOnesAreFilledWithSilence) {
  drm::FrameStatusTracker t;
  t.Reset(48000);
  DecodedFrame good;
  good.left.assign(1920, 0.1);
  good.right.assign(1920, 0.1);
  EXPECT_EQ(t.Update(true, good), DecodeState::kGood);
  DecodedFrame empty;
  EXPECT_EQ(t.Update(true, empty), DecodeState::kGood);  // a good frame without samples keeps the size
  DecodedFrame bad;
  EXPECT_EQ(t.Update(false, bad), DecodeState::kDamaged);
  EXPECT_EQ(bad.left.size(), 1920u);
  DecodedFrame bad2;
  EXPECT_EQ(t.Update(false, bad2), DecodeState::kFailed);
}

}  // namespace
