#pragma once
// The measurement side of the channel estimate. The SNR from the FAC cells: their channel power
// over their decision error, summed over a frame's symbols and averaged (fast for its first
// seconds in mode E, then over 30 symbols' time), after a warm-up over five frames' cells. The
// frame's figures: the MER of its MSC cells, the weighted MERs of the MSC, FAC and SDC cells and
// their averages over a few frames, and the range of the delay window over the last second.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/l1/CellGrid.h"
#include "drm/rx/l1/ChannelStateWeights.h"

namespace drm::rx {

class ChannelMeasurement {
 public:
  // `rs` symbols a second; the fast SNR average for the first `fastSnrPeriod` symbols (0: none);
  // `meanSymbolPower` an average cell's share of the symbol.
  void configure(const CellGrid& grid, int carriers, int symbolsPerFrame, int spacing, int spacingSymbols, double rs,
                 int fastSnrPeriod, double meanSymbolPower);
  void reset();
  // The SNR's averages start afresh (with the warm-up).
  void resetSnrState();
  // The symbol `index` of a frame, equalised (`out`) with the channel estimate `hEst`.
  void updateSnr(int index, std::span<const EqualisedCell> out, const std::vector<std::complex<double>>& hEst);
  // Tests: the SNR from the simulator's true channel and noise in place of the measured one.
  void takeTruth(const std::vector<std::complex<double>>& trueChannel, double trueNoise);
  // A symbol's gain pilots (after the channel, in the frame's first symbol's timing) into the
  // frame's pilot grid, published in `stats` at the frame's end.
  void collectPilotGrid(const std::complex<double>* cells, int symbolIndex, int shift, ChannelStatistics& stats);
  // The delay window's length (in the delay profile's bins) of a symbol.
  void enterDelay(double t);
  // The frame's decision sums, filled by the channel-state weights.
  DecisionSums& frame() { return frame_; }
  // At frame end: the frame's figures into `stats` (the SDC's in the superframe's first frame),
  // the delay bins `binMs` long; the frame's sums start afresh.
  void finishFrame(ChannelStatistics& stats, bool firstFrame, RobustnessMode mode, double binMs);
  // The carrier whose decision error stands highest against the mean and the signal.
  void measureExtended(ChannelStatistics& stats, const ChannelStateWeights& weights, int kMin, double fs,
                       int fftSize) const;
  // Each carrier's SNR from its decision error (0 before the SNR is valid); the carriers measured.
  int carrierMerDb(const ChannelStateWeights& weights, double bandwidthFactor, std::span<int> carriers,
                   std::span<double> values) const;
  double snr() const { return snr_; }
  bool snrValid() const { return snrValid_; }

  // The SNR's averages, kept and put back over an upset of the pilots.
  struct SnrState {
    double sigAvg = 0.0, noiseAvg = 0.0, totS = 0.0, totN = 0.0, snr = 0.0;
    std::vector<double> contribS, contribN;
  };
  SnrState snrState() const;
  void restoreSnr(const SnrState& k);

 private:
  std::uint8_t type(int symbol, int k) const { return grid_->type(symbol, k); }
  std::complex<double> ref(int symbol, int k) const { return grid_->ref(symbol, k); }

  const CellGrid* grid_ = nullptr;
  int k_ = 0, nsym_ = 0, x_ = 0, y_ = 0, a_ = 0;
  double meanSymbolPower_ = 1.0;
  double alphaFast_ = 0.0, alphaSlow_ = 0.0;
  int fastSnrPeriod_ = 0;
  // The SNR: the averages of the FAC cells' channel power and error, the sums over the frame's
  // symbols and each symbol's share of them; the warm-up's sums and counts.
  double sigAvg_ = 0.0, noiseAvg_ = 0.0, totS_ = 0.0, totN_ = 0.0;
  std::vector<double> contribS_, contribN_;
  int snrWarmup_ = 0, fastCounter_ = 0;
  double warmS_ = 0.0, warmN_ = 0.0;
  long warmNs_ = 0, warmNf_ = 0;
  bool snrValid_ = false;
  double snr_ = 100.0;
  double trueSignal_ = 0.0;
  // The frame's sums and the MER averages over a group of frames.
  DecisionSums frame_;
  double merSum_ = 0.0, wmerSum_ = 0.0;
  int avgFrames_ = 0;
  // The pilot grid being filled and the one published; the timing's moves since the frame began.
  std::vector<std::complex<double>> gridWork_, gridPublished_;
  std::int64_t frameShift_ = 0;
  // The delay window's lengths over the last second.
  std::vector<double> delayRing_;
  int delayWrite_ = 0, delayFill_ = 0;
};

}  // namespace drm::rx
