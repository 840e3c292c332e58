// The Layer-1 engine over a 60 s synthetic recording (mode A, SO 3, 64-QAM, long interleaving,
// 48 kHz, 25 dB SNR) on one core. Counters: "rtf" (seconds of signal per second of processing),
// "allocs_per_process" (heap allocations per process call once tracking, must be 0) and
// "heap_mib" (live heap held by one engine after the run).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <new>
#include <vector>

#include "drm/rx/Layer1Receiver.h"
#include "support/drmtx/ChannelSim.h"
#include "support/drmtx/Transmitter.h"
#include "tools/drm-decode/DecodeHost.h"

namespace {
std::atomic<long> gAllocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::vector<double>& Signal() {
  static const std::vector<double> iq = [] {
    drm::testtx::TxConfig cfg;
    cfg.mode = 0;
    cfg.occupancy = 3;
    cfg.mscQam = 64;
    drm::testtx::Transmitter tx(cfg);
    std::vector<std::complex<float>> s = tx.Superframes(50);  // 60 s
    drm::testtx::ChannelConfig ch;
    ch.snrDb = 25;
    ch.noiseBandwidthHz = tx.BandwidthHz();
    ch.frequencyOffsetHz = 5.0;
    s = drm::testtx::ChannelSim(ch).Process(s);
    std::vector<double> out(2 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      out[2 * i] = s[i].real() * 32768.0;
      out[2 * i + 1] = s[i].imag() * 32768.0;
    }
    return out;
  }();
  return iq;
}

void BM_Layer1Receiver_ModeA_64Qam_60s(benchmark::State& state) {
  const auto& iq = Signal();
  const std::size_t pairs = iq.size() / 2;
  double rtf = 0, allocsPerCall = 0, heapMiB = 0;
  for (auto _ : state) {
    const std::size_t heapBefore = mallinfo2().uordblks;
    drm::tools::DecodeHost host;
    drm::rx::Layer1Receiver rx(drm::rx::Layer1Config{}, &host);
    rx.start(0);
    drm::rx::Layer1Output out;
    out.mscBits.reserve(1 << 16);
    out.facBits.reserve(256);
    out.sdcBits.reserve(1 << 14);
    long calls = 0, allocs = 0;
    std::uint64_t msc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    constexpr std::size_t kBlock = 4800;  // 100 ms, as the reception worker delivers it
    for (std::size_t pos = 0; pos < pairs; pos += kBlock) {
      const std::size_t n = std::min(kBlock, pairs - pos);
      const bool steady = pos > pairs / 2;
      const long a0 = gAllocations.load();
      rx.pushIq(iq.data() + 2 * pos, n);
      while (rx.process(static_cast<std::int64_t>((pos + n) / 48), out)) {
        msc += out.mscReady;
        if (steady) ++calls;
      }
      if (steady) {
        ++calls;
        allocs += gAllocations.load() - a0;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rtf = static_cast<double>(pairs) / 48000.0 / secs;
    allocsPerCall = calls ? static_cast<double>(allocs) / static_cast<double>(calls) : -1;
    heapMiB = static_cast<double>(mallinfo2().uordblks - heapBefore) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(msc);
    state.counters["msc_frames"] = static_cast<double>(msc);
  }
  state.counters["rtf"] = rtf;
  state.counters["allocs_per_process"] = allocsPerCall;
  state.counters["heap_mib"] = heapMiB;
}
BENCHMARK(BM_Layer1Receiver_ModeA_64Qam_60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


