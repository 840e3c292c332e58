// The gain normalisation: a step of the input's level is taken out of the cells once the pilots'
// amplitudes are learnt; a gain beyond what a step may be is left alone.
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/GainNormaliser.h"

namespace drm::rx {
namespace {

// A cell of the test signal: the pilots' reference, data cells at 0.7.
std::complex<double> Sent(const CellGrid& grid, int symbol, int k) {
  return grid.ref(symbol, k) + (grid.ref(symbol, k) == 0.0 ? 0.7 : 0.0);
}

// Four symbols of 9 carriers: frequency pilots on carriers 1, 4 and 7, data elsewhere.
CellGrid SmallGrid() {
  const int k = 9, nsym = 4;
  std::vector<std::uint8_t> types(static_cast<std::size_t>(k * nsym), CellType::Msc);
  std::vector<std::complex<double>> refs(types.size(), 0.0);
  for (int s = 0; s < nsym; ++s)
    for (int j : {1, 4, 7}) {
      types[static_cast<std::size_t>(s * k + j)] = CellType::FreqRef;
      refs[static_cast<std::size_t>(s * k + j)] = {0.0, 1.4142};
    }
  CellGrid g;
  g.assign(types, refs, k, 64, 0);
  return g;
}

TEST(GainNormaliserTest, TakesOutAStepOfTheInputLevel) {
  const CellGrid grid = SmallGrid();
  const ChannelStatistics stats{};
  for (const auto& [gain, restored] : {std::pair{1.25, true}, std::pair{0.6, true}, std::pair{3.0, false}}) {
    SCOPED_TRACE(gain);
    GainNormaliser n;
    n.configure(grid, 9, 1, RobustnessMode::A, false, false);
    n.reset(0);
    std::vector<std::complex<double>> cells(9);
    // The pilots' amplitudes learnt at the first level.
    for (int i = 0; i < 40; ++i) {
      for (int j = 0; j < 9; ++j) cells[static_cast<std::size_t>(j)] = Sent(grid, i % 4, j);
      n.apply(cells.data(), i % 4, stats);
    }
    // Then every cell `gain` times as strong: the first symbol after the step comes out at the
    // level before it (the gain read from the pilots against their learnt amplitudes).
    for (int j = 0; j < 9; ++j) cells[static_cast<std::size_t>(j)] = gain * Sent(grid, 0, j);
    n.apply(cells.data(), 0, stats);
    EXPECT_NEAR(std::abs(cells[1]), restored ? 1.4142 : gain * 1.4142, 1e-9);
    EXPECT_NEAR(std::abs(cells[0]), restored ? 0.7 : gain * 0.7, 1e-9);
  }
}

}  // namespace
}  // namespace drm::rx
