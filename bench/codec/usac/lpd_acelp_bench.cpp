// ACELP decoding of a writer-built all-ACELP LPD superframe (1024-sample core frame, 16 kHz
// class stream, parsed by the project's parser): one 256-sample ACELP frame and the four frames of
// a superframe. Target on one core: 25 us per superframe (for scale: a complete reference decoder
// takes about 66 us for the same kind of superframe here). Counters report heap allocations after
// the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/lpd_acelp.h"
#include "codec/usac/lpd_bitstream.h"
#include "codec/usac/lpd_lpc.h"
#include "testkit/codec/usac/usac_lpd_writer.h"

namespace {

using namespace usac_writer;

struct Parsed {
  std::unique_ptr<LpdChannelStream> stream = std::make_unique<LpdChannelStream>();
  int32_t lsf[5][16] = {};
  bool ok = false;
};

Parsed ParseAllAcelp(int core_mode) {
  std::mt19937 rng(static_cast<uint32_t>(core_mode) + 7);
  LpdFrameFields f;
  f.lpd_mode = 0;
  f.acelp_core_mode = core_mode;
  f.fac_data_present = 0;
  for (int b = 0; b < 4; ++b) {
    AcelpBlockFields blk;
    blk.mean_energy = static_cast<int>(rng() & 1);
    for (int k = 0; k < 4; ++k) {
      AcelpSubframeFields& s = blk.sub[k];
      s.acb_index = static_cast<int>(rng() & (k % 2 == 0 ? 511u : 63u));
      for (int i = 0; i < 8; ++i) s.icb[i] = static_cast<int>(rng() & (i < 4 ? 3u : 16383u));
      s.ltp_filtering_flag = static_cast<int>(rng() & 1);
      s.gains = static_cast<int>(rng() & 63);
    }
    f.acelp.push_back(blk);
  }
  for (auto& l : f.lpc) l.index = static_cast<int>(rng() & 255);
  BitWriter w;
  ArithEncoder enc;
  WriteLpdChannelStream(w, f, 1024, true, enc);
  w.Put(0, 8);
  Parsed p;
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  p.ok = lpd_read_channel_stream(&r, &ctx, 1024, 1, 12800, p.stream.get()) == DecResult::kOk &&
         lpd_decode_lpc(p.stream.get(), nullptr, p.lsf) == DecResult::kOk && p.stream->acelp_block_count == 4;
  return p;
}

// Args: core mode, ACELP frames decoded per iteration (1 or 4).
void BM_AcelpDecode(benchmark::State& state) {
  Parsed p = ParseAllAcelp(static_cast<int>(state.range(0)));
  if (!p.ok) {
    state.SkipWithError("writer-built superframe did not parse");
    return;
  }
  const int frames = static_cast<int>(state.range(1));
  AcelpState acelp{};
  int32_t valid = 0;
  int32_t out[1024];
  LpdFrameRecord rec{};
  rec.stream = p.stream.get();
  rec.lsf = p.lsf;
  rec.state = &acelp;
  rec.state_valid = &valid;
  auto run = [&] {
    rec.acelp_frame = 0;
    for (int t = 0; t < frames; ++t) benchmark::DoNotOptimize(acelp_decode_frame(&rec, t, out + 256 * t));
  };
  run();
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) run();
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.SetItemsProcessed(state.iterations() * frames * 256);
}
BENCHMARK(BM_AcelpDecode)->Args({2, 1})->Args({2, 4})->Args({5, 1})->Args({5, 4})->Args({6, 4});

}  // namespace
