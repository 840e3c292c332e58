// Per-symbol cost of channel estimation and equalisation (with its delay-profile tracker and
// measurements) for the widest DRM30 layout (mode A, SO 5) and for mode E.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/ChannelEstimator.h"
#include "drm/rx/l1/DelayProfileEstimator.h"

namespace {

using Cplx = std::complex<double>;

void EstimateSymbols(benchmark::State& state, int mode, int occupancy) {
  const int rate = mode == 4 ? 192000 : 48000;
  const auto layout = drm::rx::getSuperframeLayout(mode, occupancy, rate);
  const auto& l = *layout;
  // One superframe of cells: pilots at their references, QPSK elsewhere, a little noise.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::uniform_int_distribution<int> bit(0, 1);
  const int nsym = l.symbolsPerFrame;
  std::vector<Cplx> cells(static_cast<std::size_t>(nsym) * l.carrierCount);
  for (int s = 0; s < nsym; ++s)
    for (int k = 0; k < l.carrierCount; ++k) {
      const auto t = l.cellTypes[static_cast<std::size_t>(s) * l.carrierCount + k];
      Cplx v = (t & drm::rx::CellType::PilotMask) ? l.pilotRefs[static_cast<std::size_t>(s) * l.carrierCount + k]
                                                  : Cplx(bit(rng) ? 0.7071 : -0.7071, bit(rng) ? 0.7071 : -0.7071);
      if (t == drm::rx::CellType::Unused) v = 0.0;
      cells[static_cast<std::size_t>(s) * l.carrierCount + k] = 300.0 * (v + Cplx(noise(rng), noise(rng)));
    }
  drm::rx::l1::TrackerAdapter tracker;
  drm::rx::TrackerGeometry g;
  const auto& p = drm::rx::robustnessModeParams(mode);
  g.sampleRate = rate;
  g.fftSize = l.fftSize;
  g.symbolSamples = l.symbolSamples;
  g.guardNumerator = p.guardNumerator;
  g.guardDenominator = p.guardDenominator;
  g.carriers = l.carrierCount;
  g.pilotColumns = l.pilotColumns;
  g.pilotSpacing = l.gainSpacingCarriers;
  g.firstBin = l.firstBin;
  tracker.setGeometry(g);
  tracker.setNarrowing(mode == 4);
  drm::rx::ChannelEstimator est;
  est.setDelayTracker(&tracker);
  drm::rx::ChannelEstimatorConfig c;
  c.gainNormalisation = c.gainNormWithGainPilots = c.gainNormGated = true;
  c.minimumDelayWindow = c.fastSnrStart = mode == 4;
  c.csiMode = mode == 4 ? 0 : 3;
  c.symbolCsi = mode != 4;
  c.layout = layout;
  if (!est.configure(c)) {
    state.SkipWithError("configure failed");
    return;
  }
  est.setConstellations(mode == 4 ? 16 : 64, mode == 4 ? 4 : 16);
  est.setDopplerAdaptation(true);
  std::vector<drm::rx::EqualisedCell> out(static_cast<std::size_t>(l.carrierCount));
  int s = 0, index = 0;
  for (auto _ : state) {
    drm::rx::EqualiserSymbol sym;
    sym.cells = &cells[static_cast<std::size_t>(s) * l.carrierCount];
    sym.carrierCount = l.carrierCount;
    sym.symbolIndex = s;
    benchmark::DoNotOptimize(est.processSymbol(sym, out, index));
    s = (s + 1) % nsym;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChannelEstimatorModeASo5(benchmark::State& state) { EstimateSymbols(state, 0, 5); }
void BM_ChannelEstimatorModeE(benchmark::State& state) { EstimateSymbols(state, 4, 0); }
BENCHMARK(BM_ChannelEstimatorModeASo5);
BENCHMARK(BM_ChannelEstimatorModeE);

}  // namespace
