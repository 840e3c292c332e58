#pragma once
// Channel estimation and equalisation of tracked DRM symbols: least-squares values at the gain
// references, Wiener interpolation in time (Doppler spectrum and width read from the pilots: the
// classical one in mode E, the classical or the Gaussian in DRM30, there over the pilots with the
// common phase's swings put back; in mode E at high Doppler after each symbol's own pilots are
// interpolated across the band) and in frequency
// (rectangular delay window from the delay-profile tracker; in mode D its averaged profile), division
// by the estimate with a channel-state weight, and the measurements published on the way (SNR
// from the FAC cells, MERs per frame, per-carrier averages, gain-pilot grid).
//
// The estimator coordinates its parts, each in its own files with its own state: CellGrid (the
// cell map they share), GainNormaliser (the input's level), TimeInterpolator and CommonPhaseTrend
// (the pilots in time), DopplerTracker (the Doppler read from them), FrequencyInterpolator (across
// the band), FrequencyFirstEstimator (mode E at high Doppler, and the delay spread),
// ChannelStateWeights (the cells' weights), ChannelMeasurement (SNR and frame figures) and
// ChannelReadouts (the smoothed readouts).
#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/DelayProfileTracker.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/CellGrid.h"
#include "drm/rx/l1/CommonPhaseTrend.h"
#include "drm/rx/l1/ChannelMeasurement.h"
#include "drm/rx/l1/ChannelReadouts.h"
#include "drm/rx/l1/ChannelStateWeights.h"
#include "drm/rx/l1/DopplerTracker.h"
#include "drm/rx/l1/FrequencyFirstEstimator.h"
#include "drm/rx/l1/FrequencyInterpolator.h"
#include "drm/rx/l1/GainNormaliser.h"
#include "drm/rx/l1/TimeInterpolator.h"
#include "drm/rx/l1/ToeplitzSolver.h"
#include "drm/rx/l1/TruthAligner.h"

namespace drm::rx {

struct ChannelEstimatorConfig {
  // The cell map the estimate runs over: its sizes, pilot cells and references and power figures.
  // A cell counts as an MSC measurement only where every frame of the superframe carries MSC
  // data there (mode E's last superframe symbol has reserved cells that carry 0).
  std::shared_ptr<const SuperframeLayout> layout;
  double bandwidthFactor = 1.0;
  bool gainNormalisation = false;
  double dopplerLimitHz = 0.0;
  // Doppler width from the pilots' correlation at lags 1 and 2 only (see updateDoppler).
  bool dopplerFitFromLag1 = false;
  // The classical (Jakes) Doppler model: the largest Doppler frequency read from the pilots'
  // correlation at one and two pilot periods (ratio below about 30 Hz, the first alone above),
  // the time filter designed for that spectrum (correlation J0(2 pi fd tau)); stats_.dopplerHz is
  // then the largest Doppler frequency. Mode E, whose pilots sample the channel every 10 ms.
  bool classicalDoppler = false;
  // With classicalDoppler: the pilots' correlation at one and two pilot periods read as the
  // classical or the Gaussian spectrum, whichever fits it better, and the time filter designed for
  // that one (stats_.dopplerHz the spread, 2 sigma for the Gaussian). Without a dopplerLimitHz the
  // limit is then a share of what the pilots can sample (see kPilotLimitShare). Modes A-D, whose
  // ionospheric paths fade with either spectrum.
  bool eitherDopplerSpectrum = false;
  // The time constant (s) of the pilots' correlation the Doppler is read from (0: a minute).
  double dopplerAveragingS = 0.0;
  bool minimumDelayWindow = false;
  // At high Doppler the pilots of each symbol are interpolated across the band first and the
  // result filtered in time over every symbol (see FrequencyFirstEstimator.h).
  bool frequencyFirst = false;
  // The frequency filter designed from the tracker's averaged delay profile inside its window
  // (noise floor taken off) in place of a flat window over it.
  bool profileFrequencyFilter = false;
  // The time interpolation runs on the pilots with each symbol's common phase put back (the
  // channel as received, smooth in time) and turns its result by the target symbol's phase.
  bool undoCommonPhase = false;
  bool fastSnrStart = false;
  std::int32_t csiMode = 0;
  double csiExponent = 0.5;
  bool symbolCsi = false;
  double csiMax = 1.0;
  bool gainNormWithGainPilots = false;
  bool gainNormGated = false;
  // The cells' weights are held to the level they had before a lasting step of the whole input
  // (signal and noise scaled alike; see holdLevel).
  bool levelHold = false;
};

struct EqualiserSymbol {
  const std::complex<double>* cells = nullptr;
  std::int32_t carrierCount = 0;
  std::int32_t symbolIndex = 0;
  // The estimate starts afresh with this symbol (cut after a jump of the timing, or not following
  // the one before); the symbol itself is the first of the new estimate.
  bool frameDiscontinuity = false;
  bool timingDiscontinuity = false;
  // The pilots do not look like the signal (a burst, noise in its place): the slow estimates
  // (SNR, Doppler) forget what they learn from it (see keepSlowEstimates).
  bool pilotsUpset = false;
  std::int32_t timingShift = 0;
  double commonPhase = 0.0;  // the phase taken out of the cells before (the perfect channel's)
  // The common phase restarts with this symbol (its carrier stepped and was followed): its jump is
  // the step's, not the fading's, and is not put back.
  bool commonPhaseRestart = false;
  // Where in the input (s) the symbol was cut, on any steady clock (NaN: not known): the readouts'
  // average spans time, frames it did not see (a fault's, the search's) included.
  double inputSeconds = std::numeric_limits<double>::quiet_NaN();
};

class ChannelEstimator {
 public:
  ChannelEstimator();

  bool configure(const ChannelEstimatorConfig& config);
  bool processSymbol(const EqualiserSymbol& symbol, std::span<EqualisedCell> out, int& outIndex);
  bool isConfigured() const { return configured_; }
  int carrierCount() const { return configured_ ? k_ : 0; }
  int latencySymbols() const { return configured_ ? delta_ : 0; }
  void setDopplerAdaptation(bool on) { dopplerAdaptation_ = on; }
  void setDelayTracker(DelayProfileTracker* tracker) { tracker_ = tracker; }
  // Tests only: the channel simulator's truth in place of the estimate and of the noise measured
  // (ChannelTruth.h); takes effect with the next configure().
  void setPerfectChannel(const PerfectChannel& p) { perfect_ = p; }
  const TruthAligner& truthAligner() const { return aligner_; }

  // Measurements.
  const ChannelStatistics* statistics() const { return &stats_; }
  int carrierMerDb(std::span<int> carriers, std::span<double> values) const;
  int channelResponse(std::span<double> power, std::span<double> phase) const;
  void setConstellations(int msc, int sdc);
  void setFrameIndex(int index) { frameIndex_ = index; }
  void setExtendedStats(bool on) { extended_ = on; }
  // Tracking (re)gained: the SNR average starts afresh; the smoothed readouts go on from those
  // before the fault's frames when the layout is the same (see keepReadouts).
  void resetSnr() {
    if (configured_) measurement_.resetSnrState();
    readouts_.resetTracking(configured_);
  }
  double rmsDopplerHz() const { return fd_; }
  // The Doppler read from the pilots (the classical spectrum's largest frequency or the Gaussian
  // one's sigma); NaN until it has been read.
  double readDopplerHz() const { return dopplerKnown_ ? fd_ : std::numeric_limits<double>::quiet_NaN(); }
  // Frame MER from the summed decision error energy of `cells` unit cells, and a channel-weighted
  // MER from its signal and error sums: NaN without cells, the ceiling 10 log10(2^52) for zero error.
  static double merDb(double errorSum, long cells) { return ChannelReadouts::merDb(errorSum, cells); }
  static double weightedMerDb(double sum, double errorSum) { return ChannelReadouts::weightedMerDb(sum, errorSum); }
  double linearSnr() const { return measurement_.snr(); }
  bool snrValid() const { return measurement_.snrValid(); }

  // The readouts' cells, noise fit and smoothing (ChannelReadouts.h).
  using ReadoutCell = ChannelReadouts::ReadoutCell;
  using NoiseFit = ChannelReadouts::NoiseFit;
  using ReadoutSmoother = ChannelReadouts::ReadoutSmoother;
  static NoiseFit fitNoise(std::span<const ReadoutCell> cells, int size, double start) {
    return ChannelReadouts::fitNoise(cells, size, start);
  }

 private:
  struct Geometry;
  bool applyConfig(const ChannelEstimatorConfig& c);
  void reset();
  std::complex<double> rotate(std::complex<double> v, std::int64_t shift, int bin) const {
    return grid_.rotate(v, shift, bin);
  }
  std::uint8_t type(int symbol, int k) const { return grid_.type(symbol, k); }
  std::complex<double> ref(int symbol, int k) const { return grid_.ref(symbol, k); }
  void updateDoppler(double q);
  void finishFrame();

  ChannelReadouts readouts_;

  bool configured_ = false;
  DelayProfileTracker* tracker_ = nullptr;
  PerfectChannel perfect_;
  TruthAligner aligner_;
  std::vector<std::complex<double>> trueChannel_;
  bool dopplerAdaptation_ = false, extended_ = false;
  int mscSize_ = 0, sdcSize_ = 4, frameIndex_ = 0;
  double symbolInputS_ = std::numeric_limits<double>::quiet_NaN();  // the last symbol's input time
  ChannelStatistics stats_{};

  ChannelEstimatorConfig cfg_{};
  int k_ = 0, n_ = 0, g_ = 0, nsym_ = 0, x_ = 0, y_ = 0, a_ = 0, c_ = 0, lags_ = 0;
  int delta_ = 0, sg_ = 0, unused_ = -1;
  double fs_ = 0.0, ts_ = 0.0, rs_ = 0.0, fdMax_ = 0.0;
  CellGrid grid_;

  // Adaptive state.
  std::vector<std::complex<double>> ring_;  // (delta + 1) x K
  std::vector<double> phaseRing_;            // each ring slot's common phase less its trend
  // The common phase's trend (CommonPhaseTrend.h).
  CommonPhaseTrend trend_;
  int ringWrite_ = 0;
  // The interpolation in time (TimeInterpolator.h).
  TimeInterpolator time_;
  // The pilots' lag correlations the Doppler is read from, and modes A-D's readout (DopplerTracker.h).
  DopplerTracker doppler_;
  double fd_ = 0.0;
  // The time filter's spectrum is the Gaussian one (fd_ then its sigma); the design's floor and
  // margin (Hz) over the Doppler read, and the least Doppler it is designed for.
  bool gaussian_ = false;
  double marginHz_ = 0.0, designFloorHz_ = 0.0;
  // The interpolation across the band (FrequencyInterpolator.h).
  FrequencyInterpolator freq_;
  std::vector<std::complex<double>> p_, hEst_;
  // The frequency-first estimate (FrequencyFirstEstimator.h) and whether it was taken for the
  // symbol; the pilot columns interpolated in time the delay tracker is fed.
  FrequencyFirstEstimator ff_;
  bool ffUsed_ = false, dopplerKnown_ = false, dopplerBeyond_ = false;
  double dopplerSeconds_ = 0.0;  // the time the classical Doppler has been read over
  std::vector<std::complex<double>> timeFirstColumns_;
  int warmup_ = 0, dopplerCountdown_ = 0, dopplerCount_ = 0;
  double dopplerSum_ = 0.0;

  GainNormaliser gain_;

  // Measurement state.
  ChannelStateWeights weights_;
  ChannelMeasurement measurement_;
  // The slow estimates (the SNR's averages and the pilots' lag correlation behind the Doppler), kept
  // once a frame while the pilots are sound. A frame after an upset of the pilots they go back to
  // the older of the two kept (from before its first symbols, which come before it is noticed);
  // in between they go on as they would (held from the upset's start, a burst in mode A restarted
  // the search). A 200 ms burst in place of the signal took the estimator's SNR from 20 to 5 dB
  // and tripled its Doppler, and the Wiener filters designed from them read the frames 1 to 2 dB
  // worse for ten seconds (Kuwait recording).
  struct SlowEstimates {
    bool valid = false;
    ChannelMeasurement::SnrState snr;
    double fd = 0.0;
    bool gaussian = false, trendFollows = true;
    std::vector<std::complex<double>> lagCorr;
  };
  std::array<SlowEstimates, 2> slowKept_{};
  int slowAge_ = 0, slowHold_ = 0;
  void keepSlowEstimates(bool upset);
};

}  // namespace drm::rx
