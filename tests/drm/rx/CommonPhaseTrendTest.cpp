// The common phase's trend: a frequency offset's steady turn is taken out, a swing of the phase is
// put back, and at a high Doppler the trend stands.
#include <gtest/gtest.h>

#include <cmath>

#include "drm/rx/l1/CommonPhaseTrend.h"

namespace drm::rx {
namespace {

TEST(CommonPhaseTrendTest, FollowsASteadyTurnAndPutsBackTheSwing) {
  CommonPhaseTrend trend;
  trend.reset();
  const double turn = 0.05;  // rad a symbol: a steady frequency offset
  double phase = 0.0;
  for (int n = 0; n < 200; ++n) {
    const double back = trend.follow(std::remainder(phase, 2.0 * M_PI));
    if (n < 30) {
      EXPECT_EQ(back, 0.0) << n;  // nothing before the trend has settled
    }
    phase += turn;
  }
  EXPECT_NEAR(trend.follow(std::remainder(phase, 2.0 * M_PI)), 0.0, 1e-3);
  phase += turn;
  // A swing of the mean phase (a fade) on one symbol is put back, less the share the trend's loop
  // takes of it in that symbol (its step's and its phase's gains).
  const double back = trend.follow(std::remainder(phase + 0.4, 2.0 * M_PI));
  EXPECT_GT(back, 0.6 * 0.4);
  EXPECT_LT(back, 0.4);
}

TEST(CommonPhaseTrendTest, StandsAtAHighDopplerAndFollowsAgainBelowIt) {
  CommonPhaseTrend trend;
  trend.reset();
  const double rs = 40.0;  // symbols a second
  for (int n = 0; n < 100; ++n) trend.follow(0.0);
  // The first reads after a restart do not move it; a wide spectrum then stops it.
  trend.read(5.0, true, rs);
  EXPECT_TRUE(trend.follows());
  trend.read(5.0, true, rs);
  EXPECT_FALSE(trend.follows());
  // Standing, a new turn of the phase is all put back.
  double phase = 0.0;
  for (int n = 0; n < 50; ++n) phase += 0.02;
  EXPECT_NEAR(trend.follow(phase), phase, 1e-9);
  // Not while the read is not to move it; then a narrow spectrum starts it again.
  trend.read(0.1, false, rs);
  EXPECT_FALSE(trend.follows());
  trend.read(0.1, true, rs);
  EXPECT_TRUE(trend.follows());
}

}  // namespace
}  // namespace drm::rx
