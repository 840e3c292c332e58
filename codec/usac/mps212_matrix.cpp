/*
 * Converts CLD and IPD indices to decibels and radians, and builds from such values the four
 * weights that turn one downmix and a second signal into two output channels. The functions keep
 * no state and share only a constant table, so their call order is free. Indices and coherence
 * saturate at their limits; the level in dB is used as given.
 */
#include "codec/usac/mps212_matrix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// CLD quantisation of ISO/IEC 23003-1 for the non-negative indices 15..30; the lower half mirrors it.
constexpr double kCldDb[16] = {0, 2, 4, 6, 8, 10, 13, 16, 19, 22, 25, 30, 35, 40, 45, 150};

}  // namespace

double mps212_cld_dequant(int32_t index) {
  const int32_t i = std::clamp(index, 0, 30) - 15;
  // Index 12 gives i = -3 and so -6 dB; index 0 gives -150 dB.
  return i < 0 ? -kCldDb[-i] : kCldDb[i];
}

double mps212_ipd_dequant(int32_t index) { return std::clamp(index, 0, 15) * (std::numbers::pi / 8.0); }

void mps212_upmix_matrix(double cld_db, double icc, double h[4]) {
  const double c = std::pow(10.0, cld_db / 10.0);
  const double c1 = std::sqrt(c / (1.0 + c));
  const double c2 = std::sqrt(1.0 / (1.0 + c));
  const double rho = std::clamp(icc, -1.0, 1.0);
  const double alpha = std::acos(rho) / 2.0;
  // At 0 dB c1 equals c2 and beta is 0; with ICC 0 as well, the weights are 0.5, 0.5, 0.5 and
  // -0.5.
  const double beta = std::atan(std::tan(alpha) * (c2 - c1) / (c2 + c1));
  h[0] = c1 * std::cos(beta + alpha);
  h[1] = c1 * std::sin(beta + alpha);
  h[2] = c2 * std::cos(beta - alpha);
  h[3] = c2 * std::sin(beta - alpha);
}

void mps212_upmix_matrix_ipd(double cld_db, double icc, double ipd, int32_t residual_band, double re[4],
                             double im[4]) {
  const double c = std::pow(10.0, cld_db / 10.0);
  const double rho = std::clamp(icc, -1.0, 1.0);
  const double sc = std::sqrt(c);
  const double g = 1.0 + c + 2.0 * rho * std::cos(ipd) * sc;
  double m = 0.0;
  double q = 1.0 / 2.4;
  for (int i = 0; i < 4; ++i) re[i] = im[i] = 0.0;
  // g vanishes for 0 dB, ICC 1 and ipd = pi, where the divisions below would fail.
  if (g > 1e-12 * (1.0 + c)) {
    // Near-opposite phases make g small: the gain limit of 1.2 keeps the normalisation bounded.
    const double l = std::min(std::sqrt((1.0 + c) / g), 1.2);
    q = 1.0 / (2.0 * l);
    re[0] = 2.0 * sc * (rho * std::cos(ipd) + sc) / g * q;
    im[0] = 2.0 * rho * sc * std::sin(ipd) / g * q;
    re[2] = 2.0 * (rho * std::cos(ipd) * sc + 1.0) / g * q;
    im[2] = -2.0 * rho * sc * std::sin(ipd) / g * q;
    m = 2.0 * std::sqrt(c * std::max(0.0, 1.0 - rho * rho)) / g;
  } else {
    re[0] = q;
    re[2] = q;
  }
  if (residual_band != 0) m = 1.0;
  re[1] = m * q;
  re[3] = -m * q;
}
