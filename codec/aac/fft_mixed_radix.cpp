#include "codec/aac/fft_mixed_radix.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"

namespace {

constexpr int kMaxN = 1024;
constexpr int kTableN = 960;  // the DRM frame length, 2^6 * 3 * 5
constexpr int kCacheSlots = 12;
constexpr double kTwoPi = 6.283185307179586476925286766559;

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
  // Sub-results of the recursion: a level of length N takes 2N values, its children follow it,
  // so 2 (N + N/2 + N/4 + ...) <= 4N values suffice.
  double work[4 * kMaxN];
};

namespace {

double g_cos960[kTableN];
double g_sin960[kTableN];
std::atomic<bool> g_table_ready{false};
DecOnce g_table_once;

void BuildTable960() {
  for (int i = 0; i < kTableN; ++i) {
    g_cos960[i] = std::cos(-kTwoPi * i / kTableN);
    g_sin960[i] = std::sin(-kTwoPi * i / kTableN);
  }
  g_table_ready.store(true, std::memory_order_release);
}

void EnsureTable960() {
  if (!g_table_ready.load(std::memory_order_acquire)) dec_call_once(&g_table_once, BuildTable960);
}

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

FftThreadState* ThreadState() {
  DecThreadScratch* s = dec_thread_scratch();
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

// (a + ib)(c + id), with the table cosine as c and sine as d.
inline void Mul(double a, double b, double c, double d, double* re, double* im) {
  *re = a * c - b * d;
  *im = a * d + b * c;
}

// The butterflies of one level with p fixed, so that the compiler unrolls them: the same
// products and sums in the same order as a loop over a run-time p.
template <int P>
void Combine(const double* y_re, const double* y_im, double* out_re, double* out_im, int m, int n,
             const FftThreadState::Slot* slot, const double (&wp_c)[5][5], const double (&wp_s)[5][5], double dsign) {
  const int step = slot == nullptr ? kTableN / n : 0;
  for (int k = 0; k < m; ++k) {
    double tr[P];
    double ti[P];
    for (int r = 0; r < P; ++r) {
      double c;
      double d;
      if (slot == nullptr) {
        const int t = r * k * step;  // r k < p m = n, so t < kTableN
        c = g_cos960[t];
        d = dsign * g_sin960[t];
      } else {
        c = slot->cos[r * k];
        d = slot->sin[r * k];
      }
      Mul(y_re[r * m + k], y_im[r * m + k], c, d, &tr[r], &ti[r]);
    }
    for (int q = 0; q < P; ++q) {
      double sr = 0.0;
      double si = 0.0;
      for (int r = 0; r < P; ++r) {
        double pr;
        double pi;
        Mul(tr[r], ti[r], wp_c[r][q], wp_s[r][q], &pr, &pi);
        sr += pr;
        si += pi;
      }
      out_re[k + q * m] = sr;
      out_im[k + q * m] = si;
    }
  }
}

void Recurse(const double* in_re, const double* in_im, int stride, double* out_re, double* out_im,
             int n, int sign, FftThreadState* st, double* work) {
  if (n == 1) {
    out_re[0] = in_re[0];
    out_im[0] = in_im[0];
    return;
  }
  const int p = SmallestFactor(n);
  const int m = n / p;
  const bool table = kTableN % n == 0;
  // Conjugating the forward table gives the inverse twiddles.
  const double dsign = sign < 0 ? 1.0 : -1.0;

  if (p == n) {
    // Prime lengths (2, 3, 5) always divide 960.
    const int step = kTableN / n;
    for (int k = 0; k < n; ++k) {
      double sr = 0.0;
      double si = 0.0;
      for (int j = 0; j < n; ++j) {
        const int t = (j * k) % n * step;
        double pr;
        double pi;
        Mul(in_re[j * stride], in_im[j * stride], g_cos960[t], dsign * g_sin960[t], &pr, &pi);
        sr += pr;
        si += pi;
      }
      out_re[k] = sr;
      out_im[k] = si;
    }
    return;
  }

  double* y_re = work;
  double* y_im = work + n;
  for (int r = 0; r < p; ++r) {
    Recurse(in_re + r * stride, in_im + r * stride, stride * p, y_re + r * m, y_im + r * m, m, sign, st,
            work + 2 * n);
  }

  // Looked up only now: the sub-transforms may have recycled the slot this length had before.
  const FftThreadState::Slot* slot = table ? nullptr : CacheSlot(st, n, sign);

  // p-point twiddle matrix W_p^(rq).
  double wp_c[5][5];
  double wp_s[5][5];
  for (int r = 0; r < p; ++r) {
    for (int q = 0; q < p; ++q) {
      if (table) {
        const int t = (r * q * (kTableN / p)) % kTableN;
        wp_c[r][q] = g_cos960[t];
        wp_s[r][q] = dsign * g_sin960[t];
      } else {
        wp_c[r][q] = std::cos(kTwoPi * sign * r * q / p);
        wp_s[r][q] = std::sin(kTwoPi * sign * r * q / p);
      }
    }
  }

  switch (p) {
    case 2: Combine<2>(y_re, y_im, out_re, out_im, m, n, slot, wp_c, wp_s, dsign); break;
    case 3: Combine<3>(y_re, y_im, out_re, out_im, m, n, slot, wp_c, wp_s, dsign); break;
    default: Combine<5>(y_re, y_im, out_re, out_im, m, n, slot, wp_c, wp_s, dsign); break;
  }
}

}  // namespace

int fft_recursive(const double* in_re, const double* in_im, int32_t in_stride, double* out_re,
                  double* out_im, int32_t n, int32_t sign) {
  if (!ValidLength(n) || in_stride < 1) return -1;
  EnsureTable960();
  FftThreadState* st = ThreadState();
  Recurse(in_re, in_im, in_stride, out_re, out_im, n, sign < 0 ? -1 : 1, st, st->work);
  return 0;
}

int fft_mixed_radix(double* re, double* im, int32_t n, int32_t sign) {
  if (!ValidLength(n)) return -1;
  EnsureTable960();
  FftThreadState* st = ThreadState();
  std::memcpy(st->in_re, re, sizeof(double) * static_cast<size_t>(n));
  std::memcpy(st->in_im, im, sizeof(double) * static_cast<size_t>(n));
  Recurse(st->in_re, st->in_im, 1, re, im, n, sign < 0 ? -1 : 1, st, st->work);
  return 0;
}

int32_t fft_thread_cache_slots(int32_t lengths[12], int32_t signs[12]) {
  const FftThreadState* st = ThreadState();
  for (int i = 0; i < kCacheSlots; ++i) {
    lengths[i] = st->slots[i].n;
    signs[i] = st->slots[i].sign;
  }
  return st->replace;
}
