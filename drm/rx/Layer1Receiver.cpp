// The Layer-1 engine: owns the stages (drm/rx/l1: InputStage, SymbolStage, FacPath, SdcPath,
// MscPath, SuperframeAligner) and the acquisition controller, runs the processing step and
// executes the controller's commands on the stages.
#include "drm/rx/Layer1Receiver.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <span>
#include <stdexcept>

#include "common/Log.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/AcquisitionController.h"
#include "drm/rx/l1/FacPath.h"
#include "drm/rx/l1/InputStage.h"
#include "drm/rx/l1/Layer1Context.h"
#include "drm/rx/l1/Layer1Queues.h"
#include "drm/rx/l1/MscPath.h"
#include "drm/rx/l1/SdcPath.h"
#include "drm/rx/l1/SlipDetector.h"
#include "drm/rx/l1/SuperframeAligner.h"
#include "drm/rx/l1/SymbolStage.h"
#include "drm/rx/l1/TimeSynchronizer.h"

namespace drm::rx {

namespace {

using Cplx = std::complex<double>;

bool allowedOccupancy(RobustnessMode mode, int occupancy) {
  if (occupancy < 0 || occupancy > 5) return false;
  if (mode == RobustnessMode::C || mode == RobustnessMode::D) return occupancy == 3 || occupancy == 5;
  if (mode == RobustnessMode::E) return occupancy == 0;
  return true;
}

}  // namespace

class Layer1Receiver::Impl final : public Layer1Context {
 public:
  Impl(const Layer1Config& c, Layer1Host* h, IqRateConverter* dec, IqRateConverter* conv)
      : Layer1Context(c, h), input(c, dec, conv) {
    input48 = c.inputSampleRate == 48000;
    cmds.reserve(64);
  }

  InputStage input;
  FacPath fac{*this};
  SdcPath sdc{*this};
  MscPath msc{*this};
  bool input48 = true;
  bool started = false;
  TimeSynchronizer timeSync;
  std::vector<Cplx> symbol;
  CarrierFrequency freq;
  SuperframeAligner aligner;
  SymbolStage symbols{*this, freq, timeSync, aligner, input};
  // The symbol stage's parts that the commands and the measurements reach.
  ChannelEstimator& chanEst = symbols.channelEstimator();
  FrameSynchronizer& frameSync = symbols.frameSynchronizer();
  l1::TrackerAdapter& delayTracker = symbols.delayTracker();

  // ---- command queue ----------------------------------------------------------------------
  // Executes the queued commands in order, also those appended while draining. Returns 1 when a
  // kind 14 ran, 2 when a kind 15 ran (both may be set).
  int drain() override {
    int flags = 0;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      const Layer1Command c = cmds[i];  // executing may append and reallocate
      switch (c.kind) {
        case kCmdReconfigure: reconfigure(c.request, c.reason); break;
        case kCmdInitsForOccupancy:
          if (host) host->InitsForSpectrumOccup(c.mode, c.arg2);
          break;
        case kCmdModeChange: modeChange(c.mode); break;
        case kCmdOccupancyChange: occupancyChange(c.arg1); break;
        case kCmdConfigureSdc: sdc.configure(); break;
        case kCmdConfigureMsc: msc.configureDecoder(); break;
        case kCmdConfigureMscAt: msc.configureAt(c.frame); break;
        case kCmdRebuildDeinterleaver: msc.rebuildDeinterleaver(); break;
        case kCmdEnterTracking: enterTracking(); break;
        case kCmdEndTimeSearch:
          timeSync.stopSearch();
          delayTracker.estimator().setTimingTracking(true);
          break;
        case kCmdResetFrameSync:
          symbols.resetFrameSync();
          delayTracker.estimator().setTimingTracking(false);
          break;
        case kCmdRealign:
          slip.lastCorrection = timeSync.samplesPushed();
          timeSync.addTimingOffset(c.arg1);
          break;
        case kCmdConfigureJumpDetector:
          if (host) host->ConfigureTimingJumpDetector(c.arg1, c.arg2);
          break;
        case kCmdClearChannelParameters:
          if (host) host->ClearChannelParameters();
          break;
        case kCmdEndSymbolLoop: flags |= 1; break;
        case kCmdStopStep: flags |= 2; break;
        case kCmdReenterTracking:
          msc.reenterTracking();
          timeSync.stopModeDetection();
          chanEst.setDopplerAdaptation(true);
          break;
        default: break;  // unknown kinds are skipped
      }
    }
    cmds.clear();
    return flags;
  }
  SlipDetector slip;

  // The mode D slip detector runs in tracking unless switched off; otherwise it only follows the
  // FAC failure count.
  void slipStep(const SymbolTiming& tim) {
    const bool active = mode == RobustnessMode::D && ctrl.state() == 1 && !cfg.modeDRefinementsOff && ctrl.slipDetection();
    const std::int64_t s = slip.step(tim.cutStart, ctrl.facFailStreak(), ctrl.jumpHold() || frameSync.pilotsLost(),
                                     timeSync.samplesPushed(), active);
    if (s != 0) {
      mivo::Logf("Layer1", "mode D slip: timing moved by %lld samples", static_cast<long long>(s));
      timeSync.addTimingOffset(s);
    }
  }

  void enterTracking() {
    timeSync.stopModeDetection();
    chanEst.setDopplerAdaptation(true);
    chanEst.resetSnr();
    frameSync.stopSearch();
    if (mode == RobustnessMode::E) {
      frameSync.startRateTracking();
    } else {
      frameSync.startPilotTracking();
      // The delay tracker's one-shot sample-clock estimate (the strongest path's walk over its
      // first two seconds) corrects the resampling ratio at once, and its fit of the mean delay's
      // walk refines it from eight seconds on: a clock 100 ppm off would otherwise walk out of
      // mode A's short guard.
      // Tracking again after a fault: the receiver's clock is the same as before it, and the
      // resampling takes the offset the fit confirmed then (taken at the restart itself, the
      // search's timing and the alignment of the input to the superframe moved: audio back 0.5 s
      // later after samples dropped on the Kuwait recording).
      if (std::isfinite(confirmedClockHz)) st.sampleRateOffsetHz = confirmedClockHz;
      delayTracker.estimator().markRestart(std::isfinite(confirmedClockHz));
    }
    frameSync.setSlipCheck(ctrl.slipDetection());
    if (host) host->OnTrackingAcquired(mode);
    st.timeSyncIndicator = 1;
    st.frameSyncIndicator = 1;
  }

  // ---- acquisition control ------------------------------------------------------------------
  void restart(int reason) {
    if (reason != kRestartStart) mivo::Logf("Layer1", "restart, reason %d", reason);
    startPending = false;
    ctrl.restartAt(now, static_cast<std::uint8_t>(reason), cmds);
    drain();
  }

  // ---- reconfiguration (command 0) ---------------------------------------------------------
  void reconfigure(const StartModeRequest& r, std::uint16_t word) {
    st.lastRestart = word;
    if (host) {
      const double s = host->SetInStartMode(r, word, now);
      if (std::isfinite(s)) st.sampleRateOffsetHz = s;
    }
    if ((word & 0xff) == kRestartStart) {
      confirmedClockHz = std::numeric_limits<double>::quiet_NaN();
      st.confirmedSampleRateOffsetHz = confirmedClockHz;
    }
    if (host) {
      host->ConfigureTimingJumpDetector(0, 0);
    }
    if (!r.keepFrequency) {
      freq.coarse = 0.0;
    } else if (!r.modeE && freq.coarse != 0.0 && std::isfinite(freq.carrier)) {
      // A kept DRM30 carrier is the one tracked (coarse and loop), not the coarse term alone: the
      // coarse term walks with each carrier step followed (its measure off by a tenth of a
      // 7.8 Hz bin or so) and with each move the watch took, while the loop takes up the rest.
      // Dropping the loop's part put the search 3 bins (25 Hz) off the carrier on the soak
      // recording after a dozen steps, beyond the loop's pull-in: the watch then followed a
      // "move" the signal never made, a transmission frame later.
      freq.coarse = freq.carrier;
    }
    freq.carrier = freq.coarse;
    st.timingShiftTotal = 0;
    st.rateDriftHz = 0.0;
    if (r.modeE) input.resetNco();
    // The search after a collapse goes back over the input since the signal was last seen
    // disturbed: the mode, the carrier and the input side stay as they are.
    const bool replay = r.replayInput && r.keepFrequency && freq.found && freq.coarse != 0.0 && !r.modeE &&
                        r.mode == mode && r.mode <= RobustnessMode::D && layout != nullptr;
    if (replay) {
      // Nothing held is dropped.
    } else if (keepRawInput) {
      input.clearConverted();
    } else {
      input.clearAll();
      input.restartProbe();
    }
    aligner.clearResidue();
    // What the step had collected for the output belongs to the old configuration.
    fac.discard();
    sdc.discard();
    msc.discard();
    if (out) {
      out->reconfigured = true;
      out->stop = out->facReady = out->facOk = out->facRepeated = false;
      out->sdcReady = out->sdcOk = out->mscReady = out->mscSkipped = false;
      out->facPosition = out->mscPosition = -1;
      out->mscInputPosition = -1.0;
      out->facBits.clear();
      out->sdcBits.clear();
      out->mscBits.clear();
    }
    freq.found = false;
    freq.inputSeen = false;
    mscPointsFac = r.mscPoints;
    sdcPoints = r.sdcPoints;
    sdcRateFlag = r.sdcRateFlag;
    // A search that keeps its mode and carrier: the MSC de-interleaver keeps the frames received
    // before the fault, for those after it to complete.
    msc.keepAcrossRestart(r.keepFrequency && freq.coarse != 0.0 && !r.modeE && r.mode == mode &&
                          r.mode <= RobustnessMode::D && layout != nullptr);
    shortInterleaving = r.shortInterleaving;
    if (!IsKnownMode(r.mode)) {
      st.configFailures++;
    } else {
      occupancy = allowedOccupancy(r.mode, r.occupancy) ? r.occupancy : (r.mode == RobustnessMode::E ? 0 : 3);
      if (r.mode == RobustnessMode::E) {
        configureModeE();
      } else if (replay) {
        configureMode(r.mode, true, true);
        freq.found = true;
        const std::size_t n = input.replayHistory();
        mivo::Logf("Layer1", "search after the collapse: %.2f s of input taken again", static_cast<double>(n) / 48000.0);
      } else {
        configureMode(r.mode, true);
        // A search that keeps a carrier it found: the coarse search would only find it again,
        // after a second or more of input.
        if (r.keepFrequency && freq.coarse != 0.0) {
          input.keepCarrier();
          freq.found = true;
        }
      }
    }
    msc.keepAcrossRestart(false);
    modeDecided = r.mode == RobustnessMode::E;
    // The same search knows its mode too: symbols are cut from the first one on, without the
    // mode detection's quarter second or more.
    const bool known = r.keepFrequency && freq.found && r.mode <= RobustnessMode::D;
    if (known) {
      timeSync.stopModeDetection();
      modeDecided = true;
    }
    frameSync.setEarlyDecision(known);
    msc.setQuickStart(known);
    symbols.holdFrameBefore(known);
    queues.enterFirstFrameLate(known);
    st.timeSyncIndicator = st.frameSyncIndicator = st.facIndicator = st.sdcIndicator = 0;
  }

  // keepInput: the input side stays as it is (the same mode, searched again on input it holds).
  void configureMode(RobustnessMode m, bool restartSearch, bool keepInput = false) {
    mode = m;
    const auto& p = robustnessModeParams(m);
    tu = p.usefulSamples;
    ts = tu + tu * p.guardNumerator / p.guardDenominator;
    if (!keepInput) input.configureDrm30(ts, tu, restartSearch);
    timeSync.setMode(m);
    if (restartSearch) timeSync.startAcquisition();
    symbol.assign(static_cast<std::size_t>(tu), {});
    if (!allowedOccupancy(m, occupancy)) occupancy = 3;
    applyLayout();
    symbols.resetFrameSync();
  }

  void configureModeE() {
    mode = RobustnessMode::E;
    occupancy = 0;
    tu = 432;
    ts = 480;
    input.configureModeE();
    timeSync.setMode(RobustnessMode::E);
    timeSync.startAcquisition();
    timeSync.stopModeDetection();
    symbol.assign(static_cast<std::size_t>(tu), {});
    freq.found = true;  // no coarse acquisition stage in mode E
    applyLayout();
    symbols.configureModeE();
    symbols.resetFrameSync();
  }

  // Command 2: the stages switch to mode m; the input side keeps its samples.
  void modeChange(RobustnessMode m) {
    if (!IsKnownMode(m)) {
      st.configFailures++;
      return;
    }
    if (m == RobustnessMode::E) {
      configureModeE();
    } else {
      configureMode(m, false);
    }
    modeDecided = true;
  }

  // Command 3: a new layout for occupancy o; the frame count carries on.
  void occupancyChange(int o) {
    if (!allowedOccupancy(mode, o)) {
      st.configFailures++;
      return;
    }
    occupancy = o;
    const auto keepCount = symbols.symbolCount();
    const bool synced = symbols.frameSynced();
    applyLayout();
    symbols.keepFrameCount(synced, keepCount);
  }

  // A new layout for (mode, occupancy): the stages downstream of the cut symbols, the cell
  // queues and the decoders start afresh for it. A failed look-up keeps the previous layout.
  void applyLayout() {
    auto l = getSuperframeLayout(mode, occupancy, mode == RobustnessMode::E ? 192000 : 48000);
    if (!l) {
      st.configFailures++;
      return;
    }
    layout = std::move(l);
    sdc.reserve(static_cast<std::size_t>(layout->sdcCellsPerSuperframe));
    queues.clearAll();
    queues.setPendingLayout(layout);
    lastQueueSymbolIndex = 0;
    aligner.reset();
    fac.configure();
    sdc.configure();
    msc.newLayout();
    symbols.newLayout();
  }







  // ---- the step ---------------------------------------------------------------------------
  bool conversionLimited = false;

  // ---- the step ---------------------------------------------------------------------------
  // Automatic reception at a mode E capable rate starts once the input's spectrum has been
  // looked at: input that holds only a DRM30 channel goes straight to the DRM30 search.
  bool startPending = false;
  bool keepRawInput = false;
  bool startWhenProbed() {
    if (!input.probe().ready() && input.freeSpace() > 0) return false;
    startPending = false;
    ctrl.setNarrowInput(input.probe().ready() && input.probe().narrowOnly());
    keepRawInput = true;
    ctrl.restartNow(now, cmds);
    drain();
    keepRawInput = false;
    return true;
  }
  // Each later look: the verdict steers the next restarts, and a mode E attempt on input that
  // shows a DRM30 channel only ends at once.
  void followProbe() {
    if (!input.probe().ready() || cfg.forcedMode != RobustnessMode::None || input48) return;
    const bool narrow = input.probe().narrowOnly();
    if (narrow == ctrl.narrowInput()) return;
    ctrl.setNarrowInput(narrow);
    if (narrow && mode == RobustnessMode::E && ctrl.state() == 0) restart(kRestartSymbolLimit);
  }

  bool step(std::int64_t t, Layer1Output& o) {
    out = &o;
    now = t;
    loopEnded = false;
    if (startPending && !startWhenProbed()) return finishStep(false);
    followProbe();
    if (input.takeSignalReturn()) {
      ctrl.restartAfterSilence(now, cmds);
      if (!cmds.empty()) mivo::Logf("Layer1", "input came back after silence: frame timing searched again");
      drain();
    }
    fac.beginStep();
    sdc.discard();
    msc.beginStep();
    ctrl.setTime(t, cmds);
    drain();
    // Input conversion, with block size b.
    std::size_t b = 2048;
    if (ctrl.state() == 1) b = layout ? static_cast<std::size_t>(layout->symbolSamples / 2) : 360;
    const bool enoughInput = input.buffered() >= b;
    const bool carrierKnown = freq.found;
    freq.watch = ctrl.state() == 0 && mode != RobustnessMode::E;
    const bool limited = input.run(b, mode == RobustnessMode::E, layout != nullptr, st, freq);
    conversionLimited = limited;
    if (!carrierKnown && freq.found && mode != RobustnessMode::E) {
      ctrl.guessOccupancy(input.occupancyGuess(), cmds);
      drain();
    }
    if (enoughInput) {
      ctrl.checkTimeout(mode != RobustnessMode::E && freq.inputSeen, now, cmds);
      if (drain() & 2) {
        o.stop = true;
        return finishStep(false);
      }
    }
    // Symbols, until an output slot is taken or the input is used up.
    while (!loopEnded) {
      // Symbols the frame search held go first, one a round, so that a step still delivers
      // one FAC block at most.
      if (symbols.replayPending()) {
        // Not in the step that restarted: its output says the restart alone (the symbols a
        // search held reach a whole FAC block now and then).
        if (o.reconfigured) {
          loopEnded = true;
          break;
        }
        if (symbols.replayNext()) sortSymbol();
        continue;
      }
      const std::size_t need = timeSync.samplesNeeded();
      Fifo<Cplx>& ringC = input.symbolRing();
      if (ringC.size() < need) break;
      // Only the mode D slip detector reads the guard correlation.
      if (mode == RobustnessMode::D && !cfg.modeDRefinementsOff && layout) slip.feed(ringC.data(), need, *layout);
      timeSync.push(std::span<const Cplx>(ringC.data(), need));
      input.consumeSymbolSamples(need);
      SymbolTiming tim;
      // In tracking the cut follows the delay-window corrections accumulated since the last cut.
      if (!timeSync.process(st.timingShiftTotal, symbol, tim)) continue;
      if (tim.trackingStep) st.timingShiftTotal = 0;
      if (mode == RobustnessMode::E) {
        if (std::isfinite(tim.frequencyOffset) && !symbols.mixedBeforeStep(tim.cutStart))
          freq.carrier -= tim.frequencyOffset;
        ctrl.setModeHypothesis(RobustnessMode::None, cmds);
        drain();
        if (symbols.handleSymbol(tim, symbol)) sortSymbol();
        continue;
      }
      ctrl.setModeHypothesis(tim.modeDiffers ? tim.detectedMode : RobustnessMode::None, cmds);
      ctrl.commitMode(cmds);
      const RobustnessMode before = mode;
      drain();
      if (mode != before) continue;  // the stages switched to another mode: the search goes on
      if (IsKnownMode(tim.detectedMode)) modeDecided = true;
      slipStep(tim);
      if (!modeDecided) continue;  // no mode decided yet
      if (symbols.handleSymbol(tim, symbol)) sortSymbol();
    }
    fac.catchUp();
    sdc.run(msc);
    msc.run(symbols.mscQualityDb());
    fac.fill(o);
    sdc.fill(o);
    msc.fill(o);
    ctrl.checkStalled(o.facReady, cmds);
    if (drain() & 2) o.stop = true;
    const bool more = loopEnded || conversionLimited || msc.frameWaiting();
    return finishStep(more);
  }
  bool modeDecided = false;


  bool finishStep(bool more) {
    fillStatus();
    out = nullptr;
    return more;
  }



  // ---- cell sorting and the inline FAC path --------------------------------------------------
  void sortSymbol() {
    queues.commitPendingLayout();
    CellExtractResult res;
    const std::vector<EqualisedCell>& cells = symbols.cells();
    queues.extractSymbolCells(std::span<const EqualisedCell>(cells.data(), cells.size()), symbols.cellSymbolIndex(),
                              st.facBlocksGood, res);
    if (res.queuesInvalidated) msc.queuesInvalidated();
    // A part-way frame is named by the FAC block of the frame after it.
    if (res.partwaySeq >= 0) noteFrameFac(res.partwaySeq, res.partwayIndex);
    // The frame's last symbol sorted so far: its start stands for the frame's place in the input.
    noteFrameInput(static_cast<std::int64_t>(queues.frameSeq()), symbols.cellSymbolInput());
    if (res.processed) {
      SuperframeAligner::FrameInfo f;
      f.frame = static_cast<std::int64_t>(queues.frameSeq());
      f.resyncs = queues.resyncCount();
      f.facBlocksGood = static_cast<std::int64_t>(st.facBlocksGood);
      f.tracking = ctrl.state() == 1;
      f.frameIndex = queues.frameIndex();
      f.modeE = mode == RobustnessMode::E;
      f.latencySymbols = chanEst.latencySymbols();
      aligner.onFrame(f);
      const std::int32_t symbolIndex = queues.symbolIndex();
      if (symbolIndex < lastQueueSymbolIndex || (symbolIndex == 0 && lastQueueSymbolIndex != 0)) msc.realignCheck();
      lastQueueSymbolIndex = symbolIndex;
      ctrl.checkHostMode(static_cast<std::int64_t>(queues.frameSeq()), cmds);
      if (drain() & 1) loopEnded = true;
    }
    // A step delivers one FAC block, one SDC block and one MSC frame. The loop works off all the
    // converted input unless a second one would be waiting: that one stays queued for the next
    // step instead of being lost.
    if (layout && layout->facCellsPerFrame > 0 &&
        queues.facCount() >= static_cast<std::size_t>(layout->facCellsPerFrame)) {
      if (fac.delivered()) {
        loopEnded = true;
      } else if (fac.decodeFrame() & 1) {
        loopEnded = true;
      }
    }
    if (msc.frameWaiting(2) || (layout && layout->sdcCellsPerSuperframe > 0 &&
                               queues.sdcCount() >= 2 * static_cast<std::size_t>(layout->sdcCellsPerSuperframe)))
      loopEnded = true;
  }
  std::int32_t lastQueueSymbolIndex = 0;



  std::int32_t appliedShiftTotal() const override { return timeSync.appliedShiftTotal(); }
  void onFrameIndex(std::int32_t frameIndex) override { chanEst.setFrameIndex(frameIndex); }
  void markInputDisturbed() override { input.markDisturbed(); }
  std::int64_t inputPositionAtTimeSync() const override {
    const auto held = static_cast<std::int64_t>(input.held());
    return static_cast<std::int64_t>(st.samplesIn) - static_cast<std::int64_t>(st.samplesDropped) - held;
  }









  // Cuts the pending input (p samples the caller holds plus the ring) at a whole number of
  // superframes so that the caller can skip ahead without losing the frame phase.
  InputAlignment align(std::int64_t p, double d, std::int64_t t) {
    InputAlignment a;
    if (!input48) return a;
    const auto c = static_cast<std::int64_t>(input.realHeld());
    const std::int64_t n = p + c;
    a.durationSeconds = static_cast<double>(n) / 48000.0;
    if (d > a.durationSeconds) return a;
    now = t;
    if (ctrl.state() == 0) {
      a.samplesDropped = n;
      a.samplesToSkip = p;
      a.restarted = true;
      st.samplesDropped += static_cast<std::uint64_t>(c);
      input.clearReal();
      restart(kRestartAlignmentDrop);
      return a;
    }
    std::int32_t superframes = 0;
    const std::int64_t g = aligner.cut(n, superframes);
    if (g <= 0) return a;
    a.superframes = superframes;
    const std::int64_t m = std::min(c, g);
    input.dropAligned(m, g);
    st.samplesDropped += static_cast<std::uint64_t>(m);
    a.samplesToSkip = g - m;
    ctrl.clearJumpHold();
    a.samplesDropped = g;
    return a;
  }

  // Step state of the output paths.
  bool loopEnded = false;

  void fillStatus() {
    cmds.clear();  // commands left unexecuted are discarded
    st.state = ctrl.state();
    st.facLockSeen = ctrl.facLockSeen() ? 1 : 0;
    st.mode = mode;
    st.occupancy = occupancy;
    st.modeE = mode == RobustnessMode::E;
    st.internalSampleRate = layout ? layout->sampleRate : 48000;
    st.coarseFrequencyOffset = freq.coarse - input.rotationShift();
    st.fineFrequencyOffset = freq.carrier - freq.coarse;
    st.facFailStreak = ctrl.facFailStreak();
    st.acquisition = ctrl.counts();
    st.confirmedFrameMoves = frameSync.confirmedMoves();
    st.overflowDrops = input.overflows() + queues.overflowEvents();
    st.mscReconfigPending = msc.reconfigPending();
  }
};

Layer1Receiver::Layer1Receiver(const Layer1Config& config, Layer1Host* host, IqRateConverter* decimator,
                               IqRateConverter* modeEConverter)
    : impl_(std::make_unique<Impl>(config, host, decimator, modeEConverter)) {}
Layer1Receiver::~Layer1Receiver() = default;

void Layer1Receiver::start(std::int64_t nowMs) {
  impl_->started = true;
  impl_->now = nowMs;
  impl_->chanEst.setExtendedStats(impl_->cfg.extendedChannelStats);
  impl_->frameSync.setSlipCheck(impl_->cfg.slipDetection);
  impl_->ctrl.setSlipDetection(impl_->cfg.slipDetection, impl_->cmds);
  impl_->cmds.clear();  // nothing to switch off before the first reconfiguration
  if (impl_->cfg.modeESearched()) {
    impl_->startPending = true;
  } else {
    impl_->ctrl.restartNow(nowMs, impl_->cmds);
    impl_->drain();
  }
  impl_->fillStatus();
}

bool Layer1Receiver::started() const { return impl_->started; }

std::size_t Layer1Receiver::pushIq(const double* iq, std::size_t pairs) {
  if (!impl_->started || iq == nullptr) return 0;
  const std::size_t n = std::min(pairs, freeInputSpace());
  impl_->input.push(iq, n, impl_->st);
  return n;
}

bool Layer1Receiver::isReady() const {
  if (!impl_->started) return false;
  std::size_t need = 2048;
  if (impl_->st.state == 1) need = impl_->layout ? static_cast<std::size_t>(impl_->layout->symbolSamples / 2) : 360;
  return bufferedSamples() >= need || impl_->input.replayBacklog();
}

std::size_t Layer1Receiver::bufferedSamples() const { return impl_->input.buffered(); }

std::size_t Layer1Receiver::freeInputSpace() const {
  return impl_->input.freeSpace();
}

std::int64_t Layer1Receiver::unconsumedSamples() const {
  return static_cast<std::int64_t>(impl_->st.samplesIn) - static_cast<std::int64_t>(impl_->st.samplesDropped);
}

bool Layer1Receiver::process(std::int64_t nowMs, Layer1Output& out) {
  out.reconfigured = out.stop = out.facReady = out.facOk = out.facRepeated = false;
  out.sdcReady = out.sdcOk = out.mscReady = out.mscSkipped = false;
  out.facPosition = out.mscPosition = -1;
  out.mscInputPosition = -1.0;
  out.facBits.clear();
  out.sdcBits.clear();
  out.mscBits.clear();
  if (!impl_->started) return false;
  try {
    return impl_->step(nowMs, out);
  } catch (...) {
    impl_->finishStep(false);
    throw;
  }
}

const Layer1Status& Layer1Receiver::status() const { return impl_->st; }

void Layer1Receiver::requestRestart(std::int64_t nowMs) {
  if (!impl_->started) return;
  impl_->now = nowMs;
  impl_->restart(kRestartHostRequest);
  impl_->fillStatus();
}

std::int64_t Layer1Receiver::flushInput(std::int64_t nowMs) {
  if (!impl_->started) return 0;
  const std::size_t held = bufferedSamples();
  impl_->st.samplesDropped += held;
  impl_->input.clearInput();
  impl_->now = nowMs;
  impl_->restart(kRestartInputFlush);
  impl_->fillStatus();
  return static_cast<std::int64_t>(held);
}

void Layer1Receiver::restartWithOccupancyHint(std::int64_t nowMs, int occupancy) {
  if (!impl_->started) return;
  impl_->now = nowMs;
  impl_->ctrl.restartWithOccupancy(nowMs, occupancy, impl_->cmds);
  impl_->drain();
  impl_->fillStatus();
}

InputAlignment Layer1Receiver::alignInputToSuperframe(std::int64_t pendingSamples, double durationSeconds,
                                                      std::int64_t nowMs) {
  if (!impl_->started) return {};
  const InputAlignment a = impl_->align(pendingSamples, durationSeconds, nowMs);
  impl_->fillStatus();
  return a;
}

void Layer1Receiver::setSlipDetection(bool on) {
  impl_->cfg.slipDetection = on;
  if (!impl_->started || on == impl_->ctrl.slipDetection()) return;
  impl_->frameSync.setSlipCheck(on);
  impl_->ctrl.setSlipDetection(on, impl_->cmds);
  impl_->drain();
  impl_->fillStatus();
}

bool Layer1Receiver::reportTimingJump(std::int64_t position, std::int32_t shift) {
  if (!impl_->started) return false;
  // While the pilots are lost a jump is not believed, unless it lies beyond the guard interval:
  // the signal back after a stretch of garbage at another timing is what loses them.
  std::int32_t useful = 0, guard = 0;
  AcquisitionController::jumpDetectorLengths(impl_->mode, useful, guard);
  bool searched = false;
  if (!impl_->frameSync.pilotsLost() || (impl_->mode != RobustnessMode::D && guard > 0 && std::abs(shift) > guard)) {
    impl_->ctrl.onTimingJump(position, shift, impl_->timeSync.appliedShiftTotal(), impl_->cmds);
    searched = !impl_->cmds.empty();
    if (searched) mivo::Logf("Layer1", "timing jump of %d samples: frame timing searched again", shift);
    impl_->drain();
  }
  impl_->fillStatus();
  return searched;
}

void Layer1Receiver::setExtendedChannelStats(bool on) {
  impl_->cfg.extendedChannelStats = on;
  if (impl_->started) impl_->chanEst.setExtendedStats(on);
}

void Layer1Receiver::setFacLevelHook(MlcLevelHook hook) { impl_->fac.setLevelHook(std::move(hook)); }
void Layer1Receiver::setSdcLevelHook(MlcLevelHook hook) { impl_->sdc.setLevelHook(std::move(hook)); }

std::size_t Layer1Receiver::constellation(float* points, std::size_t capacity) const {
  if (points == nullptr) return 0;
  const std::vector<float>& c = impl_->msc.constellation();
  const std::size_t n = std::min(capacity, c.size() / 2);
  std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(2 * n), points);
  // The next step keeps the cells anew for the next read.
  impl_->msc.requestConstellation();
  return n;
}

const ChannelStatistics* Layer1Receiver::channelStatistics() const {
  return impl_->chanEst.isConfigured() ? impl_->chanEst.statistics() : nullptr;
}

int Layer1Receiver::carrierMerDb(std::int32_t* carriers, double* values, int capacity) const {
  if (carriers == nullptr || values == nullptr || capacity <= 0) return 0;
  const auto n = static_cast<std::size_t>(capacity);
  return impl_->chanEst.carrierMerDb(std::span<int>(carriers, n), std::span<double>(values, n));
}

int Layer1Receiver::channelResponse(double* power, double* phase, int capacity) const {
  if (power == nullptr || phase == nullptr || capacity <= 0) return 0;
  const auto n = static_cast<std::size_t>(capacity);
  return impl_->chanEst.channelResponse(std::span<double>(power, n), std::span<double>(phase, n));
}

int Layer1Receiver::delayProfile(double* delaysMs, double* levels, int capacity) const {
  if (delaysMs == nullptr || levels == nullptr || capacity <= 0) return 0;
  double first = 0.0, last = 0.0;
  const int n = impl_->delayTracker.estimator().profileDb(std::span<double>(levels, static_cast<std::size_t>(capacity)),
                                                           first, last);
  for (int i = 0; i < n; ++i) delaysMs[i] = n > 1 ? first + (last - first) * i / (n - 1) : first;
  return n;
}

bool Layer1Receiver::delayWindow(double& ms90, double& ms95, double& ms99) const {
  if (!impl_->delayTracker.valid()) return false;
  impl_->delayTracker.estimator().delayWindow(ms90, ms95, ms99);
  return true;
}

bool Layer1Receiver::dopplerHz(double& hz) const {
  if (!impl_->delayTracker.valid()) return false;
  hz = impl_->delayTracker.estimator().dopplerHz();
  return true;
}

}  // namespace drm::rx
