#include "codec/usac/mps212_bands.h"

int32_t mps212_band_count(int32_t freq_res) {
  static constexpr int32_t kBands[8] = {0, 28, 20, 14, 10, 7, 5, 4};
  if (freq_res < 0 || freq_res > 7) return -1;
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
