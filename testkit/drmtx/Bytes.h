#pragma once
// Byte strings of the test transmitter's writers.
#include <cstdint>
#include <vector>

namespace drm::testtx {

// Appends `more` to the end of `to`.
inline void AppendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace drm::testtx
