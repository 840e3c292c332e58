// The worker's AM and FM paths end to end: generated IQ pushed in blocks, the audio read back
// from the path's WAV output, the published status checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "testkit/amfm/AmFm.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/TestAudioStream.h"

namespace mivo::pipeline {
namespace {

// The workers of these tests are given no sound card (the CI case): outputs of type 1 do not
// open and fall back to discarding ones, and nothing probes this machine's audio system.

struct OptionsControl : ReceiverControl {
  StartOptions options;
  StartOptions Options() const override { return options; }
};

// Amplitude of one frequency in a real sequence (Goertzel-style projection).
double ToneAmplitude(const std::vector<double>& x, double freq, double rate) {
  double re = 0.0, im = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(k) / rate;
    re += x[k] * std::cos(w);
    im += x[k] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("mivo_amfm_" + std::to_string(::getpid()) + "_" + name)).string();
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One run of a path: the IQ pushed in blocks of the given sizes (cycled), one worker pass each.
struct PathRun {
  ReceptionState state;
  OptionsControl control;
  ReceptionProcessState process;
  std::unique_ptr<ReceiverWorker> worker;
  std::uint64_t framesBeforeStop = 0;

  PathRun(ReceptionMode mode, int rate, const std::string& wav) {
    worker = std::make_unique<ReceiverWorker>(state, control, process, drm::DrmChainOptions{});
    worker->ConfigureIqAdapter({false, false, rate, rate, true});
    worker->SetInputFormat(rate, 1);
    worker->SetAudioOutputMode(wav.empty() ? drm::PcmSink::kNull : drm::PcmSink::kWavFile);
    worker->SetAudioOutputPath(wav);
    worker->SetReceiveMode(mode);
    ReceiverWorkerProbe(*worker).StartWithoutThreads();
  }
  void Push(const amfm::Iq& iq, const std::vector<std::size_t>& blocks) {
    std::size_t at = 0;
    for (std::size_t b = 0; at < iq.size(); ++b) {
      const std::size_t n = std::min(blocks[b % blocks.size()], iq.size() - at);
      worker->PushIQ(iq.data() + at, static_cast<std::int32_t>(n));
      ReceiverWorkerProbe(*worker).RunOnePass();
      at += n;
    }
  }
  void Stop() {
    framesBeforeStop = state.amFmSampleCount.load();
    worker->Stop();
  }
};

TEST(ReceiverWorkerAmFmTest, FmStereoKeepsEachToneInItsChannelWhateverTheBlockSplit) {
  amfm::FmConfig c;
  c.sampleRate = 384000;  // decimation 2: the phase must carry across odd-sized blocks
  c.seconds = 1.5;
  c.tones = {{amfm::Channel::Left, 1000.0, 7500.0}, {amfm::Channel::Right, 3000.0, 7500.0}};
  const amfm::Iq iq = amfm::GenerateFm(c);

  const std::string a = TempPath("fm_a.wav"), b = TempPath("fm_b.wav");
  {
    PathRun r(ReceptionMode::kFm, 384000, a);
    r.state.displaysWanted.store(~0u);
    r.Push(iq, {3840});
    EXPECT_TRUE(r.state.fm.valid.load());
    EXPECT_TRUE(r.state.fm.diagnostics.Get().pilotLocked);
    EXPECT_NEAR(r.state.fm.diagnostics.Get().blend, 1.0f, 1e-3f);
    EXPECT_GT(r.state.fm.diagnostics.Get().snrDb, 20.0f);
    EXPECT_GT(r.state.levels[0].load(), 0.01f);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DisplaySamplesHeld() > 0 || r.state.iqSpectrum.Get().valid, true);
    r.Stop();
    EXPECT_NEAR(static_cast<double>(r.framesBeforeStop), 1.5 * 48000, 200.0);
    EXPECT_FALSE(r.state.fm.valid.load()) << "stop clears the FM status";
  }
  {
    PathRun r(ReceptionMode::kFm, 384000, b);
    r.Push(iq, {1001, 77, 3333, 2});
    r.Stop();
  }
  const std::string wa = Slurp(a), wb = Slurp(b);
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  ASSERT_GT(wa.size(), 44u + 4u * 48000u);
  EXPECT_TRUE(wa == wb) << "the audio depends on how the IQ was split into blocks";

  // The audio reached the file unscaled: the tones sit well inside full scale.
  const std::string back = TempPath("fm_back.wav");
  std::ofstream(back, std::ios::binary).write(wa.data(), static_cast<std::streamsize>(wa.size()));
  const iq::IqRecording rec = iq::ReadIqFile(back);
  std::filesystem::remove(back);
  std::vector<double> left, right;
  for (std::size_t k = 48000; k < rec.samples.size(); ++k) {  // after lock and blend
    left.push_back(rec.samples[k].real());
    right.push_back(rec.samples[k].imag());
  }
  const double l1 = ToneAmplitude(left, 1000, 48000), l3 = ToneAmplitude(left, 3000, 48000);
  const double r1 = ToneAmplitude(right, 1000, 48000), r3 = ToneAmplitude(right, 3000, 48000);
  EXPECT_GT(l1, 0.02);
  EXPECT_LT(l1, 0.5);
  EXPECT_GT(r3, 0.02);
  EXPECT_GT(20.0 * std::log10(l1 / r1), 40.0) << "1 kHz leaks into the right channel";
  EXPECT_GT(20.0 * std::log10(r3 / l3), 40.0) << "3 kHz leaks into the left channel";
}

// The listener's mono switch reaches the running demodulator: the two channels, apart before,
// carry the same audio once the blend has ramped down.
TEST(ReceiverWorkerAmFmTest, FmMonoSwitchWhileRunning) {
  amfm::FmConfig c;
  c.sampleRate = 384000;
  c.seconds = 3.0;
  c.tones = {{amfm::Channel::Left, 1000.0, 7500.0}};
  const amfm::Iq iq = amfm::GenerateFm(c);
  const std::string wav = TempPath("fm_mono.wav");
  {
    PathRun r(ReceptionMode::kFm, 384000, wav);
    const std::size_t half = iq.size() / 2;
    r.Push(amfm::Iq(iq.begin(), iq.begin() + static_cast<std::ptrdiff_t>(half)), {3840});
    EXPECT_NEAR(r.state.fm.diagnostics.Get().blend, 1.0f, 1e-3f);
    r.worker->SetFmStereoMode(2);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).FmStereoMode(), 2);
    r.Push(amfm::Iq(iq.begin() + static_cast<std::ptrdiff_t>(half), iq.end()), {3840});
    EXPECT_NEAR(r.state.fm.diagnostics.Get().blend, 0.0f, 1e-3f);
    r.Stop();
  }
  const iq::IqRecording rec = iq::ReadIqFile(wav);
  std::filesystem::remove(wav);
  auto channels = [&](std::size_t from, std::size_t to, std::vector<double>& l, std::vector<double>& r) {
    for (std::size_t k = from; k < std::min(to, rec.samples.size()); ++k) {
      l.push_back(rec.samples[k].real());
      r.push_back(rec.samples[k].imag());
    }
  };
  std::vector<double> l0, r0, l1, r1;
  channels(48000, 72000, l0, r0);                                    // stereo, locked
  channels(rec.samples.size() - 24000, rec.samples.size(), l1, r1);  // mono
  EXPECT_GT(20.0 * std::log10(ToneAmplitude(l0, 1000, 48000) / ToneAmplitude(r0, 1000, 48000)), 40.0);
  EXPECT_NEAR(ToneAmplitude(l1, 1000, 48000), ToneAmplitude(r1, 1000, 48000), 1e-3);
  EXPECT_GT(ToneAmplitude(r1, 1000, 48000), 0.01);
}

// The display work (the path's spectrum, the IQ spectrum and CCDF, the audio spectrum) is made
// only while someone asks for it; the audio and the path's status never depend on it.
TEST(ReceiverWorkerAmFmTest, DisplayWorkOnlyWhileWanted) {
  amfm::FmConfig c;
  c.sampleRate = 192000;
  c.seconds = 0.6;
  c.tones = {{amfm::Channel::Both, 1000.0, 20000.0}};
  const amfm::Iq iq = amfm::GenerateFm(c);
  const amfm::Iq half(iq.begin(), iq.begin() + static_cast<std::ptrdiff_t>(iq.size() / 2));
  PathRun r(ReceptionMode::kFm, 192000, "");
  r.Push(half, {1920});
  EXPECT_TRUE(r.state.fm.valid.load());
  EXPECT_GT(r.state.levels[0].load(), 0.01f);
  EXPECT_EQ(ReceiverWorkerProbe(*r.worker).DisplaySamplesHeld(), 0u);
  EXPECT_FALSE(r.state.iqSpectrum.Get().valid);
  EXPECT_TRUE(r.state.ccdf.Get().y.empty());
  EXPECT_TRUE(r.state.audioSpectrum.Get().levels.empty());
  r.state.displaysWanted.store(~0u);
  r.Push(half, {1920});
  EXPECT_TRUE(r.state.iqSpectrum.Get().valid);
  EXPECT_EQ(r.state.iqSpectrum.Get().sampleRate, 192000);  // the path's channel filter keeps the rate here
  EXPECT_FALSE(r.state.audioSpectrum.Get().levels.empty());
  r.Stop();
}

TEST(ReceiverWorkerAmFmTest, FmRunsAtAnyInputRateAndFallsBackToTheNullOutput) {
  for (const int rate : {48000, 256000, 768000}) {
    SCOPED_TRACE(rate);
    amfm::FmConfig c;
    c.sampleRate = rate;
    c.seconds = 0.3;
    c.tones = {{amfm::Channel::Both, 1000.0, 20000.0}};
    c.amplitude = 2.0;  // beyond full scale: clipped on the way to 16 bits
    const amfm::Iq iq = amfm::GenerateFm(c);
    // The WAV file cannot be made: the path goes on with the discarding output.
    PathRun r(ReceptionMode::kFm, rate, "/nonexistent-dir/fm.wav");
    r.Push(iq, {static_cast<std::size_t>(rate / 100)});
    EXPECT_TRUE(r.state.fm.valid.load());
    EXPECT_TRUE(std::isfinite(r.state.fm.diagnostics.Get().snrDb));
    r.Stop();
    EXPECT_NEAR(static_cast<double>(r.framesBeforeStop), 0.3 * 48000, 200.0);
  }
}

TEST(ReceiverWorkerAmFmTest, AmAt192kHzResamplesLocksAndAppliesPendingSettings) {
  amfm::AmConfig c;
  c.sampleRate = 192000;
  c.seconds = 2.0;
  c.carrierOffsetHz = 1000.0;
  c.tones = {{1000.0, 0.8, {}}};
  c.cnrDb = 60.0;
  const amfm::Iq iq = amfm::GenerateAm(c);
  const std::string wav = TempPath("am.wav");
  {
    PathRun r(ReceptionMode::kAm, 192000, wav);
    EXPECT_TRUE(r.state.am.active.load());
    r.worker->SetAmBandwidth(3);
    r.worker->SetAmNoiseReduction(0);
    r.worker->SetAmDetectorMode(7);  // no detector: the default one
    r.Push(iq, {1920, 777});
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).AmDetectorMode(), 1);
    EXPECT_TRUE(r.state.am.diagnostics.Get().locked);
    EXPECT_NEAR(r.state.am.diagnostics.Get().carrierOffsetHz, 1000.0f, 2.0f);
    EXPECT_NEAR(r.state.am.diagnostics.Get().modulationDepth, 80.0f, 3.0f);
    EXPECT_EQ(ReceiverWorkerProbe(*r.worker).AmNoiseReduction(), -1) << "the pending level was taken";
    r.Stop();
    EXPECT_NEAR(static_cast<double>(r.framesBeforeStop), 2.0 * 48000, 400.0);
    EXPECT_FALSE(r.state.am.active.load());
    EXPECT_EQ(r.state.am.diagnostics.Get().snrDb, 0.0f);
  }
  const iq::IqRecording rec = iq::ReadIqFile(wav);
  std::filesystem::remove(wav);
  std::vector<double> left;
  for (std::size_t k = 48000; k < rec.samples.size(); ++k) {
    left.push_back(rec.samples[k].real());
    ASSERT_EQ(rec.samples[k].real(), rec.samples[k].imag()) << "AM plays the same audio on both channels";
  }
  const double tone = ToneAmplitude(left, 1000, 48000);
  EXPECT_GT(tone, 0.02);
  EXPECT_LT(tone, 0.99) << "audio scaled before the output";
}

// The run's WAV file (output mode 2) on a disk that fills up (a file-size limit stands for it)
// and on a target that cannot be made: the run counts one failure for the page, stops writing,
// and what reached the disk is a finalised WAV within the limit.
TEST(ReceiverWorkerAmFmTest, RunFileFailureIsCountedOnceAndStopsWriting) {
  amfm::AmConfig c;
  c.sampleRate = 48000;
  c.seconds = 3.0;
  c.tones = {{1000.0, 0.5, {}}};
  const amfm::Iq iq = amfm::GenerateAm(c);
  constexpr rlim_t kLimit = 65536;  // 0.34 s of the file's 48 kHz stereo 16-bit audio
  struct Case {
    const char* what;
    std::string path;
    bool limited;
  } cases[] = {{"disk full", TempPath("full.wav"), true}, {"no such folder", "/nonexistent-dir/am.wav", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the limit fails with EFBIG instead of ending the process.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    if (k.limited) {
      const rlimit lim{kLimit, old.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    {
      PathRun r(ReceptionMode::kAm, 48000, k.path);
      r.Push(iq, {480});
      EXPECT_EQ(r.state.losses.audioFileFailures.load(), 1u) << "counted when it happens";
      r.Stop();
      EXPECT_EQ(r.state.losses.audioFileFailures.load(), 1u) << "once, and kept after the stop";
      EXPECT_NEAR(static_cast<double>(r.framesBeforeStop), 3.0 * 48000, 400.0) << "the path went on";
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    if (!k.limited) {
      EXPECT_FALSE(std::filesystem::exists(k.path));
      continue;
    }
    const std::string b = Slurp(k.path);
    std::filesystem::remove(k.path);
    ASSERT_GT(b.size(), 44u);
    EXPECT_LE(b.size(), kLimit);
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
      return v;
    };
    EXPECT_EQ(u32(40), b.size() - 44) << "the header states the data that reached the disk";
    EXPECT_EQ(u32(4), b.size() - 8);
  }
}

// What a run loses reaches its state: counted from its start (an underrun before it is not this
// run's), published with the passes and kept after the stop; a new run starts at 0.
TEST(ReceiverWorkerAmFmTest, LossesSinceTheStartReachTheState) {
  ReceptionState state;
  OptionsControl control;
  ReceptionProcessState process;
  ReceiverWorker w(state, control, process, drm::DrmChainOptions{});
  auto card = std::make_shared<SoundCard>(nullptr);
  card->CountUnderrun();
  ReceiverWorkerSettings settings;
  settings.soundCard = card;
  w.Configure(settings);
  w.ConfigureIqAdapter({false, false, 48000, 48000, true});
  w.SetInputFormat(48000, 1);
  w.SetReceiveMode(ReceptionMode::kAm);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ReceiverWorkerProbe(w).StartWithoutThreads();
    EXPECT_EQ(state.losses.audioUnderruns.load(), 0u);
    EXPECT_EQ(state.losses.inputOverflows.load(), 0u);
    EXPECT_EQ(state.losses.inputDroppedSeconds.load(), 0.0);
    card->CountUnderrun();
    card->CountUnderrun();
    // Twice the intake's capacity without a pass between: the first block is thrown away.
    const std::vector<std::complex<float>> block(ReceiverWorker::kPendingCapacity - 48000, {0.1f, 0.0f});
    w.PushIQ(block.data(), static_cast<std::int32_t>(block.size()));
    w.PushIQ(block.data(), static_cast<std::int32_t>(block.size()));
    ReceiverWorkerProbe(w).RunOnePass();
    EXPECT_EQ(state.losses.audioUnderruns.load(), 2u);
    EXPECT_EQ(state.losses.inputOverflows.load(), 1u);
    EXPECT_NEAR(state.losses.inputDroppedSeconds.load(), static_cast<double>(block.size()) / 48000, 1e-9);
    card->CountUnderrun();
    w.Stop();
    EXPECT_EQ(state.losses.audioUnderruns.load(), 3u) << "the stop publishes the last count";
    EXPECT_EQ(state.losses.inputOverflows.load(), 1u);
  }
}

TEST(ReceiverWorkerAmFmTest, ReopenMakesAnOutputWhereNoneIsLeft) {
  ReceptionState state;
  OptionsControl control;
  ReceptionProcessState process;
  ReceiverWorker w(state, control, process, drm::DrmChainOptions{});
  std::unique_ptr<AudioOutput> out;
  std::int32_t seen = 0;
  ReceiverWorkerProbe(w).ReopenAudioOutput(out, &seen);
  EXPECT_EQ(out, nullptr) << "no device change, nothing to do";
  w.NotifyAudioDeviceChanged();
  ReceiverWorkerProbe(w).ReopenAudioOutput(out, &seen);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetType(), drm::PcmSink::kNull);
}

// A recording fed as fast as the worker takes it (its own threads running): more than the
// intake holds goes through without a sample dropped, and WaitInputWorked's handshake says when
// the path has had the last of it.
TEST(ReceiverWorkerAmFmTest, FedAsFastAsItTakesEverySampleReachesThePath) {
  constexpr int kRate = 48000;
  const std::size_t total = ReceiverWorker::kPendingCapacity + 10 * kRate;
  ReceptionState state;
  OptionsControl control;
  ReceptionProcessState process;
  ReceiverWorker worker(state, control, process, drm::DrmChainOptions{});
  worker.ConfigureIqAdapter({false, false, kRate, kRate, true});
  worker.SetInputFormat(kRate, 1);
  worker.SetAudioOutputMode(drm::PcmSink::kNull);
  worker.SetReceiveMode(ReceptionMode::kAm);
  worker.Start();
  ASSERT_TRUE(worker.Running());
  const std::vector<std::complex<float>> carrier(480, {0.5f, 0.0f});
  std::size_t taken = 0;
  for (std::size_t at = 0; at < total; at += carrier.size())
    taken += worker.PushIQWaiting(carrier.data(), static_cast<std::int32_t>(std::min(carrier.size(), total - at)));
  EXPECT_TRUE(worker.WaitInputWorked(std::chrono::minutes(2)));
  EXPECT_EQ(taken, total);
  EXPECT_EQ(worker.PendingCount(), 0u);
  EXPECT_EQ(worker.PushedSamples(), total);
  EXPECT_EQ(worker.DroppedSamples(), 0u);
  EXPECT_EQ(worker.InputOverflows().Events(), 0u);
  // The path's 48 kHz output: as many frames as went in, but for its filters' delay.
  EXPECT_NEAR(static_cast<double>(state.amFmSampleCount.load()), static_cast<double>(total), 0.01 * total);
  worker.Stop();
}

}  // namespace
}  // namespace mivo::pipeline
