#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/usac/lpd_lpc.h"
#include "usac/usac_lpd_lsf_codebook_8b.h"

namespace lpd_lpc_test {

namespace {

using Lsf = std::array<int32_t, 16>;

const auto& kCodebook = usac_tables::usac_lpd_lsf_codebook_8b_values_spec_units;

Lsf Row(int index) {
  Lsf l;
  for (int i = 0; i < 16; ++i) l[i] = kCodebook[index][i];
  return l;
}

Lsf Reordered(Lsf l) {
  lpd_lsf_reorder(l.data());
  return l;
}

Lsf Vec(const int32_t* p) {
  Lsf l;
  std::copy(p, p + 16, l.begin());
  return l;
}

// A record as the parser leaves it for the filters it did not read: presence 0, mode and index -1.
std::unique_ptr<LpdChannelStream> Record(int32_t mod0) {
  auto st = std::make_unique<LpdChannelStream>();
  for (int k = 0; k < 5; ++k) {
    st->lpc_mode[k] = -1;
    st->lpc_index[k] = -1;
  }
  for (int k = 0; k < 4; ++k) st->mod[k] = mod0;
  st->lpc_present[4] = 1;
  st->lpc_mode[4] = 0;
  st->lpc_index[4] = 0;
  return st;
}

void ExpectValidLsf(const int32_t* l) {
  EXPECT_GE(l[0], 200);
  EXPECT_LE(l[15], 25400);
  for (int i = 1; i < 16; ++i) EXPECT_GE(l[i] - l[i - 1], 200) << i;
}

Lsf RandomLsf(std::mt19937& rng) {
  Lsf l;
  std::uniform_int_distribution<int32_t> u(0, 25600);
  for (auto& v : l) v = u(rng);
  std::sort(l.begin(), l.end());
  return Reordered(l);
}

TEST(LpdLpcTest, CodebookHasTheStandardFirstAndLastRows) {
  EXPECT_EQ(Row(0), (Lsf{1509, 2752, 4590, 5844, 7147, 8575, 10089, 11559, 13054, 14514, 16022, 17518, 19136, 20629,
                         22221, 23707}));
  EXPECT_EQ(Row(255), (Lsf{1232, 1759, 2640, 4974, 6129, 7186, 9749, 10766, 12121, 14097, 15087, 16333, 18405, 19854,
                           21739, 23771}));
  for (int r = 0; r < 256; ++r)
    for (int i = 1; i < 16; ++i) ASSERT_GT(kCodebook[r][i], kCodebook[r][i - 1]) << r;
}

TEST(LpdLpcTest, StabilityFactorFromSquaredDistance) {
  const Lsf a = Row(3);
  Lsf b = a;
  EXPECT_EQ(lpd_stability_factor(a.data(), b.data()), 16384);  // equal: 1.25 clamped to 1
  for (auto& v : b) v += 20;                                     // s = 6,400: 1.249 clamped
  EXPECT_EQ(lpd_stability_factor(a.data(), b.data()), 16384);
  b = a;
  b[2] += 2000;
  b[9] -= 2000;  // s = 8,000,000: 0
  EXPECT_EQ(lpd_stability_factor(a.data(), b.data()), 0);
  b = a;
  b[0] += 2000;
  b[5] -= 800;
  b[15] += 400;  // s = 4,800,000: 0.5
  EXPECT_EQ(lpd_stability_factor(a.data(), b.data()), 8192);
  b[1] += 30000;  // far beyond: limited to 0
  EXPECT_EQ(lpd_stability_factor(a.data(), b.data()), 0);
  EXPECT_EQ(lpd_stability_factor(nullptr, a.data()), 16384);
  EXPECT_EQ(lpd_stability_factor(a.data(), nullptr), 16384);
}

TEST(LpdLpcTest, ReorderEnforcesFloorGapAndCeiling) {
  Lsf l = Row(0);
  l[0] = 150;
  l[1] = 250;
  Lsf r = Reordered(l);
  EXPECT_EQ(r[0], 200);
  EXPECT_EQ(r[1], 400);
  EXPECT_EQ(r[2], l[2]);

  l = Row(0);
  l[15] = 25500;
  l[14] = 25300;
  l[13] = 25150;
  r = Reordered(l);
  EXPECT_EQ(r[15], 25400);
  EXPECT_EQ(r[14], 25200);
  EXPECT_EQ(r[13], 25000);
  EXPECT_EQ(r[12], l[12]);

  // Anything at all comes out ascending in [200, 25400] with gaps of 200.
  for (Lsf v : {Lsf{}, Lsf{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                        INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
                Lsf{INT32_MIN, 5, INT32_MAX, -7, 0, 0, 0, 0, 0, 0, 0, 0, 0, INT32_MIN, 0, INT32_MAX}}) {
    ExpectValidLsf(Reordered(v).data());
  }
}

TEST(LpdLpcTest, RefinementFollowsDistanceWeighting) {
  // l_i + r_i * F * sqrt(d_i d_{i+1}) with the gaps of the unrefined vector; F by nk_mode.
  const double kF[4] = {9830 / 65536.0, 10650 / 65536.0, 10486 / 65536.0, 10322 / 65536.0};
  std::mt19937 rng(5);
  for (int nk = 0; nk < 4; ++nk) {
    const Lsf l = Row(17 * nk + 40);
    int32_t r[16];
    for (auto& v : r) v = static_cast<int32_t>(rng() % 41) - 20;
    Lsf out = l;
    lpd_lsf_refine(out.data(), r, nk);
    for (int i = 0; i < 16; ++i) {
      const double lo = i == 0 ? l[0] : l[i] - l[i - 1];
      const double hi = i == 15 ? 25600 - l[15] : l[i + 1] - l[i];
      EXPECT_NEAR(out[i], l[i] + r[i] * kF[nk] * std::sqrt(lo * hi), 1.0 + std::abs(r[i]) * 0.01) << nk << " " << i;
    }
  }
}

TEST(LpdLpcTest, DecodeAbsoluteAndRelativeFilters) {
  auto st = Record(0);
  st->lpc_index[4] = 200;
  st->lpc_present[0] = 1;
  st->lpc_mode[0] = 1;  // LPC4 refined with nk_mode 3; zero refinement keeps it
  st->lpc_present[2] = 1;
  st->lpc_mode[2] = 0;
  st->lpc_index[2] = 7;
  st->lpc_present[1] = 1;
  st->lpc_mode[1] = 2;  // copy of LPC2
  st->lpc_present[3] = 1;
  st->lpc_mode[3] = 3;  // copy of LPC4
  int32_t out[5][16];
  ASSERT_EQ(lpd_decode_lpc(st.get(), nullptr, out), DecResult::kOk);
  EXPECT_EQ(Vec(out[4]), Reordered(Row(200)));
  EXPECT_EQ(Vec(out[0]), Vec(out[4]));
  EXPECT_EQ(Vec(out[2]), Reordered(Row(7)));
  EXPECT_EQ(Vec(out[1]), Vec(out[2]));
  EXPECT_EQ(Vec(out[3]), Vec(out[4]));

  // LPC3 in mode 1 is the mid-point of LPC2 and LPC4 refined with nk_mode 1.
  st->lpc_mode[3] = 1;
  st->lpc_avq[3][4] = 3;
  ASSERT_EQ(lpd_decode_lpc(st.get(), nullptr, out), DecResult::kOk);
  Lsf mid;
  for (int i = 0; i < 16; ++i) mid[i] = (out[2][i] >> 1) + (out[4][i] >> 1);
  Lsf refined = mid;
  lpd_lsf_refine(refined.data(), st->lpc_avq[3], 1);
  EXPECT_EQ(Vec(out[3]), Reordered(refined));
  EXPECT_NE(out[3][4], mid[4]);

  EXPECT_EQ(lpd_decode_lpc(nullptr, nullptr, out), DecResult::kArgument);
  EXPECT_EQ(lpd_decode_lpc(st.get(), nullptr, nullptr), DecResult::kArgument);
}

TEST(LpdLpcTest, Lpc1MidPointIsExactBeforeReordering) {
  auto st = Record(0);
  st->lpc_present[0] = 1;
  st->lpc_mode[0] = 0;
  st->lpc_index[0] = 11;
  st->lpc_present[2] = 1;
  st->lpc_mode[2] = 0;
  st->lpc_index[2] = 12;
  st->lpc_present[1] = 1;
  st->lpc_mode[1] = 1;
  for (int i = 0; i < 16; ++i) st->lpc_avq[1][i] = 1000;  // no AVQ in mode 1: ignored
  int32_t out[5][16];
  ASSERT_EQ(lpd_decode_lpc(st.get(), nullptr, out), DecResult::kOk);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[1][i], (out[0][i] >> 1) + (out[2][i] >> 1)) << i;
}

TEST(LpdLpcTest, FirstFrameAveragesDefaultWithFirstFilter) {
  // No previous LPC4 and LPC0 not coded (core_mode_last = 1): LPC0 = (X + default) / 2 with X
  // LPC1 when mod[0] < 2, LPC2 when mod[0] = 2, else LPC4.
  const int32_t* def = lpd_lsf_default();
  EXPECT_EQ(Vec(def), (Lsf{1577, 3018, 4840, 6322, 7816, 9303, 10738, 12154, 13570, 14979, 16473, 17932, 19449, 20879,
                           22378, 23783}));
  for (int32_t mod0 : {0, 1, 2, 3}) {
    SCOPED_TRACE(mod0);
    auto st = Record(mod0);
    st->lpc_index[4] = 100;
    if (mod0 != 3) {
      st->lpc_present[2] = 1;
      st->lpc_mode[2] = 0;
      st->lpc_index[2] = 101;
    }
    if (mod0 < 2) {
      st->lpc_present[1] = 1;
      st->lpc_mode[1] = 0;
      st->lpc_index[1] = 102;
    }
    int32_t out[5][16];
    ASSERT_EQ(lpd_decode_lpc(st.get(), nullptr, out), DecResult::kOk);
    const int32_t* x = mod0 < 2 ? out[1] : (mod0 == 2 ? out[2] : out[4]);
    Lsf avg;
    for (int i = 0; i < 16; ++i) avg[i] = (x[i] + def[i]) / 2;
    EXPECT_EQ(Vec(out[0]), Reordered(avg));

    // With a kept LPC4 from the previous frame LPC0 is that vector unchanged.
    const Lsf prev = Row(55);
    ASSERT_EQ(lpd_decode_lpc(st.get(), prev.data(), out), DecResult::kOk);
    EXPECT_EQ(Vec(out[0]), prev);
  }
}

TEST(LpdLpcTest, HostileRecordsGiveValidFiltersAndFiniteLpc) {
  std::mt19937 rng(99);
  auto st = std::make_unique<LpdChannelStream>();
  for (int iter = 0; iter < 3000; ++iter) {
    for (int k = 0; k < 5; ++k) {
      st->lpc_present[k] = k == 4 ? 1 : static_cast<int32_t>(rng() % 2);
      st->lpc_mode[k] = static_cast<int32_t>(rng() % 7) - 2;
      st->lpc_index[k] = static_cast<int32_t>(rng() % 600) - 100;
      for (int i = 0; i < 16; ++i) {
        const uint32_t kind = rng() % 4;
        st->lpc_avq[k][i] = kind == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 2001) - 1000;
      }
    }
    st->mod[0] = static_cast<int32_t>(rng() % 4);
    int32_t out[5][16];
    ASSERT_EQ(lpd_decode_lpc(st.get(), (iter & 1) ? nullptr : kCodebook[9], out), DecResult::kOk);
    for (int k = 0; k < 5; ++k) {
      if (!st->lpc_present[k] && k != 0) continue;
      SCOPED_TRACE(testing::Message() << "iter " << iter << " LPC" << k);
      ExpectValidLsf(out[k]);
      int16_t lsp[16], m[16];
      int32_t e = 99;
      lpd_lsf_to_lsp(out[k], lsp);
      lpd_lsp_to_lpc(lsp, m, &e);
      EXPECT_TRUE(e >= -22 && e <= 14) << e;  // |a_k| <= C(16, 8) = 12870
      double a[16];
      lpd_lsf_to_lpc_double(out[k], a);
      for (double v : a) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST(LpdLpcTest, DoubleToFixedNormalisesOnTheLargestCoefficient) {
  double a[16] = {};
  int16_t m[16];
  int32_t e = 7;
  lpd_lpc_to_fixed(a, m, &e);
  EXPECT_EQ(e, 0);
  for (int16_t v : m) EXPECT_EQ(v, 0);

  a[0] = -1.9;
  a[1] = 1.2;
  a[2] = 0.5;
  a[15] = -0.000030517578125;  // -2^-15: -0.5 unit rounds away from zero
  lpd_lpc_to_fixed(a, m, &e);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(m[0], -31130);
  EXPECT_EQ(m[1], 19661);
  EXPECT_EQ(m[2], 8192);
  EXPECT_EQ(m[15], -1);

  a[3] = 1.0;  // exactly 2^0: f = 0.5, e = 1 is kept by -1.9; max alone gives e = 1 too
  a[0] = 0.0;
  a[1] = 0.0;
  lpd_lpc_to_fixed(a, m, &e);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(m[3], 16384);

  a[4] = NAN;
  a[5] = INFINITY;
  lpd_lpc_to_fixed(a, m, &e);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(m[4], 0);
  EXPECT_EQ(m[5], 32767);
}

TEST(LpdLpcTest, WeightingScalesByPowersOf092) {
  int16_t m[16], w[16];
  for (int k = 0; k < 16; ++k) m[k] = static_cast<int16_t>(k % 2 ? -30000 + k : 30000 - k);
  lpd_weight_lpc(m, w);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(w[k], m[k] * std::pow(0.92, k + 1), 1.0 + 1e-6 * 30000 * (k + 1)) << k;
}

// Step-down (backward Levinson) recursion: all reflection coefficients inside the unit circle.
bool Stable(std::vector<double> a) {
  for (int p = static_cast<int>(a.size()); p >= 1; --p) {
    const double k = a[p - 1];
    if (!(std::fabs(k) < 1.0)) return false;
    std::vector<double> b(p - 1);
    for (int i = 0; i < p - 1; ++i) b[i] = (a[i] - k * a[p - 2 - i]) / (1.0 - k * k);
    a = b;
  }
  return true;
}

// Roots in (0, pi) of P and Q (A(z) +- z^-17 A(1/z)) on the unit circle, by grid and bisection:
// the line spectral frequencies of A in radians.
std::vector<double> LineSpectralFrequencies(const double* a16) {
  double a[17] = {1.0};
  for (int k = 0; k < 16; ++k) a[k + 1] = a16[k];
  auto eval = [&](double w, bool sym) {
    double s = 0.0;
    for (int k = 0; k <= 16; ++k) s += a[k] * (sym ? std::cos((8.5 - k) * w) : std::sin((8.5 - k) * w));
    return s;
  };
  std::vector<double> roots;
  for (bool sym : {true, false}) {
    const int kGrid = 4096;
    double w0 = 1e-9, f0 = eval(w0, sym);
    for (int g = 1; g <= kGrid; ++g) {
      const double w1 = g == kGrid ? M_PI - 1e-9 : M_PI * g / kGrid;
      const double f1 = eval(w1, sym);
      if ((f0 < 0) != (f1 < 0)) {
        double lo = w0, hi = w1, flo = f0;
        for (int it = 0; it < 60; ++it) {
          const double mid = 0.5 * (lo + hi), fm = eval(mid, sym);
          if ((fm < 0) == (flo < 0)) {
            lo = mid;
            flo = fm;
          } else {
            hi = mid;
          }
        }
        roots.push_back(0.5 * (lo + hi));
      }
      w0 = w1;
      f0 = f1;
    }
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

TEST(LpdLpcTest, FixedPointLpcAgreesWithDoubleAndIsStable) {
  // Every codebook row and random reordered vectors (lines packed at the minimum gap included).
  std::vector<Lsf> vectors;
  for (int r = 0; r < 256; ++r) vectors.push_back(Reordered(Row(r)));
  std::mt19937 rng(31);
  for (int i = 0; i < 300; ++i) vectors.push_back(RandomLsf(rng));
  vectors.push_back(Reordered(Lsf{}));  // 200, 400, ..., 3200
  int worst_units = 0;
  double worst_lsp = 0.0;
  for (size_t v = 0; v < vectors.size(); ++v) {
    SCOPED_TRACE(v);
    const Lsf& l = vectors[v];
    int16_t lsp[16], mf[16], md[16];
    int32_t ef = 0, ed = 0;
    lpd_lsf_to_lsp(l.data(), lsp);
    lpd_lsp_to_lpc(lsp, mf, &ef);
    double a[16];
    lpd_lsf_to_lpc_double(l.data(), a);
    lpd_lpc_to_fixed(a, md, &ed);
    EXPECT_EQ(ef, ed);
    std::vector<double> af(16);
    for (int k = 0; k < 16; ++k) {
      af[k] = std::ldexp(mf[k], ef - 15);
      worst_units = std::max<int>(worst_units, std::lround(std::fabs(af[k] - a[k]) / std::ldexp(1.0, ed - 15)));
    }
    // The last vector's coefficients reach 10^4 (the 32-bit polynomial form would saturate):
    // only the agreement with double is checked there, as the step-down and the root search are
    // ill-conditioned.
    if (v + 1 == vectors.size()) continue;
    ASSERT_TRUE(Stable(std::vector<double>(a, a + 16)));
    // 16-bit mantissas cannot hold every sharp resonance of lines packed 200 apart: the fixed-point
    // filter is asked to be stable for the codebook's rows, the double one for every vector.
    if (v < 256) {
      ASSERT_TRUE(Stable(af));
    }

    // The roots of A(z) give back the Q15 LSPs the filter was built from, and so the input LSFs
    // within 2 units of Q15 on the cosine scale (in LSF units the Q15 step widens towards 0 and
    // 25,600, where the cosine is flat).
    const std::vector<double> w = LineSpectralFrequencies(a);
    ASSERT_EQ(w.size(), 16u);
    for (int k = 0; k < 16; ++k) {
      worst_lsp = std::max(worst_lsp, std::fabs(std::cos(w[k]) * 32768.0 - lsp[k]));
      ASSERT_NEAR(std::cos(w[k]) * 32768.0, std::cos(M_PI * l[k] / 25600.0) * 32768.0, 2.0) << k;
    }
  }
  EXPECT_LE(worst_units, 8);
  EXPECT_LE(worst_lsp, 0.05);
}

TEST(LpdLpcTest, InterpolationWeightsSubframes) {
  std::mt19937 rng(8);
  const Lsf a = RandomLsf(rng), b = RandomLsf(rng);
  int16_t la[16], lb[16];
  lpd_lsf_to_lsp(a.data(), la);
  lpd_lsf_to_lsp(b.data(), lb);
  int32_t sa[16], sb[16];
  for (int k = 0; k < 16; ++k) {
    sa[k] = la[k];
    sb[k] = lb[k];
  }
  const double w4[4] = {0.125, 0.375, 0.625, 0.875};
  const double w3[3] = {1.0 / 6.0, 0.5, 5.0 / 6.0};
  for (int n : {3, 4}) {
    for (int i = 0; i < n; ++i) {
      const double w = n == 4 ? w4[i] : w3[i];
      int16_t mix[16], want[16], got[16];
      for (int k = 0; k < 16; ++k) mix[k] = static_cast<int16_t>(std::floor(w * sb[k] + (1.0 - w) * sa[k]));
      int32_t ew = 0, eg = 0;
      lpd_lsp_to_lpc(mix, want, &ew);
      lpd_lsp_interpolate(sa, sb, i, n, got, &eg);
      EXPECT_EQ(eg, ew);
      for (int k = 0; k < 16; ++k) EXPECT_NEAR(got[k], want[k], 8) << n << " " << i << " " << k;
    }
  }
  // Out-of-range subframes and counts write nothing.
  int16_t keep[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  int32_t e = 42;
  for (auto [i, n] : {std::pair{4, 4}, {-1, 4}, {3, 3}, {0, 5}, {0, 2}}) lpd_lsp_interpolate(sa, sb, i, n, keep, &e);
  lpd_lsp_interpolate(nullptr, sb, 0, 4, keep, &e);
  EXPECT_EQ(e, 42);
  EXPECT_EQ(keep[0], 7);
}

}  // namespace

}  // namespace lpd_lpc_test
