#pragma once
// The frequency-first estimate of the channel. Interpolated in time first, each carrier's pilots
// sample the channel every y symbols (mode E: 10 ms, Doppler up to 50 Hz); the pilots of one
// symbol, every x y carriers, sample the delay far beyond a mobile channel's spread. At high
// Doppler each symbol's own pilots are interpolated to the pilot columns first (a ring of
// ffHalf_ + delta_ + 1 symbols, a_ columns each, in the timing of the symbol that was the target
// when it entered: ffFrame_), and the columns filtered in time over 2 ffHalf_ + 1 symbols.
// Also the delay spread, read from each symbol's own pilots.
#include <complex>
#include <cstdint>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/DelayProfileTracker.h"
#include "drm/rx/l1/CellGrid.h"
#include "drm/rx/l1/ToeplitzSolver.h"

namespace drm::rx {

class FrequencyFirstEstimator {
 public:
  // False where the estimate cannot be taken (not `enabled`, an unused carrier, pilots not in one
  // pattern every y symbols): it stays off.
  bool configure(const CellGrid& grid, bool enabled, const ChannelGeometry& g);
  bool active() const { return ffOk_; }
  // The estimate starts afresh, its time filter designed for `fdMax`.
  void reset(double fdMax);
  // Whether the estimate is to be taken at the Doppler `fd` (any before it is known).
  static bool wanted(double fd, bool dopplerKnown);
  // The timing moved by `shift` samples with this symbol.
  void addShift(int shift) { cumShift_ += shift; }
  // The pilots' SNR the interpolation in frequency is designed for.
  void setPilotSnr(double q) { pilotSnr_ = q; }
  // A symbol's pilots into the ring (interpolated now when the estimate is wanted).
  void enter(const std::complex<double>* cells, int symbolIndex, double fd, bool dopplerKnown);
  // The pilot columns of the target symbol into `p`; false where the estimate is not taken.
  bool target(std::vector<std::complex<double>>& p, double fd, bool dopplerKnown);
  // The time filter designed for the classical spectrum up to `fd`.
  void designTime(double fd);
  // The delay tracker's window (length `t` from `s0`) and its profile, for the estimate's window.
  void placeWindow(double t, double s0, DelayProfileTracker* tracker);
  // The estimate's error after both filters (a share of the channel's power).
  double mmse() const { return ffMmseB_; }
  void measureDelaySpread(const std::complex<double>* cells, int symbolIndex, ChannelStatistics& stats);

 private:
  std::uint8_t type(int symbol, int k) const { return grid_->type(symbol, k); }
  std::complex<double> ref(int symbol, int k) const { return grid_->ref(symbol, k); }
  std::complex<double> rotate(std::complex<double> v, std::int64_t shift, int bin) const {
    return grid_->rotate(v, shift, bin);
  }
  void design(double snr, double t, double s0);
  bool interpolateEntry(std::size_t at);
  double window() const;

  const CellGrid* grid_ = nullptr;
  int k_ = 0, nsym_ = 0, x_ = 0, y_ = 0, a_ = 0, delta_ = 0, n_ = 0;
  double fs_ = 0.0, ts_ = 0.0, alpha1_ = 0.0;
  bool ffOk_ = false;
  int ffHalf_ = 0, ffWrite_ = 0, ffMaxPilots_ = 0;
  std::int64_t ffCount_ = 0, cumShift_ = 0;
  std::vector<std::vector<int>> ffPilots_;  // per symbol of the pattern (index mod y)
  // Weights (y x a x ffMaxPilots_), the interpolated columns and the held pilots per ring slot,
  // and the phase of each carrier distance -(K - 1) .. K - 1 for the window's place.
  std::vector<std::complex<double>> ffW_, ffRing_, ffPilotRing_, ffPhase_;
  std::vector<double> ffWReal_, ffMmseCol_, ffWt_, ffWtPart_;
  std::vector<std::int64_t> ffEntry_, ffFrame_;
  std::vector<int> ffPattern_;  // per ring slot: its symbol's pilot pattern (index mod y)
  // Per ring slot: 0 empty, 1 its pilots held, 2 interpolated to the columns too.
  std::vector<char> ffValid_;
  double ffSnr_ = 0.0, ffT_ = -1.0, ffS0_ = 0.0, ffMmseA_ = 1.0, ffMmseB_ = 1.0, ffFd_ = -1.0, ffNoise_ = -1.0;
  bool ffSolved_ = false;
  double lastT_ = -1.0, lastS0_ = 0.0, pilotSnr_ = 100.0;
  // The estimate's delay window (length -1: none yet).
  double ffWinT_ = -1.0, ffWinS0_ = 0.0;
  ToeplitzSolver ffSolver_{16}, ffTimeSolver_{16};
  std::vector<double> ffR_, ffB_, ffX_;
  // The tracker's averaged delay profile (scratch).
  std::vector<double> profile_;
  // Each symbol's own pilots' correlation one and two pilots apart (magnitudes, averaged).
  double spreadCorr1_ = 0.0, spreadCorr2_ = 0.0;
  std::vector<std::complex<double>> spreadPilots_;
};

}  // namespace drm::rx
