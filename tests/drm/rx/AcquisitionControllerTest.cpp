#include "tests/drm/rx/AcquisitionControllerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace drm::rx {
namespace {

TEST_F(Ctrl, StartRequestsDrm30ModeAWithPresetOccupancy) {
  for (int preset : {-1, 5, 7}) {
    SCOPED_TRACE(preset);
    Layer1Config c = FrontConfig();
    c.occupancyPreset = preset;
    Build(c);
    ctrl->restartNow(now, q);
    ASSERT_EQ(q.size(), 1u);
    const Layer1Command& r = q[0];
    EXPECT_EQ(r.kind, kCmdReconfigure);
    EXPECT_FALSE(r.request.modeE);
    EXPECT_EQ(r.request.mode, RobustnessMode::A);
    EXPECT_EQ(r.request.occupancy, preset == 5 ? 5 : 3);
    EXPECT_EQ(r.request.mscPoints, 64);
    EXPECT_EQ(r.request.sdcPoints, 16);
    EXPECT_FALSE(r.request.keepFrequency);
    EXPECT_EQ(r.reason, 0);
    EXPECT_EQ(ctrl->state(), 0);
    EXPECT_EQ(ctrl->counts().restarts, 1u);
    EXPECT_EQ(ctrl->restartsByReason(kRestartStart), 1u);
  }
}

TEST_F(Ctrl, ModeEAlternatesAtHighRateAndALockResetsTheAlternation) {
  Layer1Config c = FrontConfig();
  c.inputSampleRate = 192000;
  Build(c);
  std::vector<bool> seq;
  for (int i = 0; i < 4; ++i) {
    q.clear();
    ctrl->restartAt(now, kRestartHostRequest, q);
    seq.push_back(q.at(0).request.modeE);
  }
  EXPECT_EQ(seq, (std::vector<bool>{true, false, true, false}));
  // A mode E request: 16-QAM MSC, 4-QAM SDC, occupancy 0; not keeping the frequency (automatic).
  q.clear();
  ctrl->restartAt(now, kRestartHostRequest, q);
  ASSERT_TRUE(q[0].request.modeE);
  EXPECT_EQ(q[0].request.mode, RobustnessMode::E);
  EXPECT_EQ(q[0].request.occupancy, 0);
  EXPECT_EQ(q[0].request.mscPoints, 16);
  EXPECT_EQ(q[0].request.sdcPoints, 4);
  EXPECT_FALSE(q[0].request.keepFrequency);
  // The next one is DRM30 (from mode A with occupancy 3, no preset) even after a lone good FAC
  // block, which may be a CRC false positive; a lock makes the next one mode E again.
  Feed(Fac(true));
  q.clear();
  ctrl->restartAt(now, kRestartHostRequest, q);
  EXPECT_FALSE(q[0].request.modeE);
  EXPECT_EQ(q[0].request.mode, RobustnessMode::A);
  EXPECT_EQ(q[0].request.occupancy, 3);
  Feed(Fac(true));
  Feed(Fac(true));
  ASSERT_TRUE(ctrl->tracking());
  q.clear();
  ctrl->restartAt(now, kRestartHostRequest, q);
  EXPECT_TRUE(q[0].request.modeE);
}

TEST_F(Ctrl, ForcedModeEAlwaysKeepsFrequencyAndDrm30RequestNeverPinsAMode) {
  Layer1Config c = ModeEConfig();
  Build(c);
  for (int i = 0; i < 3; ++i) {
    q.clear();
    ctrl->restartAt(now, kRestartHostRequest, q);
    EXPECT_TRUE(q.at(0).request.modeE);
    EXPECT_TRUE(q.at(0).request.keepFrequency);
  }
  // DRM30 asked for as mode B (1), at a rate that would allow mode E: never mode E, always
  // starting from mode A, and the time synchroniser's verdict decides.
  c.forcedMode = RobustnessMode::B;
  Build(c);
  for (int i = 0; i < 3; ++i) {
    q.clear();
    ctrl->restartAt(now, kRestartHostRequest, q);
    EXPECT_FALSE(q.at(0).request.modeE);
    EXPECT_EQ(q.at(0).request.mode, RobustnessMode::A);
  }
  // Mode E not allowed: forced 4 falls back to DRM30.
  c.forcedMode = RobustnessMode::E;
  c.allowModeE = false;
  Build(c);
  ctrl->restartNow(now, q);
  EXPECT_FALSE(q.at(0).request.modeE);
}

TEST_F(Ctrl, ModeVerdictValidatesOccupancyAndCommitSwitchesStages) {
  Layer1Config c = FrontConfig();
  c.occupancyPreset = 1;
  Build(c);
  ctrl->restartNow(now, q);
  q.clear();
  ctrl->setModeHypothesis(RobustnessMode::None, q);
  ctrl->setModeHypothesis(RobustnessMode::A, q);  // the current mode: nothing
  EXPECT_TRUE(q.empty());
  ctrl->setModeHypothesis(RobustnessMode::C, q);  // mode C allows only 3 and 5
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdInitsForOccupancy}));
  EXPECT_EQ(q[0].mode, RobustnessMode::C);
  EXPECT_EQ(q[0].arg2, 3);
  EXPECT_EQ(ctrl->occupancy(), 3);
  q.clear();
  ctrl->commitMode(q);
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdModeChange}));
  EXPECT_EQ(q[0].mode, RobustnessMode::C);
  EXPECT_EQ(ctrl->acquisitionSymbols(), 0);
  q.clear();
  ctrl->commitMode(q);
  EXPECT_TRUE(q.empty());
  // A later restart keeps the committed mode as its hint.
  ctrl->restartAt(now, kRestartHostRequest, q);
  EXPECT_EQ(q.at(0).request.mode, RobustnessMode::C);
}

// The spectrum's occupancy is the search's first layout until a FAC block speaks; a preset, a
// FAC block already passed, tracking, or an occupancy the mode cannot carry leave it alone.
TEST_F(Ctrl, TheSpectrumsOccupancyGuessIsTakenOnlyBeforeAnyFacBlock) {
  ctrl->restartNow(now, q);
  q.clear();
  ctrl->guessOccupancy(3, q);  // the occupancy searched already
  ctrl->guessOccupancy(-1, q);
  ctrl->guessOccupancy(6, q);
  EXPECT_TRUE(q.empty());
  ctrl->guessOccupancy(2, q);
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdInitsForOccupancy, kCmdOccupancyChange}));
  EXPECT_EQ(q[0].mode, RobustnessMode::A);
  EXPECT_EQ(q[0].arg2, 2);
  EXPECT_EQ(q[1].arg1, 2);
  EXPECT_EQ(ctrl->occupancy(), 2);
  EXPECT_EQ(ctrl->occupancyHint(), 2);
  // A FAC block agreeing with it asks for no change.
  q.clear();
  Feed(Fac(true, false));
  EXPECT_EQ(Find(kCmdOccupancyChange), nullptr);
  q.clear();
  ctrl->guessOccupancy(1, q);  // after a good block the FAC decides
  EXPECT_TRUE(q.empty());

  ctrl->restartAt(now, kRestartHostRequest, q);
  ctrl->setModeHypothesis(RobustnessMode::C, q);  // mode C carries 3 and 5 only
  q.clear();
  ctrl->guessOccupancy(2, q);
  EXPECT_TRUE(q.empty());

  Lock();
  q.clear();
  ctrl->guessOccupancy(5, q);
  EXPECT_TRUE(q.empty());

  Layer1Config c = FrontConfig();
  c.occupancyPreset = 3;
  Build(c);
  ctrl->restartNow(now, q);
  q.clear();
  ctrl->guessOccupancy(2, q);
  EXPECT_TRUE(q.empty());
}

TEST_F(Ctrl, TimeoutsRestartAndStopTheStep) {
  struct Case {
    const char* name;
    bool lock;
    bool inputSeen;
    std::int64_t after;
    int reason;  // -1: none
  };
  const Case cases[] = {
      {"acquisition at 5000 ms", false, false, 5000, -1},
      {"acquisition past 5000 ms", false, false, 5001, kRestartAcquisitionTimeout},
      {"acquisition with input", false, true, 60000, -1},
      {"tracking below 10 s", true, true, 9999, -1},
      {"tracking at 10 s", true, true, 10000, kRestartFacStarvation},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Build(FrontConfig());
    if (k.lock)
      Lock();
    else
      ctrl->restartNow(now, q);
    q.clear();
    ctrl->checkTimeout(k.inputSeen, now + k.after, q);
    if (k.reason < 0) {
      EXPECT_TRUE(q.empty());
    } else {
      EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdReconfigure, kCmdStopStep}));
      EXPECT_EQ(RestartWord(), k.reason);
      EXPECT_EQ(ctrl->restartsByReason(k.reason), 1u);
    }
  }
  // Mode E never times out for lack of input at the frequency acquisition.
  Layer1Config c = ModeEConfig();
  Build(c);
  ctrl->restartNow(now, q);
  q.clear();
  ctrl->checkTimeout(false, now + 60000, q);
  EXPECT_TRUE(q.empty());
}

TEST_F(Ctrl, StarvationTakesTheOccupancyHintInTracking) {
  Lock();
  // The arbitration asks for occupancy 2 but the pending restart has not run yet.
  FacEvent e = Fac(false);
  e.verdict.reacquisitionRequested = true;
  e.verdict.occupancyPreset = 2;
  Feed(e);
  q.clear();
  ctrl->checkTimeout(true, now + 10000, q);
  ASSERT_EQ(RestartWord(), kRestartFacStarvation);
  EXPECT_EQ(q[0].request.occupancy, 2);
}

TEST_F(Ctrl, SymbolLimits) {
  // Modes A-D with the fixed limit: the 151st symbol restarts with reason 8.
  ctrl->restartNow(now, q);
  q.clear();
  for (int i = 0; i < 150; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_TRUE(q.empty());
  ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_EQ(RestartWord(), kRestartSymbolLimit);

  // Mode E: 4000 symbols; reason 6 when a good FAC block came since the restart.
  Layer1Config c = ModeEConfig();
  for (bool goodFac : {false, true}) {
    SCOPED_TRACE(goodFac);
    Build(c);
    ctrl->restartNow(now, q);
    if (goodFac) Feed(Fac(true, false));
    q.clear();
    for (int i = 0; i < 4000; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
    EXPECT_TRUE(q.empty());
    ctrl->setModeHypothesis(RobustnessMode::None, q);
    EXPECT_EQ(RestartWord(), goodFac ? kRestartSymbolLimitAfterFac : kRestartSymbolLimit);
  }
  // No counting once FAC lock is seen.
  Build(FrontConfig());
  Lock();
  for (int i = 0; i < 1000; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_EQ(RestartWord(), -1);
}

TEST_F(Ctrl, OccupancyCycleWithoutFixedLimit) {
  // Mode C: the order 3, 5, 4, 0, 1, 2 leaves 3 and 5, then the restart with reason 7.
  Layer1Config c = FrontConfig();
  c.fixedSymbolLimit = false;
  Build(c);
  ctrl->restartNow(now, q);
  ctrl->setModeHypothesis(RobustnessMode::C, q);
  ctrl->commitMode(q);
  q.clear();
  for (int i = 0; i < 119; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_TRUE(q.empty());
  ctrl->setModeHypothesis(RobustnessMode::None, q);  // 120: the first entry, 3 (the current one is not skipped first)
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdInitsForOccupancy, kCmdOccupancyChange}));
  EXPECT_EQ(q[1].arg1, 3);
  q.clear();
  for (int i = 0; i < 90; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdInitsForOccupancy, kCmdOccupancyChange}));
  EXPECT_EQ(q[1].arg1, 5);
  EXPECT_EQ(ctrl->occupancyHint(), 5);
  q.clear();
  for (int i = 0; i < 90; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_EQ(RestartWord(), kRestartSymbolLimitWithoutFac);

  // A good block without lock: the limit gives reason 6 instead.
  Build(c);
  ctrl->restartNow(now, q);
  Feed(Fac(true, false));
  q.clear();
  for (int i = 0; i < 120; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_EQ(RestartWord(), kRestartSymbolLimitAfterFac);
}

TEST_F(Ctrl, EnteringTrackingQueuesDetectorTrackingAndLaterEndOfTimeSearch) {
  ctrl->restartNow(now, q);
  ctrl->commitMode(q);
  q.clear();
  Feed(Fac(true));  // first good block of a run: re-enter tracking, not locked
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdReenterTracking}));
  EXPECT_FALSE(ctrl->facLockSeen());
  q.clear();
  Feed(Fac(true, false));  // second, unsettled: nothing
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(ctrl->tracking());
  const std::int64_t lockPos = position + kFrame;
  Feed(Fac(true));
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdConfigureJumpDetector, kCmdEnterTracking}));
  EXPECT_EQ(q[0].arg1, 1152);  // mode A at 48 kHz: Tu, Tg
  EXPECT_EQ(q[0].arg2, 128);
  EXPECT_TRUE(ctrl->tracking());
  EXPECT_TRUE(ctrl->facLockSeen());
  q.clear();
  Feed(Fac(true));
  EXPECT_TRUE(q.empty());
  Feed(Fac(true));
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdEndTimeSearch}));
  q.clear();
  Feed(Fac(true));
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdEndTimeSearch}));

  // A jump at lockPos + 239999 is inside the settling time; the engine reports it but holds nothing.
  ctrl->onTimingJump(lockPos + 239999, 200, 0);
  EXPECT_FALSE(ctrl->jumpHold());
  EXPECT_EQ(ctrl->counts().timingJumps, 1u);
  ctrl->onTimingJump(lockPos + 240000, 200, 0);
  EXPECT_TRUE(ctrl->jumpHold());

  // Other modes and rates: mode D lengths; no detector at 192 kHz.
  for (int rate : {48000, 192000}) {
    Layer1Config c = FrontConfig();
    c.inputSampleRate = rate;
    c.forcedMode = RobustnessMode::D;
    Build(c);
    ctrl->restartNow(now, q);
    ctrl->setModeHypothesis(RobustnessMode::D, q);
    ctrl->commitMode(q);
    Feed(Fac(true));
    q.clear();
    Feed(Fac(true));
    if (rate == 48000) {
      ASSERT_NE(Find(kCmdConfigureJumpDetector), nullptr);
      EXPECT_EQ(Find(kCmdConfigureJumpDetector)->arg1, 448);
      EXPECT_EQ(Find(kCmdConfigureJumpDetector)->arg2, 352);
    } else {
      EXPECT_EQ(Find(kCmdConfigureJumpDetector), nullptr);
    }
    EXPECT_NE(Find(kCmdEnterTracking), nullptr);
  }
}

TEST_F(Ctrl, FacParameterChangesQueueDecoderReconfigurations) {
  ctrl->restartNow(now, q);
  Feed(Fac(true, false));
  q.clear();
  FacEvent e = Fac(true, false);
  e.verdict.sdcPoints = 4;
  e.verdict.mscPoints = 16;
  e.verdict.shortInterleaving = true;
  Feed(e);
  // Acquisition: the MSC decoder is configured at once.
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdConfigureSdc, kCmdConfigureMsc, kCmdRebuildDeinterleaver}));
  q.clear();
  Feed(e);
  EXPECT_TRUE(q.empty());

  // Tracking: at the first frame of the current superframe.
  Build(FrontConfig());
  Lock();
  e = Fac(true);
  e.verdict.mscPoints = 16;
  e.frameNumber = 100;
  e.queueFrameIndex = 2;
  Feed(e);
  const Layer1Command* m = Find(kCmdConfigureMscAt);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->frame, 98);
  // An accepted SDC block that asks for it does the same; a rejected one nothing.
  q.clear();
  ctrl->onSdcResult(false, true, 50, 1, q);
  EXPECT_TRUE(q.empty());
  ctrl->onSdcResult(true, true, 50, 1, q);
  ASSERT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdConfigureMscAt}));
  EXPECT_EQ(q[0].frame, 49);
}

TEST_F(Ctrl, PendingRestartsRunAtTheNextStepWithTheFirstReason) {
  Lock();
  FacEvent e = Fac(false);
  e.verdict.reacquisitionRequested = true;
  e.verdict.occupancyPreset = 1;
  Feed(e);
  EXPECT_EQ(ctrl->occupancyHint(), 1);
  e = Fac(true);
  e.verdict.occupancy = 4;  // occupancy change while tracking: inline path ends the symbol loop
  Feed(e);
  EXPECT_EQ(RestartWord(), -1);
  const Layer1Command* oc = Find(kCmdOccupancyChange);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->arg1, 4);
  EXPECT_EQ(q.back().kind, kCmdEndSymbolLoop);
  q.clear();
  Step(20);
  EXPECT_EQ(RestartWord(), kRestartArbitration);
  EXPECT_EQ(ctrl->counts().restarts, 2u);
  EXPECT_EQ(ctrl->restartsByReason(kRestartOccupancyChange), 0u);
  q.clear();
  Step(20);
  EXPECT_TRUE(q.empty());

  // Alone, the occupancy change gives reason 10; on the catch-up path the block goes on to
  // the result step (no end of the symbol loop).
  Build(FrontConfig());
  Lock();
  e = Fac(true);
  e.path = 0;
  e.verdict.occupancy = 5;
  e.verdict.mscPoints = 16;
  Feed(e);
  EXPECT_EQ(Find(kCmdEndSymbolLoop), nullptr);
  EXPECT_NE(Find(kCmdConfigureMscAt), nullptr);
  q.clear();
  Step(20);
  EXPECT_EQ(RestartWord(), kRestartOccupancyChange);
  EXPECT_EQ(q[0].request.occupancy, 5);
}

TEST_F(Ctrl, AnnouncedReconfigurationFollowsTheHostMode) {
  Lock();
  host.haveMode = true;
  host.mode = RobustnessMode::B;
  host.occupancy = 4;
  // Index 2 at frame index 0 and frame number 10: target 2*3 - 0 + 10 = 16, twice in a row.
  FacEvent e = Fac(true);
  e.verdict.reconfigurationIndex = 2;
  e.frameNumber = 10;
  Feed(e);
  ctrl->checkHostMode(20, q);
  EXPECT_EQ(host.modeQueries, 0);  // one announcement is not a target yet
  e.verdict.reconfigurationIndex = 2;
  e.verdict.frameIndex = 1;
  e.frameNumber = 11;
  Feed(e);
  q.clear();
  ctrl->checkHostMode(15, q);
  EXPECT_EQ(host.modeQueries, 0);
  ctrl->checkHostMode(16, q);
  EXPECT_EQ(host.modeQueries, 1);
  EXPECT_TRUE(q.empty());  // the new mode has not failed two blocks yet: wait
  Feed(Fac(false));
  ctrl->checkHostMode(16, q);
  EXPECT_TRUE(q.empty());
  Feed(Fac(false));
  ctrl->checkHostMode(17, q);
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdEndSymbolLoop}));
  ctrl->checkHostMode(18, q);
  EXPECT_EQ(host.modeQueries, 3);  // target forgotten
  q.clear();
  Step(20);
  ASSERT_EQ(RestartWord(), kRestartHostMode);
  EXPECT_EQ(q[0].request.mode, RobustnessMode::B);
  EXPECT_EQ(q[0].request.occupancy, 4);

  // The index back to 0 after an announcement clears the host's channel parameters; a host that
  // announces nothing (or the same mode) just makes the controller forget the target.
  Build(FrontConfig());
  Lock();
  e = Fac(true);
  e.verdict.reconfigurationIndex = 1;
  Feed(e);
  Feed(e);
  host.haveMode = false;
  ctrl->checkHostMode(1000, q);
  ctrl->checkHostMode(1001, q);
  EXPECT_EQ(host.modeQueries, 1);
  q.clear();
  e.verdict.reconfigurationIndex = 0;
  Feed(e);
  EXPECT_NE(Find(kCmdClearChannelParameters), nullptr);
}

TEST_F(Ctrl, ModeCorrelationSchedulesASwitchOnTheSecondClearWinner) {
  Layer1Config c = FrontConfig();
  c.skipModeCorrelation = false;
  Build(c);
  Lock();
  host.haveCorrelations = true;
  host.correlations[0] = 0.1;
  host.correlations[2] = 0.6;  // mode C, 6 times the next
  Feed(Fac(false));
  Feed(Fac(false));
  Step(0);
  EXPECT_TRUE(q.empty());  // two failures: not asked
  Feed(Fac(false));        // third: candidate
  Step(0);
  EXPECT_TRUE(q.empty());
  Feed(Fac(false));  // fourth: same candidate, switch
  EXPECT_EQ(ctrl->counts().modeCorrelationSwitches, 1u);
  Step(0);
  ASSERT_EQ(RestartWord(), kRestartModeCorrelation);
  EXPECT_EQ(q[0].request.mode, RobustnessMode::C);

  // A winner below three times the runner-up never becomes a candidate.
  Build(c);
  Lock();
  host.haveCorrelations = true;
  host.correlations[0] = 0.25;
  host.correlations[2] = 0.6;
  for (int i = 0; i < 10; ++i) Feed(Fac(false));
  EXPECT_EQ(ctrl->counts().modeCorrelationSwitches, 0u);
}

// An arbitration request and a mode switch pending at the same step: both reconfigurations run,
// in that order, and the second one sets the mode.
TEST_F(Ctrl, BothPendingRestartsRunInOrder) {
  Layer1Config c = FrontConfig();
  c.skipModeCorrelation = false;
  Build(c);
  Lock();
  host.haveCorrelations = true;
  host.correlations[2] = 0.6;
  for (int i = 0; i < 3; ++i) Feed(Fac(false));
  FacEvent e = Fac(false);
  e.verdict.reacquisitionRequested = true;
  e.verdict.occupancyPreset = 1;
  Feed(e);  // fourth failure: the correlation switch is scheduled as well
  ASSERT_EQ(ctrl->counts().modeCorrelationSwitches, 1u);
  q.clear();
  const std::uint64_t before = ctrl->counts().restarts;
  Step(0);
  std::vector<int> reasons;
  std::vector<RobustnessMode> modes;
  for (const auto& cmd : q)
    if (cmd.kind == kCmdReconfigure) {
      reasons.push_back(cmd.reason);
      modes.push_back(cmd.request.mode);
    }
  EXPECT_EQ(reasons, (std::vector<int>{kRestartArbitration, kRestartModeCorrelation}));
  EXPECT_EQ(modes.back(), RobustnessMode::C);
  EXPECT_EQ(ctrl->counts().restarts, before + 2);
}

TEST_F(Ctrl, ProbationAndFailureStreaks) {
  // Probation: 15 blocks after locking need 2 good ones.
  Lock();
  for (int i = 0; i < 14; ++i) Feed(Fac(false));
  EXPECT_EQ(RestartWord(), -1);
  Feed(Fac(false));
  EXPECT_EQ(RestartWord(), kRestartProbation);

  // Two goods end probation; then the 61st failure in a row restarts (60 does not).
  Build(FrontConfig());
  Lock();
  Feed(Fac(true));
  Feed(Fac(true));
  for (int i = 0; i < 60; ++i) Feed(Fac(false));
  EXPECT_EQ(ctrl->facFailStreak(), 60);
  EXPECT_EQ(RestartWord(), -1);
  FacEvent bad = Fac(false);
  bad.verdict.reconfigurationInProgress = true;
  Feed(bad);  // held while the host reports a reconfiguration
  EXPECT_EQ(RestartWord(), -1);
  Feed(Fac(false));
  EXPECT_EQ(RestartWord(), kRestartFacFailures);
  EXPECT_EQ(ctrl->facFailStreak(), 0);

  // Fast rule: strong input keeps the level average, the 16th failure restarts with flag 1.
  Layer1Config c = FrontConfig();
  c.fastReacquisition = true;
  Build(c);
  Lock();
  Feed(Fac(true));
  Feed(Fac(true));
  for (int i = 0; i < 15; ++i) Feed(Fac(false));
  EXPECT_EQ(RestartWord(), -1);
  Feed(Fac(false));
  EXPECT_EQ(RestartWord(), kRestartFacFailures | 0x100);
  // A level far below the average: the slow limit, flag 0.
  Build(c);
  Lock();
  Feed(Fac(true));
  Feed(Fac(true));
  FacEvent weak = Fac(false);
  weak.verdict.inputLevel = 1000.0;
  for (int i = 0; i < 60; ++i) Feed(weak);
  EXPECT_EQ(RestartWord(), -1);
  Feed(weak);
  EXPECT_EQ(RestartWord(), kRestartFacFailures);
}

TEST_F(Ctrl, StallCheck) {
  struct Case {
    const char* name;
    bool byQuality;
    double mer;
    bool noStallRestart;
    int stepsToRestart;  // -1: none within 200
  };
  const Case cases[] = {
      {"plain, at 25", false, 5.0, false, 25},
      {"quality high, at 25", true, 20.0, false, 25},
      {"quality low, at the limit", true, 5.0, false, 150},
      {"switched off in mode A", false, 20.0, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Layer1Config c = FrontConfig();
    c.stallCheckByQuality = k.byQuality;
    c.noStallRestart = k.noStallRestart;
    Build(c);
    Lock();
    ctrl->checkStalled(true, q);  // not armed before an accepted SDC block
    ctrl->onSdcResult(true, false, 0, 0, q);
    ctrl->checkStalled(false, q);  // steps without a FAC block do not count
    ctrl->checkStalled(true, q);   // arms
    int restartAt = -1;
    for (int i = 1; i <= 200 && restartAt < 0; ++i) {
      FacEvent e = Fac(true);
      e.merDb = k.mer;
      Feed(e);
      ctrl->checkStalled(true, q);
      if (RestartWord() >= 0) restartAt = i;
    }
    EXPECT_EQ(restartAt, k.stepsToRestart);
    if (restartAt > 0) {
      EXPECT_EQ(RestartWord(), kRestartStall);
      EXPECT_EQ(q.back().kind, kCmdStopStep);
    }
  }
  // An SDC block accepted in between re-arms the count.
  Layer1Config c = FrontConfig();
  c.stallCheckByQuality = false;
  Build(c);
  Lock();
  ctrl->onSdcResult(true, false, 0, 0, q);
  ctrl->checkStalled(true, q);
  for (int i = 0; i < 24; ++i) ctrl->checkStalled(true, q);
  ctrl->onSdcResult(true, false, 0, 0, q);
  ctrl->checkStalled(true, q);
  for (int i = 0; i < 24; ++i) ctrl->checkStalled(true, q);
  EXPECT_EQ(RestartWord(), -1);
}

// Guards against a lock on a CRC false positive: one good block neither locks nor restarts a
// mode E search's symbol count, a lock needs a second block the host saw settle, and a lock
// whose SDC never passes ends after ten failed SDC blocks.
TEST_F(Ctrl, FalsePositiveFacBlocksDoNotMakeALock) {
  Layer1Config c = ModeEConfig();
  Build(c);
  ctrl->restartNow(now, q);
  q.clear();
  for (int i = 0; i < 3950; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  Feed(Fac(true));
  EXPECT_FALSE(ctrl->tracking());
  EXPECT_EQ(ctrl->acquisitionSymbols(), 3840);  // four frames left to show a second good block
  q.clear();
  for (int i = 0; i < 161; ++i) ctrl->setModeHypothesis(RobustnessMode::None, q);
  EXPECT_EQ(RestartWord(), kRestartSymbolLimitAfterFac);

  // A good block whose parameters the host has not seen settle does not lock either.
  Build(FrontConfig());
  ctrl->restartNow(now, q);
  Feed(Fac(true));
  Feed(Fac(true, false));
  EXPECT_FALSE(ctrl->tracking());
  Feed(Fac(true));
  EXPECT_TRUE(ctrl->tracking());

  struct Case {
    const char* name;
    int failsFirst;
    bool thenOk;
    bool restarted;
  };
  const Case cases[] = {{"ten failed SDC blocks", 10, false, true},
                        {"nine failed", 9, false, false},
                        {"one accepted first", 0, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Build(FrontConfig());
    Lock();
    if (k.thenOk) ctrl->onSdcResult(true, false, 0, 0, q);
    for (int i = 0; i < (k.thenOk ? 20 : k.failsFirst); ++i) ctrl->onSdcResult(false, false, 0, 0, q);
    ctrl->checkStalled(false, q);
    EXPECT_EQ(RestartWord() == kRestartStall, k.restarted);
  }
}

TEST_F(Ctrl, NarrowInputSkipsModeE) {
  Layer1Config c = FrontConfig();
  c.inputSampleRate = 192000;
  Build(c);
  ctrl->setNarrowInput(true);
  for (int i = 0; i < 3; ++i) {
    q.clear();
    ctrl->restartAt(now, kRestartHostRequest, q);
    EXPECT_FALSE(q.at(0).request.modeE);
  }
  ctrl->setNarrowInput(false);
  std::vector<bool> seq;
  for (int i = 0; i < 2; ++i) {
    q.clear();
    ctrl->restartAt(now, kRestartHostRequest, q);
    seq.push_back(q.at(0).request.modeE);
  }
  EXPECT_NE(seq[0], seq[1]);  // the alternation again
}

// Timing jumps: lock, move 10 s on, report a jump, then feed blocks.
TEST_F(Ctrl, OutsideRestartsAndReasonCounting) {
  ctrl->restartAt(now, kRestartInputFlush, q);
  ctrl->restartAt(now, 20, q);
  ctrl->restartAt(now, 25, q);
  EXPECT_EQ(ctrl->restartsByReason(kRestartInputFlush), 1u);
  EXPECT_EQ(ctrl->restartsByReason(20), 2u);
  EXPECT_EQ(ctrl->restartsByReason(25), 0u);
  EXPECT_EQ(ctrl->lastReasonWord(), 25);
  EXPECT_EQ(q.back().reason, 25);
  EXPECT_EQ(ctrl->counts().restarts, 3u);

  // The occupancy hint restart forgets the committed mode: back to mode A with the new preset.
  ctrl->setModeHypothesis(RobustnessMode::B, q);
  ctrl->commitMode(q);
  for (int hint : {2, 6, -3}) {
    SCOPED_TRACE(hint);
    q.clear();
    ctrl->restartWithOccupancy(now, hint, q);
    EXPECT_EQ(RestartWord(), kRestartOccupancyHint);
    EXPECT_EQ(q[0].request.mode, RobustnessMode::A);
    EXPECT_EQ(q[0].request.occupancy, hint == 2 ? 2 : 3);
  }
  // The integer carrier offset of mode E restarts frame synchronisation and the symbol count.
  q.clear();
  ctrl->setModeHypothesis(RobustnessMode::None, q);
  ctrl->onIntegerOffset(q);
  EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{kCmdResetFrameSync}));
  EXPECT_EQ(ctrl->acquisitionSymbols(), 0);
}

TEST_F(Ctrl, SteadyStateAppendsWithoutGrowingTheQueue) {
  Lock();
  const auto* data = q.data();
  for (int i = 0; i < 1000; ++i) {
    Step(100);
    ctrl->checkTimeout(true, now, q);
    ctrl->setModeHypothesis(RobustnessMode::None, q);
    ctrl->commitMode(q);
    Feed(Fac(i % 7 != 0));
    ctrl->onSdcResult(i % 3 == 0, false, i, 0, q);
    ctrl->checkStalled(true, q);
    EXPECT_LE(q.size(), 8u);
    q.clear();
  }
  EXPECT_EQ(q.data(), data);
  EXPECT_EQ(ctrl->counts().restarts, 1u);
}

// Random call sequences with odd values where the host or the broadcast supplies them: the
// controller keeps its own state consistent, asks for nothing the engine cannot build, and
// appends only a handful of records per call.
TEST_F(Ctrl, RandomCallSequencesKeepTheInvariants) {
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  const double nan = std::nan("");
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    Layer1Config c = variant == 0 ? FrontConfig() : Layer1Config{};
    if (variant == 1) c.inputSampleRate = 192000;
    if (variant == 2) {
      c.forcedMode = RobustnessMode::E;
      c.inputSampleRate = 192000;
      c.fastReacquisition = true;
      c.slipRealign = false;
    }
    Build(c);
    ctrl->restartNow(now, q);
    std::int64_t frame = 0;
    int trackingCalls = 0;
    for (int i = 0; i < 20000; ++i) {
      q.clear();
      host.haveCorrelations = chance(50);
      for (double& v : host.correlations) v = chance(5) ? nan : pick(0, 100) / 100.0;
      host.haveMode = chance(50);
      host.mode = ModeFromCode(pick(-1, 5));
      host.occupancy = pick(-1, 7);
      const int op = pick(0, 15);
      switch (op) {
        case 0: Step(pick(0, 3000)); break;
        case 1: ctrl->checkTimeout(chance(70), now += pick(0, 2000), q); break;
        case 2: ctrl->setModeHypothesis(ModeFromCode(pick(-2, 5)), q); break;
        case 3: ctrl->commitMode(q); break;
        case 4: ctrl->checkHostMode(frame, q); break;
        case 5: ctrl->onSdcResult(chance(60), chance(10), frame, pick(0, 3), q); break;
        case 6: ctrl->checkStalled(chance(80), q); break;
        case 7: ctrl->onTimingJump(position + pick(-5000, 5000), pick(-1500, 1500), pick(-2000, 2000)); break;
        case 8: ctrl->onIntegerOffset(q); break;
        case 9: if (chance(5)) ctrl->clearJumpHold(); break;
        case 10: if (chance(2)) ctrl->setSlipDetection(chance(50), q); break;
        case 11: if (chance(1)) ctrl->restartAt(now, static_cast<std::uint8_t>(pick(0, 255)), q); break;
        case 12: if (chance(1)) ctrl->restartWithOccupancy(now, pick(-3, 8), q); break;
        default: {
          FacEvent e = Fac(chance(75), chance(80));
          e.path = static_cast<std::uint8_t>(pick(0, 1));
          e.verdict.reconfigurationIndex = chance(90) ? 0 : pick(-1, 7);
          e.verdict.frameIndex = pick(-1, 4);
          e.verdict.equalsCommitted = chance(90);
          e.verdict.reacquisitionRequested = chance(1);
          e.verdict.occupancyPreset = pick(-2, 7);
          if (chance(5)) e.verdict.occupancy = pick(-2, 7);
          if (chance(5)) e.verdict.mscPoints = std::array<int, 5>{0, 4, 16, 64, 5}[pick(0, 4)];
          if (chance(5)) e.verdict.sdcPoints = pick(0, 16);
          if (chance(5)) e.verdict.sdcCells = pick(0, 1000);
          if (chance(3)) e.verdict.shortInterleaving = !e.verdict.shortInterleaving;
          e.verdict.reconfigurationInProgress = chance(5);
          e.frameNumber = ++frame;
          e.queueFrameIndex = pick(0, 3);
          e.symbolSamples = std::array<int, 3>{0, 640, 1280}[pick(0, 2)];
          e.merDb = chance(3) ? nan : pick(-10, 40);
          e.verdict.inputLevel = chance(3) ? nan : pick(0, 32768);
          e.appliedShiftTotal = pick(-3000, 3000);
          Feed(e);
          break;
        }
      }
      ASSERT_LE(q.size(), 8u) << "op " << op;
      for (const Layer1Command& k : q) {
        ASSERT_LT(k.kind, kLayer1CommandKinds);
        if (k.kind == kCmdReconfigure) {
          EXPECT_EQ(k.request.modeE, k.request.mode == RobustnessMode::E);
          EXPECT_TRUE(AcquisitionController::occupancyAllowed(k.request.mode, k.request.occupancy))
              << ModeCode(k.request.mode) << " " << k.request.occupancy;
          if (variant == 2) {
            EXPECT_TRUE(k.request.modeE);
          }
        }
        if (k.kind == kCmdOccupancyChange && RestartWord() < 0) {
          EXPECT_TRUE(AcquisitionController::occupancyAllowed(ctrl->mode(), k.arg1));
        }
      }
      ASSERT_TRUE(AcquisitionController::occupancyAllowed(ctrl->mode(), ctrl->occupancy()))
          << ModeCode(ctrl->mode()) << " " << ctrl->occupancy() << " op " << op << " i " << i;
      ASSERT_TRUE(!ctrl->tracking() || ctrl->facLockSeen());
      std::uint64_t sum = 0;
      for (std::uint64_t n : ctrl->counts().restartsByReason) sum += n;
      ASSERT_EQ(sum, ctrl->counts().restarts);
      trackingCalls += ctrl->tracking();
    }
    // The sequence went through both states and several kinds of restart.
    EXPECT_GT(trackingCalls, 100);
    int reasons = 0;
    for (std::uint64_t n : ctrl->counts().restartsByReason) reasons += n > 0;
    EXPECT_GE(reasons, 4);
  }
}

}  // namespace
}  // namespace drm::rx
