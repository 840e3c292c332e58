#include "drm/rx/l1/AcquisitionController.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

namespace {

constexpr std::int64_t kAcquisitionTimeoutMs = 5000;  // no input at the frequency acquisition
constexpr std::int64_t kFacStarvationMs = 10000;      // tracking without any FAC block
constexpr std::int32_t kFixedSymbolLimit = 150;       // modes A-D, about 3.5 s of mode A symbols
constexpr std::int32_t kModeESymbolLimit = 4000;      // mode E, about 10 s
// A lone good FAC block in a mode E search leaves room for this many more symbols (four frames)
// to show a second one; it does not start the symbol count again.
constexpr std::int32_t kModeEConfirmSymbols = 160;
// Tracking that never had an SDC block accepted ends after this many failed ones: a lock on a
// CRC false positive, or on the wrong mode, decodes no SDC at all.
constexpr std::int32_t kSdcNeverLimit = 10;
constexpr std::int32_t kSymbolLimit = 120;
constexpr std::int32_t kCycleSymbolLimit = 90;
constexpr std::int32_t kFacFailLimit = 60;
constexpr std::int32_t kFastFacFailLimit = 15;
constexpr std::int32_t kProbationBlocks = 15;
constexpr std::int32_t kProbationGoods = 2;
constexpr std::int32_t kStallBlocks = 25;
// Stall check by quality: a signal this clean (mean MER, dB) stalls after kStallBlocks; a weaker
// one after this many FAC blocks.
constexpr double kStallQualityDb = 15.0;
constexpr std::int32_t kStallFacLimit = 150;
// A jump is not believed within 5 s of locking, nor one within the guard interval within 30 s of
// the previous one (48000 Hz input).
constexpr std::int64_t kJumpSettleSamples = 240000;
constexpr std::int64_t kJumpSpacingSamples = 1440000;
constexpr std::int32_t kRealignCheckBlocks = 8;
constexpr double kJumpDropDb = 6.0;
constexpr double kUndoDropDb = 3.0;
constexpr std::int32_t kOccupancyOrder[6] = {3, 5, 4, 0, 1, 2};
// Tracking whose FAC blocks fail this far (dB) below the MER it had has lost the signal's timing
// (a stretch of garbage, samples lost or put in upstream) rather than faded; after this many
// such blocks in a row that the slip logic did not explain, the search starts again at once with
// the mode, the occupancy and the carrier frequency it knew.
constexpr double kCollapseDropDb = 10.0;
constexpr std::int32_t kCollapseBlocks = 2;
// Failed blocks with the pilots lost that the tracking waits out (two seconds in modes A-D)
// before they count as collapsed too.
constexpr std::int32_t kNoiseHoldBlocks = 5;
// A carrier step followed while tracking: the failed blocks spared the collapse until a good one
// shows the carrier held. The frame that held the step and the next (which the channel
// estimate's time interpolation still equalises with the stepped symbols' pilots) fail, and one
// before them when the step came after its FAC cells but before the detector's confirmation.
// Own transmitter, mode A, without noise and centred: the two fail more than 10 dB below the
// lock's MER of 60 dB, the first with the frequency pilots seeming lost, and counted, they
// restarted the search on the old carrier (audio back 3.4 s after a 200 Hz step, 20 s after -1 kHz).
constexpr std::int32_t kStepGraceBlocks = 3;
// Mode E: a failed block whose frame's time references still agree with the frame before's this
// well (0..1; noise gives about 0.1, a frame timing held 0.7 and more down to a C/N of 1 dB) is a
// doubtful frame, not a lost timing: it does not count towards the collapse.
constexpr double kReferencesHold = 0.5;
// Such a search may start while the garbage still lasts and settle on it: when it has not found a
// good FAC block within five frames' symbols it starts again, up to this many times in a row,
// before the ordinary search takes over.
constexpr std::int32_t kHintedSymbolLimit = 75;
constexpr std::int32_t kHintedTries = 8;

// An occupancy the mode cannot carry falls back to 3 (10 kHz), or to 0, the only one of mode E.
std::int32_t ValidOccupancy(RobustnessMode mode, std::int32_t occupancy) {
  if (AcquisitionController::occupancyAllowed(mode, occupancy)) return occupancy;
  return mode == RobustnessMode::E ? 0 : 3;
}

void Push(AcquisitionController::CommandQueue& q, std::uint8_t kind, std::int32_t a1 = 0, std::int32_t a2 = 0) {
  q.push_back(Layer1Command::make(kind, a1, a2));
}

void PushMode(AcquisitionController::CommandQueue& q, std::uint8_t kind, RobustnessMode mode, std::int32_t a2 = 0) {
  Layer1Command c = Layer1Command::make(kind, 0, a2);
  c.mode = mode;
  q.push_back(c);
}

void Bump(std::int32_t& v) {
  if (v < std::numeric_limits<std::int32_t>::max()) ++v;
}

// pos lies less than `dist` samples after `base` (also when it lies before it); no overflow for
// any pair of positions.
bool LessThanAfter(std::int64_t pos, std::int64_t base, std::int64_t dist) {
  if (pos < base) return true;
  return static_cast<std::uint64_t>(pos) - static_cast<std::uint64_t>(base) < static_cast<std::uint64_t>(dist);
}

}  // namespace

AcquisitionController::AcquisitionController(const Layer1Config& c, ControlQueries* host)
    : cfg_(c), host_(host), occupancyPreset_(c.occupancyPreset), slipDetection_(c.slipDetection) {}

bool AcquisitionController::occupancyAllowed(RobustnessMode mode, std::int32_t occupancy) {
  switch (mode) {
    case RobustnessMode::A:
    case RobustnessMode::B:
      return occupancy >= 0 && occupancy <= 5;
    case RobustnessMode::C:
    case RobustnessMode::D:
      return occupancy == 3 || occupancy == 5;
    case RobustnessMode::E:
      return occupancy == 0;
    case RobustnessMode::None:
      break;
  }
  return false;
}

void AcquisitionController::jumpDetectorLengths(RobustnessMode mode, std::int32_t& useful, std::int32_t& guard) {
  // Useful part Tu and guard Tg of modes A-D (ETSI ES 201 980 OFDM parameters) in samples at 48000 Hz.
  static constexpr std::int32_t kUseful[4] = {1152, 1024, 704, 448};
  static constexpr std::int32_t kGuard[4] = {128, 256, 256, 352};
  if (mode <= RobustnessMode::D) {
    useful = kUseful[ModeIndex(mode)];
    guard = kGuard[ModeIndex(mode)];
  } else {
    useful = 0;
    guard = 0;
  }
}

bool AcquisitionController::jumpBeyondGuard(std::int32_t shift) const {
  // Mode D's guard is nearly a useful length, and its slip detector looks after slips of one;
  // mode E has no jump detector.
  std::int32_t useful = 0, guard = 0;
  jumpDetectorLengths(mode_, useful, guard);
  return mode_ != RobustnessMode::D && guard > 0 && std::abs(shift) > guard;
}

std::uint64_t AcquisitionController::restartsByReason(int reason) const {
  if (reason < 0 || reason >= kRestartReasonCount) return 0;
  return counts_.restartsByReason[static_cast<std::size_t>(reason)];
}

void AcquisitionController::restart(std::uint8_t reason, std::uint8_t flag, CommandQueue& q) {
  modeCandidate_ = RobustnessMode::None;
  modeCandidateCount_ = 0;
  stallCount_ = 0;
  jump_.qualityAvg = -1.0;
  sdc_.seen = false;
  sdc_.okSinceLock = false;
  sdc_.failsSinceLock = 0;
  stallArmed_ = false;
  quality_.count = 0;
  quality_.write = 0;
  target_.announcedIndex = 0;
  target_.last = -1;
  target_.confirmed = -1;
  target_.repeats = 0;
  jump_.hold = false;
  realign_.blocksLeft = 0;
  realign_.goodRun = 0;
  realign_.undoShift = 0;
  realign_.undoCount = 0;
  facQualityAvg_ = 0.0;
  lockQualityAvg_ = -1.0;
  collapseRun_ = 0;
  noiseRun_ = 0;
  burstGrace_ = 0;
  stepGrace_ = 0;
  checkHold_ = 0;
  stepUnconfirmed_ = false;
  hintedTries_ = 0;
  movedPending_ = false;
  ++restartCount_;

  // Automatic mode at a DRM+ capable rate tries mode E on the first restart and every second one,
  // unless the input's spectrum holds nothing wider than a DRM30 channel; a DRM30 request
  // (forcedMode 0..3) never tries it and never pins a mode: A-D are found by the time
  // synchroniser's mode detection.
  const bool modeE = cfg_.modeEForced() || (cfg_.modeESearched() && !narrowInput_ && (restartCount_ & 1u) != 0);
  if (modeE) {
    mode_ = RobustnessMode::E;
    occupancy_ = 0;
    committedMode_ = RobustnessMode::E;
    occupancyHint_ = 0;
    mscPoints_ = 16;
    sdcPoints_ = 4;
  } else {
    if (committedMode_ > RobustnessMode::D) {
      mode_ = RobustnessMode::A;
      occupancy_ = (occupancyPreset_ >= 0 && occupancyPreset_ <= 5) ? occupancyPreset_ : 3;
      committedMode_ = RobustnessMode::A;
      occupancyHint_ = occupancy_;
    } else {
      if (mode_ != committedMode_) {
        mode_ = committedMode_;
        occupancy_ = ValidOccupancy(mode_, occupancy_);
      }
      if (occupancyAllowed(mode_, occupancyHint_)) occupancy_ = occupancyHint_;
    }
    mscPoints_ = 64;
    sdcPoints_ = 16;
  }
  sdcRateFlag_ = 0;

  ++counts_.restarts;
  acqStart_ = now_;
  lastFacTime_ = now_;
  shortInterleaving_ = false;
  state_ = 0;
  facLockSeen_ = false;
  facFailStreak_ = 0;
  acqSymbols_ = 0;
  goodFacRun_ = 0;
  trackingCountdown_ = 2;
  probation_ = 0;
  probationGoods_ = 0;
  occCycle_ = -1;
  crcGoodSeen_ = false;
  ++counts_.restartsByReason[std::min<std::size_t>(reason, kRestartReasonCount - 1)];

  Layer1Command c = Layer1Command::make(kCmdReconfigure);
  c.request.modeE = modeE;
  c.request.mode = mode_;
  c.request.occupancy = occupancy_;
  c.request.mscPoints = mscPoints_;
  c.request.sdcPoints = sdcPoints_;
  c.request.sdcRateFlag = 0;
  c.request.shortInterleaving = false;
  c.request.keepFrequency = cfg_.forcedMode == RobustnessMode::E || keepFrequencyOnce_;
  keepFrequencyOnce_ = false;
  c.request.replayInput = replayInputOnce_;
  replayInputOnce_ = false;
  c.reason = static_cast<std::uint16_t>(reason | (flag << 8));
  lastReasonWord_ = c.reason;
  q.push_back(c);
}

void AcquisitionController::restartNow(std::int64_t nowMs, CommandQueue& q) {
  now_ = nowMs;
  restart(kRestartStart, 0, q);
}

void AcquisitionController::restartAt(std::int64_t nowMs, std::uint8_t reason, CommandQueue& q) {
  now_ = nowMs;
  restart(reason, 0, q);
}

void AcquisitionController::restartAfterSilence(std::int64_t nowMs, CommandQueue& q) {
  now_ = nowMs;
  if (state_ != 1 && hintedTries_ == 0) return;
  restartHinted(q);
}

void AcquisitionController::restartHinted(CommandQueue& q) {
  // The mode stays as tracked (not the alternation's next one): restart() keeps the committed
  // mode unless the parity picks mode E, so the count is set to keep the current kind.
  restartCount_ = mode_ == RobustnessMode::E ? 0 : 1;
  // A carrier step followed without a good FAC block since may have been followed to the wrong
  // place (the recording stepped by 200 Hz in mode B was taken for 162 Hz): the carrier is
  // searched for again rather than kept.
  keepFrequencyOnce_ = !stepUnconfirmed_;
  const std::int32_t tries = hintedTries_;
  restart(kRestartTimingJump, 0, q);
  hintedTries_ = tries + 1;
}

bool AcquisitionController::collapsed(const FacEvent& ev) const {
  return lockQualityAvg_ > 0.0 && (!std::isfinite(ev.merDb) || ev.merDb < lockQualityAvg_ - kCollapseDropDb);
}

void AcquisitionController::restartWithOccupancy(std::int64_t nowMs, std::int32_t occupancy, CommandQueue& q) {
  now_ = nowMs;
  occupancyPreset_ = (occupancy >= 0 && occupancy <= 5) ? occupancy : -1;
  committedMode_ = RobustnessMode::None;
  occupancyHint_ = 3;
  restart(kRestartOccupancyHint, 0, q);
}

void AcquisitionController::setPending1(std::uint8_t reason) {
  if (pending_.first) return;  // the first reason stands
  pending_.first = true;
  pending_.firstReason = reason;
}

void AcquisitionController::setPending2(std::uint8_t reason, RobustnessMode mode, std::int32_t occupancy) {
  if (pending_.second) return;
  pending_.second = true;
  pending_.secondReason = reason;
  pending_.secondMode = mode;
  pending_.secondOccupancy = occupancy;
}

void AcquisitionController::setTime(std::int64_t nowMs, CommandQueue& q) {
  now_ = nowMs;
  if (movedPending_) {
    movedPending_ = false;
    if (state_ == 1) {
      replayInputOnce_ = !stepUnconfirmed_;
      restartHinted(q);
    }
  }
  if (pending_.first) {
    pending_.first = false;
    restart(pending_.firstReason, 0, q);
  }
  if (pending_.second) {
    // The second kind names the mode and occupancy to go to; when both are pending the engine
    // runs both reconfigurations and ends up where the second one points.
    committedMode_ = pending_.secondMode;
    occupancyHint_ = pending_.secondOccupancy;
    pending_.second = false;
    restart(pending_.secondReason, 0, q);
  }
}

void AcquisitionController::checkTimeout(bool inputSeen, std::int64_t nowMs, CommandQueue& q) {
  now_ = nowMs;
  if (mode_ != RobustnessMode::E && !facLockSeen_ && !inputSeen && now_ - acqStart_ > kAcquisitionTimeoutMs) {
    restart(kRestartAcquisitionTimeout, 0, q);
    Push(q, kCmdStopStep);
    return;
  }
  if (state_ == 1 && now_ - lastFacTime_ >= kFacStarvationMs) {
    if (occupancyHint_ != occupancy_ && occupancyAllowed(mode_, occupancyHint_)) occupancy_ = occupancyHint_;
    restart(kRestartFacStarvation, 0, q);
    Push(q, kCmdStopStep);
  }
}

void AcquisitionController::guessOccupancy(std::int32_t occupancy, CommandQueue& q) {
  if (state_ != 0 || crcGoodSeen_ || mode_ == RobustnessMode::E || (occupancyPreset_ >= 0 && occupancyPreset_ <= 5)) return;
  if (!occupancyAllowed(mode_, occupancy) || occupancy == occupancy_) return;
  occupancy_ = occupancy;
  occupancyHint_ = occupancy;
  PushMode(q, kCmdInitsForOccupancy, mode_, occupancy_);
  Push(q, kCmdOccupancyChange, occupancy_);
}

void AcquisitionController::setModeHypothesis(RobustnessMode mode, CommandQueue& q) {
  if (IsKnownMode(mode) && mode != mode_) {
    mode_ = mode;
    occupancy_ = ValidOccupancy(mode_, occupancy_);
    PushMode(q, kCmdInitsForOccupancy, mode_, occupancy_);
  }
  if (state_ != 0 || facLockSeen_) return;
  Bump(acqSymbols_);
  if (hintedTries_ > 0 && mode_ != RobustnessMode::E && acqSymbols_ >= kHintedSymbolLimit && !crcGoodSeen_) {
    if (hintedTries_ < kHintedTries) {
      restartHinted(q);
    } else {
      committedMode_ = RobustnessMode::None;  // the signal is not what it was: search everything again
      restart(kRestartSymbolLimit, 0, q);
    }
    return;
  }
  if (mode_ == RobustnessMode::E) {
    if (acqSymbols_ > kModeESymbolLimit)
      restart(crcGoodSeen_ ? kRestartSymbolLimitAfterFac : kRestartSymbolLimit, 0, q);
  } else if (cfg_.fixedSymbolLimit) {
    if (acqSymbols_ > kFixedSymbolLimit) restart(kRestartSymbolLimit, 0, q);
  } else {
    const std::int32_t limit = occCycle_ < 0 ? kSymbolLimit : kCycleSymbolLimit;
    if (acqSymbols_ >= limit) {
      if (crcGoodSeen_)
        restart(kRestartSymbolLimitAfterFac, 0, q);
      else
        tryNextOccupancy(q);
    }
  }
}

void AcquisitionController::tryNextOccupancy(CommandQueue& q) {
  int idx = (occCycle_ < 0 || occCycleMode_ != mode_) ? 0 : occCycle_ + 1;
  for (; idx < 6; ++idx) {
    const std::int32_t o = kOccupancyOrder[idx];
    if (!occupancyAllowed(mode_, o)) continue;
    if (idx != 0 && o == occupancy_) continue;
    break;
  }
  if (idx >= 6) {
    occCycle_ = -1;
    restart(kRestartSymbolLimitWithoutFac, 0, q);
    return;
  }
  occCycle_ = idx;
  occCycleMode_ = mode_;
  occupancy_ = kOccupancyOrder[idx];
  occupancyHint_ = occupancy_;
  PushMode(q, kCmdInitsForOccupancy, mode_, occupancy_);
  Push(q, kCmdOccupancyChange, occupancy_);
  acqSymbols_ = 0;
  facFailStreak_ = 0;
  goodFacRun_ = 0;
  probation_ = 0;
}

void AcquisitionController::commitMode(CommandQueue& q) {
  if (mode_ == committedMode_) return;
  committedMode_ = mode_;
  acqSymbols_ = 0;
  occCycle_ = -1;
  PushMode(q, kCmdModeChange, mode_);
}

void AcquisitionController::queueMscReconfig(std::int64_t frameNumber, std::int32_t queueFrameIndex,
                                             CommandQueue& q) {
  if (state_ == 0) {
    Push(q, kCmdConfigureMsc);
    return;
  }
  Layer1Command c = Layer1Command::make(kCmdConfigureMscAt);
  c.frame = frameNumber - queueFrameIndex;  // first frame of the current superframe
  q.push_back(c);
}

void AcquisitionController::forgetTarget() {
  target_.last = -1;
  target_.confirmed = -1;
  target_.repeats = 0;
}

void AcquisitionController::onFacInfo(const FacEvent& ev, CommandQueue& q) {
  if (cfg_.stallCheckByQuality && state_ == 1 && stallArmed_ && std::isfinite(ev.merDb)) {
    quality_.ring[static_cast<std::size_t>(quality_.write)] = ev.merDb;
    quality_.write = (quality_.write + 1) % kQualityRing;
    if (quality_.count < kQualityRing) ++quality_.count;
  }
  if (ev.verdict.reacquisitionRequested) {
    if (ev.verdict.occupancyPreset >= 0 && ev.verdict.occupancyPreset <= 5) occupancyHint_ = ev.verdict.occupancyPreset;
    setPending1(kRestartArbitration);
  }
  if (ev.verdict.crcOk) {
    if (ev.verdict.reconfigurationIndex > 0) {
      const std::int64_t target = std::int64_t{ev.verdict.reconfigurationIndex} * ev.framesPerSuperframe -
                                  ev.verdict.frameIndex + ev.frameNumber;
      if (target == target_.last) {
        Bump(target_.repeats);
      } else {
        target_.last = target;
        target_.repeats = 1;
      }
      if (target_.repeats >= 2) target_.confirmed = target;
      target_.announcedIndex = ev.verdict.reconfigurationIndex;
    } else if (target_.announcedIndex > 0) {
      target_.announcedIndex = 0;
      forgetTarget();
      Push(q, kCmdClearChannelParameters);
    }
    // An occupancy the current mode cannot carry (a CRC false positive, or a host without the
    // field) would only make the engine's layout look-up fail: it is not taken.
    if (occupancyAllowed(mode_, ev.verdict.occupancy) && ev.verdict.occupancy != occupancyHint_) {
      occupancyHint_ = ev.verdict.occupancy;
      occupancy_ = ev.verdict.occupancy;
      if (state_ == 1) setPending1(kRestartOccupancyChange);
      Push(q, kCmdOccupancyChange, occupancy_);
      facFailStreak_ = 0;
      acqSymbols_ = 0;
      occCycle_ = -1;
      if (ev.path == 1) {
        Push(q, kCmdEndSymbolLoop);
        return;
      }
    }
    if (ev.verdict.sdcPoints != sdcPoints_ || ev.verdict.sdcRateFlag != sdcRateFlag_ || ev.verdict.sdcCells != sdcCells_) {
      sdcPoints_ = ev.verdict.sdcPoints;
      sdcRateFlag_ = ev.verdict.sdcRateFlag;
      sdcCells_ = ev.verdict.sdcCells;
      Push(q, kCmdConfigureSdc);
    }
    if (ev.verdict.mscPoints != mscPoints_) {
      mscPoints_ = ev.verdict.mscPoints;
      queueMscReconfig(ev.frameNumber, ev.queueFrameIndex, q);
    }
    if (ev.verdict.shortInterleaving != shortInterleaving_) {
      shortInterleaving_ = ev.verdict.shortInterleaving;
      Push(q, kCmdRebuildDeinterleaver);
    }
  }
  onFacResult(ev, q);
}

bool AcquisitionController::judgeJump(const FacEvent& ev, CommandQueue& q) {
  const double quality = ev.merDb;
  const bool good = ev.verdict.crcOk;
  if (cfg_.keepJumpCorrection && realign_.undoShift != 0) {
    // A realignment that made the signal clearly worse is taken back after two blocks.
    if (++realign_.undoCount >= 2) {
      const std::int32_t shift = realign_.undoShift;
      realign_.undoShift = 0;
      if (quality < realign_.quality - kUndoDropDb) {
        Push(q, kCmdRealign, -shift);
        realign_.blocksLeft = 0;
        realign_.goodRun = 0;
        jump_.lastPosition = ev.inputPosition;
        return true;
      }
    }
  }
  if (realign_.blocksLeft > 0) {
    if (good) {
      if (++realign_.goodRun >= 2) {
        ++counts_.realignmentsConfirmed;
        realign_.blocksLeft = 0;
        realign_.goodRun = 0;
      }
    } else {
      realign_.goodRun = 0;
      // A realignment that left the reception collapsed did not explain the fault: searching
      // again at once costs less than waiting out the check (mode D's slip detector excepted).
      if (--realign_.blocksLeft == 0 || (mode_ != RobustnessMode::D && collapsed(ev))) {
        realign_.blocksLeft = 0;
        restart(kRestartRealignFailed, 0, q);
        return true;
      }
    }
  }
  if (!jump_.hold) {
    if (good && std::isfinite(quality))
      jump_.qualityAvg = jump_.qualityAvg < 0.0 ? quality : 0.9 * jump_.qualityAvg + 0.1 * quality;
    return false;
  }
  if (ev.inputPosition < jump_.position) return false;  // a block from before the jump
  const bool drop = jump_.qualityAvg > 0.0 && quality < jump_.qualityAvg - kJumpDropDb;
  Bump(jump_.judged);
  jump_.badRun = good ? 0 : jump_.badRun + 1;
  jump_.dropRun = drop ? jump_.dropRun + 1 : 0;
  jump_.goodRun = (good && !drop) ? jump_.goodRun + 1 : 0;
  // A jump beyond the guard interval that the first block after it confirms by failing is not
  // waited on for a second: every frame waited for delays the search by a frame.
  const bool beyondGuard = jumpBeyondGuard(jump_.shift);
  if (jump_.badRun < (beyondGuard ? 1 : 2) && jump_.dropRun < 4) {
    if (jump_.goodRun >= 2 || jump_.judged >= 6) jump_.hold = false;  // reception unharmed: not a jump
    return false;
  }

  jump_.lastPosition = ev.inputPosition;
  jump_.hold = false;
  // Realigning is for slips within the guard interval; a larger jump takes the frame position
  // with it, which a fresh search that keeps mode, occupancy and carrier finds sooner.
  if (!cfg_.slipRealign || beyondGuard) {
    restartHinted(q);
    return true;
  }
  const std::int64_t ts = ev.symbolSamples;
  if (ts > 0) {
    // A positive jump is taken as one symbol less the shift: the time synchroniser has locked on
    // the next symbol's guard. What it has already corrected since the jump is not moved again.
    const std::int64_t shift = (jump_.shift > 0 ? jump_.shift - ts : jump_.shift) - ev.appliedShiftTotal + jump_.shiftTotal;
    if (shift > -ts && shift < ts) {
      Push(q, kCmdRealign, static_cast<std::int32_t>(shift));
      realign_.blocksLeft = kRealignCheckBlocks;
      realign_.goodRun = 0;
      if (cfg_.keepJumpCorrection) {
        realign_.undoShift = static_cast<std::int32_t>(shift);
        realign_.undoCount = 0;
        realign_.quality = quality;
      }
      ++counts_.realignments;
      return true;
    }
  }
  restart(kRestartJumpOutOfRange, 0, q);
  return true;
}

void AcquisitionController::checkModeCorrelation() {
  double c[4] = {0.0, 0.0, 0.0, 0.0};
  if (host_ == nullptr || !host_->GetModeCorrelations(c)) {
    modeCandidate_ = RobustnessMode::None;
    modeCandidateCount_ = 0;
    return;
  }
  int bestIndex = 0;
  for (int i = 1; i < 4; ++i)
    if (c[i] > c[bestIndex]) bestIndex = i;
  double others = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < 4; ++i)
    if (i != bestIndex) others = std::max(others, c[i]);
  const RobustnessMode best = ModeFromCode(bestIndex);  // the four values are modes A-D in turn
  if (best != mode_ && c[bestIndex] >= 0.25 && c[bestIndex] >= 3.0 * others) {
    if (best == modeCandidate_) {
      Bump(modeCandidateCount_);
      ++counts_.modeCorrelationSwitches;
      setPending2(kRestartModeCorrelation, best, occupancyHint_);
    } else {
      modeCandidate_ = best;
      modeCandidateCount_ = 1;
    }
    return;
  }
  modeCandidate_ = RobustnessMode::None;
  modeCandidateCount_ = 0;
}

void AcquisitionController::onFacResult(const FacEvent& ev, CommandQueue& q) {
  // Read before the block is counted: it is spared while the grace lasts.
  const std::int32_t grace = std::max(stepGrace_, checkHold_);
  stepGrace_ = ev.verdict.crcOk ? 0 : std::max(0, stepGrace_ - 1);
  checkHold_ = std::max(0, checkHold_ - 1);
  if (ev.verdict.crcOk) stepUnconfirmed_ = false;
  if (state_ == 1 && judgeJump(ev, q)) return;
  lastFacTime_ = now_;
  if (ev.verdict.crcOk) crcGoodSeen_ = true;

  if (!ev.verdict.crcOk) {
    Bump(facFailStreak_);
    goodFacRun_ = 0;
    // A block whose frame the pilots were lost in is noise in place of the signal, which the
    // tracking rides out on the frame timing it holds (the signal comes back on it unless the
    // noise was put in, which the jump detector sees); only failures with the pilots present
    // show the timing lost. A block of such noise neither counts nor ends the run, for a while:
    // a signal gone for longer is searched for afresh. The first failure with the pilots back
    // after such noise is enough: that frame followed the noise whole, and the timing did not
    // come back with the signal (a jump the detector missed).
    if (state_ != 1 || !collapsed(ev) || grace > 0) {
      collapseRun_ = 0;
      noiseRun_ = 0;
      burstGrace_ = 0;
    } else if (mode_ == RobustnessMode::E && ev.referenceCoherence >= kReferencesHold) {
      collapseRun_ = 0;
    } else if ((ev.pilotsLost || ev.pilotsDipped) && noiseRun_ < kNoiseHoldBlocks) {
      ++noiseRun_;
      // A burst too short to lose the pilots also fails the frame after it, which the channel
      // estimate's time interpolation equalises with the burst's pilots: that one is spared too.
      if (!ev.pilotsLost) burstGrace_ = 1;
    } else if (burstGrace_ > 0) {
      --burstGrace_;
    } else {
      ++collapseRun_;
    }
    // Not in mode D: its slip detector moves a lock a useful length off back once failing
    // blocks confirm it, and the collapse would cut that short.
    if (mode_ != RobustnessMode::D && (collapseRun_ >= kCollapseBlocks || (collapseRun_ > 0 && noiseRun_ > 0)) && !jump_.hold && realign_.blocksLeft == 0 && !ev.verdict.reconfigurationInProgress) {
      // The signal has been back since the disturbance the failed blocks show: the search
      // starts on that input rather than on what follows the verdict, a frame or more later.
      replayInputOnce_ = !stepUnconfirmed_;
      restartHinted(q);
      return;
    }
    // The fast rule trusts a strong input: failures there mean the signal changed, not faded.
    const bool fast = cfg_.fastReacquisition && facQualityAvg_ > 1.0 && ev.verdict.inputLevel >= 0.6 * facQualityAvg_;
    const std::int32_t limit = fast ? kFastFacFailLimit : kFacFailLimit;
    if (state_ == 1 && probation_ > 0) {
      if (--probation_ == 0 && probationGoods_ < kProbationGoods) {
        restart(kRestartProbation, 0, q);
        return;
      }
    }
    if (facLockSeen_ && facFailStreak_ > limit && !ev.verdict.reconfigurationInProgress) {
      restart(kRestartFacFailures, (fast && facFailStreak_ <= kFacFailLimit) ? 1 : 0, q);
      return;
    }
    if (!cfg_.skipModeCorrelation && state_ == 1 && facFailStreak_ >= 3 && !pending_.second && mode_ <= RobustnessMode::D)
      checkModeCorrelation();
    return;
  }

  if (std::isfinite(ev.verdict.inputLevel))
    facQualityAvg_ = facQualityAvg_ <= 0.0 ? ev.verdict.inputLevel : 0.9 * facQualityAvg_ + 0.1 * ev.verdict.inputLevel;
  collapseRun_ = 0;
  noiseRun_ = 0;
  burstGrace_ = 0;
  if (state_ == 1 && std::isfinite(ev.merDb))
    lockQualityAvg_ = lockQualityAvg_ < 0.0 ? ev.merDb : 0.9 * lockQualityAvg_ + 0.1 * ev.merDb;
  modeCandidate_ = RobustnessMode::None;
  modeCandidateCount_ = 0;
  if (probation_ > 0) {
    if (++probationGoods_ >= kProbationGoods) probation_ = 0;
  }

  if (goodFacRun_ == 0) {
    if (!(state_ == 1 && !ev.verdict.equalsCommitted)) facFailStreak_ = 0;
    // One good block may be a CRC false positive (an 8-bit CRC passes by chance about once in
    // 256 blocks): in a mode E search it buys only the time for a second one, and the mode
    // alternation changes only with a lock.
    if (mode_ == RobustnessMode::E && state_ == 0)
      acqSymbols_ = std::min(acqSymbols_, kModeESymbolLimit - kModeEConfirmSymbols);
    else
      acqSymbols_ = 0;
    occCycle_ = -1;
    if (state_ == 0 && mode_ != RobustnessMode::E) Push(q, kCmdReenterTracking);
    goodFacRun_ = 1;
    return;
  }
  Bump(goodFacRun_);
  if (!ev.verdict.settled) return;
  facLockSeen_ = true;
  restartCount_ = 0;  // after losing this lock, the next restart tries mode E first again
  if (state_ == 0) {
    state_ = 1;
    if (cfg_.inputSampleRate == 48000 && slipDetection_) {
      std::int32_t useful = 0, guard = 0;
      jumpDetectorLengths(mode_, useful, guard);
      if (useful > 0) Push(q, kCmdConfigureJumpDetector, useful, guard);
      trackingStartPosition_ = ev.inputPosition;
      jump_.hold = false;
    }
    probation_ = kProbationBlocks;
    probationGoods_ = 0;
    Push(q, kCmdEnterTracking);
  }
  if (trackingCountdown_ > 0)
    --trackingCountdown_;
  else
    Push(q, kCmdEndTimeSearch);
}

void AcquisitionController::checkHostMode(std::int64_t frameNumber, CommandQueue& q) {
  if (!cfg_.announcedModeSwitch || target_.confirmed < 0 || frameNumber < target_.confirmed) return;
  RobustnessMode m = RobustnessMode::None;
  std::int32_t o = -1;
  if (host_ != nullptr && host_->GetModeAndOccupancy(m, o) && m <= RobustnessMode::D && mode_ <= RobustnessMode::D &&
      m != mode_) {
    if (facFailStreak_ < 2) return;  // the new mode has not shown yet: ask again later
    setPending2(kRestartHostMode, m, o);
    forgetTarget();
    Push(q, kCmdEndSymbolLoop);
    return;
  }
  forgetTarget();
}

void AcquisitionController::onSdcResult(bool accepted, bool mscReconfigWanted, std::int64_t frameNumber,
                                        std::int32_t frameIndex, CommandQueue& q) {
  if (!accepted) {
    if (state_ == 1 && !sdc_.okSinceLock) Bump(sdc_.failsSinceLock);
    return;
  }
  sdc_.seen = true;
  sdc_.okSinceLock = true;
  if (mscReconfigWanted) queueMscReconfig(frameNumber, frameIndex, q);
}

void AcquisitionController::checkStalled(bool facDelivered, CommandQueue& q) {
  if (state_ == 1 && !sdc_.okSinceLock && sdc_.failsSinceLock >= kSdcNeverLimit) {
    restart(kRestartStall, 0, q);
    Push(q, kCmdStopStep);
    return;
  }
  if (state_ != 1 || !facDelivered) return;
  if (sdc_.seen) {
    sdc_.seen = false;
    stallArmed_ = true;
    stallCount_ = 0;
    quality_.count = 0;
    quality_.write = 0;
    return;
  }
  if (!stallArmed_) return;
  Bump(stallCount_);
  if (stallCount_ < kStallBlocks) return;
  bool fire;
  if (cfg_.stallCheckByQuality) {
    // A clean signal whose SDC keeps failing is a wrong lock; a weak one gets the long limit.
    fire = stallCount_ >= std::max(kStallBlocks, kStallFacLimit);
    if (!fire && quality_.count > 0) {
      double sum = 0.0;
      for (int i = 0; i < quality_.count; ++i) sum += quality_.ring[static_cast<std::size_t>(i)];
      fire = sum / quality_.count >= kStallQualityDb;
    }
  } else {
    fire = true;
  }
  if (!fire) return;
  stallCount_ = 0;
  if (cfg_.noStallRestart && mode_ != RobustnessMode::E) return;
  restart(kRestartStall, 0, q);
  Push(q, kCmdStopStep);
}

void AcquisitionController::onTimingJump(std::int64_t position, std::int32_t shift, std::int64_t appliedShiftTotal) {
  if (state_ != 1 || !slipDetection_) return;
  ++counts_.timingJumps;
  if (jump_.hold) return;
  if (LessThanAfter(position, trackingStartPosition_, kJumpSettleSamples)) return;
  // The spacing keeps realignments for slips within the guard apart. A jump beyond it (samples
  // put in or lost) moved the frame position, which a search finds sooner than failing FAC blocks
  // and the frame count's move say it: a second such fault 12 s after a first waited 0.8 s for
  // them, and its sound was back a frame later.
  if (!jumpBeyondGuard(shift) && LessThanAfter(position, jump_.lastPosition, kJumpSpacingSamples)) return;
  jump_.hold = true;
  jump_.badRun = 0;
  jump_.dropRun = 0;
  jump_.goodRun = 0;
  jump_.judged = 0;
  jump_.position = position;
  jump_.shift = shift;
  jump_.shiftTotal = appliedShiftTotal;
}

void AcquisitionController::onTimingJump(std::int64_t position, std::int32_t shift, std::int64_t appliedShiftTotal,
                                         CommandQueue& q) {
  onTimingJump(position, shift, appliedShiftTotal);
  if (!jump_.hold || jump_.position != position || jump_.shift != shift) return;  // not taken up
  // Within the guard interval the realignment is judged on the FAC blocks that follow.
  if (!jumpBeyondGuard(shift)) return;
  jump_.lastPosition = position;
  jump_.hold = false;
  restartHinted(q);
}

void AcquisitionController::onIntegerOffset(CommandQueue& q) {
  acqSymbols_ = 0;
  Push(q, kCmdResetFrameSync);
}

void AcquisitionController::onCarrierStepFollowed() {
  if (state_ != 1) return;
  stepGrace_ = kStepGraceBlocks;
  stepUnconfirmed_ = true;
  collapseRun_ = 0;
  noiseRun_ = 0;
}

void AcquisitionController::holdCollapseForCheck(std::int32_t blocks) {
  if (state_ == 1) checkHold_ = std::max(checkHold_, blocks);
}

void AcquisitionController::onFrameMoved() {
  if (state_ != 1 || mode_ == RobustnessMode::D || mode_ == RobustnessMode::E || facFailStreak_ < 1 || (collapseRun_ == 0 && noiseRun_ == 0)) return;
  if (jump_.hold || realign_.blocksLeft > 0 || stepGrace_ > 0 || pending_.first || pending_.second) return;
  movedPending_ = true;
}

void AcquisitionController::clearJumpHold() { jump_.hold = false; }

void AcquisitionController::setSlipDetection(bool on, CommandQueue& q) {
  if (on == slipDetection_) return;
  slipDetection_ = on;
  if (on) return;
  Push(q, kCmdConfigureJumpDetector, 0, 0);
  jump_.hold = false;
  realign_.blocksLeft = 0;
  realign_.goodRun = 0;
  realign_.undoShift = 0;
}

}  // namespace drm::rx
