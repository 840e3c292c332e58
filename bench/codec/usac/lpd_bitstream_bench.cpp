// Parsing one LPD superframe (lpd_channel_stream) of a 1024-sample core frame.
// Targets on one core: an all-ACELP superframe (acelp_core_mode 5, the largest ICB) within
// 2 us; a TCX80 superframe with a busy spectrum (1024 lines, about half non-zero) within 15 us.
// Counters report heap allocations after the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/lpd_bitstream.h"
#include "testkit/codec/usac/usac_lpd_writer.h"

namespace {

using namespace usac_writer;

// LPD after LPD with FAC at block 0, every AVQ vector from Q3 or an extension of it.
LpdFrameFields Frame(int lpd_mode, int acelp_core_mode) {
  std::mt19937 rng(static_cast<uint32_t>(lpd_mode));
  LpdFrameFields f;
  f.lpd_mode = lpd_mode;
  f.acelp_core_mode = acelp_core_mode;
  f.fac_data_present = 1;
  auto avq = [&] {
    AvqVector a;
    a.qn = 3 + static_cast<int>(rng() % 4);
    int n, r;
    AvqSplit(a.qn, &n, &r);
    a.index = rng() & ((1u << (4 * n)) - 1);
    for (int& k : a.k) k = r > 0 ? static_cast<int>(rng() & ((1u << r) - 1)) : 0;
    return a;
  };
  FacFields fac;
  for (int i = 0; i < 16; ++i) fac.vectors.push_back(avq());
  f.fac.push_back(fac);
  if (lpd_mode == 0) {
    for (int b = 0; b < 4; ++b) {
      AcelpBlockFields blk;
      for (auto& s : blk.sub) {
        s.acb_index = static_cast<int>(rng() & 63);
        for (int i = 0; i < 8; ++i) s.icb[i] = static_cast<int>(rng() & (i < 4 ? 3u : 16383u));
        s.gains = static_cast<int>(rng() & 127);
      }
      f.acelp.push_back(blk);
    }
  } else {
    TcxBlockFields t;
    t.global_gain = 90;
    t.lines.assign(1024, 0);
    std::uniform_int_distribution<int> mag(1, 12);
    for (auto& v : t.lines)
      if (rng() % 2 == 0) v = (rng() % 2 ? 1 : -1) * mag(rng);
    f.tcx.push_back(t);
  }
  for (auto& l : f.lpc) {
    l.index = static_cast<int>(rng() & 255);
    l.avq[0] = avq();
    l.avq[1] = avq();
  }
  return f;
}

// Arg: lpd_mode (0 all ACELP, 25 TCX80).
void BM_LpdReadChannelStream(benchmark::State& state) {
  const int lpd_mode = static_cast<int>(state.range(0));
  const LpdFrameFields f = Frame(lpd_mode, 5);
  BitWriter w;
  ArithEncoder enc;
  WriteLpdChannelStream(w, f, 1024, true, enc);
  w.Put(0, 8);
  auto stream = std::make_unique<LpdChannelStream>();
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  if (lpd_read_channel_stream(&r, &ctx, 1024, 1, 12800, stream.get()) != DecResult::kOk) state.SkipWithError("parse failed");
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) {
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    benchmark::DoNotOptimize(lpd_read_channel_stream(&r, &ctx, 1024, 1, 12800, stream.get()));
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
}
BENCHMARK(BM_LpdReadChannelStream)->Arg(0)->Arg(25);

}  // namespace
