// The tuner's sample path on one core: full 8192-pair USB blocks of noise through ProcessIq,
// HXR410 (81250 Hz, medium converter) to 48 kHz and HXR420 (650000 Hz, best converter) to
// 192 kHz. "x_realtime" is seconds of input per second of processing (goals: 40 and 2.5);
// "allocs" counts heap allocations after the first passes (steady state must make none).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "devices/tuner/TunerSamplePath.h"
#include "devices/tuner/VelmoraSDR.h"

namespace {

void RunPath(benchmark::State& state, std::uint32_t nativeRate, bool best, std::uint32_t outRate) {
  constexpr std::size_t kBlock = 8192;
  std::vector<std::int16_t> block(2 * kBlock);
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 3000);
  for (auto& w : block) w = static_cast<std::int16_t>(g(rng));
  mivo::TunerSamplePath path(nativeRate, best);
  path.SetOutputRate(outRate);
  std::size_t out = 0;
  path.Start([&out](const std::complex<float>* s, std::size_t n, std::uint64_t) {
    benchmark::DoNotOptimize(s);
    out += n;
    return 0;
  });
  for (int i = 0; i < 4; ++i) path.Process(block.data(), kBlock);
  const long allocs = mivo::bench::AllocationCount();
  for (auto _ : state) path.Process(block.data(), kBlock);
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kBlock) / nativeRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TunerHxr410To48k(benchmark::State& state) { RunPath(state, 81250, false, 48000); }
void BM_TunerHxr420To192k(benchmark::State& state) { RunPath(state, 650000, true, 192000); }
BENCHMARK(BM_TunerHxr410To48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunerHxr420To192k)->Unit(benchmark::kMillisecond);

// The driver's entry point as the stream threads call it: one 32768-byte USB block (bytes, as
// the transfers deliver them) of an HXR410 into ProcessIq.
void BM_TunerDriverProcessIqHxr410(benchmark::State& state) {
  constexpr std::size_t kBlock = 8192;
  std::vector<std::uint8_t> bytes(4 * kBlock);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(0, 255);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(u(rng));
  mivo::VelmoraSDR tuner;
  mivo::TunerDeviceInfo info;
  info.product_id = mivo::VelmoraSDR::kProductHxr410;
  if (!tuner.OpenControl(info) || !tuner.SamplePath()->Start([](const std::complex<float>* s, std::size_t, std::uint64_t) {
        benchmark::DoNotOptimize(s);
        return 0;
      })) {
    state.SkipWithError("no sample path");
    return;
  }
  for (int i = 0; i < 4; ++i) tuner.ProcessIq(bytes.data(), kBlock);
  const long allocs = mivo::bench::AllocationCount();
  for (auto _ : state) tuner.ProcessIq(bytes.data(), kBlock);
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kBlock) / 81250.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunerDriverProcessIqHxr410)->Unit(benchmark::kMillisecond);

}  // namespace
