// LPD fixed-point kit: the DCT-IV at the TCX lengths of the 1024- and 768-sample frames (with
// FFTW's double DCT-IV, REDFT11, as the yardstick on the same machine), and the LPC work of one
// superframe: decoding the five filters plus 16 ACELP subframe interpolations. The "allocs"
// counter reports heap allocations after the warm-up call, which must be 0.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/lpd_lpc.h"

namespace {

std::vector<int32_t> Input(int32_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::vector<int32_t> x(n);
  for (auto& v : x) v = static_cast<int32_t>(rng()) >> 1;
  return x;
}

void BM_FxpDct4(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<int32_t> x = Input(n);
  std::vector<int32_t> y(x);
  int32_t e = 0;
  fxp_dct4(y.data(), n, &e);  // warm-up: tables and per-thread buffers
  const long before = mivo::bench::AllocationCount();
  for (auto _ : state) {
    std::memcpy(y.data(), x.data(), sizeof(int32_t) * n);
    e = 0;
    fxp_dct4(y.data(), n, &e);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - before);
}
BENCHMARK(BM_FxpDct4)->Arg(1024)->Arg(768)->Arg(256)->Arg(128);

void BM_FftwRedft11(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* in = fftw_alloc_real(n);
  double* out = fftw_alloc_real(n);
  fftw_plan p = fftw_plan_r2r_1d(n, in, out, FFTW_REDFT11, FFTW_MEASURE);
  const std::vector<int32_t> x = Input(n);
  for (int i = 0; i < n; ++i) in[i] = x[i];
  for (auto _ : state) {
    fftw_execute(p);
    benchmark::DoNotOptimize(out);
  }
  fftw_destroy_plan(p);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftwRedft11)->Arg(1024)->Arg(768)->Arg(256)->Arg(128);

// One superframe with all five filters coded (mod = 0, 0, 0, 0: four ACELP blocks), then the
// LSPs of the five filters and 4 subframes of each of the 4 blocks interpolated to LPC.
void BM_LpdDecodeLpcSuperframe(benchmark::State& state) {
  auto st = std::make_unique<LpdChannelStream>();
  std::mt19937 rng(4);
  for (int k = 0; k < 5; ++k) {
    st->lpc_present[k] = 1;
    st->lpc_index[k] = static_cast<int32_t>(rng() % 256);
    for (int i = 0; i < 16; ++i) st->lpc_avq[k][i] = static_cast<int32_t>(rng() % 9) - 4;
  }
  st->lpc_mode[0] = 1;
  st->lpc_mode[2] = 0;
  st->lpc_mode[1] = 2;
  st->lpc_mode[3] = 1;
  int32_t prev[16];
  std::memcpy(prev, lpd_lsf_default(), sizeof prev);
  int32_t lsf[5][16];
  int16_t lsp[5][16], lpc[16];
  int32_t lsp32[5][16];
  int32_t e = 0;
  lpd_decode_lpc(st.get(), prev, lsf);
  const long before = mivo::bench::AllocationCount();
  for (auto _ : state) {
    lpd_decode_lpc(st.get(), prev, lsf);
    for (int k = 0; k < 5; ++k) {
      lpd_lsf_to_lsp(lsf[k], lsp[k]);
      for (int i = 0; i < 16; ++i) lsp32[k][i] = lsp[k][i];
    }
    for (int b = 0; b < 4; ++b)
      for (int s = 0; s < 4; ++s) {
        lpd_lsp_interpolate(lsp32[b], lsp32[b + 1], s, 4, lpc, &e);
        benchmark::DoNotOptimize(lpc);
      }
  }
  state.counters["allocs"] = static_cast<double>(mivo::bench::AllocationCount() - before);
}
BENCHMARK(BM_LpdDecodeLpcSuperframe);

}  // namespace
