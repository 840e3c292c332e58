#pragma once
// The interpolation of the channel estimate across the band: each carrier's estimate a Wiener
// filter over the d nearest pilot columns (never the unused carrier's), designed for a flat delay
// window from the delay-profile tracker or, in mode D, for its averaged profile.
#include <complex>
#include <vector>

#include "drm/rx/DelayProfileTracker.h"
#include "drm/rx/l1/ToeplitzSolver.h"

namespace drm::rx {

class FrequencyInterpolator {
 public:
  // `carriers` carriers, pilot columns every `spacing` carriers (`columns` of them), `taps` columns
  // a filter; each carrier's first column and its offset from it.
  void configure(int carriers, int spacing, int taps, int columns, std::vector<int> first, std::vector<int> offset);
  // Each of `k` carriers' window: its first of the `d` columns it takes (of `a`, every `x`
  // carriers; never the `unused` carrier's, -1: none) and its offset from that column's carrier.
  // False where the columns cannot give every carrier a window.
  static bool windows(int k, int x, int d, int a, int unused, std::vector<int>& first, std::vector<int>& offset);
  void reset();
  // The filter for the pilots' SNR `snr` and the delay window of length `t` from `s0` (in
  // carriers' periods), or with `profile` for the tracker's averaged profile at `profileSnr`.
  void design(bool profile, double profileSnr, double snr, double t, double s0, DelayProfileTracker* tracker);
  // The pilot columns `p` interpolated to every carrier into `hEst`.
  void interpolate(const std::vector<std::complex<double>>& p, std::vector<std::complex<double>>& hEst) const;

 private:
  void designFrequencyFilter(double snr, double t, double s0);
  bool designProfileFilter(double snr, double s0, DelayProfileTracker& tracker);

  int k_ = 0, x_ = 0, d_ = 0, h_ = 0, a_ = 0;
  std::vector<int> winFirst_, winOffset_;
  std::vector<std::complex<double>> wf_;  // H x D
  // The design's parts: the solutions (H x D, before the phases), the correlation at each
  // distance 0 .. H - 1 and the phase at each distance -(H - 1) .. H - 1.
  std::vector<double> wfSolution_, rhoTable_;
  std::vector<std::complex<double>> phaseTable_;
  bool wfValid_ = false;
  double wfSnr_ = 0.0, wfT_ = 0.0, wfS0_ = 0.0;
  // The profile design's scratch: the profile, its weights over the period, the correlation at
  // each carrier distance -(H - 1) .. H - 1, and the system's matrix and right-hand side.
  std::vector<double> profile_, profileWork_, profileWeights_;
  std::vector<std::complex<double>> profileCorr_, profileMatrix_, profileRhs_;
  // The last profile design: its normalised weights, SNR and window start; the span's roots.
  std::vector<double> profileDesigned_;
  std::vector<std::complex<double>> profileRoots_;
  double profileSnr_ = 0.0;
  int profileFirst_ = 0;
  bool profileValid_ = false;
  ToeplitzSolver solver_{16};
  std::vector<double> scratchR_, scratchB_, scratchX_;
};

}  // namespace drm::rx
