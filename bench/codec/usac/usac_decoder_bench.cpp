// The USAC frame loop from access-unit bytes to Q16 samples (usac_decode_au), on writer streams
// without SBR: mono at a 24 kHz core, a stereo pair with M/S and complex prediction, and a
// concealed frame (re-decode of the last good AU). Targets: mono within 45 us per 1,024-sample
// frame, stereo within 100 us, a concealed frame no dearer than a decoded one, no heap allocation
// per AU. Counters: the stream's bit rate, allocations after the first pass, and the bytes of one
// instance without the SBR blocks and the LPD states (target: at most 256 KB).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_fd_streams.h"

namespace {

constexpr size_t kFrames = 64;  // one independent AU, then dependent ones; the loop restarts at it

void Run(benchmark::State& state, int rate, int channels, bool conceal, unsigned sparsity) {
  const auto& pattern = channels == 2 ? usac_fd_streams::kStereoFrames : usac_fd_streams::kMonoFrames;
  const auto units = usac_fd_streams::WriteStream(rate, channels, pattern, kFrames, kFrames, sparsity);
  UsacDecoder* d = usac_decoder_create(rate, 1024, 1);
  usac_decoder_set_layout(d, 0, channels);
  std::vector<int32_t> left(1024), right(1024);
  const auto decode = [&](size_t f) {
    const auto& u = units[f % kFrames];
    const auto n = static_cast<int32_t>(u.size());
    if (conceal && f % 2 == 1) {
      return channels == 2 ? usac_conceal_frame_stereo(d, left.data(), right.data(), 1024)
                           : usac_conceal_frame(d, left.data(), 1024);
    }
    return channels == 2 ? usac_decode_au_stereo(d, u.data(), n, left.data(), right.data(), 1024)
                         : usac_decode_au(d, u.data(), n, left.data(), 1024);
  };
  for (size_t f = 0; f < kFrames; ++f) decode(f);
  const long allocs0 = mivo::bench::AllocationCount();
  size_t f = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decode(f++));
  const long allocs = mivo::bench::AllocationCount() - allocs0;  // before the counters allocate
  size_t bytes = 0;
  for (const auto& u : units) bytes += u.size();
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8.0 / kFrames * rate / 1024.0 / 1000.0;
  state.counters["allocs_after_first"] = static_cast<double>(allocs);
  state.counters["instance_bytes"] = static_cast<double>(sizeof(UsacDecoder) - 3 * sizeof(LpdChannelState));
  usac_decoder_free(d);
}

// One coded line in 7 gives about 37 kbit/s mono; one in 5 about 93 kbit/s for the pair.
void BM_UsacDecodeAuMono24k(benchmark::State& state) { Run(state, 24000, 1, false, 7); }
void BM_UsacDecodeAuStereoPrediction(benchmark::State& state) { Run(state, 24000, 2, false, 5); }
// Every second frame concealed: compare the per-frame time with the mono run.
void BM_UsacConcealAlternateMono24k(benchmark::State& state) { Run(state, 24000, 1, true, 7); }

BENCHMARK(BM_UsacDecodeAuMono24k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacDecodeAuStereoPrediction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsacConcealAlternateMono24k)->Unit(benchmark::kMicrosecond);

}  // namespace
