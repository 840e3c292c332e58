// Cost of the readouts' noise fit per frame, as a ratio in one run: ChannelEstimator::fitNoise
// (all levels of an axis at once with a series exponential, fixed point by secant steps) against
// the fit it replaced (an exponential per level, the plain fixed-point iteration), on what the
// Radio Kuwait recording gives it: 707 64-QAM cells a frame (every third MSC cell of mode B,
// spectrum occupancy 3) at 14 dB over a fading channel, each frame started from the previous
// frame's estimate. "new_us_per_frame" and "old_us_per_frame" are CPU microseconds per frame,
// "ratio" the first over the second. Before the change the fit took 12 % of a Kuwait decode
// (drm-decode --json, callgrind), after it 2 %; the whole chain's CPU time per minute of that
// recording is BM_WholeChainKuwaitRecording's "cpu_s_per_min" (bench/drm/front).
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "drm/rx/l1/ChannelEstimator.h"

namespace {

using Cell = drm::rx::ChannelEstimator::ReadoutCell;

constexpr double k64[] = {-1.0801234497346433, -0.77151674981045950, -0.46291004988627570, -0.15430334996209191,
                          0.15430334996209191,  0.46291004988627570,  0.77151674981045950,  1.0801234497346433};

// The replaced fit: one exponential per level and axis, the plain iteration to 1e-3 in at most
// 12 passes.
double OldAxisError(double x, double v) {
  double d2[8];
  double nearest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 8; ++i) {
    d2[i] = (x - k64[i]) * (x - k64[i]);
    nearest = std::min(nearest, d2[i]);
  }
  if (!(v > 0.0)) return nearest;
  const double scale = 1.0 / (2.0 * v);
  double sw = 0.0, se = 0.0;
  for (int i = 0; i < 8; ++i) {
    const double z = (d2[i] - nearest) * scale;
    if (z > 30.0) continue;
    const double w = std::exp(-z);
    sw += w;
    se += w * d2[i];
  }
  return se / sw;
}

double OldFit(const std::vector<Cell>& cells, double start) {
  const double n = static_cast<double>(cells.size());
  const auto next = [&](double s) {
    double sum = 0.0;
    for (const Cell& c : cells) {
      const double v = 0.5 * s / c.power;
      sum += c.power * (OldAxisError(c.re, v) + OldAxisError(c.im, v));
    }
    return sum / n;
  };
  double s = start > 0.0 ? start : next(0.0);
  for (int pass = 0; pass < 12 && s > 0.0; ++pass) {
    const double m = next(s);
    const bool settled = std::fabs(m - s) <= 1e-3 * s;
    s = m;
    if (settled) break;
  }
  return s;
}

// Frames of 707 cells at 14 dB, the channel power varying over the cells as on a fading
// short-wave channel and from frame to frame by up to 2 dB.
std::vector<std::vector<Cell>> Frames(int count) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, 7);
  std::uniform_real_distribution<double> power(0.05, 3.0), frameDb(-1.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<std::vector<Cell>> frames(static_cast<std::size_t>(count));
  for (auto& f : frames) {
    const double noise = std::pow(10.0, (-14.0 + frameDb(rng)) / 10.0);
    for (int i = 0; i < 707; ++i) {
      const double p = power(rng), sd = std::sqrt(0.5 * noise / p);
      f.push_back({k64[pick(rng)] + sd * g(rng), k64[pick(rng)] + sd * g(rng), p});
    }
  }
  return frames;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_ReadoutNoiseFitKuwaitFrame(benchmark::State& state) {
  const auto frames = Frames(25);
  double newCpu = 0.0, oldCpu = 0.0, newNoise = 0.0, oldNoise = 0.0;
  std::size_t done = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    for (const auto& f : frames) newNoise = drm::rx::ChannelEstimator::fitNoise(f, 64, newNoise).noise;
    newCpu += CpuSeconds() - c0;
    c0 = CpuSeconds();
    for (const auto& f : frames) oldNoise = OldFit(f, oldNoise);
    oldCpu += CpuSeconds() - c0;
    benchmark::DoNotOptimize(newNoise);
    benchmark::DoNotOptimize(oldNoise);
    done += frames.size();
  }
  const double n = static_cast<double>(std::max<std::size_t>(done, 1));
  state.counters["new_us_per_frame"] = 1e6 * newCpu / n;
  state.counters["old_us_per_frame"] = 1e6 * oldCpu / n;
  state.counters["ratio"] = oldCpu > 0.0 ? newCpu / oldCpu : 0.0;
}
BENCHMARK(BM_ReadoutNoiseFitKuwaitFrame)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
