// MPEG Surround 2-1-2 decorrelator (ISO/IEC 23003-1, 6.6.2, lattice all-pass filters per
// frequency region) and the hybrid analysis of QMF bands 0..2.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/mps212_bands.h"
#include "codec/usac/mps212_upmix.h"

namespace {

constexpr int kRegions = 4;
// An order of n uses 2n history rows, so the largest order, 10, fills the 20 rows that
// AllpassRegion clears.
constexpr int32_t kOrder[kRegions] = {10, 8, 3, 2};
// In slots. Each delay must stay below 12, the length of the delay ring.
constexpr int32_t kDelay[kRegions] = {11, 10, 5, 2};
// Reflection coefficients of the all-pass lattices of ISO/IEC 23003-1 (decorrelator type 0).
constexpr float kLattice[kRegions][10] = {
    {-0.6135f, -0.3819f, -0.2331f, -0.1467f, -0.0074f, 0.0281f, 0.1061f, -0.2914f, 0.1576f, 0.0898f},
    {-0.2874f, -0.0732f, 0.1f, -0.1121f, 0.0822f, 0.0202f, -0.0521f, -0.1221f},
    {0.1358f, -0.0373f, 0.0357f},
    {0.0352f, -0.013f},
};
// Upper hybrid band of each region, configurations 0..2 (3 uses the bounds of 0).
constexpr int32_t kBounds[3][kRegions] = {{8, 21, 30, 71}, {8, 56, 71, 71}, {0, 21, 71, 71}};

// Built once through Tables() and only read afterwards, so all decorrelator states can share it.
struct DecorrTables {
  float a[kRegions][10];  // direct-form a_1..a_N
  uint8_t param_band[kUpmixHybridBands];  // 28-band layout
  // Half-open band range [start, end) per configuration and region; an empty region keeps start =
  // kUpmixHybridBands and end = 0.
  int32_t start[4][kRegions];
  int32_t end[4][kRegions];
};

DecorrTables g_decorr_tables;
DecOnce g_decorr_once;

int32_t ConfigIndex(int32_t config) { return config >= 0 && config <= 3 ? config : 3; }

void BuildDecorrTables() {
  for (int r = 0; r < kRegions; ++r) upmix_lattice_to_direct(r, g_decorr_tables.a[r]);
  for (int h = 0; h < kUpmixHybridBands; ++h) {
    const int32_t b = mps212_param_band_of_hybrid(28, h);
    g_decorr_tables.param_band[h] = b >= 0 && b < 28 ? static_cast<uint8_t>(b) : kUpmixNoParamBand;
  }
  for (int c = 0; c < 4; ++c) {
    const int32_t* bounds = kBounds[c == 3 ? 0 : c];
    for (int r = 0; r < kRegions; ++r) {
      g_decorr_tables.start[c][r] = kUpmixHybridBands;
      g_decorr_tables.end[c][r] = 0;
    }
    for (int m = 0; m < kUpmixHybridBands; ++m) {
      // The region is the first whose upper bound lies above m. In configuration 1, band 56 skips
      // bounds 8 and 56 and lands in region 2, while region 3 stays empty because its bound equals
      // that of region 2.
      int r = 0;
      while (r < kRegions && bounds[r] <= m) ++r;
      if (r == kRegions) continue;
      g_decorr_tables.start[c][r] = std::min(g_decorr_tables.start[c][r], m);
      g_decorr_tables.end[c][r] = std::max(g_decorr_tables.end[c][r], m + 1);
    }
  }
}

const DecorrTables& Tables() {
  dec_call_once(&g_decorr_once, BuildDecorrTables);
  return g_decorr_tables;
}

// One region over its bands: delayed input x, all-pass output y (single precision).
void AllpassRegion(UpmixDecorrelator* d, const DecorrTables& t, int r, int start, int end) {
  const int n = kOrder[r];
  // After a reset the stored order is 0, so the first call for a region comes through here. The
  // rows are shared by all regions, hence only the columns start..end-1 are cleared.
  if (d->order[r] != n) {
    for (int row = 0; row < 20; ++row) {
      for (float* a : {d->x_re[row], d->x_im[row], d->y_re[row], d->y_im[row]}) {
        std::fill(a + start, a + end, 0.0f);
      }
    }
    d->ring_pos[r] = 0;
    d->order[r] = n;
  }
  // Adding 24 keeps the dividend positive. Slot 3 with delay 11 gives 16 % 12 = 4, the oldest slot
  // in the ring and the next to be overwritten.
  const int src = (d->slot - kDelay[r] + 24) % 12;
  const int p = d->ring_pos[r];
  // The ring position moves down, wrapping from 0 to n - 1, so row p + k - 1 holds the values of k
  // slots ago.
  const int np = (p > 0 ? p : n) - 1;
  const float* a = t.a[r];
  const float* in_re = d->delay_re[src];
  const float* in_im = d->delay_im[src];
  // Tap by tap over all bands of the region (contiguous rows); per band the sum runs in the
  // order of the difference equation.
  float yr[72], yi[72];
  // The feed-forward side uses the feedback coefficients in reverse order, ending with an implicit
  // 1 for the oldest input. This mirror symmetry is what makes the filter all-pass, so both sides
  // must read the same array.
  for (int m = start; m < end; ++m) {
    yr[m] = a[n - 1] * in_re[m];
    yi[m] = a[n - 1] * in_im[m];
  }
  for (int k = 1; k < n; ++k) {
    const float c = a[n - k - 1];
    const float* xr = d->x_re[p + k - 1];
    const float* xi = d->x_im[p + k - 1];
    for (int m = start; m < end; ++m) {
      yr[m] += c * xr[m];
      yi[m] += c * xi[m];
    }
  }
  for (int m = start; m < end; ++m) {
    yr[m] += d->x_re[p + n - 1][m];
    yi[m] += d->x_im[p + n - 1][m];
  }
  for (int k = 1; k <= n; ++k) {
    const float c = a[k - 1];
    const float* pr = d->y_re[p + k - 1];
    const float* pi = d->y_im[p + k - 1];
    for (int m = start; m < end; ++m) {
      yr[m] -= c * pr[m];
      yi[m] -= c * pi[m];
    }
  }
  // Each value is stored twice, n rows apart, so the next call reads n consecutive rows without
  // wrapping. With n = 3 and p = 2 it reads rows 2, 3 and 4, where 3 and 4 are the copies of 0 and
  // 1.
  for (int m = start; m < end; ++m) {
    d->x_re[np][m] = d->x_re[np + n][m] = in_re[m];
    d->x_im[np][m] = d->x_im[np + n][m] = in_im[m];
    d->y_re[np][m] = d->y_re[np + n][m] = yr[m];
    d->y_im[np][m] = d->y_im[np + n][m] = yi[m];
  }
  d->ring_pos[r] = np;
}

// A non-finite value would circulate in the all-pass feedback for the rest of the stream: the
// state starts over (the stream's configuration stays) and the slot is silent.
void StartOver(UpmixDecorrelator* d, double* out_re, double* out_im) {
  // The reset zeroes the whole struct, including the configuration, so it is saved first and put
  // back.
  const int32_t config = d->config;
  upmix_decorr_reset(d);
  d->config = config;
  std::fill(out_re, out_re + kUpmixHybridBands, 0.0);
  std::fill(out_im, out_im + kUpmixHybridBands, 0.0);
}

}  // namespace

int32_t upmix_region_order(int32_t region) { return region >= 0 && region < kRegions ? kOrder[region] : 0; }
int32_t upmix_region_delay(int32_t region) { return region >= 0 && region < kRegions ? kDelay[region] : 0; }

void upmix_region_range(int32_t config, int32_t region, int32_t* start, int32_t* end) {
  const DecorrTables& t = Tables();
  const bool ok = region >= 0 && region < kRegions;
  if (start != nullptr) *start = ok ? t.start[ConfigIndex(config)][region] : kUpmixHybridBands;
  if (end != nullptr) *end = ok ? t.end[ConfigIndex(config)][region] : 0;
}

DecResult upmix_lattice_to_direct(int32_t region, float* out) {
  if (region < 0 || region >= kRegions || out == nullptr) return DecResult::kArgument;
  const int n = kOrder[region];
  float a[11] = {};
  for (int i = 1; i <= n; ++i) {
    const float k = kLattice[region][i - 1];
    float prev[11];
    std::memcpy(prev, a, sizeof(a));
    // The step-up recursion needs the untouched coefficients of the previous order, since a[j] and
    // a[i - j] depend on each other. For region 3, a_1 = 0.0352 + (-0.013)(0.0352) = 0.0347 and
    // a_2 = -0.013.
    for (int j = 1; j < i; ++j) a[j] = prev[j] + k * prev[i - j];
    a[i] = k;
  }
  for (int j = 1; j <= n; ++j) out[j - 1] = a[j];
  return DecResult::kOk;
}

// Pulls the decorrelated energy back towards the input energy once they differ by more than a
// factor of 1.5, and meets gain 1 at both thresholds. Energies 1 in and 6 decorrelated give
// sqrt(1.5 / 6) = 0.5. With no decorrelated energy but some input, the quotient is infinite and
// the cap gives 2; two zeros give 1.
double upmix_duck_gain(double smooth_in, double smooth_dec) {
  if (smooth_dec > 1.5 * smooth_in) return std::sqrt(1.5 * smooth_in / smooth_dec);
  if (smooth_in > 1.5 * smooth_dec) return std::min(2.0, std::sqrt(smooth_in / (1.5 * smooth_dec)));
  return 1.0;
}

void upmix_decorr_reset(UpmixDecorrelator* decorr) {
  if (decorr != nullptr) std::memset(static_cast<void*>(decorr), 0, sizeof(*decorr));
}

// Processes one time slot: delay line, all-pass regions, then energy-based gain. The outputs must
// not overlap the inputs, because the input energies are read after the outputs are written.
void upmix_decorrelate(UpmixDecorrelator* d, const double* in_re, const double* in_im, double* out_re,
                       double* out_im) {
  const DecorrTables& t = Tables();
  // Values beyond single precision count as non-finite (they would become infinities).
  constexpr double kMax = std::numeric_limits<float>::max();
  bool ok = true;
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    // A NaN fails this comparison too. The whole slot is tested before anything is stored, so a
    // bad value does not enter the delay line.
    ok &= std::abs(in_re[m]) <= kMax;
    ok &= std::abs(in_im[m]) <= kMax;
  }
  if (!ok) {
    StartOver(d, out_re, out_im);
    return;
  }
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    d->delay_re[d->slot][m] = static_cast<float>(in_re[m]);
    d->delay_im[d->slot][m] = static_cast<float>(in_im[m]);
  }
  const int c = ConfigIndex(d->config);
  float y_re[72] = {}, y_im[72] = {};
  for (int r = 0; r < kRegions; ++r) {
    const int start = t.start[c][r], end = t.end[c][r];
    if (start >= end) continue;
    AllpassRegion(d, t, r, start, end);
    // AllpassRegion has already moved the ring position, so this row is the newest output.
    const int np = d->ring_pos[r];
    for (int m = start; m < end; ++m) {
      y_re[m] = d->y_re[np][m];
      y_im[m] = d->y_im[np][m];
    }
  }
  constexpr float kMaxF = std::numeric_limits<float>::max();
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    ok &= std::abs(y_re[m]) <= kMaxF;
    ok &= std::abs(y_im[m]) <= kMaxF;
  }
  if (!ok) {
    StartOver(d, out_re, out_im);
    return;
  }
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    out_re[m] = y_re[m];
    out_im[m] = y_im[m];
  }
  // Advanced only after AllpassRegion has used the slot as its current position; StartOver puts it
  // back to 0 instead.
  d->slot = (d->slot + 1) % 12;

  double e_in[28] = {}, e_dec[28] = {};
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    const uint8_t b = t.param_band[m];
    // Bands without a parameter band count towards no energy and keep their all-pass output
    // unscaled.
    if (b == kUpmixNoParamBand) continue;
    e_in[b] += in_re[m] * in_re[m] + in_im[m] * in_im[m];
    e_dec[b] += out_re[m] * out_re[m] + out_im[m] * out_im[m];
  }
  constexpr double kAlpha = 0.8;
  double gain[28];
  for (int b = 0; b < 28; ++b) {
    // One-pole smoothing over slots: a constant energy of 1 after a reset gives 0.2, then 0.36,
    // and approaches 1.
    d->smooth_in[b] = (1.0 - kAlpha) * e_in[b] + kAlpha * d->smooth_in[b];
    d->smooth_dec[b] = (1.0 - kAlpha) * e_dec[b] + kAlpha * d->smooth_dec[b];
    gain[b] = upmix_duck_gain(d->smooth_in[b], d->smooth_dec[b]);
  }
  for (int m = 0; m < kUpmixHybridBands; ++m) {
    const uint8_t b = t.param_band[m];
    if (b == kUpmixNoParamBand) continue;
    // The gain touches only the output, not the filter's stored history, so it does not feed back
    // into later slots.
    out_re[m] *= gain[b];
    out_im[m] *= gain[b];
  }
}

void upmix_hybrid_init(PsHybridState* state) { ps_hybrid_init(state, 1); }

int upmix_hybrid_analysis(PsHybridState* state, const double* row_re, const double* row_im, double* out_re,
                          double* out_im) {
  double sr[kPsHybridSubbands], si[kPsHybridSubbands];
  // When the analysis returns 0, the ten outputs are zeroed and 0 is passed on, so the caller can
  // tell this silence from a real result.
  if (ps_hybrid_analysis(state, row_re, row_im, sr, si) == 0) {
    std::fill(out_re, out_re + 10, 0.0);
    std::fill(out_im, out_im + 10, 0.0);
    return 0;
  }
  // Sub-bands in frequency order: 8 of QMF band 0 (negative-frequency halves folded together),
  // then the two halves of bands 1 and 2.
  const auto put = [&](const double* s, double* o) {
    // The order must match mps212_qmf_of_hybrid: outputs 0..5 belong to QMF band 0, 6 and 7 to
    // band 1, 8 and 9 to band 2. Folding 2 with 5 and 3 with 4 turns eight sub-bands into six.
    o[0] = s[7];
    o[1] = s[0];
    o[2] = s[6];
    o[3] = s[1];
    o[4] = s[2] + s[5];
    o[5] = s[3] + s[4];
    o[6] = s[9];
    o[7] = s[8];
    o[8] = s[10];
    o[9] = s[11];
  };
  put(sr, out_re);
  put(si, out_im);
  return 1;
}
