#pragma once

// Constants and small numeric helpers the signal code shares. One definition for all: sources that
// compile together in one unity batch would otherwise see several file-local copies of one name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>

namespace mivo::math {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A figure for the statistics: 0 in place of NaN or infinity.
inline double finiteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

inline bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// The largest |x[i]| of n values, 0 for none; NaN counts as nothing (as a std::max chain from 0).
// In pairs with four running maxima: the chain of std::max stays a scalar loop (the audio meters
// took 1.5 % of a Kuwait decode with it).
inline double peakMagnitude(const double* x, std::size_t n) {
  typedef double Pair __attribute__((vector_size(16)));
  typedef std::uint64_t PairBits __attribute__((vector_size(16)));
  const PairBits magnitude = {0x7fffffffffffffffULL, 0x7fffffffffffffffULL};
  const Pair zero = {0.0, 0.0};
  Pair m[4] = {zero, zero, zero, zero};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 4; ++j) {
      PairBits v;
      std::memcpy(&v, x + i + 2 * j, sizeof v);
      const PairBits bits = v & magnitude;
      Pair a;
      std::memcpy(&a, &bits, sizeof a);
      m[j] = m[j] < a ? a : m[j];
    }
  double peak = 0.0;
  for (const Pair& p : m)
    for (int k = 0; k < 2; ++k) peak = peak < p[k] ? p[k] : peak;
  for (; i < n; ++i) {
    const double a = std::fabs(x[i]);
    peak = peak < a ? a : peak;
  }
  return peak;
}

}  // namespace mivo::math
