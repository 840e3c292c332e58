// CRC throughput: byte-wise through the table, and bit-wise as the FAC/SDC paths feed it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drm/rx/Crc.h"

namespace {

// Fills n bytes from a fixed seed, so every run, and the byte-wise and bit-wise benchmarks at
// equal size, checksum identical input.
std::vector<std::uint8_t> Data(std::size_t n) {
  std::vector<std::uint8_t> d(n);
  std::uint32_t x = 12345;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of this generator repeat quickly: bit 0 merely
    // alternates.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return d;
}

void BM_Crc16Bytes(benchmark::State& state) {
  const auto data = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(drm::rx::crc16(data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Bytes)->Arg(64)->Arg(4096);

void BM_Crc8Bytes(benchmark::State& state) {
  const auto data = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(drm::rx::crc8(data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc8Bytes)->Arg(4096);

void BM_Crc16Bits(benchmark::State& state) {
  const auto data = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Built anew each iteration so no register state carries over; its construction is therefore
    // timed too.
    drm::rx::Crc crc(drm::rx::CrcKind::Crc16);
    // Most significant bit first: 0x80 pushes a one, then seven zeros.
    for (std::uint8_t b : data)
      for (int i = 7; i >= 0; --i) crc.pushBit(((b >> i) & 1u) != 0);
    benchmark::DoNotOptimize(crc.value());
  }
  // Counts bytes, not bits, so the rate compares directly with BM_Crc16Bytes at 4096.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Bits)->Arg(4096);

}  // namespace
