// A service switch as the listener hears it: a worker with its threads receives the test
// transmitter's signal in real time and plays on a sound card whose streams run at a device's
// pace; what every callback played is noted, and the silence between the old service's sound and
// the new one's is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "pipeline/SupervisorRig.h"
#include "support/WaitFor.h"
#include "testkit/drmtx/NmlWriter.h"
#include "testkit/drmtx/ToneAudio.h"
#include "testkit/drmtx/Transmitter.h"

namespace mivo::pipeline {
namespace {

using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

// One callback of a device: when it came and what it played (RMS, and the tone's frequency from
// the zero crossings of the left channel).
struct PlayedBlock {
  Steady::time_point at;
  double seconds = 0, rms = 0, hz = 0;
};

// A sound card's stream run at a device's pace (512 frames a callback); every callback is noted
// in the shared log of what was heard.
class ListenedStream final : public AudioStream {
 public:
  ListenedStream(AudioPull pull, void* user, int channels, int rate, std::mutex& m, std::vector<PlayedBlock>& log)
      : pull_(pull), user_(user), channels_(channels), rate_(rate), m_(m), log_(log) {}
  ~ListenedStream() override { Close(); }
  bool Start(std::string&) override {
    started_.store(true);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  bool IsActive() override { return started_.load(); }
  // What a sound server's stream reports at the program's latency class.
  double LatencySeconds() const override { return 0.5; }
  void Close() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    started_.store(false);
  }

 private:
  void Run() {
    constexpr unsigned long kFrames = 512;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kFrames / rate_));
    auto next = Steady::now();
    std::vector<float> out(kFrames * static_cast<std::size_t>(channels_));
    while (!stop_.load()) {
      next += period;
      std::this_thread::sleep_until(next);
      if (pull_(out.data(), kFrames, 0, user_) != 0) break;
      double e = 0;
      int crossings = 0;
      for (std::size_t i = 0; i < kFrames; ++i) {
        const float x = out[i * static_cast<std::size_t>(channels_)];
        e += static_cast<double>(x) * x;
        if (i > 0 && (x >= 0) != (out[(i - 1) * static_cast<std::size_t>(channels_)] >= 0)) ++crossings;
      }
      const double seconds = static_cast<double>(kFrames) / rate_;
      std::lock_guard<std::mutex> lock(m_);
      log_.push_back({Steady::now(), seconds, std::sqrt(e / kFrames), crossings / (2.0 * seconds)});
    }
  }
  AudioPull pull_;
  void* user_;
  int channels_, rate_;
  std::mutex& m_;
  std::vector<PlayedBlock>& log_;
  std::atomic<bool> started_{false}, stop_{false};
  std::thread thread_;
};

class ListeningHost final : public AudioStreamHost {
 public:
  std::unique_ptr<AudioStream> Open(const AudioStreamRequest& r, AudioPull pull, void* user, int* openedRate) override {
    *openedRate = r.sampleRate;
    opens.fetch_add(1);
    return std::make_unique<ListenedStream>(pull, user, r.channels, r.sampleRate, mutex, log);
  }
  std::vector<PlayedBlock> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PlayedBlock> v = log;
    std::sort(v.begin(), v.end(), [](const PlayedBlock& a, const PlayedBlock& b) { return a.at < b.at; });
    return v;
  }
  std::atomic<int> opens{0};
  std::mutex mutex;
  std::vector<PlayedBlock> log;
};

constexpr double kAudibleRms = 1e-3;

// Two tone services (24 and 12 kHz AAC) and a Journaline data service of the test transmitter,
// received by a worker with its threads in real time and heard on a sound card that plays at a
// device's pace.
class ServiceSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drm::testtx::TxConfig c;
    c.mode = 1;
    c.mscQam = 16;
    c.streams = {{0, 350, {}}, {0, 150, {}}, {0, -1, {}}};
    c.services = {test::ToneService(0x5000u, "HIGH", 0, 3), test::ToneService(0x5001u, "LOW", 1, 1)};
    c.services[1].audio.toneHz = 600;
    drm::testtx::ServiceConfig journal;
    journal.serviceId = 0x5002u;
    journal.isData = true;
    journal.label = "JOURNAL";
    journal.streamId = 2;
    journal.data.packetLength = 64;
    journal.data.userAppType = 0x44A;
    drm::testtx::NmlWriterObject menu;
    menu.title = "Menu";
    menu.items = {{"News", 1, {}}};
    journal.data.units = drm::testtx::NmlCarouselUnits({menu});
    c.services.push_back(journal);
    for (int s = 0; s < 2; ++s) {
      const auto& a = c.services[static_cast<std::size_t>(s)].audio;
      toneHz[s] = drm::testtx::ToneAudio(a, c.mode, 0, c.streams[static_cast<std::size_t>(s)].partBBytes).ToneHz();
    }
    tx = std::make_unique<drm::testtx::Transmitter>(c);
    worker = std::make_unique<ReceiverWorker>(state, control, process,
                                              PlayingChainOptions(std::make_shared<SoundCard>(host)));
    test::PrepareSupervisorWorker(*worker);
    worker->SetAudioOutputMode(drm::PcmSink::kSoundCard);
    Choose(FirstService());
    worker->Start();
    feeder = std::thread([this] { Feed(); });
  }
  void TearDown() override {
    stop.store(true);
    if (feeder.joinable()) feeder.join();
    if (worker) worker->Stop();
  }
  // The transmitter's signal in 100 ms blocks at the pace it is sent.
  void Feed() {
    auto next = Steady::now();
    while (!stop.load()) {
      const auto iq = tx->Superframes(1);
      for (std::size_t at = 0; at < iq.size() && !stop.load(); at += 4800) {
        worker->PushIQ(iq.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(4800, iq.size() - at)));
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    }
  }
  // The service heard first: its decoder opens the sound card's stream.
  virtual int FirstService() const { return 0; }
  // The listener's choice as the backend hands it on.
  void Choose(int slot) {
    worker->SelectService(slot);
    worker->SetPlayingService(slot);
  }
  // The service a block's tone belongs to: 0, 1, or -1 for silence or neither.
  int ToneOf(const PlayedBlock& b) const {
    if (b.rms < kAudibleRms) return -1;
    for (int s = 0; s < 2; ++s)
      if (std::fabs(b.hz - toneHz[s]) < 0.1 * toneHz[s]) return s;
    return -1;
  }
  // Seconds of service s heard since t.
  double HeardSince(Steady::time_point t, int s) {
    double sum = 0;
    for (const PlayedBlock& b : host->Log())
      if (b.at >= t && ToneOf(b) == s) sum += b.seconds;
    return sum;
  }
  struct Switch {
    double toSound = -1;  // from the choice to the new service's first sound
    double gap = -1;      // the silence before it
  };
  // The listener picks `to` while `from` plays: when the new service is heard, and the silence
  // between the last sound heard before and its first.
  Switch SwitchTo(int from, int to) {
    const auto t0 = Steady::now();
    Choose(to);
    EXPECT_TRUE(mivo::test::WaitFor([&] { return HeardSince(t0, to) > 1.0; }, 10s)) << from << " -> " << to;
    Switch s;
    const std::vector<PlayedBlock> log = host->Log();
    const auto first = std::find_if(log.begin(), log.end(), [&](const PlayedBlock& b) { return b.at >= t0 && ToneOf(b) == to; });
    if (first == log.end()) return s;
    s.toSound = std::chrono::duration<double>(first->at - t0).count();
    // The longest run of silent callbacks from the choice to the new service's first sound.
    s.gap = 0;
    const PlayedBlock* silentFrom = nullptr;
    for (auto b = log.begin(); b != first; ++b) {
      if (b->at < t0) continue;
      if (b->rms >= kAudibleRms) {
        silentFrom = nullptr;
        continue;
      }
      if (silentFrom == nullptr) silentFrom = &*b;
      s.gap = std::max(s.gap, std::chrono::duration<double>(b->at - silentFrom->at).count() + b->seconds);
    }
    std::printf("switch %d -> %d: new service heard %.2f s after the choice, after %.2f s of silence\n", from, to,
                s.toSound, std::max(0.0, s.gap));
    return s;
  }

  // Three switches between the two audio services from the first one heard, each heard within
  // half a second, after no more than half a second of silence, on the stream opened first.
  void SwitchBackAndForth() {
    ASSERT_GT(std::fabs(toneHz[0] - toneHz[1]), 0.3 * toneHz[1]) << "the two tones must be told apart";
    const int a = FirstService(), b = 1 - a;
    ASSERT_TRUE(mivo::test::WaitFor([&] { return HeardSince(Steady::time_point{}, a) > 1.0; }, 20s));
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}, std::pair{a, b}}) {
      const Switch s = SwitchTo(from, to);
      EXPECT_GE(s.toSound, 0.0) << "the new service is heard";
      EXPECT_LE(s.gap, 0.5) << from << " -> " << to;
      // At once (the choice wakes the supervisor), not after what the output held of the old
      // service (over a second at the program's latency class).
      EXPECT_LE(s.toSound, 0.5) << from << " -> " << to;
    }
    EXPECT_EQ(state.drmAudioState.load(), kHeardAudioPlaying);
    EXPECT_EQ(host->opens.load(), 1) << "the sound card's stream stays open across the switches";
  }

  std::shared_ptr<ListeningHost> host = std::make_shared<ListeningHost>();
  std::unique_ptr<drm::testtx::Transmitter> tx;
  double toneHz[2] = {0, 0};
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  std::unique_ptr<ReceiverWorker> worker;
  std::atomic<bool> stop{false};
  std::thread feeder;
};

// Every audio service is decoded all along: a switch plays the new service at once, its recent
// audio in place of what the output held of the old one, with no more than half a second of
// silence before it, in either direction and between services of different rates.
TEST_F(ServiceSwitchTest, TheNewServicePlaysWithinHalfASecond) { SwitchBackAndForth(); }

// The same with the 12 kHz service heard first: the stream it opened takes the 24 kHz one too
// (a stream opened at 12 kHz had to close and reopen for it: over a second of silence).
class ServiceSwitchFromTheLowRateTest : public ServiceSwitchTest {
 protected:
  int FirstService() const override { return 1; }
};
TEST_F(ServiceSwitchFromTheLowRateTest, TheHigherRateServicePlaysWithinHalfASecond) { SwitchBackAndForth(); }

// The Journaline service chosen while an audio service plays: its pages are shown, the audio heard
// before plays on, and what the page is told says that audio plays (the playing note and the
// status stay while it sounds) and names its service, never the data service's own.
TEST_F(ServiceSwitchTest, ADataServiceShowsItsPagesAndTheAudioHeardInstead) {
  ASSERT_TRUE(mivo::test::WaitFor([&] { return HeardSince(Steady::time_point{}, 0) > 1.0; }, 20s));
  ASSERT_TRUE(mivo::test::WaitFor([&] { return state.drmAudioState.load() == kHeardAudioPlaying; }));
  const auto t0 = Steady::now();
  Choose(2);
  // The next supervisor cycle takes the choice.
  ASSERT_TRUE(mivo::test::WaitFor([&] { return state.audioHeardInstead.load() == 0; }, 2s));
  bool dropped = false;
  EXPECT_TRUE(mivo::test::WaitFor([&] {
    dropped = dropped || state.drmAudioState.load() != kHeardAudioPlaying;
    return HeardSince(t0, 0) > 2.0 && state.journaline.Get().title == "Menu";
  }, 10s)) << "the audio plays on and the pages arrive";
  EXPECT_FALSE(dropped) << "the audio that plays on was said to stop";
  EXPECT_EQ(ReceiverWorkerProbe(*worker).PlayingStream(), 0);
  // The page names the service heard instead: the one that played from the start.
  EXPECT_EQ(state.audioHeardInstead.load(), 0);
  const Switch s = SwitchTo(2, 1);
  EXPECT_LE(s.gap, 0.5) << "from the data service to an audio service";
  EXPECT_EQ(state.audioHeardInstead.load(), -1);
  EXPECT_TRUE(mivo::test::WaitFor([&] { return state.drmAudioState.load() == kHeardAudioPlaying; }));
}

}  // namespace
}  // namespace mivo::pipeline
