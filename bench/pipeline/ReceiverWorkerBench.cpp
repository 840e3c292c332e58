// CPU cost of a DRM reception through the worker: the Radio Kuwait recording at its own rate and
// resampled to 48 and 192 kHz, in 10 ms blocks with one worker pass each (as a front end and the
// worker's 10 ms pass deliver them) and in 100 ms blocks (as the decoder tool feeds its front
// layer). The chain's MDI, FAC and SDC threads run as in a reception and their CPU counts too.
// Counter "cpu_ms_per_s": CPU milliseconds per second of signal. And PushIQ on its own: one copy,
// no allocation.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <complex>
#include <map>
#include <thread>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "common/Clock.h"
#include "pipeline/ReceiverWorker.h"
#include "support/TestData.h"
#include "tools/iqfile/IqFile.h"

namespace {

using mivo::pipeline::ReceiverWorker;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const std::vector<std::complex<float>>* Recording(int rate) {
  static std::map<int, std::vector<std::complex<float>>> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return &it->second;
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) return nullptr;
  mivo::iq::IqRecording rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(rel).string());
  if (rate != 0) rec.samples = mivo::iq::ResampleIq(rec.samples, rec.sampleRate, rate);
  return &cache.emplace(rate, std::move(rec.samples)).first->second;
}

// range(0): 0 for the file's own 12001 Hz, else the resampled rate; range(1): block length in ms.
void BM_WorkerKuwait(benchmark::State& state) {
  const int asked = static_cast<int>(state.range(0));
  const auto* samples = Recording(asked);
  if (samples == nullptr) {
    state.SkipWithError("recording drm/kuwait-15110khz-12k.iq.au absent");
    return;
  }
  const int rate = asked == 0 ? 12001 : asked;
  double cpu = 0.0, signal = 0.0;
  std::int64_t fac = 0;
  for (auto _ : state) {
    mivo::pipeline::ReceptionState rs;
    mivo::pipeline::ReceiverControl control;
    mivo::pipeline::ReceptionProcessState process;
    mivo::FakeClock clock;
    ReceiverWorker w(rs, control, process, clock);
    w.ConfigureIqAdapter({false, false, rate, rate, true});
    w.SetInputFormat(rate, 1);
    w.drm_mode_request_ = 0x101;
    w.StartWithoutThreads();
    const double c0 = CpuSeconds();
    const int blockMs = static_cast<int>(state.range(1));
    const std::size_t block = static_cast<std::size_t>(rate * blockMs / 1000);
    for (std::size_t pos = 0; pos < samples->size(); pos += block) {
      const std::size_t n = std::min(block, samples->size() - pos);
      w.PushIQ(samples->data() + pos, static_cast<std::int32_t>(n));
      w.RunOnePass();
      clock.Advance(std::chrono::milliseconds(blockMs));
    }
    cpu += CpuSeconds() - c0;
    signal += static_cast<double>(samples->size()) / rate;
    fac = rs.facGoodCount.load();
    w.Stop();
  }
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / signal;
  state.counters["fac_ok"] = static_cast<double>(fac);
}
BENCHMARK(BM_WorkerKuwait)
    ->ArgsProduct({{0, 48000, 192000}, {10, 100}})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A running worker fed with noise (acquisition, the costliest Layer-1 steps) is stopped: counter
// "stop_ms_max" is the longest Stop (budget 300 ms).
void BM_StopLatency(benchmark::State& state) {
  mivo::pipeline::ReceptionState rs;
  mivo::pipeline::ReceiverControl control;
  mivo::pipeline::ReceptionProcessState process;
  ReceiverWorker w(rs, control, process);
  w.ConfigureIqAdapter({false, false, 48000, 48000, true});
  w.SetInputFormat(48000, 1);
  std::vector<std::complex<float>> noise(4800);
  std::uint32_t x = 1;
  for (auto& s : noise) {
    x = x * 1664525u + 1013904223u;
    s = {static_cast<float>(x >> 8) / 16777216.0f - 0.5f, static_cast<float>((x * 69069u) >> 8) / 16777216.0f - 0.5f};
  }
  double longest = 0.0;
  for (auto _ : state) {
    w.Start();
    for (int k = 0; k < 5; ++k) {
      w.PushIQ(noise.data(), 4800);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto t0 = std::chrono::steady_clock::now();
    w.Stop();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["stop_ms_max"] = longest;
}
BENCHMARK(BM_StopLatency)->Iterations(20)->Unit(benchmark::kMillisecond);

// 10 ms blocks at 192 kHz into the pending buffer; emptied (without a worker thread) before it
// overflows. Counter "allocs" per push must stay 0.
void BM_PushIQ(benchmark::State& state) {
  mivo::pipeline::ReceptionState rs;
  mivo::pipeline::ReceiverControl control;
  mivo::pipeline::ReceptionProcessState process;
  mivo::FakeClock clock;
  ReceiverWorker w(rs, control, process, clock);
  w.ConfigureIqAdapter({false, false, 192000, 192000, true});
  w.SetInputFormat(192000, 1);
  w.StartWithoutThreads();
  std::vector<std::complex<float>> block(1920, {0.1f, -0.1f});
  const long a0 = mivo::bench::AllocationCount();
  std::int64_t pushes = 0;
  for (auto _ : state) {
    w.PushIQ(block.data(), 1920);
    if (w.PendingCount() + 1920 > ReceiverWorker::kPendingCapacity) w.NotifyStreamRestart();
    ++pushes;
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - a0) / static_cast<double>(pushes);
  state.SetItemsProcessed(pushes * 1920);
  w.Stop();
}
BENCHMARK(BM_PushIQ);

}  // namespace
