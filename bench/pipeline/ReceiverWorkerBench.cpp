// CPU cost of a DRM reception through the worker: the Radio Kuwait recording at its own rate and
// resampled to 48 and 192 kHz, in 10 ms blocks with one worker pass each (as a front end delivers
// them) and in 100 ms blocks (as the decoder tool feeds its front
// layer). The chain's MDI, FAC and SDC threads run as in a reception and their CPU counts too.
// Counter "cpu_ms_per_s": CPU milliseconds per second of signal. And PushIQ on its own: one copy,
// no allocation; and the AM and FM paths through the worker. And the running worker (its own
// threads) fed at the pace of a real front end beside the same input fed as fast as it takes it:
// the real-time cost should stay near the batch cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <complex>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "common/Clock.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "support/TestPaths.h"
#include "testkit/amfm/AmFm.h"
#include "devices/iqfile/IqFile.h"

namespace {

using mivo::pipeline::ReceiverWorker;
using mivo::pipeline::ReceiverWorkerSettings;

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times a thread went to sleep of its own accord: each is a wakeup later.
double Sleeps(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_nvcsw);
}

const std::vector<std::complex<float>>* Recording(int rate) {
  static std::map<int, std::vector<std::complex<float>>> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return &it->second;
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  // A benchmark has no test to fail: without the shared recording it simply has nothing to run.
  const std::filesystem::path path = std::filesystem::path(MIVO_TESTDATA_DIR) / rel;
  if (!std::filesystem::exists(path)) return nullptr;
  mivo::iq::IqRecording rec = mivo::iq::ReadIqFile(path.string());
  if (rate != 0) rec.samples = mivo::iq::ResampleIq(rec.samples, rec.sampleRate, rate);
  return &cache.emplace(rate, std::move(rec.samples)).first->second;
}

// A worker on a fake clock with its owner's record, configured for IQ at rate (no threads).
struct Rig {
  explicit Rig(int rate) : w(rs, control, process, drm::DrmChainOptions{}, clock) {
    w.ConfigureIqAdapter({false, false, rate, rate, true});
    w.SetInputFormat(rate, 1);
  }
  mivo::pipeline::ReceptionState rs;
  mivo::pipeline::ReceiverControl control;
  mivo::pipeline::ReceptionProcessState process;
  mivo::FakeClock clock;
  ReceiverWorker w;
};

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
    Rig r(rate);
    ReceiverWorker& w = r.w;
    ReceiverWorkerSettings run;
    run.drmVariant = mivo::pipeline::ReceptionMode::kDrm30;
    w.Configure(run);
    mivo::pipeline::ReceiverWorkerProbe(w).StartWithoutThreads();
    const double c0 = CpuSeconds();
    const int blockMs = static_cast<int>(state.range(1));
    const std::size_t block = static_cast<std::size_t>(rate * blockMs / 1000);
    for (std::size_t pos = 0; pos < samples->size(); pos += block) {
      const std::size_t n = std::min(block, samples->size() - pos);
      w.PushIQ(samples->data() + pos, static_cast<std::int32_t>(n));
      mivo::pipeline::ReceiverWorkerProbe(w).RunOnePass();
      r.clock.Advance(std::chrono::milliseconds(blockMs));
    }
    cpu += CpuSeconds() - c0;
    signal += static_cast<double>(samples->size()) / rate;
    fac = r.rs.counts.facGoodCount.load();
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
  ReceiverWorker w(rs, control, process, drm::DrmChainOptions{});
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
  ReceiverWorker w(rs, control, process, drm::DrmChainOptions{}, clock);
  w.ConfigureIqAdapter({false, false, 192000, 192000, true});
  w.SetInputFormat(192000, 1);
  mivo::pipeline::ReceiverWorkerProbe(w).StartWithoutThreads();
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

// A broadcast of known content at the given rate: AM, a 1 kHz tone; FM, 1 kHz left and 3 kHz
// right; both at 40 dB carrier to noise.
std::vector<std::complex<float>> AmFmSignal(bool am, int rate, double seconds) {
  if (am) {
    mivo::amfm::AmConfig c;
    c.sampleRate = rate;
    c.seconds = seconds;
    c.tones = {{1000.0, 0.8, {}}};
    c.cnrDb = 40.0;
    return mivo::amfm::GenerateAm(c);
  }
  mivo::amfm::FmConfig c;
  c.sampleRate = rate;
  c.seconds = seconds;
  c.tones = {{mivo::amfm::Channel::Left, 1000.0, 30000.0}, {mivo::amfm::Channel::Right, 3000.0, 30000.0}};
  c.cnrDb = 40.0;
  return mivo::amfm::GenerateFm(c);
}

// The AM and FM paths through the worker: 2 s of generated broadcast signal in 10 ms blocks, one
// pass each (the Layer-1 stage idle beside them). range(0): 1 AM, 2 FM; range(1): input rate.
// Counters "cpu_ms_per_s" and "allocs_per_block" over the second half (steady state; the spectrum
// snapshots the worker publishes allocate, the path itself should not).
void BM_WorkerAmFm(benchmark::State& state) {
  const bool am = state.range(0) == 1;
  const int rate = static_cast<int>(state.range(1));
  const std::vector<std::complex<float>> iq = AmFmSignal(am, rate, 2.0);
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  double cpu = 0.0, signal = 0.0, allocs = 0.0, blocks = 0.0;
  for (auto _ : state) {
    Rig r(rate);
    ReceiverWorker& w = r.w;
    w.SetReceiveMode(am ? mivo::pipeline::ReceptionMode::kAm : mivo::pipeline::ReceptionMode::kFm);
    mivo::pipeline::ReceiverWorkerProbe(w).StartWithoutThreads();
    double c0 = 0.0;
    long a0 = 0;
    for (std::size_t pos = 0; pos < iq.size(); pos += block) {
      if (pos >= iq.size() / 2 && c0 == 0.0) {
        c0 = CpuSeconds();
        a0 = mivo::bench::AllocationCount();
      }
      const std::size_t n = std::min(block, iq.size() - pos);
      w.PushIQ(iq.data() + pos, static_cast<std::int32_t>(n));
      mivo::pipeline::ReceiverWorkerProbe(w).RunOnePass();
      r.clock.Advance(std::chrono::milliseconds(10));
      if (c0 != 0.0) blocks += 1.0;
    }
    cpu += CpuSeconds() - c0;
    allocs += static_cast<double>(mivo::bench::AllocationCount() - a0);
    signal += 0.5 * static_cast<double>(iq.size()) / rate;
    w.Stop();
  }
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / signal;
  state.counters["allocs_per_block"] = allocs / std::max(blocks, 1.0);
}
BENCHMARK(BM_WorkerAmFm)
    ->Args({1, 48000})->Args({1, 192000})->Args({2, 192000})->Args({2, 2400000})
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The running worker, as a reception runs it: 10 ms blocks at the signal's own pace (range(2) 1)
// or as fast as the worker takes them (0: a batch run, PushIQWaiting, woken by the data). range(0): 0 DRM (Radio Kuwait, 20 s), 1 AM, 2 FM; range(1): the input rate.
// Counter "cpu_ms_per_s" is the CPU per second of signal of every thread of the worker and the
// chain: the process's without the feeding thread, which stands for the front end
// ("feeder_ms_per_s": its waking at the signal's pace costs about as much as the AM path itself
// on a virtual machine). Counter "wakeups_per_s": the times those threads went to sleep, per
// second of signal. At real-time pace each sleep costs a wakeup and a working set to bring back
// into the cache: that, not more instructions, is what the paced run costs beyond the batch run.
// On the development virtual machine a thread's wakeup cost it about 50 us of CPU, and work on
// data last touched before a 50 ms sleep 1.6 to 2.2 times its cost with the data in the cache;
// the DRM front layer, a few symbols a pass, took a quarter to two fifths more CPU in passes a
// tenth of a second apart than in a batch run.
// Less CPU than this in 100 ms is the threads idling (a reception's idle passes and cycles cost
// about 2 ms a second), more is work still being done.
constexpr double kSettledCpuSeconds = 0.002;

void BM_WorkerPaced(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const bool paced = state.range(2) == 1;
  std::vector<std::complex<float>> iq;
  if (kind == 0) {
    const auto* rec = Recording(rate == 12001 ? 0 : rate);
    if (rec == nullptr) {
      state.SkipWithError("recording drm/kuwait-15110khz-12k.iq.au absent");
      return;
    }
    iq.assign(rec->begin(), rec->begin() + static_cast<std::ptrdiff_t>(std::min(rec->size(), static_cast<std::size_t>(20 * rate))));
  } else {
    iq = AmFmSignal(kind == 1, rate, 5.0);
  }
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  double cpu = 0.0, feeder = 0.0, signal = 0.0, sleeps = 0.0;
  for (auto _ : state) {
    mivo::pipeline::ReceptionState rs;
    mivo::pipeline::ReceiverControl control;
    mivo::pipeline::ReceptionProcessState process;
    ReceiverWorker w(rs, control, process, drm::DrmChainOptions{});
    w.SetParameters(std::make_shared<drm::DRMParameters>());
    w.ConfigureIqAdapter({false, false, rate, rate, true});
    w.SetInputFormat(rate, 1);
    if (kind == 1) w.SetReceiveMode(mivo::pipeline::ReceptionMode::kAm);
    if (kind == 2) w.SetReceiveMode(mivo::pipeline::ReceptionMode::kFm);
    w.Start();
    const double c0 = CpuSeconds(), f0 = CpuSeconds(RUSAGE_THREAD);
    const double s0 = Sleeps(RUSAGE_SELF) - Sleeps(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t pos = 0; pos < iq.size(); pos += block) {
      if (paced) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(1e6 * static_cast<double>(pos) / rate)));
      }
      const std::size_t n = std::min(block, iq.size() - pos);
      if (paced)
        w.PushIQ(iq.data() + pos, static_cast<std::int32_t>(n));
      else
        w.PushIQWaiting(iq.data() + pos, static_cast<std::int32_t>(n));
    }
    w.WaitInputWorked(std::chrono::seconds(60));
    // The last pass took the input but may still be working it off, with the chain's threads
    // behind it: in a batch run that is up to a second of the signal (a fifth of the AM and FM
    // inputs). The count ends once the threads have had 100 ms without more than idle work.
    for (double last = CpuSeconds() - CpuSeconds(RUSAGE_THREAD);;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double now = CpuSeconds() - CpuSeconds(RUSAGE_THREAD);
      if (now - last < kSettledCpuSeconds) break;
      last = now;
    }
    const double f = CpuSeconds(RUSAGE_THREAD) - f0;
    cpu += CpuSeconds() - c0 - f;
    sleeps += Sleeps(RUSAGE_SELF) - Sleeps(RUSAGE_THREAD) - s0;
    feeder += f;
    signal += static_cast<double>(iq.size()) / rate;
    w.Stop();
  }
  state.counters["cpu_ms_per_s"] = 1000.0 * cpu / signal;
  state.counters["feeder_ms_per_s"] = 1000.0 * feeder / signal;
  state.counters["wakeups_per_s"] = sleeps / signal;
}
BENCHMARK(BM_WorkerPaced)
    ->ArgsProduct({{1}, {48000}, {1, 0}})
    ->ArgsProduct({{2}, {192000, 256000}, {1, 0}})
    ->ArgsProduct({{0}, {12001}, {1, 0}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The live path against the batch drive in one run: Radio Kuwait (20 s) through the worker driven
// by hand, one pass per 100 ms block as the decoder tool feeds its front layer, and through the
// running worker (its own threads) fed in 10 ms blocks as fast as it takes them (PushIQWaiting,
// WaitInputWorked), as mivo-rx --speed 0 feeds it. range(0): the input rate. Counters
// "cpu_ratio" and "wall_ratio": live over batch (CPU of the whole process, the chain's threads
// settled; wall until the last input is through Layer 1). Before the live path was woken by
// data it slept 100 ms between passes and its feeder polled every millisecond.
void BM_WorkerLiveOverBatch(benchmark::State& state) {
  const int asked = static_cast<int>(state.range(0));
  const auto* rec = Recording(asked);
  if (rec == nullptr) {
    state.SkipWithError("recording drm/kuwait-15110khz-12k.iq.au absent");
    return;
  }
  const int rate = asked == 0 ? 12001 : asked;
  const std::vector<std::complex<float>> iq(rec->begin(), rec->begin() + static_cast<std::ptrdiff_t>(std::min(rec->size(), static_cast<std::size_t>(20 * rate))));
  auto settle = [] {
    for (double last = CpuSeconds();;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double now = CpuSeconds();
      if (now - last < kSettledCpuSeconds) return;
      last = now;
    }
  };
  double batchCpu = 0.0, batchWall = 0.0, liveCpu = 0.0, liveWall = 0.0, signal = 0.0;
  for (auto _ : state) {
    {
      Rig r(rate);
      mivo::pipeline::ReceiverWorkerProbe(r.w).StartWithoutThreads();
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      const std::size_t block = static_cast<std::size_t>(rate / 10);
      for (std::size_t pos = 0; pos < iq.size(); pos += block) {
        r.w.PushIQ(iq.data() + pos, static_cast<std::int32_t>(std::min(block, iq.size() - pos)));
        mivo::pipeline::ReceiverWorkerProbe(r.w).RunOnePass();
        r.clock.Advance(std::chrono::milliseconds(100));
      }
      batchWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      settle();
      batchCpu += CpuSeconds() - c0;
      r.w.Stop();
    }
    {
      mivo::pipeline::ReceptionState rs;
      mivo::pipeline::ReceiverControl control;
      mivo::pipeline::ReceptionProcessState process;
      ReceiverWorker w(rs, control, process, drm::DrmChainOptions{});
      w.ConfigureIqAdapter({false, false, rate, rate, true});
      w.SetInputFormat(rate, 1);
      w.Start();
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      const std::size_t block = static_cast<std::size_t>(rate / 100);
      for (std::size_t pos = 0; pos < iq.size(); pos += block)
        w.PushIQWaiting(iq.data() + pos, static_cast<std::int32_t>(std::min(block, iq.size() - pos)));
      w.WaitInputWorked(std::chrono::seconds(60));
      liveWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      settle();
      liveCpu += CpuSeconds() - c0;
      w.Stop();
    }
    signal += static_cast<double>(iq.size()) / rate;
  }
  state.counters["batch_cpu_ms_per_s"] = 1000.0 * batchCpu / signal;
  state.counters["live_cpu_ms_per_s"] = 1000.0 * liveCpu / signal;
  state.counters["cpu_ratio"] = liveCpu / std::max(batchCpu, 1e-9);
  state.counters["wall_ratio"] = liveWall / std::max(batchWall, 1e-9);
}
BENCHMARK(BM_WorkerLiveOverBatch)->Arg(0)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
