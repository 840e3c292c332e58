#pragma once
// Interleaver permutations of DRM multilevel coding (ETSI ES 201 980): the permutation rule that
// bit and cell interleaving share, and the two-part bit interleaver of one coding level, applied
// in place along the permutation's cycles.
#include <cstdint>
#include <span>
#include <vector>

namespace drm::rx {

// Pi(0) = 0, Pi(i) = (t * Pi(i-1) + q) mod s, skipping values >= x_in; s the smallest power of
// two >= x_in, q = s/4 - 1. Lengths 1..4 give the identity; 0 gives an empty vector.
// Throws std::invalid_argument for x_in < 0 ("drm::rx::blockPermutation: x_in < 0") and when t
// does not give a permutation ("drm::rx::blockPermutation: t does not give a permutation").
// Bit interleavers use t = 13 and 21, the MSC cell interleaver t = 5.
std::vector<std::int32_t> blockPermutation(std::int32_t x_in, std::int32_t t);

class BitInterleaver {
 public:
  // Part A (x1 bits) and part B (x2 bits) are permuted separately with the same t.
  // Throws std::invalid_argument for negative sizes or x1 + x2 above 2^31 - 1.
  BitInterleaver(std::int32_t x1, std::int32_t x2, std::int32_t t);

  std::int32_t x1 = 0;
  std::int32_t x2 = 0;
  std::int32_t t = 0;
  // permutation[i] = source index of output i: interleaved v[i] = u[permutation[i]].
  std::vector<std::int32_t> permutation;
  // Cycles of more than one element, each from its smallest index c0: c0, P[c0], P[P[c0]], ...
  std::vector<std::int32_t> cycleElements;
  // Offset of each cycle in cycleElements, then cycleElements.size().
  std::vector<std::int32_t> cycleStarts;

  // In place, no second buffer. `data` must hold x1 + x2 elements (checked: a shorter span is
  // left untouched and false returned).
  template <typename T>
  bool interleave(std::span<T> data) const {  // v[i] = u[permutation[i]]
    if (data.size() < permutation.size()) return false;
    for (std::size_t c = 0; c + 1 < cycleStarts.size(); ++c) {
      const std::int32_t* e = cycleElements.data() + cycleStarts[c];
      const std::int32_t len = cycleStarts[c + 1] - cycleStarts[c];
      T saved = data[static_cast<std::size_t>(e[0])];
      for (std::int32_t j = 0; j + 1 < len; ++j)
        data[static_cast<std::size_t>(e[j])] = data[static_cast<std::size_t>(e[j + 1])];
      data[static_cast<std::size_t>(e[len - 1])] = saved;
    }
    return true;
  }

  template <typename T>
  bool deinterleave(std::span<T> data) const {  // v[permutation[i]] = u[i]
    if (data.size() < permutation.size()) return false;
    for (std::size_t c = 0; c + 1 < cycleStarts.size(); ++c) {
      const std::int32_t* e = cycleElements.data() + cycleStarts[c];
      const std::int32_t len = cycleStarts[c + 1] - cycleStarts[c];
      T saved = data[static_cast<std::size_t>(e[len - 1])];
      for (std::int32_t j = len - 1; j > 0; --j)
        data[static_cast<std::size_t>(e[j])] = data[static_cast<std::size_t>(e[j - 1])];
      data[static_cast<std::size_t>(e[0])] = saved;
    }
    return true;
  }
};

}  // namespace drm::rx
