// Predictive vector coding of USAC SBR (ISO/IEC 23003-3, 7.5.4).
#include "codec/aac/sbr_pvc.h"

#include <algorithm>
#include <cmath>

#include "aac/sbr_pvc_constant_terms.h"
#include "aac/sbr_pvc_predictor.h"

namespace mivo::aac {
namespace {

// Energy floor of a low subband group (-10 dB); also stands in for non-finite input, so a
// damaged low band cannot carry NaN or infinity into the predicted envelope.
constexpr double kEnergyFloor = 0.1;
// ln(10) / 10: exp is several times cheaper than pow on the 128 energies of a frame.
constexpr double kDecibelToNatural = 0.23025850929940456840;

const double* Window(int ns) {
  switch (ns) {
    case 16: return aac_tables::sbr_pvc_predictor_window_ns16;
    case 12: return aac_tables::sbr_pvc_predictor_window_ns12;
    case 4: return aac_tables::sbr_pvc_predictor_window_ns4;
    case 3: return aac_tables::sbr_pvc_predictor_window_ns3;
    default: return nullptr;
  }
}

// Coefficient set by pvcID: mode 1 switches at 17 and 68, mode 2 at 16 and 52.
int CoefficientSet(int mode, int id) {
  if (mode == 1) return id < 17 ? 0 : id < 68 ? 1 : 2;
  return id < 16 ? 0 : id < 52 ? 1 : 2;
}

// Mean power of low group g at SBR time slot t, in dB.
double GroupLevel(const SbrPvcInput& in, int t, int g) {
  const int e = 8 / in.ratio;
  const int first = in.kx - 3 * e + g * e;
  if (first < 0) return 10.0 * std::log10(kEnergyFloor);
  double sum = 0.0;
  for (int r = 0; r < in.ratio; ++r) {
    const int row = in.first_row + t * in.ratio + r;
    for (int m = first; m < first + e; ++m) {
      double re, im;
      if (in.low_re != nullptr && in.low_im != nullptr && m < 32) {
        re = in.low_re[row][m];
        im = in.low_im[row][m];
      } else {
        re = in.qmf_re[row][m];
        im = in.qmf_im[row][m];
      }
      sum += re * re + im * im;
    }
  }
  double energy = sum / (e * in.ratio);
  if (!std::isfinite(energy) || energy < kEnergyFloor) energy = kEnergyFloor;
  return 10.0 * std::log10(energy);
}

}  // namespace

DecResult sbr_pvc_predict(const SbrPvcInput* in, double (*new_memory)[3], double (*rows)[64]) {
  if (in == nullptr || new_memory == nullptr || rows == nullptr || in->qmf_re == nullptr || in->qmf_im == nullptr ||
      in->pvc_id == nullptr || in->memory == nullptr)
    return DecResult::kArgument;
  if (in->mode != 1 && in->mode != 2) return DecResult::kSbrPvcMode;
  if (in->ratio < 1 || in->ratio > 8 || in->kx < 1 || in->kx > 64) return DecResult::kArgument;
  if (in->start_slot < 0 || in->start_slot >= kSbrPvcSlots || in->first_row < 0) return DecResult::kArgument;
  if (in->first_row + kSbrPvcSlots * in->ratio > kSbrPvcRows) return DecResult::kArgument;
  const double* w = Window(in->ns);
  if (w == nullptr) return DecResult::kSbrPvcWindow;
  // 8 div R is 0 above R = 8 and every group would be empty; R is checked above, so e >= 1.

  double v[kSbrPvcSlots][3];
  for (int t = 0; t < kSbrPvcSlots; ++t) {
    for (int g = 0; g < 3; ++g) v[t][g] = GroupLevel(*in, t, g);
  }

  const int d = in->start_slot;
  const int groups = in->mode == 1 ? 8 : 6;
  const int width = (in->mode == 1 ? 8 : 12) / in->ratio;
  static constexpr double kDivisor[2][3] = {{256.0, 256.0, 128.0}, {128.0, 128.0, 64.0}};
  const double* div = kDivisor[in->mode - 1];
  for (int t = d; t < kSbrPvcSlots; ++t) {
    double s[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < in->ns; ++i) {
      int u = t - i;
      if (in->restart && u < d) u = d;
      const double* vec = u >= 0 ? v[u] : in->memory[kSbrPvcSlots + u];
      for (int k = 0; k < 3; ++k) s[k] += w[i] * vec[k];
    }
    const int id = in->pvc_id[t] & 0x7F;
    const int set = CoefficientSet(in->mode, id);
    std::fill(rows[t], rows[t] + 64, 0.0);
    for (int j = 0; j < groups; ++j) {
      double level;
      double acc = 0.0;
      if (in->mode == 1) {
        level = 0.5 * aac_tables::sbr_pvc_constant_terms_mode1[id][j];
        for (int k = 0; k < 3; ++k) acc += aac_tables::sbr_pvc_predictor_mode1[set][k][j] / div[k] * s[k];
      } else {
        level = aac_tables::sbr_pvc_constant_terms_mode2[id][j];
        for (int k = 0; k < 3; ++k) acc += aac_tables::sbr_pvc_predictor_mode2[set][k][j] / div[k] * s[k];
      }
      const double energy = std::exp((level + acc) * kDecibelToNatural);  // 10^(D/10)
      const int lo = in->kx + j * width;
      const int hi = j == groups - 1 ? 64 : std::min(in->kx + (j + 1) * width, 64);
      for (int m = lo; m < hi; ++m) rows[t][m] = energy;
    }
  }
  for (int t = 0; t < kSbrPvcSlots; ++t) {
    for (int g = 0; g < 3; ++g) new_memory[t][g] = v[t][g];
  }
  return DecResult::kOk;
}

}  // namespace mivo::aac
