// Real-time factor of the Layer-1 front layer: around an engine that only takes the samples (the
// front layer's own cost: staging, IQ correction, level tracking, rate conversion), and with the
// production engine over the Radio Kuwait recording at its own 12001 Hz rate (CPU seconds per
// minute of signal; the established receiver needs about 1.1 s without audio decoding), the
// whole chain to PCM over the same recording, and the input stage's complex path for a 12 kHz
// input against the real path it replaced; and mode E at 192 kHz from the own transmitter.
#include "bench/support/AllocationCounter.h"
#include <benchmark/benchmark.h>


#include <chrono>
#include <complex>
#include <ctime>
#include <filesystem>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/SampleRateConverter.h"
#include "drm/rx/l1/InputStage.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/ThreadSafeStream.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace {

// Takes every sample; at a device rate it converts them to 48 kHz with the decimator it was
// given, as the engine does, so the figure includes the conversion.
class NullEngine : public drm::Layer1Engine {
 public:
  NullEngine(int rate, drm::rx::IqRateConverter* decimator) : rate_(rate), decimator_(decimator) {}
  void start(std::int64_t) override {}
  void process(std::int64_t, drm::rx::Layer1Output& out) override { out = {}; }
  const drm::rx::Layer1Status& status() const override { return st_; }
  std::size_t pushIq(const double* iq, std::size_t pairs) override {
    benchmark::DoNotOptimize(iq);
    if (decimator_ != nullptr) {
      const double ratio = 48000.0 / rate_;
      const std::size_t cap = static_cast<std::size_t>(static_cast<double>(pairs) * ratio) + 256;
      in_.assign(iq, iq + 2 * pairs);
      out_.resize(2 * cap);
      benchmark::DoNotOptimize(decimator_->Process(in_.data(), pairs, ratio, out_.data(), cap));
    }
    return pairs;
  }
  bool isReady() const override { return false; }
  std::int64_t bufferedSamples() const override { return 0; }
  std::int64_t freeInputSpace() const override { return 262144; }
  std::int64_t unconsumedSamples() const override { return 0; }
  std::int64_t flushInput(std::int64_t) override { return 0; }
  void requestRestart(std::int64_t) override {}
  void restartWithOccupancyHint(std::int64_t, std::int32_t) override {}
  void setSlipDetection(bool) override {}

 private:
  int rate_;
  drm::rx::IqRateConverter* decimator_;
  std::vector<float> in_, out_;
  drm::rx::Layer1Status st_;
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The Radio Kuwait recording (12001 Hz, HE-AAC v2), read before any clock starts; empty, with
// the benchmark skipped, when the test data is not there.
mivo::iq::IqRecording KuwaitRecording(benchmark::State& state) {
  const auto path = std::filesystem::path(MIVO_TESTDATA_DIR) / "drm/kuwait-15110khz-12k.iq.au";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("recording not present");
    return {};
  }
  return mivo::iq::ReadIqFile(path.string());
}

// Samples pos .. pos + n - 1 of the recording into the front layer and the steps they need, as
// drm-decode feeds it.
void FeedBlock(drm::Layer1IQToMDI& l1, std::span<const std::complex<float>> samples, std::size_t pos, std::size_t n,
               std::vector<double>& buf) {
  buf.resize(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    buf[2 * k] = samples[pos + k].real() * 32768.0;
    buf[2 * k + 1] = samples[pos + k].imag() * 32768.0;
  }
  if (l1.GetFreeInputSpace() < static_cast<std::int32_t>(n)) l1.ResetInput();
  l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n));
  for (int s = 0; s < 50 && l1.HasPendingInput(); ++s) l1.Process();
}

// One pass of the samples through the front layer and the production engine in 100 ms blocks, as
// drm-decode runs it: the CPU seconds it took and the MDI bytes it put out (0 and an error in
// the state where the layer does not start).
struct FrontLayerRun {
  double cpu = 0;
  std::uint64_t bytes = 0;
};
FrontLayerRun RunFrontLayer(benchmark::State& state, std::span<const std::complex<float>> samples, int rate) {
  mivo::FakeClock clock;
  drm::DRMParameters params;
  params.SetClock(clock);
  drm::ThreadSafeStream out;
  drm::Layer1IQToMDI l1(rate, &out, &params, clock);
  if (l1.Initialize() != drm::LayerStatus::kOk) {
    state.SkipWithError(l1.LastError().c_str());
    return {};
  }
  std::vector<double> buf;
  std::vector<std::uint8_t> sink(1 << 16);
  FrontLayerRun run;
  const double c0 = CpuSeconds();
  const std::size_t block = static_cast<std::size_t>(rate / 10);
  for (std::size_t pos = 0; pos < samples.size(); pos += block) {
    FeedBlock(l1, samples, pos, std::min(block, samples.size() - pos), buf);
    clock.Advance(std::chrono::milliseconds(100));
    while (out.Available() > 0) run.bytes += out.Read(sink.data(), sink.size());
  }
  run.cpu = CpuSeconds() - c0;
  return run;
}

// One second of noise per iteration in 100 ms blocks; counter "rtf" = signal seconds per CPU second.
void BM_FrontLayerStubEngine(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool correct = state.range(1) != 0;
  mivo::FakeClock clock;
  drm::DRMParameters params;
  drm::ThreadSafeStream out;
  drm::Layer1IQToMDI l1(rate, &out, &params, clock);
  l1.SetEngineFactory([rate](const drm::rx::Layer1Config&, drm::Layer1ReceiverHost*, drm::rx::IqRateConverter* dec,
                             drm::rx::IqRateConverter*) { return std::make_unique<NullEngine>(rate, dec); });
  if (correct) {
    l1.SetDcCorrectionMode(drm::kCorrectionAutoDynamic);
    l1.SetIqImbalanceMode(drm::kCorrectionOn);
  }
  if (l1.Initialize() != drm::LayerStatus::kOk) state.SkipWithError(l1.LastError().c_str());
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 3000.0);
  const int block = rate / 10;
  std::vector<double> iq(2 * static_cast<std::size_t>(block));
  for (auto& v : iq) v = g(rng);
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      l1.WriteIq(iq.data(), 2 * block);
      l1.Process();
      clock.Advance(std::chrono::milliseconds(100));
    }
  }
  state.SetItemsProcessed(state.iterations() * rate);
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontLayerStubEngine)
    ->ArgsProduct({{12001, 48000, 192000}, {0, 1}})
    ->ArgNames({"rate", "correct"})
    ->Unit(benchmark::kMillisecond);

// The whole recording through the front layer and the production engine, as drm-decode runs it.
void BM_FrontLayerKuwaitRecording(benchmark::State& state) {
  const auto rec = KuwaitRecording(state);
  if (rec.samples.empty()) return;
  const int rate = static_cast<int>(rec.sampleRate + 0.5);
  const double minutes = static_cast<double>(rec.samples.size()) / rec.sampleRate / 60.0;
  double cpu = 0;
  for (auto _ : state) cpu += RunFrontLayer(state, rec.samples, rate).cpu;
  state.counters["cpu_s_per_min"] = cpu / static_cast<double>(state.iterations()) / minutes;
}
BENCHMARK(BM_FrontLayerKuwaitRecording)->Unit(benchmark::kMillisecond)->Iterations(2);

// Mode E (DRM+) at 192 kHz through the front layer and the production engine, as drm-decode runs
// it once the mode is known: 60 s of the own transmitter's 16-QAM signal through the channel
// simulator at 30 dB, fed in 100 ms blocks (the signal made before the clock starts). Counters:
// "rtf" (seconds of signal per CPU second, the goal 60 or more), "cpu_s_per_min", and
// "mdi_bytes" (what the front layer put out: the frames were decoded).
void BM_FrontLayerModeE(benchmark::State& state) {
  constexpr int kRate = 192000;
  static const std::vector<std::complex<float>> iq = [] {
    drm::testtx::TxConfig cfg;
    cfg.mode = 4;
    cfg.occupancy = 0;
    cfg.mscQam = 16;
    cfg.sdcQam = 4;
    cfg.sampleRate = kRate;
    drm::testtx::Transmitter tx(cfg);
    const std::vector<std::complex<float>> s = tx.Superframes(150);
    drm::testtx::ChannelConfig ch;
    ch.sampleRate = kRate;
    ch.snrDb = 30;
    ch.noiseBandwidthHz = tx.BandwidthHz();
    return drm::testtx::ChannelSim(ch).Process(s);
  }();
  const double seconds = static_cast<double>(iq.size()) / kRate;
  double cpu = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const FrontLayerRun run = RunFrontLayer(state, iq, kRate);
    cpu += run.cpu;
    bytes += run.bytes;
  }
  const double perRun = cpu / static_cast<double>(state.iterations());
  state.counters["rtf"] = perRun > 0 ? seconds / perRun : 0.0;
  state.counters["cpu_s_per_min"] = perRun / (seconds / 60.0);
  state.counters["mdi_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrontLayerModeE)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole DRM30 receive chain on the recording: front layer and engine, MDI demultiplexing,
// the HE-AAC v2 audio decoder to PCM (into a null output), on their threads as the receiver
// runs them. "cpu_s_per_min" is the CPU time of the whole process (every thread) per minute of
// signal, the goal 0.69 of what the chain of commit 1c134e37 takes on the same machine (0.35 s
// where that took 0.51 s); "audio_frames" says that the audio really was decoded;
// "allocs_per_block" counts the heap allocations of all threads per 100 ms block once 10 s of
// signal have passed, "heap_mib" the heap the chain holds at the end.
// Whether the parameters describe an audio service on stream 0 yet.
bool AudioOnStreamZero(drm::DRMParameters& params) {
  drm::ParamsLock lock(&params);
  for (const drm::ServiceSlot& s : params.services)
    if (s.HasService() && !s.isDataService && s.audio.streamId == 0) return true;
  return false;
}

void BM_WholeChainKuwaitRecording(benchmark::State& state) {
  const auto rec = KuwaitRecording(state);
  if (rec.samples.empty()) return;
  const int rate = static_cast<int>(rec.sampleRate + 0.5);
  const double minutes = static_cast<double>(rec.samples.size()) / rec.sampleRate / 60.0;
  const drm::DrmChainBuilder builder(mivo::pipeline::PlayingChainOptions(nullptr));
  double cpu = 0, heapMiB = 0;
  std::uint64_t frames = 0;
  long steadyAllocs = 0;
  std::size_t steadyBlocks = 1;
  std::vector<double> buf;
  for (auto _ : state) {
    const long heapBefore = mivo::bench::HeapBytes();
    const double c0 = CpuSeconds();
    mivo::FakeClock clock;
    drm::DRMParameters params;
    params.SetClock(clock);
    drm::ThreadSafeStream mdi, fac, sdc;
    std::array<std::unique_ptr<drm::ThreadSafeStream>, 4> msc;
    std::array<drm::ThreadSafeStream*, 4> mscPtr{};
    for (std::size_t s = 0; s < 4; ++s) {
      msc[s] = std::make_unique<drm::ThreadSafeStream>(4u << 20);
      mscPtr[s] = msc[s].get();
    }
    drm::Layer1IQToMDI l1(rate, &mdi, &params, clock);
    if (l1.Initialize() != drm::LayerStatus::kOk) {
      state.SkipWithError(l1.LastError().c_str());
      return;
    }
    drm::MdiProcessor processor(&mdi, &fac, &sdc, mscPtr);
    std::thread mdiThread([&processor] { processor.Run(); });
    std::unique_ptr<drm::Layer4AudioDecoder> audio;
    std::vector<std::uint8_t> junk(4096);
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    // The first block boundary at or after 10 s (the rate is not a multiple of ten blocks).
    const std::size_t steadyFrom = (static_cast<std::size_t>(rate) * 10 + block - 1) / block * block;
    long allocsAtSteady = 0;
    for (std::size_t pos = 0; pos < rec.samples.size(); pos += block) {
      if (pos == steadyFrom) {
        allocsAtSteady = mivo::bench::AllocationCount();
        mivo::bench::TraceAllocations(true);
      }
      FeedBlock(l1, rec.samples, pos, std::min(block, rec.samples.size() - pos), buf);
      clock.Advance(std::chrono::milliseconds(100));
      // The front layer applies FAC and SDC itself; the processor's copies go.
      while (fac.Available() > 0) fac.Read(junk.data(), std::min<std::uint64_t>(junk.size(), fac.Available()));
      while (sdc.Available() > 0) sdc.Read(junk.data(), std::min<std::uint64_t>(junk.size(), sdc.Available()));
      if (!audio && AudioOnStreamZero(params)) {
        audio = builder.MakeAudioDecoder(msc[0].get(), &params, 0);
        audio->ResetAudioOutput(mivo::pipeline::AudioOutput::kNull, "");
        if (audio->Initialize() != drm::LayerStatus::kOk) {
          state.SkipWithError("audio decoder did not start");
          break;
        }
        audio->StartThread();
      }
    }
    steadyAllocs = mivo::bench::AllocationCount() - allocsAtSteady;
    mivo::bench::TraceAllocations(false);
    steadyBlocks = (rec.samples.size() - steadyFrom) / block;
    heapMiB = static_cast<double>(mivo::bench::HeapBytes() - heapBefore) / (1024.0 * 1024.0);
    mdi.Finish();
    mdiThread.join();
    for (auto& m : msc) m->Finish();
    if (audio) {
      audio->JoinThread();
      audio->StopThread();
      frames = audio->GoodFrames();
    }
    cpu += CpuSeconds() - c0;
  }
  state.counters["cpu_s_per_min"] = cpu / static_cast<double>(state.iterations()) / minutes;
  state.counters["audio_frames"] = static_cast<double>(frames);
  state.counters["allocs_per_block"] = static_cast<double>(steadyAllocs) / static_cast<double>(std::max<std::size_t>(steadyBlocks, 1));
  state.counters["heap_mib"] = heapMiB;
}
BENCHMARK(BM_WholeChainKuwaitRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

// The DRM30 input stage for a 12 kHz complex input, as a ratio in one run: the complex path
// (one conversion to 48 kHz with the sample-rate correction, rotation, frequency acquisition and
// mixer on the complex signal, single precision up to the mixer) against the real path the same
// input took before (conversion to 48 kHz, then the 48 kHz input's rotation, Hilbert converter,
// fractional resampler and mixer in double precision), both tracking (carrier known), in turns
// of one second of noise in 100 ms blocks. "complex_ms_per_s" and "real_ms_per_s" are CPU
// milliseconds per second of signal, "ratio" the first over the second.
class InputStageRun {
 public:
  explicit InputStageRun(int rate, drm::rx::IqRateConverter* converter) : in_(Config(rate), converter, nullptr) {
    in_.configureDrm30(1280, 1024, true);
    in_.keepCarrier();
    f_.found = true;
    f_.coarse = f_.carrier = 0.1251;
    st_.sampleRateOffsetHz = 0.3;
  }
  void feed(const double* iq, std::size_t pairs) {
    in_.push(iq, pairs, st_);
    while (in_.run(1024, false, true, st_, f_)) {
    }
    auto& ring = in_.symbolRing();
    benchmark::DoNotOptimize(ring.data());
    ring.consume(ring.size());
  }

 private:
  static drm::rx::Layer1Config Config(int rate) {
    drm::rx::Layer1Config c;
    c.inputSampleRate = rate;
    c.allowModeE = false;
    return c;
  }
  drm::rx::InputStage in_;
  drm::rx::CarrierFrequency f_;
  drm::rx::Layer1Status st_;
};

void BM_InputStageComplexVsReal12k(benchmark::State& state) {
  constexpr int kRate = 12000, kBlock = kRate / 10;
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1000.0);
  std::vector<double> iq(2 * kRate);
  for (double& v : iq) v = g(rng);
  drm::SampleRateConverter complexConverter("decimator"), realConverter("decimator");
  InputStageRun complexPath(kRate, &complexConverter);
  InputStageRun realPath(48000, nullptr);
  std::vector<float> in(2 * kBlock), out(2 * (4 * kBlock + 256));
  std::vector<double> up(out.size());
  double complexCpu = 0, realCpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    for (int b = 0; b < 10; ++b) complexPath.feed(iq.data() + 2 * b * kBlock, kBlock);
    complexCpu += CpuSeconds() - c0;
    c0 = CpuSeconds();
    for (int b = 0; b < 10; ++b) {
      for (int k = 0; k < 2 * kBlock; ++k) in[k] = static_cast<float>(iq[2 * b * kBlock + k]);
      const std::size_t n = realConverter.Process(in.data(), kBlock, 4.0, out.data(), out.size() / 2);
      for (std::size_t k = 0; k < 2 * n; ++k) up[k] = out[k];
      realPath.feed(up.data(), n);
    }
    realCpu += CpuSeconds() - c0;
  }
  const double seconds = static_cast<double>(state.iterations());
  state.counters["complex_ms_per_s"] = 1000.0 * complexCpu / seconds;
  state.counters["real_ms_per_s"] = 1000.0 * realCpu / seconds;
  state.counters["ratio"] = realCpu > 0 ? complexCpu / realCpu : 0.0;
}
BENCHMARK(BM_InputStageComplexVsReal12k)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
