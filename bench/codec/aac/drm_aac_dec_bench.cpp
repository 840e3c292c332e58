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
#include "testkit/codec/aac/drm_aac_stream_writer.h"
#include "support/RsciRecords.h"

#include <filesystem>
#include <set>
#include <vector>


namespace {

int Sink(void*, const int16_t*, uint32_t) { return 0; }

void Superframe(benchmark::State& state, bool heaac_v2) {
  drmaacw::SbrSpec sbr;
  sbr.present = heaac_v2;
  sbr.ps = heaac_v2;
  const drmaacw::Stream s = drmaacw::WrittenStream(30, 3, heaac_v2 ? 1 : 0, sbr);
  const auto sfs = drmaacw::Superframes(s, 10);
  const int len = static_cast<int>(sfs[0].size());
  DrmAacDecoder* d = drm_aac_dec_open(s.config.data(), 2, len, mivo::RobustnessMode::B, &Sink, nullptr);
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

// The real HE-AAC v2 superframes of the Radio Kuwait recording (stream 0 of the reference
// receiver's RSCI file, 873 bytes, 24 kHz core, SBR and parametric stereo), decoded one after
// another round the recording; 0.4 s of audio per superframe.
void BM_DrmAacKuwaitSuperframes(benchmark::State& state) {
  const auto path = std::filesystem::path(MIVO_TESTDATA_DIR) / "drm/kuwait-15110khz-reference.rsci";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("recording not present");
    return;
  }
  std::vector<std::vector<uint8_t>> sfs;
  std::set<uint32_t> seen;
  for (const auto& rec : mivo::test::ReadRsciRecords(path)) {
    const auto fc = rec.find("dlfc");
    const auto s0 = rec.find("str0");
    if (s0 == rec.end() || s0->second.value.size() != 873) continue;
    const uint32_t counter = fc != rec.end() && fc->second.value.size() == 4 ? mivo::test::RsciBe32(fc->second.value.data()) : 0;
    if (seen.insert(counter).second) sfs.push_back(s0->second.value);
  }
  const uint8_t cfg[2] = {0x2B, 0x00};  // AAC, SBR, parametric stereo, 24 kHz
  DrmAacDecoder* d = drm_aac_dec_open(cfg, 2, 873, mivo::RobustnessMode::B, &Sink, nullptr);
  if (d == nullptr || sfs.empty()) {
    state.SkipWithError("open failed");
    return;
  }
  for (const auto& sf : sfs) drm_aac_dec_put_input(d, sf.data(), 873);  // warm-up
  const long allocs = mivo::bench::AllocationCount();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drm_aac_dec_put_input(d, sfs[i].data(), 873));
    i = (i + 1) % sfs.size();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.4 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - allocs);
  drm_aac_dec_close(d);
}

BENCHMARK(BM_DrmAacSuperframeAacOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrmAacSuperframeHeAacV2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrmAacKuwaitSuperframes)->Unit(benchmark::kMicrosecond);

}  // namespace
