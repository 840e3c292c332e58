#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <thread>

#include "support/DiagnosticsOnStderr.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"
#include "drm/audio/DrmCodecModules.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/rx/Crc.h"
#include "drm/stream/BitFrame.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"
#include "support/AudioDoubles.h"
#include "support/TestData.h"
#include "support/WaitFor.h"
#include "testkit/TestAudioStream.h"

namespace {

// The sound card of these tests is a machine without output devices (the CI case): outputs of
// type 1 fall back to discarding ones, and nothing probes this machine's audio system.

using namespace drm;
using drm::test::Bytes;

using test::FakeAacModule;
using test::RecordingPcmSink;

class Layer4AudioDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAacModule::puts = 0;
    drm::ParamsLock lock(params);
    params.SetRobustnessMode(drm::rx::RobustnessMode::B);
    ServiceSlot& s = params.services[0];
    s.serviceId = 0x1234;
    s.isDataService = 0;
    s.audio.streamId = 0;
    s.audio.audioCoding = 0;
    s.audio.sampleRateCode = 4;  // 24 kHz: 10 frames per superframe
    s.audio.audioMode = 2;
    params.multiplex.lengthA[0] = 0;
    params.multiplex.lengthB[0] = kSuperframeBytes;
  }
  // One superframe of ten stereo frames with good CRC bytes.
  Bytes Superframe() {
    std::mt19937 rng(7);
    std::vector<Bytes> frames;
    Bytes crcs;
    for (int i = 0; i < 10; ++i) {
      const test::AacTestFrame f = test::MakeAacFrame(rng, (kSuperframeBytes - 24) / 10, 24000, true);
      frames.push_back(f.bytes);
      crcs.push_back(f.crc);
    }
    return test::BuildAacSuperframe(frames, 0, crcs);
  }
  static constexpr int kSuperframeBytes = 824;  // 14 header + 10 CRC + 10 x 80
  AudioBackends backends{FakeAacModule::Api(), mivo::pipeline::AudioOutputSinks(drm::test::NoSoundCard()), nullptr, true, {}};
  DRMParameters params;
  ThreadSafeStream msc{1 << 20};
};

TEST_F(Layer4AudioDecoderTest, DecodesSuperframesOnItsThreadIntoTheOutput) {
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  dec.ResetAudioOutput(PcmSink::kNull, "");
  EXPECT_EQ(dec.TakeGoodFramePercent(), -1);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  EXPECT_EQ(dec.OutputRate(), 24000);
  dec.StartThread();
  const Bytes sf = Superframe();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf));
  msc.Finish();
  EXPECT_TRUE(mivo::test::WaitFor([&] { return !dec.Running(); })) << "the thread ends at the stream's end";
  dec.StopThread();
  EXPECT_EQ(FakeAacModule::puts.load(), 3);
  EXPECT_EQ(dec.FramesWritten(), 30u);
  EXPECT_EQ(dec.CrcOkFrames(), 30u);
  EXPECT_EQ(dec.PlayedFrames(), 30u);
  EXPECT_EQ(dec.TakeGoodFramePercent(), 100);
  EXPECT_EQ(dec.TakeGoodFramePercent(), 100);  // nothing new: the last figure stays
  float l = 0, r = 0;
  dec.GetLevels(l, r);
  EXPECT_NEAR(l, 0.25f, 1e-6);
  drm::ParamsLock lock(params);
  EXPECT_EQ(params.audioStatus.goodCount, 30);
  EXPECT_EQ(params.pendingAudioFrameStatus.size(), 10u);
}

// On a machine without an output device the sound card cannot open: the decoder plays into the
// discarding output instead, so its levels and taps go on (and a swap does the same).
TEST_F(Layer4AudioDecoderTest, SoundCardWithoutDeviceFallsBackToTheDiscardingOutput) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  dec.ResetAudioOutput(PcmSink::kSoundCard, ":1");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  dec.SwapAudioOutput(PcmSink::kSoundCard, ":1");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[PortAudio] No default output device available"), std::string::npos) << log;
  EXPECT_TRUE(dec.HasOutput());
  dec.StartThread();
  const Bytes sf = Superframe();
  ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf));
  msc.Finish();
  EXPECT_TRUE(mivo::test::WaitFor([&] { return !dec.Running(); })) << "the thread ends at the stream's end";
  dec.StopThread();
  EXPECT_EQ(dec.FramesWritten(), 10u);
}

TEST_F(Layer4AudioDecoderTest, RefusesDataServicesAndMissingParameters) {
  {
    drm::ParamsLock lock(params);
    params.services[0].isDataService = 1;
  }
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  EXPECT_EQ(dec.Initialize(), LayerStatus::kInitFailed);
  {
    drm::ParamsLock lock(params);
    params.services[0].isDataService = 0;
    params.services[0].audio.streamId = 5;  // no audio parameters yet
  }
  EXPECT_EQ(dec.Initialize(), LayerStatus::kInitFailed);
  EXPECT_EQ(dec.Process(), LayerStatus::kNotInitialized);
}

TEST_F(Layer4AudioDecoderTest, InvalidFrameSizesFlushTheStream) {
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  ASSERT_TRUE(msc.WriteAll(Bytes(100, 1).data(), 100));  // a count of 16,843,009 bits
  EXPECT_EQ(dec.Process(), LayerStatus::kProcessingError);
  EXPECT_EQ(msc.Available(), 0u);
  const std::uint8_t huge[4] = {0x00, 0x0C, 0x35, 0x01};  // 800,001 bits
  ASSERT_TRUE(msc.WriteAll(huge, 4));
  EXPECT_EQ(dec.Process(), LayerStatus::kProcessingError);
  const Bytes sf = Superframe();
  ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf));
  EXPECT_EQ(dec.Process(), LayerStatus::kOk);
  msc.Finish();
  EXPECT_EQ(dec.Process(), LayerStatus::kEndOfStream);
}

// An empty frame stands for one the receiver lost: once audio has started, its superframe's time
// is filled (here with silence: the scripted decoder cannot conceal), so a file gets as long as
// the signal; before the first superframe nothing is owed. A sound card is not handed the silent
// part: its own clock kept that time while it ran dry.
TEST_F(Layer4AudioDecoderTest, LostFramesKeepTheOutputAsLongAsTheSignal) {
  for (const PcmSink::Type type : {PcmSink::kWavFile, PcmSink::kSoundCard}) {
    SCOPED_TRACE(type);
    RecordingPcmSink::Reset();
    ThreadSafeStream in{1 << 20};
    AudioBackends recorded{FakeAacModule::Api(), &RecordingPcmSink::Make, nullptr, true, {}};
    Layer4AudioDecoder dec(&in, &params, 0, recorded);
    dec.ResetAudioOutput(type, "");
    ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
    const Bytes sf = Superframe();
    const auto lost = [&] { ASSERT_TRUE(WriteBitFrame(in, 0, {})); };
    const auto good = [&] { ASSERT_TRUE(WriteBitFrame(in, static_cast<std::uint32_t>(sf.size() * 8), sf)); };
    lost();  // still acquiring
    good();
    lost();
    lost();
    good();
    in.Finish();
    while (dec.Process() == LayerStatus::kOk) {
    }
    EXPECT_EQ(dec.FramesWritten(), 40u);
    EXPECT_EQ(dec.CrcOkFrames(), 20u);
    EXPECT_EQ(dec.ConcealedFrames(), 20u);
    ASSERT_EQ(RecordingPcmSink::Made().size(), 1u);
    const auto& played = *RecordingPcmSink::Made()[0];
    EXPECT_EQ(played.blocksPlayed.load(), type == PcmSink::kWavFile ? 40 : 20);
    // Each superframe's audio is announced before it is written, as much as is played of it (a
    // sound card's output starts behind a lead-in that counts it).
    const std::vector<double> superframes(type == PcmSink::kWavFile ? 4 : 2, 0.4);
    ASSERT_EQ(played.deliveries.size(), superframes.size());
    for (std::size_t i = 0; i < superframes.size(); ++i) EXPECT_DOUBLE_EQ(played.deliveries[i], superframes[i]) << i;
    // The concealed frames are said to stand for lost audio, the decoded ones not.
    std::vector<bool> lostBlocks(20, false);
    if (type == PcmSink::kWavFile) lostBlocks.insert(lostBlocks.begin() + 10, 20, true);
    EXPECT_EQ(played.lost, lostBlocks);
  }
}

TEST_F(Layer4AudioDecoderTest, StopReleasesABlockedThreadAndSwapsNeedARate) {
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  dec.SwapAudioOutput(PcmSink::kNull, "");  // not configured: no rate, no output yet
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  dec.StartThread();
  // Once the thread has decoded the one superframe there is, its next step is the read that
  // blocks.
  const Bytes sf = Superframe();
  ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf));
  ASSERT_TRUE(mivo::test::WaitFor([] { return FakeAacModule::puts.load() == 1; }));
  dec.SwapAudioOutput(PcmSink::kNull, "");
  msc.Abort();
  dec.StopThread();
  EXPECT_FALSE(dec.Running());
}

// xHE-AAC's superframes carry the access units that end in them (three to five of 107 ms on a
// real station), so the frames' own time runs ahead of the transmission frames by a lead that
// wanders with the units' sizes and holds on average. A fault (two superframes lost, then two the
// de-interleaver left garbage in) is stood in for by as many frames as the decoder can tell,
// seldom its time; left in the frames' time, each fault's error added to the last ones' (here the
// lead fell by 0.3 s in eight faults; a real station's frames looped live, by 0.1 to 0.2 s a
// fault) until the sound card's output had no margin left against the frames' arrival and
// starved. The clean superframes between the faults keep the lead of those before the first.
TEST_F(Layer4AudioDecoderTest, XheAacFramesKeepTheirLeadOnTheTransmissionThroughFaults) {
  if (!mivo::test::HaveTestData("usac/air-news-24x7.frames")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  std::vector<Bytes> records;
  {
    std::ifstream in(mivo::test::TestDataPath("usac/air-news-24x7.frames"), std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at + 4 <= all.size();) {
      const std::size_t n = (std::size_t{all[at]} << 24) | (std::size_t{all[at + 1]} << 16) |
                            (std::size_t{all[at + 2]} << 8) | all[at + 3];
      records.emplace_back(all.begin() + static_cast<long>(at + 4), all.begin() + static_cast<long>(at + 4 + n));
      at += 4 + n;
    }
  }
  ASSERT_EQ(records.size(), 145u);
  records.erase(records.begin(), records.begin() + 10);  // the intact ones
  {
    drm::ParamsLock lock(params);
    params.SetRobustnessMode(drm::rx::RobustnessMode::A);
    StreamSlot& a = params.services[0].audio;
    a.audioCoding = 3;
    a.sbr = 0;
    a.audioMode = 0;
    a.sampleRateCode = 6;  // 38.4 kHz, 4:1 SBR by the configuration bytes
    a.codecConfig = {0xE3, 0x22, 0xEA, 0x00, 0x00};
    params.multiplex.lengthB[0] = 400;
  }
  params.frameInputOffsetS.store(0.0);
  RecordingPcmSink::Reset();
  AudioBackends real{drm::RealCodecModules(), &RecordingPcmSink::Make, nullptr, true, {}};
  Layer4AudioDecoder dec(&msc, &params, 0, real);
  dec.ResetAudioOutput(PcmSink::kWavFile, "");
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  ASSERT_EQ(dec.OutputRate(), 38400);
  ASSERT_EQ(RecordingPcmSink::Made().size(), 1u);
  const test::PlayedAudio& played = *RecordingPcmSink::Made()[0];
  // Faults every 15 superframes from the 20th: two lost, then two of garbage.
  constexpr std::size_t kFirstFault = 20, kFaultEvery = 15;
  const auto faultAt = [&](std::size_t k) {
    return k >= kFirstFault && (k - kFirstFault) % kFaultEvery < 4 ? static_cast<int>((k - kFirstFault) % kFaultEvery) + 1 : 0;
  };
  std::mt19937 rng(3);
  // The lead after each clean superframe: where its last frame ends on the frames' time against
  // the transmission frames read.
  std::vector<std::vector<double>> leads(1);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const int fault = faultAt(k);
    if (fault == 1 || fault == 2) {
      ASSERT_TRUE(WriteBitFrame(msc, 0, {}));
    } else if (fault > 2) {
      Bytes garbage(records[k].size());
      for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
      ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(garbage.size() * 8), garbage));
    } else {
      ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(records[k].size() * 8), records[k]));
    }
    ASSERT_EQ(dec.Process(), LayerStatus::kOk);
    if (fault == 4) leads.emplace_back();
    // The superframes just after a fault may still hold units begun in it.
    if (k == 0 || fault != 0 || faultAt(k - 1) != 0) continue;
    const auto& [time, length] = played.timedBlocks.back();
    ASSERT_TRUE(std::isfinite(time));
    leads.back().push_back(time + static_cast<double>(length) / 38400.0 - 0.4 * static_cast<double>(k + 1));
  }
  ASSERT_EQ(leads.size(), (records.size() - kFirstFault + kFaultEvery - 1) / kFaultEvery + 1);
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  const double before = mean(leads[0]);
  for (std::size_t i = 1; i < leads.size(); ++i) {
    // Within a unit and a half (0.16 s): the lead the first clean superframe after the fault
    // happened to have, and the half unit the time is left alone by.
    EXPECT_NEAR(mean(leads[i]), before, 0.16) << "after fault " << i;
  }
}

// Where the frames came from in the input is read from the receiver at every superframe, and that
// value wanders by tens of milliseconds from frame to frame with where the symbols were found (40
// ms in DRM+). Taken as read, the frames of a clean stretch moved against each other, and a sound
// card's output, which plays each at its delay after the input it came from, left out or put in
// 20 to 30 ms every few seconds. The frames follow each other until a fault (a lost or failed
// superframe, and the first clean one after it) or a move of more than the hold without one that
// the next superframe still reads (one read off and back put silence in and took sound out).
TEST_F(Layer4AudioDecoderTest, FramesOfACleanStretchFollowEachOtherThoughTheOffsetReadWanders) {
  struct Step {
    double offsetRead;  // s
    bool lost;
    double placedBy;    // the offset its frames are placed by
  } steps[] = {{1.00, false, 1.00}, {1.04, false, 1.00}, {0.96, false, 1.00}, {1.035, false, 1.00},
                     {1.125, false, 1.00},  // one read off the stretch, back at the next
                     {1.01, false, 1.00},
                     {1.30, false, 1.00},   // the input moved without a frame lost ...
                     {1.31, false, 1.31},   // ... taken once the next superframe agrees
                     {1.55, true, 1.55},    // a fault
                     {1.52, false, 1.52},   // the first clean superframe after it
                     {1.56, false, 1.52}, {1.49, false, 1.52}};
  RecordingPcmSink::Reset();
  AudioBackends recorded{FakeAacModule::Api(), &RecordingPcmSink::Make, nullptr, true, {}};
  Layer4AudioDecoder dec(&msc, &params, 0, recorded);
  dec.ResetAudioOutput(PcmSink::kWavFile, "");
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  const Bytes sf = Superframe();
  for (const Step& s : steps) {
    params.frameInputOffsetS.store(s.offsetRead);
    ASSERT_TRUE(WriteBitFrame(msc, s.lost ? 0 : static_cast<std::uint32_t>(sf.size() * 8), s.lost ? Bytes{} : sf));
    ASSERT_EQ(dec.Process(), LayerStatus::kOk);
  }
  ASSERT_EQ(RecordingPcmSink::Made().size(), 1u);
  const auto& blocks = RecordingPcmSink::Made()[0]->timedBlocks;
  ASSERT_EQ(blocks.size(), 10 * std::size(steps));
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    for (std::size_t i = 0; i < 10; ++i) {
      const std::size_t frame = 10 * k + i;
      EXPECT_NEAR(blocks[frame].first, steps[k].placedBy + 0.04 * static_cast<double>(frame), 1e-9)
          << "superframe " << k << ", frame " << i;
    }
  }
}

// Plays superframes one at a time through a recording sink and waits until each is heard.
class Layer4AudioDecoderVolumeTest : public Layer4AudioDecoderTest {
 protected:
  void SetUp() override {
    Layer4AudioDecoderTest::SetUp();
    backends.sinks = &RecordingPcmSink::Make;
    RecordingPcmSink::Reset();
  }
  // Feeds one superframe (ten blocks) and waits until the output has played `blocks` in all.
  void PlayOne(const test::PlayedAudio& out, int blocks) {
    const Bytes sf = Superframe();
    ASSERT_TRUE(WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return out.blocksPlayed.load() >= blocks; }));
    ASSERT_EQ(out.blocksPlayed.load(), blocks);
  }
};

// Volume and mute given before the output exists and while the thread decodes govern every block
// played after them; an output made later (a swap) starts with them too.
TEST_F(Layer4AudioDecoderVolumeTest, VolumeAndMuteReachTheOutputBeforeAndDuringDecoding) {
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  dec.SetVolume(50);  // no output yet
  dec.ResetAudioOutput(PcmSink::kSoundCard, "");
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  ASSERT_EQ(RecordingPcmSink::Made().size(), 1u);
  const auto out = RecordingPcmSink::Made()[0];
  EXPECT_EQ(out->volume.load(), 50);
  dec.StartThread();
  struct Phase {
    std::function<void()> set;
    double heard;  // the fake codec's level is 0.25
  };
  const Phase phases[] = {
      {[] {}, 0.125},
      {[&] { dec.SetMuted(true); }, 0.0},
      {[&] { dec.SetVolume(250); }, 0.0},  // still muted
      {[&] { dec.SetMuted(false); }, 0.25},
      {[&] { dec.SetVolume(-3); }, 0.0},
      {[&] { dec.SetVolume(50); }, 0.125},
  };
  int played = 0;
  for (const Phase& p : phases) {
    p.set();
    PlayOne(*out, played + 10);
    std::lock_guard<std::mutex> lock(out->mutex);
    for (int b = played; b < played + 10; ++b)
      EXPECT_NEAR(out->peaks[static_cast<std::size_t>(b)], p.heard, 1e-6) << "block " << b;
    played += 10;
  }
  dec.SetMuted(true);
  dec.SetVolume(30);
  dec.SwapAudioOutput(PcmSink::kSoundCard, "");
  ASSERT_EQ(RecordingPcmSink::Made().size(), 2u);
  const auto swapped = RecordingPcmSink::Made()[1];
  EXPECT_FALSE(out->alive.load());
  EXPECT_EQ(swapped->volume.load(), 30);
  EXPECT_TRUE(swapped->muted.load());
  EXPECT_EQ(dec.Volume(), 30);
  EXPECT_TRUE(dec.Muted());
  msc.Finish();
  dec.StopThread();
}

// Setters on one thread, output swaps on another, the decoding thread writing: the output in
// place at the end holds the last values given (and TSan sees no unguarded access).
TEST_F(Layer4AudioDecoderVolumeTest, SettersRaceOutputSwapsAndDecoding) {
  Layer4AudioDecoder dec(&msc, &params, 0, backends);
  dec.ResetAudioOutput(PcmSink::kSoundCard, "");
  ASSERT_EQ(dec.Initialize(), LayerStatus::kOk);
  dec.StartThread();
  std::thread feeder([&] {
    const Bytes sf = Superframe();
    for (int k = 0; k < 40; ++k) {
      if (!WriteBitFrame(msc, static_cast<std::uint32_t>(sf.size() * 8), sf)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread ui([&] {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> v(-20, 120);
    for (int i = 0; i < 3000; ++i) {
      if (i % 3 == 0) dec.SetMuted(v(rng) > 50);
      else dec.SetVolume(v(rng));
    }
  });
  for (int i = 0; i < 100; ++i) dec.SwapAudioOutput(PcmSink::kSoundCard, "");
  ui.join();
  feeder.join();
  int alive = 0;
  for (const auto& p : RecordingPcmSink::Made()) {
    if (!p->alive.load()) continue;
    ++alive;
    EXPECT_EQ(p->volume.load(), dec.Volume());
    EXPECT_EQ(p->muted.load(), dec.Muted());
  }
  EXPECT_EQ(alive, 1);
  msc.Finish();
  dec.StopThread();
}

TEST(CodecConfigBytesTest, RateCodesFollowTheCoding) {
  struct Case { int coding, rateCode, sbr, mode; std::uint8_t byte0; };
  const Case cases[] = {
      {0, 4, 1, 1, 0x20 | 0x08 | 3},  // AAC 24 kHz: code 3
      {0, 7, 0, 0, 5},                // AAC 48 kHz: code 5
      {0, 1, 0, 2, 0x10 | 1},         // AAC 12 kHz keeps code 1
      {3, 4, 0, 0, 0xC0 | 4},         // xHE-AAC 24 kHz keeps code 4
      {3, 7, 0, 0, 0xC0 | 7},
  };
  for (const Case& c : cases) {
    StreamSlot a;
    a.audioCoding = c.coding;
    a.sampleRateCode = c.rateCode;
    a.sbr = c.sbr;
    a.audioMode = c.mode;
    a.textFlag = 1;
    const auto b = BuildCodecConfigBytes(a);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], c.byte0) << c.coding << "/" << c.rateCode;
    EXPECT_EQ(b[1], 0x80);  // text flag
  }
  StreamSlot kuwait;  // SDC entity 9 of the Kuwait broadcast: AAC, SBR, parametric stereo, 24 kHz
  kuwait.audioCoding = 0;
  kuwait.sbr = 1;
  kuwait.audioMode = 1;
  kuwait.sampleRateCode = 4;
  const auto cfg = MakeAudioCodecConfig(kuwait);
  EXPECT_EQ(cfg.sampleRate, 24000u);
  EXPECT_TRUE(cfg.sbr);
  EXPECT_EQ(cfg.coding, drm::AudioCoding::Aac);
}

}  // namespace
