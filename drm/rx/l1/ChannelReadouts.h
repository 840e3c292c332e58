#pragma once
// The readouts of the channel estimate (the statistics' readout group): each frame's MER,
// weighted MER and SNR from a noise fit over its MSC and FAC cells, smoothed for display and
// carried over a restart of the tracking when the signal is most likely the same.
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

class ChannelReadouts {
 public:
  // A data cell of a frame as the readouts measure it: equalised value and |channel estimate|^2.
  struct ReadoutCell {
    double re, im, power;
  };
  // The noise power before equalisation per cell of a frame's cells of one constellation (size 4,
  // 16 or 64), the maximum-likelihood estimate under Gaussian noise from `start` (0: from the
  // nearest points) on, and the cells' expected error sums under it: errorSum over the cells,
  // weightedSum weighted by their power, powerSum their power. Not valid without cells.
  struct NoiseFit {
    bool valid = false;
    double noise = 0.0, errorSum = 0.0, weightedSum = 0.0, powerSum = 0.0;
  };
  static NoiseFit fitNoise(std::span<const ReadoutCell> cells, int size, double start);

  // A readout smoothed for display (dB): frames within kFollowDb of it enter an average, plain over
  // the frames since its start and exponential once those span the smoothing time; a frame further
  // off waits, and `follow` frames in a row off on the same side restart the readout at their mean.
  // The readout as it stood before the first of them is kept through such an excursion: if the
  // frames come back to it within kExcursionSeconds (a fault and the frames it upset), it returns
  // to it and they are let go. The exponential average spans time: where a second or more passed
  // since the last frame entered (a fault's frames let go, the search after it), the frames that
  // enter next weigh as much more as the frames missed would have, spread over kCatchUpFrames,
  // the missed ones read as running from the last frames before the gap to those after it. The
  // frames either side of one far off (a fault's neighbours) are not averaged in.
  struct ReadoutSmoother {
    bool valid = false;
    // Where the readout stands: its figure, the frames averaged since its start, the input time of
    // the last frame entered (NaN: not known), and the mean of the last two frames entered and the
    // last one.
    struct Level {
      double db = 0.0;
      int frames = 0;
      double at = std::numeric_limits<double>::quiet_NaN();
      double lastDb = 0.0, newestDb = 0.0;
    };
    // The missed frames' weight still owed to the next ones (in frames), the share each takes,
    // and the mean before the gap, which the missed frames are taken to have run from.
    struct CatchUp {
      double owed = 0.0, owedShare = 0.0, gapFromDb = 0.0;
    };
    Level level;
    CatchUp catchUp;
    // The average before the last frame entered, to take it back if the next is far off; the
    // last frame was far off.
    struct Undo {
      Level level;
      CatchUp catchUp;
    };
    Undo undo{};
    bool undoValid = false, afterOff = false;
    int run = 0;  // frames off in a row, signed by side
    double runSum = 0.0;
    // An excursion: the readout restarted by frames off, `before` what it was; the frames since,
    // and those in a row nearer `before` than the readout (the first of them kept).
    bool away = false;
    int awayFrames = 0;
    Level before;
    int backRun = 0;
    std::array<double, 16> backFrames{};
    // One frame's figure at input time `now` (NaN: not known), frames `frameSeconds` apart.
    double update(double frameDb, int follow, double keep, int excursionFrames, double now, double frameSeconds);
    // The readout without the frames of an excursion under way (a fault's, as far as known yet).
    ReadoutSmoother settled() const;
  };

  // Frame MER from the summed decision error energy of `cells` unit cells, and a channel-weighted
  // MER from its signal and error sums: NaN without cells, the ceiling 10 log10(2^52) for zero error.
  static double merDb(double errorSum, long cells);
  static double weightedMerDb(double sum, double errorSum);

  // A new cell map: its mode, carriers, mean cell power, bandwidth factor, and the MSC and FAC
  // cells a frame holds.
  void configure(RobustnessMode mode, int carriers, double meanSymbolPower, double bandwidthFactor, std::size_t msc,
                 std::size_t fac);
  // A measured MSC cell (every readoutStride_-th of a frame is kept) and a FAC cell: equalised
  // value and |channel estimate|^2.
  // (takeMsc runs for every MSC cell: here for the compiler to inline.)
  void takeMsc(std::complex<double> cell, double l) {
    if (++readoutSkip_ >= readoutStride_) {
      readoutSkip_ = 0;
      if (l > 0.0 && std::isfinite(cell.real()) && std::isfinite(cell.imag()) &&
          readoutCells_.size() < readoutCells_.capacity())
        readoutCells_.push_back({cell.real(), cell.imag(), l});
    }
  }
  void takeFac(std::complex<double> cell, double l);
  // At frame end: the frame's figures into `stats` (MSC cells only with their constellation
  // `mscSize` known), the input time of its last symbol for the smoothing.
  void measure(ChannelStatistics& stats, int mscSize, double inputSeconds);
  // The readouts kept for a restart (see keep), then started afresh.
  void keep();
  void restart();
  // Tracking (re)gained: the readouts go on from those kept when the layout is the same.
  void resetTracking(bool configured);

 private:
  void restore(bool configured);

  RobustnessMode mode_ = RobustnessMode::None;
  int k_ = 0;
  double meanSymbolPower_ = 1.0, bandwidthFactor_ = 1.0;
  std::vector<ReadoutCell> readoutCells_, facCells_;
  // Every readoutStride_-th MSC cell of a frame is measured (at most kReadoutCells a frame, see
  // configure); readoutSkip_ counts the cells since the last one taken.
  int readoutStride_ = 1, readoutSkip_ = 0;
  // The readouts' state: the last frame's noise estimates of the MSC and the FAC cells (the start
  // of the next frame's; 0: none) and the smoothed figures.
  struct Readouts {
    double mscNoise = 0.0, facNoise = 0.0;
    ReadoutSmoother mer, wmer, snr;
  };
  Readouts readouts_;
  // The readouts kept over a restart with the layout they were measured in; the frames measured
  // since tracking was regained with them (the first is the estimate's start-up and does not count).
  bool readoutsTracking_ = false;  // the readouts since tracking was (re)gained
  int trackingFrames_ = 0;
  bool readoutsCarried_ = false;
  Readouts carried_{};
  RobustnessMode carriedMode_ = RobustnessMode::None;
  int carriedCarriers_ = -1;
};

}  // namespace drm::rx
