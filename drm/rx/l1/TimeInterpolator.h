#pragma once
// The interpolation of the channel estimate in time. Each pilot column's gain pilots of the last
// c_ pilot periods (history_, newest first, each turned to the timing of the symbol the estimate
// is for) are filtered to that symbol, delta_ symbols back, by a Wiener filter designed for the
// Doppler spectrum read (classical, J0(2 pi fd tau), or Gaussian); on the way each new pilot's
// correlation with the same carrier's earlier ones goes to the Doppler tracker.
#include <complex>
#include <cstdint>
#include <vector>

#include "drm/rx/l1/CellGrid.h"
#include "drm/rx/l1/DopplerTracker.h"
#include "drm/rx/l1/ToeplitzSolver.h"

namespace drm::rx {

class TimeInterpolator {
 public:
  struct Options {
    // The pilots with the symbol's common phase put back (see updateTimeDirection).
    bool undoCommonPhase = false;
    // The classical spectrum where the design is not told it is the Gaussian one.
    bool classicalDoppler = false;
    // The weights held to a sum of one where the design's width (classical terms) lies below this
    // (0: never; see capWeightSum).
    double capSumBelowHz = 0.0;
  };
  // `columns` pilot columns every `spacing` carriers, pilots every `spacingSymbols` symbols (the
  // first in symbol `firstGainSymbol` of a frame), `taps` pilots a filter, `lags` lags for the
  // Doppler, the estimate `latency` symbols back.
  void configure(const CellGrid& grid, int columns, int spacing, int spacingSymbols, int taps, int lags, int latency,
                 int firstGainSymbol, double symbolSeconds, const Options& options);
  // The filter designed now is the one a restart goes back to.
  void keepInitial();
  void reset();
  // One symbol's pilots into the history (`phase`: the common phase put back, `held`: the phase the
  // common phase's trend keeps out of them), their products into `doppler`, and the pilot
  // columns interpolated to the target symbol into `p`.
  void updateTimeDirection(const std::complex<double>* cells, int symbolIndex, int shift, double phase, double held,
                           DopplerTracker& doppler, std::vector<std::complex<double>>& p);
  // The filter for the pilots' SNR `snr` and the Doppler `f` (the classical spectrum's largest
  // frequency, or with `gaussian` the Gaussian's sigma).
  void designTimeFilter(double snr, double f, bool gaussian);
  // The estimate's error (a share of the channel's power), no more than the pilots' noise 1 / q.
  double mmse() const { return mmseT_; }
  void limitMmse(double q);
  // Scales `n` weights down to a sum of one where they sum above it.
  static void capWeightSum(double* w, int n);

 private:
  std::complex<double> rotate(std::complex<double> v, std::int64_t shift, int bin) const {
    return grid_->rotate(v, shift, bin);
  }
  std::uint8_t type(int symbol, int k) const { return grid_->type(symbol, k); }
  std::complex<double> ref(int symbol, int k) const { return grid_->ref(symbol, k); }

  const CellGrid* grid_ = nullptr;
  Options cfg_{};
  int a_ = 0, x_ = 0, y_ = 0, c_ = 0, lags_ = 0, delta_ = 0, sg_ = 0;
  double ts_ = 0.0;
  std::vector<std::complex<double>> history_;  // A x C, newest first
  std::vector<std::int64_t> ageShift_;         // y*C ages
  std::vector<double> heldPhase_;              // y*C ages: the phase the trend held out
  std::vector<double> wt_;                     // y x C
  double mmseT_ = 0.0;
  // The design a restart starts from.
  std::vector<double> initialWt_;
  double initialMmse_ = 0.0;
  ToeplitzSolver solver_{16};
  std::vector<double> scratchR_, scratchB_, scratchX_;
};

}  // namespace drm::rx
