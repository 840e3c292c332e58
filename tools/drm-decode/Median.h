#pragma once
// Median of the per-frame measurements in the decoder tool's summaries.
#include <algorithm>
#include <vector>

namespace drm::tools {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace drm::tools
