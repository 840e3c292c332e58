#pragma once
// Median of the per-frame measurements in the decoder tool's summaries.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace drm::tools {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The median as a JSON number with two decimals, or null without measurements.
inline std::string MedianJson(const std::vector<double>& v) {
  if (v.empty()) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", Median(v));
  return buf;
}

}  // namespace drm::tools
