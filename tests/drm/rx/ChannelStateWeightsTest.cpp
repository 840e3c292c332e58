// The channel-state weights: the decision error against each constellation, and the hold of the
// weights' level over a step of the whole input that leaves the SNR as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <span>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/ChannelStateWeights.h"

namespace drm::rx {
namespace {

TEST(ChannelStateWeightsTest, DecisionErrorToTheNearestPoint) {
  const double s4 = std::sqrt(0.5), s16 = 1.0 / std::sqrt(10.0), s64 = 1.0 / std::sqrt(42.0);
  struct Case {
    int size;
    std::complex<double> cell;
    double energy;
  };
  for (const Case& c : {Case{4, {s4, -s4}, 0.0}, Case{4, {0.0, 0.0}, 1.0}, Case{16, {3 * s16, -s16}, 0.0},
                        Case{16, {s16 + 0.1, -s16 - 0.05}, 0.0125},
                        Case{16, {2.0, 0.0}, std::pow(2.0 - 3 * s16, 2) + s16 * s16},
                        Case{64, {7 * s64, 5 * s64}, 0.0}, Case{64, {2 * s64, 0.0}, 2 * s64 * s64}}) {
    SCOPED_TRACE(c.size);
    // The levels are held in single precision.
    EXPECT_NEAR(ChannelStateWeights::decisionEnergy(c.size, c.cell), c.energy, 1e-7) << c.cell;
  }
}

// A frame of one symbol: every carrier an MSC cell.
CellGrid MscGrid(int k) {
  CellGrid g;
  g.assign(std::vector<std::uint8_t>(static_cast<std::size_t>(k), CellType::Msc),
           std::vector<std::complex<double>>(static_cast<std::size_t>(k), 0.0), k, 64, 0);
  return g;
}

TEST(ChannelStateWeightsTest, HoldsTheWeightsOverAStepOfTheWholeInput) {
  const int k = 32;
  const double rs = 100.0;  // symbols a second: the weights start after 3 s, a step counts after 0.25 s
  const CellGrid grid = MscGrid(k);
  ChannelStateWeights w;
  ChannelStateWeights::Options o;
  o.symbolCsi = true;
  w.configure(grid, k, rs, o);
  w.reset();
  ChannelReadouts readouts;
  readouts.configure(mivo::RobustnessMode::A, k, 1.0, 1.0, static_cast<std::size_t>(k), 0);
  DecisionSums sums;
  // 16-QAM cells, each off its point by a decision error of the same size; the channel's power
  // `level`, the equalised cells' error not changed by it (signal and noise scaled alike).
  const double s16 = 1.0 / std::sqrt(10.0);
  auto symbol = [&](double level) {
    std::vector<std::complex<double>> h(static_cast<std::size_t>(k), std::sqrt(level));
    std::vector<EqualisedCell> out(static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j)
      out[static_cast<std::size_t>(j)] = {s16 + 0.05 * ((j % 2) ? 1 : -1), -s16, std::sqrt(level)};
    w.measureDecisions(0, out, h, 16, 4, sums, readouts);
    w.weightCsi(out);
    w.holdLevel(0, out, h);
    return out[0].weight;
  };
  double before = 0.0;
  for (int n = 0; n < 400; ++n) before = symbol(1.0);
  // 20 dB down: once the step is confirmed the weights come back to where they stood.
  double after = 0.0;
  for (int n = 0; n < 100; ++n) after = symbol(0.01);
  EXPECT_NEAR(after / before, 1.0, 0.01);
}

}  // namespace
}  // namespace drm::rx
