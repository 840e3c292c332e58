// Mode D slip detector on a hand-made cyclic-prefix signal: symbols of U random samples with the
// last G repeated in front, so the guard correlation peaks where the useful parts start.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/SlipDetector.h"

namespace drm::rx {
namespace {

using Cplx = std::complex<double>;

class SlipDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = getSuperframeLayout(RobustnessMode::D, 3, 48000);
    ASSERT_TRUE(layout_);
    u_ = layout_->fftSize;
    g_ = layout_->guardSamples;
    n_ = layout_->symbolSamples;
    ASSERT_EQ(n_, u_ + g_);
    std::mt19937 rng(5);
    std::normal_distribution<double> d;
    for (int s = 0; s < 20; ++s) {
      std::vector<Cplx> useful(static_cast<std::size_t>(u_));
      for (auto& x : useful) x = Cplx(d(rng), d(rng));
      signal_.insert(signal_.end(), useful.end() - g_, useful.end());
      signal_.insert(signal_.end(), useful.begin(), useful.end());
    }
    slip_.feed(signal_.data(), signal_.size(), *layout_);
  }

  // A cut `offset` samples after the start of a useful part (the time synchroniser's scale).
  std::int64_t Cut(std::int64_t offset) const { return 7 * static_cast<std::int64_t>(n_) + g_ + offset; }
  std::int64_t Step(std::int64_t offset, int failStreak, bool suppress = false, bool active = true) {
    return slip_.step(Cut(offset), failStreak, suppress, pushed_, active);
  }

  std::shared_ptr<const SuperframeLayout> layout_;
  int u_ = 0, g_ = 0, n_ = 0;
  std::vector<Cplx> signal_;
  SlipDetector slip_;
  std::int64_t pushed_ = 100000000;
};

TEST_F(SlipDetectorTest, LockAUsefulLengthOffIsMovedBackOnTheSecondRisingFailure) {
  // Good FAC blocks with the cut where the guard correlation says: that is the reference.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(0, 0), 0);
  // The lock slips by U; failures rise. Up to a streak of 2 nothing happens, the first rise
  // beyond it names the candidate, the next one confirms it.
  EXPECT_EQ(Step(u_, 1), 0);
  EXPECT_EQ(Step(u_, 2), 0);
  EXPECT_EQ(Step(u_, 3), 0);
  EXPECT_EQ(Step(u_, 4), -u_);
  // A further correction waits 30 s of input.
  EXPECT_EQ(Step(u_, 5), 0);
  pushed_ += 30LL * layout_->sampleRate;
  EXPECT_EQ(Step(u_, 6), 0);
  EXPECT_EQ(Step(u_, 7), -u_);
}

TEST_F(SlipDetectorTest, HoldsWhereTheLockIsRight) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(0, 0), 0);
  // Failures at the right lock: a move by U would only make it worse.
  for (int f = 1; f < 8; ++f) EXPECT_EQ(Step(0, f), 0);
}

TEST_F(SlipDetectorTest, LockAUsefulLengthEarlyIsMovedForwardOnlyOnCountedRises) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(0, 0), 0);
  EXPECT_EQ(Step(-u_, 1), 0);
  EXPECT_EQ(Step(-u_, 2), 0);
  // A suppressed step (timing-jump hold, pilots lost) and an inactive detector name no candidate.
  EXPECT_EQ(Step(-u_, 3, true), 0);
  EXPECT_EQ(Step(-u_, 4, false, false), 0);
  EXPECT_EQ(Step(-u_, 5), 0);
  // A streak that does not rise confirms nothing.
  EXPECT_EQ(Step(-u_, 5), 0);
  EXPECT_EQ(Step(-u_, 6), u_);
}

TEST(SlipDetectorWarmupTest, NeedsSixteenSymbolsOfSignal) {
  auto layout = getSuperframeLayout(RobustnessMode::D, 3, 48000);
  ASSERT_TRUE(layout);
  SlipDetector slip;
  std::vector<Cplx> x(static_cast<std::size_t>(10 * layout->symbolSamples), Cplx(1.0, 0.0));
  slip.feed(x.data(), x.size(), *layout);
  for (int f = 0; f < 8; ++f) EXPECT_EQ(slip.step(layout->fftSize, f, false, 100000000, true), 0);
}

}  // namespace
}  // namespace drm::rx
