// SBR HF generation pieces (ISO/IEC 14496-3, 4.6.18.6) and the low-band interpolator.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "codec/aac/qmf.h"
#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"
#include "codec/aac/sbr_hfgen.h"
#include "codec/aac/sbr_patch.h"

namespace sbr_hfgen_test {

using namespace mivo::aac;

namespace {
constexpr double kPi = 3.14159265358979323846;

// A QMF matrix of 2S slots whose bands below kx hold uniform noise in (-amp, amp), zero above.
void RandomLowBand(int S, int kx, unsigned seed, double amp, std::vector<double>* re, std::vector<double>* im) {
  re->assign(static_cast<size_t>(2 * S * 64), 0.0);
  im->assign(static_cast<size_t>(2 * S * 64), 0.0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amp, amp);
  for (int s = 0; s < 2 * S; ++s) {
    for (int m = 0; m < kx; ++m) {
      (*re)[static_cast<size_t>(s * 64 + m)] = u(rng);
      (*im)[static_cast<size_t>(s * 64 + m)] = u(rng);
    }
  }
}

}  // namespace

TEST(SbrHfGenTest, ChirpFactorsFollowTheStandardRule) {
  SbrFrameData f{};
  f.invf_count = 2;
  double prev_bw[16] = {0.5, 0.9};
  uint8_t prev_invf[16] = {1, 2};
  double bw[16];
  f.bs_invf_mode[0] = 0;
  f.bs_invf_mode[1] = 0;
  sbr_chirp_factors(&f, prev_bw, prev_invf, bw);
  EXPECT_DOUBLE_EQ(bw[0], 0.90625 * 0.6 + 0.09375 * 0.5);  // 0.590625
  EXPECT_DOUBLE_EQ(bw[1], 0.225);
  sbr_chirp_factors(&f, prev_bw, prev_invf, bw);
  EXPECT_DOUBLE_EQ(bw[1], 0.05625);
  sbr_chirp_factors(&f, prev_bw, prev_invf, bw);
  EXPECT_EQ(bw[1], 0.0);  // 0.0140625 falls below 0.015625
  EXPECT_EQ(bw[2], 0.0);  // no value this frame
}

TEST(SbrHfGenTest, LowpassIsTheTextbookKaiserWindowedSinc) {
  SbrInterpolator ip{};
  const double rate = 48000.0, cutoff = 13 * 375.0;
  sbr_design_lowpass(&ip, cutoff, rate);
  const double fc = 2.0 * cutoff / rate;
  std::vector<double> h(257);
  double sum = 0.0;
  for (int i = 0; i < 257; ++i) {
    const double x = i - 128.0;
    const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * fc * x) / (kPi * fc * x);
    const double w = std::cyl_bessel_i(0.0, 8.6 * std::sqrt(1.0 - (x / 128.0) * (x / 128.0))) / std::cyl_bessel_i(0.0, 8.6);
    h[i] = fc * sinc * w;
    sum += h[i];
  }
  double tsum = 0.0;
  for (int i = 0; i < 257; ++i) {
    EXPECT_NEAR(ip.taps[i], h[i] / sum, 1e-14) << i;
    EXPECT_DOUBLE_EQ(ip.taps[i], ip.taps[256 - i]);
    tsum += ip.taps[i];
  }
  EXPECT_NEAR(tsum, 1.0, 1e-12);
  EXPECT_NEAR(sbr_bessel_i0(8.6), std::cyl_bessel_i(0.0, 8.6), 1e-12 * sbr_bessel_i0(8.6));
}

TEST(SbrHfGenTest, InterpolatorPassesConstantsAndLowTonesAtTwiceTheRate) {
  SbrInterpolator ip{};
  sbr_design_lowpass(&ip, 6000.0, 48000.0);
  double in[32], out[64];
  for (double& x : in) x = 1.0;
  for (int b = 0; b < 20; ++b) {
    sbr_interp_block(&ip, in, out);
    if ((b + 1) * 32 < 385 + 32) continue;
    for (double y : out) ASSERT_NEAR(y, 1.0, 1e-5);
  }
  // A 1 kHz tone at 24 kHz comes out at 48 kHz with output j centred on input time N - 321 + j/2.
  SbrInterpolator tone{};
  sbr_design_lowpass(&tone, 6000.0, 48000.0);
  const double w = 2.0 * kPi * 1000.0 / 24000.0;
  long n_in = 0;
  for (int b = 0; b < 30; ++b) {
    for (int i = 0; i < 32; ++i) in[i] = std::sin(w * static_cast<double>(n_in + i));
    n_in += 32;
    sbr_interp_block(&tone, in, out);
    if (b < 15) continue;
    for (int j = 0; j < 64; ++j) {
      const double t = static_cast<double>(n_in) - 321.0 + j / 2.0;
      ASSERT_NEAR(out[j], std::sin(w * t), 2e-3) << j;
    }
  }
}

TEST(SbrHfGenTest, CovariancePredictorRecoversAnAr2Process) {
  // x(t) = -a0 x(t-1) - a1 x(t-2) + e(t): the predictor gives a0 and a1 (returned negated).
  const std::complex<double> a0(-1.2, 0.3), a1(0.5, -0.1);
  std::mt19937 rng(5);
  std::normal_distribution<double> nd(0.0, 1.0);
  const int n = 4000;
  std::vector<double> re(n + 2), im(n + 2);
  std::complex<double> x1 = 0.0, x2 = 0.0;
  for (int t = 0; t < n + 2; ++t) {
    const std::complex<double> x = -a0 * x1 - a1 * x2 + std::complex<double>(nd(rng), nd(rng));
    re[t] = x.real();
    im[t] = x.imag();
    x2 = x1;
    x1 = x;
  }
  double out[4];
  sbr_lpc_covariance(&re[2], &im[2], 1, n, out);
  EXPECT_NEAR(-out[0], a0.real(), 0.05);
  EXPECT_NEAR(-out[1], a0.imag(), 0.05);
  EXPECT_NEAR(-out[2], a1.real(), 0.05);
  EXPECT_NEAR(-out[3], a1.imag(), 0.05);
  // Silence: no predictor.
  std::vector<double> z(40, 0.0);
  sbr_lpc_covariance(&z[2], &z[2], 1, 30, out);
  for (double v : out) EXPECT_EQ(v, 0.0);
}

TEST(SbrHfGenTest, PatchCopiesAreGainedAndRotated) {
  constexpr int S = 30;
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  ASSERT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
  std::vector<double> re, im;
  RandomLowBand(S, 13, 3, 1.0, &re, &im);
  SbrFrameData f{};
  f.invf_count = t.n_q;  // all modes 0: no inverse filtering
  SbrPatch p[3] = {{23, 3, 10, 20}, {40, 12, 3, 28}, {60, 20, 2, 40}};  // the last two are skipped in part
  double prev_bw[16] = {}, keep[64 * 2 * S];
  uint8_t prev_invf[16] = {};
  std::copy(re.begin(), re.end(), keep);
  ASSERT_EQ(sbr_hf_generate(re.data(), im.data(), &f, &t, p, 3, prev_bw, prev_invf, 0, 0, S, 2, 2.0, 13, 45), 1);
  // Target D = 23 + i from source 3 + i, rotated by pi (D - C) / 64 = pi * 20 / 64, slots S..2S-1.
  const std::complex<double> r = std::polar(1.0, kPi * 20.0 / 64.0);
  for (int s = S; s < 2 * S; ++s) {
    for (int i = 0; i < 10; ++i) {
      const std::complex<double> want = r * std::complex<double>(re[s * 64 + 3 + i], im[s * 64 + 3 + i]);
      EXPECT_NEAR(re[s * 64 + 23 + i], want.real(), 1e-12);
      EXPECT_NEAR(im[s * 64 + 23 + i], want.imag(), 1e-12);
    }
    EXPECT_EQ(re[s * 64 + 42], keep[s * 64 + 42]);  // source 14 is at or above kx: skipped
    EXPECT_NE(re[s * 64 + 40], 0.0);
  }
  EXPECT_EQ(re[(S - 1) * 64 + 23], 0.0);  // previous frame untouched
  EXPECT_EQ(sbr_hf_generate(re.data(), im.data(), nullptr, &t, p, 3, prev_bw, prev_invf, 0, 0, S, 2, 2.0, 13, 45), 0);
}

TEST(SbrHfGenTest, PreprocessingGainsOfAFlatBandAreOne) {
  std::vector<double> re(40 * 64, 0.0), im(40 * 64, 0.0);
  for (int s = 0; s < 40; ++s) {
    for (int m = 0; m < 64; ++m) re[s * 64 + m] = (s + m) % 2 ? 1.0 : -1.0;
  }
  double g[64];
  ASSERT_EQ(sbr_preprocess_gains(re.data(), im.data(), 64, 0, 40, 13, g), DecResult::kOk);
  for (int b = 0; b < 13; ++b) EXPECT_NEAR(g[b], 1.0, 1e-9);
  EXPECT_EQ(sbr_preprocess_gains(re.data(), im.data(), 64, 5, 5, 13, g), DecResult::kArgument);
  // Four bands skip the cubic fit and use the raw differences to the mean.
  for (int s = 0; s < 40; ++s) re[s * 64 + 0] *= 2.0;
  ASSERT_EQ(sbr_preprocess_gains(re.data(), im.data(), 64, 0, 40, 4, g), DecResult::kOk);
  const double e0 = 10 * std::log10(4.0), mean = e0 / 4.0;
  EXPECT_NEAR(20 * std::log10(g[0]), mean - e0, 1e-9);
  EXPECT_NEAR(20 * std::log10(g[1]), mean, 1e-9);
}

// The flattening gains come from the frame's own slots, S - 3R up to 2S - 3R (where the time
// grid puts the frame), not from the previous frame's tail or the look-ahead rows beyond it.
TEST(SbrHfGenTest, PreprocessingFlattensTheFramesOwnSlots) {
  constexpr int S = 32, R = 2, kx = 13;
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  ASSERT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
  ASSERT_EQ(t.k0, kx);  // the fit runs over bands 0..k0-1
  std::vector<double> re(2 * S * 64, 0.0), im(2 * S * 64, 0.0);
  for (int s = 0; s < 2 * S; ++s) {
    const bool own = s >= S - 3 * R && s < 2 * S - 3 * R;
    for (int m = 0; m < kx; ++m) {
      // A 2 dB per band rise inside the frame (a cubic fits it exactly), a steep fall outside.
      const double db = own ? 2.0 * m : 40.0 - 6.0 * m;
      re[s * 64 + m] = std::pow(10.0, db / 20.0) * ((s + m) % 2 ? 1.0 : -1.0);
    }
  }
  SbrFrameData f{};
  f.invf_count = t.n_q;  // all modes 0: no inverse filtering
  SbrPatch p[1] = {{23, 3, 10, 20}};
  double prev_bw[16] = {};
  uint8_t prev_invf[16] = {};
  ASSERT_EQ(sbr_hf_generate(re.data(), im.data(), &f, &t, p, 1, prev_bw, prev_invf, 1, 0, S, R, 1.0, kx, 45), 1);
  // Each source band is brought to the frame's mean level (12 dB, the mean of 0..24 dB).
  for (int s = S; s < 2 * S - 3 * R; ++s) {
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(std::abs(re[s * 64 + 23 + i]), std::pow(10.0, 12.0 / 20.0), 1e-9) << s << " " << i;
  }
}

// Neighbouring bands of a patch are predicted and filtered side by side; the result equals the
// same bands given as one-band patches (each then on its own) bit for bit, inverse filtering on.
TEST(SbrHfGenTest, BandsOfAPatchTogetherEqualBandsOneAtATime) {
  constexpr int S = 30, kx = 13;
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  ASSERT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
  std::vector<double> re, im;
  RandomLowBand(S, kx, 11, 1000.0, &re, &im);
  SbrFrameData f{};
  f.invf_count = t.n_q;
  for (int i = 0; i < 8; ++i) f.bs_invf_mode[i] = 1 + i % 3;
  const std::vector<SbrPatch> whole = {{23, 3, 9, 20}, {40, 2, 2, 38}};
  std::vector<SbrPatch> single;
  for (const SbrPatch& p : whole) {
    for (int i = 0; i < p.bands; ++i) single.push_back({p.target_start + i, p.source_start + i, 1, p.shift});
  }
  auto run = [&](const std::vector<SbrPatch>& patches, std::vector<double>* r, std::vector<double>* i) {
    *r = re;
    *i = im;
    double prev_bw[16] = {};
    uint8_t prev_invf[16] = {};
    EXPECT_EQ(sbr_hf_generate(r->data(), i->data(), &f, &t, patches.data(), static_cast<int>(patches.size()), prev_bw,
                              prev_invf, 0, 0, S, 2, 2.0, kx, 45),
              1);
  };
  std::vector<double> r1, i1, r2, i2;
  run(single, &r2, &i2);
  // Four bands at a time where the CPU has AVX2, two at a time on the SSE2 code.
  for (bool baseline : {false, true}) {
    SCOPED_TRACE(baseline);
    qmf_set_baseline_only(baseline);
    run(whole, &r1, &i1);
    EXPECT_NE(r1[S * 64 + 23], 0.0);
    EXPECT_NE(r1[S * 64 + 41], 0.0);
    EXPECT_EQ(std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(i1.data(), i2.data(), i1.size() * sizeof(double)), 0);
  }
  qmf_set_baseline_only(false);
}

}  // namespace sbr_hfgen_test
