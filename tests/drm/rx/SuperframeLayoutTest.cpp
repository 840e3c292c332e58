/*
 * Checks the tables built for a robustness mode, occupancy and sample rate against known numbers:
 * cells per frame and superframe, FFT and guard lengths, pilot columns and mean powers. The first
 * tests build a fresh layout for each case with buildSuperframeLayout, which yields an empty
 * result for input it refuses. The last ones also go through getSuperframeLayout, which returns a
 * shared pointer and keeps layouts alive no longer than their users do. The tests share no
 * fixture, so their order does not matter.
 */
#include "drm/rx/SuperframeLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace drm::rx {
namespace {

int EngineRate(RobustnessMode mode) { return mode == RobustnessMode::E ? 192000 : 48000; }

TEST(SuperframeLayoutTest, CellCountsOfEveryValidPair) {
  struct Case {
    RobustnessMode mode;
    int so, mscPerFrame, sdcPerSuperframe, dropped;
  };
  // The dropped cells are left out of the per-symbol counts summed below: mode B, occupancy 0,
  // with three frames to a superframe, gives 3 * 966 = 2898 MSC cells, and its 2 dropped cells
  // come on top of that.
  const Case cases[] = {
      {RobustnessMode::A, 0, 1259, 167, 1}, {RobustnessMode::A, 1, 1422, 190, 2}, {RobustnessMode::A, 2, 2632, 359, 1}, {RobustnessMode::A, 3, 2959, 405, 0},
      {RobustnessMode::A, 4, 5464, 754, 2}, {RobustnessMode::A, 5, 6118, 846, 0}, {RobustnessMode::B, 0, 966, 130, 2},   {RobustnessMode::B, 1, 1110, 150, 0},
      {RobustnessMode::B, 2, 2051, 282, 0}, {RobustnessMode::B, 3, 2337, 322, 2}, {RobustnessMode::B, 4, 4249, 588, 0},  {RobustnessMode::B, 5, 4774, 662, 1},
      {RobustnessMode::C, 3, 1844, 288, 0}, {RobustnessMode::C, 5, 3867, 607, 2}, {RobustnessMode::D, 3, 1226, 152, 1},  {RobustnessMode::D, 5, 2606, 332, 1},
      {RobustnessMode::E, 0, 7460, 936, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, RobustnessModeLetter(c.mode)) + "/" + std::to_string(c.so));
    const auto L = buildSuperframeLayout(c.mode, c.so, EngineRate(c.mode));
    // Must be an assertion, because the lines below dereference the result; a failure ends the
    // whole test, not just this case.
    ASSERT_TRUE(L);
    EXPECT_EQ(L->mscCellsPerFrame, c.mscPerFrame);
    EXPECT_EQ(L->sdcCellsPerSuperframe, c.sdcPerSuperframe);
    EXPECT_EQ(L->mscCellsDropped, c.dropped);
    EXPECT_EQ(L->facCellsPerFrame, c.mode == RobustnessMode::E ? 244 : 65);

    // Per-symbol counts agree with the cell map and fill exactly the multiplex frames.
    const int symbols = L->symbolsPerSuperframe();
    // The map holds one code per symbol and carrier. Its size is asserted before the loops below
    // look cells up in it.
    ASSERT_EQ(static_cast<int>(L->cellTypes.size()), symbols * L->carrierCount);
    EXPECT_EQ(std::accumulate(L->mscCellsPerSymbol.begin(), L->mscCellsPerSymbol.end(), 0),
              L->mscCellsPerFrame * L->framesPerSuperframe);
    int fac = 0;
    for (std::uint8_t code : L->cellTypes) fac += (code == CellType::Fac) ? 1 : 0;
    EXPECT_EQ(fac, L->facCellsPerFrame * L->framesPerSuperframe);

    // Every code has one of the allowed forms; pilots carry their reference value.
    for (int R = 0; R < symbols; ++R) {
      // Cell types are looked up by symbol of the superframe, pilot values by symbol of the frame,
      // so R is folded back before asking for a reference.
      const int i = R % L->symbolsPerFrame;
      for (int k = L->kMin; k <= L->kMax; ++k) {
        const std::uint8_t code = L->cellType(R, k);
        const bool data = code == CellType::Msc || code == CellType::Sdc || code == CellType::Fac;
        // A pilot may carry several reference bits at once, hence the mask, whereas data codes
        // must match exactly.
        const bool pilot = (code & CellType::PilotMask) != 0 && (code & (CellType::DataMask | CellType::Unused)) == 0;
        const bool special = code == CellType::Unused || (code == 0 && c.mode == RobustnessMode::E);
        ASSERT_TRUE(data || pilot || special) << "symbol " << R << " carrier " << k << " code " << int(code);
        if ((code & CellType::Boosted) != 0) {
          ASSERT_TRUE(code & CellType::GainRef);
        }
        if (pilot) {
          // Amplitude sqrt(2) is power 2 and a boosted 2.0 is power 4, which is why the mean gain
          // pilot power tested further down must lie between 2 and 4.
          const double amp = (code & CellType::Boosted) ? 2.0 : std::sqrt(2.0);
          ASSERT_NEAR(std::abs(L->pilotRef(i, k)), amp, 1e-12);
          ASSERT_GE(L->pilotPhase(i, k), 0);
        } else {
          ASSERT_EQ(L->pilotPhase(i, k), -1);
          ASSERT_EQ(L->pilotRef(i, k), std::complex<double>(0.0, 0.0));
        }
      }
    }
  }
}

TEST(SuperframeLayoutTest, SizesAtEngineAndOtherRates) {
  struct Case {
    RobustnessMode mode;
    int so, rate, fft, guard, symbol, dc;
  };
  // Fractions are cut off, not rounded: mode B at 44100 has 1024 * 44100 / 48000 = 940.8, so 940
  // samples, a guard of 940 / 4 = 235, and 6 kHz at bin 127.89, so 127. Mode E keeps its sizes at
  // both rates.
  const Case cases[] = {
      {RobustnessMode::A, 3, 48000, 1152, 128, 1280, 144}, {RobustnessMode::B, 3, 48000, 1024, 256, 1280, 128},
      {RobustnessMode::C, 3, 48000, 704, 256, 960, 88},    {RobustnessMode::D, 3, 48000, 448, 352, 800, 56},
      {RobustnessMode::E, 0, 48000, 432, 48, 480, 0},      {RobustnessMode::E, 0, 192000, 432, 48, 480, 0},
      {RobustnessMode::A, 0, 24000, 576, 64, 640, 144},    {RobustnessMode::B, 0, 44100, 940, 235, 1175, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, RobustnessModeLetter(c.mode)) + " @ " + std::to_string(c.rate));
    const auto L = buildSuperframeLayout(c.mode, c.so, c.rate);
    ASSERT_TRUE(L);
    EXPECT_EQ(L->fftSize, c.fft);
    EXPECT_EQ(L->guardSamples, c.guard);
    EXPECT_EQ(L->symbolSamples, c.symbol);
    EXPECT_EQ(L->dcBin, c.dc);
    // With mode E's dcBin of 0 the bin limits are the carrier limits themselves.
    EXPECT_EQ(L->firstBin, L->kMin + L->dcBin);
    EXPECT_EQ(L->lastBin, L->kMax + L->dcBin);
  }
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::A, 0, 41));  // useful length 0 samples
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::A, 0, 0));
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::A, 0, -48000));
}

TEST(SuperframeLayoutTest, PilotColumnsAndPowers) {
  const auto a = buildSuperframeLayout(RobustnessMode::A, 3, 48000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->carrierCount, 229);
  // One column every fourth carrier across 229 carriers: 228 / 4 + 1 = 58.
  EXPECT_EQ(a->pilotColumns, 58);
  EXPECT_EQ(a->maxMscCellsPerSymbol, 213);
  EXPECT_DOUBLE_EQ(a->meanSymbolPower, 243.0);
  EXPECT_GT(a->meanGainPilotPower, 2.0);
  EXPECT_LT(a->meanGainPilotPower, 4.0);

  const auto d = buildSuperframeLayout(RobustnessMode::D, 3, 48000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pilotColumns, 89);

  const auto e = buildSuperframeLayout(RobustnessMode::E, 0, 192000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pilotColumns, 54);
  // Unlike 243.0, this value has no exact binary form, so a small tolerance is used.
  EXPECT_NEAR(e->meanSymbolPower, 229.5375, 1e-9);
}

TEST(SuperframeLayoutTest, InvalidPairsAndModeEOccupancy) {
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::C, 4, 48000));
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::D, 0, 48000));
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::A, 6, 48000));
  EXPECT_FALSE(buildSuperframeLayout(RobustnessMode::None, 0, 48000));
  EXPECT_EQ(getSuperframeLayout(RobustnessMode::C, 4, 48000), nullptr);

  // Mode E ignores the requested occupancy: 5 is accepted, stored as 0 and gives the same cell
  // map.
  const auto e5 = buildSuperframeLayout(RobustnessMode::E, 5, 192000);
  const auto e0 = buildSuperframeLayout(RobustnessMode::E, 0, 192000);
  ASSERT_TRUE(e5 && e0);
  EXPECT_EQ(e5->occupancy, 0);
  EXPECT_EQ(e5->cellTypes, e0->cellTypes);
}

TEST(SuperframeLayoutTest, CacheSharesWhileHeldAndRebuildsAfterRelease) {
  auto first = getSuperframeLayout(RobustnessMode::B, 3, 48000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(getSuperframeLayout(RobustnessMode::B, 3, 48000), first);
  EXPECT_NE(getSuperframeLayout(RobustnessMode::B, 3, 44100), first);  // the rate is part of the key
  // Copied, since the layout that owns the vector is destroyed by the reset below.
  const std::vector<std::uint8_t> cells = first->cellTypes;
  std::weak_ptr<const SuperframeLayout> watch = first;
  first.reset();
  // Expires only if the cache itself holds no owning reference; the temporaries compared above are
  // already gone.
  EXPECT_TRUE(watch.expired());
  auto again = getSuperframeLayout(RobustnessMode::B, 3, 48000);
  ASSERT_NE(again, nullptr);
  // Contents are compared rather than pointers, as a rebuilt layout may land at the old address.
  EXPECT_EQ(again->cellTypes, cells);
}

}  // namespace
}  // namespace drm::rx
