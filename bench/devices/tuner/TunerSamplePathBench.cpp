// The tuner's sample path on one core: full 8192-pair USB blocks of noise through ProcessIq,
// HXR410 (81250 Hz, medium converter) to 48 kHz and HXR420 (650000 Hz, best converter) to
// 192 kHz. "x_realtime" is seconds of input per second of processing (goals: 40 and 2.5);
// "allocs" counts heap allocations after the first passes (steady state must make none).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "devices/tuner/TunerSamplePath.h"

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

}  // namespace
