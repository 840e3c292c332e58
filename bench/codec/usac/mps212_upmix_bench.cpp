// MPEG Surround 2-1-2 upmix: the engine per slot with one parameter set (target within 1.5 us per
// slot), and the SBR core's MPS entries per 32-slot frame without SBR data, plain (target 110 us)
// and with a residual over all bands (target 130 us). Counters report the engine's size and heap
// allocations after the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/mps212_sbr_rig.h"
#include "codec/usac/mps212_sbr_upmix.h"

namespace {

// Times one engine call per iteration, so the reported time is per slot and compares directly with
// the per-slot target. Parameters and noise are set up once, outside the timed loop.
void BM_UpmixProcessSlot(benchmark::State& state) {
  auto e = std::make_unique<UpmixEngine>();
  upmix_init(e.get(), 28, 32);
  e->params.set_count = 1;
  // Slot indices run from 0 to 31, so the single set sits on the last slot of the 32-slot frame.
  e->params.position[0] = 31;
  for (int b = 0; b < 32; ++b) {
    // Cycles through -3 to 3 so that neighbouring bands differ: band 6 gets 3, band 7 is back at
    // -3.
    e->params.cld[0][b] = (b % 7) - 3.0;
    e->params.icc[0][b] = 0.6;
  }
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  std::vector<double> re(32 * 64), im(32 * 64);
  for (size_t i = 0; i < re.size(); ++i) {
    re[i] = g(rng);
    im[i] = g(rng);
  }
  const double zero[32] = {};
  double out[4][64];
  // Two passes over the 32 slots come before the allocation snapshot, so anything allocated by the
  // first calls is not counted.
  for (int t = 0; t < 64; ++t) {
    upmix_process_plain(e.get(), &re[64 * (t % 32)], &im[64 * (t % 32)], zero, zero, out[0], out[1], out[2], out[3]);
  }
  const long allocs0 = mivo::bench::AllocationCount();
  int t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(upmix_process_plain(e.get(), &re[64 * t], &im[64 * t], zero, zero, out[0], out[1],
                                                 out[2], out[3]));
    // Wrapping at 32 keeps the slot inside the buffers: slot 31 starts at 64 * 31 = 1984 and ends
    // at 2047, the last element.
    t = (t + 1) % 32;
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.counters["engine_bytes"] = static_cast<double>(sizeof(UpmixEngine));
}
BENCHMARK(BM_UpmixProcessSlot);

void BM_SbrMpsFrame(benchmark::State& state) {
  const bool residual = state.range(0) != 0;
  mps212_rig::Rig rig;
  if (rig.init_result != DecResult::kOk) state.SkipWithError("sbr_init failed");
  mivo::aac::SbrDecoder* sbr = rig.sbr.get();
  UpmixTool* tool = rig.tool.get();
  tool->staging.set_count = 2;
  // The two sets sit on the last slot of each half of the 32-slot frame.
  tool->staging.position[0] = 15;
  tool->staging.position[1] = 31;
  for (int s = 0; s < 2; ++s) {
    for (int b = 0; b < 32; ++b) {
      // The second set is the first raised by 1, so the values change within the frame: band 6 has
      // -1, then 0.
      tool->staging.cld[s][b] = (b % 5) - 2.0 + s;
      tool->staging.icc[s][b] = 0.7;
    }
  }
  std::mt19937 rng(2);
  std::normal_distribution<double> g(0.0, 1000.0);
  std::vector<double> in(1024), res(1024), o0(2048), o1(2048);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = g(rng);
    // Drawn even for the plain run, so both arguments get identical core input.
    res[i] = 0.3 * g(rng);
  }
  const double zero[32] = {};
  auto call = [&] {
    return residual ? sbr_process_mps_residual(sbr, in.data(), res.data(), nullptr, zero, zero, 28, 28,
                                               nullptr, o0.data(), o1.data())
                    : sbr_process_mps(sbr, in.data(), nullptr, zero, zero, 28, o0.data(), o1.data());
  };
  for (int i = 0; i < 2; ++i)
    if (call() != DecResult::kOk) state.SkipWithError("MPS entry failed");
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.counters["tool_bytes"] = static_cast<double>(sizeof(UpmixTool));
}
BENCHMARK(BM_SbrMpsFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
