#include "pipeline/PlaybackDelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pipeline/SoundCard.h"

namespace mivo::pipeline {
namespace {

constexpr int kDelayRate = 48000;
constexpr std::size_t kDelayBlock = 4800;  // frames of a 100 ms block

using Placement = PlaybackDelay::Placement;

TEST(PlaybackDelayTest, ABlockOffItsTimeIsMovedAndDriftIsTakenUpAFewFramesABlock) {
  struct Case {
    const char* what;
    double errorFrames;  // where the ring would play the block, against where its input time says
    Placement::Kind kind;
    std::size_t silence, late;
    int correction;
  };
  // The tolerance is 960 frames; a 100 ms block is made at most 12 frames shorter or longer.
  const Case cases[] = {
      {"on time", 0, Placement::kWithin, 0, 0, 0},
      {"a little late: a part taken up", 200, Placement::kWithin, 0, 0, 10},
      {"a little early: a part taken up", -100, Placement::kWithin, 0, 0, -5},
      {"within the tolerance, at most the block's part", 900, Placement::kWithin, 0, 0, 12},
      {"late beyond the tolerance: its start left out", 2000, Placement::kLate, 0, 2000, 0},
      {"later than it is long: left out whole", 10000, Placement::kLate, 0, kDelayBlock, 0},
      {"early beyond the tolerance: silence before it", -2000, Placement::kEarly, 2000, 0, 0},
      {"another timeline", 6.0 * kDelayRate, Placement::kRestart, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlaybackDelay delay;
    delay.Reset(kDelayRate, 0, 1);
    delay.Anchor(1000, 0.0);
    const Placement p = delay.Place(1000 + kDelayRate + static_cast<std::int64_t>(c.errorFrames), 1.0, kDelayBlock);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.silence, c.silence);
    EXPECT_EQ(p.late, c.late);
    EXPECT_EQ(p.correction, c.correction);
  }
}

TEST(PlaybackDelayTest, LatenessLeftOverIsWorkedOffAndAnotherTimelineIsHeldFromItsStart) {
  SoundCard card(nullptr);
  PlaybackDelay delay;
  delay.Attach(&card);
  delay.Reset(kDelayRate, 0, 1);
  delay.Anchor(0, 0.0);
  // 5000 frames late in a 4800-frame block: the rest is left out of the next, however small.
  Placement p = delay.Place(kDelayRate + 5000, 1.0, kDelayBlock);
  ASSERT_EQ(p.kind, Placement::kLate);
  delay.NoteMoved(p.residual);
  EXPECT_NEAR(card.DelayMovedSeconds(), 200.0 / kDelayRate, 1e-6);
  p = delay.Place(2 * kDelayRate + 200, 2.0, kDelayBlock);
  EXPECT_EQ(p.kind, Placement::kLate);
  EXPECT_EQ(p.late, 200u);
  // Worked off: small errors are drift again.
  EXPECT_EQ(delay.Place(3 * kDelayRate + 200, 3.0, kDelayBlock).kind, Placement::kWithin);
  // A producer started anew 100 s on: held from there, the blocks after it on time.
  p = delay.Place(4 * kDelayRate, 100.0, kDelayBlock);
  ASSERT_EQ(p.kind, Placement::kRestart);
  delay.NoteMoved(p.residual);
  EXPECT_NEAR(card.DelayMovedSeconds(), -96.0, 1e-6);
  p = delay.Place(5 * kDelayRate, 101.0, kDelayBlock);
  EXPECT_EQ(p.kind, Placement::kWithin);
  EXPECT_EQ(p.correction, 0);
}

TEST(PlaybackDelayTest, LeadInCoversTheJitterBeyondTheFirstDelivery) {
  struct Case {
    int latencyMode;
    double deliveryS, wanderS, lateS;
    std::int64_t bufferMs, leadInMs;
  };
  const Case cases[] = {
      {1, 0.0, 0.0, 0.0, 0, 150},
      {2, 0.0, 0.0, 0.0, 0, 550},
      {2, 0.1, 0.0, 0.0, 0, 450},   // the rest of the delivery is queued behind the block
      {2, 0.4, 0.0, 0.0, 500, 750}, // down to the floor, the device buffer on top
      {1, 0.0, 0.3, 0.0, 0, 450},   // deliveries that wander: the first may have come early
      {1, 0.0, 0.0, 0.7, 0, 700},   // the largest lateness seen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.latencyMode << " delivery " << c.deliveryS << " wander "
                                    << c.wanderS << " late " << c.lateS);
    PlaybackDelay delay;
    delay.Reset(kDelayRate, c.bufferMs, c.latencyMode);
    delay.SetDeliveryWanderSeconds(c.wanderS);
    if (c.lateS > 0.0) {
      delay.NoteArrival(0, kDelayBlock, kDelayRate);
      delay.NoteArrival(std::llround((0.1 + c.lateS) * 1e9), kDelayBlock, kDelayRate);
    }
    delay.SetDeliverySeconds(c.deliveryS, kDelayRate);
    EXPECT_EQ(delay.LeadInMs(kDelayRate), c.leadInMs);
  }
}

TEST(PlaybackDelayTest, BlocksBackAfterTheRingRanDryComeAtTheDelayTheStartSet) {
  PlaybackDelay delay;
  delay.Reset(kDelayRate, 100, 2);
  delay.SetStartDelay(0.8);
  // Back after an outage with 0.2 s in the ring: silence up to the delay, the device buffer once.
  EXPECT_NEAR(delay.RestartAfterDry(5'000'000'000, 0.1, kDelayBlock, kDelayRate, 0.2), 0.5, 1e-9);
  // The first block of a 0.4 s delivery comes as late as the rest of it is long.
  delay.SetDeliverySeconds(0.4, kDelayRate);
  EXPECT_NEAR(delay.RestartAfterDry(9'000'000'000, 0.1, kDelayBlock, kDelayRate, 0.0), 0.4, 1e-9);
}

TEST(PlaybackDelayTest, CorrectionLeavesOutOrRepeatsSingleFramesAwayFromTheEnds) {
  std::vector<float> block(2 * 100);
  for (std::size_t i = 0; i < 100; ++i) block[2 * i] = block[2 * i + 1] = static_cast<float>(i);
  PlaybackDelay delay;
  struct Case {
    int correction;
    std::vector<int> marked;  // frames left out (a shorter block) or played twice
  };
  const Case cases[] = {{2, {33, 66}}, {-2, {33, 66}}, {3, {25, 50, 75}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.correction);
    const std::vector<float>& out = delay.Corrected(block.data(), 100, 2, c.correction);
    ASSERT_EQ(out.size(), 2 * static_cast<std::size_t>(100 - c.correction));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    for (int v = 0; v < 100; ++v) {
      const bool marked = std::find(c.marked.begin(), c.marked.end(), v) != c.marked.end();
      const long times = !marked ? 1 : c.correction > 0 ? 0 : 2;
      EXPECT_EQ(std::count(out.begin(), out.end(), static_cast<float>(v)), 2 * times) << "frame " << v;
    }
  }
}

}  // namespace
}  // namespace mivo::pipeline
