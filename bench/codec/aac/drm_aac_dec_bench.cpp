// The HE-AAC decoder on one 400 ms superframe (ten 960-sample frames at a 24 kHz core), AAC only
// and HE-AAC v2 (SBR and parametric stereo). Real time = 0.4 s per iteration: the "x_realtime"
// counter. Also the decoder's memory and the allocations of the steady state (operator new and
// the decoders' per-thread blocks), which must both stay at zero.
#include "bench/support/AllocationCounter.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/drm_aac_frame.h"
#include "codec/aac/drm_aac_stream_writer.h"


namespace {

int Sink(void*, const int16_t*, uint32_t) { return 0; }

void Superframe(benchmark::State& state, bool heaac_v2) {
  drmaacw::SbrSpec sbr;
  sbr.present = heaac_v2;
  sbr.ps = heaac_v2;
  const drmaacw::Stream s = drmaacw::WrittenStream(30, 3, heaac_v2 ? 1 : 0, sbr);
  const auto sfs = drmaacw::Superframes(s, 10);
  const int len = static_cast<int>(sfs[0].size());
  DrmAacDecoder* d = drm_aac_dec_open(s.config.data(), 2, len, 1, &Sink, nullptr);
  if (d == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  for (const auto& sf : sfs) drm_aac_dec_put_input(d, sf.data(), len);  // warm-up: scratch, tables
  const long allocs = mivo::bench::AllocationCount();
  const uint64_t blocks = dec_alloc_live_blocks();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drm_aac_dec_put_input(d, sfs[i].data(), len));
    i = (i + 1) % sfs.size();
  }
  const long steady_allocs = mivo::bench::AllocationCount() - allocs;
  state.counters["x_realtime"] =
      benchmark::Counter(0.4 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(steady_allocs);
  state.counters["dec_blocks"] = static_cast<double>(dec_alloc_live_blocks() - blocks);
  state.counters["decoder_bytes"] =
      static_cast<double>(sizeof(DrmAacDecoder) + 2 * sizeof(mivo::aac::SbrDecoder) + 2 * 1920 * sizeof(double));
  drm_aac_dec_close(d);
}

void BM_DrmAacSuperframeAacOnly(benchmark::State& state) { Superframe(state, false); }
void BM_DrmAacSuperframeHeAacV2(benchmark::State& state) { Superframe(state, true); }

BENCHMARK(BM_DrmAacSuperframeAacOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrmAacSuperframeHeAacV2)->Unit(benchmark::kMicrosecond);

}  // namespace
