// Parsing one MPEG Surround 2-1-2 spatial frame: 28 parameter bands, CLD, ICC and IPD (10 phase
// bands) Huffman-coded with 2D frequency pairs where they fit, TSD on. Target on one core: within
// 5 us per frame. Counters report heap allocations after the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/mps212_frame.h"
#include "codec/usac/mps212_writer.h"

namespace {

void BM_Mps212ParseFrame(benchmark::State& state) {
  mps212_writer::Writer writer(37);
  writer.pcm_chance = 0.0;
  writer.two_dim_chance = 1.0;
  writer.force_phase_mode = 1;
  mps212_writer::FrameConfig c;
  c.freq_res = 1;  // 28 bands
  c.high_rate_mode = 0;
  c.phase_coding = 1;
  c.ott_bands_phase = 10;
  c.temp_shape_config = 1;
  c.time_slots = 32;
  c.independency_flag = 1;
  std::vector<mps212_writer::BitWriter> frames(16);
  for (auto& w : frames) {
    mps212_writer::History model;
    mps212_writer::Expected e;
    writer.WriteFrame(c, w, model, e);
  }
  Mps212Frame frame;
  Mps212History history{};
  BitReader r;
  auto parse = [&](const mps212_writer::BitWriter& w) {
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    return mps212_parse_frame(&r, c.independency_flag, c.freq_res, c.temp_shape_config, c.high_rate_mode,
                              c.phase_coding, c.ott_bands_phase, c.time_slots, &frame, &history);
  };
  for (const auto& w : frames)
    if (parse(w) != DecResult::kOk) state.SkipWithError("parse failed");
  const long allocs0 = mivo::bench::AllocationCount();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(frames[i]));
    i = (i + 1) % frames.size();
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
}
BENCHMARK(BM_Mps212ParseFrame);

}  // namespace
