#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "codec/aac/fft_mixed_radix.h"

namespace {

// Forward and inverse transforms in turn, rescaled to keep the values bounded (forward then
// inverse scales by n); lanes 0 is fft_mixed_radix's own choice, else that kernel width.
void Transforms(benchmark::State& state, int n, int lanes) {
  std::vector<double> re(n);
  std::vector<double> im(n);
  for (int i = 0; i < n; ++i) {
    re[i] = std::sin(0.1 * i);
    im[i] = std::cos(0.3 * i);
  }
  const auto transform = [&](int32_t sign) {
    return lanes == 0 ? fft_mixed_radix(re.data(), im.data(), n, sign)
                      : fft_mixed_radix_lanes(re.data(), im.data(), n, sign, lanes);
  };
  if (transform(-1) != DecResult::kOk) {
    state.SkipWithError("kernel width not available here");
    return;
  }
  const double s = 1.0 / std::sqrt(static_cast<double>(n));
  for (auto _ : state) {
    transform((state.iterations() & 1) ? 1 : -1);
    for (int i = 0; i < n; ++i) {
      re[i] *= s;
      im[i] *= s;
    }
    benchmark::DoNotOptimize(re.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The AAC inverse MDCT lengths (960- and 120-line windows), plus a cached non-divisor of 960.
void BM_FftMixedRadix(benchmark::State& state) { Transforms(state, static_cast<int>(state.range(0)), 0); }
BENCHMARK(BM_FftMixedRadix)->Arg(480)->Arg(60)->Arg(1024);

// One kernel width (1 scalar, 2 SSE2, 4 AVX2) at the long IMDCT's 480 points and a cached length.
void BM_FftMixedRadixLanes(benchmark::State& state) {
  Transforms(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_FftMixedRadixLanes)->ArgsProduct({{480, 1024}, {1, 2, 4}});

}  // namespace
