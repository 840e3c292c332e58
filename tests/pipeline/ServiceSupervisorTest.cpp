// The service supervisor of the DRM pipeline: its cycles run by hand on a worker started without
// threads (the DRM chain's own threads and the decoders' threads run), with scripted codec
// modules and sinks that record what the supervisor made of them; then whole receptions of a
// test transmitter's tone services and of a real recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "pipeline/AudioOutputFactory.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"
#include "drm/stream/BitFrame.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "support/AudioDoubles.h"
#include "support/DiagnosticsOnStderr.h"
#include "support/Numbered.h"
#include "support/WaitFor.h"
#include "testkit/TestAudioStream.h"
#include "testkit/drmtx/Transmitter.h"
#include "pipeline/SupervisorRig.h"
#include "devices/iqfile/IqFile.h"

namespace mivo::pipeline {
namespace {

using namespace std::chrono_literals;

// The sound card here is a machine without output devices (drm::test::NoSoundCard); the sinks
// below record the type.

// ---- transmission stop ---------------------------------------------------------------------

TEST(TxStopTrackerTest, FollowsTheAnnouncementThroughItsStates) {
  using T = TxStopTracker;
  struct Step {
    const char* what;
    TxStopInputs in;
    std::int64_t now;
    std::int32_t state;
  };
  // blocks, lastBlockMs, flipMs, thirdLastFacMs, pending
  const std::vector<Step> ends = {
      {"one block is not enough", {1, 1000, 5000, 900, true}, 1000, T::kNone},
      {"two blocks while the FAC counts down", {2, 1400, 5000, 1300, true}, 1400, T::kAnnounced},
      {"the deadline follows the FAC", {2, 1400, 5200, 1700, true}, 2000, T::kAnnounced},
      {"not yet 2 s after the deadline", {2, 1400, 5200, 5100, true}, 7100, T::kAnnounced},
      {"no frames after the deadline", {2, 1400, 5200, 5100, false}, 7200, T::kEnded},
      {"frames again", {2, 1400, 5200, 7300, false}, 7700, T::kNone},
      {"the same announcement does not start again", {2, 1400, 5200, 7400, true}, 7800, T::kNone},
  };
  T t;
  for (const auto& s : ends) {
    SCOPED_TRACE(s.what);
    t.Step(s.in, s.now);
    EXPECT_EQ(t.state, s.state);
  }
  EXPECT_EQ(t.deadlineMs, 0);

  const std::vector<Step> goesOn = {
      {"announced", {3, 1000, 4000, 900, true}, 1000, T::kAnnounced},
      {"frames keep coming 500 ms after the deadline", {3, 1000, 4000, 4600, true}, 6000, T::kNone},
  };
  T u;
  for (const auto& s : goesOn) {
    SCOPED_TRACE(s.what);
    u.Step(s.in, s.now);
    EXPECT_EQ(u.state, s.state);
  }

  T v;
  v.Step({2, 1000, 4000, 900, true}, 1000);
  ASSERT_EQ(v.state, T::kAnnounced);
  v.Step({0, -1, 4000, 900, true}, 1200);
  EXPECT_EQ(v.state, T::kNone) << "the SDC withdrew the announcement";
  T w;
  w.Step({2, 1000, 0, 900, true}, 31000);
  EXPECT_EQ(w.state, T::kNone) << "blocks 30 s old start nothing";
  w.Step({2, 1000, 0, 900, true}, 1000);
  ASSERT_EQ(w.state, T::kAnnounced);
  w.Step({2, 1000, 0, 900, true}, 31000);
  EXPECT_EQ(w.state, T::kNone) << "without a deadline the announcement expires";
  T x;
  x.Step({2, 1000, 0, 900, false}, 1100);
  x.Reset();  // a retune: what was seen counts as acknowledged
  x.Step({2, 1000, 3000, 900, true}, 1200);
  EXPECT_EQ(x.state, T::kNone);
}

// ---- sinks that record what the supervisor made ----------------------------------------------

struct SinkRecord {
  int type = 0;
  std::atomic<int> stream{-1};  // the id of the level callback: the decoder's stream
  std::atomic<int> rate{0};
  std::atomic<int> writes{0};
  std::atomic<bool> alive{true};
  std::atomic<double> buffered{0.0};  // what BufferedSeconds says
};

class TypedSink final : public drm::PcmSink {
 public:
  static std::unique_ptr<drm::PcmSink> Make(int type) { return std::make_unique<TypedSink>(type); }
  static std::vector<std::shared_ptr<SinkRecord>> Live(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<SinkRecord>> v;
    for (auto& r : made_)
      if (r->alive.load() && r->type == type) v.push_back(r);
    return v;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    made_.clear();
  }
  explicit TypedSink(int type) : r_(std::make_shared<SinkRecord>()) {
    r_->type = type;
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(r_);
  }
  ~TypedSink() override { r_->alive.store(false); }
  bool Initialize(int rate, int, const std::string&) override {
    r_->rate.store(rate);
    return true;
  }
  bool Write(const std::vector<double>&, const std::vector<double>&) override {
    r_->writes.fetch_add(1);
    return true;
  }
  void Close() override {}
  double BufferedSeconds() const override { return r_->buffered.load(); }
  void SetVolume(int) override {}
  void SetMuted(bool) override {}
  void SetLevelCallback(LevelCallback, int id, void*) override { r_->stream.store(id); }
  void SetPCMTap(PcmTap, int, void*) override {}
  void SetStereoTap(StereoTap, void*) override {}

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::shared_ptr<SinkRecord>> made_;
  std::shared_ptr<SinkRecord> r_;
};

// The stream whose decoder plays on the sound card; -1 none, -2 more than one.
int SoundCardStream() {
  const auto live = TypedSink::Live(drm::PcmSink::kSoundCard);
  if (live.empty()) return -1;
  return live.size() == 1 ? live[0]->stream.load() : -2;
}

class ServiceSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TypedSink::Reset();
    drm::test::FourAudioServices(*params);
    worker = std::make_unique<ReceiverWorker>(state, control, process, drm::test::FakeChain(&TypedSink::Make), clock);
    worker->ConfigureIqAdapter({false, false, 48000, 48000, true});
    worker->SetInputFormat(48000, 1);
    worker->SetParameters(params);
    worker->SetAudioOutputMode(drm::PcmSink::kSoundCard);
  }
  void TearDown() override {
    worker->Stop();
    worker.reset();
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) ReceiverWorkerProbe(*worker).RunSupervisorCycle();
  }
  std::shared_ptr<drm::DRMParameters> params = std::make_shared<drm::DRMParameters>();
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  mivo::FakeClock clock;
  std::unique_ptr<ReceiverWorker> worker;
};

TEST_F(ServiceSupervisorTest, OneDecoderPerAudioStreamAndTheHeardOnePlays) {
  worker->SetPlayingService(1);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(t)) << t;
    EXPECT_EQ(ReceiverWorkerProbe(*worker).StreamSlot(t), t);
  }
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 1);
  EXPECT_EQ(SoundCardStream(), 1);
  EXPECT_EQ(TypedSink::Live(drm::PcmSink::kNull).size(), 3u);
  EXPECT_EQ(state.drmAudioState.load(), 0) << "running decoders, but no audio has reached the output";
  Cycles(3);
  EXPECT_EQ(TypedSink::Live(drm::PcmSink::kNull).size() + TypedSink::Live(drm::PcmSink::kSoundCard).size(), 4u)
      << "quiet cycles make no outputs";
}

// The listener's service the stages read is taken only within the services the multiplex
// announced, and a change of it (not a repeat) wakes the parameters' readers; the slot heard
// follows every choice.
TEST_F(ServiceSupervisorTest, TheStagesReadTheChoiceOnlyWithinTheAnnouncedServices) {
  ReceiverWorkerProbe probe(*worker);
  probe.StartWithoutThreads();
  params->SetServiceCounts(1, 1);
  (void)params->TakeChanged();
  struct Case { std::int32_t slot, chosen; bool changed; };
  const Case cases[] = {{2, 0, false}, {-1, 0, false}, {0, 0, false}, {1, 1, true}, {1, 1, false}, {3, 1, false}};
  for (const Case& c : cases) {
    worker->SelectService(c.slot);
    EXPECT_EQ(probe.ChosenService(), c.chosen) << c.slot;
    EXPECT_EQ(params->TakeChanged(), c.changed) << c.slot;
    EXPECT_EQ(worker->SelectedService(), c.slot);
  }
}

// The page shows the heard service as playing only while its decoded audio reaches the output:
// not for audio on another stream; once the heard stream has been quiet for longer than a
// superframe and a cycle it is interrupted (it was heard before), and playing again as soon as
// audio flows.
TEST_F(ServiceSupervisorTest, PlayingOnlyWhileTheHeardAudioReachesTheOutput) {
  std::mt19937 rng(3);
  std::vector<drm::test::Bytes> frames;
  drm::test::Bytes crcs;
  for (int i = 0; i < 10; ++i) {
    const drm::test::AacTestFrame f = drm::test::MakeAacFrame(rng, 80, 24000, true);
    frames.push_back(f.bytes);
    crcs.push_back(f.crc);
  }
  const drm::test::Bytes sf = drm::test::BuildAacSuperframe(frames, 0, crcs);  // 824 bytes
  const auto play = [&](int stream) {
    const auto before = [&] {
      int n = 0;
      for (const auto& r : TypedSink::Live(stream == 1 ? drm::PcmSink::kSoundCard : drm::PcmSink::kNull))
        if (r->stream.load() == stream) n += r->writes.load();
      return n;
    };
    const int start = before();
    ASSERT_TRUE(drm::WriteBitFrame(*ReceiverWorkerProbe(*worker).MscStream(stream),
                                   static_cast<std::uint32_t>(sf.size() * 8), sf));
    ASSERT_TRUE(mivo::test::WaitFor([&] { return before() >= start + 10; })) << before() - start << " writes";
  };
  worker->SetPlayingService(1);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  play(2);
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioNone) << "audio of a stream nobody hears";
  play(1);
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioPlaying);
  clock.Advance(std::chrono::milliseconds(500));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioPlaying) << "a superframe and a cycle after the frame";
  clock.Advance(std::chrono::milliseconds(200));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted) << "the heard stream went quiet";
  clock.Advance(std::chrono::milliseconds(1500));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted) << "interrupted while it stays quiet";
  play(1);
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioPlaying) << "back as soon as audio flows again";

  // A sound card that holds 1.2 s ahead of the listener: the state is what the listener hears,
  // the returning audio once what was queued before it has played, until it has played out.
  for (const auto& r : TypedSink::Live(drm::PcmSink::kSoundCard)) r->buffered.store(1.2);
  clock.Advance(std::chrono::milliseconds(2000));
  Cycles(1);
  ASSERT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted);
  play(1);
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted) << "queued, not heard yet";
  clock.Advance(std::chrono::milliseconds(700));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted) << "1.2 s queued less the superframe";
  clock.Advance(std::chrono::milliseconds(200));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioPlaying) << "heard from 0.8 s on";
  clock.Advance(std::chrono::milliseconds(250));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioPlaying) << "until 1.2 s";
  clock.Advance(std::chrono::milliseconds(100));
  Cycles(1);
  EXPECT_EQ(state.drmAudioState.load(), pipeline::kHeardAudioInterrupted) << "played out";
}

// Lines of the log that hold `what`.
std::size_t LinesWith(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The listener's choice moves the sound card in the next cycle; a data-only service keeps the
// current one, and so does a moment without the heard service's stream, each said once however
// many cycles it lasts; a warning forced by EWF is heard whatever the choice, and its end gives
// the choice back.
TEST_F(ServiceSupervisorTest, SwapsFollowTheListenerAndTheWarningService) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  {
    drm::ParamsLock lock(*params);
    params->services[2].isDataService = 1;
  }
  worker->SetPlayingService(0);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  ASSERT_EQ(SoundCardStream(), 0);
  worker->SetPlayingService(3);
  Cycles(1);
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 3);
  EXPECT_EQ(SoundCardStream(), 3);
  ::testing::internal::CaptureStderr();
  worker->SetPlayingService(2);
  Cycles(4);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 3);
  EXPECT_EQ(SoundCardStream(), 3);
  EXPECT_EQ(LinesWith(log, "[AudioSwap] service 2 carries no audio: stream 3 plays on"), 1u) << log;
  EXPECT_EQ(LinesWith(log, "[AudioSwap]"), 2u) << log;
  worker->SetPlayingService(3);
  Cycles(1);
  ::testing::internal::CaptureStderr();
  {
    drm::ParamsLock lock(*params);
    params->multiplex.lengthB[3] = 0;
  }
  Cycles(4);
  {
    drm::ParamsLock lock(*params);
    params->multiplex.lengthB[3] = 824;
  }
  Cycles(1);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 3);
  EXPECT_EQ(SoundCardStream(), 3);
  EXPECT_EQ(LinesWith(log, "[AudioSwap] transient glitch"), 1u) << log;
  worker->SetPlayingService(1);
  params->ewfForcedShortId.store(0);
  Cycles(1);
  EXPECT_EQ(SoundCardStream(), 0) << "the warning service is heard";
  worker->SetEmergencyAlerts(false, true);
  Cycles(1);
  EXPECT_EQ(SoundCardStream(), 1) << "EWF switched off: the listener's choice";
  worker->SetEmergencyAlerts(true, true);
  Cycles(1);
  EXPECT_EQ(SoundCardStream(), 0);
  params->ewfForcedShortId.store(-1);
  Cycles(1);
  EXPECT_EQ(SoundCardStream(), 1);
  // Output mode 0: the heard stream gets the discarding output.
  worker->SetAudioOutputMode(drm::PcmSink::kNull);
  worker->SetPlayingService(3);
  Cycles(1);
  EXPECT_EQ(SoundCardStream(), -1);
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 3);
}

// New audio parameters restart the stream's decoder in the same cycle; its thread waits in a
// read of the empty stream, which the restart must wake instead of waiting for it for ever. The
// heard stream gets the sound card straight from the restart.
TEST_F(ServiceSupervisorTest, ParameterChangeRestartsADecoderBlockedInItsRead) {
  worker->SetPlayingService(1);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  ASSERT_EQ(SoundCardStream(), 1);
  const auto before = TypedSink::Live(drm::PcmSink::kSoundCard)[0];
  {
    drm::ParamsLock lock(*params);
    params->services[1].audio.sampleRateCode = 1;  // 12 kHz
    params->multiplex.lengthB[3] = 700;
  }
  auto cycle = std::async(std::launch::async, [&] { ReceiverWorkerProbe(*worker).RunSupervisorCycle(); });
  if (cycle.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the restart hangs on the old decoder's read";
    std::abort();
  }
  EXPECT_FALSE(before->alive.load());
  ASSERT_EQ(SoundCardStream(), 1);
  EXPECT_EQ(TypedSink::Live(drm::PcmSink::kSoundCard)[0]->rate.load(), 12000);
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(t)) << t;
  EXPECT_EQ(ReceiverWorkerProbe(*worker).AudioDecoderKey(3, 3) & 0xFFFF, 700u);
}

// Slots the supervisor must not make a decoder for, two slots on one stream, and a codec that
// never initialises (retried every cycle, reported on every 20th attempt).
TEST_F(ServiceSupervisorTest, UnusableServicesAndSharedStreams) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  {
    drm::ParamsLock lock(*params);
    params->services[0].audio.streamId = 5;   // no stream
    params->multiplex.lengthB[1] = 0;                   // stream 1 has no bytes
    params->services[2].audio.streamId = 3;   // slots 2 and 3 on stream 3
    params->services[3].audio.audioCoding = 2;  // a code the receiver does not decode
    params->services[2].audio.audioCoding = 2;
  }
  worker->SetPlayingService(3);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  ::testing::internal::CaptureStderr();
  Cycles(25);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (int t = 0; t < 3; ++t) EXPECT_FALSE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(t)) << t;
  EXPECT_FALSE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(3));
  EXPECT_EQ(ReceiverWorkerProbe(*worker).StreamSlot(3), 3) << "the later slot plays from the shared stream";
  EXPECT_EQ(ReceiverWorkerProbe(*worker).StreamSlot(0), -1);
  EXPECT_EQ(ReceiverWorkerProbe(*worker).StreamSlot(1), -1);
  auto count = [&](const char* line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("audio decoder does not initialise"), 2u) << "attempts 1 and 21 of 25";
  EXPECT_EQ(count("Unsupported audio codec"), 2u) << "the decoder's own reason, as often";
  // The codec becomes decodable: the next cycle starts the decoder, with the sound card.
  {
    drm::ParamsLock lock(*params);
    params->services[3].audio.audioCoding = 0;
  }
  Cycles(1);
  EXPECT_TRUE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(3));
  EXPECT_EQ(SoundCardStream(), 3);
}

// A reception whose services are gone keeps the last stream map: no decoder is stopped.
TEST_F(ServiceSupervisorTest, MapSurvivesAMomentWithoutAudioStreams) {
  worker->SetPlayingService(2);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  {
    drm::ParamsLock lock(*params);
    for (auto& l : params->multiplex.lengthB) l = 0;
  }
  Cycles(2);
  EXPECT_EQ(process.supervisor.lastAudioStreamMap, (std::array<std::int32_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 2);
  EXPECT_EQ(SoundCardStream(), 2);
}

// Another sound device chosen: the playing stream's output is made anew on it, the others stay.
TEST_F(ServiceSupervisorTest, DeviceChangeReopensThePlayingOutput) {
  worker->SetPlayingService(2);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  const auto before = TypedSink::Live(drm::PcmSink::kSoundCard);
  ASSERT_EQ(before.size(), 1u);
  const auto nulls = TypedSink::Live(drm::PcmSink::kNull);
  worker->NotifyAudioDeviceChanged();
  Cycles(2);
  EXPECT_FALSE(before[0]->alive.load());
  EXPECT_EQ(SoundCardStream(), 2);
  for (const auto& n : nulls) EXPECT_TRUE(n->alive.load());
}

// A data component gets a data decoder on its stream; one that names a stream an audio decoder
// reads does not (one reader per stream).
TEST_F(ServiceSupervisorTest, DataDecodersOnDataStreamsOnly) {
  {
    drm::ParamsLock lock(*params);
    drm::ServiceSlot& data = params->services[3];
    data.isDataService = 1;
    drm::DataComponent c;
    c.streamId = 3;
    c.packetId = 1;
    c.packetLength = 64;
    c.userApplicationType = 2;
    data.dataComponents[{3, 1}] = c;
    drm::DataComponent onAudio = c;
    onAudio.streamId = 0;
    params->services[0].dataComponents[{0, 1}] = onAudio;
  }
  worker->SetPlayingService(0);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(2);
  EXPECT_TRUE(ReceiverWorkerProbe(*worker).DataDecoderExists(3));
  EXPECT_FALSE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(3));
  EXPECT_FALSE(ReceiverWorkerProbe(*worker).DataDecoderExists(0));
  EXPECT_TRUE(ReceiverWorkerProbe(*worker).AudioDecoderRunning(0));
}

TEST_F(ServiceSupervisorTest, WatchdogClearsLiveValuesOfAStalledWorker) {
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  auto live = [&] {
    state.snrDb.store(12.0);
    state.merDb.store(10.0);
    state.facLock.store(true);
    state.signalPresent5s.store(true);
  };
  live();
  Cycles(12);  // the first cycle only takes the counter
  EXPECT_EQ(state.snrDb.load(), 12.0);
  Cycles(1);
  EXPECT_EQ(state.snrDb.load(), 0.0);
  EXPECT_EQ(state.merDb.load(), 0.0);
  EXPECT_FALSE(state.facLock.load());
  EXPECT_FALSE(state.signalPresent5s.load());
  live();
  Cycles(1);
  EXPECT_EQ(state.snrDb.load(), 0.0) << "zeroed in every cycle while the counter stands";
  state.progress.store(state.progress.load() + 1);
  live();
  Cycles(1);
  EXPECT_EQ(state.snrDb.load(), 12.0) << "one move resets the count";
}

// Quality levels from the decoders' statistics; a clear FAC lock means no audio quality.
TEST_F(ServiceSupervisorTest, QualityLevelsNeedSignalAndLock) {
  worker->SetPlayingService(0);
  ReceiverWorkerProbe(*worker).StartWithoutThreads();
  Cycles(1);
  EXPECT_EQ(state.audioQualityLevel.load(), 0) << "no frames yet";
  EXPECT_EQ(state.dataQualityLevel.load(), 0);
  {
    drm::ParamsLock lock(*params);
    params->serviceStatus[0].status = drm::DecodeState::kDamaged;
  }
  Cycles(1);
  EXPECT_EQ(state.frameStatusLevel.load(), 2);
}

TEST(TextHistoryTest, DistinctTextsOldestFirstAtMost64) {
  std::vector<std::string> h;
  EXPECT_TRUE(AddTextToHistory(h, "a"));
  EXPECT_TRUE(AddTextToHistory(h, "b"));
  EXPECT_FALSE(AddTextToHistory(h, "a")) << "a text seen before is not added twice";
  EXPECT_FALSE(AddTextToHistory(h, ""));
  EXPECT_TRUE(AddTextToHistory(h, std::string(4000, 'x'))) << "a long text is kept as it came";
  for (int i = 0; i < 61; ++i) AddTextToHistory(h, mivo::test::Numbered("t", i));
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.front(), "a");
  AddTextToHistory(h, "the 65th");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.front(), "b");
  EXPECT_EQ(h.back(), "the 65th");
}

// ---- whole receptions ----------------------------------------------------------------------

// A worker whose sinks are the typed test sinks, sound to the sound card.
struct TypedSinkWorker {
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  ReceiverWorker worker{state, control, process, [] {
                          drm::DrmChainOptions chain = PlayingChainOptions(drm::test::NoSoundCard());
                          chain.sinks = &TypedSink::Make;
                          return chain;
                        }()};
  TypedSinkWorker() {
    TypedSink::Reset();
    test::PrepareSupervisorWorker(worker);
    worker.SetAudioOutputMode(drm::PcmSink::kSoundCard);
  }
};

// A test transmitter with tone services at 12 and 24 kHz on two streams: the listener's service
// plays, and a new choice moves the sound card within two cycles.
TEST(ServiceSupervisorReceptionTest, ToneServicesFollowTheListenersChoice) {
  drm::testtx::TxConfig c;
  c.mode = 1;
  c.mscQam = 16;
  c.streams = {{0, 400, {}}, {0, -1, {}}};
  c.services = {test::ToneService(0x5000u, "LOW", 0, 1), test::ToneService(0x5001u, "HIGH", 1, 3)};
  drm::testtx::Transmitter tx(c);

  TypedSinkWorker rig;
  ReceptionState& state = rig.state;
  ReceiverWorker& worker = rig.worker;
  worker.SetPlayingService(1);
  ReceiverWorkerProbe(worker).StartWithoutThreads();
  auto feed = [&](int superframes) { test::FeedSuperframes(worker, tx, superframes); };
  auto soundCardWrites = [&](int stream) {
    const auto live = TypedSink::Live(drm::PcmSink::kSoundCard);
    return live.size() == 1 && live[0]->stream.load() == stream ? live[0]->writes.load() : -1;
  };
  auto waitForWrites = [&](int stream) {
    mivo::test::WaitFor([&] { return soundCardWrites(stream) > 0; });
    return soundCardWrites(stream);
  };
  feed(6);
  ASSERT_EQ(SoundCardStream(), 1);
  EXPECT_GT(waitForWrites(1), 0) << "the 24 kHz service plays";
  EXPECT_EQ(TypedSink::Live(drm::PcmSink::kSoundCard)[0]->rate.load(), 24000);
  worker.SetPlayingService(0);
  ReceiverWorkerProbe(worker).RunSupervisorCycle();
  ReceiverWorkerProbe(worker).RunSupervisorCycle();
  ASSERT_EQ(SoundCardStream(), 0) << "moved within two cycles";
  feed(2);
  EXPECT_GT(waitForWrites(0), 0) << "the 12 kHz service plays";
  EXPECT_EQ(TypedSink::Live(drm::PcmSink::kSoundCard)[0]->rate.load(), 12000);
  EXPECT_GT(state.counts.decodedFrames.load(), 0);
  worker.Stop();
}

// A run started in AM has no DRM chain behind its Layer 1 (nothing of it would wake for AM); the
// listener's switch to DRM builds it, and the broadcast is decoded and plays.
TEST(ServiceSupervisorReceptionTest, RunStartedInAmPlaysDrmAfterTheSwitch) {
  drm::testtx::TxConfig c;
  c.mode = 1;
  c.mscQam = 16;
  c.streams = {{0, -1, {}}};
  c.services = {test::ToneService(0x5000u, "TONE", 0, 1)};
  drm::testtx::Transmitter tx(c);

  TypedSinkWorker rig;
  ReceptionState& state = rig.state;
  ReceiverWorker& worker = rig.worker;
  worker.SetPlayingService(0);
  worker.SetReceiveMode(ReceptionMode::kAm);
  ReceiverWorkerProbe(worker).StartWithoutThreads();
  ASSERT_TRUE(worker.Running());
  EXPECT_TRUE(ReceiverWorkerProbe(worker).HasLayer1());
  EXPECT_FALSE(ReceiverWorkerProbe(worker).PipelineBuilt());
  worker.RequestReceiveMode(ReceptionMode::kDrm);
  ReceiverWorkerProbe(worker).RunOnePass();
  ASSERT_EQ(worker.CurrentMode(), ReceptionMode::kDrm);
  EXPECT_TRUE(ReceiverWorkerProbe(worker).PipelineBuilt());
  test::FeedSuperframes(worker, tx, 6);
  EXPECT_TRUE(mivo::test::WaitFor([&] { return state.counts.decodedFrames.load() > 0; }));
  EXPECT_EQ(SoundCardStream(), 0);
  worker.Stop();
}

// The mode C recording through the whole worker with its threads, the heard audio to the run's
// WAV file: every frame decoded as the decoder tool does, the 12 kHz audio converted into the
// 48 kHz file, the text once in the history.
TEST(ServiceSupervisorReceptionTest, ModeCRecordingWritesOneWavAndItsText) {
  const std::string path = std::string(MIVO_TESTDATA_DIR) + "/drm/modeC-so3-16qam-independent-tx.iq.wav";
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const iq::IqRecording rec = iq::ReadIqFile(path);
  ASSERT_EQ(rec.sampleRate, 48000.0);
  const std::string wav =
      (std::filesystem::path(::testing::TempDir()) / ("modec-" + std::to_string(::getpid()) + ".wav")).string();
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  ReceiverWorker worker(state, control, process, PlayingChainOptions(drm::test::NoSoundCard()));
  test::PrepareSupervisorWorker(worker);
  worker.SetAudioOutputMode(drm::PcmSink::kWavFile);
  worker.SetAudioOutputPath(wav);
  worker.SetPlayingService(0);
  worker.Start();
  ASSERT_TRUE(worker.Running());
  for (std::size_t at = 0; at < rec.samples.size(); at += 4800) {
    ASSERT_TRUE(mivo::test::WaitFor([&] { return worker.PendingCount() <= 24000; }));
    worker.PushIQ(rec.samples.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(4800, rec.samples.size() - at)));
  }
  // Every sample taken and the frames the decoder tool decodes (465, at least 440 here) counted.
  // The count is published once a supervisor cycle, so the file is measured against the
  // recording, not against the count: at 80 ms per 12 kHz AAC frame, at least those 440 frames
  // and at most the 465 the recording holds (a worker that keeps up writes them all by the stop).
  EXPECT_TRUE(mivo::test::WaitFor([&] { return worker.PendingCount() == 0 && state.counts.decodedFrames.load() >= 440; },
                                  std::chrono::seconds(60)))
      << state.counts.decodedFrames.load() << " frames";
  EXPECT_EQ(state.textHistory.Get(), std::vector<std::string>{"H12 test 3: mode C, SO 3, 16-QAM MSC, 4-QAM SDC"});
  worker.Stop();
  EXPECT_GE(state.counts.decodedFrames.load(), 440);
  const iq::IqRecording out = iq::ReadIqFile(wav);
  std::filesystem::remove(wav);
  EXPECT_EQ(out.sampleRate, 48000.0);
  const double seconds = static_cast<double>(out.samples.size()) / 48000.0;
  EXPECT_GE(seconds, 440 * 0.08 - 0.5);
  EXPECT_LE(seconds, 465 * 0.08 + 0.5);
}

}  // namespace
}  // namespace mivo::pipeline
