// Timing jumps after a lock: realignment by the uncorrected shift, the restart reasons, quality
// drops, and collapsed reception that starts a fresh search keeping mode and carrier.
#include "tests/drm/rx/AcquisitionControllerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace drm::rx {
namespace {

class Jump : public Ctrl {
 protected:
  // Three clean blocks first: they end the probation and set the quality average (20 dB).
  void LockAndJump(std::int32_t shift, std::int64_t appliedAtJump = 0) {
    Lock();
    for (int i = 0; i < 3; ++i) Feed(Fac(true));
    q.clear();
    position += 480000;
    ctrl->onTimingJump(position, shift, appliedAtJump);
    ASSERT_TRUE(ctrl->jumpHold());
  }
  FacEvent After(bool ok, std::int64_t appliedNow = 0, double mer = 20.0) const {
    FacEvent e = Fac(ok);
    e.appliedShiftTotal = appliedNow;
    e.merDb = mer;
    return e;
  }
};

TEST_F(Jump, TwoBadBlocksRealignByTheUncorrectedShift) {
  // Jump of +100 samples in mode A (Ts 1280, guard 128): realign by 100 - 1280 = -1180, less the
  // 30 samples the time synchroniser already moved since.
  LockAndJump(100, 10);
  Feed(After(false, 40));
  EXPECT_TRUE(q.empty());
  Feed(After(false, 40));
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdRealign}));
  EXPECT_EQ(q[0].arg1, -1180 - 30);
  EXPECT_EQ(ctrl->counts().realignments, 1u);
  EXPECT_FALSE(ctrl->jumpHold());
  // Two good blocks in a row confirm it.
  q.clear();
  Feed(After(true));
  Feed(After(false));
  Feed(After(true));
  EXPECT_EQ(ctrl->counts().realignmentsConfirmed, 0u);
  Feed(After(true));
  EXPECT_EQ(ctrl->counts().realignmentsConfirmed, 1u);
  // A second jump 20 s after the first (960000 samples) is not believed.
  position += 960000 - 4 * kFrame;  // 20 s after the realigning block
  ctrl->onTimingJump(position, -100, 0);
  EXPECT_FALSE(ctrl->jumpHold());
  EXPECT_EQ(ctrl->counts().timingJumps, 2u);
}

TEST_F(Jump, RestartReasonsOfJumps) {
  struct Case {
    const char* name;
    bool slipRealign;
    std::int32_t shift;
    std::int64_t appliedNow;
    bool realignFails;
    int reason;
  };
  const Case cases[] = {
      // 100 - 1280 - 100 = -1280 = -Ts: a whole symbol, out of range.
      {"out of range at exactly one symbol", true, 100, 100, false, kRestartJumpOutOfRange},
      {"no realignment wanted", false, -100, 0, false, kRestartTimingJump},
      {"realignment never confirmed", true, -100, 0, true, kRestartRealignFailed},
      // Beyond mode A's guard interval of 128 samples: a fresh search keeping mode and carrier.
      {"beyond the guard interval", true, -200, 0, false, kRestartTimingJump},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Layer1Config c = FrontConfig();
    c.slipRealign = k.slipRealign;
    c.keepJumpCorrection = false;
    Build(c);
    LockAndJump(k.shift);
    Feed(After(false, k.appliedNow));
    // A jump beyond the guard interval is not waited on for a second failed block.
    if (k.reason == kRestartTimingJump && k.slipRealign) {
      EXPECT_EQ(RestartWord(), kRestartTimingJump);
    }
    Feed(After(false, k.appliedNow));
    if (k.realignFails) {
      ASSERT_NE(Find(kCmdRealign), nullptr);
      EXPECT_EQ(Find(kCmdRealign)->arg1, -100);
      q.clear();
      for (int i = 0; i < 7; ++i) Feed(After(i % 2 == 0));  // goods never two in a row: 4 bad
      for (int i = 0; i < 4; ++i) Feed(After(false));
      EXPECT_EQ(RestartWord(), -1);
      Feed(After(false));  // the 8th failed block
    }
    EXPECT_EQ(RestartWord(), k.reason);
    EXPECT_EQ(ctrl->restartsByReason(k.reason), 1u);
    if (k.reason == kRestartTimingJump) {
      const Layer1Command* r = Find(kCmdReconfigure);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->request.keepFrequency);
      EXPECT_EQ(r->request.mode, RobustnessMode::A);
    }
  }
}

// Reported with the queue, a jump beyond mode A's guard (128 samples) starts the fresh search at
// once, keeping mode, occupancy and carrier; one within it is only held for the FAC blocks to
// judge, and one too soon after locking is not taken up at all.
TEST_F(Jump, AJumpBeyondTheGuardSearchesAgainAtOnce) {
  struct Case {
    const char* name;
    std::int32_t shift;
    std::int64_t after;  // samples after the lock
    int reason;          // -1: nothing queued
    bool held;
  };
  for (const Case& k : {Case{"beyond the guard", 300, 480000, kRestartTimingJump, false},
                        Case{"beyond the guard, the other way", -700, 480000, kRestartTimingJump, false},
                        Case{"within the guard", -100, 480000, -1, true},
                        Case{"too soon after the lock", 300, 1000, -1, false}}) {
    SCOPED_TRACE(k.name);
    Build(FrontConfig());
    Lock();
    position += k.after;
    ctrl->onTimingJump(position, k.shift, 0, q);
    EXPECT_EQ(RestartWord(), k.reason);
    EXPECT_EQ(ctrl->jumpHold(), k.held);
    if (k.reason >= 0) {
      const Layer1Command* r = Find(kCmdReconfigure);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->request.keepFrequency);
      EXPECT_EQ(r->request.mode, RobustnessMode::A);
      EXPECT_FALSE(ctrl->tracking());
    }
    q.clear();
  }
}

TEST_F(Jump, QualityDropsActAndHarmlessJumpsAreDropped) {
  // Four blocks of good CRC but 7 dB under the average act like two failures.
  LockAndJump(-100);
  for (int i = 0; i < 3; ++i) Feed(After(true, 0, 13.0));
  EXPECT_EQ(Find(kCmdRealign), nullptr);
  Feed(After(true, 0, 13.0));
  ASSERT_NE(Find(kCmdRealign), nullptr);
  EXPECT_EQ(Find(kCmdRealign)->arg1, -100);

  // Two clean blocks: the jump is dropped; so are 6 judged blocks that never decide.
  Build(FrontConfig());
  LockAndJump(-100);
  Feed(After(true));
  Feed(After(true));
  EXPECT_FALSE(ctrl->jumpHold());
  Build(FrontConfig());
  LockAndJump(-100);
  for (int i = 0; i < 5; ++i) Feed(After(i % 2 == 0));
  EXPECT_TRUE(ctrl->jumpHold());
  Feed(After(false, 0, 13.0));  // bad run 1, drop run 1, sixth judged
  EXPECT_FALSE(ctrl->jumpHold());
  EXPECT_EQ(Find(kCmdRealign), nullptr);
  EXPECT_EQ(RestartWord(), -1);
}

TEST_F(Jump, WorseQualityUndoesTheRealignment) {
  for (bool worse : {true, false}) {
    SCOPED_TRACE(worse);
    Build(FrontConfig());
    LockAndJump(-100);
    Feed(After(false, 0, 18.0));
    Feed(After(false, 0, 18.0));  // realign by -100, quality 18 dB at it
    ASSERT_NE(Find(kCmdRealign), nullptr);
    q.clear();
    Feed(After(false, 0, 10.0));
    EXPECT_TRUE(q.empty());
    Feed(After(false, 0, worse ? 14.9 : 15.1));
    if (worse) {
      ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdRealign}));
      EXPECT_EQ(q[0].arg1, 100);
      // The realignment check ended with the undo: failures do not restart with reason 17.
      for (int i = 0; i < 10; ++i) Feed(After(false));
      EXPECT_EQ(ctrl->restartsByReason(kRestartRealignFailed), 0u);
    } else {
      EXPECT_TRUE(q.empty());
    }
  }
}

// Without a jump the slip logic could explain: failed FAC blocks far below the lock's MER (20 dB)
// start a fresh search keeping mode and carrier after two blocks; a fade of less than 10 dB is
// left to the failure count.
TEST_F(Jump, CollapsedReceptionStartsAFreshSearchThatKeepsModeAndCarrier) {
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  for (int i = 0; i < 4; ++i) Feed(After(false, 0, 12.0));
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
  const Layer1Command* r = Find(kCmdReconfigure);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->request.keepFrequency);
  EXPECT_EQ(r->request.mode, RobustnessMode::A);
  EXPECT_EQ(r->request.occupancy, ctrl->occupancy());
}

// Mode E: failed blocks far below the lock's MER whose frames' time references still agree with
// the frames' before are doubtful frames on a timing that holds: no search however many come
// (the failure count alone ends a lock that long gone); references that no longer agree (noise,
// a timing lost) collapse as in the other modes.
TEST_F(Jump, ModeEDoubtfulFramesDoNotCollapseWhileTheReferencesAgree) {
  const auto failed = [this](double coherence) {
    FacEvent e = After(false, 0, 4.0);
    e.referenceCoherence = coherence;
    return e;
  };
  Build(ModeEConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  for (int i = 0; i < 8; ++i) Feed(failed(0.55));
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(true));
  EXPECT_TRUE(ctrl->tracking());
  Feed(failed(0.45));
  EXPECT_EQ(RestartWord(), -1);
  Feed(failed(0.1));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
  // Unmeasured (before the second frame of the lock): the MER decides, as before.
  Build(ModeEConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  Feed(failed(-1.0));
  Feed(failed(-1.0));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
  // DRM30 has no such measure: the field is ignored.
  Build(FrontConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  Feed(failed(0.9));
  Feed(failed(0.9));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
}

// Mode E: while the symbol side checks a step it followed in part for whole carriers, the failed
// blocks of the frames the step spoiled wait (a good one among them, the frame before the step,
// does not end the wait); after the wait two collapse again. Held outside tracking: nothing.
TEST_F(Jump, ModeEStepCheckHoldsTheCollapse) {
  Build(ModeEConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  ctrl->holdCollapseForCheck(4);
  Feed(After(true));
  for (int i = 0; i < 3; ++i) Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
  // A search holds nothing: the tracking that follows collapses after two blocks.
  Build(ModeEConfig());
  ctrl->holdCollapseForCheck(4);
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  Feed(After(false, 0, 4.0));
  Feed(After(false, 0, 4.0));
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
}

// Failed blocks with the pilots lost are noise in place of the signal: the tracking waits them
// out on its frame timing (the signal comes back on it after noise that replaced it), for five
// blocks. The first failure with the pilots back after them, or noise that lasts, starts the
// search.
TEST_F(Jump, NoiseInPlaceOfTheSignalIsWaitedOutForAWhile) {
  const auto noise = [this] {
    FacEvent e = After(false, 0, 4.0);
    e.pilotsLost = true;
    return e;
  };
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  for (int i = 0; i < 3; ++i) Feed(noise());
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(true));  // back on the timing held
  EXPECT_TRUE(ctrl->tracking());

  for (int i = 0; i < 2; ++i) Feed(noise());
  EXPECT_EQ(RestartWord(), -1);
  Feed(After(false, 0, 4.0));  // the pilots are back but the block fails: the timing is lost
  EXPECT_EQ(RestartWord(), kRestartTimingJump);

  Build(FrontConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  for (int i = 0; i < 5; ++i) Feed(noise());
  EXPECT_EQ(RestartWord(), -1);
  Feed(noise());  // the sixth: the signal is gone for longer than a fault
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
}

// The input back after silence: tracking searches again keeping mode and carrier, and so does a
// search that began while the input was silent (after collapsed reception); an ordinary search
// goes on.
TEST_F(Jump, InputBackAfterSilenceSearchesAgainWhereTheSearchHadNothing) {
  Lock();
  ctrl->restartAfterSilence(now, q);
  EXPECT_EQ(RestartWord(), kRestartTimingJump);

  Build(FrontConfig());
  Lock();
  for (int i = 0; i < 3; ++i) Feed(After(true));
  q.clear();
  Feed(After(false, 0, 4.0));
  Feed(After(false, 0, 4.0));  // collapsed: the search starts, during the silence
  ASSERT_EQ(RestartWord(), kRestartTimingJump);
  ASSERT_FALSE(ctrl->tracking());
  q.clear();
  ctrl->restartAfterSilence(now, q);
  EXPECT_EQ(RestartWord(), kRestartTimingJump);
  const Layer1Command* r = Find(kCmdReconfigure);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->request.keepFrequency);

  Build(FrontConfig());
  ctrl->restartNow(now, q);
  q.clear();
  ctrl->restartAfterSilence(now, q);
  EXPECT_TRUE(q.empty());
}

TEST_F(Jump, SlipDetectionOffDropsEverything) {
  LockAndJump(-300);
  ctrl->setSlipDetection(true, q);
  EXPECT_TRUE(q.empty());
  ctrl->setSlipDetection(false, q);
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdConfigureJumpDetector}));
  EXPECT_EQ(q[0].arg1, 0);
  EXPECT_EQ(q[0].arg2, 0);
  EXPECT_FALSE(ctrl->jumpHold());
  q.clear();
  for (int i = 0; i < 4; ++i) Feed(After(false));
  EXPECT_EQ(Find(kCmdRealign), nullptr);
  position += 2000000;
  ctrl->onTimingJump(position, 200, 0);
  EXPECT_EQ(ctrl->counts().timingJumps, 1u);  // not even counted while off
  EXPECT_FALSE(ctrl->jumpHold());
  // Tracking entered with slip detection off configures no detector.
  Build(FrontConfig());
  ctrl->setSlipDetection(false, q);
  ctrl->restartNow(now, q);
  Feed(Fac(true));
  q.clear();
  Feed(Fac(true));
  EXPECT_EQ(Find(kCmdConfigureJumpDetector), nullptr);
}

}  // namespace
}  // namespace drm::rx
