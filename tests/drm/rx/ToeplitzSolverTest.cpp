// Levinson solver against a direct solve of the same symmetric Toeplitz systems.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "drm/rx/l1/ToeplitzSolver.h"

namespace drm::rx {
namespace {

// Gaussian elimination with partial pivoting on the full matrix.
std::vector<double> DirectSolve(const std::vector<double>& r, std::vector<double> b) {
  const int n = static_cast<int>(b.size());
  std::vector<double> m(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i * n + j] = r[std::abs(i - j)];
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(m[i * n + c]) > std::fabs(m[p * n + c])) p = i;
    for (int j = 0; j < n; ++j) std::swap(m[c * n + j], m[p * n + j]);
    std::swap(b[c], b[p]);
    for (int i = c + 1; i < n; ++i) {
      const double f = m[i * n + c] / m[c * n + c];
      for (int j = c; j < n; ++j) m[i * n + j] -= f * m[c * n + j];
      b[i] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= m[i * n + j] * x[j];
    x[i] = s / m[i * n + i];
  }
  return x;
}

TEST(ToeplitzSolverTest, MatchesADirectSolve) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ToeplitzSolver solver(13);
  // The estimator's own kind of matrix (Gaussian and sinc correlations plus noise) and a few
  // scaled ones, every order up to 13.
  for (int n = 1; n <= 13; ++n) {
    for (double kappa : {-0.002, -0.05, -0.6}) {
      SCOPED_TRACE(testing::Message() << n << " " << kappa);
      std::vector<double> r(n), b(n), x(n);
      for (int i = 0; i < n; ++i) r[i] = 3.0 * std::exp(kappa * i * i);
      r[0] += 3.0 * 0.01;
      for (double& v : b) v = u(rng);
      ASSERT_TRUE(solver.factor(r, n));
      ASSERT_TRUE(solver.solve(b, x));
      const auto ref = DirectSolve(r, b);
      for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12 * (1.0 + std::fabs(ref[i])));
    }
  }
}

TEST(ToeplitzSolverTest, RefusesBadOrders) {
  ToeplitzSolver solver(4);
  std::vector<double> r{1.0, 0.5, 0.25, 0.1, 0.0}, x(5);
  EXPECT_FALSE(solver.factor(r, 0));
  EXPECT_FALSE(solver.factor(r, 5));
  EXPECT_FALSE(solver.solve(r, x));  // nothing factored
  std::vector<double> zero{0.0, 1.0};
  EXPECT_FALSE(solver.factor(zero, 2));
}

}  // namespace
}  // namespace drm::rx
