#include "common/Sanitizers.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/DeviceClockWatch.h"
#include "pipeline/PlaybackDelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "drm/audio/Layer4AudioDecoder.h"
#include "testkit/TestAudioStream.h"

namespace mivo::pipeline {
namespace {

using namespace std::chrono_literals;
using drm::test::StreamControl;
using drm::test::TestAudioHost;

#if defined(MIVO_ASAN) || defined(MIVO_TSAN)
constexpr auto kCloseBound = 2500ms;  // only catches waiting out the 5 s drain limit
#else
constexpr auto kCloseBound = 100ms;
#endif

constexpr std::uint64_t kLeadFloats48k = 48000 * 2 * PlaybackDelay::kLeadInMs[1] / 1000;

// Block k of a timeline test: `frames` frames of the value k + 1, which NoteHeard reads back.
std::vector<double> NumberedBlock(int k, std::size_t frames = 4800) {
  return std::vector<double>(frames, 0.001 * (k + 1));
}

struct Fixture {
  explicit Fixture(int deviceRate = 0, bool paced = false) {
    host->deviceRate = deviceRate;
    host->paced = paced;
    out = std::make_unique<PortAudioOutput>(card, clock);
  }
  std::shared_ptr<TestAudioHost> host = std::make_shared<TestAudioHost>();
  std::shared_ptr<SoundCard> card = std::make_shared<SoundCard>(host);
  mivo::FakeClock clock;
  std::unique_ptr<PortAudioOutput> out;

  // Writes timeline block k (NumberedBlock) to both channels.
  bool WriteBlock(int k, std::size_t frames = 4800) {
    const std::vector<double> b = NumberedBlock(k, frames);
    return out->Write(b, b);
  }

  // Puts the clock `now` seconds after its start.
  void At(double now) {
    clock.Advance(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(now * 1e9))) -
                  clock.Now().time_since_epoch());
  }
};

// The timeline tests fill block k with the value k + 1 (in 1/1000s), so what the device played says
// which block is heard: notes when each block's first frame played, of the `frames` the device just
// took starting at `start` seconds.
void NoteHeard(const StreamControl& s, std::size_t frames, double start, std::vector<double>& heardAt) {
  for (std::size_t i = 0; i < frames; ++i) {
    const int k = static_cast<int>(std::lround(s.buffer[2 * i] * 1000.0)) - 1;
    if (k >= 0 && k < static_cast<int>(heardAt.size()) && heardAt[static_cast<std::size_t>(k)] < 0.0)
      heardAt[static_cast<std::size_t>(k)] = start + static_cast<double>(i) / 48000.0;
  }
}

std::vector<double> Tone(std::size_t n, double hz, double rate, double amp, double phase0 = 0.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(phase0 + 2.0 * M_PI * hz * static_cast<double>(i) / rate);
  return v;
}

struct Levels {
  int calls = 0;
  float l = -1, r = -1;
};
void OnLevel(int, float l, float r, void* user) {
  auto* s = static_cast<Levels*>(user);
  ++s->calls;
  s->l = l;
  s->r = r;
}

TEST(PortAudioOutputTest, DeviceStringsGiveIndexAndLatency) {
  struct Case {
    const char* text;
    int index, latency;
  } cases[] = {{"", 4, 1},  // the stored index stays
               {":", 4, 1},   {"abc", -1, 1}, {":-3", 4, 0},         {":7", 4, 2},   {":100", 4, 2},
               {":1", 4, 1},  {"5", 5, 1},    {"99999999999", -1, 1}, {"3:0", 3, 0}, {"-2:x", -2, 1},
               {"12ab:2", 12, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DeviceSpec d = ParseDeviceString(c.text, 4);
    EXPECT_EQ(d.index, c.index);
    EXPECT_EQ(d.latencyMode, c.latency);
  }
}

TEST(PortAudioOutputTest, InitializeRefusesUnusableFormatsAndMissingDevices) {
  Fixture f;
  for (auto [rate, ch] : {std::pair{0, 2}, {-48000, 2}, {48000, 0}}) EXPECT_FALSE(f.out->Initialize(rate, ch, ":1"));
  EXPECT_TRUE(f.host->requests.empty()) << "refused before any device is asked";
  f.host->failOpen = true;
  EXPECT_FALSE(f.out->Initialize(48000, 2, "7:0"));
  ASSERT_EQ(f.host->requests.size(), 1u);
  EXPECT_EQ(f.host->requests[0].deviceIndex, 7);
  EXPECT_EQ(f.host->requests[0].latencyMode, 0);
  EXPECT_FALSE(f.out->Write({0.1}, {0.1})) << "no stream: nothing accepted";
  f.out->Close();  // closing an output whose Initialize failed does nothing
}

// The first block is queued behind a lead-in of silence and only then is the stream started, so
// the first callbacks find data; the block follows the lead-in sample for sample.
TEST(PortAudioOutputTest, FirstWriteQueuesLeadInAndBlockThenStarts) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  EXPECT_FALSE(s.started.load());
  ASSERT_TRUE(f.out->Write(std::vector<double>(480, 0.5), std::vector<double>(480, -0.25)));
  EXPECT_TRUE(s.started.load());
  auto st = f.out->GetStats();
  EXPECT_EQ(st.queued, kLeadFloats48k + 960);
  std::vector<float> played;
  while (played.size() < kLeadFloats48k + 960) {
    s.Pump(240);
    played.insert(played.end(), s.buffer.begin(), s.buffer.end());
  }
  EXPECT_EQ(f.out->GetStats().underruns, 0u);
  for (std::size_t i = 0; i < kLeadFloats48k; ++i) ASSERT_EQ(played[i], 0.0f) << i;
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_FLOAT_EQ(played[kLeadFloats48k + 2 * i], 0.5f);
    ASSERT_FLOAT_EQ(played[kLeadFloats48k + 2 * i + 1], -0.25f);
  }
}

// A stream with a device buffer fills it from the ring as it starts: the lead-in covers the
// buffer too, so the first block is still there for the callback after the filling one.
TEST(PortAudioOutputTest, LeadInCoversTheDeviceBufferTheStartFills) {
  Fixture f;
  f.host->latencyS = 0.25;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  ASSERT_TRUE(f.out->Write(std::vector<double>(480, 0.5), std::vector<double>(480, 0.5)));
  const std::uint64_t lead = 48000 * 2 * (PlaybackDelay::kLeadInMs[1] + 250) / 1000;
  EXPECT_EQ(f.out->GetStats().queued, lead + 960);
  s.Pump(12000);  // the device buffer, filled at the start
  s.Pump(240);
  EXPECT_EQ(f.out->GetStats().underruns, 0u);
  EXPECT_FLOAT_EQ(s.buffer.back(), 0.0f) << "still the lead-in";
}

// DRM's class: the first superframe after a lock may bring one 40 ms frame or all ten. The lead-in
// and the superframe together cover the 400 ms until the next and its lateness (150 ms) however
// much of it the first brought, the lead-in never shorter than its floor: the ring holds out that
// long and no longer, and it takes the next superframe whole.
TEST(PortAudioOutputTest, HighClassLeadInAndFirstSuperframeCoverTheWaitForTheNext) {
  for (const int frames : {1, 5, 10}) {
    SCOPED_TRACE(frames);
    Fixture f;
    f.host->latencyS = 0.5;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":2"));
    StreamControl& s = f.host->Last();
    const std::vector<double> frame(1920, 0.5);  // 40 ms
    f.out->SetDeliverySeconds(frames * 0.04);
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(f.out->Write(frame, frame));
    const int leadMs = std::max(PlaybackDelay::kLeadInMs[2] - 40 * frames, PlaybackDelay::kLeadInFloorMs[2]);
    EXPECT_EQ(f.out->GetStats().queued, 48000u * 2 * (leadMs + 500) / 1000 + 3840u * frames);
    const int coverMs = leadMs + 40 * frames;
    EXPECT_GE(coverMs, 550) << "the next superframe comes 400 ms on, up to 150 ms late";
    s.Pump(24000);  // the device buffer, filled at the start
    // Then 5 ms a callback on the wall clock.
    for (int i = 0; i < coverMs / 5; ++i) {
      f.At(i * 0.005);
      s.Pump(240);
    }
    EXPECT_EQ(f.out->GetStats().underruns, 0u);
    f.At(coverMs * 0.001);
    s.Pump(240);
    EXPECT_EQ(f.out->GetStats().underruns, 1u) << "the ring held more than the lead-in and the superframe";
    f.out->SetDeliverySeconds(0.4);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.out->Write(frame, frame));
    const auto st = f.out->GetStats();
    EXPECT_EQ(st.queued, st.samplesIn) << "nothing dropped";
  }
}

// A sound server may take more than the buffer it gave ahead of the wall clock at its start (0.75 s
// for a 0.5 s buffer, in some starts): the excess is played as more lead-in, before the first
// sound, and the ring keeps the margin the lead-in left it at every delivery after; the delay the
// start set is that longer one. Taken from the ring, the excess left it 0.25 s short for the rest
// of the run (superframes that came up to 200 ms late after a fault then ran it dry).
// A device may also wait, after that first fill, before it takes more (a sound server took 0.6 s
// in five callbacks at once, then nothing for 1.25 s): it starts late, and the listener hears the
// lead-in's silence either way. Taken for a suspension, that wait was counted as a dropout and the
// sound after it cut by as much.
TEST(PortAudioOutputTest, DeviceTakingMoreThanItsBufferAtTheStartLeavesTheRingItsMargin) {
  struct Case {
    double excess;  // taken beyond the device buffer at the start, s
    double wait;    // then nothing taken for this long, s
  };
  for (const Case c : {Case{0.0, 0.0}, Case{0.25, 0.0}, Case{0.1, 1.0}}) {
    const double excess = c.excess;
    SCOPED_TRACE(excess);
    SCOPED_TRACE(c.wait);
    Fixture f;
    f.host->latencyS = 0.5;
    // Twice: the second time the output is opened again after it played (its listener's time
    // goes on from the first).
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      const double t0 = open * 10.0;
      f.At(t0);
      ASSERT_TRUE(f.out->Initialize(48000, 2, ":2"));
      StreamControl& s = f.host->Last();
      std::vector<double> heardAt(40, -1.0);
      double deviceTime = 0.0;  // the listener's time of the device's next frame
      auto pump = [&](std::size_t frames) {
        s.Pump(frames);
        NoteHeard(s, frames, deviceTime, heardAt);
        deviceTime += static_cast<double>(frames) / 48000.0;
      };
      // Superframes of ten 40 ms frames every 400 ms; before the second, what the ring holds.
      std::vector<double> margins;
      for (int k = 0; k < 40; ++k) {
        if (k % 10 == 0) {
          f.At(t0 + k / 10 * 0.4);
          if (k > 0) margins.push_back(static_cast<double>(f.out->GetStats().residual) / (2 * 48000.0));
          f.out->SetDeliverySeconds(0.4);
        }
        f.out->SetInputTime(k * 0.04);
        ASSERT_TRUE(f.WriteBlock(k, 1920));
        if (k == 9) {
          // The start: the device fills its buffer and the excess at once (in callbacks of 125
          // ms), then takes 10 ms a callback on the wall clock until the next superframe.
          for (auto left = static_cast<std::size_t>(std::lround((0.5 + excess) * 48000)); left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, 6000);
            pump(n);
            left -= n;
          }
        }
        if (k % 10 == 9) {
          for (int i = 1; i <= 40; ++i) {
            f.At(t0 + k / 10 * 0.4 + i * 0.01);
            if (i < 40 && k / 10 * 0.4 + i * 0.01 > c.wait) pump(480);
          }
        }
      }
      ASSERT_EQ(margins.size(), 3u);
      // The lead-in's floor less what the start's excess may be before it counts (and a callback).
      for (double m : margins)
        EXPECT_GE(m, PlaybackDelay::kLeadInFloorMs[2] / 1000.0 - DeviceClockWatch::kLeadInExcessToleranceS - 0.01);
      EXPECT_EQ(f.out->GetStats().underruns, 0u);
      EXPECT_NEAR(f.card->DelayMovedSeconds(), 0.0, 0.001);
      EXPECT_EQ(f.card->DropoutSeconds(), 0.0);
      EXPECT_EQ(f.card->StallSeconds(), 0.0);
      // The first sound comes the excess later, and the frames follow it unbroken.
      const double lead = (PlaybackDelay::kLeadInFloorMs[2] + 500) / 1000.0;
      EXPECT_NEAR(heardAt[0], lead + std::max(0.0, excess - DeviceClockWatch::kLeadInExcessToleranceS), 0.011);
      for (int k = 1; k < 40 && heardAt[k] >= 0.0; ++k) EXPECT_NEAR(heardAt[k] - heardAt[0], k * 0.04, 0.0005) << k;
      // The device takes what the ring holds, and the output closes.
      s.Pump(static_cast<unsigned long>(f.out->GetStats().residual / 2));
      f.out->Close();
    }
  }
}


// A service switch hands the output to another decoder: what the ring holds is replaced by the
// newest audio of the block given, as much as was held (the latency stays), and the next write
// follows it; what the callback already took is not touched.
TEST(PortAudioOutputTest, PlayInsteadReplacesWhatIsHeldByTheNewestAudio) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  EXPECT_FALSE(f.out->PlayInstead({0.1}, {0.1})) << "nothing playing yet";
  ASSERT_TRUE(f.out->Write(std::vector<double>(4800, 0.5), std::vector<double>(4800, 0.5)));
  s.Pump(2400);  // 50 ms of the lead-in played
  const std::uint64_t held = f.out->GetStats().residual;
  const double buffered = f.out->BufferedSeconds();
  // The new decoder's recent audio: older values first, its newest 0.25.
  std::vector<double> recent(48000, -0.75);
  std::fill(recent.end() - static_cast<std::ptrdiff_t>(held / 2), recent.end(), 0.25);
  ASSERT_TRUE(f.out->PlayInstead(recent, recent));
  EXPECT_DOUBLE_EQ(f.out->BufferedSeconds(), buffered) << "the latency stays";
  ASSERT_TRUE(f.out->Write(std::vector<double>(480, -0.125), std::vector<double>(480, -0.125)));
  std::vector<float> played;
  while (played.size() < held + 960) {
    s.Pump(240);
    played.insert(played.end(), s.buffer.begin(), s.buffer.end());
  }
  EXPECT_EQ(f.out->GetStats().underruns, 0u);
  for (std::size_t i = 0; i < held; ++i) ASSERT_EQ(played[i], 0.25f) << i;
  for (std::size_t i = held; i < held + 960; ++i) ASSERT_EQ(played[i], -0.125f) << i;
  EXPECT_FALSE(f.out->PlayInstead({}, {})) << "an empty block replaces nothing";
}

// The stream opens at 48 kHz at least, so the handed output takes a producer at any service's
// rate, lower or higher than the one it opened for (converted to the stream's), never one above the
// stream's own; a producer above 48 kHz opens the stream at its rate.
TEST(PortAudioOutputTest, InputRateChangesUpToTheStreamsRate) {
  Fixture f;
  EXPECT_FALSE(f.out->ChangeInputRate(24000)) << "no stream";
  ASSERT_TRUE(f.out->Initialize(12000, 2, ":1"));
  EXPECT_EQ(f.out->GetStats().deviceRate, PortAudioOutput::kLeastStreamRate);
  EXPECT_FALSE(f.out->ChangeInputRate(96000));
  EXPECT_FALSE(f.out->ChangeInputRate(0));
  ASSERT_TRUE(f.out->ChangeInputRate(24000)) << "a higher rate than the one it opened for";
  ASSERT_TRUE(f.out->Write(std::vector<double>(2400, 0.5), std::vector<double>(2400, 0.5)));
  // 100 ms at 24 kHz fill about 100 ms of the 48 kHz stream (the converter holds back a few).
  const double ms = static_cast<double>(f.out->GetStats().queued - kLeadFloats48k) / (2 * 48.0);
  EXPECT_GT(ms, 90.0);
  EXPECT_LE(ms, 100.5);
  EXPECT_TRUE(f.out->ChangeInputRate(48000)) << "the stream's own";
  Fixture high;
  ASSERT_TRUE(high.out->Initialize(96000, 2, ":1"));
  EXPECT_EQ(high.out->GetStats().deviceRate, 96000);
}

TEST(PortAudioOutputTest, CallbackPlaysWhatThereIsAndCountsUnderruns) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  Levels lv;
  f.out->SetLevelCallback(&OnLevel, 3, &lv);
  StreamControl& s = f.host->Last();
  ASSERT_TRUE(f.out->Write(std::vector<double>(100, 0.5), std::vector<double>(100, 0.75)));
  s.Pump(static_cast<unsigned long>(kLeadFloats48k / 2));
  const std::uint64_t left = f.out->GetStats().residual / 2;
  ASSERT_EQ(left, 100u);
  EXPECT_EQ(s.Pump(512), 0);
  EXPECT_EQ(f.out->GetStats().underruns, 1u);
  for (std::size_t i = 2 * left; i < s.buffer.size(); ++i) ASSERT_EQ(s.buffer[i], 0.0f);
  EXPECT_FLOAT_EQ(lv.l, 0.5f);
  EXPECT_FLOAT_EQ(lv.r, 0.75f);
  const int calls = lv.calls;
  EXPECT_EQ(s.Pump(512), 0);  // nothing at all: silence, an underrun, the peaks stay
  EXPECT_EQ(f.out->GetStats().underruns, 2u);
  EXPECT_EQ(lv.calls, calls);
  EXPECT_FLOAT_EQ(f.out->PeakRight(), 0.75f);
  EXPECT_TRUE(std::all_of(s.buffer.begin(), s.buffer.end(), [](float x) { return x == 0.0f; }));
}

TEST(PortAudioOutputTest, VolumeAndMuteChangeWhatIsHeardNotTheMeters) {
  Fixture f;
  f.out->SetVolume(150);
  EXPECT_EQ(f.out->GetVolume(), 100);
  f.out->SetVolume(50);  // before Initialize as well
  ASSERT_TRUE(f.out->Initialize(48000, 2, ""));
  Levels lv;
  f.out->SetLevelCallback(&OnLevel, 0, &lv);
  StreamControl& s = f.host->Last();
  ASSERT_TRUE(f.out->Write(std::vector<double>(48000, 0.8), std::vector<double>(48000, -0.4)));
  s.Pump(static_cast<unsigned long>(kLeadFloats48k / 2));  // the lead-in
  s.Pump(256);
  EXPECT_FLOAT_EQ(s.buffer[0], 0.4f);
  EXPECT_FLOAT_EQ(s.buffer[1], -0.2f);
  EXPECT_FLOAT_EQ(lv.l, 0.8f);
  EXPECT_FLOAT_EQ(lv.r, 0.4f);
  f.out->SetMuted(true);
  EXPECT_TRUE(f.out->IsMuted());
  s.Pump(256);
  EXPECT_TRUE(std::all_of(s.buffer.begin(), s.buffer.end(), [](float x) { return x == 0.0f; }));
  EXPECT_FLOAT_EQ(lv.l, 0.8f) << "muted audio is still metered";
}

// Every producer hands full scale 1.0: no block is taken for 16-bit units by its size, values
// beyond full scale are clipped, non-finite ones are silence, and a shorter right channel bounds
// the block.
TEST(PortAudioOutputTest, BlocksAreFullScaleOneWithoutGuessing) {
  struct Case {
    const char* what;
    std::vector<double> l, r;
    std::vector<float> played;
  } cases[] = {
      {"exactly 2.0 is clipped", {2.0, -0.5}, {0.25, -2.0}, {1.0f, 0.25f, -0.5f, -1.0f}},
      {"just above 2.0 is clipped too", {2.000001}, {0.5}, {1.0f, 0.5f}},
      {"a near-silent 16-bit-like tail stays near-silent", {2.0 / 32768}, {-1.0 / 32768}, {6.1035156e-05f, -3.0517578e-05f}},
      {"non-finite samples are silence", {std::nan(""), INFINITY}, {-INFINITY, 0.5}, {0.0f, 0.0f, 0.0f, 0.5f}},
      {"a shorter right bounds the block", {0.1, 0.2, 0.3}, {0.4}, {0.1f, 0.4f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ""));
    ASSERT_TRUE(f.out->Write(c.l, c.r));
    EXPECT_EQ(f.out->GetStats().queued, kLeadFloats48k + c.played.size());
    StreamControl& s = f.host->Last();
    s.Pump(static_cast<unsigned long>(kLeadFloats48k / 2));
    s.Pump(static_cast<unsigned long>(c.played.size() / 2));
    for (std::size_t i = 0; i < c.played.size(); ++i) EXPECT_FLOAT_EQ(s.buffer[i], c.played[i]) << i;
  }
}

TEST(PortAudioOutputTest, MonoStreamMixesBothChannels) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 1, ""));
  EXPECT_EQ(f.host->requests.back().channels, 1);
  ASSERT_TRUE(f.out->Write({0.5, 1.0}, {0.25, -1.0}));
  StreamControl& s = f.host->Last();
  s.Pump(static_cast<unsigned long>(kLeadFloats48k / 2));
  s.Pump(2);
  EXPECT_FLOAT_EQ(s.buffer[0], 0.375f);
  EXPECT_FLOAT_EQ(s.buffer[1], 0.0f);
}

// A device that takes only 48 kHz plays a 12 kHz service converted: four times the frames, the
// tone at its frequency and level.
TEST(PortAudioOutputTest, RefusedRateIsConvertedBeforeTheRing) {
  Fixture f(48000);
  ASSERT_TRUE(f.out->Initialize(12000, 2, ":1"));
  EXPECT_EQ(f.out->GetStats().deviceRate, 48000);
  StreamControl& s = f.host->Last();
  std::vector<float> left;
  double phase = 0.0;
  for (int b = 0; b < 5; ++b) {
    const auto t = Tone(4800, 1000.0, 12000.0, 0.5, phase);
    phase += 2.0 * M_PI * 1000.0 * 4800 / 12000.0;
    ASSERT_TRUE(f.out->Write(t, t));
    while (f.out->GetStats().residual >= 1024) {
      s.Pump(512);
      for (std::size_t i = 0; i < s.buffer.size(); i += 2) left.push_back(s.buffer[i]);
    }
  }
  const std::size_t lead = kLeadFloats48k / 2;
  ASSERT_GT(left.size(), lead + 48000);
  EXPECT_NEAR(static_cast<double>(f.out->GetStats().queued - kLeadFloats48k) / 2, 4 * 24000.0, 200.0);
  // Zero crossings over one second after the converter settled: 2000 for 1 kHz.
  int crossings = 0;
  float peak = 0.0f;
  for (std::size_t i = lead + 2000; i < lead + 2000 + 48000; ++i) {
    crossings += (left[i - 1] < 0.0f) != (left[i] < 0.0f) ? 1 : 0;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_NEAR(crossings, 2000, 4);
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST(PortAudioOutputTest, FailedStartDisablesTheOutputButKeepsMetering) {
  Fixture f;
  f.host->failStart = true;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  EXPECT_FALSE(f.out->Write({0.5}, {0.5}));
  const auto queued = f.out->GetStats().queued;
  EXPECT_TRUE(f.out->Write({0.3}, {0.2})) << "a disabled output meters and takes the block";
  EXPECT_FLOAT_EQ(f.out->PeakLeft(), 0.3f);
  EXPECT_EQ(f.out->GetStats().queued, queued);
  EXPECT_FALSE(f.out->GetStats().active);
}

// A device that goes away while the ring is full: the waiting Write gives up, the output plays
// no more but takes and meters blocks, and the summary shows what was dropped.
TEST(PortAudioOutputTest, VanishedDeviceDisablesTheOutput) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  ASSERT_TRUE(f.out->Write(std::vector<double>(4800, 0.1), std::vector<double>(4800, 0.1)));
  s.vanished.store(true);
  EXPECT_FALSE(f.out->Write(std::vector<double>(96000, 0.1), std::vector<double>(96000, 0.1))) << "more than the ring";
  EXPECT_FALSE(f.out->GetStats().active);
  EXPECT_TRUE(f.out->Write({0.4}, {0.4}));
  const auto st = f.out->GetStats();
  EXPECT_GT(st.samplesIn, st.queued);
  EXPECT_EQ(s.Pump(64), 1) << "the callback of a disabled output completes the stream";
  f.out->Close();
  EXPECT_TRUE(s.closed.load());
}

// Sound that did not play is counted as unheard on the card, and the card says its output is
// lost until a stream starts again: a device that does not open, a stream that does not start, a
// device gone mid-run (what the ring held and every block after it), and a later output that
// comes back on the same card.
TEST(PortAudioOutputTest, SoundAnOutputNeverPlayedIsCountedUnheardUntilItComesBack) {
  enum class Fault { kNoDevice, kNoStart, kGoneMidRun, kGoneThenBack };
  struct Case {
    const char* name;
    Fault fault;
    double minUnheard, maxUnheard;  // seconds; the lead-in's silence held in the ring counts
    bool lostAtEnd;
  };
  const std::vector<double> half(24000, 0.1);  // 0.5 s at 48 kHz
  for (const Case& c : std::vector<Case>{
           {"no device", Fault::kNoDevice, 0.0, 0.0, true},
           // The first block with its lead-in held in the ring, and two blocks after it.
           {"stream does not start", Fault::kNoStart, 1.6, 1.7, true},
           // The full ring (1.37 s), the 2 s block but what the ring took of it, the block after.
           {"device gone mid-run", Fault::kGoneMidRun, 2.9, 3.1, true},
           {"gone, then a new output plays", Fault::kGoneThenBack, 2.9, 3.1, false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->failOpen = c.fault == Fault::kNoDevice;
    f.host->failStart = c.fault == Fault::kNoStart;
    EXPECT_FALSE(f.card->OutputLost());
    ASSERT_EQ(f.out->Initialize(48000, 2, ":1"), c.fault != Fault::kNoDevice);
    if (c.fault == Fault::kNoStart) {
      EXPECT_FALSE(f.out->Write(half, half));
      EXPECT_TRUE(f.out->Write(half, half));
      EXPECT_TRUE(f.out->Write(half, half));
    }
    if (c.fault == Fault::kGoneMidRun || c.fault == Fault::kGoneThenBack) {
      ASSERT_TRUE(f.out->Write(half, half));
      StreamControl& s = f.host->Last();
      EXPECT_EQ(s.Pump(4800), 0);
      EXPECT_NEAR(f.card->PlayedSeconds(), 0.1, 1e-3) << "what the device took";
      EXPECT_FALSE(f.card->OutputLost());
      s.vanished.store(true);
      EXPECT_FALSE(f.out->Write(std::vector<double>(96000, 0.1), std::vector<double>(96000, 0.1)));
      EXPECT_TRUE(f.out->Write(half, half));
    }
    if (c.fault == Fault::kGoneThenBack) {
      f.out->Close();
      PortAudioOutput again(f.card, f.clock);
      ASSERT_TRUE(again.Initialize(48000, 2, ":1"));
      EXPECT_TRUE(f.card->OutputLost()) << "not back before a stream starts";
      ASSERT_TRUE(again.Write(half, half));
      again.Close();
    }
    EXPECT_EQ(f.card->OutputLost(), c.lostAtEnd);
    EXPECT_EQ(f.card->OutputLosses(), 1u);
    EXPECT_GE(f.card->UnheardSeconds(), c.minUnheard);
    EXPECT_LE(f.card->UnheardSeconds(), c.maxUnheard);
  }
}

// Close from another thread while Write waits for space (the device takes nothing): the Write
// returns at once instead of waiting out the drain limit, then the stream closes.
TEST(PortAudioOutputTest, CloseFromAnotherThreadWakesAWaitingWrite) {
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  std::atomic<bool> returned{false}, result{true};
  std::thread producer([&] {
    const std::vector<double> block(19200, 0.2);
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) ok = f.out->Write(block, block);
    result.store(ok);
    returned.store(true);
  });
  while (f.out->GetStats().residual < 131072u) std::this_thread::sleep_for(1ms);  // the ring is full
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load()) << "the ring is full: Write waits";
  const auto t0 = std::chrono::steady_clock::now();
  f.out->Close();
  const auto took = std::chrono::steady_clock::now() - t0;
  producer.join();
  EXPECT_LT(took, kCloseBound);
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(f.host->Last().closed.load());
  EXPECT_FALSE(f.out->Write({0.1}, {0.1}));
}

// A device pulling 512 frames every 10.67 ms and a producer whose blocks arrive with jitter,
// simulated over 10 minutes of clock time: after the start the ring never runs dry.
TEST(PortAudioOutputTest, PacedConsumerNeverRunsDryWithJitteredArrivals) {
  struct Case {
    const char* what;
    int rate;        // the producer's; the device runs at 48 kHz
    double blockMs;  // audio per Write
    double jitterMs; // arrival uniformly within +-
  } cases[] = {{"400 ms superframes +-30 ms", 48000, 400.0, 30.0},
               {"10 ms blocks +-15 ms", 48000, 10.0, 15.0},
               {"400 ms of 12 kHz audio, converted", 12000, 400.0, 30.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(48000);
    ASSERT_TRUE(f.out->Initialize(c.rate, 2, ":1"));
    StreamControl& s = f.host->Last();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-c.jitterMs, c.jitterMs);
    const auto frames = static_cast<std::size_t>(c.rate * c.blockMs / 1000.0);
    const auto block = Tone(frames, 440.0, c.rate, 0.3);
    const double period = 512.0 / 48000.0 * 1000.0;
    double nextCallback = -1.0, lastArrival = 0.0, now = 0.0;
    std::int64_t j = 0;
    const double end = 600000.0;
    std::uint64_t underrunsAtStart = 0;
    while (now < end) {
      const double arrival = std::max(lastArrival, j * c.blockMs + c.jitterMs + jitter(rng));
      if (nextCallback >= 0.0 && nextCallback <= arrival) {
        now = nextCallback;
        f.clock.Advance(std::chrono::nanoseconds(static_cast<std::int64_t>(now * 1e6)) - f.clock.Now().time_since_epoch());
        s.Pump(512);
        nextCallback += period;
      } else {
        now = lastArrival = arrival;
        f.clock.Advance(std::chrono::nanoseconds(static_cast<std::int64_t>(now * 1e6)) - f.clock.Now().time_since_epoch());
        ASSERT_TRUE(f.out->Write(block, block));
        ++j;
        if (nextCallback < 0.0) {
          nextCallback = now;  // the stream starts with the first block
          underrunsAtStart = f.out->GetStats().underruns;
        }
      }
    }
    const auto st = f.out->GetStats();
    EXPECT_EQ(st.underruns, underrunsAtStart);
    EXPECT_GT(st.callbacks, 50000u);
  }
}

// The producer (a decoder losing its signal) delivers nothing for a while and then goes on at
// its pace: the ring runs dry, and the sound comes back at the delay the start set, not later
// (a lead-in on top) nor earlier. What the listener misses is the silence, of the length the
// producer was away; nothing is repeated or skipped beyond it. The device takes 10 ms a callback
// on the producer's clock.
TEST(PortAudioOutputTest, PlaybackDelayHoldsThroughAnOutage) {
  struct Case {
    const char* what;
    int away;    // 100 ms blocks not delivered after the 20th
    int lateMs;  // every block after the outage comes this late
    int group;   // blocks delivered at once, when the last of them is due (a DRM superframe's frames)
  } cases[] = {{"2 s away", 20, 0, 1},
               {"0.3 s away, longer than the delay", 3, 0, 1},
               {"2 s away, back 60 ms late", 20, 60, 1},
               {"2 s away, four blocks at once", 20, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    // Block k holds the value k + 1 (in 1/1000s), so the device's output says which is heard.
    std::vector<double> heardAt(60, -1.0);  // the device time each block's first frame was played
    double deviceTime = 0.0;
    auto pump = [&] {
      s.Pump(480);
      NoteHeard(s, 480, deviceTime, heardAt);
      deviceTime += 0.01;
    };
    const int firstBack = 20 + c.away;
    int next = 0;
    for (int step = 0; step < 700; ++step) {  // 7 s of 10 ms steps
      const double now = step * 0.01;
      f.At(now);
      // Blocks are due every 100 ms; the missing ones never come.
      while (next < 60) {
        if (next == 20) next = firstBack;
        // A group comes when its last block is due, announced as one delivery.
        const int last = std::min(59, next + c.group - 1);
        const double due = last * 0.1 + (next >= firstBack ? c.lateMs / 1000.0 : 0.0);
        if (due > now + 1e-9) break;
        f.out->SetDeliverySeconds((last - next + 1) * 0.1);
        for (; next <= last; ++next) ASSERT_TRUE(f.WriteBlock(next));
      }
      // The end of the run is not a dropout: the device stops with the last block.
      if (next >= 60 && f.out->GetStats().residual == 0) break;
      if (f.out->GetStats().started) pump();
    }
    const double delay = heardAt[0];
    ASSERT_GT(delay, 0.1);
    for (int k : {1, 19}) EXPECT_NEAR(heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
    // Back at the set delay from each block's arrival: the silence heard is the time the
    // producer was away, and nothing of its blocks is left out.
    const double lateBy = c.lateMs / 1000.0;
    for (int k = firstBack; k < 60; ++k) EXPECT_NEAR(heardAt[k] - k * 0.1 - lateBy, delay, 0.011) << "block " << k;
    EXPECT_EQ(f.card->Dropouts(), 1u);
    EXPECT_NEAR(f.card->DropoutSeconds(), c.away * 0.1 + lateBy, 0.011);
  }
}

// A fault that made the input shorter or longer (samples dropped, noise, a burst or zeros put in)
// moves the producer's blocks against its own time, and the producer's first delivery after it
// comes earlier or later than its steady pace (a decoder catching up on what it buffered while it
// searched, or slower to start again). Each block says the input time it came from
// (SetInputTime) and is heard the delay the start set after it, whenever it was delivered: the
// listener misses the silence from the last block before the fault to the first after it on the
// input's time, and nothing else is cut or repeated. A block that comes after its time has its
// late start left out (that much more silence was heard), and the rest is on time.
TEST(PortAudioOutputTest, PlaybackDelayHoldsToTheInputThroughAFaultThatMovesIt) {
  struct Case {
    const char* what;
    double shift;     // how far the input after the fault moved against the blocks' own time, s
    double backLate;  // the first two blocks back come at once, this much off the steady pace, s
  } cases[] = {{"0.5 s of samples dropped", -0.5, 0.0},
               {"1 s of noise put in", 1.0, 0.0},
               {"a 200 ms burst put in, back early", 0.2, -0.2},
               {"1.5 s of zeros put in, back a little late", 1.5, 0.04},
               {"noise in place of the signal, back early", 0.0, -0.3},
               {"0.5 s dropped, back after its time", -0.5, 0.2}};
  constexpr int kBlocks = 60, kAway = 20, kBack = 20 + kAway;
  constexpr double kLatency = 0.25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    auto inputTime = [&](int k) { return k * 0.1 + (k >= kBack ? c.shift : 0.0); };
    // When a block (with those delivered at once) comes: once its input is in, after the
    // producer's latency.
    auto due = [&](int k) {
      return k < kBack ? inputTime(k) + 0.1 + kLatency : inputTime(std::max(k, kBack + 1)) + 0.1 + kLatency + (k <= kBack + 1 ? c.backLate : 0.0);
    };
    std::vector<double> heardAt(kBlocks, -1.0);
    // The device takes 10 ms a callback on the producer's clock, from its start.
    auto pump = [&](double now) {
      s.Pump(480);
      NoteHeard(s, 480, now, heardAt);
    };
    int next = 0;
    for (int step = 0; step < 900; ++step) {
      const double now = step * 0.01;
      f.At(now);
      while (next < kBlocks) {
        if (next == 20) next = kBack;
        if (due(next) > now + 1e-9) break;
        const int last = next == kBack ? kBack + 1 : next;
        f.out->SetDeliverySeconds((last - next + 1) * 0.1);
        for (; next <= last; ++next) {
          f.out->SetInputTime(inputTime(next));
          ASSERT_TRUE(f.WriteBlock(next));
        }
      }
      // Less than a callback left is the end (the blocks the delay was held by are a few frames
      // longer or shorter), not a silence.
      if (next >= kBlocks && f.out->GetStats().residual < 2 * 480) break;
      if (f.out->GetStats().started) pump(now);
    }
    const double delay = heardAt[0];
    ASSERT_GT(delay, kLatency);
    for (int k = 1; k < kBlocks; ++k) {
      if (k >= 20 && k < kBack + 2) continue;
      EXPECT_NEAR(heardAt[k] - inputTime(k), delay, 0.011) << "block " << k;
    }
    // The first blocks back: on time, or their late start left out.
    for (int k = kBack; k < kBack + 2; ++k) {
      if (heardAt[k] < 0.0) continue;  // came after its whole time
      EXPECT_GE(heardAt[k] - inputTime(k), delay - 0.011) << "block " << k;
      EXPECT_LE(heardAt[k] - inputTime(k), delay + 0.1) << "block " << k;
    }
    // One silence, from block 19's end to the sound back.
    int first = kBack;
    while (heardAt[first] < 0.0) ++first;
    EXPECT_EQ(f.card->Dropouts(), 1u);
    EXPECT_NEAR(f.card->DropoutSeconds(), heardAt[first] - (heardAt[19] + 0.1), 0.011);
    if (c.backLate <= 0.0) {
      EXPECT_NEAR(f.card->DropoutSeconds(), inputTime(kBack) - inputTime(20), 0.011);
    }
  }
}

// The decoder's last frames before a fault can come after their time (it was held up searching,
// and the ring ran dry before them), at once with the first block after the fault, which comes
// early and opens a silence on the listener's time. Those frames are heard in that silence, as
// much as it has room for, the earliest first and right away, and the block back is still heard at
// the delay the start set. (Left out as late, they made the silence at the sink that much longer:
// 40 to 160 ms of the sound before each fault of a 40-minute run.)
TEST(PortAudioOutputTest, LateBlocksBeforeAFaultAreHeardInTheSilenceItOpens) {
  struct Case {
    const char* what;
    int tail;      // the blocks before the fault that come late, with the block back
    double early;  // how much before its steady pace the block back comes, s
    int heard;     // of the tail, the blocks whose first frame is heard
  } cases[] = {{"room for the whole tail", 2, 0.3, 2}, {"room for part of it", 3, 0.0, 2}};
  constexpr int kBlocks = 50, kFault = 20, kBack = 30;
  constexpr double kLatency = 0.25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    const int tail0 = kFault - c.tail;
    const double back = kBack * 0.1 + 0.1 + kLatency - c.early;
    auto due = [&](int k) { return k < tail0 || k > kBack ? k * 0.1 + 0.1 + kLatency : back; };
    std::vector<double> heardAt(kBlocks, -1.0);
    int next = 0;
    for (int step = 0; step < 700; ++step) {
      const double now = step * 0.01;
      f.At(now);
      while (next < kBlocks && due(next) <= now + 1e-9) {
        f.out->SetDeliverySeconds(next == tail0 ? (c.tail + 1) * 0.1 : 0.1);
        f.out->SetInputTime(next * 0.1);
        ASSERT_TRUE(f.WriteBlock(next));
        next = next + 1 == kFault ? kBack : next + 1;
      }
      if (next >= kBlocks && f.out->GetStats().residual < 2 * 480) break;
      if (f.out->GetStats().started) {
        s.Pump(480);
        NoteHeard(s, 480, now, heardAt);
      }
    }
    const double delay = heardAt[0];
    ASSERT_GT(delay, kLatency);
    for (int k = 1; k < kBlocks; ++k) {
      if (k < tail0 || k >= kBack) {
        EXPECT_NEAR(heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
      }
    }
    const double startBack = std::floor(back / 0.01 + 0.5) * 0.01;
    for (int k = tail0; k < kFault; ++k) {
      if (k - tail0 < c.heard) {
        EXPECT_NEAR(heardAt[k], startBack + (k - tail0) * 0.1, 0.011) << "block " << k;
      } else {
        EXPECT_LT(heardAt[k], 0.0) << "block " << k;
      }
    }
    // One silence, less the part of the tail heard in it.
    const double tailHeard = std::min(c.tail * 0.1, heardAt[kBack] - startBack);
    EXPECT_EQ(f.card->Dropouts(), 1u);
    EXPECT_NEAR(f.card->DropoutSeconds(), heardAt[kBack] - (heardAt[tail0 - 1] + 0.1) - tailHeard, 0.011);
  }
}

// The input's clock and the device's drift apart (the input here 0.2 % fast: each 100 ms block of
// sound stands for 100.2 ms of input), and every tenth second the input grows by half a second (a
// fault that put noise in). The delay follows the drift gently through the faults as between them:
// each fault costs the listener its silence once and nothing else is cut or put in, and the sound
// after it is at the delay the start set. (Held still for 3 s after each move, the delay was put
// right once then, by a few milliseconds of silence in the middle of the sound.)
TEST(PortAudioOutputTest, PlaybackDelayFollowsTheClocksThroughFaultsThatMoveTheInput) {
  constexpr int kBlocks = 240, kFaultEvery = 40, kFaults = (kBlocks - 1) / kFaultEvery;
  constexpr double kLatency = 0.25, kShift = 0.5, kDrift = 0.002;
  Fixture f;
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  auto inputTime = [&](int k) { return k * 0.1 * (1.0 + kDrift) + (k / kFaultEvery) * kShift; };
  std::vector<double> heardAt(kBlocks, -1.0);
  auto pump = [&](double now) {
    s.Pump(480);
    NoteHeard(s, 480, now, heardAt);
  };
  int next = 0;
  std::uint64_t dropouts = 0;
  double silence = 0.0;
  for (int step = 0; step < 4000; ++step) {
    const double now = step * 0.01;
    f.At(now);
    while (next < kBlocks && inputTime(next) + 0.1 + kLatency <= now + 1e-9) {
      f.out->SetInputTime(inputTime(next));
      ASSERT_TRUE(f.WriteBlock(next % 900));
      ++next;
    }
    if (next >= kBlocks && f.out->GetStats().residual == 0) break;
    if (f.out->GetStats().started) pump(now);
    if (next < kBlocks) {  // the ring running out after the last block is the end, not a silence
      dropouts = f.card->Dropouts();
      silence = f.card->DropoutSeconds();
    }
  }
  const double delay = heardAt[0];
  ASSERT_GT(delay, kLatency);
  for (int k = 1; k < kBlocks; ++k) {
    if (k % kFaultEvery == 0) {
      // As far on as the input moved, with what the follow of the clocks lagged (20 block
      // lengths of their drift) and no more.
      EXPECT_NEAR(heardAt[k] - heardAt[k - 1], 0.1 + kShift, 0.1 * kDrift * 20 + 0.0005) << "block " << k;
    } else {
      EXPECT_NEAR(heardAt[k] - heardAt[k - 1], 0.1, 0.0005) << "block " << k << " follows the one before unbroken";
    }
  }
  EXPECT_EQ(dropouts, static_cast<std::uint64_t>(kFaults));
  EXPECT_NEAR(silence, kFaults * kShift, kFaults * 0.1 * kDrift * 20 + 0.001);
}

// A producer that delivers a superframe (ten 40 ms frames at once, each dated by its input time)
// after the ring ran dry: after a fault the decoder's superframes came up to 200 ms late at times,
// against a ring whose margin the sound server's start had eaten. The listener hears the silence
// of the dry spell; what came after its time is left out (the whole first frame when the spell is
// longer) and the frames after it are heard at the delay the start set. Taken in by the follow of
// the clocks, every spell of up to 20 ms (and what a spell longer than a frame left after the
// frame) stayed in the delay: four in 8 s made it 49 ms longer for the rest of the run.
TEST(PortAudioOutputTest, PlaybackDelayHoldsThroughUnderrunsOfLateDeliveries) {
  struct Case {
    const char* what;
    double late;  // how late the late superframes come, beyond the ring's margin, s
  } cases[] = {{"10 ms after the ring ran dry", 0.01},
               {"50 ms after, longer than a frame", 0.05},
               {"110 ms after, nearly three frames", 0.11}};
  constexpr int kFrames = 400, kGroup = 10, kLateEvery = 60;  // superframes 6, 12, ... come late
  constexpr double kFrame = 0.04, kLatency = 0.25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    auto inputTime = [](int k) { return k * kFrame; };
    // A superframe comes once its last frame's input is in; the late ones beyond the margin the
    // lead-in left (its floor, the ring's margin at each delivery after the first).
    const double margin = PlaybackDelay::kLeadInFloorMs[1] / 1000.0;
    auto due = [&](int first) {
      const bool late = first > 0 && first % kLateEvery == 0;
      return inputTime(first + kGroup) + kLatency + (late ? margin + c.late : 0.0);
    };
    std::vector<double> heardAt(kFrames, -1.0);
    auto pump = [&](double now) {
      s.Pump(480);
      NoteHeard(s, 480, now, heardAt);
    };
    int next = 0;
    for (int step = 0; step < 2500; ++step) {
      const double now = step * 0.01;
      f.At(now);
      while (next < kFrames && due(next) <= now + 1e-9) {
        f.out->SetDeliverySeconds(kGroup * kFrame);
        for (int k = next; k < next + kGroup; ++k) {
          f.out->SetInputTime(inputTime(k));
          ASSERT_TRUE(f.WriteBlock(k, 1920));
        }
        next += kGroup;
      }
      if (next >= kFrames && f.out->GetStats().residual == 0) break;
      if (f.out->GetStats().started) pump(now);
    }
    const double delay = heardAt[0];
    ASSERT_GT(delay, kLatency);
    int lateGroups = 0;
    for (int k = 1; k < kFrames; ++k) {
      const int group = k / kGroup * kGroup;
      if (group > 0 && group % kLateEvery == 0 && k - group < 3) {
        // The late superframe's first frames: heard late by the dry spell, or left out wholly.
        if (k == group) ++lateGroups;
        if (heardAt[k] >= 0.0) {
          EXPECT_LE(heardAt[k] - inputTime(k), delay + c.late + 0.011) << "frame " << k;
        }
        continue;
      }
      EXPECT_NEAR(heardAt[k] - inputTime(k), delay, 0.001) << "frame " << k;
    }
    ASSERT_GT(lateGroups, 3);
    EXPECT_NEAR(f.card->DelayMovedSeconds(), 0.0, 0.001);
    // Each late superframe: one silence, its dry spell, and nothing else left out or put in.
    EXPECT_EQ(f.card->Dropouts(), static_cast<std::uint64_t>(lateGroups));
    EXPECT_NEAR(f.card->DropoutSeconds(), lateGroups * c.late, lateGroups * 0.011);
  }
}

// The decoded sound runs on the transmitter's clock, the input's dates and the device on the
// receiver's: a recording 12 ppm off plays 0.7 ms a minute more or less sound than the device
// takes. Followed into the delay, that walked it 28 ms off its set value in 40 minutes (and no
// underrun puts it back any longer); the output puts in or leaves out single frames, spread over
// its blocks, so every frame is heard at the delay the start set. Superframes of ten 40 ms frames
// come as the receiver hands them over: once their last frame's input is in, the input taken in
// 200 ms pieces, the frames done 0, 1 or 2 symbols late; every 150th superframe comes 0.5 s late
// and runs the ring dry.
TEST(PortAudioOutputTest, PlaybackDelayHoldsItsSetValueAgainstAClockOffsetOverALongRun) {
  constexpr int kGroup = 10, kLateEvery = 150, kSuperframes = 6000;  // 40 minutes
  constexpr int kFrames = kGroup * kSuperframes;
  constexpr double kFrame = 0.04, kBatch = 0.2, kLate = 0.5, kSymbol = 0.02667;
  constexpr std::size_t kPull = 960;
  for (const double ppm : {12.0, -12.0, 100.0}) {
    SCOPED_TRACE(ppm);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    auto code = [](int k) { return k % 900; };
    auto inputTime = [&](int k) { return 0.07 + k * kFrame * (1.0 + ppm * 1e-6); };
    auto due = [&](int sf) {
      const double done = inputTime((sf + 1) * kGroup) + kSymbol * (sf % 3);
      const double handed = std::ceil(done / kBatch) * kBatch + 0.005;
      return handed + (sf > 0 && sf % kLateEvery == 0 ? kLate : 0.0);
    };
    std::vector<double> heardAt(kFrames, -1.0);
    int seen = 0;  // the next frame not heard yet
    auto pump = [&](double now) {
      s.Pump(kPull);
      for (std::size_t i = 0; i < kPull; ++i) {
        const int v = static_cast<int>(std::lround(s.buffer[2 * i] * 1000.0)) - 1;
        if (v < 0) continue;
        // Frames left out whole (a late superframe's) are passed over.
        const int k = seen + (v - code(seen) + 900) % 900;
        if (k < kFrames && k - seen <= 2 * kGroup) {
          heardAt[static_cast<std::size_t>(k)] = now + static_cast<double>(i) / 48000.0;
          seen = k + 1;
        }
      }
    };
    int next = 0;
    for (int step = 0; step < 130000 && (next < kSuperframes || f.out->GetStats().residual > 0); ++step) {
      const double now = static_cast<double>(step) * kPull / 48000.0;
      f.At(now);
      while (next < kSuperframes && due(next) <= now + 1e-9) {
        f.out->SetDeliverySeconds(kGroup * kFrame);
        for (int k = next * kGroup; k < (next + 1) * kGroup; ++k) {
          f.out->SetInputTime(inputTime(k));
          ASSERT_TRUE(f.WriteBlock(code(k), 1920));
        }
        ++next;
      }
      if (f.out->GetStats().started) pump(now);
    }
    ASSERT_EQ(next, kSuperframes);
    const double delay = heardAt[0] - inputTime(0);
    double least = delay, most = delay;
    int heard = 0;
    for (int k = 1; k < kFrames; ++k) {
      const int sf = k / kGroup;
      // The late superframe's start is cut by the dry spell, and the frame after one left out
      // whole may be too (a spell longer than a superframe).
      if (sf > 0 && sf % kLateEvery == 0) continue;
      if (heardAt[static_cast<std::size_t>(k)] < 0.0 || heardAt[static_cast<std::size_t>(k - 1)] < 0.0) continue;
      ++heard;
      least = std::min(least, heardAt[static_cast<std::size_t>(k)] - inputTime(k));
      most = std::max(most, heardAt[static_cast<std::size_t>(k)] - inputTime(k));
    }
    EXPECT_GE(heard, kFrames - (kSuperframes - 1) / kLateEvery * (kGroup + 1) - 1);
    EXPECT_GT(least, delay - 0.003);
    EXPECT_LT(most, delay + 0.003);
    EXPECT_NEAR(f.card->DelayMovedSeconds(), 0.0, 0.003);
    // The late superframes' dry spells and nothing else.
    EXPECT_LE(f.card->Dropouts(), static_cast<std::uint64_t>(kSuperframes / kLateEvery + 1));
  }
}

// Every audio rate and frame the DRM codecs give, played for 30 minutes by a device that takes its
// sound at its nominal rate, the frames coming as the receiver hands them over: a superframe once
// its input is in (taken in 200 ms pieces, done 0 to 2 symbols late, 0 to 30 ms of processing
// beside it). AAC's superframes carry a fixed number of frames; xHE-AAC's carry the access units
// that end in them, three to five of 107 ms at 38.4 kHz with 4:1 SBR: each unit ends up to 0.2 s
// (its bytes held in the bit reservoir) and one superframe after its own time, which moves with
// the units' sizes. Each frame says its input time (its own time: the length of the frames before
// it). After the first sound nothing runs dry and every frame is heard within 50 ms of the delay
// the start set.
TEST(PortAudioOutputTest, EveryCodecRateAndFramePatternPlaysHalfAnHourWithoutGaps) {
  struct Case {
    const char* what;
    int rate;          // of the decoded audio
    int frame;         // samples a frame
    double superframe; // s: 0.4, 0.2 in the DRM+ mode
    bool units;        // xHE-AAC: the units that end in a superframe are its frames
  } cases[] = {{"AAC 12 kHz", 12000, 960, 0.4, false},
               {"AAC 16 kHz", 16000, 1280, 0.4, false},
               {"AAC 24 kHz", 24000, 960, 0.4, false},
               {"HE-AAC 24 kHz (12 kHz core)", 24000, 1920, 0.4, false},
               {"HE-AAC 48 kHz (24 kHz core)", 48000, 1920, 0.4, false},
               {"AAC 48 kHz, DRM+", 48000, 960, 0.2, false},
               {"xHE-AAC 9.6 kHz", 9600, 1024, 0.4, true},
               {"xHE-AAC 12 kHz", 12000, 1024, 0.4, true},
               {"xHE-AAC 16 kHz", 16000, 1024, 0.4, true},
               {"xHE-AAC 19.2 kHz", 19200, 1024, 0.4, true},
               {"xHE-AAC 24 kHz", 24000, 1024, 0.4, true},
               {"xHE-AAC 32 kHz", 32000, 1024, 0.4, true},
               {"xHE-AAC 38.4 kHz", 38400, 1024, 0.4, true},
               {"xHE-AAC 48 kHz", 48000, 1024, 0.4, true},
               {"xHE-AAC 19.2 kHz, 2:1 SBR", 19200, 2048, 0.4, true},
               {"xHE-AAC 24 kHz, 2:1 SBR", 24000, 2048, 0.4, true},
               {"xHE-AAC 32 kHz, 2:1 SBR", 32000, 2048, 0.4, true},
               {"xHE-AAC 38.4 kHz, 4:1 SBR (a real station's)", 38400, 4096, 0.4, true},
               {"xHE-AAC 48 kHz, 2:1 SBR", 48000, 2048, 0.4, true},
               {"xHE-AAC 48 kHz, 2:1 SBR, DRM+", 48000, 2048, 0.2, true}};
#if defined(MIVO_ASAN) || defined(MIVO_TSAN)
  constexpr double kMinutes = 3.0;  // the rate converter runs ten times slower
#else
  constexpr double kMinutes = 30.0;
#endif
  constexpr double kBatch = 0.2, kSymbol = 0.02667, kReservoir = 0.2, kHeldBy = 0.05;
  constexpr std::size_t kPull = 960;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(c.rate, 2, ":2"));
    StreamControl& s = f.host->Last();
    const double frameS = static_cast<double>(c.frame) / c.rate;
    const int frames = static_cast<int>(kMinutes * 60.0 / frameS);
    const double inputStart = 0.07;
    auto inputTime = [&](int k) { return inputStart + k * frameS; };
    // Where each frame's delivery belongs: the superframe it comes with (AAC: its own; xHE-AAC:
    // where its unit ends, held in the reservoir by a wandering part of kReservoir).
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> wander(-kHeldBy, kHeldBy), processing(0.0, 0.03);
    std::vector<int> superframeOf(static_cast<std::size_t>(frames));
    double held = kReservoir / 2;
    for (int k = 0; k < frames; ++k) {
      held = std::clamp(held + wander(rng), 0.0, kReservoir);
      const double end = inputTime(k + 1) - inputStart + (c.units ? held : 0.0);
      superframeOf[static_cast<std::size_t>(k)] =
          c.units ? static_cast<int>(end / c.superframe) : static_cast<int>((k * frameS + 1e-9) / c.superframe);
    }
    // Superframe sf's frames come once its input is in and the receiver is done with it.
    auto due = [&](int sf) {
      const double done = inputStart + (sf + 1) * c.superframe + kSymbol * (sf % 3);
      return std::ceil(done / kBatch) * kBatch + 0.005 + processing(rng);
    };
    // Block k holds a level that says k: up and down in steps of two thousandths (so the rate
    // converter's ringing at a block's edge reads as no other block), 900 blocks a period.
    auto code = [](int k) {
      const int p = k % 900;
      return p < 450 ? 2 * p + 1 : 2 * (899 - p) + 2;
    };
    // A level counts once it held for half a millisecond (a block's edge passes through others).
    std::vector<double> heardAt(static_cast<std::size_t>(frames), -1.0);
    int seen = 0, runLevel = 0, runLength = 0;
    double runFrom = 0.0;
    auto pump = [&](double now) {
      s.Pump(kPull);
      for (std::size_t i = 0; i < kPull; ++i) {
        const int v = static_cast<int>(std::lround(s.buffer[2 * i] * 1000.0));
        if (v != runLevel) {
          runLevel = v;
          runLength = 0;
          runFrom = now + static_cast<double>(i) / 48000.0;
        }
        if (++runLength != 24) continue;
        for (int k = seen; k < std::min(frames, seen + 12); ++k) {
          if (code(k) != v) continue;
          heardAt[static_cast<std::size_t>(k)] = runFrom;
          seen = k + 1;
          break;
        }
      }
    };
    int next = 0, sf = 0;
    double nextDue = due(0);
    std::uint64_t underrunsAtSound = 0;
    bool sounding = false;
    for (std::int64_t step = 0; next < frames; ++step) {
      const double now = static_cast<double>(step) * kPull / 48000.0;
      f.At(now);
      while (next < frames && nextDue <= now + 1e-9) {
        int last = next;
        while (last < frames && superframeOf[static_cast<std::size_t>(last)] <= sf) ++last;
        f.out->SetDeliverySeconds((last - next) * frameS);
        // As the decoder says it: xHE-AAC's deliveries wander.
        f.out->SetDeliveryWanderSeconds(c.units ? drm::Layer4AudioDecoder::kUsacDeliveryWanderS : 0.0);
        for (; next < last; ++next) {
          f.out->SetInputTime(inputTime(next));
          const std::vector<double> b(static_cast<std::size_t>(c.frame), 0.001 * code(next));
          ASSERT_TRUE(f.out->Write(b, b));
        }
        nextDue = due(++sf);
      }
      if (!f.out->GetStats().started) continue;
      pump(now);
      if (!sounding && seen > 0) {
        sounding = true;
        underrunsAtSound = f.out->GetStats().underruns;
      }
    }
    ASSERT_EQ(next, frames);
    EXPECT_EQ(f.out->GetStats().underruns, underrunsAtSound);
    const double delay = heardAt[0] - inputTime(0);
    int heard = 0;
    double least = delay, most = delay;
    for (int k = 0; k < frames; ++k) {
      if (heardAt[static_cast<std::size_t>(k)] < 0.0) continue;
      ++heard;
      least = std::min(least, heardAt[static_cast<std::size_t>(k)] - inputTime(k));
      most = std::max(most, heardAt[static_cast<std::size_t>(k)] - inputTime(k));
    }
    // The last frames are still in the ring when the run ends.
    EXPECT_GE(heard, frames - static_cast<int>(2.0 / frameS));
    EXPECT_GT(least, delay - 0.05);
    EXPECT_LT(most, delay + 0.05);
  }
}

// A device that ran dry may stop asking for sound for a while and play silence meanwhile (a sound
// server recovering from an underrun held the stream for up to 2 s, in two pauses parted by a
// callback or a few): every sound after it is heard that much later than the frames the callbacks
// asked for say. The output finds the stall on the wall clock and puts the sound after it back at
// its delay (its start left out), the silence counted once with its length. A callback that only
// came late, the device then taking what it missed, moves nothing.
TEST(PortAudioOutputTest, PlaybackDelayHoldsThroughAStallOfTheDevice) {
  struct Case {
    const char* what;
    double stall;     // the device asks for nothing this long, s
    double stall2;    // then, after one callback, this long again
    bool catchesUp;   // then takes what it missed at once (no silence was played)
    double silence;   // the silence the card counts
  } cases[] = {{"a 0.3 s stall", 0.3, 0.0, false, 0.3},
               {"a 0.6 s stall", 0.6, 0.0, false, 0.6},
               {"a 0.3 s stall, one callback, 0.5 s more", 0.3, 0.5, false, 0.8},
               // The flagged callback's frames count as a gap, as any the host flags.
               {"a callback 80 ms late, then caught up", 0.08, 0.0, true, 0.08}};
  constexpr int kBlocks = 90;
  constexpr double kLatency = 0.25, kStallAt = 3.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    std::vector<double> heardAt(kBlocks, -1.0);  // on the wall clock: a stall passes on it
    double deviceAt = 0.0;  // where the device's next frame plays on the wall clock
    auto pump = [&](double now, std::size_t frames, unsigned flags) {
      deviceAt = std::max(deviceAt, now);
      s.Pump(frames, flags);
      NoteHeard(s, frames, deviceAt, heardAt);
      deviceAt += static_cast<double>(frames) / 48000.0;
    };
    int next = 0;
    bool stalled = false;
    const double back = kStallAt + c.stall + 0.01 + c.stall2;  // the device asks steadily again
    for (int step = 0; step < 1100; ++step) {
      const double now = step * 0.01;
      f.At(now);
      while (next < kBlocks && next * 0.1 + 0.1 + kLatency <= now + 1e-9) {
        f.out->SetInputTime(next * 0.1);
        ASSERT_TRUE(f.WriteBlock(next));
        ++next;
      }
      if (next >= kBlocks && f.out->GetStats().residual == 0) break;
      if (!f.out->GetStats().started) continue;
      if (now >= kStallAt - 1e-9 && now < kStallAt + c.stall - 1e-9) continue;  // the device asks for nothing
      if (stalled && now >= kStallAt + c.stall + 0.01 - 1e-9 && now < back - 1e-9) continue;
      if (!stalled && now >= kStallAt + c.stall - 1e-9) {
        stalled = true;
        if (c.catchesUp) {
          // What it missed, played as late as the callback came: the sound goes on unbroken.
          deviceAt = kStallAt;
          pump(kStallAt, static_cast<std::size_t>(std::lround(c.stall * 48000)), kHostUnderflow);
          pump(now, 480, 0);
        } else {
          pump(now, 480, kHostUnderflow);
        }
        continue;
      }
      pump(now, 480, 0);
    }
    const double delay = heardAt[0] - 0.0;
    ASSERT_GT(delay, kLatency);
    for (int k = 1; k < 25; ++k) EXPECT_NEAR(heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
    // From two windows after the stall on, back at the delay.
    for (int k = static_cast<int>((back + 2.5) * 10); k < kBlocks; ++k)
      EXPECT_NEAR(heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
    EXPECT_EQ(f.card->Dropouts(), 1u);
    EXPECT_NEAR(f.card->DropoutSeconds(), c.silence, 0.011);
    EXPECT_NEAR(f.card->StallSeconds(), c.catchesUp ? 0.0 : c.stall + c.stall2, 0.011);
  }
}

// The whole process stands still (SIGSTOP then SIGCONT, a suspended laptop): neither the decoder
// nor the device's callback runs, the sound server plays out the device's buffer and then
// silence, and its host flags nothing. The first callback after it comes that long after the one
// before (and the host asks for the buffer it lost at once): the silence is one dropout with its
// length, the blocks due meanwhile (handed over at once when the producer wakes) go unheard
// rather than late, and from the first block due after it the sound is back at its delay.
TEST(PortAudioOutputTest, ASuspensionIsOneDropoutAndTheSoundComesBackAtItsDelay) {
  constexpr int kBlocks = 100;
  constexpr double kLatency = 0.25, kStopAt = 3.0;
  struct Run {
    std::vector<double> heardAt = std::vector<double>(kBlocks, -1.0);  // on the wall clock
    std::uint64_t dropouts = 0;
    double dropoutSeconds = 0.0, stallSeconds = 0.0, playedSeconds = 0.0;
  };
  const auto run = [&](double suspended, double buffer) {
    Run r;
    Fixture f;
    f.host->latencyS = buffer;
    EXPECT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    // The device plays a callback's frames after what its buffer holds; woken from a suspension
    // its buffer is empty, and its first callback fills it.
    auto pump = [&](std::size_t frames, double start) {
      s.Pump(frames, 0);
      NoteHeard(s, frames, start, r.heardAt);
    };
    int next = 0;
    const double back = kStopAt + suspended;
    for (int step = 0; step < 1600; ++step) {
      const double now = step * 0.01;
      if (suspended > 0 && now >= kStopAt - 1e-9 && now < back - 1e-9) continue;  // nothing runs
      f.At(now);
      // Woken, the device's thread comes first; the producer then hands over all it owes.
      const bool resumed = suspended > 0 && std::abs(now - back) < 1e-9;
      if (resumed) pump(480 + static_cast<std::size_t>(std::lround(buffer * 48000)), now);
      while (next < kBlocks && next * 0.1 + 0.1 + kLatency <= now + 1e-9) {
        f.out->SetInputTime(next * 0.1);
        EXPECT_TRUE(f.WriteBlock(next));
        ++next;
      }
      if (next >= kBlocks && f.out->GetStats().residual == 0) break;
      if (f.out->GetStats().started && !resumed) pump(480, now + buffer);
    }
    r.dropouts = f.card->Dropouts();
    r.dropoutSeconds = f.card->DropoutSeconds();
    r.stallSeconds = f.card->StallSeconds();
    r.playedSeconds = f.card->PlayedSeconds();
    return r;
  };
  struct Case {
    const char* what;
    double suspended;  // s
    double buffer;     // the device buffer the stream reports, s
  } cases[] = {{"3 s, no device buffer", 3.0, 0.0},
               {"3 s with a 0.25 s device buffer", 3.0, 0.25},
               {"0.5 s with a 0.25 s device buffer", 0.5, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Run steady = run(0.0, c.buffer);
    const Run r = run(c.suspended, c.buffer);
    const double delay = r.heardAt[0];
    ASSERT_GT(delay, kLatency);
    EXPECT_NEAR(steady.heardAt[0], delay, 1e-6);
    for (int k = 1; k < 20; ++k) EXPECT_NEAR(r.heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
    // What the ring held when all stopped plays after it, in order; the blocks due while all
    // stood still (handed over late) go unheard, never heard late in place of the next; and
    // within the delay after the wake-up the sound is back at its delay.
    double last = -1.0;
    for (int k = 0; k < kBlocks; ++k) {
      const double due = k * 0.1 + delay;
      if (due >= kStopAt + delay && due < kStopAt + c.suspended) {
        EXPECT_LT(r.heardAt[k], 0.0) << "block " << k << " was due while all stood still";
      }
      if (due >= kStopAt + c.suspended + delay) {
        EXPECT_NEAR(r.heardAt[k] - k * 0.1, delay, 0.011) << "block " << k;
      }
      if (r.heardAt[k] < 0.0) continue;
      EXPECT_GT(r.heardAt[k], last) << "block " << k;
      last = r.heardAt[k];
    }
    // The device played out its buffer, then silence until it was woken.
    const double silence = c.suspended - c.buffer;
    EXPECT_EQ(steady.dropouts, 0u);
    EXPECT_EQ(r.dropouts, 1u);
    EXPECT_NEAR(r.dropoutSeconds, silence, 0.011);
    EXPECT_NEAR(r.stallSeconds, silence, 0.011);
    // What played is what the listener heard: the steady run's sound less the silence.
    EXPECT_NEAR(r.playedSeconds, steady.playedSeconds - silence, 0.011);
  }
}

// Every output counts the silences its listener hears once each, with their length: the silent
// part of the blocks the decoder wrote in place of lost audio after sound, and on the sound card
// the ring running dry and the silence before the sound comes back, which are one silence with
// those blocks. What of the lost blocks is still heard (a fade, a concealed frame: above -52 dBFS
// in 10 ms) is no silence and counted apart. Lost blocks before the first sound are the start,
// not a dropout.
TEST(PortAudioOutputTest, EverySilenceHeardIsOneDropoutWithItsLength) {
  const std::vector<double> sound(4800, 0.2);  // 100 ms at 48 kHz
  const std::vector<double> muted(4800, 0.0);
  // A fade: 30 ms heard, then 70 ms below -52 dBFS (-60 dBFS, not digital zero).
  std::vector<double> fade(4800, 0.001);
  std::fill(fade.begin(), fade.begin() + 1440, 0.05);
  // A concealed frame, quiet but heard (-46 dBFS).
  const std::vector<double> concealed(4800, 0.005);
  // Good blocks that still carry a loss's gain (the decoder's gain comes a frame late): all of it
  // silent, or its way back, 30 ms below -52 dBFS then heard.
  const std::vector<double> quiet(4800, 0.0);
  std::vector<double> rampUp(4800, 0.05);
  std::fill(rampUp.begin(), rampUp.begin() + 1440, 0.001);
  // kAway: the producer away 100 ms; kQuiet, kRampUp: good blocks, flagged good.
  enum Step { kSound, kLost, kFade, kConcealed, kAway, kQuiet, kRampUp };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t dropouts;
    double seconds;    // of silence in lost blocks
    double concealed;  // of lost blocks still heard
    bool dry;          // the ring runs dry: a silence on the sound card only
  } cases[] = {
      {"lost blocks before any sound", {kLost, kLost, kSound, kSound}, 0, 0.0, 0.0, false},
      {"lost blocks parted by 0.4 s of sound",
       {kSound, kSound, kLost, kLost, kLost, kSound, kSound, kSound, kSound, kLost, kSound}, 2, 0.4, 0.0, false},
      // Sound as long as kDropoutJoinSeconds parts them: the edge is the same on every output.
      {"lost blocks parted by 0.3 s of sound", {kSound, kLost, kSound, kSound, kSound, kLost, kSound}, 2, 0.2, 0.0,
       false},
      // A frame decoded in the middle of a fault does not part the silence.
      {"lost blocks parted by 0.1 s of sound", {kSound, kSound, kLost, kLost, kLost, kSound, kLost, kSound}, 1, 0.4,
       0.0, false},
      {"a fade out and in around muted blocks", {kSound, kFade, kLost, kLost, kFade, kSound}, 1, 0.34, 0.06, false},
      {"concealed frames still heard", {kSound, kConcealed, kConcealed, kSound}, 0, 0.0, 0.2, false},
      {"lost blocks after the ring ran dry", {kSound, kSound, kAway, kAway, kAway, kLost, kLost, kSound}, 1, 0.2, 0.0,
       true},
      // The decoder's first good frames after a loss: their silence is the loss's.
      {"a silent good block and a way back after muted blocks", {kSound, kLost, kQuiet, kRampUp, kSound}, 1, 0.23, 0.0,
       false},
      {"a silent good block after concealed frames still heard", {kSound, kConcealed, kConcealed, kQuiet, kSound}, 1,
       0.1, 0.2, false},
      // The broadcast's own pauses: after sound alone, or 0.4 s of sound after a loss.
      {"silence in good blocks away from a loss", {kQuiet, kSound, kQuiet, kSound, kLost, kSound, kSound, kSound, kSound,
        kQuiet, kRampUp}, 1, 0.1, 0.0, false},
  };
  auto lost = [&](Step step) { return step == kLost || step == kFade || step == kConcealed; };
  auto blockOf = [&](Step step) -> const std::vector<double>& {
    return step == kLost ? muted : step == kFade ? fade : step == kConcealed ? concealed : step == kQuiet ? quiet
         : step == kRampUp ? rampUp : sound;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = std::make_shared<SoundCard>(std::make_shared<TestAudioHost>());
    // A file or nothing: the blocks are the listener's time, and nothing runs dry.
    for (const drm::PcmSink::Type type : {drm::PcmSink::kNull, drm::PcmSink::kWavFile}) {
      if (c.dry) continue;
      SCOPED_TRACE(type);
      const auto before = card->Dropouts();
      const double secondsBefore = card->DropoutSeconds(), concealedBefore = card->ConcealedSeconds();
      std::unique_ptr<AudioOutput> out;
      if (type == drm::PcmSink::kNull) out = std::make_unique<NullAudioOutput>(card);
      else out = std::make_unique<WavFileAudioOutput>(card);
      ASSERT_TRUE(out->Initialize(48000, 2, "/dev/null"));
      for (const Step step : c.steps) {
        out->SetLostAudio(lost(step));
        ASSERT_TRUE(out->Write(blockOf(step), blockOf(step)));
      }
      EXPECT_EQ(card->Dropouts() - before, c.dropouts);
      EXPECT_NEAR(card->DropoutSeconds() - secondsBefore, c.seconds, 1e-4);
      EXPECT_NEAR(card->ConcealedSeconds() - concealedBefore, c.concealed, 1e-4);
    }
    // The sound card, its device taking 100 ms a block on the producer's clock.
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    for (const Step step : c.steps) {
      if (step != kAway) {
        f.out->SetLostAudio(lost(step));
        ASSERT_TRUE(f.out->Write(blockOf(step), blockOf(step)));
      }
      for (int k = 0; k < 10; ++k) {
        f.clock.Advance(10ms);
        s.Pump(480);
      }
    }
    EXPECT_EQ(f.card->Dropouts(), c.dropouts);
    EXPECT_NEAR(f.card->ConcealedSeconds(), c.concealed, 1e-4);
    // The lost blocks, and the producer's 300 ms away (the ring held the lead-in then).
    EXPECT_NEAR(f.card->DropoutSeconds(), c.seconds + (c.dry ? 0.3 : 0.0), 1e-4);
  }
}

// The silence a sound card's output puts in to hold its delay (the sound after a fault came
// later on the input's time than the ring would play it: xHE-AAC's frames put back on their lead)
// is heard and counted, and only it: the broadcast's own pauses after it are counted as a file
// written without it counts them, by their distance from the loss. (Counted from the silence put
// in, a news service's pause 0.25 s after it added 0.29 s at each such place of a real station's
// frames.)
TEST(PortAudioOutputTest, SilencePutInToHoldTheDelayIsCountedAloneNotTheBroadcastsPausesAfterIt) {
  constexpr double kMove = 0.06;  // s the input time moves by at block kMoveAt
  struct Case {
    const char* what;
    int moveAt;       // the first block whose input time moved
    int pauseAt;      // the good block that ends in a pause
    double pauseFrom; // s into that block where the pause starts
    double fileSilence;
    std::uint64_t playedDropouts;  // the silence put in apart from the loss's, or joined to it
  } cases[] = {
      {"a pause 0.1 s after the silence put in, 0.5 s after the loss", 15, 16, 0.0, 0.1, 2},
      {"a pause in the loss's reach", 16, 11, 0.0, 0.2, 2},
      // The good audio after the silence put in lies that much later: the loss's reach with it.
      {"the time moved at the loss's end, a pause 0.26 s after the loss", 11, 13, 0.06, 0.14, 1},
  };
  constexpr int kBlocks = 24, kLost = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto block = [&](int k) {
      std::vector<double> b(4800, k == kLost ? 0.0 : 0.2);
      if (k == c.pauseAt) std::fill(b.begin() + std::lround(c.pauseFrom * 48000), b.end(), 0.0);
      return b;
    };
    const auto inputTime = [&](int k) { return 0.1 * k + (k >= c.moveAt ? kMove : 0.0); };
    // Written as a file is: block after block.
    auto fileCard = std::make_shared<SoundCard>(std::make_shared<TestAudioHost>());
    NullAudioOutput file(fileCard);
    ASSERT_TRUE(file.Initialize(48000, 2, NullAudioOutput::kHeardNowhere));
    for (int k = 0; k < kBlocks; ++k) {
      file.SetLostAudio(k == kLost);
      ASSERT_TRUE(file.Write(block(k), block(k)));
    }
    EXPECT_EQ(fileCard->Dropouts(), 1u);
    EXPECT_NEAR(fileCard->DropoutSeconds(), c.fileSilence, 1e-4);
    // Played: each block 0.35 s after its input, the device taking 10 ms a callback.
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    int next = 0;
    for (int step = 0; step < 400 && (next < kBlocks || f.out->GetStats().residual >= 2 * 480); ++step) {
      const double now = step * 0.01;
      f.At(now);
      for (; next < kBlocks && 0.1 * next + 0.35 <= now + 1e-9; ++next) {
        f.out->SetDeliverySeconds(0.1);
        f.out->SetInputTime(inputTime(next));
        f.out->SetLostAudio(next == kLost);
        ASSERT_TRUE(f.out->Write(block(next), block(next)));
      }
      if (f.out->GetStats().started) s.Pump(480);
    }
    EXPECT_EQ(f.card->Underruns(), 0u);
    EXPECT_EQ(f.card->Dropouts(), c.playedDropouts);
    EXPECT_NEAR(f.card->DropoutSeconds(), c.fileSilence + kMove, 0.011);
  }
}

// The decoder initialises a discarding output anew at another rate (a new audio coding) and it
// goes on counting: the sound on both sides of the change parts two silences, or not, as it would
// at one rate.
TEST(PortAudioOutputTest, DropoutsOfADiscardingOutputJoinAcrossARateChange) {
  struct Case {
    const char* what;
    double before, after;  // seconds of sound between two losses, at 48 kHz and then at 24 kHz
    std::uint64_t dropouts;
  } cases[] = {
      {"0.25 s of sound across the change", 0.2, 0.05, 1},
      {"0.3 s of sound across the change", 0.2, 0.1, 2},
      {"0.25 s of sound after the change", 0.0, 0.25, 1},
      {"0.3 s of sound after the change", 0.0, 0.3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto card = std::make_shared<SoundCard>(std::make_shared<TestAudioHost>());
    NullAudioOutput out(card);
    int rate = 48000;
    auto write = [&](double seconds, double level, bool lost) {
      const std::vector<double> block(static_cast<std::size_t>(std::lround(seconds * rate)), level);
      out.SetLostAudio(lost);
      return out.Write(block, block);
    };
    ASSERT_TRUE(out.Initialize(rate, 2, NullAudioOutput::kHeardNowhere));
    ASSERT_TRUE(write(0.2, 0.2, false));
    ASSERT_TRUE(write(0.1, 0.0, true));
    if (c.before > 0.0) {
      ASSERT_TRUE(write(c.before, 0.2, false));
    }
    rate = 24000;
    ASSERT_TRUE(out.Initialize(rate, 2, NullAudioOutput::kHeardNowhere));
    ASSERT_TRUE(write(c.after, 0.2, false));
    ASSERT_TRUE(write(0.1, 0.0, true));
    EXPECT_EQ(card->Dropouts(), c.dropouts);
    EXPECT_NEAR(card->DropoutSeconds(), 0.2, 1e-4);
  }
}

// Every gap in the sound is counted once per callback, whether the ring was short or the host
// says the device ran dry before the callback came (a late callback with a full ring).
TEST(PortAudioOutputTest, HostUnderflowsAndShortRingsAreCountedOncePerCallback) {
  struct Case {
    const char* what;
    bool ringHasAudio;
    unsigned flags;
    std::uint64_t ringShort, host, total;
  } cases[] = {{"full ring, no flag", true, 0, 0, 0, 0},
               {"full ring, the host ran dry", true, kHostUnderflow, 0, 1, 1},
               {"empty ring, no flag", false, 0, 1, 0, 1},
               {"empty ring, the host ran dry as well", false, kHostUnderflow, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    ASSERT_TRUE(f.out->Write(std::vector<double>(4800, 0.1), std::vector<double>(4800, 0.1)));
    s.Pump(static_cast<unsigned long>(kLeadFloats48k / 2));  // the lead-in
    if (!c.ringHasAudio) s.Pump(4800);
    const auto before = f.out->GetStats();
    const std::uint64_t totalBefore = f.card->Underruns();
    s.Pump(512, c.flags);
    const auto after = f.out->GetStats();
    EXPECT_EQ(after.underruns - before.underruns, c.ringShort);
    EXPECT_EQ(after.hostUnderflows - before.hostUnderflows, c.host);
    EXPECT_EQ(f.card->Underruns() - totalBefore, c.total);
  }
}

// A device whose callback comes 300 ms late on a busy machine: the gap is counted and reported
// in the sound card's total, though the ring never ran short.
TEST(PortAudioOutputTest, DelayedCallbackIsCountedAndReported) {
  Fixture f(0, true);
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  StreamControl& s = f.host->Last();
  const std::uint64_t totalBefore = f.card->Underruns();
  const std::vector<double> block(48000, 0.2);  // 1 s: the ring holds enough for the delay
  ASSERT_TRUE(f.out->Write(block, block));
  while (s.callbacks.load() < 5) std::this_thread::sleep_for(1ms);
  s.delayNextMs.store(300);
  while (s.delayNextMs.load() != 0 || s.callbacks.load() < 10) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const auto st = f.out->GetStats();
  EXPECT_EQ(st.hostUnderflows, 1u);
  EXPECT_EQ(st.underruns, 0u);
  EXPECT_EQ(f.card->Underruns() - totalBefore, 1u);
}

// Two sound cards in one process (two receivers, or a test beside the program): each output
// opens the device its own card prefers, and a gap counts on its own card only.
TEST(PortAudioOutputTest, TwoSoundCardsKeepTheirOwnDeviceAndGaps) {
  Fixture a, b;
  a.card->SetPreferredDevice("pulse");
  ASSERT_TRUE(a.out->Initialize(48000, 2, ":1"));
  ASSERT_TRUE(b.out->Initialize(48000, 2, ":1"));
  EXPECT_EQ(a.host->requests.back().deviceName, "pulse");
  EXPECT_EQ(b.host->requests.back().deviceName, "");
  ASSERT_TRUE(a.out->Write(std::vector<double>(480, 0.1), std::vector<double>(480, 0.1)));
  a.host->Last().Pump(static_cast<unsigned long>(kLeadFloats48k));  // past the lead-in and the block
  EXPECT_GT(a.card->Underruns(), 0u);
  EXPECT_EQ(b.card->Underruns(), 0u);
}

// The runs' early set-up of the sound library waits while the card holds it back and goes on
// when the hold is released, when it runs out, or when the run ends (the stop); a card that was
// never held lets it go at once.
TEST(PortAudioOutputTest, TheEarlySetUpWaitsWhileHeldAndGoesOnAtReleaseLimitOrStop) {
  enum class End { kRelease, kLimit, kStop };
  for (const End end : {End::kRelease, End::kLimit, End::kStop}) {
    SCOPED_TRACE(static_cast<int>(end));
    SoundCard card(std::make_shared<TestAudioHost>());
    std::atomic<bool> stop{false};
    card.HoldEarlySetUp(end == End::kLimit ? 300ms : 60s);
    const auto start = std::chrono::steady_clock::now();
    std::future<void> waited = std::async(std::launch::async, [&] { card.WaitForEarlySetUp(stop); });
    if (end != End::kLimit) {
      EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "went on while held";
      if (end == End::kRelease) {
        card.ReleaseEarlySetUp();
      } else {
        stop.store(true);
        card.WakeEarlySetUp();
      }
    }
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    if (end == End::kLimit) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
  }
  SoundCard never(std::make_shared<TestAudioHost>());
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  never.WaitForEarlySetUp(stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The owner's hold on the sound (the program's window not showing yet): no stream starts and the
// blocks go unheard, counted; the release (the page host's signal) or the hold's bound lets the
// next block start the stream as a first block, behind its lead-in; a stream already playing is
// not stopped by a later hold.
TEST(PortAudioOutputTest, HeldSoundStartsNothingUntilReleasedOrItsBound) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "bound");
    Fixture f;
    f.card->HoldSound(f.clock.Now() + 10s);
    ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
    StreamControl& s = f.host->Last();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(f.out->Write(std::vector<double>(4800, 0.5), std::vector<double>(4800, 0.5)));
      f.clock.Advance(1s);
    }
    EXPECT_FALSE(s.started.load()) << "sound before the window shows";
    EXPECT_EQ(f.out->GetStats().queued, 0u);
    EXPECT_DOUBLE_EQ(f.card->HeldBackSeconds(), 0.5);
    if (released)
      f.card->ReleaseSound();
    else
      f.clock.Advance(5s);  // the hold's bound
    ASSERT_TRUE(f.out->Write(std::vector<double>(480, 0.5), std::vector<double>(480, 0.5)));
    EXPECT_TRUE(s.started.load());
    EXPECT_EQ(f.out->GetStats().queued, kLeadFloats48k + 960) << "a first block's start";
    f.card->HoldSound(f.clock.Now() + 10s);
    ASSERT_TRUE(f.out->Write(std::vector<double>(480, 0.5), std::vector<double>(480, 0.5)));
    EXPECT_EQ(f.out->GetStats().queued, kLeadFloats48k + 1920) << "a playing stream goes on";
  }
}

// Close plays out what the ring holds, and the ring's running dry at that end is no gap.
TEST(PortAudioOutputTest, ClosePlaysOutTheRing) {
  Fixture f(0, true);
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  const std::vector<double> block(24000, 0.2);  // 500 ms
  ASSERT_TRUE(f.out->Write(block, block));
  const auto start = std::chrono::steady_clock::now();
  f.out->Close();
  const auto st = f.out->GetStats();
  EXPECT_EQ(st.residual, 0u);
  EXPECT_EQ(st.samplesOut, st.queued);
  EXPECT_EQ(st.underruns, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// A device thread pulling at its own pace while a producer thread writes 10 ms blocks, volume
// and mute changing from a third: the ring's two sides and the settings race cleanly (TSan).
TEST(PortAudioOutputTest, DeviceThreadAndProducerThreadShareTheRing) {
  Fixture f(0, true);
  ASSERT_TRUE(f.out->Initialize(48000, 2, ":1"));
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    for (int i = 0; !stop.load(); ++i) {
      f.out->SetVolume(i % 101);
      f.out->SetMuted(i % 7 == 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto block = Tone(480, 1000.0, 48000.0, 0.5);
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(f.out->Write(block, block));
    std::this_thread::sleep_until(start + i * 10ms);
  }
  stop.store(true);
  ui.join();
  EXPECT_GT(f.host->Last().callbacks.load(), 10);
  f.out->Close();
  EXPECT_GT(f.out->GetStats().samplesOut, 0u);
}

}  // namespace
}  // namespace mivo::pipeline
