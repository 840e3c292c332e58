// Superframe alignment: the period measured from hand-made superframe start positions, and cuts
// rounded to whole superframes of it.
#include <gtest/gtest.h>

#include "drm/rx/l1/SuperframeAligner.h"

namespace drm::rx {
namespace {

// Superframe starts `interval` samples apart, each announced by its first symbol and followed by
// the completion of the superframe's first frame. `goodFac` says whether a new good FAC block
// arrived since the previous frame.
class SuperframeAlignerTest : public ::testing::Test {
 protected:
  void Superframe(std::int64_t interval, bool goodFac = true, bool tracking = true) {
    position_ += interval;
    aligner_.recordSymbol(0, position_);
    if (goodFac) ++good_;
    SuperframeAligner::FrameInfo f;
    f.frame = ++frame_;
    f.facBlocksGood = good_;
    f.tracking = tracking;
    f.frameIndex = 0;
    aligner_.onFrame(f);
  }

  SuperframeAligner aligner_;
  std::int64_t position_ = 1000, frame_ = 0, good_ = 0;
};

TEST_F(SuperframeAlignerTest, MeasuredPeriodIsTakenOverOnlyAfterAGoodFacInTracking) {
  EXPECT_EQ(aligner_.period(), SuperframeAligner::kNominalPeriod);
  Superframe(0);
  Superframe(57650);  // first interval: a candidate
  EXPECT_EQ(aligner_.period(), SuperframeAligner::kNominalPeriod);
  Superframe(57650);  // confirmed by the good FAC block that came with the next frame
  EXPECT_EQ(aligner_.period(), 57650.0);
  // Later intervals are smoothed into it: 0.8 * 57650 + 0.2 * 57600.
  Superframe(57600);
  Superframe(57600);
  EXPECT_DOUBLE_EQ(aligner_.period(), 57640.0);
}

TEST_F(SuperframeAlignerTest, UntrustedIntervalsLeaveThePeriod) {
  Superframe(0);
  Superframe(57650, true, false);
  Superframe(57650, true, false);  // not tracking
  EXPECT_EQ(aligner_.period(), SuperframeAligner::kNominalPeriod);
  Superframe(57650, false);  // no good FAC block with the confirming frame
  EXPECT_EQ(aligner_.period(), SuperframeAligner::kNominalPeriod);
  Superframe(57600 + 576, false);  // more than 1 % off: a lost or doubled superframe
  Superframe(57600 + 576);
  Superframe(57600 + 576);
  EXPECT_EQ(aligner_.period(), SuperframeAligner::kNominalPeriod);
}

TEST_F(SuperframeAlignerTest, CutsWholeSuperframesOnEightSampleStepsCarryingTheResidue) {
  std::int32_t k = -1;
  EXPECT_EQ(aligner_.cut(57599, k), 0);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(aligner_.cut(2 * 57600 + 100, k), 2 * 57600);
  EXPECT_EQ(k, 2);
  Superframe(0);
  Superframe(57650);
  Superframe(57650);
  ASSERT_EQ(aligner_.period(), 57650.0);
  // 3 superframes are 172950 samples: 172952 is cut (residue -2) ...
  EXPECT_EQ(aligner_.cut(200000, k), 172952);
  EXPECT_EQ(k, 3);
  // ... and taken back at the next cut: 57650 - 2.
  EXPECT_EQ(aligner_.cut(60000, k), 57648);
  EXPECT_EQ(k, 1);
  // Never more than what is pending.
  aligner_.clearResidue();
  EXPECT_EQ(aligner_.cut(57652, k), 57648);
}

}  // namespace
}  // namespace drm::rx
