#pragma once
// Removes a DC offset (LO leakage, ADC offset) from complex baseband without touching a wanted
// carrier that sits at or near 0 Hz.
//
// A plain running mean cannot tell the two apart: a carrier tuned within a few hertz of 0 Hz
// *is* DC over any short average, and subtracting it wipes out the station. An FM signal has a
// constant envelope, so its samples lie on a circle around the true origin; a DC offset moves
// the centre of that circle, a carrier at 0 Hz does not. The remover fits the circle (algebraic least squares on
// running moments) and subtracts its centre, and only while the fit is well conditioned and
// the centre stays small against the radius; otherwise it subtracts nothing.
//
// Per-sample moments, one solve per fixed segment of samples: the output does not depend on how
// the stream is split into blocks.
#include <span>

namespace mivo::dsp {

class IqDcRemover {
 public:
  // Throws std::invalid_argument ("IqDcRemover: ...") for fs <= 0.
  explicit IqDcRemover(double fs);

  // Removes the estimated offset from separate I and Q arrays in place (equal lengths).
  void Process(std::span<float> i, std::span<float> q);

  float offsetI() const { return appliedI_; }
  float offsetQ() const { return appliedQ_; }

 private:
  void Solve();

  double alpha_;        // moment smoothing per sample
  float follow_;        // per-sample step of the applied offset towards the estimate
  int segment_;         // samples between solves
  int segPos_ = 0;
  // Running means of x, y, x^2, y^2, xy, z, zx, zy with z = x^2 + y^2.
  double weight_ = 0;
  double mx_ = 0, my_ = 0, mxx_ = 0, myy_ = 0, mxy_ = 0, mz_ = 0, mzx_ = 0, mzy_ = 0;
  float targetI_ = 0.0f, targetQ_ = 0.0f;
  float appliedI_ = 0.0f, appliedQ_ = 0.0f;
};

}  // namespace mivo::dsp
