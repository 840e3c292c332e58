// SBR HF adjustment on hand-made QMF matrices (ISO/IEC 14496-3, 4.6.18.7): gains that reach the
// transmitted energy, the transient envelope, the boost limit, smoothing and the rotated noise.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "aac/sbr_noise_table_V.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_hfadj.h"
#include "codec/aac/sbr_patch.h"

namespace sbr_hfadj_test {

using namespace mivo::aac;

namespace {

constexpr int S = 30, R = 2;
constexpr double kPi = 3.14159265358979323846;

struct Bench {
  SbrBandTables t{};
  uint8_t limiter[72] = {};
  int num_limiter = 0;
  SbrAdjusterState mem{};
  std::vector<double> re, im;
  int kx = 0, k2 = 0;

  explicit Bench(double level) : re(2 * S * 64, 0.0), im(2 * S * 64, 0.0) {
    EXPECT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
    EXPECT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
    num_limiter = sbr_build_limiter_table(&t, nullptr, 0, 0, limiter);  // one limiter band
    kx = t.f_high[0];
    k2 = t.f_high[t.n_high];
    mem.prev_transient = -1;
    for (int s = 0; s < 2 * S; ++s) {
      for (int m = kx; m < k2; ++m) re[s * 64 + m] = (s + m) % 2 ? level : -level;  // |X|^2 = level^2
    }
  }
  SbrFrameData Frame(int env_value, int noise_value) const {
    SbrFrameData f{};
    f.n_all = f.n_high = t.n_high;
    f.n_low = t.n_low;
    f.n_q = f.invf_count = t.n_q;
    sbr_grid_fixfix(&f, 15, 1, 1, 0);
    for (int k = 0; k < 64; ++k) f.env[0][k] = env_value;
    for (int k = 0; k < 64; ++k) f.noise[0][k] = noise_value;
    f.bs_limiter_gains = 3;
    return f;
  }
  int Adjust(const SbrFrameData* f, int smoothing = 1, int reset = 0) {
    return sbr_hf_adjust(re.data(), im.data(), f, &t, limiter, num_limiter, nullptr, 0, smoothing, 1, &mem, S, R, kx,
                         k2, 0, reset, 0);
  }
  // Mean |X|^2 of band m over the span of a 0..15 envelope: slots 24..53.
  double Energy(int m) const {
    double e = 0.0;
    for (int s = 24; s < 54; ++s) e += re[s * 64 + m] * re[s * 64 + m] + im[s * 64 + m] * im[s * 64 + m];
    return e / 30.0;
  }
};

}  // namespace

TEST(SbrHfAdjTest, WithoutFrameDataNothingChanges) {
  Bench a(2.0);
  const std::vector<double> before = a.re;
  EXPECT_EQ(a.Adjust(nullptr), 0);
  EXPECT_EQ(a.re, before);
}

TEST(SbrHfAdjTest, GainsBringTheBandsToTheTransmittedEnergy) {
  Bench a(3.0);
  const SbrFrameData f = a.Frame(20, 30);  // noise floor 2^-24: negligible
  ASSERT_EQ(a.Adjust(&f), 1);
  const double e_orig = 64.0 * std::pow(2.0, 20 / 2.0);
  for (int m = a.kx; m < a.k2; ++m) EXPECT_NEAR(a.Energy(m) / e_orig, 1.0, 1e-3) << m;  // noise at -72 dB
  EXPECT_EQ(a.re[23 * 64 + a.kx], -3.0 * ((23 + a.kx) % 2 ? -1 : 1));  // before the span: untouched
  // Smoothing mode 0 after a reset returns the same constant gain.
  Bench b(3.0);
  ASSERT_EQ(b.Adjust(&f, 0, 1), 1);
  for (int i = 0; i < 2 * S * 64; ++i) ASSERT_NEAR(b.re[i], a.re[i], 1e-9 * (1.0 + std::abs(a.re[i])));
}

TEST(SbrHfAdjTest, TransientEnvelopeHasNoNoiseAndFullGain) {
  Bench a(1.0);
  SbrFrameData f = a.Frame(20, 0);  // a strong noise floor: 2^6
  f.grid.l_a = 0;
  ASSERT_EQ(a.Adjust(&f), 1);
  const double e_orig = 64.0 * std::pow(2.0, 10.0);
  for (int m = a.kx; m < a.k2; ++m) EXPECT_NEAR(a.Energy(m) / e_orig, 1.0, 1e-9) << m;
  // The envelope after a frame that ended in its transient behaves the same.
  Bench b(1.0);
  SbrFrameData g = b.Frame(20, 0);
  b.mem.prev_transient = 0;
  ASSERT_EQ(b.Adjust(&g), 1);
  EXPECT_EQ(b.re, a.re);
  EXPECT_EQ(b.mem.prev_transient, -1);
  g.grid.l_a = 1;  // a transient at the very end of this frame
  b.Adjust(&g);
  EXPECT_EQ(b.mem.prev_transient, 0);
}

TEST(SbrHfAdjTest, SinusoidBoostIsHeldAtFourDecibels) {
  Bench a(0.0);  // silent high band: gains 0, the sinusoid alone carries the limiter band
  SbrFrameData f = a.Frame(20, 30);
  f.bs_add_harmonic_flag = 1;
  f.bs_add_harmonic[8] = 1;
  ASSERT_EQ(a.Adjust(&f), 1);
  const int c = (a.t.f_high[8] + a.t.f_high[9]) / 2;
  const double e_orig = 64.0 * std::pow(2.0, 10.0);
  const double s_m2 = e_orig / (1.0 + std::pow(2.0, -24.0));
  EXPECT_NEAR(a.Energy(c) / (s_m2 * 1.584893192 * 1.584893192), 1.0, 1e-9);
  EXPECT_EQ(a.mem.prev_sine[c], 1);
  EXPECT_LT(a.Energy(c - 1), 1e-3 * a.Energy(c));
}

TEST(SbrHfAdjTest, NoiseIsRotatedByTheBandPhase) {
  Bench a(0.0);
  const SbrFrameData f = a.Frame(20, 0);  // Q_orig = 64
  ASSERT_EQ(a.Adjust(&f), 1);
  const double q = 64.0, e_orig = 64.0 * std::pow(2.0, 10.0);
  const double q_m = std::sqrt(q * e_orig / (1.0 + q));
  const double boost = std::min(std::sqrt((1.0 + q) / q), 1.584893192);
  // The first value of the span uses noise index 1; theta(m) = 2 pi (R - 65)(m + 0.5)/128.
  const int m = a.kx;
  const std::complex<double> v(aac_tables::sbr_noise_table_V[1][0], aac_tables::sbr_noise_table_V[1][1]);
  const std::complex<double> want = q_m * boost * v * std::polar(1.0, 2.0 * kPi * (R - 65) * (m + 0.5) / 128.0);
  EXPECT_NEAR(a.re[24 * 64 + m], want.real(), 1e-9 * std::abs(want));
  EXPECT_NEAR(a.im[24 * 64 + m], want.imag(), 1e-9 * std::abs(want));
  EXPECT_EQ(a.mem.noise_index, (30 * (a.k2 - a.kx)) % 512);
}

}  // namespace sbr_hfadj_test
