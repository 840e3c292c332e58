#pragma once
// Levinson recursion for the small symmetric positive-definite Toeplitz systems of the channel
// estimator's Wiener filters: factor once, then solve any number of right-hand sides.
#include <span>
#include <vector>

namespace drm::rx {

class ToeplitzSolver {
 public:
  explicit ToeplitzSolver(int maxOrder = 16);

  // First row r[0..n-1] of the matrix. False when n is outside 1..maxOrder or the recursion
  // meets a singular step (r0 = 0 or a reflection of magnitude 1).
  bool factor(std::span<const double> r, int n);
  // Solution of the factored system for b[0..n-1] into x[0..n-1].
  bool solve(std::span<const double> b, std::span<double> x) const;
  int order() const { return n_; }

 private:
  int max_;
  int n_ = 0;
  std::vector<double> r_;
  std::vector<double> z_;  // row i holds z_i[0..i], the last column of the order-(i+1) inverse
};

}  // namespace drm::rx
