// LPD frame synthesis of one superframe (ccfl 1024) from writer-built frames: all ACELP with the
// bass post-filter, one TCX80 block, and mixed blocks (lpd_mode 5: TCX20, ACELP, TCX20, ACELP). Each
// iteration runs the whole lpd_decode_frame (TCX preparation, block loop, post-filter, history,
// Q16 output). The "allocs" counter reports heap allocations after the warm-up call, which must
// be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/lpd_lpc.h"
#include "testkit/codec/usac/lpd_random_frames.h"
#include "codec/usac/usac_lpd_api.h"

namespace {

constexpr int32_t kCcfl = 1024;

void BM_LpdSuperframe(benchmark::State& state) {
  const int lpd_mode = static_cast<int>(state.range(0));
  std::mt19937 rng(21);
  usac_writer::LpdFrameFields f = usac_writer::RandomFrame(rng, kCcfl, lpd_mode, 2, 1, 0);
  f.bpf_control_info = 1;
  usac_writer::BitWriter w;
  usac_writer::ArithEncoder enc;
  usac_writer::WriteLpdChannelStream(w, f, kCcfl, true, enc);
  std::unique_ptr<LpdChannelStream> s(new LpdChannelStream{});
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  int32_t lsf[5][16];
  if (lpd_read_channel_stream(&r, &ctx, kCcfl, 1, 12800, s.get()) != DecResult::kOk ||
      lpd_decode_lpc(s.get(), nullptr, lsf) != DecResult::kOk) {
    state.SkipWithError("writer frame does not parse");
    return;
  }
  std::unique_ptr<LpdChannelState> rec(new LpdChannelState);
  lpd_state_init(rec.get());
  lpd_state_load(rec.get());
  uint32_t seed = 0x3039;
  std::vector<int32_t> out(kCcfl);
  int32_t count = 0;
  lpd_decode_frame(s.get(), lsf, kCcfl, &seed, out.data(), &count, nullptr);  // warm-up
  const long before = mivo::bench::AllocationCount();
  for (auto _ : state) {
    lpd_decode_frame(s.get(), lsf, kCcfl, &seed, out.data(), &count, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - before);
  state.counters["count"] = count;
  lpd_state_store(rec.get());
}
BENCHMARK(BM_LpdSuperframe)->Arg(0)->Arg(25)->Arg(5)->ArgName("lpd_mode");

}  // namespace
