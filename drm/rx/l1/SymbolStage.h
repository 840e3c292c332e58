#pragma once
// Symbol side of the Layer-1 engine: each symbol the time synchroniser cuts is demodulated, the
// frame synchroniser places it in the frame and refines frequency and sample rate, the pilots
// give the common phase and the channel estimate, and the equaliser turns the carriers into
// weighted cells. Its delay-window tracking moves the symbol timing; in mode E the
// whole-carrier offset is found first.
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "drm/rx/l1/CarrierStepDetector.h"
#include "drm/rx/l1/ChannelEstimator.h"
#include "drm/rx/l1/DelayProfileEstimator.h"
#include "drm/rx/l1/FrameSynchronizer.h"
#include "drm/rx/l1/InputStage.h"
#include "drm/rx/l1/Layer1Context.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "drm/rx/l1/SuperframeAligner.h"
#include "drm/rx/l1/TimeSynchronizer.h"

namespace drm::rx {

class SymbolStage {
 public:
  using Cplx = std::complex<double>;

  // The carrier frequency, the time synchroniser, the aligner and the input stage are the
  // engine's, shared with this stage.
  SymbolStage(Layer1Context& c, CarrierFrequency& freq, TimeSynchronizer& timeSync, SuperframeAligner& aligner,
              InputStage& input);

  // A new layout (c.layout): demodulator, channel estimator, delay tracker and frame
  // synchroniser for it.
  void newLayout();
  // A search that keeps the mode after a fault that moved the input: the symbols cut at one
  // timing are held until the frame position is decided, a frame and three at most, so that the
  // frame before the decided one (the one the search began in) goes on part-way too. Otherwise
  // the newest three.
  void holdFrameBefore(bool on);
  // After the mode E layout: the whole-carrier offset search.
  void configureModeE();
  // The frame search starts again.
  void resetFrameSync();
  bool frameSynced() const { return frameSynced_; }
  std::int64_t symbolCount() const { return symbolCount_; }
  // A layout change that keeps the frame count.
  void keepFrameCount(bool synced, std::int64_t count) {
    frameSynced_ = synced;
    symbolCount_ = count;
  }

  // One cut symbol (useful part); returns true when equalised cells of frame symbol
  // cellSymbolIndex() are ready in cells().
  bool handleSymbol(const SymbolTiming& tim, const std::vector<Cplx>& symbol);
  // In tracking, the frequency pilots' loop's averaging time (s) for the Doppler read (see
  // kPilotLoopSecondsPerHz); 1 s otherwise.
  double pilotLoopAveragingS() const;
  // Symbols held while the frame search had not decided yet, equalised one per call once it
  // has; true when cells are ready as after handleSymbol.
  bool replayPending() const { return frameSynced_ && heldCount_ > 0; }
  bool replayNext();
  // A symbol cut from input mixed before the correction of a carrier step: the frequency loops
  // leave it alone.
  bool mixedBeforeStep(std::int64_t cutStart) const { return stepSettling_ && cutStart < stepFreshFrom_; }
  const std::vector<EqualisedCell>& cells() const { return eqCells; }
  int cellSymbolIndex() const { return symIdx; }
  // Where the symbol whose cells are in cells() began in the input (the start of its useful
  // part, input samples counted as the engine's unconsumedSamples(); -1 when not known).
  double cellSymbolInput() const { return cellInput_; }
  // The MSC's weighted MER average (dB), the MSC decoder's soft-decision weight.
  double mscQualityDb() const { return mscQuality; }

  ChannelEstimator& channelEstimator() { return chanEst; }
  const ChannelEstimator& channelEstimator() const { return chanEst; }
  FrameSynchronizer& frameSynchronizer() { return frameSync; }
  const FrameSynchronizer& frameSynchronizer() const { return frameSync; }
  l1::TrackerAdapter& delayTracker() { return tracker; }
  const l1::TrackerAdapter& delayTracker() const { return tracker; }

 private:
  void configureFrameSync();
  void estimateChannel();
  void takeMeasurements();
  // The moved cut's effect on the stored estimates, the equaliser's timing shift and jump flag.
  void followCut(std::int64_t delta);
  void hold(std::int64_t delta);
  // The held ring emptied and sized for count symbols of the current layout.
  void resetHeld(std::size_t count);
  // The symbol in `carriers` at frame position syncIdx through the channel estimate and the
  // equaliser; true when cells are ready.
  bool equalise();

  Layer1Context& c_;
  CarrierFrequency& freq;
  TimeSynchronizer& timeSync;
  SuperframeAligner& aligner;
  InputStage& input;

  OfdmDemodulator demod;
  std::vector<Cplx> carriers;
  // A step of the carrier while tracking, followed at once (all modes).
  CarrierStepDetector stepDetector;
  std::int64_t stepFreshFrom_ = 0;  // first sample mixed at the corrected frequency
  bool stepSettling_ = false;       // symbols mixed before the correction still come
  // Symbols (by symbolCount_) whose data cells are erased after a followed step: from the first
  // that may hold the step to the last mixed before its correction.
  std::int64_t eraseFrom_ = -1;
  std::int64_t eraseFreshAt_ = -1;  // first symbol mixed at the corrected frequency, -1 while to come
  // The carrier moved by `bins`, found in the last `stepSymbols` symbols (-1: the mode's window).
  void followCarrierStep(double bins, int stepSymbols = -1);
  // What a followed step does after the carrier was moved: the symbols mixed before it are set
  // aside (those cut already; the ones still held too unless they were turned to the new carrier),
  // the frequency tracking and the stored phases start afresh.
  void settleAfterStep(bool heldRemixed = false, int stepSymbols = -1);
  void eraseSteppedCells(int outIndex);
  // Mode E: the guard correlations of the last symbols show a step of a fraction of a carrier.
  bool followGuardPhase(Cplx correlation, double& bins);
  struct GuardPhase {
    Cplx sum{};
    double abs = 0.0;
    int count = 0;
  };
  GuardPhase guardPhase_;
  void restartAfterStep();
  ModeEIntegerOffset intOffset;
  // Mode E: the search kept the carrier it had (a search after a fault does), and looks for whole
  // carriers alongside the frame search, until its first good FAC block (the count of them when
  // it began). The carrier may have stepped by whole carriers while tracked: the guard interval's
  // phase does not see them, and the fractional part it followed was taken as the carrier.
  // While tracking, a failed FAC block starts the same check (a step of whole carriers keeps the
  // timing and the frame, and the references that keep the tracking from a restart): the FAC
  // blocks counted when it last looked, and the symbol it started at.
  // The check looks at the band's place against the tuned frequency, not against the carrier
  // kept: its window is moved by the kept carrier's whole carriers (kept_.keptCarriers), so that a step
  // anywhere within the search's reach is found from wherever the carrier was.
  struct KeptCheck {
    bool on = false;
    int keptCarriers = 0;
    std::uint64_t goodFac = 0;
    int spare = 0;  // good FAC blocks that do not end the check (one after a followed step)
    std::uint64_t seenFac = 0, seenGoodFac = 0;
    std::int64_t from = 0;
  };
  KeptCheck kept_;
  void configureKeptCheck();
  void startKeptCheck(int spare);
  void armKeptCarrierCheck();
  bool checkKeptCarrier(std::int64_t delta);
  std::vector<double> power;
  std::int64_t lastCutStart = -1;
  l1::TrackerAdapter tracker;
  ChannelEstimator chanEst;
  std::vector<EqualisedCell> eqCells;
  std::vector<Cplx> derotatedCarriers;
  int pendingShift = 0;
  bool timingJumped = false;
  bool commonPhaseRestarted_ = false;  // a followed carrier step: the next symbol's phase starts afresh
  double commonPhase = 0.0;
  // Frame synchronisation.
  FrameSynchronizer frameSync;
  FrequencyTrackState frameTrack;
  int nsym = 0;
  bool frameSynced_ = false;
  std::int64_t symbolCount_ = 0;  // symbols demodulated since the frame search began
  int symIdx = 0;   // position in the frame of the symbol whose cells are taken
  int syncIdx = 0;  // position of the newest demodulated symbol
  // Channel estimate per carrier from the pilots, and its age in symbols.
  std::vector<Cplx> hStore;
  std::vector<Cplx> pilotH_;  // this symbol's pilots over their references (estimateChannel)
  std::vector<int> hAge;
  // Mode E: the common-phase steps of the last symbols of the gain-pilot cycle (all but one).
  std::array<double, 3> recentSteps_{};
  std::size_t stepWrite_ = 0;
  // Mode E: the mean turn of the pilots over a gain-pilot cycle (0: none yet).
  Cplx cycleTurn_{};
  double cycleTurnAbs_ = 0.0;  // the mean of the turns' magnitudes
  double lastStep_ = 0.0;      // the step taken while the mean was clear
  long cycleTurns_ = 0;        // turns in the mean since it started
  // Last publications of the channel statistics taken up.
  std::uint64_t seenFrameStatsSeq = 0, seenAvgSeq = 0, seenSnrSeq = 0;
  double mscQuality = 0.0;
  // Demodulated symbols of the frame search, each with the move of its cut.
  struct HeldSymbol {
    std::vector<Cplx> carriers;
    std::int64_t delta = 0;
    int position = 0;
    double input = -1.0;  // where it began in the input
  };
  // Where the newest cut symbol began in the input, and the one being equalised.
  double newestInput_ = -1.0, equalisedInput_ = -1.0, cellInput_ = -1.0;
  // The last symbols equalised, by their place in the frame, with where they began in the input:
  // the channel estimator hands out cells a few symbols after it took them in.
  struct EqualisedInput {
    int index = -1;
    double input = -1.0;
  };
  std::array<EqualisedInput, 16> equalisedInputs_{};
  std::size_t equalisedNext_ = 0;
  std::vector<HeldSymbol> held_;  // a ring (none in mode E)
  std::size_t heldFirst_ = 0, heldCount_ = 0;
  bool replaying_ = false;  // a held symbol (not the newest) is being equalised
};

}  // namespace drm::rx
