/*
 * Checks the fixed frame structure of modes A to E: which mode and occupancy pairs exist, how long
 * symbols and frames last, and where pilots, time references and FAC cells lie. Some tests compare
 * lookups with literal values; others hold one lookup against another, so that a table changed
 * alone shows up as a disagreement. Phases count 1024 steps to a turn, and -1 stands for a cell
 * without that kind of pilot. The tests share only a list of the modes and can run in any order.
 */
#include "drm/rx/FrameTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace drm::rx {
namespace {

// Leaves out None, for which robustnessModeParams throws.
constexpr RobustnessMode kAllModes[] = {RobustnessMode::A, RobustnessMode::B, RobustnessMode::C, RobustnessMode::D,
                                        RobustnessMode::E};

TEST(FrameTablesTest, ValidModeOccupancyPairs) {
  // Pairs are mode code, then occupancy: modes C and D take only occupancies 3 and 5, mode E only
  // 0.
  const std::set<std::pair<int, int>> valid = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 0}, {1, 1}, {1, 2},
                                               {1, 3}, {1, 4}, {1, 5}, {2, 3}, {2, 5}, {3, 3}, {3, 5}, {4, 0}};
  // Both loops go one step past each end of the valid codes, so out-of-range input has to come
  // back as false, no range and no pilots.
  for (int code = -1; code <= 5; ++code) {
    const RobustnessMode mode = ModeFromCode(code);  // -1 and 5 name no mode
    for (int so = -1; so <= 6; ++so) {
      const bool expected = valid.count({code, so}) != 0;
      EXPECT_EQ(isValidModeOccupancy(mode, so), expected) << code << "," << so;
      EXPECT_EQ(carrierRange(mode, so).has_value(), expected) << code << "," << so;
      if (!expected) {
        EXPECT_TRUE(boostedPilots(mode, so).empty()) << code << "," << so;
      }
    }
  }
  EXPECT_EQ(*carrierRange(RobustnessMode::A, 3), (CarrierRange{-114, 114}));
  EXPECT_EQ(*carrierRange(RobustnessMode::E, 0), (CarrierRange{-106, 106}));
  EXPECT_FALSE(carrierRange(RobustnessMode::E, 3));
  // The parameters come back by reference, with no empty value to return, so None throws where
  // carrierRange gives an empty optional.
  EXPECT_THROW(robustnessModeParams(RobustnessMode::None), std::invalid_argument);
}

TEST(FrameTablesTest, ModeParametersFollowFromSymbolDurations) {
  // Tu of modes A..D: 24, 21 1/3, 14 2/3, 9 1/3 ms at 48 kHz; mode E 2.25 ms at 192 kHz.
  // Every transmission frame lasts 400 ms (modes A..D) or 100 ms (mode E).
  for (const RobustnessMode m : kAllModes) {
    SCOPED_TRACE(RobustnessModeLetter(m));
    const RobustnessModeParams& p = robustnessModeParams(m);
    const double tu = static_cast<double>(p.usefulSamples) / p.referenceRate;
    // The guard interval is a fraction of the useful part. Mode B: 21 1/3 ms times 1 1/4 is 26 2/3
    // ms, and 15 such symbols make 400 ms.
    const double ts = tu * (1.0 + static_cast<double>(p.guardNumerator) / p.guardDenominator);
    EXPECT_NEAR(ts * p.symbolsPerFrame, m == RobustnessMode::E ? 0.1 : 0.4, 1e-9);
    EXPECT_EQ(p.facCellCount, m == RobustnessMode::E ? 244 : 65);
  }
}

TEST(FrameTablesTest, FrequencyPilotPhases) {
  // On carrier 7 the phase grows by 512, half a turn, from symbol 1 to symbol 2: the sign flip
  // that mode D's frequency tracking has to undo.
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::D, 1, 7), 276);
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::D, 2, 7), 788);
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::D, 3, 21), 502);
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::D, 3, 28), 332);
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::A, 0, 19), -1);
  EXPECT_EQ(frequencyPilotPhase(RobustnessMode::A, 5, 54), 836);
  EXPECT_TRUE(frequencyPilots(RobustnessMode::E).empty());
}

TEST(FrameTablesTest, GainPilotPhasesMatchWorkedValues) {
  struct Case {
    RobustnessMode mode;
    int symbol, carrier, phase;
  };
  // Negative carriers are included because the C++ remainder keeps the dividend's sign, which
  // would upset a pattern worked out with a plain %.
  const Case cases[] = {{RobustnessMode::A, 0, -18, 832}, {RobustnessMode::A, 1, 6, 72},  {RobustnessMode::B, 2, 5, 100},
                        {RobustnessMode::E, 0, 2, 329},   {RobustnessMode::E, 0, -14, 919}, {RobustnessMode::E, 39, 94, 194}};
  for (const Case& c : cases) {
    EXPECT_TRUE(isGainPilot(c.mode, c.symbol, c.carrier));
    EXPECT_EQ(gainPilotPhase(c.mode, c.symbol, c.carrier), c.phase) << RobustnessModeLetter(c.mode) << " " << c.symbol << " " << c.carrier;
  }
  EXPECT_FALSE(isGainPilot(RobustnessMode::A, 0, 3));
  EXPECT_EQ(gainPilotPhase(RobustnessMode::A, 0, 3), -1);
  // Carrier 2 belongs to symbol 0's pattern (-18 + 20), which would come round again at symbol 15,
  // so the frame's end is what makes this false.
  EXPECT_FALSE(isGainPilot(RobustnessMode::A, 15, 2));  // outside the frame
}

TEST(FrameTablesTest, TimeReferencesAscendAndHaveStandardCounts) {
  const std::size_t counts[] = {21, 19, 19, 21, 21};
  for (const RobustnessMode m : kAllModes) {
    const auto cells = timeReferenceCells(m);
    EXPECT_EQ(cells.size(), counts[ModeIndex(m)]);
    EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end(),
                               [](const PilotCell& a, const PilotCell& b) { return a.carrier < b.carrier; }));
    for (const PilotCell& c : cells) EXPECT_TRUE(c.phase >= 0 && c.phase < 1024);
  }
}

TEST(FrameTablesTest, FacCellsAvoidReferencesAndCountPerFrame) {
  for (const RobustnessMode m : kAllModes) {
    SCOPED_TRACE(RobustnessModeLetter(m));
    const auto& fac = facCells(m);
    const RobustnessModeParams& p = robustnessModeParams(m);
    // Fatal on a mismatch, because the loop below indexes the outer vector by symbol.
    ASSERT_EQ(static_cast<int>(fac.size()), p.symbolsPerFrame);
    int total = 0;
    for (int s = 0; s < p.symbolsPerFrame; ++s) {
      const auto& cells = fac[static_cast<std::size_t>(s)];
      EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
      total += static_cast<int>(cells.size());
      for (int k : cells) {
        EXPECT_FALSE(isGainPilot(m, s, k)) << "symbol " << s << " carrier " << k;
        EXPECT_EQ(frequencyPilotPhase(m, s, k), -1) << "symbol " << s << " carrier " << k;
        // Time references occupy only the frame's first symbol; later symbols may carry FAC cells
        // on the same carriers.
        if (s == 0) {
          for (const PilotCell& t : timeReferenceCells(m)) EXPECT_NE(t.carrier, k);
        }
        for (int u : unusedCarriers(m)) EXPECT_NE(u, k);
      }
    }
    EXPECT_EQ(total, p.facCellCount);
  }
}

TEST(FrameTablesTest, BoostedPilotsAreTheOutermostGainReferences) {
  for (const RobustnessMode m : kAllModes) {
    for (int so = 0; so < kOccupancyCount; ++so) {
      const auto range = carrierRange(m, so);
      if (!range) continue;
      SCOPED_TRACE(std::string(1, RobustnessModeLetter(m)) + "/" + std::to_string(so));
      // Carriers in the band that carry a gain reference in some symbol of the frame.
      std::vector<int> gain;
      // With carriers in the outer loop and the break after the first hit, each carrier is listed
      // once and in ascending order, so the ends of the list are the band's outermost references.
      for (int k = range->kMin; k <= range->kMax; ++k) {
        for (int s = 0; s < robustnessModeParams(m).symbolsPerFrame; ++s) {
          if (isGainPilot(m, s, k)) {
            gain.push_back(k);
            break;
          }
        }
      }
      // With fewer than four entries the picks below would overlap or index outside the list.
      ASSERT_GE(gain.size(), 4u);
      const std::vector<int> expected = {gain[0], gain[1], gain[gain.size() - 2], gain.back()};
      const auto boosted = boostedPilots(m, so);
      EXPECT_EQ(std::vector<int>(boosted.begin(), boosted.end()), expected);
    }
  }
  EXPECT_TRUE(boostedPilots(RobustnessMode::C, 4).empty());
  EXPECT_TRUE(boostedPilots(RobustnessMode::A, 6).empty());
}

TEST(FrameTablesTest, PilotValueAmplitudes) {
  // Boosting doubles the power, from 2 to 4, whatever the phase.
  EXPECT_NEAR(std::abs(pilotValue(123, false)), std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(std::abs(pilotValue(123, true)), 2.0, 1e-12);
  // 256 of 1024 steps is a quarter turn, which puts the whole amplitude on the imaginary axis.
  EXPECT_NEAR(pilotValue(256, false).imag(), std::sqrt(2.0), 1e-12);
}

}  // namespace
}  // namespace drm::rx
