#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/aac/bitreader.h"

namespace {

// Throughput over a typical DRM AAC frame size worth of data, with field widths as parsers use
// them (1 to 16 bits, mostly short).
void BM_BitReaderMixedFields(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(4096);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<int32_t> widths(1024);
  for (auto& w : widths) w = 1 + static_cast<int32_t>(rng() % 16);
  uint64_t bits = 0;
  for (auto _ : state) {
    BitReader r;
    bitreader_init(&r, data.data(), data.size() * 8);
    uint32_t acc = 0;
    for (int32_t w : widths) acc ^= bitreader_read(&r, w);
    bits += bitreader_position(&r);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bits / 8));
}
BENCHMARK(BM_BitReaderMixedFields);

void BM_BitReaderSingleBits(benchmark::State& state) {
  std::vector<uint8_t> data(1024, 0x5A);
  for (auto _ : state) {
    BitReader r;
    bitreader_init(&r, data.data(), data.size() * 8);
    uint32_t acc = 0;
    for (int i = 0; i < 8192; ++i) acc += bitreader_read(&r, 1);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_BitReaderSingleBits);

}  // namespace
