// Inter-layer stream: throughput and wake-up latency with one writer and one reader, and the
// resident memory that the seven 16 MiB streams of one receive chain cost while idle.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "drm/stream/ThreadSafeStream.h"

namespace {

// Throughput: the writer pushes chunks of state.range(0) bytes (retrying when full), the reader
// takes whatever is there.
void BM_StreamThroughput(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kBytes = 64ull << 20;
  std::vector<std::uint8_t> src(chunk, 0x5A);
  std::vector<std::uint8_t> dst(1 << 16);
  for (auto _ : state) {
    drm::ThreadSafeStream s;
    std::thread writer([&] {
      std::uint64_t sent = 0;
      while (sent < kBytes) {
        if (s.WriteAll(src.data(), chunk)) {
          sent += chunk;
        } else {
          std::this_thread::yield();
        }
      }
      s.Finish();
    });
    std::uint64_t got = 0;
    for (;;) {
      const std::uint64_t n = s.Read(dst.data(), dst.size());
      if (n == 0) break;
      got += n;
    }
    writer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_StreamThroughput)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// Wake-up latency: ping-pong of one byte over two streams; half the round trip is the time from
// a write to the blocked reader holding the byte.
void BM_StreamWakeupLatency(benchmark::State& state) {
  drm::ThreadSafeStream ping(1 << 16), pong(1 << 16);
  std::thread echo([&] {
    std::uint8_t b;
    while (ping.Read(&b, 1) == 1) pong.Write(&b, 1);
  });
  std::uint8_t b = 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ping.Write(&b, 1);
    pong.Read(&b, 1);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 2);
  }
  ping.Finish();
  echo.join();
}
BENCHMARK(BM_StreamWakeupLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

long ResidentKiB() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Seven idle 16 MiB streams (MDI, FAC, SDC, four MSC): the buffers must stay uncommitted.
void BM_ChainStreamsResidentMemory(benchmark::State& state) {
  long delta = 0;
  for (auto _ : state) {
    const long before = ResidentKiB();
    std::vector<std::unique_ptr<drm::ThreadSafeStream>> chain;
    for (int i = 0; i < 7; ++i) chain.push_back(std::make_unique<drm::ThreadSafeStream>());
    // A little traffic through each, as a running chain has.
    std::uint8_t frame[600] = {};
    for (auto& s : chain) {
      for (int k = 0; k < 100; ++k) {
        s->Write(frame, sizeof frame);
        s->Read(frame, sizeof frame);
      }
    }
    delta = ResidentKiB() - before;
    benchmark::DoNotOptimize(chain.data());
  }
  state.counters["resident_KiB"] = static_cast<double>(delta);
  state.counters["reserved_KiB"] = 7.0 * 16 * 1024;
}
BENCHMARK(BM_ChainStreamsResidentMemory)->Iterations(1);

}  // namespace
