#pragma once
// The vector lanes the parametric-stereo kernels are written over: one value (Lane1, the plain
// loops and the tails), two adjacent bands with SSE2 (Lane2) and four with AVX2 (Lane4, chosen at
// run time). Every lane gives each band exactly the value Lane1 gives it, so the kernels' results
// do not depend on the machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PS_HAVE_AVX2 1
#endif

namespace mivo::aac {

// One value per lane: the plain loops, and the tails of the wider ones.
struct Lane1 {
  static constexpr int32_t kWidth = 1;
  double v;
  static Lane1 Load(const double* p) { return {*p}; }
  static Lane1 Zero() { return {0.0}; }
  static Lane1 Broadcast(double x) { return {x}; }
  void Store(double* p) const { *p = v; }
  double Sum() const { return v; }
  friend Lane1 operator+(Lane1 a, Lane1 b) { return {a.v + b.v}; }
  friend Lane1 operator-(Lane1 a, Lane1 b) { return {a.v - b.v}; }
  friend Lane1 operator*(Lane1 a, Lane1 b) { return {a.v * b.v}; }
  Lane1 FiniteOrZero() const { return {std::isfinite(v) ? v : 0.0}; }
  static Lane1 Max(Lane1 a, Lane1 b) { return {std::max(a.v, b.v)}; }
  // The ducking gain: smooth / limit where smooth < limit and limit > 0, else 1.
  static Lane1 DuckGain(Lane1 smooth, Lane1 limit) {
    return {(smooth.v < limit.v && limit.v > 0) ? smooth.v / limit.v : 1.0};
  }
};

#if defined(__SSE2__)
// Two adjacent bands: the same operation on each, so every value comes out as Lane1 gives it.
struct Lane2 {
  static constexpr int32_t kWidth = 2;
  __m128d v;
  static Lane2 Load(const double* p) { return {_mm_loadu_pd(p)}; }
  static Lane2 Zero() { return {_mm_setzero_pd()}; }
  static Lane2 Broadcast(double x) { return {_mm_set1_pd(x)}; }
  void Store(double* p) const { _mm_storeu_pd(p, v); }
  double Sum() const { return _mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
  friend Lane2 operator+(Lane2 a, Lane2 b) { return {_mm_add_pd(a.v, b.v)}; }
  friend Lane2 operator-(Lane2 a, Lane2 b) { return {_mm_sub_pd(a.v, b.v)}; }
  friend Lane2 operator*(Lane2 a, Lane2 b) { return {_mm_mul_pd(a.v, b.v)}; }
  // v - v is 0 exactly for a finite v and NaN otherwise.
  Lane2 FiniteOrZero() const { return {_mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(v, v), _mm_setzero_pd()), v)}; }
  // std::max(a, b) is (a < b) ? b : a, which maxpd gives with the operands swapped.
  static Lane2 Max(Lane2 a, Lane2 b) { return {_mm_max_pd(b.v, a.v)}; }
  static Lane2 DuckGain(Lane2 smooth, Lane2 limit) {
    const __m128d use = _mm_and_pd(_mm_cmplt_pd(smooth.v, limit.v), _mm_cmpgt_pd(limit.v, _mm_setzero_pd()));
    return {_mm_or_pd(_mm_and_pd(use, _mm_div_pd(smooth.v, limit.v)), _mm_andnot_pd(use, _mm_set1_pd(1.0)))};
  }
};
using WideLane = Lane2;
#else
using WideLane = Lane1;
#endif

#if defined(PS_HAVE_AVX2)
// Four adjacent bands, for AVX2 machines: again the same operation on each (no FMA).
struct Lane4 {
  static constexpr int32_t kWidth = 4;
  __m256d v;
  [[gnu::target("avx2")]] static Lane4 Load(const double* p) { return {_mm256_loadu_pd(p)}; }
  [[gnu::target("avx2")]] static Lane4 Zero() { return {_mm256_setzero_pd()}; }
  [[gnu::target("avx2")]] static Lane4 Broadcast(double x) { return {_mm256_set1_pd(x)}; }
  [[gnu::target("avx2")]] void Store(double* p) const { _mm256_storeu_pd(p, v); }
  [[gnu::target("avx2")]] double Sum() const {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s));
  }
  [[gnu::target("avx2")]] friend Lane4 operator+(Lane4 a, Lane4 b) { return {_mm256_add_pd(a.v, b.v)}; }
  [[gnu::target("avx2")]] friend Lane4 operator-(Lane4 a, Lane4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
  [[gnu::target("avx2")]] friend Lane4 operator*(Lane4 a, Lane4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
  [[gnu::target("avx2")]] Lane4 FiniteOrZero() const {
    return {_mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, v), _mm256_setzero_pd(), _CMP_EQ_OQ), v)};
  }
  [[gnu::target("avx2")]] static Lane4 Max(Lane4 a, Lane4 b) { return {_mm256_max_pd(b.v, a.v)}; }
  [[gnu::target("avx2")]] static Lane4 DuckGain(Lane4 smooth, Lane4 limit) {
    const __m256d use = _mm256_and_pd(_mm256_cmp_pd(smooth.v, limit.v, _CMP_LT_OQ),
                                      _mm256_cmp_pd(limit.v, _mm256_setzero_pd(), _CMP_GT_OQ));
    return {_mm256_or_pd(_mm256_and_pd(use, _mm256_div_pd(smooth.v, limit.v)),
                         _mm256_andnot_pd(use, _mm256_set1_pd(1.0)))};
  }
};

#endif

// f(lane, i) for i = 0..n - 1, V::kWidth values at a time and the rest one by one (lane names the
// type as a std::type_identity, an empty tag whatever the width); returns the
// sum of what f returns (the slot's finiteness check: once a sum is not finite it stays so).
template <class V, class F>
inline double ForLanes(int32_t n, F&& f) {
  V acc = V::Zero();
  Lane1 tail = Lane1::Zero();
  static_assert((V::kWidth & (V::kWidth - 1)) == 0, "lane widths are powers of two");
  const int32_t wide = n & ~(V::kWidth - 1);  // n >= 0
  for (int32_t i = 0; i < wide; i += V::kWidth) acc = acc + f(std::type_identity<V>{}, i);
  for (int32_t i = wide; i < n; ++i) tail = tail + f(std::type_identity<Lane1>{}, i);
  return acc.Sum() + tail.v;
}

}  // namespace mivo::aac
