#include "drm/rx/ViterbiDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace drm::rx {
namespace {

// T(j): output triple from state j (j < 32) with input 0. From state j + 32 with input 0, and
// from state j with input 1, the triple is T(j) ^ 7 (all three generators tap D^0 and D^6).
constexpr std::array<std::uint8_t, 32> MakeButterflyTable() {
  std::array<std::uint8_t, 32> t{};
  constexpr std::uint32_t gens[3] = {0133, 0171, 0145};
  for (std::uint32_t j = 0; j < 32; ++j) {
    const std::uint32_t idx = j << 1;  // input 0 at D^0, state bits at D^1..D^6
    std::uint8_t o = 0;
    for (int g = 0; g < 3; ++g) {
      std::uint32_t acc = 0;
      for (int k = 0; k <= 6; ++k)
        if ((gens[g] >> (6 - k)) & 1u) acc ^= (idx >> k) & 1u;
      o |= static_cast<std::uint8_t>(acc << g);
    }
    t[j] = o;
  }
  return t;
}

constexpr std::array<std::uint8_t, 32> kT = MakeButterflyTable();

}  // namespace

bool ViterbiDecoder::reserve(std::size_t steps) {
  if (decisions.size() >= steps) return true;
  try {
    decisions.resize(steps);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool ViterbiDecoder::decode(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft,
                            std::size_t softCount, std::uint8_t* out) {
  const std::size_t n = pattern.masks.size();
  const std::size_t info = n >= 6 ? n - 6 : 0;
  if (n != info + 6) return false;
  if (softCount > 0 && soft == nullptr) return false;
  if (info > 0 && out == nullptr) return false;
  const std::uint8_t forbidden = sixOutputs ? 0xC0 : 0xF0;
  std::uint64_t total = 0;
  for (std::uint8_t m : pattern.masks) {
    if (m & forbidden) return false;
    total += static_cast<std::uint64_t>(__builtin_popcount(m));
  }
  if (total != softCount) return false;
  if (!reserve(n)) return false;
  if (sixOutputs) {
    run<true>(pattern, soft, info, out);
  } else {
    run<false>(pattern, soft, info, out);
  }
  return true;
}

template <bool kSix>
void ViterbiDecoder::run(const PuncturingPattern& pattern, const SoftPair* soft, std::size_t info,
                         std::uint8_t* out) {
  using Sum = std::conditional_t<kSix, float, double>;
  const std::size_t n = pattern.masks.size();
  alignas(32) float metric[64];
  alignas(32) float next[64];
  // Unreachable states start far above state 0; renormalisation keeps them there until the
  // trellis has filled.
  const float far = kSix ? 1e18f : 1e10f;
  metric[0] = 0.0f;
  for (int s = 1; s < 64; ++s) metric[s] = far;

  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t mask = pattern.masks[k];
    // Branch metric of each of the eight output triples.
    Sum bm[8] = {};
    for (int m = 0; m < (kSix ? 6 : 4); ++m) {
      if (!((mask >> m) & 1u)) continue;
      const SoftPair p = *soft++;
      // A non-finite cost would poison every path metric: it carries no information.
      const bool finite = std::isfinite(p.cost0) && std::isfinite(p.cost1);
      // Clamped so that single-precision sums and metrics stay finite.
      const Sum c0 = finite ? static_cast<Sum>(std::clamp(p.cost0, -1e30, 1e30)) : Sum(0);
      const Sum c1 = finite ? static_cast<Sum>(std::clamp(p.cost1, -1e30, 1e30)) : Sum(0);
      const int bit = m % 3;
      for (int o = 0; o < 8; ++o) bm[o] += ((o >> bit) & 1) ? c1 : c0;
    }
    float bmf[8];
    for (int o = 0; o < 8; ++o) bmf[o] = static_cast<float>(bm[o]);

    std::uint64_t dec = 0;
    float lowest = 3.0e38f;
    for (int j = 0; j < 32; ++j) {
      const float b0 = bmf[kT[static_cast<std::size_t>(j)]];
      const float b1 = bmf[kT[static_cast<std::size_t>(j)] ^ 7];
      const float a0 = metric[j] + b0;       // j -> 2j
      const float c0 = metric[j + 32] + b1;  // j+32 -> 2j
      const float a1 = metric[j] + b1;       // j -> 2j+1
      const float c1 = metric[j + 32] + b0;  // j+32 -> 2j+1
      // Ties go to the predecessor j + 32.
      const bool d0 = c0 <= a0;
      const bool d1 = c1 <= a1;
      next[2 * j] = d0 ? c0 : a0;
      next[2 * j + 1] = d1 ? c1 : a1;
      dec |= (static_cast<std::uint64_t>(d0) << (2 * j)) | (static_cast<std::uint64_t>(d1) << (2 * j + 1));
      lowest = std::min(lowest, std::min(next[2 * j], next[2 * j + 1]));
    }
    for (int s = 0; s < 64; ++s) metric[s] = next[s] - lowest;
    decisions[k] = dec;
  }

  std::uint32_t state = 0;
  for (std::size_t k = n; k-- > 0;) {
    if (k < info) out[k] = static_cast<std::uint8_t>(state & 1u);
    const std::uint32_t d = static_cast<std::uint32_t>((decisions[k] >> state) & 1u);
    state = (state >> 1) | (d << 5);
  }
}

template void ViterbiDecoder::run<true>(const PuncturingPattern&, const SoftPair*, std::size_t, std::uint8_t*);
template void ViterbiDecoder::run<false>(const PuncturingPattern&, const SoftPair*, std::size_t, std::uint8_t*);

}  // namespace drm::rx
