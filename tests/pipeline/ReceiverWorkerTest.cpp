#include "common/Sanitizers.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/AudioOutputFactory.h"
#include "support/AudioDoubles.h"
#include "support/DiagnosticsOnStderr.h"
#include "support/WaitFor.h"
#include "testkit/TestAudioStream.h"

namespace mivo::pipeline {
namespace {

// The workers of these tests are given no sound card (the CI case): outputs of type 1 do not
// open and fall back to discarding ones, and nothing probes this machine's audio system.

using namespace std::chrono_literals;

// A Stop waits for the Layer-1 step in progress; the tests check that it returns (a hang fails
// them), and the benchmark measures how long it takes.

// One worker with its owner's record; a fake clock unless the test runs the threads.
struct Rig {
  explicit Rig(bool fakeClock = true) {
    worker = std::make_unique<ReceiverWorker>(state, control, process, drm::test::FakeChain(),
                                              fakeClock ? static_cast<mivo::Clock&>(clock) : mivo::Clock::System());
    worker->ConfigureIqAdapter({false, false, 48000, 48000, true});
    worker->SetInputFormat(48000, 1);
  }
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  mivo::FakeClock clock;
  std::unique_ptr<ReceiverWorker> worker;
};

std::vector<std::complex<float>> Noise(std::size_t n, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<std::complex<float>> v(n);
  for (auto& s : v) s = {g(rng), g(rng)};
  return v;
}

TEST(ReceiverWorkerTest, PendingBufferKeepsNewestSamplesOnOverflow) {
  Rig r;
  std::vector<std::complex<float>> big(ReceiverWorker::kPendingCapacity + 5, {0.1f, 0.0f});
  r.worker->PushIQ(big.data(), 100);
  EXPECT_EQ(r.worker->PendingCount(), 0u) << "accepted before Start";
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  ASSERT_TRUE(r.worker->Running());
  r.worker->PushIQ(nullptr, 10);
  r.worker->PushIQ(big.data(), 0);
  r.worker->PushIQ(big.data(), -5);
  EXPECT_EQ(r.worker->PendingCount(), 0u);
  // A block that exactly fills the free space is taken whole.
  r.worker->PushIQ(big.data(), static_cast<std::int32_t>(ReceiverWorker::kPendingCapacity - 10));
  r.worker->PushIQ(big.data(), 10);
  EXPECT_EQ(r.worker->PendingCount(), ReceiverWorker::kPendingCapacity);
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).DiscontinuityPending());
  EXPECT_EQ(r.worker->DroppedSamples(), 0u);
  // One more: everything pending goes.
  r.worker->PushIQ(big.data(), 1);
  EXPECT_EQ(r.worker->PendingCount(), 1u);
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).DiscontinuityPending());
  EXPECT_EQ(r.worker->DroppedSamples(), ReceiverWorker::kPendingCapacity);
  // A block larger than the buffer keeps its newest samples.
  r.worker->PushIQ(big.data(), static_cast<std::int32_t>(big.size()));
  EXPECT_EQ(r.worker->PendingCount(), ReceiverWorker::kPendingCapacity);
  EXPECT_EQ(r.worker->DroppedSamples(), ReceiverWorker::kPendingCapacity + 1 + 5);
  r.worker->NotifyStreamRestart();
  EXPECT_EQ(r.worker->PendingCount(), 0u);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).DiscontinuityPending());
  r.worker->Stop();
  r.worker->PushIQ(big.data(), 10);
  EXPECT_EQ(r.worker->PendingCount(), 0u);
  EXPECT_EQ(r.state.statusText.Get(), "Stopped");
}

// A pause of the input over 1.5 s is a gap Layer 1 acquires afresh after, unless the owner says
// its pauses lose nothing (a recording fed as fast as the worker takes it).
TEST(ReceiverWorkerTest, InputPausesAreGapsUnlessTheOwnerSaysOtherwise) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  for (const bool gaps : {true, false}) {
    SCOPED_TRACE(gaps);
    Rig r;
    ReceiverWorkerSettings settings;
    settings.inputPausesAreGaps = gaps;
    r.worker->Configure(settings);
    ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
    const auto block = Noise(4800, 0.1f, 1);
    testing::internal::CaptureStderr();
    r.worker->PushIQ(block.data(), 4800);
    ReceiverWorkerProbe(*r.worker).RunOnePass();
    r.clock.Advance(2s);
    r.worker->PushIQ(block.data(), 4800);
    ReceiverWorkerProbe(*r.worker).RunOnePass();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("GAP-RESYNC") != std::string::npos, gaps) << err;
    r.worker->Stop();
  }
}

TEST(ReceiverWorkerTest, IqLevelInDbfs) {
  Rig r;
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::complex<float> sample;
    double db;
  };
  for (const Case& c : {Case{{0.0f, 0.0f}, -100.0}, Case{{1.0f, 0.0f}, 0.0}, Case{{0.0f, 3.0f}, 0.0},
                        Case{{0.1f, 0.0f}, -20.0}, Case{{nan, nan}, -100.0}}) {
    std::vector<std::complex<float>> block(480, c.sample);
    r.worker->PushIQ(block.data(), 480);
    ReceiverWorkerProbe(*r.worker).RunOnePass();
    EXPECT_NEAR(r.state.level.load(), c.db, 1e-3) << c.sample;
  }
}

TEST(ReceiverWorkerTest, RetuneAppliedOnce300msAfterTheLastNotice) {
  Rig r;
  r.worker->NotifyRetune(3);
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).RetuneRequested()) << "only while running";
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  r.state.snrDb.store(12.0);
  r.state.merDb.store(9.0);
  r.state.levels[3].store(0.5f);
  r.state.statusWords[1].store(1);
  r.worker->NotifyRetune(2);
  EXPECT_EQ(r.state.snrDb.load(), 0.0);
  EXPECT_EQ(r.state.merDb.load(), 0.0);
  EXPECT_EQ(r.state.levels[3].load(), 0.0f);
  EXPECT_EQ(r.state.statusWords[1].load(), 0);
  r.clock.Advance(200ms);
  r.worker->NotifyRetune(4);
  r.clock.Advance(299ms);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).RetuneRequested());
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).OccupancyHint(), -1);
  r.clock.Advance(1ms);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).RetuneRequested());
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).OccupancyHint(), 4);
  // A resynchronisation only leaves the hint.
  r.worker->NotifyRetune(-2);
  r.clock.Advance(300ms);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).RetuneRequested());
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).OccupancyHint(), 4);
  // Above the presets: a retune without one; below -1: a resynchronisation only.
  struct Case {
    int value, hint;
  };
  for (const Case& c : {Case{6, -1}, Case{3, 3}, Case{-100, 3}, Case{std::numeric_limits<int>::max(), -1},
                        Case{std::numeric_limits<int>::min(), -1}}) {
    r.worker->NotifyRetune(c.value);
    r.clock.Advance(300ms);
    ReceiverWorkerProbe(*r.worker).RunOnePass();
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).OccupancyHint(), c.hint) << c.value;
  }
  r.worker->Stop();
}

TEST(ReceiverWorkerTest, SettersClampAndRaiseTheirFlags) {
  Rig r;
  struct Case {
    int in, stored;
  };
  int gen = ReceiverWorkerProbe(*r.worker).AudioSettingsGeneration();
  for (const Case& c : {Case{-5, 0}, Case{250, 100}, Case{40, 40}}) {
    r.worker->SetVolume(c.in);
    EXPECT_EQ(r.worker->Volume(), c.stored);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).AudioSettingsGeneration(), ++gen);
  }
  r.worker->SetMuted(true);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).AudioSettingsGeneration(), ++gen);
  for (const Case& c : {Case{7, 3}, Case{-1, 0}, Case{2, 2}}) {
    r.worker->SetAmNoiseReduction(c.in);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).AmNoiseReduction(), c.stored);
  }
  r.worker->RequestReceiveMode(ReceptionMode::kDrm);
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).ModeSwitchRequested());
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).ServiceChanged());
  r.worker->SelectService(2);  // no parameters yet: only the flag
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).ServiceChanged());
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).GetAudioOutputSpec().type, 0);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).GetAudioOutputSpec().device, NullAudioOutput::kHeardNowhere);
  r.worker->SetAudioOutputMode(drm::PcmSink::kSoundCard);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).GetAudioOutputSpec().device, ":100");
}

struct SoundCardControl : ReceiverControl {
  bool soundCard = false;
  StartOptions Options() const override {
    StartOptions o;
    o.soundCard = soundCard;
    return o;
  }
};

TEST(ReceiverWorkerTest, AmFmOutputsFollowSettingsAndDeviceChanges) {
  ReceptionState state;
  SoundCardControl control;
  ReceptionProcessState process;
  ReceiverWorker w(state, control, process, drm::test::FakeChain());
  auto out = MakeAudioOutput(drm::PcmSink::kWavFile, nullptr);
  std::int32_t applied = -1;
  w.SetVolume(30);
  ReceiverWorkerProbe(w).ApplyAudioSettings(out.get(), &applied);
  EXPECT_EQ(out->GetVolume(), 30);
  EXPECT_EQ(applied, ReceiverWorkerProbe(w).AudioSettingsGeneration());
  out->SetVolume(7);  // nothing new: left alone
  ReceiverWorkerProbe(w).ApplyAudioSettings(out.get(), &applied);
  EXPECT_EQ(out->GetVolume(), 7);
  ReceiverWorkerProbe(w).ApplyAudioSettings(nullptr, &applied);

  std::int32_t seen = 0;
  ReceiverWorkerProbe(w).ReopenAudioOutput(out, &seen);
  AudioOutput* before = out.get();
  w.NotifyAudioDeviceChanged();
  ReceiverWorkerProbe(w).ReopenAudioOutput(out, &seen);  // sound card off: only the generation is taken
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(out.get(), before);
  control.soundCard = true;
  w.NotifyAudioDeviceChanged();
  ReceiverWorkerProbe(w).ReopenAudioOutput(out, &seen);
  EXPECT_EQ(seen, 2);
  // Reopened on the sound card (which this build backs with the discarding output).
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetType(), drm::PcmSink::kNull);
}

TEST(ReceiverWorkerTest, ModeSwitchTearsDownAndRebuildsTheChain) {
  Rig r;
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  ASSERT_TRUE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  r.worker->RequestReceiveMode(ReceptionMode::kAm);
  ASSERT_TRUE(ReceiverWorkerProbe(*r.worker).ModeSwitchRequested());
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_EQ(r.worker->CurrentMode(), ReceptionMode::kAm);
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).HasLayer1());
  // AM input goes to the AM path, not to Layer 1: it is drained all the same.
  auto noise = Noise(4800, 0.1f, 1);
  r.worker->PushIQ(noise.data(), 4800);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_EQ(r.worker->PendingCount(), 0u);
  r.worker->RequestReceiveMode(ReceptionMode::kDrm);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_EQ(r.worker->CurrentMode(), ReceptionMode::kDrm);
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  EXPECT_TRUE(ReceiverWorkerProbe(*r.worker).HasLayer1());
  r.worker->Stop();
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).HasLayer1());
}

struct FakeTuner : TunerHandle {
  std::uint32_t rate = 48000;
  int sets = 0;
  std::uint32_t OutputRate() const override { return rate; }
  void SetOutputRate(std::uint32_t hz) override {
    rate = hz;
    ++sets;
  }
};

struct TunerControl : ReceiverControl {
  FakeTuner tuner;
  double khz = 15110.0;
  StartOptions Options() const override {
    StartOptions o;
    o.sourceIsTuner = true;
    o.frequencyKhz = khz;
    return o;
  }
  TunerHandle* Tuner() override { return &tuner; }
};

// The device rate follows the mode: 48 kHz for AM and DRM30, 192 kHz for FM and for any mode at a
// DRM+ frequency; back in DRM the Layer-1 stage is rebuilt when the device rate differs from the
// one it was built for.
TEST(ReceiverWorkerTest, ModeSwitchSetsTheTunerRate) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  ReceptionState state;
  TunerControl control;
  ReceptionProcessState process;
  mivo::FakeClock clock;
  ReceiverWorker w(state, control, process, drm::test::FakeChain(), clock);
  w.ConfigureIqAdapter({false, false, 48000, 48000, true});
  w.SetInputFormat(48000, 1);
  ReceiverWorkerProbe(w).StartWithoutThreads();
  testing::internal::CaptureStderr();
  w.RequestReceiveMode(ReceptionMode::kAm);
  ReceiverWorkerProbe(w).RunOnePass();
  EXPECT_EQ(control.tuner.sets, 0);
  w.RequestReceiveMode(ReceptionMode::kFm);
  ReceiverWorkerProbe(w).RunOnePass();
  EXPECT_EQ(control.tuner.rate, 192000u);
  w.RequestReceiveMode(ReceptionMode::kDrm);
  ReceiverWorkerProbe(w).RunOnePass();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ReceiverWorker] Mode switch: device output rate 48000 \xE2\x86\x92 192000 Hz"), std::string::npos);
  // Back at the 48 kHz the stage was built for: only the chain behind it is rebuilt.
  EXPECT_EQ(err.find("Rate changed"), std::string::npos) << err;
  EXPECT_NE(err.find("DRM pipeline rebuilt after mode switch"), std::string::npos) << err;
  EXPECT_EQ(control.tuner.rate, 48000u);
  EXPECT_EQ(control.tuner.sets, 2);
  EXPECT_TRUE(ReceiverWorkerProbe(w).HasLayer1());
  EXPECT_TRUE(ReceiverWorkerProbe(w).PipelineBuilt());
  // At a DRM+ frequency the device runs at 192 kHz (in AM too); back in DRM the stage built for
  // 48 kHz is rebuilt even though this last switch itself changed no rate.
  control.khz = 95000.0;
  w.RequestReceiveMode(ReceptionMode::kAm);
  ReceiverWorkerProbe(w).RunOnePass();
  EXPECT_EQ(control.tuner.rate, 192000u);
  testing::internal::CaptureStderr();
  w.RequestReceiveMode(ReceptionMode::kDrm);
  ReceiverWorkerProbe(w).RunOnePass();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rebuilding Layer1 @ 192000 Hz"), std::string::npos);
  EXPECT_EQ(control.tuner.rate, 192000u);
  EXPECT_TRUE(ReceiverWorkerProbe(w).HasLayer1());
  w.Stop();
}

TEST(ReceiverWorkerTest, FailedLayer1StartRunsNoThreadAndStopStillClears) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  Rig r;
  r.state.statusText.Set("status.starting");
  ReceiverWorkerSettings run;
  run.drmVariant = ReceptionMode::kDrmPlus;  // mode E needs more than 48 kHz
  r.worker->Configure(run);
  testing::internal::CaptureStderr();
  r.worker->Start();
  EXPECT_FALSE(r.worker->Running());
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  EXPECT_NE(r.state.statusText.Get().find("Layer1 init failed: 4"), std::string::npos) << r.state.statusText.Get();
  std::vector<std::complex<float>> block(480);
  r.worker->PushIQ(block.data(), 480);
  EXPECT_EQ(r.worker->PendingCount(), 0u);
  r.state.statusWords[0].store(1);
  r.worker->Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ReceiverWorker] Layer1 init failed: 4"), std::string::npos);
  EXPECT_EQ(r.state.statusText.Get(), "Stopped");
  EXPECT_EQ(r.state.statusWords[0].load(), 0);
}

TEST(ReceiverWorkerTest, FailedLayer1StartKeepsAmRunning) {
  Rig r(false);
  ReceiverWorkerSettings run;
  run.drmVariant = ReceptionMode::kDrmPlus;
  r.worker->Configure(run);
  r.worker->SetReceiveMode(ReceptionMode::kAm);
  r.worker->Start();
  EXPECT_TRUE(r.worker->Running());
  EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).HasLayer1());
  r.worker->Stop();
}

// The owner's chain flags: MDI input makes the FAC layer apply its blocks, the IQ swap reaches
// the adapter (over the owner's pass-through record), both for the next start.
TEST(ReceiverWorkerTest, ChainFlagsReachTheirStages) {
  for (const bool mdi : {false, true}) {
    Rig r;
    r.worker->SetMdiInputMode(mdi);
    ReceiverWorkerSettings run;
    run.iqSwap = mdi;
    r.worker->Configure(run);
    r.worker->ConfigureIqAdapter({false, false, 48000, 48000, true});
    ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
    ASSERT_TRUE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).FacLayerMdiInput(), mdi);
    ASSERT_NE(ReceiverWorkerProbe(*r.worker).IqAdapter(), nullptr);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).IqAdapter()->GetConfig().swap_iq, mdi);
    r.worker->Stop();
  }
}

TEST(ReceiverWorkerTest, DeviceLogRingCountsLostLines) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  Rig r;
  r.worker->PushDeviceLog(nullptr);
  const std::string longLine(300, 'x');
  r.worker->PushDeviceLog(longLine.c_str());
  for (int i = 1; i < 65; ++i) r.worker->PushDeviceLog(("line " + std::to_string(i)).c_str());
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DeviceLogLinesLost(), 1u);
  testing::internal::CaptureStderr();
  ReceiverWorkerProbe(*r.worker).FlushDeviceLog();
  ReceiverWorkerProbe(*r.worker).FlushDeviceLog();  // nothing pending: nothing printed
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(std::string(256, 'x')), std::string::npos);
  EXPECT_EQ(err.find("[device] " + std::string(255, 'x') + "\n[device] line 1\n"), 0u);
  EXPECT_NE(err.find("line 63\n[RP2040]"), std::string::npos);
  EXPECT_NE(err.find(" 1 "), std::string::npos);
  EXPECT_EQ(err.find("line 64"), std::string::npos);
}

TEST(ReceiverWorkerTest, DisplayPathHoldsAtMost8192AndOverridesTheDrmSpectrum) {
  Rig r;
  r.state.displaysWanted.store(~0u);
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  // The DRM tap publishes its first spectrum at once.
  auto noise = Noise(4096, 0.1f, 2);
  r.worker->PushIQ(noise.data(), 4096);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  ASSERT_TRUE(r.state.iqSpectrum.Get().valid);
  EXPECT_EQ(r.state.iqSpectrum.Get().sampleRate, 48000);
  r.state.iqSpectrum.Clear();

  auto display = Noise(10000, 0.1f, 3);
  ReceiverWorkerProbe(*r.worker).PushDisplaySamples(display.data(), 10000, 24000);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DisplaySamplesHeld(), 10000u);
  ReceiverWorkerProbe(*r.worker).PushDisplaySamples(display.data(), 1, 24000);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DisplaySamplesHeld(), 8192u);
  ReceiverWorkerProbe(*r.worker).UpdateIqSpectrum();
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DisplaySamplesHeld(), 0u);
  EXPECT_EQ(r.state.iqSpectrum.Get().sampleRate, 24000);
  // While the display path is active the DRM tap computes but does not publish.
  r.state.iqSpectrum.Clear();
  r.clock.Advance(200ms);
  r.worker->PushIQ(noise.data(), 4096);
  ReceiverWorkerProbe(*r.worker).RunOnePass();
  EXPECT_FALSE(r.state.iqSpectrum.Get().valid);
  ReceiverWorkerProbe(*r.worker).ResetSpectrumTap();
  r.clock.Advance(200ms);
  // The DRM tap fills at most once per 0.1 s of signal: the next tap starts 4800 samples after
  // the last one, so two more blocks complete it.
  for (int i = 0; i < 2; ++i) {
    r.worker->PushIQ(noise.data(), 4096);
    ReceiverWorkerProbe(*r.worker).RunOnePass();
  }
  EXPECT_EQ(r.state.iqSpectrum.Get().sampleRate, 48000);
  r.worker->Stop();
}

TEST(ReceiverWorkerTest, StallSpecNeedsTwoPositiveNumbers) {
  for (const char* off : {static_cast<const char*>(nullptr), "", "0,5", "5", "abc", "5,0", "-1,3", "-1,2", "5,", ",3",
                          "5,3x", "+5,3", "5 ,3"}) {
    const StallSpec s = ParseStallSpec(off);
    EXPECT_EQ(s.stallMs, 0) << (off ? off : "null");
    EXPECT_EQ(s.periodS, 0);
  }
  const StallSpec s = ParseStallSpec("20,3");
  EXPECT_EQ(s.stallMs, 20);
  EXPECT_EQ(s.periodS, 3);
}

// Start, feed and Stop a hundred times while another thread calls every setter, retunes and
// asks for mode switches at random; every Stop must return promptly. One worker serves all runs
// (a restart begins from the cleared state), so the chain's buffers are mapped once.
TEST(ReceiverWorkerTest, HundredRunsWithConcurrentRequests) {
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  ReceiverWorker w(state, control, process, drm::test::FakeChain());
  w.ConfigureIqAdapter({false, false, 48000, 48000, true});
  w.SetInputFormat(48000, 1);
  const auto noise = Noise(480, 0.2f, 4);
  std::atomic<bool> done{false};
  std::thread ui([&] {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 17), value(-300, 300);
    while (!done.load()) {
      const int v = value(rng);
      switch (pick(rng)) {
        case 0: w.SetVolume(v); break;
        case 1: w.SetMuted(v > 0); break;
        case 2: w.SetPlayingService(v % 5); break;
        case 3: w.SelectService(v % 5); break;
        case 4: w.SetOccupancyHint(v % 7); break;
        case 5: w.SetDcCorrectionMode(v % 5); break;
        case 6: w.SetIqImbalanceMode(v % 5); break;
        case 7: w.SetAmBandwidth(v % 5); break;
        case 8: w.SetAmNoiseReduction(v); break;
        case 9: w.NotifyRetune(v % 8); break;
        case 10: {
          constexpr ReceptionMode kKinds[] = {ReceptionMode::kDrm, ReceptionMode::kAm, ReceptionMode::kFm};
          w.RequestReceiveMode(kKinds[(v + 300) % 3]);
          break;
        }
        case 11: w.SetAudioOutputMode((v & 1) != 0 ? drm::PcmSink::kSoundCard : drm::PcmSink::kNull); break;
        case 12: w.SetAudioOutputPath("x.wav"); break;
        case 13: w.NotifyStreamRestart(); break;
        case 14: w.PushDeviceLog("device line"); break;
        case 15: w.SetInputFormat(48000, v & 1); break;
        case 16: w.SetParameters(std::make_shared<drm::DRMParameters>()); break;
        default: w.SetReceiveMode(ReceptionMode::kDrm); break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int run = 0; run < 100; ++run) {
    w.Start();
    for (int b = 0; b < 3; ++b) {
      w.PushIQ(noise.data(), 480);
      std::this_thread::sleep_for(2ms);
    }
    mivo::test::ExpectReturns("Stop", [&] { w.Stop(); });
    EXPECT_FALSE(w.Running());
  }
  done.store(true);
  ui.join();
}

TEST(ReceiverWorkerTest, StopDuringModeSwitches) {
  Rig r(false);
  const auto noise = Noise(4800, 0.2f, 5);
  for (int i = 0; i < 5; ++i) {
    r.worker->Start();
    r.worker->PushIQ(noise.data(), 4800);
    r.worker->RequestReceiveMode(ReceptionMode::kFm);
    std::this_thread::sleep_for(std::chrono::milliseconds(12 + i));
    r.worker->RequestReceiveMode(ReceptionMode::kDrm);
    mivo::test::ExpectReturns("Stop", [&] { r.worker->Stop(); });
    EXPECT_FALSE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
  }
}


// The supervisor's decoders, with scripted codec modules and recording outputs: a service on
// each of the four streams.
class ReceiverWorkerAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drm::test::RecordingPcmSink::Reset();
    drm::test::FourAudioServices(*params);
  }
  // Outputs still owned by a decoder.
  static std::vector<std::shared_ptr<drm::test::PlayedAudio>> Live() {
    std::vector<std::shared_ptr<drm::test::PlayedAudio>> v;
    for (auto& p : drm::test::RecordingPcmSink::Made())
      if (p->alive.load()) v.push_back(p);
    return v;
  }
  std::shared_ptr<drm::DRMParameters> params = std::make_shared<drm::DRMParameters>();
};

TEST_F(ReceiverWorkerAudioTest, VolumeAndMuteReachEveryDecoderOutput) {
  Rig r;
  r.worker->SetParameters(params);
  r.worker->SetVolume(40);
  r.worker->SetMuted(true);
  ReceiverWorkerProbe(*r.worker).StartWithoutThreads();
  ReceiverWorkerProbe(*r.worker).StartAudioDecoder(0, false, 0);
  ReceiverWorkerProbe(*r.worker).StartAudioDecoder(2, true, 2);
  ASSERT_EQ(Live().size(), 2u);
  for (const auto& p : Live()) {
    EXPECT_EQ(p->volume.load(), 40);
    EXPECT_TRUE(p->muted.load());
  }
  r.worker->SetVolume(70);
  r.worker->SetMuted(false);
  for (const auto& p : Live()) {
    EXPECT_EQ(p->volume.load(), 70);
    EXPECT_FALSE(p->muted.load());
  }
  const auto before = drm::test::RecordingPcmSink::Made();
  r.worker->Stop();
  EXPECT_TRUE(Live().empty());
  r.worker->SetVolume(10);  // no decoder left: the old outputs keep what they had
  for (const auto& p : before) EXPECT_EQ(p->volume.load(), 70);
}

// Setters on a UI thread while decoders are inserted (the worker's passes reading their levels) and
// deleted by the teardown: every output alive once the setters are done holds the worker's values,
// also one that the supervisor is making or replacing right then, and none is reached after its
// decoder is gone (TSan and ASan see to that).
TEST_F(ReceiverWorkerAudioTest, SettersRaceDecoderInsertionAndTeardown) {
  Rig r(false);
  r.worker->SetParameters(params);
  auto setters = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(-20, 120);
    for (int i = 0; i < 300; ++i) {
      if (i % 4 == 0) r.worker->SetMuted(v(rng) > 50);
      else r.worker->SetVolume(v(rng));
    }
  };
  for (int run = 0; run < 10; ++run) {
    r.worker->Start();
    ASSERT_TRUE(ReceiverWorkerProbe(*r.worker).PipelineBuilt());
    std::thread ui(setters, 2 * run + 1);
    for (int s = 0; s < 4; ++s) {
      ReceiverWorkerProbe(*r.worker).SetStreamSlot(s, s);
      ReceiverWorkerProbe(*r.worker).StartAudioDecoder(s, s == run % 4, s);
    }
    ui.join();
    for (const auto& p : Live()) {
      EXPECT_EQ(p->volume.load(), r.worker->Volume());
      EXPECT_EQ(p->muted.load(), r.worker->Muted());
    }
    // The supervisor's thread may be swapping the heard stream's output right now (one output
    // short or one over for a moment): one output per decoder once it is done.
    EXPECT_TRUE(mivo::test::WaitFor([&] { return Live().size() == 4u; })) << Live().size() << " outputs";
    std::thread ui2(setters, 2 * run + 2);
    r.worker->Stop();
    ui2.join();
    EXPECT_TRUE(Live().empty());
  }
}

}  // namespace
}  // namespace mivo::pipeline
