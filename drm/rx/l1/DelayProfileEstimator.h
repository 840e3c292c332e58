#pragma once
// Power delay profile from the pilot columns of each equalised symbol (an inverse DFT across
// the columns), and what follows from it: the delay window of the channel estimator's
// frequency filter, a timing error with integer sample corrections, a drift value, sample-clock
// offset estimates from the slow movement of the strongest path and of the mean delay, a Doppler
// estimate, delay spreads and the dB profile for display. TrackerAdapter puts it behind
// DelayProfileTracker.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "drm/rx/DelayProfileTracker.h"

namespace mivo {
class Fft;
}

namespace drm::rx {

struct TrackerGeometry {
  std::int32_t sampleRate = 0;       // fs
  std::int32_t fftSize = 0;          // N
  std::int32_t symbolSamples = 0;    // Ns = N + guard
  std::int32_t guardNumerator = 0;   // Tg / Tu of the mode
  std::int32_t guardDenominator = 0;
  std::int32_t carriers = 0;         // K
  std::int32_t pilotColumns = 0;     // A
  std::int32_t pilotSpacing = 0;     // x
  std::int32_t firstBin = 0;         // FFT bin of the first carrier
};

struct SuperframeLayout;
// The geometry of a layout's symbols and pilot columns, as the engine gives it to the tracker.
TrackerGeometry trackerGeometry(const SuperframeLayout& layout);

// Where an update placed the windows on the delay profile and found its strongest path; a symbol
// of noise leaves them where the update before placed them.
struct DelayWindowPlacement {
  std::int32_t windowPosition = 0;  // the timing window, bins of the shifted profile
  double windowStart = 0.0;         // the delay window, bins relative to delay 0
  double windowLength = 0.0;        // bins
  std::int32_t peakBin = 0;
};

struct DelayTrackResult {
  std::int32_t timingCorrection = 0;  // samples issued by this update
  bool correctionValid = false;
  double timingError = 0.0;           // samples
  DelayWindowPlacement placement;
  double drift = 0.0;
  std::int32_t clockClass = 0;        // 1 or 2 when a clock estimate was made
  double clockOffsetHz = 0.0;
  double clockResolutionHz = 0.0;
};

class DelayProfileEstimator {
 public:
  DelayProfileEstimator();
  ~DelayProfileEstimator();
  DelayProfileEstimator(const DelayProfileEstimator&) = delete;
  DelayProfileEstimator& operator=(const DelayProfileEstimator&) = delete;

  // False (and unconfigured) for an impossible geometry or depth m outside 1..64.
  bool configure(const TrackerGeometry& g, int depth);
  // A pilot-column values of the target symbol; the timing shift of the newest symbol.
  void update(std::span<const std::complex<double>> pilots, int timingShift, DelayTrackResult& result);

  // Delay spreads holding 90, 95 and 99 % of the energy, ms; all 0 when unconfigured.
  void delayWindow(double& ms90, double& ms95, double& ms99) const;
  double dopplerHz() const;
  // dB profile (A values, -200 for an empty bin); returns A, or 0 when unconfigured or short.
  int profileDb(std::span<double> values, double& firstMs, double& lastMs) const;
  // The same profile in linear power (0 for an empty bin), `zero` the bin of delay 0.
  int profileLinear(std::span<double> values, int& zero) const;

  bool isConfigured() const { return configured_; }
  void setHoldOff(bool on) { holdOff_ = on; }
  void setRawFloor(bool on) { rawFloor_ = on; }
  void setClockTracking(bool on) { clockTracking_ = on; }
  void setPlateauFraction(double p) { plateau_ = (p > 0.0 && p < 1.0) ? p : 0.0; }
  void setTimingTracking(bool on) { timingTracking_ = on; }
  // Tracking starts: the one-shot sample-clock estimate is wanted (it comes once two seconds of
  // symbols have been seen since the configuration, over the walk seen until then), and the
  // sample-clock fit that refines it starts afresh. With `clockKnown` the resampling already runs
  // at an offset a fit confirmed before (tracking again after a fault): the one-shot estimate is
  // not made, and the fit corrects by at most a small step at a time.
  void markRestart(bool clockKnown = false);
  void clearDrift() { drift_ = 0.0; }
  // The carrier stepped under the tracking: the pilots of the stepped symbols moved the mean delay
  // the clock fit follows, so its history goes (corrections made stay).
  void forgetClockHistory() { restartClockFit(); }
  // The sample-clock fit's last evaluation (once it spans its first stretch) agreed with the
  // corrections made: the resampling ratio in effect is a measured one.
  bool clockConfirmed() const { return clockConfirmed_; }
  int pilotColumns() const { return a_; }

 private:
  double windowEnergy(int k) const;
  // The steps of update, in order.
  // The timing shift that belongs to the target symbol, m - 1 symbols back.
  int advanceShifts(int timingShift);
  // Keeps the smoothed profile in place on the delay axis; returns the whole bins it moved.
  long long keepProfileInPlace(int sOld);
  // The windowed pilots and the previous ones, moved by sOld, to impulse responses.
  void transformPilots(std::span<const std::complex<double>> pilots, int sOld);
  // True when the symbol looks like noise: result keeps previous's window and nothing moves.
  bool holdOnNoise(long long r, const DelayTrackResult& previous, DelayTrackResult& result);
  void averageProfile();
  // The guard-length window with the most energy (bins of the shifted profile).
  int placeTimingWindow();
  void trackTiming(int f, DelayTrackResult& result);
  // Returns the peak ring's entry written for this symbol.
  int trackStrongestPath(long long r, DelayTrackResult& result);
  // The one-shot sample-clock estimate after a restart.
  void estimateClockOnce(int written, DelayTrackResult& result);
  // The noise floor and the delay window that holds the excess energy.
  void placeDelayWindow(DelayTrackResult& result);
  void trackClock(int timingShift, DelayTrackResult& result);
  void restartClockFit();
  void noteClockCorrection(double hz);

  bool configured_ = false, timingTracking_ = false, restarted_ = false;
  bool holdOff_ = false, rawFloor_ = false, clockTracking_ = false;
  double plateau_ = 0.0;
  double drift_ = 0.0;
  TrackerGeometry g_{};
  int m_ = 0, a_ = 0, lw_ = 0, offset_ = 0, s4_ = 0, s30_ = 0;
  double l_ = 0.0, v_ = 0.0, q_ = 0.0;
  std::vector<double> window_;
  std::vector<int> shifts_;
  double shiftRemainder_ = 0.0;
  std::vector<double> h_, t_, floor_;
  std::vector<std::complex<double>> prevWindowed_, work_, current_, previous_;
  double power_ = 0.0, difference_ = 0.0;
  int prevPosition_ = -1;
  std::vector<double> pending_;
  double correctionRemainder_ = 0.0;
  std::int64_t cumulativeShift_ = 0;
  std::vector<std::int64_t> peakRing_;
  // The peak's place between bins (-0.5..0.5, parabolic fit), beside each entry of peakRing_: a
  // whole bin of walk is too coarse a step for the clock estimate of a short-guard mode.
  std::vector<double> peakFraction_;
  int peakWrite_ = 0;
  std::int64_t peakOffset_ = 0, lastStep_ = 0;
  int countdown_ = 0;
  int s2_ = 0;       // two seconds of symbols
  int updates_ = 0;  // symbols seen since the configuration
  // Sample-clock fit. The unwrapped mean delay of the channel (samples) and, beside it, the walk
  // that the corrections made since tracking started have taken out; the least-squares sums
  // (with forgetting) of their sum over the symbols; the corrections made (Hz), those in effect at
  // the symbols seen here, and those still on their way (due update, Hz).
  struct ClockFit {
    double w = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, syy = 0.0;
    std::int64_t updates = 0;
    int count = 0;
  };
  bool clockActive_ = false, havePhase_ = false, clockConfirmed_ = false, clockKnown_ = false;
  double lastArg_ = 0.0, walkSpread_ = 0.0, meanDelay_ = 0.0, openLoop_ = 0.0, symbolsPerSecond_ = 0.0;
  double applied_ = 0.0, effective_ = 0.0;
  std::int64_t clockUpdates_ = 0;
  // The timing shifts since the last symbol the walk took, the symbols left out since, and those
  // still to be left out after a symbol beyond the bound.
  std::int64_t heldShift_ = 0;
  int leftOut_ = 0, quiet_ = 0;
  std::vector<std::pair<std::int64_t, double>> pendingClock_;
  ClockFit fit_;
  std::unique_ptr<mivo::Fft> fft_;
};

namespace l1 {

// The engine's DelayProfileTracker: the estimator with the layout's geometry, the last result
// and the window narrowing of mode E.
class TrackerAdapter : public DelayProfileTracker {
 public:
  void configure(int depth) override;
  void update(const std::complex<double>* pilots, int count, int timingShift, double& length,
              double& start) override;
  void frameDone() override {}
  int delayProfile(double* power, int capacity, int& zero) const override;

  void setGeometry(const TrackerGeometry& g) { geometry_ = g; }
  void setNarrowing(bool on) { narrowing_ = on; }
  DelayProfileEstimator& estimator() { return estimator_; }
  const DelayProfileEstimator& estimator() const { return estimator_; }
  const DelayTrackResult& result() const { return result_; }
  bool fresh() const { return fresh_; }
  void clearFresh() { fresh_ = false; }
  bool valid() const { return valid_; }
  void clearValid() { valid_ = false; }
  void narrowWindow(int& c, int& e);

 private:
  TrackerGeometry geometry_{};
  DelayProfileEstimator estimator_;
  DelayTrackResult result_{};
  std::vector<double> db_;
  bool narrowing_ = false, fresh_ = false, valid_ = false;
};

}  // namespace l1
}  // namespace drm::rx
