// Cost of the DRM front end per input sample: input conversion (rotation, Hilbert converter,
// sample-clock resampler), time synchronisation while it searches (all four mode hypotheses
// in DRM30, mode E at 192 kHz) and the timing-jump detector. The "core_%" counter is the share
// of one core that the stage needs at the stated input rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "drm/rx/TimingJumpDetector.h"
#include "drm/rx/l1/FractionalResampler.h"
#include "drm/rx/l1/FrequencyAcquisition.h"
#include "drm/rx/l1/HilbertConverter.h"
#include "drm/rx/l1/TimeSynchronizer.h"

namespace {

using Cplx = std::complex<double>;

// A busy complex signal: an OFDM-like sum of random tones with a cyclic guard, noise-like enough
// that no stage takes a shortcut.
std::vector<Cplx> Signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1000.0);
  std::vector<Cplx> v(n);
  for (Cplx& x : v) x = {g(rng), g(rng)};
  return v;
}

void SetCoreShare(benchmark::State& state, double samples, double rate) {
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["core_%"] =
      benchmark::Counter(samples / (rate * 100.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_InputConversion48k(benchmark::State& state) {
  const int block = 1280;
  const auto in = Signal(48000, 1);
  drm::rx::HilbertConverter hilbert;
  drm::rx::FractionalResampler resampler(block);
  std::vector<double> real(block), out(resampler.maxOutputSamples());
  int rot = 0;
  std::size_t pos = 0;
  const Cplx r[8] = {std::polar(1.0, 0.0), std::polar(1.0, std::numbers::pi / 4), std::polar(1.0, std::numbers::pi / 2),
                     std::polar(1.0, 3 * std::numbers::pi / 4), std::polar(1.0, std::numbers::pi),
                     std::polar(1.0, 5 * std::numbers::pi / 4), std::polar(1.0, 3 * std::numbers::pi / 2),
                     std::polar(1.0, 7 * std::numbers::pi / 4)};
  for (auto _ : state) {
    for (int i = 0; i < block; ++i) {
      const Cplx x = in[pos] * r[rot];
      rot = (rot + 1) & 7;
      if (++pos == in.size()) pos = 0;
      real[i] = hilbert.process(x.real(), x.imag());
    }
    benchmark::DoNotOptimize(resampler.process(real, 1.00002, out));
  }
  SetCoreShare(state, static_cast<double>(state.iterations()) * block, 48000.0);
}
BENCHMARK(BM_InputConversion48k);

// The frequency mixer of the tracking path (one complex multiply per sample).
void BM_FrequencyMixer48k(benchmark::State& state) {
  const int block = 1280;
  std::vector<double> in(block);
  for (int i = 0; i < block; ++i) in[i] = std::sin(0.3 * i);
  drm::rx::FrequencyAcquisition fa;
  drm::rx::FrequencyAcquisitionConfig c;
  c.blockSize = block;
  c.fftSize = 1024;
  c.fftSizeEighth = 128;
  fa.configure(c, false);
  std::vector<Cplx> out(drm::rx::FrequencyAcquisition::outputCapacity(block));
  for (auto _ : state) benchmark::DoNotOptimize(fa.process(in, 0.126, out));
  SetCoreShare(state, static_cast<double>(state.iterations()) * block, 48000.0);
}
BENCHMARK(BM_FrequencyMixer48k);

// Acquisition: one 6144-point spectrum per block and, from the 18th block, the pilot search.
void BM_FrequencyAcquisitionSearching48k(benchmark::State& state) {
  const int block = 1280;
  const auto sig = Signal(block * 64, 2);
  std::vector<double> in(sig.size());
  for (std::size_t i = 0; i < sig.size(); ++i) in[i] = sig[i].real();
  drm::rx::FrequencyAcquisition fa;
  drm::rx::FrequencyAcquisitionConfig c;
  c.blockSize = block;
  c.fftSize = 1024;
  c.fftSizeEighth = 128;
  c.coarseOnly = true;
  fa.configure(c, false);
  fa.restart();
  std::vector<Cplx> out(drm::rx::FrequencyAcquisition::outputCapacity(block));
  std::size_t pos = 0;
  for (auto _ : state) {
    fa.process(std::span<const double>(in).subspan(pos, block), 0.0, out);
    pos = (pos + block) % in.size();
  }
  SetCoreShare(state, static_cast<double>(state.iterations()) * block, 48000.0);
}
BENCHMARK(BM_FrequencyAcquisitionSearching48k);

void TimeSyncSearching(benchmark::State& state, int mode, double rate) {
  const auto in = Signal(static_cast<std::size_t>(rate), 3);
  drm::rx::TimeSynchronizer ts;
  ts.setMode(drm::rx::ModeFromCode(mode));
  ts.startAcquisition();
  if (mode == 4) ts.stopModeDetection();
  std::vector<Cplx> out(1152);
  drm::rx::SymbolTiming t;
  std::size_t pos = 0;
  double pushed = 0.0;
  for (auto _ : state) {
    std::size_t need = ts.samplesNeeded();
    while (need > 0) {
      const std::size_t n = std::min(need, in.size() - pos);
      ts.push(std::span<const Cplx>(in).subspan(pos, n));
      pos = (pos + n) % in.size();
      need -= n;
      pushed += static_cast<double>(n);
    }
    ts.process(0, out, t);
    if (drm::rx::IsKnownMode(t.detectedMode) || !ts.modeDetection()) {
      if (mode != 4) {
        ts.startAcquisition();  // keep every hypothesis busy, as while acquiring
      }
    }
  }
  SetCoreShare(state, pushed, rate);
}
void BM_TimeSyncSearchingModeB48k(benchmark::State& state) { TimeSyncSearching(state, 1, 48000.0); }
void BM_TimeSyncSearchingModeE192k(benchmark::State& state) { TimeSyncSearching(state, 4, 192000.0); }
BENCHMARK(BM_TimeSyncSearchingModeB48k);
BENCHMARK(BM_TimeSyncSearchingModeE192k);

void JumpDetector(benchmark::State& state, int useful, int guard, double rate) {
  const auto in = Signal(1 << 16, 4);
  drm::rx::TimingJumpDetector d;
  d.configure(useful, guard);
  std::size_t pos = 0;
  const int chunk = 4096;
  for (auto _ : state) {
    for (int i = 0; i < chunk; ++i) {
      benchmark::DoNotOptimize(d.push(in[pos].real(), in[pos].imag()));
      pos = (pos + 1) & ((1 << 16) - 1);
    }
  }
  SetCoreShare(state, static_cast<double>(state.iterations()) * chunk, rate);
}
void BM_TimingJumpDetectorModeB48k(benchmark::State& state) { JumpDetector(state, 1024, 256, 48000.0); }
// At 192 kHz the same mode spans four times the samples.
void BM_TimingJumpDetectorModeB192k(benchmark::State& state) { JumpDetector(state, 4096, 1024, 192000.0); }
BENCHMARK(BM_TimingJumpDetectorModeB48k);
BENCHMARK(BM_TimingJumpDetectorModeB192k);

}  // namespace
