#include "codec/usac/usac_fd_recon.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/usac_imdct.h"
#include "codec/usac/usac_scratch.h"
#include "codec/usac/usac_tables.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;

// |x|^(4/3) for x < 1024 and 2^((i - 100) / 4) for i < 256; other arguments are computed directly.
struct DequantTables {
  double pow43[1024];
  double gain[256];
};
DequantTables g_dequant;
DecOnce g_dequant_once;

void build_dequant() {
  for (int i = 0; i < 1024; ++i) g_dequant.pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);
  for (int i = 0; i < 256; ++i) g_dequant.gain[i] = std::pow(2.0, (i - 100) / 4.0);
}

const DequantTables& dequant_tables() {
  static std::atomic<bool> ready{false};
  if (!ready.load(std::memory_order_acquire)) {
    dec_call_once(&g_dequant_once, build_dequant);
    ready.store(true, std::memory_order_release);
  }
  return g_dequant;
}

double pow43(const DequantTables& t, int32_t x) {
  const int64_t a = x < 0 ? -int64_t{x} : int64_t{x};
  const double m = a < 1024 ? t.pow43[a] : std::pow(static_cast<double>(a), 4.0 / 3.0);
  return x < 0 ? -m : m;
}

double sf_gain(const DequantTables& t, int32_t index) {
  return (index >= 0 && index < 256) ? t.gain[index] : std::pow(2.0, (index - 100) / 4.0);
}

bool all_finite(const double* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Window cache: entries are published by bumping the count after they are complete, so readers
// look them up without the lock.

constexpr int32_t kWindowCacheSize = 32;
struct WindowEntry {
  int32_t n;
  int32_t shape;
  double alpha;
  const double* table;
};
WindowEntry g_windows[kWindowCacheSize];
std::atomic<int32_t> g_window_count{0};
DecMutex g_window_lock;
std::atomic<int64_t> g_bessel_calls{0};

double kbd_alpha(int32_t n) { return n <= 256 ? 6.0 : 4.0; }

void compute_half(double* out, int32_t n, int32_t shape) {
  if (shape == 0) {
    for (int32_t i = 0; i < n; ++i) out[i] = std::sin(kPi / (2.0 * n) * (i + 0.5));
    return;
  }
  // KBD of ISO/IEC 14496-3: running sums of the Kaiser kernel over n + 1 points.
  const double alpha = kbd_alpha(n);
  double total = 0.0;
  for (int32_t j = 0; j <= n; ++j) {
    const double r = 2.0 * j / n - 1.0;
    total += usac_bessel_i0(kPi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
  }
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double r = 2.0 * i / n - 1.0;
    sum += usac_bessel_i0(kPi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
    out[i] = std::sqrt(sum / total);
  }
}

const double* find_window(int32_t n, int32_t shape, double alpha) {
  const int32_t count = g_window_count.load(std::memory_order_acquire);
  for (int32_t i = 0; i < count; ++i) {
    const WindowEntry& e = g_windows[i];
    if (e.n == n && e.shape == shape && e.alpha == alpha) return e.table;
  }
  return nullptr;
}

const double* cached_window(int32_t n, int32_t shape) {
  const double alpha = shape == 0 ? 0.0 : kbd_alpha(n);
  if (const double* t = find_window(n, shape, alpha)) return t;
  dec_mutex_lock(&g_window_lock);
  const double* t = find_window(n, shape, alpha);
  const int32_t count = g_window_count.load(std::memory_order_relaxed);
  if (t == nullptr && count < kWindowCacheSize) {
    // Never freed: the cache lives as long as the process.
    auto* table = new double[static_cast<size_t>(n)];
    compute_half(table, n, shape);
    g_windows[count] = WindowEntry{n, shape, alpha, table};
    g_window_count.store(count + 1, std::memory_order_release);
    t = table;
  }
  dec_mutex_unlock(&g_window_lock);
  return t;
}

// ---------------------------------------------------------------------------------------------
// The decoder's working memory (UsacScratch::usac_synth, usac_cos).

constexpr int32_t kCosSlots = 4;
constexpr int32_t kCosMax = 8 * 1024;

}  // namespace

struct UsacSynthScratch {
  double buffer[2048];
  double window[2048];
  double imdct[2048];
  double alt[1024];
  double slope_a[1024];
  double slope_b[1024];
};

struct UsacCosTables {
  int32_t n[kCosSlots];
  double* table[kCosSlots];
  int32_t next;
};

namespace {

using SynthScratch = UsacSynthScratch;

SynthScratch* synth_scratch() {
  UsacScratch* u = usac_scratch();
  if (u->usac_synth == nullptr) u->usac_synth = static_cast<SynthScratch*>(dec_alloc(sizeof(SynthScratch)));
  return u->usac_synth;
}

const double* cos_table(int32_t n) {
  UsacScratch* u = usac_scratch();
  if (u->usac_cos == nullptr) u->usac_cos = static_cast<UsacCosTables*>(dec_alloc(sizeof(UsacCosTables)));
  UsacCosTables* c = u->usac_cos;
  for (int32_t i = 0; i < kCosSlots; ++i) {
    if (c->n[i] == n && c->table[i] != nullptr) return c->table[i];
  }
  const int32_t slot = c->next;
  c->next = (c->next + 1) % kCosSlots;
  if (c->table[slot] == nullptr) c->table[slot] = static_cast<double*>(dec_alloc(sizeof(double) * kCosMax));
  for (int32_t m = 0; m < 8 * n; ++m) c->table[slot][m] = std::cos(2.0 * kPi * m / (8.0 * n));
  c->n[slot] = n;
  return c->table[slot];
}

// Maximum TNS band by nominal rate (ISO/IEC 23003-3 TNS_MAX_BANDS, which differ from AAC's).
void tns_max_bands(int32_t table_rate, int32_t* long_max, int32_t* short_max) {
  static constexpr int32_t kRows[12][3] = {{96000, 31, 9},  {88200, 31, 9},  {64000, 34, 10}, {48000, 40, 14},
                                           {44100, 42, 14}, {32000, 51, 14}, {24000, 47, 15}, {22050, 47, 15},
                                           {16000, 43, 15}, {12000, 43, 15}, {11025, 43, 15}, {8000, 40, 15}};
  *long_max = 40;
  *short_max = 15;
  for (const auto& row : kRows) {
    if (row[0] == table_rate) {
      *long_max = row[1];
      *short_max = row[2];
    }
  }
}

}  // namespace

DecResult usac_fd_reconstruct(uint32_t* seed, const UsacFdChannelStream* cs, int32_t core_rate, int32_t core_length,
                              int32_t noise_filling, double* spectrum) {
  if (seed == nullptr || cs == nullptr || spectrum == nullptr || cs->core_mode != 0) return DecResult::kArgument;
  const UsacIcsInfo& ics = cs->ics;
  const bool is_short = ics.window_sequence == kUsacEightShort;
  int32_t num_swb = 0;
  const int32_t* swb = usac_swb_offsets(core_rate, core_length, is_short ? 1 : 0, &num_swb, nullptr);
  if (swb == nullptr || ics.max_sfb < 0 || ics.max_sfb > num_swb) return DecResult::kFdBands;
  if (ics.num_windows < 1 || ics.num_windows > kUsacMaxWindows || ics.num_window_groups < 1 ||
      ics.num_window_groups > kUsacMaxGroups || ics.max_sfb * ics.num_window_groups > kUsacMaxScaleFactors) {
    return DecResult::kArgument;
  }
  const DequantTables& t = dequant_tables();
  const int32_t lines = std::min(usac_window_lines(ics.window_sequence, core_length), kUsacWindowStride);
  for (int32_t w = 0; w < ics.num_windows; ++w) std::fill_n(spectrum + w * kUsacWindowStride, lines, 0.0);

  uint8_t zero_band[kUsacMaxScaleFactors];
  std::memset(zero_band, 1, sizeof(zero_band));
  int32_t win0 = 0;
  for (int32_t g = 0; g < ics.num_window_groups; ++g) {
    const int32_t group_len = ics.window_group_length[g];
    for (int32_t b = 0; b < ics.max_sfb; ++b) {
      const double gain = sf_gain(t, cs->scale_factor[g * ics.max_sfb + b]);
      const int32_t end = std::min(swb[b + 1], lines);
      for (int32_t w = win0; w < win0 + group_len && w < kUsacMaxWindows; ++w) {
        const int32_t* q = cs->quant + w * kUsacWindowStride;
        double* x = spectrum + w * kUsacWindowStride;
        for (int32_t k = swb[b]; k < end; ++k) {
          if (q[k] != 0) {
            zero_band[g * ics.max_sfb + b] = 0;
            x[k] = pow43(t, q[k]) * gain;
          }
        }
      }
    }
    win0 += group_len;
  }

  if (noise_filling != 0) {
    const double v = cs->noise_level == 0 ? 0.0 : std::pow(2.0, (cs->noise_level - 14) / 3.0);
    const int32_t start_line = core_length == 768 ? (is_short ? 15 : 120) : (is_short ? 20 : 160);
    int32_t s = 0;
    while (s < num_swb && swb[s] < start_line) ++s;
    uint32_t r = *seed;
    win0 = 0;
    for (int32_t g = 0; g < ics.num_window_groups; ++g) {
      const int32_t group_len = ics.window_group_length[g];
      for (int32_t b = s; b < ics.max_sfb; ++b) {
        const bool zero = zero_band[g * ics.max_sfb + b] != 0;
        const int32_t index = cs->scale_factor[g * ics.max_sfb + b] + (zero ? cs->noise_offset - 16 : 0);
        const double level = sf_gain(t, index) * v;
        const int32_t end = std::min(swb[b + 1], lines);
        for (int32_t w = win0; w < win0 + group_len && w < kUsacMaxWindows; ++w) {
          double* x = spectrum + w * kUsacWindowStride;
          for (int32_t k = swb[b]; k < end; ++k) {
            if (x[k] == 0.0) {
              r = r * 69069u + 5u;
              x[k] = (r & 0x10000u) != 0 ? -level : level;
            }
          }
        }
      }
      win0 += group_len;
    }
    *seed = r;
  }
  for (int32_t w = 0; w < ics.num_windows; ++w) {
    if (!all_finite(spectrum + w * kUsacWindowStride, lines)) return DecResult::kFdNotFinite;
  }
  return DecResult::kOk;
}

void usac_tns_lattice_filter(double* x, int32_t count, const double* k, int32_t order, int32_t direction) {
  if (x == nullptr || k == nullptr || count <= 0 || order <= 0) return;
  order = std::min(order, kUsacTnsMaxOrder);
  // b[m] holds the backward error of stage m at the previous line.
  double b[kUsacTnsMaxOrder + 1] = {};
  const int32_t step = direction < 0 ? -1 : 1;
  int32_t pos = direction < 0 ? count - 1 : 0;
  for (int32_t i = 0; i < count; ++i, pos += step) {
    double f = x[pos];
    for (int32_t m = order; m >= 1; --m) {
      f -= k[m - 1] * b[m - 1];
      b[m] = b[m - 1] + k[m - 1] * f;
    }
    b[0] = f;
    x[pos] = f;
  }
}

void usac_tns_apply(const UsacFdChannelStream* cs, int32_t core_rate, int32_t core_length, double* spectrum) {
  if (cs == nullptr || spectrum == nullptr || cs->core_mode != 0 || cs->tns_data_present == 0) return;
  const UsacIcsInfo& ics = cs->ics;
  const bool is_short = ics.window_sequence == kUsacEightShort;
  int32_t num_swb = 0;
  int32_t table_rate = 0;
  const int32_t* swb = usac_swb_offsets(core_rate, core_length, is_short ? 1 : 0, &num_swb, &table_rate);
  if (swb == nullptr) return;
  int32_t long_max = 0;
  int32_t short_max = 0;
  tns_max_bands(table_rate, &long_max, &short_max);
  const int32_t max_band = std::min(is_short ? short_max : long_max, num_swb);
  const int32_t limit = std::clamp(ics.max_sfb, 0, num_swb);
  const int32_t windows = std::clamp(ics.num_windows, 0, kUsacMaxWindows);
  for (int32_t w = 0; w < windows; ++w) {
    const UsacTnsWindow& tw = cs->tns.window[w];
    for (int32_t f = 0; f < std::min(tw.n_filt, kUsacTnsMaxFilters); ++f) {
      const UsacTnsFilter& flt = tw.filt[f];
      if (flt.order <= 0) continue;
      const int32_t start = swb[std::clamp(std::min({limit, max_band, flt.start_band}), 0, num_swb)];
      const int32_t end = swb[std::clamp(std::min({limit, max_band, flt.end_band}), 0, num_swb)];
      if (start >= end) continue;
      // Inverse quantisation of the reflection coefficients (ISO/IEC 14496-3, tns_decode_coef).
      const double half = std::ldexp(1.0, flt.resolution - 1);
      double k[kUsacTnsMaxOrder];
      const int32_t order = std::min(flt.order, kUsacTnsMaxOrder);
      for (int32_t i = 0; i < order; ++i) {
        const double c = flt.coef[i];
        k[i] = std::sin(c / ((c >= 0 ? half - 0.5 : half + 0.5) / (kPi / 2.0)));
      }
      usac_tns_lattice_filter(spectrum + w * kUsacWindowStride + start, end - start, k, order, flt.direction);
    }
  }
}

double usac_bessel_i0(double x) {
  g_bessel_calls.fetch_add(1, std::memory_order_relaxed);
  const double h = x / 2.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 59; ++k) {
    term *= (h / k) * (h / k);
    sum += term;
    if (term < 1e-18 * sum) break;
  }
  return sum;
}

int64_t usac_bessel_calls() { return g_bessel_calls.load(std::memory_order_relaxed); }

int32_t usac_window_cache_count() { return g_window_count.load(std::memory_order_acquire); }

void usac_window_half(double* out, int32_t n, int32_t shape) {
  if (out == nullptr || n <= 0) return;
  shape = shape == 0 ? 0 : 1;
  if (n <= 1024) {
    if (const double* t = cached_window(n, shape)) {
      std::memcpy(out, t, sizeof(double) * static_cast<size_t>(n));
      return;
    }
  }
  compute_half(out, n, shape);
}

void usac_build_window(double* out, int32_t n, int32_t left, int32_t right, int32_t right_shape, int32_t left_shape) {
  if (out == nullptr || n <= 0) return;
  left = std::clamp(left, 0, n);
  right = std::clamp(right, 0, n);
  std::fill_n(out, 2 * n, 0.0);
  const int32_t lz = (n - left) / 2;
  usac_window_half(out + lz, left, left_shape);
  std::fill(out + lz + left, out + n, 1.0);
  const int32_t ro = (n - right) / 2;
  std::fill(out + n, out + n + ro, 1.0);
  double* fall = out + n + ro;
  usac_window_half(fall, right, right_shape);
  std::reverse(fall, fall + right);
}

void usac_imdct(const double* coef, double* out, int32_t n) {
  if (coef == nullptr || out == nullptr || n <= 0 || n > 1024) return;
  const double* c = cos_table(n);
  const int64_t period = 8 * int64_t{n};
  const double scale = 1.0 / n;
  for (int32_t j = 0; j < 2 * n; ++j) {
    const int64_t a = 2 * int64_t{j} + 1 + n;
    double acc = 0.0;
    int64_t m = a % period;          // a * (2k + 1) for k = 0
    const int64_t step = (2 * a) % period;
    for (int32_t k = 0; k < n; ++k) {
      acc += coef[k] * c[m];
      m += step;
      if (m >= period) m -= period;
    }
    out[j] = acc * scale;
  }
}

void usac_imdct_any(const double* coef, double* out, int32_t n) {
  if (coef == nullptr || out == nullptr || n <= 0) return;
  if (usac_imdct_radix2_ok(n) != 0 && usac_imdct_fft(coef, out, n, 1) == DecResult::kOk) return;
  // The mixed-radix path gives the direct sum's values for the 768-line frames and their short
  // windows at FFT cost.
  if (usac_imdct_fft(coef, out, n, 0) == DecResult::kOk) return;
  usac_imdct(coef, out, n);
}

DecResult usac_fd_synthesis(UsacFdTimeState* state, const UsacFdChannelStream* cs, int32_t n, const double* spectrum,
                            double* out) {
  if (state == nullptr || cs == nullptr || spectrum == nullptr || out == nullptr || cs->core_mode != 0)
    return DecResult::kArgument;
  if (n <= 0 || n > 1024 || n % 16 != 0) return DecResult::kFdBands;
  SynthScratch* s = synth_scratch();
  const int32_t shape = cs->ics.window_shape != 0 ? 1 : 0;
  const int32_t prev_shape = state->previous_shape != 0 ? 1 : 0;
  const int32_t left = state->valid != 0 && state->previous_overlap > 0 ? state->previous_overlap : n;
  int32_t right = n;
  bool alt = false;
  std::fill_n(s->buffer, 2 * n, 0.0);

  if (cs->ics.window_sequence == kUsacEightShort) {
    const int32_t m = n / 8;
    for (int32_t w = 0; w < 8; ++w) {
      if (!all_finite(spectrum + w * kUsacWindowStride, m)) return DecResult::kFdNotFinite;
    }
    // slope_a: rising half of the first window (previous shape), slope_b: every other half.
    usac_window_half(s->slope_a, m, prev_shape);
    usac_window_half(s->slope_b, m, shape);
    for (int32_t w = 0; w < 8; ++w) {
      usac_imdct_any(spectrum + w * kUsacWindowStride, s->imdct, m);
      const double* rise = w == 0 ? s->slope_a : s->slope_b;
      double* dst = s->buffer + m * w + (n - m) / 2;
      for (int32_t i = 0; i < m; ++i) {
        dst[i] += s->imdct[i] * rise[i];
        dst[m + i] += s->imdct[m + i] * s->slope_b[m - 1 - i];
      }
    }
    right = m;
  } else {
    if (!all_finite(spectrum, n)) return DecResult::kFdNotFinite;
    if (cs->ics.window_sequence == kUsacLongStart) right = n / 8;
    usac_build_window(s->window, n, left, right, shape, prev_shape);
    usac_imdct_any(spectrum, s->imdct, n);
    for (int32_t i = 0; i < 2 * n; ++i) s->buffer[i] = s->imdct[i] * s->window[i];
    if (cs->ics.window_sequence == kUsacLongStart) {
      // Tail for an LPD frame that follows: the LPD core overlaps by N / 4, not N / 8.
      usac_build_window(s->window, n, left, n / 4, shape, prev_shape);
      for (int32_t i = 0; i < n; ++i) s->alt[i] = s->imdct[n + i] * s->window[n + i];
      alt = true;
    }
  }

  const double gain = state->conceal_gain_active != 0 ? state->conceal_gain : 1.0;
  if (gain != 1.0) {
    for (int32_t i = 0; i < 2 * n; ++i) s->buffer[i] *= gain;
    if (alt) {
      for (int32_t i = 0; i < n; ++i) s->alt[i] *= gain;
    }
  }
  if (!all_finite(s->buffer, 2 * n) || (alt && !all_finite(s->alt, n))) return DecResult::kFdNotFinite;

  for (int32_t i = 0; i < n; ++i) out[i] = s->buffer[i] + (state->valid != 0 ? state->overlap[i] : 0.0);
  std::memcpy(state->overlap, s->buffer + n, sizeof(double) * static_cast<size_t>(n));
  if (alt) std::memcpy(state->alt_tail, s->alt, sizeof(double) * static_cast<size_t>(n));
  state->alt_tail_valid = alt ? 1 : 0;
  state->valid = 1;
  state->previous_shape = shape;
  state->previous_overlap = right;
  return DecResult::kOk;
}
