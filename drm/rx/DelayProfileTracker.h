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
  // The averaged power delay profile (linear, one value per delay bin, a whole period of the pilot
  // columns): delay d of the window's coordinates is power[(zero + d) mod n]. Returns n, 0 when the
  // tracker keeps none.
  virtual int delayProfile(double* /*power*/, int /*capacity*/, int& /*zero*/) const { return 0; }
};

}  // namespace drm::rx
