// One frame of the USAC frequency-domain core from bits to samples: parse (arithmetic decoding
// included), dequantisation, noise filling, TNS, inverse MDCT and overlap-add.
// Targets: a 1024-line channel with about 400 coded lines within 25 us, a 768-line channel within
// 25 us, a channel pair with complex prediction (MDST estimate with the previous frame) within
// 60 us. Counters report heap allocations and Bessel sums after the first frame; both must be 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "testkit/codec/usac/usac_fd_driver.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace {

constexpr int kRate = 48000;

// A channel whose first ~400 lines carry values (every fifth one 0), TNS of order 8, noise
// filling above. max_sfb is the first band whose start reaches 400 lines.
usac_writer::FdChannel MakeChannel(int core_length, std::mt19937& rng, int shape) {
  usac_writer::FdChannel ch;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, core_length, 0, &bands, nullptr);
  int max_sfb = 0;
  while (max_sfb < bands && swb[max_sfb] < 400 * core_length / 1024) ++max_sfb;
  ch.ics = {0, shape, max_sfb, 0};
  ch.global_gain = 120;
  ch.noise_level = 3;
  ch.noise_offset = 10;
  ch.sf.assign(static_cast<size_t>(max_sfb), 120);
  ch.tns_data_present = 1;
  usac_writer::TnsWindow tw;
  tw.coef_res = 1;
  tw.filters.push_back({20, 8, 0, 0, {3, -2, 5, 1, -4, 2, 1, -1}});
  ch.tns = {tw};
  ch.lines = {std::vector<int64_t>(static_cast<size_t>(core_length), 0)};
  for (int k = 0; k < swb[max_sfb]; ++k)
    if (k % 5 != 0) ch.lines[0][static_cast<size_t>(k)] = static_cast<int64_t>(rng() % 15) - 7;
  return ch;
}

void BM_UsacFdChannelFrame(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  auto ch = MakeChannel(n, rng, 1);
  usac_writer::BitWriter w;
  w.Put(1, 1);
  usac_writer::ArithEncoder enc;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, n, 0, &bands, nullptr);
  usac_writer::WriteFdChannel(w, enc, ch, true, true, true, true, n, swb[ch.ics.max_sfb]);
  usac_fd_driver::FdDriver driver(kRate, n, 1, 1);
  std::vector<std::vector<double>> pcm;
  driver.Decode(w.bytes().data(), static_cast<uint64_t>(w.bits()), pcm);
  const long allocs0 = mivo::bench::AllocationCount();
  const int64_t bessel0 = usac_bessel_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(driver.Decode(w.bytes().data(), static_cast<uint64_t>(w.bits()), pcm));
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.counters["bessel_after_first"] = static_cast<double>(usac_bessel_calls() - bessel0);
}
BENCHMARK(BM_UsacFdChannelFrame)->Arg(1024)->Arg(768)->Unit(benchmark::kMicrosecond);

void BM_UsacFdPairWithPrediction(benchmark::State& state) {
  constexpr int n = 1024;
  std::mt19937 rng(4);
  usac_writer::Cpe cpe;
  cpe.ch[0] = MakeChannel(n, rng, 1);
  cpe.ch[1] = MakeChannel(n, rng, 1);
  cpe.ics = cpe.ch[0].ics;
  cpe.ms_mask_present = 3;
  cpe.cplx_pred_all = 1;
  cpe.complex_coef = 1;
  cpe.use_prev_frame = 1;
  cpe.alpha_re.assign(1, std::vector<int>(64, 3));
  cpe.alpha_im.assign(1, std::vector<int>(64, -2));
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, n, 0, &bands, nullptr);
  usac_writer::ArithEncoder enc[2];
  usac_writer::PredHistory hist;
  usac_writer::BitWriter w;
  w.Put(0, 1);  // not independent: use_prev_frame is read
  usac_writer::WriteCpe(w, enc, cpe, false, true, n, swb[cpe.ics.max_sfb], swb[cpe.ics.max_sfb], hist);
  usac_fd_driver::FdDriver driver(kRate, n, 2, 1);
  std::vector<std::vector<double>> pcm;
  driver.Decode(w.bytes().data(), static_cast<uint64_t>(w.bits()), pcm);
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(driver.Decode(w.bytes().data(), static_cast<uint64_t>(w.bits()), pcm));
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
}
BENCHMARK(BM_UsacFdPairWithPrediction)->Unit(benchmark::kMicrosecond);

}  // namespace
