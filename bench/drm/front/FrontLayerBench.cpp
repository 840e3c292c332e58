// Real-time factor of the Layer-1 front layer: around an engine that only takes the samples (the
// front layer's own cost: staging, IQ correction, level tracking, rate conversion), and with the
// production engine over the Radio Kuwait recording at its own 12001 Hz rate (CPU seconds per
// minute of signal; the established receiver needs about 1.1 s without audio decoding).
#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "common/Clock.h"
#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/service/DRMParameters.h"
#include "tools/iqfile/IqFile.h"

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
  const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  const auto path = std::filesystem::path(MIVO_TESTDATA_DIR) / kRecording;
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("recording not present");
    return;
  }
  const auto rec = mivo::iq::ReadIqFile(path.string());
  const int rate = static_cast<int>(rec.sampleRate + 0.5);
  const double minutes = static_cast<double>(rec.samples.size()) / rec.sampleRate / 60.0;
  std::vector<double> buf;
  double cpu = 0;
  for (auto _ : state) {
    mivo::FakeClock clock;
    drm::DRMParameters params;
    params.SetClock(clock);
    drm::ThreadSafeStream out;
    drm::Layer1IQToMDI l1(rate, &out, &params, clock);
    if (l1.Initialize() != drm::LayerStatus::kOk) state.SkipWithError(l1.LastError().c_str());
    const double c0 = CpuSeconds();
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    std::vector<std::uint8_t> sink(1 << 16);
    for (std::size_t pos = 0; pos < rec.samples.size(); pos += block) {
      const std::size_t n = std::min(block, rec.samples.size() - pos);
      buf.resize(2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        buf[2 * k] = rec.samples[pos + k].real() * 32768.0;
        buf[2 * k + 1] = rec.samples[pos + k].imag() * 32768.0;
      }
      l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n));
      for (int s = 0; s < 50 && l1.HasPendingInput(); ++s) l1.Process();
      clock.Advance(std::chrono::milliseconds(100));
      while (out.Available() > 0) out.Read(sink.data(), sink.size());
    }
    cpu += CpuSeconds() - c0;
  }
  state.counters["cpu_s_per_min"] = cpu / static_cast<double>(state.iterations()) / minutes;
}
BENCHMARK(BM_FrontLayerKuwaitRecording)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
