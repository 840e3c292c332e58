// Harmonic transposer: hbe_process per frame of one channel at kx 16 (three orders up to band 60,
// target 130 us per 32-slot frame) and kx 32 (order 2 only), without and with the cross products
// of a transmitted pitch, and a 64-slot frame of a 4:1 stream (16-band core bank). Counters report
// the state's size and the heap and per-thread allocations after the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/aac/dec_runtime.h"
#include "codec/usac/hbe_transposer.h"

namespace {

mivo::aac::SbrBandTables Tables(const std::vector<int>& low, const std::vector<int>& high) {
  mivo::aac::SbrBandTables t{};
  t.n_low = static_cast<int32_t>(low.size()) - 1;
  t.n_high = static_cast<int32_t>(high.size()) - 1;
  for (size_t i = 0; i < low.size(); ++i) t.f_low[i] = static_cast<uint8_t>(low[i]);
  for (size_t i = 0; i < high.size(); ++i) t.f_high[i] = static_cast<uint8_t>(high[i]);
  return t;
}

// range(0): 0 = kx 16, 1 = kx 32, 2 = 4:1 with 64 slots; range(1): sbrPitchInBins (0 = none).
void BM_HbeProcessFrame(benchmark::State& state) {
  mivo::aac::SbrBandTables t;
  int slots = 32, bands = 32, usb = 64;
  switch (state.range(0)) {
    case 0:
      t = Tables({16, 19, 22, 26, 30, 35, 40, 46, 53, 60}, {16, 19, 22, 26, 30, 35, 40, 46, 53, 60, 64});
      break;
    case 1:
      t = Tables({32, 36, 40, 44, 48, 52, 56, 60, 64}, {32, 34, 36, 38, 40, 42, 44, 46, 48, 52, 56, 60, 64});
      break;
    default:
      t = Tables({10, 15, 21, 28, 36, 46}, {10, 12, 15, 18, 21, 24, 28, 32, 36, 41, 46});
      slots = 64;
      bands = 16;
      usb = 46;
      break;
  }
  auto st = std::make_unique<HbeState>();
  std::memset(static_cast<void*>(st.get()), 0, sizeof(HbeState));
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1000.0);
  constexpr int kFrames = 8;
  std::vector<double> in_re(kFrames * 64 * 64, 0.0), in_im(kFrames * 64 * 64, 0.0);
  for (int f = 0; f < kFrames; ++f) {
    for (int s = 0; s < slots; ++s) {
      for (int m = 0; m < t.f_low[0]; ++m) {
        in_re[(f * 64 + s) * 64 + m] = g(rng);
        in_im[(f * 64 + s) * 64 + m] = g(rng);
      }
    }
  }
  std::vector<double> out_re(64 * 64), out_im(64 * 64);
  const double pitch = state.range(1) / (bands == 16 ? 24.0 : 12.0);
  int f = 0;
  auto call = [&] {
    st->pitch = pitch;
    int32_t n = 0;
    hbe_process(st.get(), &t, bands, &in_re[f * 64 * 64], &in_im[f * 64 * 64], slots, usb, out_re.data(),
                out_im.data(), &n);
    f = (f + 1) % kFrames;
    return n;
  };
  for (int i = 0; i < 4; ++i) call();
  const long allocs0 = mivo::bench::AllocationCount();
  const uint64_t blocks0 = dec_alloc_live_blocks();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.counters["dec_blocks_after_first"] = static_cast<double>(dec_alloc_live_blocks() - blocks0);
  state.counters["state_bytes"] = static_cast<double>(sizeof(HbeState));
}
BENCHMARK(BM_HbeProcessFrame)
    ->Args({0, 0})
    ->Args({0, 40})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 40})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
