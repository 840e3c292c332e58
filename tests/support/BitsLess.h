#pragma once
// Orders byte vectors (blocks of bits, one per byte, or bytes) for std::set and std::map keys.
// std::less on std::vector<std::uint8_t> inlines a memcmp whose length GCC 12 at -O3 cannot bound
// and reports as an overread (-Wstringop-overread, a false positive); comparing element by element
// orders the same way without it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivo::test {

struct BitsLess {
  bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
  }
};

}  // namespace mivo::test
