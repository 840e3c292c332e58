#pragma once
// The interface through which the channel estimator obtains its delay window: fed the
// time-interpolated pilot-column values of each symbol, it answers with the window (length and
// start, in delay bins) that the frequency interpolation is designed for.
#include <complex>

namespace drm::rx {

class DelayProfileTracker {
 public:
  virtual ~DelayProfileTracker() = default;
  // Depth: symbols between the newest demodulated symbol and the one being estimated, plus one.
  virtual void configure(int depth) = 0;
  virtual void update(const std::complex<double>* pilots, int count, int timingShift, double& length,
                      double& start) = 0;
  virtual void frameDone() = 0;
};

}  // namespace drm::rx
