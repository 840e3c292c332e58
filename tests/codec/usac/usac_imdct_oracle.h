#pragma once
// Direct-formula oracles of the DCT-IV and the inverse MDCT (O(n^2) sums with exact integer
// reduction of the cosine argument, accumulated in long double).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace usac_imdct_oracle {

// cos(2 pi m / (8n)) for m < 8n: every argument of both transforms is a multiple of pi / (4n).
inline std::vector<long double> CosTable(int n) {
  std::vector<long double> t(8 * static_cast<size_t>(n));
  const long double pi = 3.141592653589793238462643383279502884L;
  for (size_t m = 0; m < t.size(); ++m) t[m] = std::cos(2.0L * pi * static_cast<long double>(m) / (8.0L * n));
  return t;
}

// y[k] = sum_m x[m] cos(pi/n (m + 1/2)(k + 1/2)) = sum cos(2 pi (2m + 1)(2k + 1) / (8n)).
inline std::vector<double> DirectDct4(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  const auto t = CosTable(n);
  std::vector<double> y(x.size());
  for (int k = 0; k < n; ++k) {
    long double s = 0;
    for (int m = 0; m < n; ++m) s += x[static_cast<size_t>(m)] * t[static_cast<size_t>((int64_t{2} * m + 1) * (2 * k + 1) % (8 * n))];
    y[static_cast<size_t>(k)] = static_cast<double>(s);
  }
  return y;
}

// y[j] = (1/n) sum_k x[k] cos(2 pi / (8n) (2j + 1 + n)(2k + 1)), j < 2n.
inline std::vector<double> DirectImdct(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  const auto t = CosTable(n);
  std::vector<double> y(2 * x.size());
  for (int j = 0; j < 2 * n; ++j) {
    long double s = 0;
    for (int k = 0; k < n; ++k) s += x[static_cast<size_t>(k)] * t[static_cast<size_t>((int64_t{2} * j + 1 + n) * (2 * k + 1) % (8 * n))];
    y[static_cast<size_t>(j)] = static_cast<double>(s / n);
  }
  return y;
}

// max |a - b| over max |b| (the first b.size() values of a).
inline double MaxRelativeError(const std::vector<double>& a, const std::vector<double>& b) {
  double err = 0.0;
  double ref = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    err = std::max(err, std::fabs(a[i] - b[i]));
    ref = std::max(ref, std::fabs(b[i]));
  }
  return ref > 0.0 ? err / ref : err;
}

inline std::vector<double> RandomCoefficients(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-32768.0, 32768.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (auto& v : x) v = u(rng);
  return x;
}

}  // namespace usac_imdct_oracle
