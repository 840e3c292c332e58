#pragma once

// Constants and small numeric helpers the signal code shares. One definition for all: sources that
// compile together in one unity batch would otherwise see several file-local copies of one name.
#include <cmath>
#include <limits>
#include <numbers>

namespace mivo::math {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A figure for the statistics: 0 in place of NaN or infinity.
inline double finiteOr0(double v) { return std::isfinite(v) ? v : 0.0; }

inline bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace mivo::math
