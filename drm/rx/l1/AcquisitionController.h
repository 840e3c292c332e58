#pragma once
// The acquisition and tracking controller of the Layer-1 engine: holds the engine's state
// (acquisition or tracking), the robustness-mode and spectrum-occupancy hypotheses and every
// watchdog (time-outs, symbol limits, FAC failure counts, probation after locking, the stall
// check, timing-jump handling). It never touches samples: the engine reports times, mode
// verdicts, FAC and SDC results and timing jumps, and the controller answers by appending
// Layer1Command records to the engine's command queue, which the engine executes in order
// right after the call. Every acquisition restart is one command of kind 0.
//
//   std::vector<Layer1Command> q;  q.reserve(64);
//   AcquisitionController ctrl(config, &host);
//   ctrl.restartNow(nowMs, q);        // start(): first restart, reason 0
//   ...each step: ctrl.setTime(nowMs, q); drain(q); ctrl.checkTimeout(latch, nowMs, q); ...
//
// Times are the engine's millisecond clock; positions count input samples. The controller
// never allocates after construction: it only appends to the caller's queue, whose capacity
// the engine reserves (no call appends more than a handful of records). Engine thread only.
#include <array>
#include <cstdint>
#include <vector>

#include "drm/rx/Layer1Command.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

class AcquisitionController {
 public:
  using CommandQueue = std::vector<Layer1Command>;

  // Keeps the configuration; its occupancy preset and slip detection are where the controller
  // starts from (both change at run time). The host is not owned and may be null (then it has
  // nothing to report). State: acquisition, nothing queued.
  AcquisitionController(const Layer1Config& config, ControlQueries* host);

  // --- restarts requested from outside ---
  // start(): restart with reason 0.
  void restartNow(std::int64_t nowMs, CommandQueue& q);
  // requestRestart (1), flushInput (2), alignInputToSuperframe while acquiring (3), or any reason.
  void restartAt(std::int64_t nowMs, std::uint8_t reason, CommandQueue& q);
  // Input that fell silent and came back while tracking: a possible timing discontinuity. The
  // search starts again at once, keeping the mode, the occupancy and the carrier frequency
  // (reason 16); so does such a search that began while the input was silent (it had found
  // nothing to hold on to). Nothing in any other search.
  void restartAfterSilence(std::int64_t nowMs, CommandQueue& q);
  // restartWithOccupancyHint: the preset becomes `occupancy` when 0..5 (else none), the committed
  // mode is forgotten, the occupancy hint becomes 3; restart with reason 19.
  void restartWithOccupancy(std::int64_t nowMs, std::int32_t occupancy, CommandQueue& q);

  // --- the processing step, in the engine's order ---
  // Start of every step: stores the time and executes pending restarts (at most one restart).
  void setTime(std::int64_t nowMs, CommandQueue& q);
  // After the input conversion of a step with enough input. inputSeen: a block reached the coarse
  // frequency acquisition since the last reconfiguration (always false in mode E). A restart here
  // (reasons 4, 5) is followed by command 15.
  void checkTimeout(bool inputSeen, std::int64_t nowMs, CommandQueue& q);
  // The carrier was found and its spectrum showed this occupancy (0..5; anything else is
  // ignored): a search that has had no good FAC block and was given no preset takes it for its
  // first layout, so that a 9 kHz signal keeps the frame (its FAC, SDC and MSC cells) that the
  // 10 kHz guess would lose to the change of layout the first FAC block calls for.
  void guessOccupancy(std::int32_t occupancy, CommandQueue& q);
  // Once per cut symbol: the mode the time synchroniser decided in that step, or None.
  void setModeHypothesis(RobustnessMode mode, CommandQueue& q);
  // Once per step after symbol cutting: a changed mode becomes committed (command 2).
  void commitMode(CommandQueue& q);
  // Every FAC block of both FAC paths.
  void onFacInfo(const FacEvent& ev, CommandQueue& q);
  // During equalisation, with the cell queues' current frame number.
  void checkHostMode(std::int64_t frameNumber, CommandQueue& q);
  // Every SDC block the host judged; frame number and index are the cell queues' current ones.
  void onSdcResult(bool accepted, bool mscReconfigWanted, std::int64_t frameNumber, std::int32_t frameIndex,
                   CommandQueue& q);
  // End of every full step, with whether the step delivered a FAC block. A stall restart
  // (reason 18) is followed by command 15; so is the restart of a tracking that has failed
  // every one of its first ten SDC blocks.
  void checkStalled(bool facDelivered, CommandQueue& q);

  // --- timing jumps and slips ---
  // A confirmed jump of the host's timing-jump detector at input `position` (shift in samples),
  // with the time synchroniser's applied shift total at that moment. Only recorded; judged with
  // the following FAC results.
  void onTimingJump(std::int64_t position, std::int32_t shift, std::int64_t appliedShiftTotal);
  // The same, acting at once on a jump beyond the guard interval (modes A-C) that it takes up: a
  // fresh search keeping mode, occupancy and carrier (reason 16) starts on the input from the
  // jump on, without waiting for FAC blocks to confirm what no slip can explain.
  void onTimingJump(std::int64_t position, std::int32_t shift, std::int64_t appliedShiftTotal, CommandQueue& q);
  // The input's spectrum showed (true) or did not show (false) that its energy lies within a
  // DRM30 channel: automatic restarts skip mode E while it does.
  void setNarrowInput(bool narrow) { narrowInput_ = narrow; }
  bool narrowInput() const { return narrowInput_; }
  // Mode E integer carrier offset applied: the symbol count restarts, command 10.
  void onIntegerOffset(CommandQueue& q);
  // The carrier stepped and the tracking followed it: the FAC blocks of the frames that held the
  // stepped symbols or were equalised with their pilots fail without the timing being lost; up to
  // three failed blocks, until a good one, do not count towards the collapse. A search started
  // before a good block looks for the carrier again rather than keeping the one followed to.
  void onCarrierStepFollowed();
  // Mode E: a step followed by its fraction of a carrier may hold whole carriers too, which the
  // symbol side checks for over the next `blocks` FAC blocks: failed ones do not count towards the
  // collapse meanwhile, good ones included (the frame before the step may still pass).
  void holdCollapseForCheck(std::int32_t blocks);
  // The frame synchroniser found the time reference where the frame count does not expect it.
  // While tracking, after a failed FAC block far below the lock's MER or with the pilots dipped
  // or lost, the signal came back at another timing (samples lost or put in upstream): a search
  // keeping mode, occupancy and carrier starts at the next step, on the input since the failure,
  // without waiting a frame or two for more failed blocks (or sparing the one after a burst).
  void onFrameMoved();
  // Pilots lost, or input cut at a superframe boundary: the recorded jump is dropped.
  void clearJumpHold();
  // Switching off queues command 12 (0, 0) and drops any jump hold, realignment check and undo.
  void setSlipDetection(bool on, CommandQueue& q);

  // --- read-outs for the status block and the engine ---
  std::uint8_t state() const { return state_; }  // 0 acquisition, 1 tracking
  bool tracking() const { return state_ == 1; }
  bool facLockSeen() const { return facLockSeen_; }
  RobustnessMode mode() const { return mode_; }
  std::int32_t occupancy() const { return occupancy_; }
  RobustnessMode committedMode() const { return committedMode_; }
  std::int32_t occupancyHint() const { return occupancyHint_; }
  std::int32_t mscPoints() const { return mscPoints_; }
  std::int32_t sdcPoints() const { return sdcPoints_; }
  std::int32_t sdcRateFlag() const { return sdcRateFlag_; }
  bool shortInterleaving() const { return shortInterleaving_; }
  std::int32_t facFailStreak() const { return facFailStreak_; }
  std::int32_t acquisitionSymbols() const { return acqSymbols_; }
  bool slipDetection() const { return slipDetection_; }
  bool jumpHold() const { return jump_.hold; }
  // Reason word of the last restart: low byte the reason, high byte the flag byte.
  std::uint16_t lastReasonWord() const { return lastReasonWord_; }
  // Restarts counted for `reason`; reasons above 20 count on entry 20, and asking for one gives 0.
  std::uint64_t restartsByReason(int reason) const;
  const AcquisitionCounts& counts() const { return counts_; }

  // Useful and guard lengths of modes A-D at 48000 Hz, as the timing-jump detector wants them
  // (command 12); (0, 0) for any other mode.
  static void jumpDetectorLengths(RobustnessMode mode, std::int32_t& useful, std::int32_t& guard);
  // A timing jump of `shift` samples moved the frame position: beyond the guard interval, in a
  // mode whose jumps are judged so.
  bool jumpBeyondGuard(std::int32_t shift) const;
  // Modes A and B take any occupancy 0..5, C and D only 3 or 5, E only 0.
  static bool occupancyAllowed(RobustnessMode mode, std::int32_t occupancy);

 private:
  void restart(std::uint8_t reason, std::uint8_t flag, CommandQueue& q);
  void setPending1(std::uint8_t reason);
  void setPending2(std::uint8_t reason, RobustnessMode mode, std::int32_t occupancy);
  void queueMscReconfig(std::int64_t frameNumber, std::int32_t queueFrameIndex, CommandQueue& q);
  void onFacResult(const FacEvent& ev, CommandQueue& q);
  // Timing-jump judging at a FAC result in tracking; true when it acted (the result step stops).
  bool judgeJump(const FacEvent& ev, CommandQueue& q);
  void checkModeCorrelation();
  // A fresh search keeping the mode, the occupancy and the carrier frequency (reason 16).
  void restartHinted(CommandQueue& q);
  // A FAC block far below the MER the tracking had: the reception collapsed rather than faded.
  bool collapsed(const FacEvent& ev) const;
  void tryNextOccupancy(CommandQueue& q);
  void forgetTarget();

  const Layer1Config cfg_;
  ControlQueries* host_;
  // The occupancy assumed first (0..5; else none): restartWithOccupancy sets it anew.
  std::int32_t occupancyPreset_;

  std::uint8_t state_ = 0;
  bool facLockSeen_ = false;
  RobustnessMode mode_ = RobustnessMode::B;
  std::int32_t occupancy_ = 3;
  RobustnessMode committedMode_ = RobustnessMode::None;
  std::int32_t occupancyHint_ = 3;
  std::int32_t mscPoints_ = 64;
  std::int32_t sdcPoints_ = 16;
  std::int32_t sdcRateFlag_ = 0;
  std::int32_t sdcCells_ = 0;
  bool shortInterleaving_ = false;

  std::int32_t facFailStreak_ = 0;
  std::int32_t acqSymbols_ = 0;
  std::int32_t goodFacRun_ = 0;
  std::int32_t trackingCountdown_ = 2;
  std::int32_t probation_ = 0;
  std::int32_t probationGoods_ = 0;
  std::int32_t occCycle_ = -1;
  RobustnessMode occCycleMode_ = RobustnessMode::None;
  std::uint32_t restartCount_ = 0;  // parity picks mode E on alternate restarts
  bool narrowInput_ = false;
  bool keepFrequencyOnce_ = false;
  bool replayInputOnce_ = false;
  bool movedPending_ = false;
  bool crcGoodSeen_ = false;

  std::int64_t now_ = 0;
  std::int64_t acqStart_ = 0;
  std::int64_t lastFacTime_ = 0;

  // Restarts asked for while a step runs, done at the next one (setTime).
  struct PendingRestarts {
    bool first = false;
    std::uint8_t firstReason = 9;
    bool second = false;
    std::uint8_t secondReason = 12;
    RobustnessMode secondMode = RobustnessMode::A;
    std::int32_t secondOccupancy = 3;
  } pending_;

  RobustnessMode modeCandidate_ = RobustnessMode::None;
  std::int32_t modeCandidateCount_ = 0;

  // The superframe target the FAC blocks announce, and how often the same one came.
  struct Target {
    std::int32_t announcedIndex = 0;
    std::int64_t last = -1;
    std::int64_t confirmed = -1;
    std::int32_t repeats = 0;
  } target_;

  double facQualityAvg_ = 0.0;
  double lockQualityAvg_ = -1.0;  // MER of the good FAC blocks while tracking, dB; < 0: none yet
  std::int32_t collapseRun_ = 0;  // failed FAC blocks in a row far below it
  std::int32_t noiseRun_ = 0;     // of those, blocks with the pilots lost not counted
  std::int32_t burstGrace_ = 0;   // failed blocks after a short burst still not counted
  std::int32_t stepGrace_ = 0;    // FAC blocks still spared the collapse after a carrier step
  std::int32_t checkHold_ = 0;    // FAC blocks spared while the symbol side checks a step (mode E)
  bool stepUnconfirmed_ = false;  // a carrier step followed, no good FAC block since
  std::int32_t hintedTries_ = 0;  // searches in a row that kept mode, occupancy and carrier
  struct SdcSinceLock {
    bool seen = false;
    bool okSinceLock = false;
    std::int32_t failsSinceLock = 0;
  } sdc_;
  bool stallArmed_ = false;
  std::int32_t stallCount_ = 0;
  static constexpr int kQualityRing = 25;
  // The last FAC blocks' MER.
  struct QualityRing {
    std::array<double, kQualityRing> ring{};
    std::int32_t count = 0;
    std::int32_t write = 0;
  } quality_;

  bool slipDetection_;  // from the configuration; setSlipDetection switches it
  // The timing jump recorded and how the FAC blocks since judged it.
  struct JumpWatch {
    bool hold = false;
    std::int64_t position = 0;
    std::int64_t shiftTotal = 0;
    std::int32_t shift = 0;
    std::int32_t badRun = 0;
    std::int32_t dropRun = 0;
    std::int32_t goodRun = 0;
    std::int32_t judged = 0;
    double qualityAvg = -1.0;
    std::int64_t lastPosition = -(std::int64_t{1} << 62);
  } jump_;
  std::int64_t trackingStartPosition_ = 0;

  // The check after a realignment, and its undo.
  struct Realign {
    std::int32_t blocksLeft = 0;
    std::int32_t goodRun = 0;
    std::int32_t undoShift = 0;
    std::int32_t undoCount = 0;
    double quality = 0.0;
  } realign_;

  std::uint16_t lastReasonWord_ = 0;
  AcquisitionCounts counts_;
};

}  // namespace drm::rx
