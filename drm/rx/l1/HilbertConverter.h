#pragma once
// Complex-to-real conversion of the DRM30 input: keeps the positive-frequency half of a
// rotated complex signal and returns its real part, delayed by 50 samples.
#include <array>

namespace drm::rx {

class HilbertConverter {
 public:
  static constexpr int kTaps = 50;     // non-zero taps of the 99-tap quadrature filter
  static constexpr int kLine = 100;    // delay-line length
  static constexpr int kDelay = 50;    // group delay of both branches in samples

  HilbertConverter();

  // One rotated complex sample (i + jq) in, one real sample out.
  double process(double i, double q) {
    w_ = (w_ == 0) ? kLine - 1 : w_ - 1;
    inPhase_[w_] = i;
    inPhase_[w_ + kLine] = i;
    quad_[w_] = q;
    quad_[w_ + kLine] = q;
    // Both lines are stored twice, so the samples 0..99 calls back are contiguous from w_.
    const double* qd = &quad_[w_ + 1];
    double acc = 0.0;
    for (int k = 0; k < kTaps; ++k) acc += coef_[k] * qd[2 * k];
    return 0.5 * (inPhase_[w_ + kDelay] + acc);
  }

  void reset();

  // The full 99-tap quadrature filter (index = delay 1..99 mapped to 0..98, zeros between).
  static std::array<double, 99> fullFilter();

 private:
  std::array<double, kTaps> coef_{};
  std::array<double, 2 * kLine> inPhase_{};
  std::array<double, 2 * kLine> quad_{};
  int w_ = 0;
};

}  // namespace drm::rx
