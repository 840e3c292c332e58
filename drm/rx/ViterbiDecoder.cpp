#include "drm/rx/ViterbiDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/SimdClones.h"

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

// Unreachable states start far above state 0; renormalisation keeps them there until the trellis
// has filled.
template <bool kSix>
constexpr float kFar = kSix ? 1e18f : 1e10f;

// The costs of one transmitted bit: a non-finite cost would poison every path metric, so such a
// pair carries no information (0, 0); clamped so that single-precision sums and metrics stay
// finite.
template <typename Sum>
inline void Costs(const SoftPair& p, Sum& c0, Sum& c1) {
  const bool finite = std::isfinite(p.cost0) && std::isfinite(p.cost1);
  c0 = finite ? static_cast<Sum>(std::clamp(p.cost0, -1e30, 1e30)) : Sum(0);
  c1 = finite ? static_cast<Sum>(std::clamp(p.cost1, -1e30, 1e30)) : Sum(0);
}

// Branch metric of each of the eight output triples for one trellis step; advances `soft` past
// the step's transmitted bits.
template <bool kSix>
inline void BranchMetrics(std::uint8_t mask, const SoftPair*& soft, float* bmf) {
  using Sum = std::conditional_t<kSix, float, double>;
  Sum bm[8] = {};
  for (int m = 0; m < (kSix ? 6 : 4); ++m) {
    if (!((mask >> m) & 1u)) continue;
    Sum c0, c1;
    Costs(*soft++, c0, c1);
    const int bit = m % 3;
    for (int o = 0; o < 8; ++o) bm[o] += ((o >> bit) & 1) ? c1 : c0;
  }
  for (int o = 0; o < 8; ++o) bmf[o] = static_cast<float>(bm[o]);
}

// The path's branch metric and that of the complementary triple, summed as BranchMetrics sums
// them (in the same order and precision; Costs changes no pair that passes the checks here).
// One trellis step of that: the code bits of the step's `mm` outputs, each strictly cheaper than
// its complement, and their sum strictly below the complementary one. Moves soft and code on.
template <bool kSix>
bool StepStrictlyCheapest(unsigned mm, const SoftPair*& soft, const std::uint8_t*& code) {
  using Sum = std::conditional_t<kSix, float, double>;
  Sum own = 0, other = 0;
  for (; mm != 0; mm &= mm - 1, ++soft, ++code) {
    const bool one = (*code & 1u) != 0;
    const double mine = one ? soft->cost1 : soft->cost0;
    const double theirs = one ? soft->cost0 : soft->cost1;
    if (!(mine >= 0.0 && mine < theirs && theirs <= 1e30)) return false;
    own += static_cast<Sum>(mine);
    other += static_cast<Sum>(theirs);
  }
  return static_cast<float>(own) < static_cast<float>(other);
}

template <bool kSix>
bool StrictlyCheapest(const std::uint8_t* masks, std::size_t n, const SoftPair* soft, const std::uint8_t* code) {
  for (std::size_t k = 0; k < n; ++k) {
    if (masks[k] == 0 || !StepStrictlyCheapest<kSix>(masks[k], soft, code)) return false;
  }
  return true;
}

template <bool kSix>
void ForwardScalar(const std::uint8_t* masks, std::size_t n, const SoftPair* soft, std::uint64_t* decisions) {
  alignas(32) float metric[64];
  alignas(32) float next[64];
  metric[0] = 0.0f;
  for (int s = 1; s < 64; ++s) metric[s] = kFar<kSix>;
  for (std::size_t k = 0; k < n; ++k) {
    float bmf[8];
    BranchMetrics<kSix>(masks[k], soft, bmf);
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
}

#if defined(__x86_64__)
// The same steps four states to a register. Path metrics differ from the plain loop at most in
// the sign of a zero, which no comparison sees: the decisions are the same bits.
template <bool kSix>
void ForwardSse2(const std::uint8_t* masks, std::size_t n, const SoftPair* soft, std::uint64_t* decisions) {
  __m128 m[16];
  m[0] = _mm_setr_ps(0.0f, kFar<kSix>, kFar<kSix>, kFar<kSix>);
  for (int s = 1; s < 16; ++s) m[s] = _mm_set1_ps(kFar<kSix>);
  for (std::size_t k = 0; k < n; ++k) {
    float bmf[8];
    BranchMetrics<kSix>(masks[k], soft, bmf);
    alignas(16) float b0[32];
    alignas(16) float b1[32];
    for (int j = 0; j < 32; ++j) {
      b0[j] = bmf[kT[static_cast<std::size_t>(j)]];
      b1[j] = bmf[kT[static_cast<std::size_t>(j)] ^ 7];
    }
    __m128 nx[16];
    __m128 lowest = _mm_set1_ps(3.0e38f);
    std::uint64_t dec = 0;
    for (int g = 0; g < 8; ++g) {  // states j = 4g .. 4g + 3 and j + 32
      const __m128 B0 = _mm_load_ps(b0 + 4 * g), B1 = _mm_load_ps(b1 + 4 * g);
      const __m128 a0 = _mm_add_ps(m[g], B0), c0 = _mm_add_ps(m[g + 8], B1);
      const __m128 a1 = _mm_add_ps(m[g], B1), c1 = _mm_add_ps(m[g + 8], B0);
      const __m128 d0 = _mm_cmple_ps(c0, a0), d1 = _mm_cmple_ps(c1, a1);
      const __m128 n0 = _mm_or_ps(_mm_and_ps(d0, c0), _mm_andnot_ps(d0, a0));
      const __m128 n1 = _mm_or_ps(_mm_and_ps(d1, c1), _mm_andnot_ps(d1, a1));
      nx[2 * g] = _mm_unpacklo_ps(n0, n1);  // states 8g .. 8g + 3
      nx[2 * g + 1] = _mm_unpackhi_ps(n0, n1);
      dec |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_unpacklo_ps(d0, d1))) << (8 * g);
      dec |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_unpackhi_ps(d0, d1))) << (8 * g + 4);
      lowest = _mm_min_ps(lowest, _mm_min_ps(n0, n1));
    }
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(1, 0, 3, 2)));
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(2, 3, 0, 1)));
    for (int s = 0; s < 16; ++s) m[s] = _mm_sub_ps(nx[s], lowest);
    decisions[k] = dec;
  }
}

// BranchMetrics with the eight triples in the lanes of a register: each transmitted bit adds its
// cost of 1 to the lanes whose triple has that output set and its cost of 0 to the others, in the
// same order and precision as the plain loop.
template <bool kSix>
__attribute__((target("avx2"))) inline __m256 BranchMetricsAvx2(std::uint8_t mask, const SoftPair*& soft,
                                                                 const __m256d* selLo, const __m256d* selHi,
                                                                 const __m256* sel) {
  if constexpr (kSix) {
    __m256 bm = _mm256_setzero_ps();
    for (unsigned mm = mask; mm != 0; mm &= mm - 1) {
      const int m = __builtin_ctz(mm);
      float c0, c1;
      Costs(*soft++, c0, c1);
      bm = _mm256_add_ps(bm, _mm256_blendv_ps(_mm256_set1_ps(c0), _mm256_set1_ps(c1), sel[m % 3]));
    }
    return bm;
  } else {
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    for (unsigned mm = mask; mm != 0; mm &= mm - 1) {
      const int m = __builtin_ctz(mm);
      double c0, c1;
      Costs(*soft++, c0, c1);
      const __m256d v0 = _mm256_set1_pd(c0), v1 = _mm256_set1_pd(c1);
      lo = _mm256_add_pd(lo, _mm256_blendv_pd(v0, v1, selLo[m % 3]));
      hi = _mm256_add_pd(hi, _mm256_blendv_pd(v0, v1, selHi[m % 3]));
    }
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
  }
}

// Eight states to a register; the branch metrics of a block of eight butterflies come from one
// permutation of the eight triple metrics.
template <bool kSix>
__attribute__((target("avx2"))) void ForwardAvx2(const std::uint8_t* masks, std::size_t n, const SoftPair* soft,
                                                  std::uint64_t* decisions) {
  __m256 m[8];
  m[0] = _mm256_setr_ps(0.0f, kFar<kSix>, kFar<kSix>, kFar<kSix>, kFar<kSix>, kFar<kSix>, kFar<kSix>, kFar<kSix>);
  for (int s = 1; s < 8; ++s) m[s] = _mm256_set1_ps(kFar<kSix>);
  __m256i t0[4], t1[4];
  for (int b = 0; b < 4; ++b) {
    alignas(32) std::int32_t i0[8], i1[8];
    for (int l = 0; l < 8; ++l) {
      i0[l] = kT[static_cast<std::size_t>(8 * b + l)];
      i1[l] = i0[l] ^ 7;
    }
    t0[b] = _mm256_load_si256(reinterpret_cast<const __m256i*>(i0));
    t1[b] = _mm256_load_si256(reinterpret_cast<const __m256i*>(i1));
  }
  __m256 sel[3];
  __m256d selLo[3], selHi[3];
  for (int b = 0; b < 3; ++b) {
    alignas(32) std::int32_t f[8];
    alignas(32) std::int64_t d[8];
    for (int o = 0; o < 8; ++o) d[o] = f[o] = ((o >> b) & 1) ? -1 : 0;
    sel[b] = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(f)));
    selLo[b] = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(d)));
    selHi[b] = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(d + 4)));
  }
  for (std::size_t k = 0; k < n; ++k) {
    const __m256 bm = BranchMetricsAvx2<kSix>(masks[k], soft, selLo, selHi, sel);
    __m256 nx[8];
    __m256 lowest = _mm256_set1_ps(3.0e38f);
    std::uint64_t dec = 0;
    for (int b = 0; b < 4; ++b) {  // states j = 8b .. 8b + 7 and j + 32
      const __m256 B0 = _mm256_permutevar8x32_ps(bm, t0[b]), B1 = _mm256_permutevar8x32_ps(bm, t1[b]);
      const __m256 a0 = _mm256_add_ps(m[b], B0), c0 = _mm256_add_ps(m[b + 4], B1);
      const __m256 a1 = _mm256_add_ps(m[b], B1), c1 = _mm256_add_ps(m[b + 4], B0);
      const __m256 d0 = _mm256_cmp_ps(c0, a0, _CMP_LE_OQ), d1 = _mm256_cmp_ps(c1, a1, _CMP_LE_OQ);
      const __m256 n0 = _mm256_blendv_ps(a0, c0, d0), n1 = _mm256_blendv_ps(a1, c1, d1);
      const __m256 lo = _mm256_unpacklo_ps(n0, n1), hi = _mm256_unpackhi_ps(n0, n1);
      nx[2 * b] = _mm256_permute2f128_ps(lo, hi, 0x20);  // states 16b .. 16b + 7
      nx[2 * b + 1] = _mm256_permute2f128_ps(lo, hi, 0x31);
      const __m256 dlo = _mm256_unpacklo_ps(d0, d1), dhi = _mm256_unpackhi_ps(d0, d1);
      dec |= static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_permute2f128_ps(dlo, dhi, 0x20))) << (16 * b);
      dec |= static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_permute2f128_ps(dlo, dhi, 0x31))) << (16 * b + 8);
      lowest = _mm256_min_ps(lowest, _mm256_min_ps(n0, n1));
    }
    lowest = _mm256_min_ps(lowest, _mm256_permute2f128_ps(lowest, lowest, 0x01));
    lowest = _mm256_min_ps(lowest, _mm256_shuffle_ps(lowest, lowest, _MM_SHUFFLE(1, 0, 3, 2)));
    lowest = _mm256_min_ps(lowest, _mm256_shuffle_ps(lowest, lowest, _MM_SHUFFLE(2, 3, 0, 1)));
    for (int s = 0; s < 8; ++s) m[s] = _mm256_sub_ps(nx[s], lowest);
    decisions[k] = dec;
  }
}

#endif

}  // namespace

bool ViterbiDecoder::kernelAvailable(Kernel k) {
  switch (k) {
    case Kernel::kAuto:
    case Kernel::kScalar: return true;
#if defined(__x86_64__)
    case Kernel::kSse2: return true;
    case Kernel::kAvx2: return mivo::HasAvx2();
#else
    case Kernel::kSse2:
    case Kernel::kAvx2: return false;
#endif
  }
  return false;
}

bool ViterbiDecoder::useKernel(Kernel k) {
  if (!kernelAvailable(k)) return false;
  kernel_ = k;
  return true;
}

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
  // The pattern counted its outputs once when it was built; nothing here walks the masks.
  const std::uint8_t forbidden = sixOutputs ? 0xC0 : 0xF0;
  if (pattern.outputsUsed & forbidden) return false;
  if (pattern.transmittedBits != softCount) return false;
  if (!reserve(n)) return false;
  if (sixOutputs) {
    run<true>(pattern, soft, info, out);
  } else {
    run<false>(pattern, soft, info, out);
  }
  return true;
}

bool ViterbiDecoder::strictlyCheapest(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft,
                                      std::size_t softCount, const std::uint8_t* code) {
  const std::uint8_t forbidden = sixOutputs ? 0xC0 : 0xF0;
  if ((pattern.outputsUsed & forbidden) || pattern.transmittedBits != softCount) return false;
  if (softCount > 0 && (soft == nullptr || code == nullptr)) return false;
  return sixOutputs ? StrictlyCheapest<true>(pattern.masks.data(), pattern.masks.size(), soft, code)
                    : StrictlyCheapest<false>(pattern.masks.data(), pattern.masks.size(), soft, code);
}

namespace {

// cheapestCodeword in one pass: each step's input from its first sent bit (information steps; the
// tail's inputs are 0), its sent code bits, and StrictlyCheapest's tests in its order and
// precision.
template <bool kSix>
bool CheapestCodeword(const std::uint8_t* masks, std::size_t n, const SoftPair* soft, std::uint8_t* info,
                      std::uint8_t* code) {
  static constexpr std::uint8_t kGenerator[6] = {0, 1, 2, 0, 1, 2};
  const std::size_t bits = n - 6;
  std::uint32_t state = 0;
  for (std::size_t k = 0; k < n; ++k) {
    unsigned mm = masks[k];
    if (mm == 0) return false;
    // The outputs with input 0 (T of the butterfly table, complemented from states 32 on); an
    // input 1 complements them (every generator taps the current input and D^6).
    const unsigned zero = kT[state & 31u] ^ (7u * (state >> 5));
    std::uint32_t u = 0;
    if (k < bits) {
      const unsigned hard = soft->cost1 < soft->cost0 ? 1u : 0u;
      u = hard ^ ((zero >> kGenerator[__builtin_ctz(mm)]) & 1u);
      info[k] = static_cast<std::uint8_t>(u);
    }
    const unsigned o = zero ^ (7u * u);
    state = ((state << 1) | u) & 63u;
#if defined(__x86_64__)
    // The code bits are as random as the data: the own and other cost are swapped into place by
    // a mask, not a branch on the bit (mispredicted every other bit), and summed side by side in
    // the sums' precision (each lane the plain loop's adds).
    __m128 sumsSingle = _mm_setzero_ps();
    __m128d sumsDouble = _mm_setzero_pd();
    bool good = true;
    for (; mm != 0; mm &= mm - 1, ++soft, ++code) {
      const unsigned one = (o >> kGenerator[__builtin_ctz(mm)]) & 1u;
      *code = static_cast<std::uint8_t>(one);
      const __m128d pair = _mm_loadu_pd(&soft->cost0);
      const __m128d flip = _mm_castsi128_pd(_mm_set1_epi64x(-static_cast<long long>(one)));
      const __m128d v = _mm_or_pd(_mm_and_pd(flip, _mm_shuffle_pd(pair, pair, 1)), _mm_andnot_pd(flip, pair));
      const double mine = _mm_cvtsd_f64(v), theirs = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
      good &= (mine >= 0.0) & (mine < theirs) & (theirs <= 1e30);
      if constexpr (kSix) {
        sumsSingle = _mm_add_ps(sumsSingle, _mm_cvtpd_ps(v));
      } else {
        sumsDouble = _mm_add_pd(sumsDouble, v);
      }
    }
    float own, other;
    if constexpr (kSix) {
      own = _mm_cvtss_f32(sumsSingle);
      other = _mm_cvtss_f32(_mm_shuffle_ps(sumsSingle, sumsSingle, 1));
    } else {
      own = static_cast<float>(_mm_cvtsd_f64(sumsDouble));
      other = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(sumsDouble, sumsDouble)));
    }
    if (!good || !(own < other)) return false;
#else
    const std::uint8_t* stepCode = code;
    for (unsigned b = mm; b != 0; b &= b - 1) *code++ = static_cast<std::uint8_t>((o >> kGenerator[__builtin_ctz(b)]) & 1u);
    if (!StepStrictlyCheapest<kSix>(mm, soft, stepCode)) return false;
#endif
  }
  return true;
}

}  // namespace

bool ViterbiDecoder::cheapestCodeword(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft,
                                      std::size_t softCount, std::uint8_t* info, std::uint8_t* code) {
  const std::uint8_t forbidden = sixOutputs ? 0xC0 : 0xF0;
  const std::size_t n = pattern.masks.size();
  if ((pattern.outputsUsed & forbidden) || pattern.transmittedBits != softCount || n < 6) return false;
  if (softCount == 0 || soft == nullptr || code == nullptr || (n > 6 && info == nullptr)) return false;
  return sixOutputs ? CheapestCodeword<true>(pattern.masks.data(), n, soft, info, code)
                    : CheapestCodeword<false>(pattern.masks.data(), n, soft, info, code);
}

template <bool kSix>
void ViterbiDecoder::run(const PuncturingPattern& pattern, const SoftPair* soft, std::size_t info,
                         std::uint8_t* out) {
  const std::size_t n = pattern.masks.size();
  const std::uint8_t* masks = pattern.masks.data();
#if defined(__x86_64__)
  const bool avx2 = mivo::HasAvx2();
  const Kernel use = kernel_ == Kernel::kAuto ? (avx2 ? Kernel::kAvx2 : Kernel::kSse2) : kernel_;
  if (use == Kernel::kAvx2)
    ForwardAvx2<kSix>(masks, n, soft, decisions.data());
  else if (use == Kernel::kSse2)
    ForwardSse2<kSix>(masks, n, soft, decisions.data());
  else
    ForwardScalar<kSix>(masks, n, soft, decisions.data());
#else
  ForwardScalar<kSix>(masks, n, soft, decisions.data());
#endif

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
