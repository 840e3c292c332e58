#include "drm/rx/RsciSpectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace drm::rx {
namespace {

TEST(RsciSpectrumTest, RejectsNonPositiveRate) {
  EXPECT_THROW(RsciSpectrum(0), std::invalid_argument);
  EXPECT_THROW(RsciSpectrum(-48000), std::invalid_argument);
}

TEST(RsciSpectrumTest, ZerosGiveFloorEverywhereAndNoPeak) {
  RsciSpectrum s(48000);
  RsciSpectrumResult r;
  EXPECT_FALSE(s.compute(3, r));  // batch not complete
  for (int i = 0; i < RsciSpectrum::kBatch - 1; ++i) EXPECT_FALSE(s.push(0, 0));
  EXPECT_TRUE(s.push(0, 0));
  ASSERT_TRUE(s.compute(3, r));
  ASSERT_EQ(r.values.size(), 85u);
  for (double v : r.values) EXPECT_EQ(v, -120.0);
  EXPECT_EQ(r.peakOffsetHz, 0.0);
  EXPECT_EQ(r.peakToRestDb, 0.0);
  EXPECT_FALSE(s.compute(3, r));  // the batch was emptied
}

TEST(RsciSpectrumTest, TonesLandOnTheirBins) {
  // 0 Hz lands on bin 64 (the channel centre); +1875 Hz ten bins above it.
  for (double hz : {0.0, 1875.0, -3000.0}) {
    SCOPED_TRACE(hz);
    RsciSpectrum s(48000);
    for (int n = 0; n < RsciSpectrum::kBatch + 100; ++n) {
      const double a = 2.0 * std::numbers::pi * hz * n / 48000.0;
      s.push(1000.0 * std::cos(a), 1000.0 * std::sin(a));  // samples after the batch are ignored
    }
    RsciSpectrumResult r;
    ASSERT_TRUE(s.compute(5, r));
    ASSERT_EQ(r.values.size(), 139u);
    EXPECT_NEAR(r.peakOffsetHz, hz, 1e-9);
    EXPECT_GT(r.peakToRestDb, 10.0);
    const int bin = 64 + static_cast<int>(std::lround(hz / 187.5));
    // values[i] = bin i - 5 in the wide layout; the tone's bin tops the band.
    const auto top = std::max_element(r.values.begin() + 5, r.values.begin() + 133) - r.values.begin();
    EXPECT_EQ(top - 5, bin);
    EXPECT_EQ(r.values[0], 0.0);
    EXPECT_EQ(r.values[138], 0.0);
  }
}

}  // namespace
}  // namespace drm::rx
