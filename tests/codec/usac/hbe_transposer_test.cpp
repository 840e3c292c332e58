// Harmonic transposer: set-up, crossover bands, windows and filter banks against their defining
// sums, transposed blocks against a polar-form evaluation, the frame timing and patch extension,
// and a pure tone transposed to twice, three and four times its frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/qmf.h"
#include "codec/usac/hbe_transposer.h"

namespace hbe_transposer_test {

namespace {

using cd = std::complex<double>;
using mivo::aac::SbrBandTables;
constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<HbeState> NewState() {
  auto st = std::make_unique<HbeState>();
  std::memset(static_cast<void*>(st.get()), 0, sizeof(HbeState));
  return st;
}

SbrBandTables Tables(std::vector<int> low, std::vector<int> high = {}) {
  SbrBandTables t{};
  if (high.empty()) high = low;
  t.n_low = static_cast<int32_t>(low.size()) - 1;
  t.n_high = static_cast<int32_t>(high.size()) - 1;
  for (size_t i = 0; i < low.size(); ++i) t.f_low[i] = static_cast<uint8_t>(low[i]);
  for (size_t i = 0; i < high.size(); ++i) t.f_high[i] = static_cast<uint8_t>(high[i]);
  return t;
}

// The 16..60 tables of the crossover example, with the SBR range ending at 64.
SbrBandTables WideTables() {
  return Tables({16, 19, 22, 26, 30, 35, 40, 46, 53, 60}, {16, 19, 22, 26, 30, 35, 40, 46, 53, 60, 64});
}

TEST(HbeSetupTest, SizesAndFirstBandFollowKxAndTheCoreBank) {
  struct Case {
    int kx, bands, M, kL;
  } cases[] = {
      {0, 32, 4, 0},   {3, 32, 4, 0},   {4, 32, 8, 0},   {11, 32, 8, 4},  {12, 32, 12, 4},
      {19, 32, 12, 8}, {20, 32, 16, 8}, {27, 32, 16, 12}, {28, 32, 20, 12}, {35, 32, 20, 0},
      {16, 32, 12, 6}, {32, 32, 20, 12}, {16, 16, 12, 4}, {34, 32, 20, 0}, {16, 0, 12, 4},
      {16, 1, 12, 6},  {20, 16, 16, 0}, {30, 24, 20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kx " << c.kx << " bands " << c.bands);
    auto st = NewState();
    hbe_setup(st.get(), c.kx, c.bands);
    EXPECT_EQ(st->M, c.M);
    EXPECT_EQ(st->kL, c.kL);
    const int N = c.bands >= 2 ? c.bands : (c.bands == 0 ? 16 : 24);
    EXPECT_DOUBLE_EQ(st->shift, 64.0 / N - 65.0);
  }
}

TEST(HbeSetupTest, CrossoverBandsOfTheWorkedExamples) {
  int32_t x[4] = {};
  SbrBandTables a = WideTables();
  EXPECT_EQ(hbe_crossover_bands(&a, x), 3);
  EXPECT_EQ(std::vector<int>(x, x + 4), (std::vector<int>{16, 30, 46, 60}));

  // Too far below 2 kx and 4 kx in f_low: the borders come from f_high.
  SbrBandTables b = Tables({10, 15, 21, 28, 36, 46}, {10, 12, 15, 18, 21, 24, 28, 32, 36, 41, 46});
  EXPECT_EQ(hbe_crossover_bands(&b, x), 3);
  EXPECT_EQ(std::vector<int>(x, x + 4), (std::vector<int>{10, 18, 28, 36}));

  SbrBandTables single = Tables({20});
  EXPECT_EQ(hbe_crossover_bands(&single, x), 0);
  EXPECT_EQ(x[0], 20);

  // f_low ends below 3 kx: two ranges, the second ending at the SBR top.
  SbrBandTables two = Tables({16, 20, 25, 31, 38});
  EXPECT_EQ(hbe_crossover_bands(&two, x), 2);
  EXPECT_EQ(x[0], 16);
  EXPECT_EQ(x[1], 31);
  EXPECT_EQ(x[2], 38);
}

TEST(HbeSetupTest, OutputWeightsByOrder) {
  HbePhaseCache* cache = hbe_phase_cache();
  const int32_t xo[4] = {16, 30, 46, 60};
  const double c = std::cos(1.50390625 * kPi), s = std::sin(1.50390625 * kPi);
  struct Case {
    int k;
    double gain;
  } cases[] = {{16, 1.0}, {29, 1.0}, {30, 0.7071}, {45, 0.7071}, {46, 2.0}, {59, 2.0}};
  for (const Case& cs : cases) {
    double re, im;
    hbe_output_weight(cache, xo, 3, cs.k, &re, &im);
    const double phi = (cs.k + 0.5) * 3.0078125 * kPi;
    EXPECT_NEAR(re, cs.gain * std::cos(phi), 1e-12) << cs.k;
    EXPECT_NEAR(im, -cs.gain * std::sin(phi), 1e-12) << cs.k;
  }
  // Band 0 in each kind of range.
  const int32_t at0[3][4] = {{0, 40, 50, 60}, {-5, 0, 50, 60}, {-9, -5, 0, 60}};
  const double gains[3] = {1.0, 0.7071, 2.0};
  for (int i = 0; i < 3; ++i) {
    double re, im;
    hbe_output_weight(cache, at0[i], 3, 0, &re, &im);
    EXPECT_NEAR(re, gains[i] * c, 1e-12);
    EXPECT_NEAR(im, -gains[i] * s, 1e-12);
  }
  // Lazily filled entries survive a cache whose key was disturbed.
  cache->out_key = 1.0;
  double re, im;
  hbe_output_weight(cache, xo, 3, 20, &re, &im);
  EXPECT_NEAR(re, std::cos(20.5 * 3.0078125 * kPi), 1e-12);
}

TEST(HbeSetupTest, WindowsAreThePrototypeResampledWithItsSignPattern) {
  const double* p = mivo::aac::qmf_prototype(0);
  auto signed_p = [p](int n) { return (n >= 128 && n < 256) || (n >= 384 && n < 512) ? -p[n] : p[n]; };
  for (int M : {4, 8, 12, 16, 20}) {
    SCOPED_TRACE(M);
    auto st = NewState();
    hbe_setup(st.get(), M == 4 ? 0 : (M - 4) * 2, 32);
    ASSERT_EQ(st->M, M);
    for (int pass = 0; pass < 2; ++pass) {
      const int count = pass == 0 ? 10 * M : 20 * M;
      const double* w = pass == 0 ? st->syn_window : st->ana_window;
      const double step = pass == 0 ? 64.0 / M : 32.0 / M;
      for (int i = 0; i < count; ++i) {
        const double x = i * step;
        const int n = static_cast<int>(x);
        const double f = x - n;
        const double lo = n <= 639 ? signed_p(n) : p[639];
        const double hi = n + 1 <= 639 ? signed_p(n + 1) : p[639];
        EXPECT_NEAR(w[i], lo + f * (hi - lo), 1e-15) << i;
      }
    }
    // Both windows are the prototype's shape: their taps at whole prototype positions are taps.
    EXPECT_EQ(st->syn_window[M], signed_p(64));
    EXPECT_EQ(st->ana_window[4 * M], signed_p(128));
  }
}

// Direct double-precision evaluation of the M-band synthesis: slot history y (newest last), the
// cosine bank and the window, without a delay line.
TEST(HbeBankTest, SynthesisAndAnalysisEqualTheirDefiningSums) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  for (int kx : {2, 10, 16, 24, 32}) {
    for (int bands : {16, 32}) {
      SCOPED_TRACE(testing::Message() << "kx " << kx << " bands " << bands);
      auto st = NewState();
      hbe_setup(st.get(), kx, bands);
      const int M = st->M, kL = st->kL;
      const double x = -st->shift;
      std::vector<std::vector<double>> ys;
      std::vector<double> ana_in;
      for (int slot = 0; slot < 14; ++slot) {
        double re[64], im[64];
        for (int m = 0; m < 64; ++m) {
          re[m] = g(rng);
          im[m] = g(rng);
        }
        std::vector<double> y(M);
        for (int k = 0; k < M; ++k) {
          const int m = kL + k;
          const double theta = (kL - (m + 0.5) * 191.0 / 64.0) * kPi / 2.0;
          const cd v = cd(re[m], im[m]) * std::polar(1.0, 2.0 * kPi * x * (m + 0.5) / 128.0 + theta);
          y[k] = v.real() / M;
        }
        ys.push_back(y);
        double out[20];
        hbe_synthesis(st.get(), re, im, out);
        const int l = static_cast<int>(ys.size()) - 1;
        double scale = 0.0;
        for (int k = 0; k < M; ++k) {
          double want = 0.0;
          for (int h = 0; h < 5; ++h) {
            for (int half = 0; half < 2; ++half) {
              const int src = l - 2 * h - half;
              if (src < 0) continue;
              const int n = half == 0 ? k : M + k;  // row of the cosine bank
              double v = 0.0;
              for (int j = 0; j < M; ++j) v += ys[src][j] * std::cos((j + 0.5) * kPi / (2.0 * M) * (2.0 * n - M));
              want += st->syn_window[(2 * h + half) * M + k] * v;
            }
          }
          EXPECT_NEAR(out[k], want, 2e-5 * (1.0 + std::fabs(want))) << "slot " << slot << " k " << k;
          scale += std::fabs(want);
        }
        if (slot > 10) {
          EXPECT_GT(scale, 0.0);
        }
        ana_in.insert(ana_in.end(), out, out + M);
      }
      // Analysis of pairs of those samples: X[b] = sum over the 20M newest samples (newest first)
      // of window x sample x e^{i pi (b + 0.5) ((n mod 4M) - 2M) / (2M)}.
      for (size_t pos = 0; pos + 2 * M <= ana_in.size(); pos += 2 * M) {
        double re[40], im[40];
        hbe_analysis(st.get(), &ana_in[pos], re, im);
        for (int b = 0; b < 2 * M; ++b) {
          cd want = 0.0;
          double mag = 0.0;
          for (int n = 0; n < 20 * M; ++n) {
            const long idx = static_cast<long>(pos + 2 * M) - 1 - n;
            if (idx < 0) break;
            const double z = ana_in[idx] * st->ana_window[n];
            want += z * std::polar(1.0, kPi * (b + 0.5) * ((n % (4 * M)) - 2.0 * M) / (2.0 * M));
            mag += std::fabs(z);
          }
          EXPECT_NEAR(re[b], want.real(), 1e-5 * (1.0 + mag)) << b;
          EXPECT_NEAR(im[b], want.imag(), 1e-5 * (1.0 + mag)) << b;
        }
      }
    }
  }
}

// ---- Transposed blocks against a polar-form evaluation ----------------------------------------

struct Ring {
  double re[64][40] = {};
  double im[64][40] = {};
};

// Test-side X(j, g): plain sample for even g, the gamma interpolation for odd g.
cd RefSample(const Ring& r, int64_t t, int b, int64_t oldest, int64_t end, int bands) {
  if (t < oldest || t >= end || b < 0 || b >= bands) return 0.0;
  return {r.re[t % 64][b], r.im[t % 64][b]};
}
cd RefFetch(const Ring& r, int64_t block, int g, int j, int64_t oldest, int64_t end, int bands, int kL) {
  const int64_t tc = block + 6;
  const int b = j - 2 * kL;
  if (g % 2 == 0) return RefSample(r, tc + g / 2, b, oldest, end, bands);
  const int64_t t0 = tc + static_cast<int64_t>(std::floor((g - 1) / 2.0));
  const cd gamma = std::polar(0.56342741195967, kPi * (j + 0.5) / 2.0);
  return gamma * RefSample(r, t0, b, oldest, end, bands) + std::conj(gamma) * RefSample(r, t0 + 1, b, oldest, end, bands);
}

// Product of factors in polar form: phases added, magnitudes geometrically averaged.
cd Polar(const std::vector<cd>& f) {
  double logmag = 0.0, phase = 0.0;
  for (const cd& z : f) {
    if (std::abs(z) == 0.0) return 0.0;
    logmag += std::log(std::abs(z));
    phase += std::arg(z);
  }
  return std::polar(std::exp(logmag / f.size()), phase);
}

void RefBlock(const Ring& r, int64_t oldest, int64_t end, int bands, int kL, const int32_t* xo, int count,
              int64_t block, double pitch, cd out[12][64]) {
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < 64; ++k) out[i][k] = 0.0;
  auto X = [&](int g, int j) { return RefFetch(r, block, g, j, oldest, end, bands, kL); };
  for (int k = xo[0]; k < xo[count] && k < 64; ++k) {
    int T = count + 1;
    for (int m = 1; m < count; ++m) {
      if (k < xo[m]) {
        T = m + 1;
        break;
      }
    }
    const double gain = T == 4 ? 2.0 : (T == 3 ? 0.7071 : 1.0);
    const cd w = gain * std::polar(1.0, -(k + 0.5) * 3.0078125 * kPi);
    if (T == 2) {
      for (int row = 1; row <= 10; ++row) out[row][k] += w * Polar({X(0, k), X(2 * (row - 6), k)});
    } else if (T == 3) {
      const int H = 2 * k / 3, odd = k % 3 == 1;
      for (int row = 2; row <= 9; ++row) {
        const int g = 3 * (row - 6);
        out[row][k] += (2.0 - odd) * w * Polar({X(0, H), X(0, H), X(g, H + odd)});
        if (odd) out[row][k] += w * Polar({X(0, H + 1), X(0, H + 1), X(g, H)});
      }
    } else {
      const int H = k % 2 == 0 ? k / 2 - 1 : k / 2 + 1;
      for (int row = 3; row <= 8; ++row) out[row][k] += w * Polar({X(0, k / 2), X(0, k / 2), X(0, k / 2), X(4 * (row - 6), H)});
    }
    if (pitch >= 1.0) {
      double best = -1.0;
      int rs = 0, j1 = 0, j2 = 0;
      for (int rr = 1; rr < T; ++rr) {
        const double x = (2.0 * k + 1 - rr * pitch) / T;
        if (x < 0) continue;
        const int a = static_cast<int>(std::floor(x)), b = static_cast<int>(std::floor(x + pitch));
        const double m = std::min(std::norm(X(0, a)), std::norm(X(0, b)));
        if (m > best) {
          best = m;
          rs = rr;
          j1 = a;
          j2 = b;
        }
      }
      if (rs > 0 && std::norm(X(0, 2 * k / T)) < best) {
        double A = 0, B = 0;
        if (T == 2) B = 1.0;
        if (T == 3) (rs == 1 ? B : A) = 1.5;
        if (T == 4) {
          if (rs == 1) B = 2.0;
          if (rs == 2) B = 1.0;
          if (rs == 3) A = 2.0;
        }
        for (int q = -1; q <= 0; ++q) {
          std::vector<cd> f;
          for (int e = 0; e < T - rs; ++e) f.push_back(X(static_cast<int>(std::lrint(2 * A * q)), j1));
          for (int e = 0; e < rs; ++e) f.push_back(X(static_cast<int>(std::lrint(2 * B * q)), j2));
          const double psi = -kPi * pitch * rs * (T - rs) * (B - A) * q / T;
          out[q == -1 ? 5 : 6][k] += (7.0 - T) * w * std::polar(1.0, psi) * Polar(f);
        }
      }
    }
  }
}

void FillRing(Ring* r, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  for (auto& row : r->re)
    for (double& v : row) v = g(rng);
  for (auto& row : r->im)
    for (double& v : row) v = g(rng);
}

TEST(HbeBlockTest, BlocksEqualThePolarFormOfTheirProducts) {
  Ring ring;
  FillRing(&ring, 11);
  struct Case {
    int kL, bands;
    int32_t xo[4];
    int count;
    int64_t block;
    double pitch;
  } cases[] = {
      {6, 24, {16, 30, 46, 60}, 3, 70, 0.0},   // all three orders
      {6, 24, {16, 30, 46, 60}, 3, 70, 3.0},   // with cross products
      {4, 40, {10, 18, 28, 36}, 3, 100, 1.75}, // f_high borders, fractional pitch
      {12, 40, {32, 64, 64, 64}, 1, 53, 2.5},  // order 2 only, up to the top
      {0, 8, {3, 6, 9, 12}, 3, 64, 10.5},      // low crossover, large pitch
      {6, 24, {16, 30, 46, 60}, 3, 58, 4.0},   // last slots of the block not analysed yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "xo " << c.xo[0] << " block " << c.block << " pitch " << c.pitch);
    const int64_t end = c.block == 58 ? c.block + 9 : c.block + 12;
    const int64_t oldest = end - 64;
    double bre[12][64] = {}, bim[12][64] = {};
    int32_t lo = 0, hi = 0;
    hbe_block_products(ring.re, ring.im, 64, oldest, end, c.bands, c.kL, c.xo, c.count, c.block, bre, bim, c.pitch,
                       &lo, &hi);
    cd want[12][64];
    RefBlock(ring, oldest, end, c.bands, c.kL, c.xo, c.count, c.block, c.pitch, want);
    int nonzero = 0;
    for (int r = 0; r < 12; ++r) {
      for (int k = 0; k < 64; ++k) {
        const double tol = 1e-6 * std::max(std::abs(want[r][k]), 1e-3);
        EXPECT_NEAR(bre[r][k], want[r][k].real(), tol) << "row " << r << " band " << k;
        EXPECT_NEAR(bim[r][k], want[r][k].imag(), tol) << "row " << r << " band " << k;
        nonzero += std::abs(want[r][k]) > 0.0;
      }
    }
    EXPECT_GT(nonzero, 20);
  }
}

TEST(HbeBlockTest, SingleSamplesAndBandChoices) {
  const int32_t xo[4] = {16, 30, 46, 60};
  const int kL = 6, bands = 24;
  const int64_t block = 70, tc = block + 6, end = 80, oldest = end - 64;
  auto run = [&](const Ring& r, double pitch, double (*re)[64], double (*im)[64]) {
    hbe_block_products(r.re, r.im, 64, oldest, end, bands, kL, xo, 3, block, re, im, pitch, nullptr, nullptr);
  };
  auto weight = [](int k, double gain) { return gain * std::polar(1.0, -(k + 0.5) * 3.0078125 * kPi); };

  // Order 2, one sample a at the centre of band k = 20 (half-band 20 = analysis band 8): only row
  // 6 gets w a^2 / |a|.
  {
    Ring r;
    const cd a(0.3, -0.4);
    r.re[tc % 64][20 - 2 * kL] = a.real();
    r.im[tc % 64][20 - 2 * kL] = a.imag();
    double re[12][64], im[12][64];
    run(r, 0.0, re, im);
    const cd want = weight(20, 1.0) * a * a / std::abs(a);
    for (int row = 0; row < 12; ++row) {
      for (int k = 0; k < 64; ++k) {
        const cd got(re[row][k], im[row][k]);
        if (row == 6 && k == 20) {
          EXPECT_NEAR(std::abs(got - want), 0.0, 1e-12);
        } else if (k == 20 || k < 30) {
          EXPECT_EQ(got, cd(0.0)) << row << " " << k;
        }
      }
    }
  }
  // Order 3 and 4: which source bands a target band uses. A band k is non-zero in row 6 exactly
  // when every factor is, so single active half-bands show the choice.
  struct Choice {
    int k;
    std::vector<int> active;  // half-band indices with a sample at the centre
    bool expect;
  } choices[] = {
      {33, {22}, true},       // k = 3m: H = 22, one term of weight 2
      {34, {22, 23}, true},   // k = 3m + 1: H = 22 and H + 1 mixed
      {34, {22}, false},      // ... needs both
      {35, {23}, true},       // k = 3m + 2: H = 23
      {48, {24, 23}, true},   // even k: trunc(k/2) and trunc(k/2) - 1
      {48, {24, 25}, false},
      {49, {24, 25}, true},   // odd k: trunc(k/2) and trunc(k/2) + 1
      {49, {24, 23}, false},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.k);
    Ring r;
    for (int j : c.active) r.re[tc % 64][j - 2 * kL] = 0.5;
    double re[12][64], im[12][64];
    run(r, 0.0, re, im);
    EXPECT_EQ(std::hypot(re[6][c.k], im[6][c.k]) > 0.0, c.expect);
  }
  // Pitch 1 in an order-2 band never adds a cross product (the plain source is one of the pair);
  // pitch below 1 disables them.
  Ring rnd;
  FillRing(&rnd, 3);
  double a_re[12][64], a_im[12][64], b_re[12][64], b_im[12][64];
  run(rnd, 0.0, a_re, a_im);
  for (double p : {0.5, 0.99}) {
    run(rnd, p, b_re, b_im);
    EXPECT_EQ(std::memcmp(a_re, b_re, sizeof(a_re)), 0) << p;
  }
  const int32_t only2[4] = {16, 40, 40, 40};
  double c_re[12][64], c_im[12][64];
  hbe_block_products(rnd.re, rnd.im, 64, oldest, end, bands, kL, only2, 1, block, a_re, a_im, 0.0, nullptr, nullptr);
  hbe_block_products(rnd.re, rnd.im, 64, oldest, end, bands, kL, only2, 1, block, c_re, c_im, 1.0, nullptr, nullptr);
  EXPECT_EQ(std::memcmp(a_re, c_re, sizeof(a_re)), 0);
}

TEST(HbeBlockTest, AShrinkingRangeClearsTheBandsOfTheWiderOne) {
  Ring r;
  FillRing(&r, 9);
  double re[12][64], im[12][64];
  for (auto& row : re) std::fill(row, row + 64, 7.0);
  for (auto& row : im) std::fill(row, row + 64, 7.0);
  int32_t lo = 0, hi = 0;
  const int32_t wide[4] = {16, 30, 46, 60}, narrow[4] = {16, 30, 46, 46};
  hbe_block_products(r.re, r.im, 64, 16, 80, 24, 6, wide, 3, 70, re, im, 0.0, &lo, &hi);
  EXPECT_EQ(lo, 16);
  EXPECT_EQ(hi, 60);
  EXPECT_EQ(re[0][15], 7.0);  // outside every range: untouched
  EXPECT_EQ(re[0][60], 7.0);
  for (auto& row : re) std::fill(row + 16, row + 60, 5.0);
  hbe_block_products(r.re, r.im, 64, 16, 80, 24, 6, narrow, 2, 70, re, im, 0.0, &lo, &hi);
  EXPECT_EQ(hi, 46);
  for (int row = 0; row < 12; ++row) {
    for (int k = 46; k < 60; ++k) EXPECT_EQ(re[row][k], 0.0) << row << " " << k;
    for (int k = 16; k < 46; ++k) EXPECT_NE(re[row][k], 5.0) << row << " " << k;
  }
  EXPECT_EQ(re[0][16], 0.0);  // rows no order writes are cleared too
}

// ---- Frames -------------------------------------------------------------------------------

struct Frame {
  std::vector<double> re = std::vector<double>(64 * 64), im = std::vector<double>(64 * 64);
};

void RandomLowBand(Frame* f, std::mt19937* rng, int slots, int bands) {
  std::normal_distribution<double> g;
  std::fill(f->re.begin(), f->re.end(), 0.0);
  std::fill(f->im.begin(), f->im.end(), 0.0);
  for (int s = 0; s < slots; ++s) {
    for (int m = 0; m < bands; ++m) {
      f->re[64 * s + m] = g(*rng);
      f->im[64 * s + m] = g(*rng);
    }
  }
}

TEST(HbeProcessTest, StartUpDelayAndPendingSlots) {
  auto st = NewState();
  SbrBandTables t = WideTables();
  std::mt19937 rng(1);
  Frame in, out;
  RandomLowBand(&in, &rng, 32, 16);
  std::fill(out.re.begin(), out.re.end(), 9.0);
  int32_t n = -1;
  hbe_process(st.get(), &t, 32, in.re.data(), in.im.data(), 32, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(n, 32);
  EXPECT_EQ(st->R, -2);
  EXPECT_EQ(st->A, 16);
  for (int s = 0; s < 32; ++s) {
    for (int k = 16; k < 64; ++k) ASSERT_EQ(out.re[64 * s + k], 0.0) << s << " " << k;
    EXPECT_EQ(out.re[64 * s + 15], 9.0);  // below the transposed range: untouched
  }
  RandomLowBand(&in, &rng, 32, 16);
  hbe_process(st.get(), &t, 32, in.re.data(), in.im.data(), 32, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(n, 32);
  EXPECT_EQ(st->W - st->R, 2);
  for (int s = 0; s < 32; ++s) {
    double e = 0.0;
    for (int k = 16; k < 64; ++k) e += out.re[64 * s + k] * out.re[64 * s + k];
    if (s < 2) {
      EXPECT_EQ(e, 0.0) << s;
    } else {
      EXPECT_GT(e, 0.0) << s;
    }
  }
  // 64-slot frames (4:1): the same delay of a frame and two slots.
  auto st64 = NewState();
  RandomLowBand(&in, &rng, 64, 16);
  hbe_process(st64.get(), &t, 16, in.re.data(), in.im.data(), 64, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(n, 64);
  EXPECT_EQ(st64->R, -2);
}

TEST(HbeProcessTest, UnsupportedCrossoverAndShortFramesChangeNothingTheyShouldNot) {
  auto st = NewState();
  SbrBandTables t = Tables({36, 40, 48, 56, 64});
  std::mt19937 rng(2);
  Frame in, out;
  RandomLowBand(&in, &rng, 32, 36);
  std::fill(out.re.begin(), out.re.end(), 3.0);
  std::fill(out.im.begin(), out.im.end(), 3.0);
  int32_t n = -1;
  hbe_process(st.get(), &t, 32, in.re.data(), in.im.data(), 32, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(std::all_of(out.re.begin(), out.re.end(), [](double v) { return v == 3.0; }));
  EXPECT_EQ(st->initialised, 0);

  // One slot: nothing analysed; an odd count leaves the last slot out.
  SbrBandTables w = WideTables();
  hbe_process(st.get(), &w, 32, in.re.data(), in.im.data(), 1, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(st->A, 0);
  EXPECT_EQ(n, 1);  // one silent start-up slot delivered
  hbe_process(st.get(), &w, 32, in.re.data(), in.im.data(), 31, 64, out.re.data(), out.im.data(), &n);
  EXPECT_EQ(st->A, 15);
}

TEST(HbeProcessTest, PatchExtensionCopiesTheTopRangeByEvenShifts) {
  struct Case {
    std::vector<int> low, high;
    int usb;
    std::vector<std::pair<int, int>> map;  // destination band -> source band
  } cases[] = {
      {{16, 19, 22, 26, 30, 35, 40, 46, 53, 60}, {}, 64, {{60, 56}, {61, 57}, {62, 58}, {63, 59}}},
      {{10, 15, 21, 28, 36, 46},
       {10, 12, 15, 18, 21, 24, 28, 32, 36, 41, 46},
       46,
       {{36, 28}, {40, 32}, {43, 35}, {44, 34}, {45, 35}}},
      // Width 11: full-width patches whose shift would be odd lose a band (sources 29..38), and
      // the last patch, cut by usb, keeps its width and takes its source a band lower (33..37).
      {{10, 15, 21, 28, 34, 39},
       {10, 12, 15, 18, 21, 24, 28, 32, 36, 39},
       64,
       {{39, 29}, {48, 38}, {49, 29}, {58, 38}, {59, 33}, {63, 37}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usb);
    auto st = NewState();
    SbrBandTables t = Tables(c.low, c.high);
    std::mt19937 rng(4);
    Frame in, out;
    int32_t n = 0;
    for (int f = 0; f < 3; ++f) {
      RandomLowBand(&in, &rng, 32, c.low[0]);
      hbe_process(st.get(), &t, 32, in.re.data(), in.im.data(), 32, c.usb, out.re.data(), out.im.data(), &n);
    }
    ASSERT_EQ(n, 32);
    // Row j came from output ring row R - 32 + j, rotated by the destination band's factor.
    for (int j = 0; j < 32; j += 7) {
      const int64_t row = (st->R - 32 + j) % 128;
      for (auto [dst, src] : c.map) {
        const cd r = std::polar(1.0, 2.0 * kPi * st->shift * (dst + 0.5) / 128.0);
        const cd want = cd(st->out_re[row][src], st->out_im[row][src]) * r;
        EXPECT_NEAR(out.re[64 * j + dst], want.real(), 1e-12) << dst;
        EXPECT_NEAR(out.im[64 * j + dst], want.imag(), 1e-12) << dst;
        EXPECT_NE(want, cd(0.0));
      }
      for (int k = c.usb; k < 64; ++k) EXPECT_EQ(out.re[64 * j + k], 0.0);
    }
  }
}

TEST(HbeProcessTest, NonFiniteInputPassesAndLeavesNoTrace) {
  // Two runs that differ only in frame 3: finite values in one, NaN and infinities in the other.
  // The banks have no feedback and every ring is overwritten, so once the frame has passed
  // through them both runs deliver the same slots.
  auto clean = NewState(), dirty = NewState();
  SbrBandTables t = WideTables();
  std::mt19937 rng(8);
  for (int f = 0; f < 12; ++f) {
    Frame in, a, b;
    RandomLowBand(&in, &rng, 32, 16);
    Frame bad = in;
    if (f == 3) {
      for (int s = 0; s < 32; s += 3) {
        bad.re[64 * s + 8] = std::nan("");
        bad.im[64 * s + 9] = s % 2 ? HUGE_VAL : -HUGE_VAL;
        bad.re[64 * s + 10] = 1e308;
      }
    }
    int32_t na = 0, nb = 0;
    hbe_process(clean.get(), &t, 32, in.re.data(), in.im.data(), 32, 64, a.re.data(), a.im.data(), &na);
    hbe_process(dirty.get(), &t, 32, bad.re.data(), bad.im.data(), 32, 64, b.re.data(), b.im.data(), &nb);
    EXPECT_EQ(na, nb);
    if (f == 5) {
      EXPECT_NE(a.re, b.re);  // the bad frame reaches the output
    }
    if (f >= 9) {
      EXPECT_EQ(a.re, b.re) << f;
      EXPECT_EQ(a.im, b.im) << f;
    }
  }
}

// A 5 kHz tone through a 64-band analysis at 48 kHz, the transposer (kx 16, usb 64) and a 64-band
// synthesis: the high band holds the tone at 10, 15 and 20 kHz and little else.
TEST(HbeProcessTest, ToneIsTransposedToTwiceThreeAndFourTimesItsFrequency) {
  constexpr int kFrames = 24, kSlots = 32;
  const double* proto = mivo::aac::qmf_prototype(0);
  auto ana = std::make_unique<mivo::aac::QmfState>();
  auto syn = std::make_unique<mivo::aac::QmfState>();
  mivo::aac::qmf_clear_state(ana.get());
  mivo::aac::qmf_clear_state(syn.get());
  auto st = NewState();
  SbrBandTables t = WideTables();
  std::vector<double> y;
  long n0 = 0;
  for (int f = 0; f < kFrames; ++f) {
    Frame in, out;
    for (int s = 0; s < kSlots; ++s) {
      double x[64];
      for (int i = 0; i < 64; ++i, ++n0) x[i] = 1000.0 * std::sin(2.0 * kPi * 5000.0 * n0 / 48000.0);
      mivo::aac::qmf_analysis(ana.get(), x, proto, &in.re[64 * s], &in.im[64 * s], 16);
    }
    int32_t n = 0;
    hbe_process(st.get(), &t, 32, in.re.data(), in.im.data(), kSlots, 64, out.re.data(), out.im.data(), &n);
    ASSERT_EQ(n, kSlots);
    for (int s = 0; s < kSlots; ++s) {
      for (int k = 0; k < 16; ++k) out.re[64 * s + k] = out.im[64 * s + k] = 0.0;
      double o[64];
      mivo::aac::qmf_synthesis(syn.get(), &out.re[64 * s], &out.im[64 * s], proto, o, 64);
      y.insert(y.end(), o, o + 64);
    }
  }
  // Hann-windowed spectrum of the last 16384 samples, 6 kHz .. 24 kHz.
  constexpr int kN = 16384;
  const double* seg = y.data() + y.size() - kN;
  const double bin_hz = 48000.0 / kN;
  const int b0 = static_cast<int>(6000.0 / bin_hz), b1 = kN / 2;
  std::vector<double> power(b1 + 1, 0.0);
  for (int b = b0; b <= b1; ++b) {
    cd acc = 0.0;
    const cd step = std::polar(1.0, -2.0 * kPi * b / kN);
    cd rot = 1.0;
    for (int i = 0; i < kN; ++i) {
      acc += seg[i] * (0.5 - 0.5 * std::cos(2.0 * kPi * i / kN)) * rot;
      rot *= step;
      if ((i & 1023) == 1023) rot = std::polar(1.0, -2.0 * kPi * b * (i + 1.0) / kN);
    }
    power[b] = std::norm(acc);
  }
  double total = 0.0;
  for (int b = b0; b <= b1; ++b) total += power[b];
  ASSERT_GT(total, 0.0);
  // Three strongest peaks, each taken with its neighbourhood of +-150 Hz.
  const int half = static_cast<int>(150.0 / bin_hz);
  std::vector<double> left = power;
  double held = 0.0;
  std::vector<double> peaks;
  for (int p = 0; p < 3; ++p) {
    const int b = static_cast<int>(std::max_element(left.begin() + b0, left.end()) - left.begin());
    peaks.push_back(b * bin_hz);
    for (int i = std::max(b - half, b0); i <= std::min(b + half, b1); ++i) {
      held += left[i];
      left[i] = 0.0;
    }
  }
  std::sort(peaks.begin(), peaks.end());
  EXPECT_NEAR(peaks[0], 10000.0, 100.0);
  EXPECT_NEAR(peaks[1], 15000.0, 100.0);
  EXPECT_NEAR(peaks[2], 20000.0, 100.0);
  EXPECT_GE(held / total, 0.9);
}

}  // namespace

}  // namespace hbe_transposer_test
