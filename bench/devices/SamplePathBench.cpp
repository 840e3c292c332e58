// The front ends' sample paths on one core: the RTL-SDR conversion, quarter-rate shift and both
// decimating stages (1920000 -> 192000 Hz), the SDRplay stage pair (2304000 -> 192000 Hz) and the
// SDRplay path with its int16 conversion and rotation.
// "x_realtime" is seconds of signal per second of processing; "allocs" counts heap allocations
// after the first block (steady state must make none).
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "devices/FirDecimator.h"
#include "devices/RtlSdrSamplePath.h"
#include "devices/sdrplay/SdrplaySamplePath.h"

namespace {

void BM_RtlSdrSamplePath(benchmark::State& state) {
  std::vector<std::uint8_t> buf(mivo::RtlSdrSamplePath::kBufferBytes);
  std::mt19937 rng(1);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  mivo::RtlSdrSamplePath path;
  path.Process(buf.data(), buf.size());
  const long allocs = mivo::bench::AllocationCount();
  std::size_t out = 0;
  for (auto _ : state) {
    const auto y = path.Process(buf.data(), buf.size());
    benchmark::DoNotOptimize(y.data());
    out += y.size();
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  // 65536 pairs at 1920000 Hz per buffer.
  state.counters["x_realtime"] = benchmark::Counter(65536.0 / 1920000.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["out_per_in"] = static_cast<double>(out) / (65536.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RtlSdrSamplePath)->Unit(benchmark::kMillisecond);

void BM_SdrplayStagePair(benchmark::State& state) {
  // The SDRplay driver's two stages, fed blocks of 2016 samples at 2304000 Hz.
  constexpr std::size_t kBlock = 2016;
  mivo::FirDecimator s1({2304000, 100000, 476000, 4, 70}), s2({576000, 85000, 107000, 3, 60});
  s1.Reserve(kBlock);
  std::vector<std::complex<float>> in(kBlock), mid(s1.MaxOutput(kBlock)), out;
  s2.Reserve(mid.size());
  out.resize(s2.MaxOutput(mid.size()));
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0, 0.1f);
  for (auto& x : in) x = {g(rng), g(rng)};
  const long allocs = mivo::bench::AllocationCount();
  for (auto _ : state) {
    const std::size_t n1 = s1.Process(in, mid);
    const std::size_t n2 = s2.Process({mid.data(), n1}, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(n2);
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kBlock) / 2304000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SdrplayStagePair)->Unit(benchmark::kMicrosecond);

void BM_SdrplaySamplePath(benchmark::State& state) {
  // The whole stream callback's work: int16 conversion, quarter-rate rotation (LO below, the
  // costlier index) and both stages, in the API's blocks of 2016 samples.
  constexpr std::size_t kBlock = 2016;
  std::vector<std::int16_t> xi(kBlock), xq(kBlock);
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 3000);
  for (std::size_t k = 0; k < kBlock; ++k) {
    xi[k] = static_cast<std::int16_t>(g(rng));
    xq[k] = static_cast<std::int16_t>(g(rng));
  }
  mivo::SdrplaySamplePath path;
  path.Process(xi.data(), xq.data(), kBlock, -1);
  const long allocs = mivo::bench::AllocationCount();
  std::size_t out = 0;
  for (auto _ : state) {
    const auto y = path.Process(xi.data(), xq.data(), kBlock, -1);
    benchmark::DoNotOptimize(y.data());
    out += y.size();
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kBlock) / 2304000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["out_per_in"] = static_cast<double>(out) / (static_cast<double>(kBlock) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SdrplaySamplePath)->Unit(benchmark::kMicrosecond);

}  // namespace
