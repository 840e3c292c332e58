/*
 * Builds the index tables of the interleaver once, so that the header's templates only have to
 * move elements. blockPermutation runs the recurrence for each part, and the constructor joins the
 * two results and splits them into cycles. Both throw std::invalid_argument on input they cannot
 * use.
 */
#include "drm/rx/BitInterleaver.h"

#include <limits>
#include <stdexcept>

namespace drm::rx {

std::vector<std::int32_t> blockPermutation(std::int32_t x_in, std::int32_t t) {
  if (x_in < 0) throw std::invalid_argument("drm::rx::blockPermutation: x_in < 0");
  std::vector<std::int32_t> pi(static_cast<std::size_t>(x_in));
  if (x_in == 0) return pi;
  std::int64_t s = 1;
  while (s < x_in) s <<= 1;
  // For s = 4 the increment q would be 0 and p would never leave 0, hence the identity.
  if (s < 8) {
    for (std::int32_t i = 0; i < x_in; ++i) pi[static_cast<std::size_t>(i)] = i;
    return pi;
  }
  const std::int64_t q = s / 4 - 1;
  const std::int64_t tt = ((static_cast<std::int64_t>(t) % s) + s) % s;
  std::vector<bool> used(static_cast<std::size_t>(x_in), false);
  used[0] = true;
  std::int64_t p = 0;
  // x_in = 6 and t = 5 give s = 8 and q = 1: p runs 1, 6, 7, 4, 5, 2, 3, and skipping 6 and 7
  // leaves 0, 1, 4, 5, 2, 3.
  for (std::int32_t i = 1; i < x_in; ++i) {
    std::int64_t steps = 0;
    do {
      p = (tt * p + q) % s;
      // More than s steps mean that p is circling among values at or above x_in.
      if (++steps > s) throw std::invalid_argument("drm::rx::blockPermutation: t does not give a permutation");
    } while (p >= x_in);
    if (used[static_cast<std::size_t>(p)])
      throw std::invalid_argument("drm::rx::blockPermutation: t does not give a permutation");
    used[static_cast<std::size_t>(p)] = true;
    pi[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(p);
  }
  return pi;
}

BitInterleaver::BitInterleaver(std::int32_t x1_, std::int32_t x2_, std::int32_t t_) : x1(x1_), x2(x2_), t(t_) {
  if (x1 < 0 || x2 < 0) throw std::invalid_argument("drm::rx::BitInterleaver: negative part size");
  if (static_cast<std::int64_t>(x1) + x2 > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("drm::rx::BitInterleaver: x1 + x2 too large");
  const auto a = blockPermutation(x1, t);
  const auto b = blockPermutation(x2, t);
  permutation.reserve(a.size() + b.size());
  permutation.insert(permutation.end(), a.begin(), a.end());
  for (std::int32_t v : b) permutation.push_back(x1 + v);

  std::vector<bool> visited(permutation.size(), false);
  for (std::size_t i = 0; i < permutation.size(); ++i) {
    if (visited[i]) continue;
    // Fixed points need no move and stay out of the cycle lists.
    if (permutation[i] == static_cast<std::int32_t>(i)) {
      visited[i] = true;
      continue;
    }
    cycleStarts.push_back(static_cast<std::int32_t>(cycleElements.size()));
    std::size_t c = i;
    while (!visited[c]) {
      visited[c] = true;
      cycleElements.push_back(static_cast<std::int32_t>(c));
      c = static_cast<std::size_t>(permutation[c]);
    }
  }
  cycleStarts.push_back(static_cast<std::int32_t>(cycleElements.size()));
}

}  // namespace drm::rx
