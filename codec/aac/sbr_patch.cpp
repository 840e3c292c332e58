// SBR patch construction, limiter band table and gain limiter (ISO/IEC 14496-3, 4.6.18.6.3,
// 4.6.18.3.2.4 and 4.6.18.7.5).
#include "codec/aac/sbr_patch.h"

#include <algorithm>
#include <cmath>

#include "codec/aac/sbr_bands.h"

namespace mivo::aac {
namespace {

// Limiter gains by bs_limiter_gains: -3 dB, 0 dB, +3 dB, no limit.
constexpr double kLimiterGains[4] = {0.70794578, 1.0, 1.41253754, 1e30};
// Limiter bands per octave by bs_limiter_bands 1..3.
constexpr double kLimiterBandsPerOctave[3] = {1.2, 2.0, 3.0};

}  // namespace

DecResult sbr_build_patches(const SbrBandTables* t, int sample_rate, SbrPatch* patches, int* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (t == nullptr || patches == nullptr || sample_rate <= 0) return DecResult::kArgument;
  const int k0 = t->k0;
  if (k0 < 5) return DecResult::kSbrPatches;
  const int n_master = std::clamp<int>(t->n_master, 0, 64);
  const int kx = t->f_high[0];
  // The standard's rounding of 2,048,000 / Fs.
  const int goal = static_cast<int>((4096000u / static_cast<unsigned>(sample_rate) + 1u) >> 1);
  const int upper = std::min<int>(t->f_master[n_master], t->k2);
  int k = n_master;
  if (goal < upper) {
    int below = 0;
    while (below <= n_master && t->f_master[below] < goal) ++below;
    k = std::min(n_master, below);
  }
  int msb = k0;
  int usb = kx;
  int count = 0;
  const int max_rounds = 2 * n_master + 7;
  for (int round = 0; round < max_rounds; ++round) {
    int j = k;
    int sb, odd;
    for (;;) {
      if (j < 0) return DecResult::kSbrPatches;
      sb = t->f_master[j];
      odd = (sb - 2 + k0) % 2;
      if (sb <= k0 + msb - 1 - odd) break;
      --j;
    }
    if (sb - usb > 0) {
      if (count == 5) return DecResult::kSbrPatches;
      SbrPatch& p = patches[count++];
      p.target_start = usb;
      p.bands = sb - usb;
      p.source_start = k0 - odd - p.bands;
      p.shift = usb - p.source_start;
      usb = msb = sb;
    } else {
      msb = kx;
    }
    if (sb == upper) break;
    if (t->f_master[k] - sb < 3) k = n_master;
  }
  if (count >= 2 && patches[count - 1].bands < 3) --count;
  if (count_out != nullptr) *count_out = count;
  return DecResult::kOk;
}

int sbr_build_limiter_table(const SbrBandTables* t, const SbrPatch* patches, int patch_count, int bs_limiter_bands,
                            uint8_t* table) {
  if (t == nullptr || table == nullptr || bs_limiter_bands < 0 || bs_limiter_bands > 3) return 0;
  const int n_high = std::clamp<int>(t->n_high, 0, 64);
  const int n_low = std::clamp<int>(t->n_low, 0, 64);
  const int kx = t->f_high[0];
  const int k_end = t->f_high[n_high];
  if (bs_limiter_bands == 0) {
    if (k_end - kx <= 0) return 0;
    table[0] = 0;
    table[1] = static_cast<uint8_t>(k_end - kx);
    return 1;
  }
  const int inner = (patches != nullptr && patch_count >= 2) ? std::min(patch_count, kSbrMaxPatches) - 1 : 0;
  int cand[64 + 1 + kSbrMaxPatches];
  int n = 0;
  for (int i = 0; i <= n_low; ++i) cand[n++] = t->f_low[i] - kx;
  int borders[kSbrMaxPatches + 1];
  int nb = 0;
  borders[nb++] = 0;
  for (int i = 1; i <= inner; ++i) {
    cand[n++] = patches[i].target_start - kx;
    borders[nb++] = patches[i].target_start - kx;
  }
  borders[nb++] = k_end - kx;
  auto is_border = [&](int v) { return std::find(borders, borders + nb, v) != borders + nb; };
  std::sort(cand, cand + n);

  const double per_octave = kLimiterBandsPerOctave[bs_limiter_bands - 1];
  const int removed_value = k_end - kx;
  int bands = n - 1;
  int p = 0;
  for (int k = 1; k < n; ++k) {
    const double lo = kx + cand[p];
    const double octaves = lo <= 0.0 ? 0.0 : std::log2((kx + cand[k]) / lo);
    if (octaves * per_octave >= 0.49) {
      p = k;
      continue;
    }
    if (cand[k] == cand[p]) {
      cand[k] = removed_value;
      --bands;
    } else if (is_border(cand[k])) {
      if (!is_border(cand[p])) {
        cand[p] = removed_value;
        --bands;
      }
      p = k;
    } else {
      cand[k] = removed_value;
      --bands;
    }
  }
  std::sort(cand, cand + n);
  if (bands < 1 || bands > kSbrMaxLimiterBands) return 0;
  for (int i = 0; i <= bands; ++i) table[i] = static_cast<uint8_t>(cand[i]);
  return bands;
}

double sbr_limit_gains(double* g, double* q, const double* e_ref, const double* e_cur, const uint8_t* table,
                       int n_limiter, int bs_limiter_gains) {
  const double lim = kLimiterGains[((bs_limiter_gains % 4) + 4) % 4];
  double total = 0.0;
  for (int l = 0; l < n_limiter; ++l) {
    const int a = table[l], b = table[l + 1];
    if (a >= b) continue;
    double s_ref = 0.0, s_cur = 0.0;
    for (int m = a; m < b; ++m) {
      s_ref += e_ref[m];
      s_cur += e_cur[m];
    }
    if (!(s_ref > 0.0) || !(s_cur > 0.0)) continue;
    const double g_max = std::min(lim * std::sqrt(s_ref / s_cur), 100000.0);
    for (int m = a; m < b; ++m) {
      if (g[m] <= g_max) continue;
      if (std::isnan(g[m])) {
        // A non-number gain is replaced; it carries no meaningful reduction or companion scale.
        g[m] = g_max;
        continue;
      }
      total += 20.0 * std::log10(g[m] / g_max);
      if (q != nullptr) q[m] *= g_max / g[m];
      g[m] = g_max;
    }
  }
  return total;
}

}  // namespace mivo::aac
