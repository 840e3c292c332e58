// SBR frequency band tables and time-grid helpers (ISO/IEC 14496-3, 4.6.18.3.2 and 4.6.18.3.3).
#include "codec/aac/sbr_bands.h"

#include <algorithm>
#include <cmath>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/sbr_bitstream.h"

namespace mivo::aac {
namespace {

// Start frequency offsets by bs_start_freq (ISO/IEC 14496-3, 4.6.18.3.2.1 for 16, 22.05, 24, 32,
// 44.1..64 and above 64 kHz; the 40 kHz class, into which 38.4 kHz falls, has a table of its own).
constexpr int kOffsetA1[16] = {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kOffsetA2[16] = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13};
constexpr int kOffsetB[16] = {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
constexpr int kOffsetC[16] = {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
constexpr int kOffsetD[16] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 15, 17, 19};
constexpr int kOffsetE[16] = {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20};
constexpr int kOffsetF[16] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24};

// One row per sampling-rate range. ClassOf picks the row by min_rate, and sbr_start_band then
// computes with nominal, not with the actual rate.
struct RateClass {
  int min_rate;  // lowest r of the class
  int nominal;
  // Sixteen band offsets indexed by bs_start_freq, strictly rising, so a larger index gives a
  // higher start band.
  const int* offsets;
  int start_hz;
};

// Rows must stay in descending min_rate order because ClassOf takes the first one that fits: 46000
// misses 46009 and lands in the 44100 row. The final 0 catches every remaining non-negative rate.
constexpr RateClass kRateClasses[] = {
    {92017, 96000, kOffsetF, 5000}, {75132, 88200, kOffsetF, 5000}, {55426, 64000, kOffsetE, 5000},
    {46009, 48000, kOffsetE, 4000}, {42000, 44100, kOffsetE, 4000}, {35777, 40000, kOffsetD, 4000},
    {27713, 32000, kOffsetC, 4000}, {23004, 24000, kOffsetB, 3000}, {18783, 22050, kOffsetA2, 3000},
    {0, 16000, kOffsetA1, 3000},
};

const RateClass& ClassOf(int r) {
  for (const RateClass& c : kRateClasses) {
    if (r >= c.min_rate) return c;
  }
  // Reached only for a negative r.
  return kRateClasses[std::size(kRateClasses) - 1];
}

void SortAscending(int* v, int n) {
  for (int i = 1; i < n; ++i) {
    const int x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

// Powers of two for envelope dequantisation: row 0 2^(j/2), row 1 2^j.
double g_band_pow2[2][256];
DecOnce g_pow2_once;

void BuildPow2() {
  for (int j = 0; j < 256; ++j) {
    g_band_pow2[0][j] = std::pow(2.0, j / 2.0);
    g_band_pow2[1][j] = std::ldexp(1.0, j);
  }
}

// Master table of nearly equal widths, 2 each when alter is 1 and 1 otherwise, with an even band
// count. A span of 15 with alter 1 gives n = 8 and diff = -1, so the lowest band shrinks to 1;
// with alter 0 it gives n = 14 and diff = 1, so the top band grows to 2.
DecResult LinearMaster(int k0, int k2, int alter, SbrBandTables* t) {
  const int d = alter == 1 ? 2 : 1;
  const int n = alter == 1 ? 2 * static_cast<int>((k2 - k0) / 4.0 + 0.5) : 2 * ((k2 - k0) / 2);
  if (n < 1 || n > 64) return DecResult::kSbrBands;
  int w[64];
  for (int i = 0; i < n; ++i) w[i] = d;
  int diff = k2 - k0 - n * d;
  for (int i = n - 1; diff > 0; --diff) {
    ++w[i];
    i = i == 0 ? n - 1 : i - 1;
  }
  // Missing width is taken from the lowest bands upwards, one each, and never from a band already
  // at width 1, so edges stay strictly increasing.
  for (int i = 0; diff < 0;) {
    if (w[i] > 1) {
      --w[i];
      ++diff;
    } else if (i == n - 1) {
      break;  // nothing left to take from
    }
    i = i == n - 1 ? 0 : i + 1;
  }
  t->f_master[0] = static_cast<uint8_t>(k0);
  for (int i = 0; i < n; ++i) t->f_master[i + 1] = static_cast<uint8_t>(t->f_master[i] + w[i]);
  t->n_master = n;
  t->k2 = t->f_master[n];
  return DecResult::kOk;
}

// Master table with widths growing geometrically. freq_scale must be 1..3 since it indexes
// kBandsPerOctave; the caller sends 0 to LinearMaster.
DecResult LogMaster(int k0, int k2, int freq_scale, int alter, int ratio4, SbrBandTables* t) {
  static constexpr int kBandsPerOctave[3] = {12, 10, 8};
  int bands = kBandsPerOctave[freq_scale - 1];
  if (ratio4 && k0 < bands) bands = k0 & ~1;
  // Splits at 2 * k0 once k2 / k0 exceeds 2.2449, compared in integers. For k0 = 20, k2 = 44 stays
  // one region and 45 becomes two.
  const bool two_regions = static_cast<int64_t>(k2) * 10000 > static_cast<int64_t>(k0) * 22449;
  const int k1 = two_regions ? 2 * k0 : k2;
  const int n0 = sbr_band_count(bands, k0, k1, 1.0);
  if (n0 < 1 || n0 > 64) return DecResult::kSbrBands;
  int w0[64];
  sbr_band_widths(w0, k0, k1, n0);
  SortAscending(w0, n0);
  // After sorting, the first width is the smallest, so this one test rules out a zero width
  // anywhere in the region.
  if (w0[0] <= 0) return DecResult::kSbrBands;
  t->f_master[0] = static_cast<uint8_t>(k0);
  for (int i = 0; i < n0; ++i) t->f_master[i + 1] = static_cast<uint8_t>(t->f_master[i] + w0[i]);
  t->n_master = n0;
  if (!two_regions) return DecResult::kOk;
  // The warp of 1.3 thins out the upper region: from 32 to 64 at 12 bands per octave the count
  // falls from 12 to 10.
  const int n1 = sbr_band_count(bands, k1, k2, alter == 1 ? 1.3 : 1.0);
  if (n1 < 1 || n0 + n1 > 64) return DecResult::kSbrBands;
  int w1[64];
  sbr_band_widths(w1, k1, k2, n1);
  SortAscending(w1, n1);
  // The upper region should not start narrower than the lower one ends. Width moves from its
  // widest band to its narrowest, at most half their difference, so the sum and hence the final
  // edge k2 are unchanged. With a lower maximum of 3 and upper extremes 2 and 6, they become 3 and
  // 5.
  if (w1[0] < w0[n0 - 1]) {
    const int change = std::min(w0[n0 - 1] - w1[0], (w1[n1 - 1] - w1[0]) / 2);
    w1[0] += change;
    w1[n1 - 1] -= change;
    if (n1 > 1) SortAscending(w1, n1);
  }
  // A band of zero width would make the tables non-increasing; the standard's encoder never
  // produces one, so such a header is refused like the first region's.
  if (w1[0] <= 0) return DecResult::kSbrBands;
  for (int i = 0; i < n1; ++i) t->f_master[n0 + i + 1] = static_cast<uint8_t>(t->f_master[n0 + i] + w1[i]);
  t->n_master = n0 + n1;
  return DecResult::kOk;
}

}  // namespace

// First SBR band k0, or kSbrNoBand. With ratio4 both the rate and the band count are halved. At
// 48000 without ratio4, 2 * 4000 * 64 / 48000 rounds to 11, and index 5 adds 1, giving 12.
int sbr_start_band(int sample_rate, int bs_start_freq, int ratio4) {
  if (bs_start_freq < 0 || bs_start_freq > 15) return kSbrNoBand;
  const int r = ratio4 ? sample_rate / 2 : sample_rate;
  const RateClass& c = ClassOf(r);
  const int bands = ratio4 ? 32 : 64;
  const int start_min = static_cast<int>(2.0 * c.start_hz * bands / c.nominal + 0.5);
  const int k0 = start_min + c.offsets[bs_start_freq];
  return (k0 < 1 || k0 > 64) ? kSbrNoBand : k0;
}

int sbr_stop_band(int sample_rate, int bs_stop_freq, int k0, int ratio4) {
  if (bs_stop_freq < 0 || bs_stop_freq > 15) return kSbrNoBand;
  if (bs_stop_freq == 14) return std::min(2 * k0, 64);
  if (bs_stop_freq == 15) return std::min(3 * k0, 64);
  const int r = ratio4 ? sample_rate / 2 : sample_rate;
  if (r <= 0) return kSbrNoBand;
  const int64_t stop_hz = r <= 31999 ? 6000 : r <= 63999 ? 8000 : 10000;
  // num / r is twice the wanted quotient, so adding 1 and halving rounds to nearest: at 48000,
  // 2048000 / 48000 = 42, then 43 >> 1 = 21.
  const int64_t num = (ratio4 ? 64 : 128) * 2 * stop_hz;
  int stop_min = static_cast<int>((num / r + 1) >> 1);
  if (stop_min > 64) stop_min = 64;
  if (stop_min <= 0) return kSbrNoBand;
  int w[13];
  sbr_band_widths(w, stop_min, 64, 13);
  SortAscending(w, 13);
  int k2 = stop_min;
  // Index 0 keeps stop_min and 13 adds all the widths, reaching 64. Ascending order makes the low
  // indices take the smallest steps.
  for (int i = 0; i < bs_stop_freq; ++i) k2 += w[i];
  return std::min(k2, 64);
}

// Rounds half the count and doubles it, so the result is always even. Both a and b must be
// positive.
int sbr_band_count(int bands_per_octave, int a, int b, double warp) {
  return 2 * static_cast<int>(std::log(static_cast<double>(b) / a) * bands_per_octave / (2.0 * std::log(2.0) * warp) +
                              0.5);
}

// Differences between rounded geometric edges. For a = 8, b = 16, n = 4 the edges 10, 11, 13, 16
// give widths 2, 1, 2, 3, which is why callers sort them. Widths can be 0 when n exceeds b - a.
void sbr_band_widths(int* widths, int a, int b, int n) {
  int prev = a;
  for (int i = 1; i <= n; ++i) {
    const int e = static_cast<int>(a * std::pow(static_cast<double>(b) / a, static_cast<double>(i) / n) + 0.5);
    widths[i - 1] = e - prev;
    prev = e;
  }
}

DecResult sbr_build_freq_tables(int sample_rate, int bs_start_freq, int bs_stop_freq, int bs_freq_scale,
                          int bs_alter_scale, int ratio4, int span_option, SbrBandTables* tables) {
  if (tables == nullptr || bs_freq_scale < 0 || bs_freq_scale > 3) return DecResult::kSbrBands;
  const int k0 = sbr_start_band(sample_rate, bs_start_freq, ratio4);
  if (k0 == kSbrNoBand) return DecResult::kSbrBands;
  const int k2 = sbr_stop_band(sample_rate, bs_stop_freq, k0, ratio4);
  if (k2 == kSbrNoBand || k2 <= k0 || k2 > 64) return DecResult::kSbrBands;
  int limit;
  // A positive span_option replaces the rate-dependent limit on k2 - k0.
  if (span_option > 0) {
    limit = std::min(span_option, 64);
  } else if (ratio4) {
    limit = 56;
  } else if (sample_rate == 44100) {
    limit = 35;
  } else if (sample_rate >= 48000) {
    limit = 32;
  } else {
    limit = 48;
  }
  if (k2 - k0 > limit) return DecResult::kSbrBands;
  // Written before the master table is built, so the contents of tables count only when kOk is
  // returned.
  tables->k0 = k0;
  tables->k2 = k2;
  if (bs_freq_scale == 0) return LinearMaster(k0, k2, bs_alter_scale, tables);
  return LogMaster(k0, k2, bs_freq_scale, bs_alter_scale, ratio4, tables);
}

DecResult sbr_build_freq_tables_default(int sample_rate, int bs_start_freq, int bs_stop_freq, int bs_freq_scale,
                                  int bs_alter_scale, int ratio4, SbrBandTables* tables) {
  return sbr_build_freq_tables(sample_rate, bs_start_freq, bs_stop_freq, bs_freq_scale, bs_alter_scale, ratio4, 0,
                               tables);
}

DecResult sbr_build_band_tables(SbrBandTables* t, int bs_xover_band, int bs_noise_bands) {
  if (t == nullptr || bs_xover_band < 0 || bs_xover_band >= t->n_master || t->n_master > 64 || bs_noise_bands < 0 ||
      bs_noise_bands > 3)
    return DecResult::kSbrBands;
  const int n_high = t->n_master - bs_xover_band;
  for (int i = 0; i <= n_high; ++i) t->f_high[i] = t->f_master[i + bs_xover_band];
  const int odd = n_high % 2;
  const int n_low = n_high / 2 + odd;
  t->f_low[0] = t->f_high[0];
  // Low resolution keeps every second high-resolution edge. With an odd count the first low band
  // is a single high band: n_high = 5 picks edges 0, 1, 3, 5.
  for (int i = 1; i <= n_low; ++i) t->f_low[i] = t->f_high[2 * i - odd];
  const int kx = t->f_low[0];
  if (kx > 32) return DecResult::kSbrBands;
  int n_q = 1;
  if (bs_noise_bands != 0) {
    // bs_noise_bands counts bands per octave between kx and k2: 2 with kx = 16 and k2 = 64 gives
    // 4.
    n_q = std::max(1, static_cast<int>(bs_noise_bands * std::log(static_cast<double>(t->k2) / kx) / std::log(2.0) + 0.5));
  }
  if (n_q > n_low || n_q > 5) return DecResult::kSbrBands;
  t->f_noise[0] = static_cast<uint8_t>(kx);
  int i = 0;
  for (int k = 1; k <= n_q; ++k) {
    // Shares the remaining low bands among the remaining noise bands. For n_low = 7 and n_q = 3, i
    // runs 2, 4, 7; the last divisor is 1, so the table ends on the last low edge.
    i = std::min(i + (n_low - i) / (n_q + 1 - k), n_low);
    t->f_noise[k] = t->f_low[i];
  }
  t->n_high = n_high;
  t->n_low = n_low;
  t->n_q = n_q;
  return DecResult::kOk;
}

// Uniform grid, the first envelopes taking one extra slot each when the division leaves a
// remainder: 15 slots in 4 envelopes gives borders 0, 4, 8, 12, 15, and the noise border falls at
// 8.
DecResult sbr_grid_fixfix(SbrFrameData* f, int time_slots, int num_env, int freq_res, int allow8) {
  f->grid.l_a = -1;
  if (time_slots < 1) return DecResult::kSbrGrid;
  if (!(num_env == 1 || num_env == 2 || num_env == 4 || (num_env == 8 && allow8)) || num_env > time_slots) return DecResult::kSbrGrid;
  f->grid.frame_class = kSbrFixFix;
  f->grid.num_env = num_env;
  const int step = time_slots / num_env;
  const int extra = time_slots % num_env;
  f->grid.t_e[0] = 0;
  for (int i = 0; i < num_env; ++i) {
    f->grid.t_e[i + 1] = f->grid.t_e[i] + step + (i < extra ? 1 : 0);
    f->grid.freq_res[i] = freq_res;
  }
  f->grid.t_q[0] = 0;
  if (num_env == 1) {
    f->grid.num_noise = 1;
    f->grid.t_q[1] = time_slots;
  } else {
    f->grid.num_noise = 2;
    f->grid.t_q[1] = f->grid.t_e[num_env / 2];
    f->grid.t_q[2] = time_slots;
  }
  return DecResult::kOk;
}

// Smallest b with 2^b >= need: counts of 1 and 2 give need = 5 and so 3 bits.
int sbr_pointer_bits(const SbrFrameData* f) {
  const int need = f->grid.bs_num_rel_0 + f->grid.bs_num_rel_1 + 2;
  int b = 0;
  while ((1 << b) < need) ++b;
  return b;
}

// 2^x when bs_amp_res is non-zero, otherwise 2^(x/2). Values 0..255 come from the table, built on
// first use; others are computed directly.
double sbr_pow2(int x, int bs_amp_res) {
  const int row = bs_amp_res != 0 ? 1 : 0;
  if (x >= 0 && x <= 255) {
    dec_call_once(&g_pow2_once, BuildPow2);
    return g_band_pow2[row][x];
  }
  return row ? std::pow(2.0, static_cast<double>(x)) : std::pow(2.0, x / 2.0);
}

double sbr_noise_floor(int q) {
  // Widening before the subtraction keeps an extreme q from overflowing. The clamp does not alter
  // results, as ldexp already yields 0 or infinity at those exponents; q = 10 gives 1/16.
  const int64_t e = std::clamp<int64_t>(6 - static_cast<int64_t>(q), -2000, 2000);
  return std::ldexp(1.0, static_cast<int>(e));
}

}  // namespace mivo::aac
