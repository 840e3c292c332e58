// Spectral arithmetic decoding and the inverse MDCT of the USAC frequency-domain core.
// Targets: at least 20 million 2-tuples per second for a 1024-line spectrum with half its lines
// non-zero; inverse MDCT of 1024 lines within 5 us and of 768 lines within 8 us. Counters report
// heap allocations after the first call, which must be 0.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/support/AllocationCounter.h"
#include "codec/aac/bitreader.h"
#include "codec/usac/usac_arith.h"
#include "codec/usac/usac_imdct.h"
#include "testkit/codec/usac/usac_writer.h"

namespace {

void BM_UsacArithDecodeSpectrum(benchmark::State& state) {
  constexpr int kN = 2048;  // long window of a 1024-line core frame
  constexpr int kLg = 1024;
  std::mt19937 rng(5);
  std::vector<int64_t> lines(kLg, 0);
  std::uniform_int_distribution<int> mag(1, 12);
  for (int k = 0; k < kLg; ++k)
    if (rng() % 2 == 0) lines[static_cast<size_t>(k)] = (rng() % 2 ? 1 : -1) * mag(rng);
  usac_writer::ArithEncoder enc;
  usac_writer::BitWriter w;
  const int tuples = enc.EncodeSpectrum(w, lines, kN, kLg, true, false);
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  std::vector<int32_t> out(kLg);
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  usac_arith_decode_spectrum(&ctx, &r, kN, kLg, 1, out.data(), nullptr);
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) {
    bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
    benchmark::DoNotOptimize(usac_arith_decode_spectrum(&ctx, &r, kN, kLg, 1, out.data(), nullptr));
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
  state.counters["tuples_per_s"] = benchmark::Counter(static_cast<double>(tuples) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UsacArithDecodeSpectrum);

// Arg: lines n. Power-of-two lengths take the radix-2 path, 768 and 96 the mixed-radix one.
void BM_UsacImdct(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (auto& v : x) v = u(rng);
  std::vector<double> y(2 * static_cast<size_t>(n));
  const int32_t radix2 = usac_imdct_radix2_ok(n);
  usac_imdct_fft(x.data(), y.data(), n, radix2);
  const long allocs0 = mivo::bench::AllocationCount();
  for (auto _ : state) {
    usac_imdct_fft(x.data(), y.data(), n, radix2);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["allocs_after_first"] = static_cast<double>(mivo::bench::AllocationCount() - allocs0);
}
BENCHMARK(BM_UsacImdct)->Arg(1024)->Arg(768)->Arg(128)->Arg(96);

}  // namespace
