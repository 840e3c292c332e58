// Per-symbol cost of channel estimation and equalisation (with its delay-profile tracker and
// measurements) for the widest DRM30 layout (mode A, SO 5), for mode D as it is received (its
// frequency filter designed from the averaged delay profile, through four paths over 6 ms) and
// for mode E.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/ChannelEstimator.h"
#include "drm/rx/l1/DelayProfileEstimator.h"

namespace {

using Cplx = std::complex<double>;

void EstimateSymbols(benchmark::State& state, int mode, int occupancy, bool multipath = false) {
  const int rate = mode == 4 ? 192000 : 48000;
  const auto layout = drm::rx::getSuperframeLayout(drm::rx::ModeFromCode(mode), occupancy, rate);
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
      // Four paths at 0, 2, 4 and 6 ms with amplitudes 0.5, 1, 0.25, 0.0625 (held still).
      Cplx h = 1.0;
      if (multipath) {
        constexpr double kDelayMs[4] = {0.0, 2.0, 4.0, 6.0}, kGain[4] = {0.5, 1.0, 0.25, 0.0625};
        h = 0.0;
        for (int q = 0; q < 4; ++q)
          h += kGain[q] * std::polar(1.0, -2.0 * 3.141592653589793 * (l.firstBin + k) * kDelayMs[q] * 1e-3 * rate / l.fftSize);
      }
      cells[static_cast<std::size_t>(s) * l.carrierCount + k] = 300.0 * (h * v + Cplx(noise(rng), noise(rng)));
    }
  drm::rx::l1::TrackerAdapter tracker;
  tracker.setGeometry(drm::rx::trackerGeometry(l));
  tracker.setNarrowing(mode == 4);
  if (mode == 3) {
    // As the receiver sets the tracker up for mode D.
    tracker.estimator().setHoldOff(true);
    tracker.estimator().setRawFloor(true);
    tracker.estimator().setClockTracking(true);
    tracker.estimator().setPlateauFraction(0.05);
  }
  drm::rx::ChannelEstimator est;
  est.setDelayTracker(&tracker);
  drm::rx::ChannelEstimatorConfig c;
  c.gainNormalisation = c.gainNormWithGainPilots = c.gainNormGated = true;
  c.minimumDelayWindow = c.fastSnrStart = mode == 4;
  c.csiMode = mode == 4 ? 0 : 3;
  c.symbolCsi = mode != 4;
  c.profileFrequencyFilter = mode == 3;
  c.undoCommonPhase = mode != 4;
  // The Doppler read as the engine reads it (modes A-D: either spectrum up to the pilots' limit).
  c.dopplerLimitHz = mode == 4 ? 48.0 : 0.0;
  c.classicalDoppler = true;
  c.eitherDopplerSpectrum = mode != 4;
  c.dopplerAveragingS = mode == 4 ? 2.0 : 10.0;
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
    sym.commonPhase = 0.0;
    benchmark::DoNotOptimize(est.processSymbol(sym, out, index));
    s = (s + 1) % nsym;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChannelEstimatorModeASo5(benchmark::State& state) { EstimateSymbols(state, 0, 5); }
void BM_ChannelEstimatorModeDHfChannel6(benchmark::State& state) { EstimateSymbols(state, 3, 3, true); }
void BM_ChannelEstimatorModeE(benchmark::State& state) { EstimateSymbols(state, 4, 0); }
BENCHMARK(BM_ChannelEstimatorModeASo5);
BENCHMARK(BM_ChannelEstimatorModeDHfChannel6);
BENCHMARK(BM_ChannelEstimatorModeE);

}  // namespace
