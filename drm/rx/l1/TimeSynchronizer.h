#pragma once
// OFDM symbol timing by guard-interval correlation, robustness-mode detection (modes A..D) and
// the residual frequency estimate of mode E. Cuts the useful part of one symbol per call.
#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

// What one successful TimeSynchronizer::process call reports.
struct SymbolTiming {
  std::int64_t cutStart = 0;   // absolute index of the first sample of the cut useful part
  std::int64_t neededEnd = 0;  // samples up to this index were needed by the step
  std::int32_t shift = 0;      // Ts - advance: 0 for a nominal step, > 0 when shorter
  bool shiftApplied = false;   // a pending shift was applied
  bool acquiring = false;      // the step ran while searching
  bool trackingStep = false;   // the step used the tracking rule
  RobustnessMode detectedMode = RobustnessMode::None;
  bool modeDiffers = false;
  double frequencyOffset = 0.0;  // mode E: residual offset in cycles per sample
  // Mode E: this symbol's own guard-interval correlation, before any averaging (its angle is
  // 2 pi times the residual offset in carriers, within half a carrier).
  std::complex<double> guardCorrelation{};
  std::int64_t appliedShiftTotal = 0;
};

class TimeSynchronizer {
 public:
  static constexpr int kFilterTaps = 81;
  static constexpr int kDecRing = 4096;
  static constexpr int kInitialHistory = 16384;
  static constexpr int kMaxHypotheses = 4;

  TimeSynchronizer();

  void setMode(RobustnessMode mode);  // None is ignored
  void startAcquisition();     // search from scratch with mode detection
  void stopModeDetection();
  void stopSearch();           // advance by the tracking rule from now on

  void push(std::span<const std::complex<double>> samples);
  std::int64_t samplesPushed() const { return pushed_; }
  // Samples to push before the next process call can cut a symbol.
  std::uint64_t samplesNeeded() const;
  void addTimingOffset(std::int64_t n) { pendingShift_ += n; }
  int usefulLength() const { return mode_ == RobustnessMode::None ? 0 : tu_; }

  // Cuts one symbol's useful part (usefulLength() samples) into `out`. False when no mode is
  // set, too few samples were pushed or `out` is too short.
  bool process(std::int32_t trackingShift, std::span<std::complex<double>> out,
               SymbolTiming& result);

  RobustnessMode mode() const { return mode_; }
  bool searching() const { return searching_; }
  bool modeDetection() const { return modeDetection_; }
  double timingEstimate() const { return estimate_; }
  std::int64_t appliedShiftTotal() const { return appliedShiftTotal_; }

  // Band-pass prototype (81 taps, symmetric) and its 6 kHz-shifted complex taps.
  static const std::array<double, kFilterTaps>& filterPrototype();

  // Guard metric of hypothesis `hyp` at decimated position `pos` (never positive; near 0 where
  // a guard interval starts). Exposed for tests.
  double guardMetric(std::int64_t pos, int hyp) const;

 private:
  std::complex<double> sampleAt(std::int64_t abs) const {
    if (abs < validFrom_ || abs < histStart_ || abs >= pushed_) return {};
    return hist_[static_cast<std::size_t>(abs - histStart_)];
  }
  std::complex<double> decAt(std::int64_t i) const {
    return i < 0 ? std::complex<double>{} : dec_[static_cast<std::size_t>(i & (kDecRing - 1))];
  }
  void doReset();
  void decimateTo(std::int64_t target);
  RobustnessMode decideMode();
  void updateModeEProfile(std::int64_t p);
  // Steps of process(): mode E's guard correlation and frequency loop; the guard metrics and
  // timing candidates up to `target`; the advance to the next cut.
  void trackModeE(std::int64_t base, SymbolTiming& result);
  void scanGuardMetrics(std::int64_t prevNext, std::int64_t target, std::int64_t pad);
  std::int64_t nextAdvance(std::int64_t base, std::int32_t trackingShift, SymbolTiming& result);

  // Per-mode constants.
  RobustnessMode mode_ = RobustnessMode::None;
  bool modeE_ = false;
  int q_ = 4;
  int tu_ = 0, ts_ = 0;
  std::int64_t keepBack_ = 0;
  int metricLag_ = 0, positions_ = 0, centre_ = 0, sumLen_ = 0, histLen_ = 0, tolerance_ = 0,
      window_ = 0, hypCount_ = 0;
  // Hypotheses.
  std::array<RobustnessMode, kMaxHypotheses> hypMode_{};
  std::array<int, kMaxHypotheses> hypUseful_{}, hypGuard_{};
  int hyp_ = 0;
  // Per hypothesis: its symbol rate as a phasor over the metric history (hypCount x histLen).
  std::vector<std::complex<double>> rateTables_;
  // Flags.
  bool searching_ = false, modeDetection_ = false, resetPending_ = false;
  double alpha_ = 1.0;
  std::int64_t pendingShift_ = 0;
  bool pendingOverride_ = false;
  std::int64_t appliedShiftTotal_ = 0;
  // Sample history (absolute indices count from the first sample ever pushed).
  std::vector<std::complex<double>> hist_;
  std::int64_t histStart_ = 0, pushed_ = 0, validFrom_ = 0, lastCutEnd_ = 0, lastAdvance_ = 0,
               nextDec_ = 0;
  std::array<std::complex<double>, kFilterTaps> taps_{};
  std::vector<std::complex<double>> dec_;
  std::vector<double> metricHist_;  // hypCount x histLen
  int metricWrite_ = 0;
  std::array<double, 120> smoothed_{};
  int smoothIdx_ = 0;
  std::array<double, 32> sumRing_{};
  int sumIdx_ = 0;
  std::array<double, 120> peakRing_{};
  int peakIdx_ = 0;
  int warmUp_ = 0, modeCountdown_ = 0;
  std::array<double, kMaxHypotheses> scoreSum_{};  // mode scores summed since the reset
  int scoreSums_ = 0;
  double estimate_ = 0.0;
  bool estimateValid_ = false;
  int outlierCount_ = 0;
  std::int64_t outlierSum_ = 0;
  bool firstLock_ = true;
  // Mode E.
  struct ModeETrack {
    std::complex<double> freqAcc{};
    std::complex<double> freqWarmSum{};  // the first symbols' correlations, summed
    int freqWarmCount = 0;
    std::vector<double> energyProfile;
    std::vector<std::complex<double>> corrScratch;
    std::vector<std::complex<double>> guardSums;  // the guard correlation at each slot
  };
  ModeETrack eTrack_;
  // Candidates of the current call.
  struct Candidates {
    std::array<std::int64_t, 5> at{};
    int count = 0;
  };
  Candidates candidates_;
};

}  // namespace drm::rx
