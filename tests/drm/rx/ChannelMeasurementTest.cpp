// The readouts' noise fit (ChannelEstimator::fitNoise) against its definition and against the
// noise a frame's cells really carry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "drm/rx/l1/ChannelEstimator.h"

namespace drm::rx {
namespace {

using Cell = ChannelEstimator::ReadoutCell;

std::vector<double> Levels(int size) {
  const int m = size == 4 ? 2 : size == 16 ? 4 : 8;
  const double unit = std::sqrt(size == 4 ? 2.0 : size == 16 ? 10.0 : 42.0);
  std::vector<double> v;
  for (int i = 0; i < m; ++i) v.push_back((2 * i - (m - 1)) / unit);
  return v;
}

// The definition, level by level: the expected squared error of one axis value with every level
// weighted by exp(-d^2 / (2 v)), and the noise s that reproduces itself as the mean of
// |H|^2 x (expected error of both axes at v = s / (2 |H|^2)), iterated plainly to 1e-12.
double DefinitionNoise(const std::vector<Cell>& cells, int size) {
  const std::vector<double> levels = Levels(size);
  const auto axis = [&](double x, double v) {
    double nearest = std::numeric_limits<double>::infinity();
    for (double l : levels) nearest = std::min(nearest, (x - l) * (x - l));
    if (!(v > 0.0)) return nearest;
    double sw = 0.0, se = 0.0;
    for (double l : levels) {
      const double d2 = (x - l) * (x - l);
      const double w = std::exp(-(d2 - nearest) / (2.0 * v));
      sw += w;
      se += w * d2;
    }
    return se / sw;
  };
  const auto next = [&](double s) {
    double sum = 0.0;
    for (const Cell& c : cells) {
      const double v = 0.5 * s / c.power;
      sum += c.power * (axis(c.re, v) + axis(c.im, v));
    }
    return sum / static_cast<double>(cells.size());
  };
  double s = next(0.0);
  for (int pass = 0; pass < 10000 && s > 0.0; ++pass) {
    const double n = next(s);
    if (std::fabs(n - s) <= 1e-12 * s) return n;
    s = n;
  }
  return s;
}

// A frame's cells: random points sent over a channel whose power varies from cell to cell (a
// fading short-wave channel, 0.05 to 3), with complex Gaussian noise of power `noise` added
// before equalisation.
std::vector<Cell> Frame(int size, double noise, std::size_t count, unsigned seed) {
  const std::vector<double> levels = Levels(size);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, levels.size() - 1);
  std::uniform_real_distribution<double> power(0.05, 3.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < count; ++i) {
    const double p = power(rng);
    const double sd = std::sqrt(0.5 * noise / p);  // per axis, after equalisation
    cells.push_back({levels[pick(rng)] + sd * g(rng), levels[pick(rng)] + sd * g(rng), p});
  }
  return cells;
}

// The fit weighs the levels with a series exponential of its own and steps to its fixed point by
// secants: the estimate still lands on the definition's fixed point, from a start at the nearest
// points and from starts far off (a previous frame's), where the noise carries cells across
// several decision borders (3 dB) as where it does not (30 dB); and it finds the noise the cells
// carry.
TEST(ChannelMeasurementTest, NoiseFitMeetsItsDefinitionAndTheTruth) {
  for (const int size : {4, 16, 64})
    for (const double snrDb : {3.0, 10.0, 14.0, 20.0, 30.0}) {
      SCOPED_TRACE(std::to_string(size) + "-QAM at " + std::to_string(snrDb) + " dB");
      const double noise = std::pow(10.0, -snrDb / 10.0);
      const std::vector<Cell> cells = Frame(size, noise, 4000, static_cast<unsigned>(size + 100 * snrDb));
      const double definition = DefinitionNoise(cells, size);
      for (const double start : {0.0, 3.0 * noise, noise / 3.0}) {
        const ChannelEstimator::NoiseFit f = ChannelEstimator::fitNoise(cells, size, start);
        ASSERT_TRUE(f.valid);
        EXPECT_NEAR(f.noise / definition, 1.0, 0.005) << "start " << start;
        EXPECT_NEAR(f.weightedSum / static_cast<double>(cells.size()), f.noise, 1e-12);
      }
      // 4000 cells: a statistical spread of about 2 %; 64-QAM at 3 dB is noise alone, where the
      // fit still holds within 0.5 dB.
      const double truthDb = 10.0 * std::log10(ChannelEstimator::fitNoise(cells, size, 0.0).noise / noise);
      EXPECT_NEAR(truthDb, 0.0, snrDb < 5.0 ? 0.5 : 0.15);
    }
}

// Cells far outside the constellation have a neighbour on one side only; cells on the points
// have no error; a frame without cells has no figure.
TEST(ChannelMeasurementTest, NoiseFitAtTheEdges) {
  const std::vector<Cell> outside = {{5.0, -5.0, 1.0}, {-4.0, 0.3, 0.5}, {0.1, 6.0, 2.0}, {-0.2, 0.25, 1.0}};
  for (const int size : {4, 16, 64}) {
    SCOPED_TRACE(size);
    const ChannelEstimator::NoiseFit f = ChannelEstimator::fitNoise(outside, size, 0.0);
    ASSERT_TRUE(f.valid);
    EXPECT_NEAR(f.noise / DefinitionNoise(outside, size), 1.0, 0.005);
  }
  const std::vector<double> l = Levels(16);
  const std::vector<Cell> exact = {{l[0], l[3], 1.0}, {l[1], l[2], 0.5}};
  const ChannelEstimator::NoiseFit clean = ChannelEstimator::fitNoise(exact, 16, 0.0);
  EXPECT_TRUE(clean.valid);
  EXPECT_LT(clean.noise, 1e-20);
  EXPECT_LT(clean.errorSum, 1e-20);
  EXPECT_DOUBLE_EQ(clean.powerSum, 1.5);
  EXPECT_FALSE(ChannelEstimator::fitNoise({}, 64, 0.0).valid);
}

}  // namespace
}  // namespace drm::rx
