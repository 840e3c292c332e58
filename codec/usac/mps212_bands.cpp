/*
 * Pure look-ups between configuration codes, band counts, hybrid bands, QMF bands and parameter
 * bands. They share no mutable state, so they can be called in any order. An argument that a
 * look-up rejects gives kMps212NoBand, which must be tested for before the result is used as an
 * index. The hybrid-to-parameter mapping picks a sorted table of first bands by band count and
 * searches it from the top.
 */
#include "codec/usac/mps212_bands.h"

int32_t mps212_band_count(int32_t freq_res) {
  static constexpr int32_t kBands[8] = {0, 28, 20, 14, 10, 7, 5, 4};
  if (freq_res < 0 || freq_res > 7) return kMps212NoBand;
  return kBands[freq_res];
}

int32_t mps212_default_phase_bands(int32_t band_count) {
  switch (band_count) {
    case 4:
    case 5:
      return 2;
    case 7:
      return 3;
    case 10:
      return 5;
    case 14:
      return 7;
    case 20:
    case 28:
      return 10;
    default:
      // Other counts, such as the 0 of freq_res 0, pass through below 5 and are capped at 5 above.
      return band_count < 5 ? band_count : 5;
  }
}

int32_t mps212_valid_band_count(int32_t band_count) {
  switch (band_count) {
    case 4:
    case 5:
    case 7:
    case 10:
    case 14:
    case 20:
    case 28:
      return 1;
    default:
      return 0;
  }
}

int32_t mps212_qmf_of_hybrid(int32_t hybrid_band) {
  if (hybrid_band < 0 || hybrid_band > 70) return kMps212NoBand;
  if (hybrid_band < 6) return 0;
  if (hybrid_band < 10) return hybrid_band < 8 ? 1 : 2;
  return hybrid_band - 7;
}

namespace {

// First hybrid band of each parameter band (ISO/IEC 23003-1, hybrid-to-parameter band mapping);
// a parameter band runs to the hybrid band before the next one's first, the last to band 70.
constexpr int32_t kStart4[] = {0, 8, 13, 30};
constexpr int32_t kStart5[] = {0, 6, 10, 16, 30};
constexpr int32_t kStart7[] = {0, 6, 8, 11, 15, 21, 30};
constexpr int32_t kStart10[] = {0, 4, 6, 8, 10, 12, 14, 16, 21, 30};
constexpr int32_t kStart14[] = {0, 4, 6, 7, 8, 10, 11, 13, 15, 18, 21, 25, 30, 42};
constexpr int32_t kStart20[] = {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 21, 25, 30, 42};
constexpr int32_t kStart28[] = {0,  2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 21, 23, 25, 27, 30, 33, 37, 42, 48, 55};

const int32_t* StartsOf(int32_t band_count) {
  switch (band_count) {
    case 4:
      return kStart4;
    case 5:
      return kStart5;
    case 7:
      return kStart7;
    case 10:
      return kStart10;
    case 14:
      return kStart14;
    case 20:
      return kStart20;
    case 28:
      return kStart28;
    default:
      return nullptr;
  }
}

}  // namespace

int32_t mps212_param_band_of_hybrid(int32_t band_count, int32_t hybrid_band) {
  const int32_t* starts = StartsOf(band_count);
  if (starts == nullptr || hybrid_band < 0 || hybrid_band > 70) return kMps212NoBand;
  // No lower bound test is needed: each table begins with 0 and hybrid_band is not negative here.
  // For 4 bands and hybrid band 12, p steps from 3 (first band 30) over 2 (13) to 1 (8).
  int32_t p = band_count - 1;
  while (starts[p] > hybrid_band) --p;
  return p;
}
