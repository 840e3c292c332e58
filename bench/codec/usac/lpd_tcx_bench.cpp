// TCX decoding of one LPD superframe (ccfl 1024): spectral preparation (noise filling, shaping,
// gain) plus block synthesis (inverse transform, windowing, overlap-add) and the overlap buffer's
// read and advance, for one TCX80 block and for four TCX20 blocks; and the channel state's load
// plus store around a frame. The "allocs" counter reports heap allocations after the warm-up
// call, which must be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx.h"
#include "codec/usac/usac_lpd_api.h"

namespace {

constexpr int32_t kCcfl = 1024;

std::unique_ptr<LpdChannelStream> Frame(int32_t mode) {
  std::unique_ptr<LpdChannelStream> s(new LpdChannelStream{});
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> q(-6, 6);
  const int32_t span = mode == 3 ? 4 : mode;
  const int32_t lg = lpd_tcx_length(mode, kCcfl);
  for (int32_t k = 0; k < 4; k += span) {
    for (int32_t j = k; j < k + span; ++j) s->mod[j] = mode;
    s->tcx_lg[k] = lg;
    s->tcx_global_gain[k] = 70;
    s->tcx_noise_factor[k] = 3;
    // Lines thin out towards the top, as a coded spectrum's do; the rest is noise-filled.
    for (int32_t i = 0; i < lg; ++i) s->tcx_spectrum[k][i] = (i < lg / 3 || i % 5 == 0) && i < 3 * lg / 4 ? q(rng) : 0;
  }
  s->core_mode_last = 1;
  return s;
}

void BM_TcxSuperframe(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  const auto s = Frame(mode);
  int32_t lsf[5][16];
  for (int32_t j = 0; j < 5; ++j) {
    std::memcpy(lsf[j], lpd_lsf_default(), sizeof(lsf[j]));
    lsf[j][3] += 40 * j;
  }
  std::unique_ptr<LpdChannelState> rec(new LpdChannelState);
  lpd_state_init(rec.get());
  lpd_state_load(rec.get());
  lpd_ola_reset(rec.get(), kCcfl);
  uint32_t seed = 0x3039;
  std::vector<int32_t> out(kCcfl);
  const auto run = [&] {
    LpdTcxBlock blocks[4];
    lpd_tcx_prepare(s.get(), lsf, kCcfl, &seed, blocks);
    for (int32_t k = 0; k < 4; k += mode == 3 ? 4 : mode) lpd_tcx_synthesize(s.get(), blocks, lsf, k, kCcfl, 0, 32768);
    lpd_ola_read(rec.get(), out.data());
    lpd_ola_advance(rec.get());
  };
  run();  // warm-up: tables and per-thread buffers
  const long before = mivo::bench::AllocationCount();
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - before);
  lpd_state_store(rec.get());
}
BENCHMARK(BM_TcxSuperframe)->Arg(3)->Arg(1)->ArgName("mode");

void BM_LpdStateLoadStore(benchmark::State& state) {
  std::unique_ptr<LpdChannelState> rec[2] = {std::unique_ptr<LpdChannelState>(new LpdChannelState),
                                             std::unique_ptr<LpdChannelState>(new LpdChannelState)};
  for (auto& r : rec) lpd_state_init(r.get());
  lpd_state_load(rec[0].get());  // warm-up: the working state
  lpd_state_store(rec[0].get());
  const long before = mivo::bench::AllocationCount();
  for (auto _ : state) {
    for (auto& r : rec) {
      lpd_state_load(r.get());
      benchmark::DoNotOptimize(lpd_working_state()->s->ola_hop);
      lpd_state_store(r.get());
    }
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - before);
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_LpdStateLoadStore);

}  // namespace
