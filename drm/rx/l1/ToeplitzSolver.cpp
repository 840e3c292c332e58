#include "drm/rx/l1/ToeplitzSolver.h"

#include <cmath>

namespace drm::rx {

ToeplitzSolver::ToeplitzSolver(int maxOrder)
    : max_(maxOrder < 1 ? 1 : maxOrder),
      r_(static_cast<std::size_t>(max_), 0.0),
      z_(static_cast<std::size_t>(max_) * static_cast<std::size_t>(max_), 0.0) {}

bool ToeplitzSolver::factor(std::span<const double> r, int n) {
  n_ = 0;
  if (n < 1 || n > max_ || r.size() < static_cast<std::size_t>(n) || r[0] == 0.0) return false;
  for (int i = 0; i < n; ++i) r_[i] = r[i];
  const std::size_t m = static_cast<std::size_t>(max_);
  z_[0] = 1.0 / r_[0];
  for (int i = 1; i < n; ++i) {
    const double* prev = &z_[(i - 1) * m];
    double* cur = &z_[i * m];
    double a = 0.0;
    for (int j = 0; j < i; ++j) a += prev[j] * r_[j + 1];
    const double den = 1.0 - a * a;
    if (den == 0.0 || !std::isfinite(den)) return false;
    for (int k = 0; k <= i; ++k) {
      const double left = k >= 1 ? prev[k - 1] : 0.0;
      const int mirror = i - 1 - k;
      const double right = mirror >= 0 ? prev[mirror] : 0.0;
      cur[k] = (left - a * right) / den;
    }
  }
  n_ = n;
  return true;
}

bool ToeplitzSolver::solve(std::span<const double> b, std::span<double> x) const {
  const int n = n_;
  if (n < 1 || b.size() < static_cast<std::size_t>(n) || x.size() < static_cast<std::size_t>(n)) return false;
  const std::size_t m = static_cast<std::size_t>(max_);
  x[0] = b[0] * z_[0];
  for (int i = 1; i < n; ++i) {
    double d = b[i];
    for (int j = 0; j < i; ++j) d -= x[j] * r_[i - j];
    x[i] = 0.0;
    const double* z = &z_[i * m];
    for (int k = 0; k <= i; ++k) x[k] += d * z[k];
  }
  return true;
}

}  // namespace drm::rx
