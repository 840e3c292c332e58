// The Layer-1 engine over 60 s synthetic recordings (mode A, SO 3, 64-QAM, long interleaving at
// 48 kHz; mode E, 16-QAM at 192 kHz; 25 dB SNR) on one core. Counters: "rtf" (seconds of signal per second of processing),
// "allocs_per_process" (heap allocations per process call once tracking, must be 0) and
// "heap_mib" (live heap held by one engine after the run).
#include "bench/support/AllocationCounter.h"
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <new>
#include <vector>

#include "drm/rx/Layer1Receiver.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"
#include "tools/drm-decode/DecodeHost.h"


namespace {

// 60 s of a test-transmitter signal through the channel simulator (25 dB SNR, 5 Hz offset).
std::vector<std::complex<float>> MakeSignal(int mode, int mscQam, int rate) {
  drm::testtx::TxConfig cfg;
  cfg.mode = mode;
  cfg.occupancy = mode == 4 ? 0 : 3;
  cfg.mscQam = mscQam;
  cfg.sdcQam = mode == 4 ? 4 : 16;
  cfg.sampleRate = rate;
  drm::testtx::Transmitter tx(cfg);
  std::vector<std::complex<float>> s = tx.Superframes(mode == 4 ? 150 : 50);
  drm::testtx::ChannelConfig ch;
  ch.sampleRate = rate;
  ch.snrDb = 25;
  ch.noiseBandwidthHz = tx.BandwidthHz();
  ch.frequencyOffsetHz = 5.0;
  return drm::testtx::ChannelSim(ch).Process(s);
}

void RunEngine(benchmark::State& state, const std::vector<std::complex<float>>& iq, int rate) {
  const std::size_t pairs = iq.size();
  double rtf = 0, allocsPerCall = 0, heapMiB = 0;
  const std::size_t block = static_cast<std::size_t>(rate / 10);  // 100 ms, as the worker delivers it
  std::vector<double> buf(2 * block);
  for (auto _ : state) {
    const std::size_t heapBefore = mallinfo2().uordblks;
    drm::tools::DecodeHost host;
    drm::rx::Layer1Config cfg;
    cfg.inputSampleRate = rate;
    drm::rx::Layer1Receiver rx(cfg, &host);
    rx.start(0);
    drm::rx::Layer1Output out;
    out.mscBits.reserve(1 << 17);
    out.facBits.reserve(256);
    out.sdcBits.reserve(1 << 14);
    long calls = 0, allocs = 0;
    std::uint64_t msc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t pos = 0; pos < pairs; pos += block) {
      const std::size_t n = std::min(block, pairs - pos);
      for (std::size_t i = 0; i < n; ++i) {
        buf[2 * i] = iq[pos + i].real() * 32768.0;
        buf[2 * i + 1] = iq[pos + i].imag() * 32768.0;
      }
      const bool steady = pos > pairs / 2;
      const long a0 = mivo::bench::AllocationCount();
      rx.pushIq(buf.data(), n);
      const auto ms = static_cast<std::int64_t>(static_cast<double>(pos + n) * 1000.0 / rate);
      bool more = true;
      while (more) {
        more = rx.process(ms, out);
        msc += out.mscReady;
        if (steady && more) ++calls;
      }
      if (steady) {
        ++calls;
        allocs += mivo::bench::AllocationCount() - a0;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rtf = static_cast<double>(pairs) / rate / secs;
    allocsPerCall = calls ? static_cast<double>(allocs) / static_cast<double>(calls) : -1;
    heapMiB = static_cast<double>(mallinfo2().uordblks - heapBefore) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(msc);
    state.counters["msc_frames"] = static_cast<double>(msc);
  }
  state.counters["rtf"] = rtf;
  state.counters["allocs_per_process"] = allocsPerCall;
  state.counters["heap_mib"] = heapMiB;
}

void BM_Layer1Receiver_ModeA_64Qam_60s(benchmark::State& state) {
  static const auto iq = MakeSignal(0, 64, 48000);
  RunEngine(state, iq, 48000);
}

void BM_Layer1Receiver_ModeE_16Qam_60s(benchmark::State& state) {
  static const auto iq = MakeSignal(4, 16, 192000);
  RunEngine(state, iq, 192000);
}

BENCHMARK(BM_Layer1Receiver_ModeA_64Qam_60s)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Layer1Receiver_ModeE_16Qam_60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


