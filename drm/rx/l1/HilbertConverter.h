#pragma once
// Complex-to-real conversion of the DRM30 input: keeps the positive-frequency half of a
// rotated complex signal and returns its real part, delayed by 50 samples.
#include <array>
#include <cstring>

namespace drm::rx {

class HilbertConverter {
 public:
  static constexpr int kTaps = 50;     // non-zero taps of the 99-tap quadrature filter
  static constexpr int kLine = 100;    // delay-line length
  static constexpr int kDelay = 50;    // group delay of both branches in samples

  HilbertConverter();

  // One rotated complex sample (i + jq) in, one real sample out.
  double process(double i, double q) {
    // The quadrature taps sit at odd delays only, so the samples are kept in two lines by the
    // parity of their time: the taps then read the other line's samples one after another, and
    // the in-phase branch (delay 50, even) reads this line's.
    const int p = parity_;
    parity_ ^= 1;
    int& w = w_[p];
    w = (w == 0) ? kHalfLine - 1 : w - 1;
    inPhase_[p][w] = inPhase_[p][w + kHalfLine] = i;
    quad_[p][w] = quad_[p][w + kHalfLine] = q;
    // Both lines are stored twice, so the newest 50 of the other line are contiguous from its
    // last write position: delays 1, 3, ..., 99.
    const double* qd = &quad_[p ^ 1][w_[p ^ 1]];
    // Four partial sums run side by side; each is a plain double sum.
    Pair a = {}, b = {}, c = {}, d = {};
    for (int k = 0; k + 8 <= kTaps; k += 8) {
      a += Load(qd + k) * Load(coef_.data() + k);
      b += Load(qd + k + 2) * Load(coef_.data() + k + 2);
      c += Load(qd + k + 4) * Load(coef_.data() + k + 4);
      d += Load(qd + k + 6) * Load(coef_.data() + k + 6);
    }
    a += Load(qd + kTaps - 2) * Load(coef_.data() + kTaps - 2);
    const Pair sum = (a + b) + (c + d);
    return 0.5 * (inPhase_[p][w + kDelay / 2] + (sum[0] + sum[1]));
  }

  void reset();

  // The full 99-tap quadrature filter (index = delay 1..99 mapped to 0..98, zeros between).
  static std::array<double, 99> fullFilter();

 private:
  typedef double Pair __attribute__((vector_size(16)));
  static Pair Load(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static constexpr int kHalfLine = kLine / 2;  // samples of one parity
  static_assert(kTaps % 8 == 2 && kTaps == kHalfLine && kDelay % 2 == 0);

  std::array<double, kTaps> coef_{};
  double inPhase_[2][2 * kHalfLine] = {};
  double quad_[2][2 * kHalfLine] = {};
  int w_[2] = {0, 0};
  int parity_ = 0;
};

}  // namespace drm::rx
