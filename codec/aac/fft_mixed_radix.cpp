#include "codec/aac/fft_mixed_radix.h"

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "common/Numeric.h"

namespace {

constexpr int kMaxN = 1024;
constexpr int kTableN = 960;  // the DRM frame length, 2^6 * 3 * 5
constexpr int kTableDivisors = 28;
constexpr int kCacheSlots = 12;
constexpr int kMaxLevels = 10;  // 1024 = 2^10
using mivo::math::kTwoPi;

}  // namespace

struct FftThreadState {
  struct Slot {
    int32_t n;  // 0: empty
    int32_t sign;
    double cos[kMaxN];
    double sin[kMaxN];
  };
  Slot slots[kCacheSlots];
  int32_t replace;  // next slot to overwrite, round robin
  double in_re[kMaxN];
  double in_im[kMaxN];
  // Sub-results of the recursion over the cached lengths: a level of length N takes 2N values, its
  // children follow it, so 2 (N + N/2 + N/4 + ...) <= 4N values suffice.
  double work[4 * kMaxN];
  // The twiddle rows W_N^(rk), r = 1..p-1, of one cached level, gathered from its slot.
  double row_c[kMaxN];
  double row_s[kMaxN];
};

namespace {

// The p x p matrix W_p^(rq) of a butterfly (or of a prime-length DFT, W^(jk)).
struct Matrix {
  double c[5][5];
  double s[5][5];
};

// Twiddles of one combining level n = p m that divides 960: W_n^(rk) for r = 1..p-1, k = 0..m-1,
// row after row, so that the butterflies read them in order.
struct TableLevel {
  int p;
  int m;
  const double* tw_c;
  const double* tw_s[2];  // [0] forward, [1] inverse
};

// The iterative form of the recursion for a length that divides 960: the leaves (prime DFTs of
// `leaf` points) are the recursion's deepest calls in its order, then the levels combine in place,
// smallest first. leaf_in[i] is the first input index of leaf i; its points are N / leaf apart.
struct TablePlan {
  int leaf;
  int depth;
  int level[kMaxLevels];  // indices into g_level
  const int16_t* leaf_in;
};

double g_cos960[kTableN];
double g_sin960[kTableN];
int8_t g_divisor_index[kTableN + 1];  // -1 for non-divisors
TableLevel g_level[kTableDivisors];
TablePlan g_plan[kTableDivisors];
double g_tw_c[4 * kTableN];
double g_tw_s[2][4 * kTableN];
int16_t g_leaf_in[4 * kTableN];
Matrix g_table_matrix[2][6];  // [sign][p] from the 960 table (the conjugate for the inverse)
Matrix g_cache_matrix[2][6];  // [sign][p] from cos and sin of 2 pi s r q / p, the cached lengths' matrix
double g_table_w0_s[2];       // sine of W^0 per sign (the cosine is g_cos960[0])
std::atomic<bool> g_table_ready{false};
DecOnce g_table_once;

int SmallestFactor(int n) {
  if (n < 4) return n;
  for (int b = 2; b * b <= n; ++b) {
    if (n % b == 0) return b;
  }
  return n;
}

bool ValidLength(int32_t n) {
  if (n < 1 || n > kMaxN) return false;
  while (n > 1) {
    const int b = SmallestFactor(n);
    if (b != 2 && b != 3 && b != 5) return false;
    n /= b;
  }
  return true;
}

void CollectLeaves(int n, int offset, int stride, int16_t** out) {
  const int p = SmallestFactor(n);
  if (p == n) {
    *(*out)++ = static_cast<int16_t>(offset);
    return;
  }
  for (int r = 0; r < p; ++r) CollectLeaves(n / p, offset + r * stride, stride * p, out);
}

void BuildFftTables() {
  for (int i = 0; i < kTableN; ++i) {
    g_cos960[i] = std::cos(-kTwoPi * i / kTableN);
    g_sin960[i] = std::sin(-kTwoPi * i / kTableN);
  }
  for (int si = 0; si < 2; ++si) {
    const int sign = si == 0 ? -1 : 1;
    // Conjugating the forward table gives the inverse twiddles.
    const double dsign = sign < 0 ? 1.0 : -1.0;
    g_table_w0_s[si] = dsign * g_sin960[0];
    for (int p : {2, 3, 5}) {
      for (int r = 0; r < p; ++r) {
        for (int q = 0; q < p; ++q) {
          const int t = (r * q * (kTableN / p)) % kTableN;
          g_table_matrix[si][p].c[r][q] = g_cos960[t];
          g_table_matrix[si][p].s[r][q] = dsign * g_sin960[t];
          g_cache_matrix[si][p].c[r][q] = std::cos(kTwoPi * sign * r * q / p);
          g_cache_matrix[si][p].s[r][q] = std::sin(kTwoPi * sign * r * q / p);
        }
      }
    }
  }
  int count = 0;
  int tw_used = 0;
  int16_t* leaf_next = g_leaf_in;
  for (int n = 0; n <= kTableN; ++n) {
    g_divisor_index[n] = -1;
    if (n == 0 || kTableN % n != 0) continue;
    const int index = count++;
    g_divisor_index[n] = static_cast<int8_t>(index);
    const int p = SmallestFactor(n);
    const int m = n / p;
    TableLevel& level = g_level[index];
    level.p = p;
    level.m = m;
    level.tw_c = g_tw_c + tw_used;
    level.tw_s[0] = g_tw_s[0] + tw_used;
    level.tw_s[1] = g_tw_s[1] + tw_used;
    if (p != n) {
      for (int r = 1; r < p; ++r) {
        for (int k = 0; k < m; ++k) {
          const int t = r * k * (kTableN / n);  // r k < p m = n, so t < kTableN
          g_tw_c[tw_used] = g_cos960[t];
          g_tw_s[0][tw_used] = g_sin960[t];
          g_tw_s[1][tw_used] = -1.0 * g_sin960[t];
          ++tw_used;
        }
      }
    }
  }
  for (int n = 1; n <= kTableN; ++n) {
    if (g_divisor_index[n] < 0) continue;
    TablePlan& plan = g_plan[g_divisor_index[n]];
    plan.depth = 0;
    int len = n;
    while (len > 1 && SmallestFactor(len) != len) {
      plan.level[plan.depth++] = g_divisor_index[len];
      len /= SmallestFactor(len);
    }
    plan.leaf = len;  // 1 only for N = 1
    plan.leaf_in = leaf_next;
    if (n > 1) CollectLeaves(n, 0, 1, &leaf_next);
  }
  g_table_ready.store(true, std::memory_order_release);
}

void EnsureTables() {
  if (!g_table_ready.load(std::memory_order_acquire)) dec_call_once(&g_table_once, BuildFftTables);
}

FftThreadState* ThreadState() {
  DecScratch* s = dec_scratch();
  if (s->fft == nullptr) s->fft = static_cast<FftThreadState*>(dec_alloc(sizeof(FftThreadState)));
  return s->fft;
}

const FftThreadState::Slot* CacheSlot(FftThreadState* st, int n, int sign) {
  for (int i = 0; i < kCacheSlots; ++i) {
    if (st->slots[i].n == n && st->slots[i].sign == sign) return &st->slots[i];
  }
  FftThreadState::Slot* slot = &st->slots[st->replace];
  st->replace = (st->replace + 1) % kCacheSlots;
  slot->n = n;
  slot->sign = sign;
  for (int i = 0; i < n; ++i) {
    slot->cos[i] = std::cos(kTwoPi * sign * i / n);
    slot->sin[i] = std::sin(kTwoPi * sign * i / n);
  }
  return slot;
}

// Lane types: the kernels below are written once and run on one value (Scalar), two neighbouring
// values (Sse2) or four (Avx2, entered only through functions built for AVX2 on processors that
// have it). Each lane does the same products and sums in the same order as a scalar run, so all
// give identical bits. A wide run leaves its remainder to the next narrower type.
struct Scalar {
  using T = double;
  using Narrower = Scalar;
  static constexpr int kLanes = 1;
  static T Load(const double* p) { return *p; }
  static void Store(double* p, T v) { *p = v; }
  static T Splat(double x) { return x; }
  // Lane l reads p[o[l]]; writes go to p[l * stride].
  static T Gather(const double* p, const int* o) { return p[o[0]]; }
  static void Scatter(double* p, int, T v) { *p = v; }
};

#if defined(__SSE2__)
struct Sse2 {
  using T = __m128d;
  using Narrower = Scalar;
  static constexpr int kLanes = 2;
  static T Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, T v) { _mm_storeu_pd(p, v); }
  static T Splat(double x) { return _mm_set1_pd(x); }
  static T Gather(const double* p, const int* o) { return _mm_loadh_pd(_mm_load_sd(p + o[0]), p + o[1]); }
  static void Scatter(double* p, int stride, T v) {
    _mm_storel_pd(p, v);
    _mm_storeh_pd(p + stride, v);
  }
};
#define MIVO_FFT_HAVE_SSE2 1
#endif

#if defined(MIVO_FFT_HAVE_SSE2) && defined(__x86_64__) && defined(__GNUC__)
// Generic vectors rather than intrinsics, so that the kernels need no AVX attribute of their own:
// they become AVX2 code where they are inlined into the AVX2 entry below. They are all inlined
// there, so no 32-byte vector ever crosses a call and GCC's note on that ABI does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double4Unaligned __attribute__((vector_size(32), aligned(8), may_alias));
struct Avx2 {
  using T = Double4;
  using Narrower = Sse2;
  static constexpr int kLanes = 4;
  static T Load(const double* p) { return *reinterpret_cast<const Double4Unaligned*>(p); }
  static void Store(double* p, const T& v) { *reinterpret_cast<Double4Unaligned*>(p) = v; }
  static T Splat(double x) { return T{x, x, x, x}; }
  static T Gather(const double* p, const int* o) { return T{p[o[0]], p[o[1]], p[o[2]], p[o[3]]}; }
  static void Scatter(double* p, int stride, const T& v) {
    p[0] = v[0];
    p[stride] = v[1];
    p[2 * stride] = v[2];
    p[3 * stride] = v[3];
  }
};
#define MIVO_FFT_HAVE_AVX2 1
#endif

// (a + ib)(c + id) = (ac - bd) + i(ad + bc), with the twiddle's cosine as c and sine as d.
template <class A>
inline void Mul(const typename A::T& a, const typename A::T& b, const typename A::T& c, const typename A::T& d,
                typename A::T* re, typename A::T* im) {
  *re = a * c - b * d;
  *im = a * d + b * c;
}

// The same product for a twiddle whose cosine is exactly 1 (every power W^0: cos 0 = 1 from the
// table and from the cache alike): a * 1 is a for every double, so only the products with the
// sine remain. The sine (+0 or -0, depending on the sign) is still multiplied in, for the sign of
// zero results and the infinities to come out as before.
template <class A>
inline void MulUnitCos(const typename A::T& a, const typename A::T& b, const typename A::T& d, typename A::T* re,
                       typename A::T* im) {
  *re = a - b * d;
  *im = a * d + b;
}

// The p x p matrix spread over the lanes of A and of each narrower type, held in locals so that
// the kernels' stores (which the compiler must assume may hit the matrix) do not force reloads.
template <int P, class A>
struct LaneMatrix {
  typename A::T c[P][P];
  typename A::T s[P][P];
  LaneMatrix<P, typename A::Narrower> narrower;
  explicit LaneMatrix(const Matrix& w) : narrower(w) {
    for (int r = 0; r < P; ++r) {
      for (int q = 0; q < P; ++q) {
        c[r][q] = A::Splat(w.c[r][q]);
        s[r][q] = A::Splat(w.s[r][q]);
      }
    }
  }
};

template <int P>
struct LaneMatrix<P, Scalar> {
  double c[P][P];
  double s[P][P];
  explicit LaneMatrix(const Matrix& w) {
    for (int r = 0; r < P; ++r) {
      for (int q = 0; q < P; ++q) {
        c[r][q] = w.c[r][q];
        s[r][q] = w.s[r][q];
      }
    }
  }
};

// Column q of x W for the p x p matrix W: sum over r of x_r W^(rq), summed from zero in
// increasing r. Row and column 0 are W^0, whose cosine is 1.
template <int P, class A>
inline void MatrixColumn(const typename A::T (&xr)[P], const typename A::T (&xi)[P], const LaneMatrix<P, A>& w, int q,
                         typename A::T* sum_re, typename A::T* sum_im) {
  using T = typename A::T;
  T sr = A::Splat(0.0);
  T si = A::Splat(0.0);
  for (int r = 0; r < P; ++r) {
    T pr;
    T pi;
    if (r == 0 || q == 0) {
      MulUnitCos<A>(xr[r], xi[r], w.s[r][q], &pr, &pi);
    } else {
      Mul<A>(xr[r], xi[r], w.c[r][q], w.s[r][q], &pr, &pi);
    }
    sr = sr + pr;
    si = si + pi;
  }
  *sum_re = sr;
  *sum_im = si;
}

// One butterfly column k of a level (A::kLanes columns at once): t_r = Y_r[k] W_N^(rk), then
// X[k + q m] = sum over r of t_r W_p^(rq), summed from zero in increasing r. src and dst may be
// the same array. tw_c/tw_s hold the rows r = 1..p-1; W^0 is (1, d0).
template <int P, class A>
inline void Butterfly(const double* src_re, const double* src_im, double* dst_re, double* dst_im, int m, int k,
                      const double* tw_c, const double* tw_s, const typename A::T& d0, const LaneMatrix<P, A>& w) {
  using T = typename A::T;
  T tr[P];
  T ti[P];
  MulUnitCos<A>(A::Load(src_re + k), A::Load(src_im + k), d0, &tr[0], &ti[0]);
  for (int r = 1; r < P; ++r) {
    Mul<A>(A::Load(src_re + r * m + k), A::Load(src_im + r * m + k), A::Load(tw_c + (r - 1) * m + k),
           A::Load(tw_s + (r - 1) * m + k), &tr[r], &ti[r]);
  }
  for (int q = 0; q < P; ++q) {
    T sr;
    T si;
    MatrixColumn<P, A>(tr, ti, w, q, &sr, &si);
    A::Store(dst_re + q * m + k, sr);
    A::Store(dst_im + q * m + k, si);
  }
}

// Columns k..m-1 of one block, A::kLanes at a time, the rest by the narrower types.
template <int P, class A>
inline void Columns(const double* src_re, const double* src_im, double* dst_re, double* dst_im, int m, int k,
                    const double* tw_c, const double* tw_s, double d0, const LaneMatrix<P, A>& w) {
  const typename A::T wd0 = A::Splat(d0);
  for (; k + A::kLanes <= m; k += A::kLanes) Butterfly<P, A>(src_re, src_im, dst_re, dst_im, m, k, tw_c, tw_s, wd0, w);
  if constexpr (A::kLanes > 1) {
    Columns<P, typename A::Narrower>(src_re, src_im, dst_re, dst_im, m, k, tw_c, tw_s, d0, w.narrower);
  }
}

// All columns of `blocks` consecutive blocks of p m values.
template <int P, class A>
void Combine(const double* src_re, const double* src_im, double* dst_re, double* dst_im, int m, int blocks,
             const double* tw_c, const double* tw_s, double d0, const Matrix& w) {
  const LaneMatrix<P, A> lanes(w);
  const int len = P * m;
  for (int base = 0; base < blocks * len; base += len) {
    Columns<P, A>(src_re + base, src_im + base, dst_re + base, dst_im + base, m, 0, tw_c, tw_s, d0, lanes);
  }
}

template <class A>
void CombineAny(int p, const double* src_re, const double* src_im, double* dst_re, double* dst_im, int m,
                int blocks, const double* tw_c, const double* tw_s, double d0, const Matrix& w) {
  switch (p) {
    case 2: Combine<2, A>(src_re, src_im, dst_re, dst_im, m, blocks, tw_c, tw_s, d0, w); break;
    case 3: Combine<3, A>(src_re, src_im, dst_re, dst_im, m, blocks, tw_c, tw_s, d0, w); break;
    default: Combine<5, A>(src_re, src_im, dst_re, dst_im, m, blocks, tw_c, tw_s, d0, w); break;
  }
}

// Direct DFT of the prime length L, X[k] = sum_j x[j] W^(jk), summed from zero in increasing j,
// for A::kLanes leaves at once: lane l reads in[o[l] + j step] and writes out[l L + k].
template <int L, class A>
inline void Leaf(const double* in_re, const double* in_im, const int* o, int step, double* out_re, double* out_im,
                 const LaneMatrix<L, A>& w) {
  using T = typename A::T;
  T xr[L];
  T xi[L];
  for (int j = 0; j < L; ++j) {
    xr[j] = A::Gather(in_re + j * step, o);
    xi[j] = A::Gather(in_im + j * step, o);
  }
  for (int k = 0; k < L; ++k) {
    T sr;
    T si;
    MatrixColumn<L, A>(xr, xi, w, k, &sr, &si);
    A::Scatter(out_re + k, L, sr);
    A::Scatter(out_im + k, L, si);
  }
}

// Leaves i..count-1, A::kLanes at a time, the rest by the narrower types.
template <int L, class A>
inline void LeafRun(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int count,
                    int i, const int16_t* leaf_in, const LaneMatrix<L, A>& w) {
  const int step = count * stride;
  for (; i + A::kLanes <= count; i += A::kLanes) {
    int o[A::kLanes];
    for (int l = 0; l < A::kLanes; ++l) o[l] = leaf_in[i + l] * stride;
    Leaf<L, A>(in_re, in_im, o, step, out_re + i * L, out_im + i * L, w);
  }
  if constexpr (A::kLanes > 1) {
    LeafRun<L, typename A::Narrower>(in_re, in_im, stride, out_re, out_im, count, i, leaf_in, w.narrower);
  }
}

template <int L, class A>
void Leaves(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int n,
            const int16_t* leaf_in, const Matrix& w) {
  const LaneMatrix<L, A> lanes(w);
  LeafRun<L, A>(in_re, in_im, stride, out_re, out_im, n / L, 0, leaf_in, lanes);
}

// A length that divides 960: the same sums as the recursion, computed level by level in place.
template <class A>
void TableTransform(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int n,
                    int si) {
  if (n == 1) {
    out_re[0] = in_re[0];
    out_im[0] = in_im[0];
    return;
  }
  const TablePlan& plan = g_plan[g_divisor_index[n]];
  const Matrix& leaf_w = g_table_matrix[si][plan.leaf];
  switch (plan.leaf) {
    case 2: Leaves<2, A>(in_re, in_im, stride, out_re, out_im, n, plan.leaf_in, leaf_w); break;
    case 3: Leaves<3, A>(in_re, in_im, stride, out_re, out_im, n, plan.leaf_in, leaf_w); break;
    default: Leaves<5, A>(in_re, in_im, stride, out_re, out_im, n, plan.leaf_in, leaf_w); break;
  }
  const double d0 = g_table_w0_s[si];
  for (int d = plan.depth - 1; d >= 0; --d) {
    const TableLevel& level = g_level[plan.level[d]];
    CombineAny<A>(level.p, out_re, out_im, out_re, out_im, level.m, n / (level.p * level.m), level.tw_c,
                  level.tw_s[si], d0, g_table_matrix[si][level.p]);
  }
}

#if defined(MIVO_FFT_HAVE_AVX2)
// The table lengths four lanes wide, everything inlined so that it is all built for AVX2 (which
// brings no fused multiply-add, so every product is rounded as before).
[[gnu::target("avx2"), gnu::flatten]] void TableTransformAvx2(const double* in_re, const double* in_im, int stride,
                                                              double* out_re, double* out_im, int n, int si) {
  TableTransform<Avx2>(in_re, in_im, stride, out_re, out_im, n, si);
}

#endif

// Lane widths a caller may ask for: 1 (Scalar), 2 (Sse2), 4 (Avx2), 0 for the widest available.
bool KernelAvailable(int lanes) {
  switch (lanes) {
    case 0:
    case 1: return true;
#if defined(MIVO_FFT_HAVE_SSE2)
    case 2: return true;
#endif
#if defined(MIVO_FFT_HAVE_AVX2)
    case 4: return dec_cpu_has_avx2();
#endif
    default: return false;
  }
}

template <class A>
void TableTransformLanes(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int n,
                         int si, int lanes) {
#if defined(MIVO_FFT_HAVE_AVX2)
  if (lanes == 4 || (lanes == 0 && dec_cpu_has_avx2())) {
    TableTransformAvx2(in_re, in_im, stride, out_re, out_im, n, si);
    return;
  }
#endif
  (void)lanes;
  TableTransform<A>(in_re, in_im, stride, out_re, out_im, n, si);
}

// The recursion for lengths that do not divide 960, whose twiddles come from the per-decoder
// cache; their sub-lengths that divide 960 go to the table path. The slot is looked up after the
// sub-transforms, in the recursion's order, so that the cache is replaced as it always was.
template <class A>
void CachedTransform(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int n,
                     int sign, FftThreadState* st, double* work, int lanes) {
  const int si = sign < 0 ? 0 : 1;
  if (kTableN % n == 0) {
    TableTransformLanes<A>(in_re, in_im, stride, out_re, out_im, n, si, lanes);
    return;
  }
  const int p = SmallestFactor(n);  // n has a factor: every prime up to 5 divides 960
  const int m = n / p;
  double* y_re = work;
  double* y_im = work + n;
  for (int r = 0; r < p; ++r) {
    CachedTransform<A>(in_re + r * stride, in_im + r * stride, stride * p, y_re + r * m, y_im + r * m, m, sign, st,
                       work + 2 * n, lanes);
  }
  const FftThreadState::Slot* slot = CacheSlot(st, n, sign);
  for (int r = 1; r < p; ++r) {
    for (int k = 0; k < m; ++k) {
      st->row_c[(r - 1) * m + k] = slot->cos[r * k];
      st->row_s[(r - 1) * m + k] = slot->sin[r * k];
    }
  }
  CombineAny<A>(p, y_re, y_im, out_re, out_im, m, 1, st->row_c, st->row_s, slot->sin[0], g_cache_matrix[si][p]);
}

void Run(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im, int n, int sign,
         FftThreadState* st, int lanes) {
  sign = sign < 0 ? -1 : 1;
#if defined(MIVO_FFT_HAVE_SSE2)
  if (lanes != 1) {
    CachedTransform<Sse2>(in_re, in_im, stride, out_re, out_im, n, sign, st, st->work, lanes);
    return;
  }
#else
  (void)lanes;
#endif
  CachedTransform<Scalar>(in_re, in_im, stride, out_re, out_im, n, sign, st, st->work, 1);
}

DecResult Transform(double* re, double* im, int32_t n, int32_t sign, int lanes) {
  if (!ValidLength(n) || !KernelAvailable(lanes)) return DecResult::kTransformLength;
  EnsureTables();
  FftThreadState* st = ThreadState();
  std::memcpy(st->in_re, re, sizeof(double) * static_cast<size_t>(n));
  std::memcpy(st->in_im, im, sizeof(double) * static_cast<size_t>(n));
  Run(st->in_re, st->in_im, 1, re, im, n, sign, st, lanes);
  return DecResult::kOk;
}

}  // namespace

DecResult fft_recursive(const double* in_re, const double* in_im, int32_t in_stride, double* out_re, double* out_im,
                        int32_t n, int32_t sign) {
  if (!ValidLength(n) || in_stride < 1) return DecResult::kTransformLength;
  EnsureTables();
  Run(in_re, in_im, in_stride, out_re, out_im, n, sign, ThreadState(), 0);
  return DecResult::kOk;
}

DecResult fft_mixed_radix(double* re, double* im, int32_t n, int32_t sign) { return Transform(re, im, n, sign, 0); }

DecResult fft_mixed_radix_lanes(double* re, double* im, int32_t n, int32_t sign, int32_t lanes) {
  if (lanes == 0) return DecResult::kTransformLength;
  return Transform(re, im, n, sign, lanes);
}

int32_t fft_thread_cache_slots(int32_t lengths[12], int32_t signs[12]) {
  const FftThreadState* st = ThreadState();
  for (int i = 0; i < kCacheSlots; ++i) {
    lengths[i] = st->slots[i].n;
    signs[i] = st->slots[i].sign;
  }
  return st->replace;
}
