#include "drm/rx/l1/SymbolStage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdlib>
#include <numbers>

#include "common/Log.h"
#include "common/Numeric.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

namespace {
// Mode E confirms a new frame position this many times before it moves; DRM30 moves at once.
constexpr int kFramePositionConfirmations = 4;
// Mode E's common phase: the mean turn of the pilots over a cycle, plain over the first symbols
// and then kept with this weight a symbol (800 symbols, 2 s), taken once it spans kCycleTurnFirst
// symbols (0.5 s) and while its real part holds this share of the turns' magnitude. A fading
// channel turns the mean at random: over N independent fades its frequency wanders by about
// fd / sqrt(2 N), some 4 Hz over 0.25 s at 18.5 Hz of Doppler, and a step taken from a single
// cycle's turn (the mean's first value, always "clear") stood for the whole run above 30 Hz, where
// the mean stays unclear. The former 0.25 s from the first symbol on lost the channel for 16 s at
// 35 Hz (a step of 9 Hz held) and 40 to 100 % of the audio frames at 45 Hz in five runs of
// twelve (2026-12-17, COST 207 sets at 30 dB, four seeds; the MSC WMER at 18.5 to 27.8 Hz is
// 0.6 to 1.2 dB higher now).
constexpr double kCycleTurnKeep = 1.0 - 1.0 / 800.0;
constexpr int kCycleTurnFirst = 200;
constexpr double kCycleTurnCoherence = 0.5;
// Mode E: the time interpolation's Doppler limit, the largest Doppler frequency of the classical
// spectrum it designs for (ChannelEstimatorConfig::classicalDoppler): its pilots, one per carrier
// every 10 ms, sample the channel up to 50 Hz (540 km/h at 100 MHz, 270 km/h at 200 MHz); 48 Hz
// keeps the filter clear of that edge. (The former Gaussian model with a 12 Hz width lost the
// channel's phase above 25 Hz.) The Doppler is read from two seconds of pilots.
constexpr double kModeEDopplerLimitHz = 48.0;
constexpr double kModeEDopplerAveragingS = 2.0;
constexpr double kDrm30DopplerAveragingS = 10.0;
// Modes A-D's frequency loop while acquiring: the share of each symbol's common phase step it
// takes, a tenth over the first second of the search (the carrier's remainder after the coarse
// search pulled in: 7 Hz off at 30 dB, the first MSC frames decoded with bit errors at a hundredth
// all along), a hundredth after. A fading channel turns that step at random, and the loop that
// went on taking a tenth of it (a time constant of ten symbols) put the fading's turn into the
// mixer, where the channel estimate could not undo it: two paths 2 ms apart at 20 dB, 4 Hz in
// mode B, 5 FAC blocks of 41 and no audio in 20 s; with a hundredth, 370 of some 465 audio frames
// (the receiver given the true channel 350).
constexpr double kFrequencyLoopGain = 0.1, kFrequencyLoopSlowGain = 0.01;
constexpr double kFrequencyLoopFastS = 1.0;
// Modes A-D in tracking: the frequency pilots' loop averages their turn over one second on a
// still channel and longer as the Doppler read from the pilots grows (two seconds more a hertz
// beyond the first, at most 16 s). A fading channel turns the pilots at random and a second's
// mean of the turn by about fd / sqrt(2 N) over N fades: with a second, the carrier wandered up
// to 3 Hz either way at 8 Hz in mode D (two paths 2 ms apart at 20 dB), where the channel
// estimate could not follow it, while the carrier itself stood still. Held at the true carrier,
// mode B at 5 Hz decoded 855 audio frames of 930 against 555. The time constant grows by a
// quarter of the time tracked, so that what the acquisition left of the offset is still pulled
// in within a few seconds. A carrier that moves the step detector follows.
constexpr double kPilotLoopSecondsPerHz = 2.0, kPilotLoopLongestS = 16.0, kPilotLoopGrowth = 0.25;
constexpr double kPilotLoopFloorHz = 1.0;
// Symbols the carrier step detector decides on: about 0.1 s in modes A-D (each symbol's pilots
// alone are clear in a clean signal; four keep a fading one from moving the carrier), 30 ms in
// mode E, whose symbols carry a sixth of the pilot pairs.
constexpr int kStepWindowDrm30 = 4;
constexpr int kStepWindowModeE = 12;
// Mode E also follows a step of a fraction of a carrier (its 444 Hz carriers: any step up to
// 222 Hz either way) at once instead of over the second its guard-interval loop averages:
// when the symbols' own guard correlations over 20 ms agree (coherence) on an offset of more
// than this many carriers (67 Hz; the loop keeps a tracked signal within a few hertz).
constexpr int kGuardStepSymbols = 8;
// Symbols of each evaluation of the whole-carrier check beside a kept carrier (a search after a
// fault, a failed FAC block while tracking): it only moves a carrier no good FAC block confirmed.
constexpr int kKeptCheckSymbols = 20;
// FAC blocks the collapse waits while that check runs after a step followed in part: its six
// evaluations (120 symbols) are three mode E frames, one more for the frame that held the step.
constexpr int kKeptCheckHoldBlocks = 4;
constexpr double kGuardStepCoherence = 0.6;
constexpr double kGuardStepCarriers = 0.15;
using mivo::math::finiteOr0;
}  // namespace

SymbolStage::SymbolStage(Layer1Context& c, CarrierFrequency& f, TimeSynchronizer& t, SuperframeAligner& a,
                         InputStage& in)
    : c_(c), freq(f), timeSync(t), aligner(a), input(in), frameSync(kFramePositionConfirmations) {}

void SymbolStage::configureModeE() {
  power.assign(static_cast<std::size_t>(c_.tu), 0.0);
  // From the tuned frequency the search waits for the whole-carrier verdict before it looks for
  // the frame; with a carrier kept from before it looks for both at once (a carrier still right
  // costs nothing).
  // A check the tracking began (after a step it followed in part, or a failed block) goes on
  // through a search that keeps the carrier: its evaluations so far still hold.
  const bool goOn = kept_.on && intOffset.isActive() && freq.coarse != 0.0 && std::isfinite(freq.coarse) &&
                    std::lround(freq.coarse * c_.tu) == kept_.keptCarriers;
  kept_.on = freq.coarse != 0.0;
  if (!goOn) {
    if (kept_.on)
      configureKeptCheck();
    else
      intOffset.configure(c_.layout->fftSize, c_.layout->firstBin, c_.layout->lastBin, true);
    kept_.from = symbolCount_;
  }
  kept_.goodFac = c_.st.facBlocksGood;
  kept_.spare = 0;
  kept_.seenFac = c_.st.facBlocks;
  kept_.seenGoodFac = c_.st.facBlocksGood;
}

void SymbolStage::configureKeptCheck() {
  const double kept = std::isfinite(freq.coarse) ? freq.coarse * c_.tu : 0.0;
  kept_.keptCarriers = static_cast<int>(std::lround(std::clamp(kept, -64.0, 64.0)));
  intOffset.configure(c_.layout->fftSize, c_.layout->firstBin - kept_.keptCarriers,
                      c_.layout->lastBin - kept_.keptCarriers, true, kKeptCheckSymbols);
}

void SymbolStage::armKeptCarrierCheck() {
  const bool failed = c_.st.facBlocks != kept_.seenFac && c_.st.facBlocksGood == kept_.seenGoodFac;
  kept_.seenFac = c_.st.facBlocks;
  kept_.seenGoodFac = c_.st.facBlocksGood;
  if (failed && c_.ctrl.state() == 1) startKeptCheck(0);
}

void SymbolStage::startKeptCheck(int spare) {
  configureKeptCheck();
  kept_.on = true;
  kept_.goodFac = c_.st.facBlocksGood;
  kept_.spare = spare;
  kept_.from = symbolCount_;
}

bool SymbolStage::checkKeptCarrier(std::int64_t delta) {
  if (c_.st.facBlocksGood > kept_.goodFac + kept_.spare) {
    intOffset.configure(0, 0, 0, false);  // the carrier kept holds
    kept_.seenFac = c_.st.facBlocks;
    kept_.seenGoodFac = c_.st.facBlocksGood;
    return false;
  }
  const auto spectrum = demod.spectrum();
  for (std::size_t k = 0; k < spectrum.size() && k < power.size(); ++k) power[k] = std::norm(spectrum[k]);
  const IntegerOffsetResult r = intOffset.accumulate(power);
  if (r.verdict != kIntegerOffsetFound && r.verdict != kIntegerOffsetZero) return false;
  // The band's place against the tuned frequency, less the whole carriers the mixing takes out.
  const int move = (r.verdict == kIntegerOffsetFound ? r.offset : 0) - kept_.keptCarriers;
  if (move == 0) return false;
  if (c_.ctrl.state() == 1) {
    // The frame and the timing held: followed as a step, the symbols since the check began set aside.
    followCarrierStep(move, static_cast<int>(std::min<std::int64_t>(symbolCount_ - kept_.from, 1 << 20)));
    return false;
  }
  const double d = static_cast<double>(move) / c_.tu;
  freq.carrier += d;
  freq.coarse += d;
  followCut(delta);
  c_.ctrl.onIntegerOffset(c_.cmds);
  c_.drain();
  mivo::Logf("Layer1", "carrier kept was %d carriers off: moved", move);
  return true;
}

void SymbolStage::resetFrameSync() {
  frameSynced_ = false;
  frameSync.restart();
  symIdx = syncIdx = 0;
  symbolCount_ = 0;
  std::fill(hAge.begin(), hAge.end(), 1 << 20);
  recentSteps_.fill(0.0);
  cycleTurn_ = {};
  cycleTurnAbs_ = lastStep_ = 0.0;
  c_.st.frameSyncIndicator = 0;
  heldFirst_ = heldCount_ = 0;
  stepDetector.reset();
  stepFreshFrom_ = 0;
  stepSettling_ = false;
  eraseFrom_ = eraseFreshAt_ = -1;
  commonPhaseRestarted_ = false;
  guardPhase_.sum = {};
  guardPhase_.abs = 0.0;
  guardPhase_.count = 0;
}

void SymbolStage::newLayout() {
  demod.configure(c_.layout->fftSize, c_.layout->firstBin, c_.layout->lastBin);
  carriers.assign(static_cast<std::size_t>(c_.layout->carrierCount), {});
  nsym = c_.layout->symbolsPerFrame;
  const auto nc = static_cast<std::size_t>(c_.layout->carrierCount);
  hStore.assign(nc, {});
  pilotH_.assign(nc, {});
  hAge.assign(nc, 1 << 20);
  recentSteps_.fill(0.0);
  cycleTurn_ = {};
  cycleTurnAbs_ = lastStep_ = 0.0;
  // The newest symbol and the two before it (none in mode E); holdFrameBefore widens it.
  resetHeld(c_.layout->mode == RobustnessMode::E ? 0 : 3);

  frameSync.configure(*c_.layout, c_.layout->dcBin, c_.layout->sampleRate, 0.0);
  stepDetector.configure(*c_.layout, c_.layout->mode == RobustnessMode::E ? kStepWindowModeE : kStepWindowDrm30);
  {
    const auto& l = *c_.layout;
    tracker.setGeometry(trackerGeometry(l));
    const bool e = l.mode == RobustnessMode::E;
    tracker.setNarrowing(e);
    tracker.clearValid();
    auto& de = tracker.estimator();
    de.setHoldOff(!e);
    de.setRawFloor(!e);
    de.setClockTracking(!e);
    de.setPlateauFraction(l.mode == RobustnessMode::D && !c_.cfg.modeDRefinementsOff ? 0.05 : 0.0);
    chanEst.setDelayTracker(&tracker);
  }
  ChannelEstimatorConfig e;
  e.layout = c_.layout;
  const bool modeE = c_.layout->mode == RobustnessMode::E;
  e.gainNormalisation = c_.cfg.gainNormalisation;
  e.gainNormWithGainPilots = c_.cfg.gainNormWithGainPilots;
  e.gainNormGated = c_.cfg.gainNormGated;
  // Modes A-D read the Doppler as mode E does, either spectrum, up to what their pilots sample.
  e.dopplerLimitHz = modeE ? kModeEDopplerLimitHz : 0.0;
  e.dopplerFitFromLag1 = modeE;
  e.classicalDoppler = true;
  e.eitherDopplerSpectrum = !modeE;
  // Modes A-D over ten seconds (their pilots sample a carrier every 40 to 133 ms, and an HF path's
  // Doppler moves slowly; the readout over a minute, see DopplerTracker.cpp).
  e.dopplerAveragingS = modeE ? kModeEDopplerAveragingS : kDrm30DopplerAveragingS;
  e.minimumDelayWindow = modeE;
  e.frequencyFirst = modeE;
  e.profileFrequencyFilter = c_.layout->mode == RobustnessMode::D;
  e.undoCommonPhase = !modeE;
  e.fastSnrStart = modeE;
  // DRM30: CSI from the per-carrier error medians and the symbol's own error; mode E: the cells'
  // weights are the channel estimate's magnitude alone. The DRM30 weighting in mode E gained
  // nothing (2026-12-16, 30 s, two seeds: 16-QAM on the urban channel at 12 dB 1327 of 1410 audio
  // frames against 1346, in white noise at 8 dB 1387 against 1383, 4-QAM at 10 dB 1379 both).
  e.csiMode = modeE ? 0 : 3;
  e.csiExponent = 0.5;
  e.symbolCsi = !modeE;
  e.csiMax = 1.0;
  e.levelHold = !modeE && c_.cfg.levelHold;
  if (c_.host) {
    const double bw = c_.host->GetNominalBandwidth(c_.layout->mode, c_.layout->occupancy, c_.layout->pilotColumns);
    if (std::isfinite(bw) && bw > 0.0) e.bandwidthFactor = bw;
  }
  chanEst.setPerfectChannel(c_.cfg.perfect);
  if (!chanEst.configure(e)) c_.st.configFailures++;
  chanEst.setExtendedStats(c_.cfg.extendedChannelStats);
  chanEst.setConstellations(64, 16);
  chanEst.setDopplerAdaptation(true);
  eqCells.assign(static_cast<std::size_t>(c_.layout->carrierCount), EqualisedCell{});
  derotatedCarriers.assign(static_cast<std::size_t>(c_.layout->carrierCount), {});
  // Options of the frame synchroniser: hold decisions while the pilots are lost (noise, deep
  // fades) instead of moving; mode D refinements; confirmations before a move.
  frameSync.setMagnitudeMetric(c_.layout->mode == RobustnessMode::D && !c_.cfg.modeDRefinementsOff);
  frameSync.setMoveCheck(true, 0.2);
  frameSync.setCoherenceGate(true, 0.2, 0.75);
  frameSync.setConfirmations(modeE ? kFramePositionConfirmations : 1);
  frameSync.setSlopeRateUpdate(modeE);
}

double SymbolStage::pilotLoopAveragingS() const {
  const double fd = chanEst.readDopplerHz();
  if (!std::isfinite(fd) || c_.ctrl.state() != 1) return 1.0;
  const double trackedS = static_cast<double>(symbolCount_ * c_.ts) / c_.layout->sampleRate;
  const double wanted = 1.0 + kPilotLoopSecondsPerHz * (fd - kPilotLoopFloorHz);
  return std::clamp(std::min(wanted, 1.0 + kPilotLoopGrowth * trackedS), 1.0, kPilotLoopLongestS);
}

bool SymbolStage::handleSymbol(const SymbolTiming& tim, const std::vector<Cplx>& symbol) {
  if (!c_.layout) return false;
  c_.st.symbols++;
  const std::int64_t delta = lastCutStart >= 0 ? tim.cutStart - lastCutStart - c_.ts : 0;
  lastCutStart = tim.cutStart;
  {
    // The input before the time synchroniser and the part of what it took after the cut's start
    // (at the rate the conversion runs at) lie after the symbol's start.
    const int internalRate = c_.layout->sampleRate > 0 ? c_.layout->sampleRate : 48000;
    const double perInternal = static_cast<double>(c_.cfg.inputSampleRate) / static_cast<double>(internalRate);
    newestInput_ = static_cast<double>(c_.st.samplesIn) - static_cast<double>(c_.st.samplesDropped) -
                   input.heldInputSamples(perInternal) -
                   perInternal * static_cast<double>(timeSync.samplesPushed() - tim.cutStart);
    equalisedInput_ = newestInput_;
  }
  if (c_.mode == RobustnessMode::E && intOffset.isActive() && !kept_.on) {
    followCut(delta);
    // Whole-carrier offsets first: the guard-interval estimate cannot see them.
    if (!demod.demodulate(symbol, carriers, power)) return false;
    const IntegerOffsetResult r = intOffset.accumulate(power);
    if (r.verdict == kIntegerOffsetFound) {
      freq.carrier += static_cast<double>(r.offset) / c_.tu;
      freq.coarse = static_cast<double>(r.offset) / c_.tu;
      c_.ctrl.onIntegerOffset(c_.cmds);
      c_.drain();
    }
    return false;
  }
  if (freq.moved) {
    // The input side found the carrier's pilots two bins or more from where it mixed them (a
    // carrier that moved after the coarse find, beyond the loop's pull-in): it mixes at their
    // new place already, and the symbols mixed before go as after a followed step.
    freq.moved = false;
    settleAfterStep();
    mivo::Logf("Layer1", "carrier moved before the frame was held: followed");
  }
  if (!demod.demodulate(symbol, carriers)) {
    followCut(delta);
    return false;
  }
  if (c_.mode == RobustnessMode::E && !intOffset.isActive()) armKeptCarrierCheck();
  if (c_.mode == RobustnessMode::E && intOffset.isActive() && checkKeptCarrier(delta)) return false;
  // The first symbol mixed at the corrected frequency: what the symbols mixed before it did to the
  // frequency loop and the stored estimates is undone.
  if (stepSettling_ && tim.cutStart >= stepFreshFrom_) {
    stepSettling_ = false;
    eraseFreshAt_ = symbolCount_ + 1;
    restartAfterStep();
  }
  FrameSymbolInfo info;
  info.timingShift = tim.shift;
  info.shiftApplied = tim.shiftApplied;
  frameSync.setHold(c_.ctrl.jumpHold());
  if (frameSync.pilotsLost()) c_.ctrl.clearJumpHold();
  frameTrack.coarse = freq.coarse;
  frameTrack.fine = freq.carrier - freq.coarse;
  frameTrack.sampleRateOffset = c_.st.sampleRateOffsetHz;
  frameTrack.averagingS = pilotLoopAveragingS();
  frameTrack.facBlocks = static_cast<std::int64_t>(c_.st.facBlocks);
  frameTrack.facBlocksGood = static_cast<std::int64_t>(c_.st.facBlocksGood);
  std::uint8_t verdict = 0;
  const bool decided = frameSync.processSymbol(carriers, info, frameTrack, verdict);
  c_.referenceCoherence = c_.mode == RobustnessMode::E ? frameSync.referenceCoherence() : -1.0;
  c_.noteSymbol(newestInput_, !frameSync.pilotsLost() && !frameSync.pilotsDipped());
  if (frameSync.pilotsDipped() && c_.ctrl.state() == 1) c_.pilotsDippedSinceFac = true;
  if (frameSync.pilotsLost() && c_.ctrl.state() == 1) c_.pilotsLostSinceFac = true;
  if ((frameSync.pilotsLost() || frameSync.pilotsDipped()) && c_.ctrl.state() == 1) c_.markInputDisturbed();
  if ((frameSync.pilotsLost() || frameSync.pilotsDipped()) && c_.ctrl.state() == 1) {
    // The common phase holds while noise stands in for the signal: measured against estimates
    // stored from noise it would turn at random, and the stored estimates of the pilot groups
    // that take turns symbol by symbol (every third symbol in mode B) could settle at phases a
    // third of a turn apart that then hold each other (the phase cycling by 120 degrees a
    // symbol after the signal is back, no FAC block passing). The estimates start afresh.
    std::fill(hAge.begin(), hAge.end(), 1 << 20);
    recentSteps_.fill(0.0);
    cycleTurn_ = {};
    cycleTurnAbs_ = lastStep_ = 0.0;
  }
  c_.st.frameSyncIndicator = verdict;
  // The frequency pilots (modes A-D) and the mode E pilots refine the fine frequency and the
  // sample rate in tracking.
  // (Not from symbols mixed before a step's correction: the loop holds until the first after it.)
  if (std::isfinite(frameTrack.fine) && !stepSettling_) freq.carrier = freq.coarse + frameTrack.fine;
  if (std::isfinite(frameTrack.sampleRateOffset)) c_.st.sampleRateOffsetHz = frameTrack.sampleRateOffset;
  // Where the symbol began in the input, for the superframe alignment.
  aligner.recordSymbol(info.framePosition,
                       input.realInput() && c_.mode != RobustnessMode::E
                           ? static_cast<std::int64_t>(c_.st.samplesIn) - static_cast<std::int64_t>(c_.st.samplesDropped) -
                                 static_cast<std::int64_t>(input.heldAfterInputRing()) -
                                 (timeSync.samplesPushed() - tim.cutStart) - c_.layout->guardSamples -
                                 timeSync.appliedShiftTotal()
                           : -1);
  const int next = (syncIdx + 1) % nsym;
  if (decided && info.framePosition != next) c_.ctrl.onFrameMoved();
  if (decided) {
    if (!frameSynced_) {
      frameSynced_ = true;
      c_.st.timeSyncIndicator = 1;
      timeSync.stopModeDetection();
      timeSync.stopSearch();
      std::fill(hAge.begin(), hAge.end(), 1 << 20);
      recentSteps_.fill(0.0);
      cycleTurn_ = {};
      cycleTurnAbs_ = lastStep_ = 0.0;
      if (heldCount_ > 0) {
        // Taken two symbols after the frame's time reference, the frame is whole (its first
        // multiplex frame too) once the two symbols before the decision are equalised first.
        // Taken anywhere else, the two symbols before it still belong to the frame decided: a
        // decision in mode A's fifth symbol keeps the frame's FAC block, which dropping them
        // lost to the next frame (first FAC 0.3 s later).
        hold(delta);
        const int n = static_cast<int>(heldCount_);
        for (int j = 0; j < n; ++j)
          held_[(heldFirst_ + static_cast<std::size_t>(j)) % held_.size()].position =
              ((info.framePosition - (n - 1 - j)) % nsym + nsym) % nsym;
        return replayNext();
      }
    } else if (info.framePosition != next && (c_.ctrl.state() == 0 || c_.ctrl.facFailStreak() >= 2)) {
      // While FAC blocks keep passing their CRC the frame count stands; a move is taken over
      // only once they fail. The cell queues see the jump of the symbol index and start over.
      if (c_.ctrl.state() == 1)
        mivo::Logf("Layer1", "frame position moved to %d (expected %d)", info.framePosition, next);
    }
    syncIdx = info.framePosition != next && c_.ctrl.state() == 1 && c_.ctrl.facFailStreak() < 2 ? next
                                                                                          : info.framePosition;
  } else if (frameSynced_) {
    syncIdx = next;  // re-deciding after a layout change: the count carries on
  } else {
    hold(delta);
    return false;
  }
  // A carrier that stepped moves the pilots off their carriers; the frame position, the timing
  // and the interleavers stay as they are. Symbols mixed before a correction are not looked at.
  if (c_.ctrl.state() == 1 && tim.cutStart >= stepFreshFrom_) {
    double bins = 0.0;
    if (c_.mode == RobustnessMode::E && followGuardPhase(tim.guardCorrelation, bins)) {
      followCarrierStep(bins);
      // The step may hold whole carriers besides the fraction followed. The block of the frame
      // before it may still pass.
      if (!intOffset.isActive()) {
        startKeptCheck(1);
        c_.ctrl.holdCollapseForCheck(kKeptCheckHoldBlocks);
      }
    } else if (stepDetector.observe(demod.spectrum(), syncIdx, tim.cutStart, bins)) {
      followCarrierStep(bins, stepDetector.stepSymbols());
    }
  }
  followCut(delta);
  return equalise();
}

void SymbolStage::followCarrierStep(double bins, int stepSymbols) {
  if (bins == 0.0 || c_.tu <= 0) return;
  const double d = bins / c_.tu;  // cycles per sample
  freq.coarse += d;
  freq.carrier += d;
  // The samples mixed at the old frequency and not yet cut are turned to the new one: only the
  // symbols cut before this one go as stepped.
  input.remixHeld(d);
  // A step of kilohertz may take part of the band out of the real signal's room (below 0 Hz it
  // folds): the rotation moves the band back.
  const bool moved = input.recentreTracking(c_.layout->kMin, c_.layout->kMax, c_.tu, freq);
  settleAfterStep(true, stepSymbols);
  mivo::Logf("Layer1", "carrier stepped by %.0f Hz: followed%s", bins * c_.layout->sampleRate / c_.tu,
             moved ? ", the input's rotation moved" : "");
}

void SymbolStage::settleAfterStep(bool heldRemixed, int stepSymbols) {
  stepFreshFrom_ = timeSync.samplesPushed() + (heldRemixed ? 0 : static_cast<std::int64_t>(input.mixedHeld()));
  stepSettling_ = true;
  // The step lies within the symbols the detector says before this one (its window, or the
  // symbols it found moved; one more for a step inside a symbol).
  eraseFrom_ = symbolCount_ - (stepSymbols >= 0                   ? stepSymbols
                               : c_.mode == RobustnessMode::E ? std::max(kStepWindowModeE, kGuardStepSymbols)
                                              : kStepWindowDrm30);
  eraseFreshAt_ = -1;
  stepDetector.reset();
  guardPhase_.sum = {};
  guardPhase_.abs = 0.0;
  guardPhase_.count = 0;
  // The stepped symbols' pilots moved the mean delay the sample-clock fit follows: at 12 kHz a
  // step of -1 kHz on the Kuwait recording corrected the clock by -8.5, -5.2 and -2.7 Hz in a row
  // (audio back 6.9 s after the step, 2.5 s with the fit started afresh here and once the
  // stepped symbols are through).
  tracker.estimator().forgetClockHistory();
  restartAfterStep();
  c_.ctrl.onCarrierStepFollowed();
}

bool SymbolStage::followGuardPhase(Cplx correlation, double& bins) {
  if (!std::isfinite(correlation.real()) || !std::isfinite(correlation.imag())) return false;
  guardPhase_.sum += correlation;
  guardPhase_.abs += std::abs(correlation);
  if (++guardPhase_.count < kGuardStepSymbols) return false;
  const Cplx z = guardPhase_.sum;
  const double a = guardPhase_.abs;
  guardPhase_.sum = {};
  guardPhase_.abs = 0.0;
  guardPhase_.count = 0;
  if (!(a > 0.0) || std::abs(z) < kGuardStepCoherence * a) return false;
  // The guard follows the useful part one useful length later: its correlation turns by the
  // offset in carriers; the average loop corrects the opposite way.
  const double residue = std::arg(z) / (2.0 * std::numbers::pi);
  if (std::abs(residue) < kGuardStepCarriers) return false;
  bins = -residue;
  return true;
}

void SymbolStage::restartAfterStep() {
  frameSync.restartFrequencyTracking();
  // The stored common-phase estimates are from the stepped symbols and start afresh. The channel
  // estimator goes on: started afresh it would drop the symbols it holds and the cell queues
  // would start over (the long interleaver empty for two seconds); the stepped symbols' cells
  // come out with the low weights of their large decision errors instead.
  std::fill(hAge.begin(), hAge.end(), 1 << 20);
  commonPhaseRestarted_ = true;
  cycleTurn_ = {};
  cycleTurnAbs_ = lastStep_ = 0.0;
}

void SymbolStage::holdFrameBefore(bool on) {
  if (!c_.layout || c_.layout->mode == RobustnessMode::E) return;
  const std::size_t want = on ? static_cast<std::size_t>(c_.layout->symbolsPerFrame + 3) : 3;
  if (held_.size() != want) resetHeld(want);
}

void SymbolStage::resetHeld(std::size_t count) {
  held_.assign(count, HeldSymbol{});
  for (HeldSymbol& h : held_) h.carriers.reserve(static_cast<std::size_t>(c_.layout->carrierCount));
  heldFirst_ = heldCount_ = 0;
}

void SymbolStage::followCut(std::int64_t delta) {
  // Carrier phase slope of a moved cut: stored channel estimates follow it.
  const bool small = delta != 0 && std::llabs(delta) < c_.tu / 4;
  if (small) pendingShift += static_cast<int>(delta);
  // A jump of the cut (lost or inserted samples) starts the channel estimate afresh.
  if (std::llabs(delta) > 32) timingJumped = true;
  if (small) {
    // The phase grows by the same step from carrier to carrier: two sines and cosines in place of
    // one per carrier (a third of a percent of a Kuwait decode).
    const double w = 2.0 * std::numbers::pi * static_cast<double>(delta) / static_cast<double>(c_.tu);
    const Cplx step(std::cos(w), std::sin(w));
    const double a0 = w * static_cast<double>(c_.layout->firstBin);
    Cplx turn(std::cos(a0), std::sin(a0));
    for (int k = 0; k < c_.layout->carrierCount; ++k) {
      hStore[static_cast<std::size_t>(k)] *= turn;
      turn *= step;
    }
  }
}

void SymbolStage::hold(std::int64_t delta) {
  if (held_.empty()) {  // mode E equalises nothing before its frame position
    followCut(delta);
    return;
  }
  // Only a run cut at one timing is kept: a jump of the cut starts it again.
  if (std::llabs(delta) > 32) heldCount_ = 0;
  const std::size_t cap = held_.size();
  if (heldCount_ == cap) {
    heldFirst_ = (heldFirst_ + 1) % cap;
    --heldCount_;
  }
  HeldSymbol& h = held_[(heldFirst_ + heldCount_) % cap];
  h.carriers.assign(carriers.begin(), carriers.end());
  h.delta = delta;
  h.input = newestInput_;
  ++heldCount_;
}

bool SymbolStage::replayNext() {
  while (replayPending()) {
    HeldSymbol& h = held_[heldFirst_];
    heldFirst_ = (heldFirst_ + 1) % held_.size();
    --heldCount_;
    carriers.swap(h.carriers);
    followCut(h.delta);
    syncIdx = h.position;
    equalisedInput_ = h.input;
    // Held symbols were demodulated and cut before: their common phase steers the frequency no
    // more, and the delay tracking's corrections are for the cuts to come.
    replaying_ = heldCount_ > 0;
    const bool ready = equalise();
    replaying_ = false;
    if (ready) return true;
  }
  return false;
}

bool SymbolStage::equalise() {
  ++symbolCount_;
  symIdx = syncIdx;
  equalisedInputs_[equalisedNext_] = {syncIdx, equalisedInput_};
  equalisedNext_ = (equalisedNext_ + 1) % equalisedInputs_.size();
  estimateChannel();
  {
    const Cplx rot = std::polar(1.0, -commonPhase);
    for (int k = 0; k < c_.layout->carrierCount; ++k)
      derotatedCarriers[static_cast<std::size_t>(k)] = carriers[static_cast<std::size_t>(k)] * rot;
    EqualiserSymbol es;
    es.cells = derotatedCarriers.data();
    es.carrierCount = c_.layout->carrierCount;
    es.symbolIndex = syncIdx;
    es.timingShift = -pendingShift;  // the time synchroniser's sense: Ts minus the advance
    es.timingDiscontinuity = timingJumped;
    // A followed carrier step upsets the slow estimates as a burst would: the symbols before its
    // correction put noise where the pilots were (SNR and MER read 0.5 dB low 3 s after the
    // soak's 1 kHz steps once they were found within three symbols; those of the window's eight
    // were taken for lost pilots). From the symbol it was found in, they are held and then go
    // back to what they were a frame or two before it.
    es.pilotsUpset = frameSync.pilotsLost() || frameSync.pilotsDipped() || stepSettling_;
    es.commonPhase = commonPhase;
    es.commonPhaseRestart = commonPhaseRestarted_;
    if (equalisedInput_ >= 0.0 && c_.cfg.inputSampleRate > 0) es.inputSeconds = equalisedInput_ / c_.cfg.inputSampleRate;
    pendingShift = 0;
    timingJumped = false;
    commonPhaseRestarted_ = false;
    int outIndex = -1;
    chanEst.setConstellations(c_.mscPointsFac > 0 ? c_.mscPointsFac : 64, c_.sdcPoints > 0 ? c_.sdcPoints : 16);
    tracker.clearFresh();
    const bool equalised = chanEst.processSymbol(es, eqCells, outIndex);
    // The delay-window tracking moves the symbol timing (not from held symbols: each of their
    // corrections would move the cut once more; not while noise stands in for the pilots, even
    // for less time than losing them takes).
    if (tracker.fresh() && !frameSync.pilotsLost() && !frameSync.pilotsDipped() && !replaying_) {
      const DelayTrackResult& d = tracker.result();
      if (d.correctionValid) c_.st.timingShiftTotal += d.timingCorrection;
      // The sample-clock estimate of the delay tracking corrects the resampling ratio.
      auto subtract = [this](double v) {
        if (std::isfinite(c_.st.sampleRateOffsetHz - v)) c_.st.sampleRateOffsetHz -= v;
      };
      if (d.clockClass == 2)
        mivo::Logf("Layer1", "sample clock corrected by %.3f Hz (resolution %.3f Hz)", d.clockOffsetHz,
                   d.clockResolutionHz);
      if (c_.mode != RobustnessMode::E) {
        c_.st.rateDriftHz = 0.0;
        // The one-shot estimate only when it stands clear of its resolution: a fading echo
        // makes the strongest path waver by a fraction of a bin.
        if (d.clockClass == 2) subtract(d.clockOffsetHz);
        if (tracker.estimator().clockConfirmed()) {
          c_.confirmedClockHz = c_.st.sampleRateOffsetHz;
          c_.st.confirmedSampleRateOffsetHz = c_.confirmedClockHz;
        }
      } else {
        if (std::isfinite(d.drift)) c_.st.rateDriftHz = d.drift;
        if (d.clockClass == 2) subtract(d.clockOffsetHz);
      }
    }
    takeMeasurements();
    if (!equalised) return false;
    eraseSteppedCells(outIndex);
    symIdx = outIndex;
    // The newest symbol taken in at that place of the frame is the one handed out.
    cellInput_ = -1.0;
    const std::size_t n = equalisedInputs_.size();
    for (std::size_t k = 1; k <= n; ++k) {
      const EqualisedInput& e = equalisedInputs_[(equalisedNext_ + n - k) % n];
      if (e.index == outIndex) {
        cellInput_ = e.input;
        break;
      }
    }
  }
  return true;
}

void SymbolStage::eraseSteppedCells(int outIndex) {
  if (eraseFrom_ < 0) return;
  // The symbols that may hold the step or were mixed before its correction carry data cells at
  // the wrong frequency; on a clean channel their decision errors hardly lower their weights and
  // the long interleaver spread them over five multiplex frames (clean mode B: audio back 2.6 s
  // after the step against 0.4 s with them erased). Their data cells go out with weight 0 (the
  // FAC's stay: the collapse rule counts those blocks). The estimator gives out a symbol `delay`
  // symbols after it took it in. Erasing up to `delay` symbols further (those equalised with a
  // stepped symbol's pilots) lost more than it saved (clean mode B 2.4 s).
  const int nsym = c_.layout->symbolsPerFrame;
  const int delay = ((syncIdx - outIndex) % nsym + nsym) % nsym;
  const std::int64_t out = symbolCount_ - delay;
  if (eraseFreshAt_ >= 0 && out >= eraseFreshAt_) {
    tracker.estimator().forgetClockHistory();
    eraseFrom_ = eraseFreshAt_ = -1;
    return;
  }
  if (out < eraseFrom_) return;
  const int nc = c_.layout->carrierCount;
  for (int k = 0; k < nc; ++k)
    if ((c_.layout->cellType(outIndex, k) & CellType::Fac) == 0) eqCells[static_cast<std::size_t>(k)].weight = 0.0;
}

void SymbolStage::estimateChannel() {
  const int nc = c_.layout->carrierCount;
  // Common phase against the stored estimates; it also drives the frequency loop. Only estimates
  // from the last gain-pilot cycle take part: an older one (in mode A the time references of the
  // frame's first symbol, 15 symbols back, on the lowest carriers only) has aged with the channel,
  // with the phase slope of a sample clock not yet corrected, and a lopsided set of them turned the
  // common phase of every fifth symbol by a tenth of a radian or more.
  const int cycle = c_.layout->gainSpacingSymbols;
  // Mode E has no pilot in every symbol: each symbol's pilots were last seen a whole gain-pilot
  // cycle back, and only those tell the phase turned since.
  const bool cycleOnly = c_.layout->mode == RobustnessMode::E && cycle > 1 && static_cast<std::size_t>(cycle) <= recentSteps_.size() + 1;
  auto fresh = [this, cycle, cycleOnly](int k) {
    const int age = hAge[static_cast<std::size_t>(k)];
    return cycleOnly ? age == cycle - 1 : age <= cycle;
  };
  // Each pilot's channel value once (a complex division, 50 of them a symbol), for the common
  // phase and the stored estimates below.
  Cplx cpe{};
  for (int k = 0; k < nc; ++k) {
    const Cplx ref = c_.layout->pilotRefs[static_cast<std::size_t>(symIdx * nc + k)];
    if (ref == Cplx{}) continue;
    const Cplx h = carriers[static_cast<std::size_t>(k)] / ref;
    pilotH_[static_cast<std::size_t>(k)] = h;
    if (fresh(k)) cpe += h * std::conj(hStore[static_cast<std::size_t>(k)]);
  }
  double phi = std::arg(cpe);
  if (!std::isfinite(phi) || cpe == Cplx{}) phi = 0.0;
  if (cycleOnly) {
    // The pilots measure the turn over the whole cycle, less the steps applied since their
    // estimates were stored. Taking that remainder as this symbol's step (as with pilots in
    // every symbol) leaves any pattern of steps that repeats with the cycle and sums to zero
    // unmeasured: noise walks it about until the steps reach a radian or more and the channel
    // estimate between the pilots breaks (FAC and MSC lost at a C/N of 30 to 40 dB). The turn
    // over the cycle spread evenly over it has no such pattern.
    // The turn is taken over 0.25 s of cycles: a fading channel turns each pilot at random by
    // as much as 2 pi fd 10 ms (a half turn at 25 Hz, where one cycle's turn wrapped and the
    // channel estimate lost the phase), their mean by the frequency offset alone: the mean is
    // P J0(2 pi fd 10 ms) turned by the offset. Where J0 is small (from about 30 Hz of Doppler
    // on, negative beyond 38 Hz) the mean's phase is the fading's, not the offset's: while the
    // mean holds less than half the turns' power the last step stands. (At 35 Hz on the rural
    // channel, turned by the mean's phase, the MSC's WMER was 11 dB; held, 19 dB.)
    if (phi != 0.0) {
      double applied = 0.0;
      for (int j = 0; j < cycle - 1; ++j) applied += recentSteps_[static_cast<std::size_t>(j)];
      const Cplx turn = cpe * Cplx(std::cos(applied), std::sin(applied));
      if (cycleTurn_ == Cplx{}) cycleTurns_ = 0;
      ++cycleTurns_;
      const double keep = std::min(kCycleTurnKeep, 1.0 - 1.0 / static_cast<double>(cycleTurns_));
      cycleTurn_ = keep * cycleTurn_ + (1.0 - keep) * turn;
      cycleTurnAbs_ = keep * cycleTurnAbs_ + (1.0 - keep) * std::abs(turn);
      const double step = std::arg(cycleTurn_) / cycle;
      if (cycleTurns_ >= kCycleTurnFirst && cycleTurn_.real() > kCycleTurnCoherence * cycleTurnAbs_ &&
          std::isfinite(step))
        lastStep_ = step;
      phi = lastStep_;
    }
    recentSteps_[stepWrite_] = phi;
    stepWrite_ = (stepWrite_ + 1) % static_cast<std::size_t>(cycle - 1);
  }
  commonPhase = std::remainder(commonPhase + phi, 2.0 * std::numbers::pi);
  const Cplx rot(std::cos(phi), std::sin(phi));
  for (int k = 0; k < nc; ++k) {
    hStore[static_cast<std::size_t>(k)] *= rot;
    hAge[static_cast<std::size_t>(k)]++;
  }
  // Frequency loop: the common phase step per symbol is the residual offset.
  if (phi != 0.0 && c_.mode != RobustnessMode::E && c_.ctrl.state() == 0 && !replaying_) {
    const double df = phi / (2.0 * std::numbers::pi * c_.ts);
    const bool fast = static_cast<double>(symbolCount_) * c_.ts < kFrequencyLoopFastS * c_.layout->sampleRate;
    freq.carrier = finiteOr0(freq.carrier + (fast ? kFrequencyLoopGain : kFrequencyLoopSlowGain) * df);
  }
  for (int k = 0; k < nc; ++k) {
    const Cplx ref = c_.layout->pilotRefs[static_cast<std::size_t>(symIdx * nc + k)];
    if (ref == Cplx{}) continue;
    const Cplx h = pilotH_[static_cast<std::size_t>(k)];
    auto& s = hStore[static_cast<std::size_t>(k)];
    s = fresh(k) ? 0.5 * s + 0.5 * h : h;
    hAge[static_cast<std::size_t>(k)] = 0;
  }
}

// The frame MER is remembered for the controller's quality checks, the MSC weighted MER average
// steers the MSC decoder's soft-decision weighting; both only when the estimator publishes anew.
void SymbolStage::takeMeasurements() {
  const ChannelStatistics* cs = chanEst.statistics();
  if (!chanEst.isConfigured() || cs == nullptr) return;
  if (cs->frameStatsSeq != seenFrameStatsSeq) {
    seenFrameStatsSeq = cs->frameStatsSeq;
    if (std::isfinite(cs->merDb)) c_.st.merDb = std::max(0.0, cs->merDb);
    if (std::isfinite(cs->wmerMscDb)) c_.st.wmerMscDb = std::max(0.0, cs->wmerMscDb);
  }
  if (cs->avgSeq != seenAvgSeq) {
    seenAvgSeq = cs->avgSeq;
    if (std::isfinite(cs->wmerMscAvgDb)) mscQuality = cs->wmerMscAvgDb;
  }
  if (cs->snrSeq != seenSnrSeq) {
    seenSnrSeq = cs->snrSeq;
    if (std::isfinite(cs->snrDb)) c_.st.snrDb = cs->snrDb;
  }
}

}  // namespace drm::rx
