// 64-band QMF analysis/synthesis and the any-band analysis against their defining sums in double
// precision, perfect reconstruction, and the cosine modulation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <cstring>
#include <random>
#include <vector>

#include "codec/aac/qmf.h"

namespace qmf_test {

using namespace mivo::aac;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The seed is a parameter, so a call with the same arguments yields the same samples and a failure
// can be repeated.
std::vector<double> Noise(int n, unsigned seed, double amp = 10000.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-amp, amp);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// X[k] = sum_n c[n] x[n] e^{i pi (k+1/2)(2n-129)/128} over the delay line (x[0] newest).
std::complex<double> DirectAnalysis(const std::vector<double>& line, int k) {
  const double* c = qmf_prototype(0);
  std::complex<double> s = 0.0;
  // The 640 taps span ten slots of 64 samples, so one output depends on the current slot and the
  // nine before it.
  for (int n = 0; n < 640; ++n) {
    const double a = kPi * (k + 0.5) * (2.0 * n - 129.0) / 128.0;
    s += c[n] * line[n] * std::complex<double>(std::cos(a), std::sin(a));
  }
  return s;
}

}  // namespace

// c[0] has no mirror partner, since that index would be 640, so the symmetry loop starts at 1. The
// spot values include mirror pairs, 128 with 512 and 256 with 384, each adding up to 640; 320 is
// the centre.
TEST(QmfTest, PrototypeIsTheSmoothWindow) {
  const double* c = qmf_prototype(0);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_DOUBLE_EQ(c[1], -0.0005525286);
  EXPECT_DOUBLE_EQ(c[128], -0.0132718220);
  EXPECT_DOUBLE_EQ(c[256], 0.3611589903);
  EXPECT_DOUBLE_EQ(c[320], 0.8537385600);
  EXPECT_DOUBLE_EQ(c[384], 0.3611589903);
  EXPECT_DOUBLE_EQ(c[512], -0.0132718220);
  // The table's c[639] restores the exact mirror symmetry c[640 - n] = c[n].
  for (int n = 1; n < 640; ++n) ASSERT_EQ(c[n], c[640 - n]) << n;
}

TEST(QmfTest, AnalysisEqualsDirectSumInDouble) {
  QmfState st;
  qmf_clear_state(&st);
  const std::vector<double> in = Noise(64 * 14, 1);
  std::vector<double> line(640, 0.0);
  double re[64], im[64];
  double max_err = 0.0, max_val = 0.0;
  for (int slot = 0; slot < 14; ++slot) {
    const double* s = &in[64 * slot];
    qmf_analysis(&st, s, qmf_prototype(0), re, im, 64);
    // Source and target overlap, hence memmove. 576 is 640 - 64: the oldest slot drops off the end
    // and the front becomes free for the new one.
    std::memmove(&line[64], &line[0], 576 * sizeof(double));
    // The sum counts time backwards, so the newest sample s[63] goes to line[0] and s[0] to
    // line[63].
    for (int n = 0; n < 64; ++n) line[n] = s[63 - n];
    // Slot 9 delivers the 640th sample; slots 10 to 13 are the ones compared.
    if (slot < 10) continue;  // compare once the line is full
    for (int k = 0; k < 64; ++k) {
      const std::complex<double> x = DirectAnalysis(line, k);
      max_err = std::max({max_err, std::abs(re[k] - x.real()), std::abs(im[k] - x.imag())});
      max_val = std::max(max_val, std::abs(x));
    }
  }
  // Single-precision filtering: errors of a few float epsilons of the largest term.
  EXPECT_LT(max_err, 2e-5 * max_val) << "max error " << max_err << " of " << max_val;
}

TEST(QmfTest, ImpulseGivesTheWindowTapAndBandArgumentsAreHonoured) {
  for (int n : {0, 1, 17, 63}) {
    SCOPED_TRACE(n);
    QmfState st;
    qmf_clear_state(&st);
    double in[64] = {};
    // Sample 63 - n lies n places behind the newest one, so the defining sum shrinks to the single
    // term c[n] times its phase. For n = 17 the impulse sits at in[46]; for n = 0 the tap is 0 and
    // the bands vanish.
    in[63 - n] = 1.0;
    double re[64], im[64];
    // re and im hold 64 values, so a count of 100 taken literally would write past their ends.
    qmf_analysis(&st, in, qmf_prototype(0), re, im, 100);  // 100 bands -> 64 written
    const double c = qmf_prototype(0)[n];
    for (int k = 0; k < 64; ++k) {
      const double a = kPi * (k + 0.5) * (2.0 * n - 129.0) / 128.0;
      EXPECT_NEAR(re[k], c * std::cos(a), 1e-7);
      EXPECT_NEAR(im[k], c * std::sin(a), 1e-7);
    }
  }
  // bands = 0 writes nothing but still advances the delay line by one slot.
  QmfState a, b;
  qmf_clear_state(&a);
  qmf_clear_state(&b);
  const std::vector<double> in = Noise(128, 2);
  double re[64], im[64], re2[64], im2[64];
  for (double& v : re) v = 7.0;
  qmf_analysis(&a, &in[0], qmf_prototype(0), re, im, 0);
  EXPECT_EQ(re[0], 7.0);
  // b analyses the first slot in full where a asked for no bands. Equal results for the second
  // slot then show that a took in the first 64 samples too; without them its delay line would
  // differ.
  qmf_analysis(&b, &in[0], qmf_prototype(0), re2, im2, 64);
  qmf_analysis(&a, &in[64], qmf_prototype(0), re, im, 64);
  qmf_analysis(&b, &in[64], qmf_prototype(0), re2, im2, 64);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(re[k], re2[k]);
}

TEST(QmfTest, SynthesisEqualsDirectOverlapAdd) {
  QmfState st;
  qmf_clear_state(&st);
  const double* c = qmf_prototype(0);
  std::vector<double> acc(640, 0.0);
  double max_err = 0.0, max_val = 0.0;
  for (int slot = 0; slot < 12; ++slot) {
    const std::vector<double> re = Noise(64, 10 + slot), im = Noise(64, 50 + slot);
    double out[64];
    qmf_synthesis(&st, re.data(), im.data(), c, out, 64);
    // A slot spreads over 640 output samples, but the modulation is computed for just 128 of them.
    // Moving m by 128 adds 2 pi (k + 1/2) to the phase, which flips the sign, hence the factor -1
    // for odd j.
    for (int m = 0; m < 128; ++m) {
      double v = 0.0;
      for (int k = 0; k < 64; ++k) {
        const double th = kPi * (k + 0.5) * (2.0 * m - 129.0) / 128.0;
        v += re[k] * std::cos(th) - im[k] * std::sin(th);
      }
      for (int j = 0; j < 5; ++j) acc[m + 128 * j] += ((j & 1) ? -1.0 : 1.0) * c[m + 128 * j] * v;
    }
    // The first 64 sums are final at this point, because later slots add their parts after the
    // shift below.
    for (int n = 0; n < 64; ++n) {
      max_err = std::max(max_err, std::abs(out[n] - acc[n]));
      max_val = std::max(max_val, std::abs(acc[n]));
    }
    // Drop the 64 finished sums and append zeros, so that index 0 is the first output sample of
    // the next slot.
    acc.erase(acc.begin(), acc.begin() + 64);
    acc.resize(640, 0.0);
  }
  EXPECT_LT(max_err, 2e-5 * max_val) << "max error " << max_err << " of " << max_val;
}

// Both runs get the same 32 low bands; a is told to stop there, while b processes zeros above
// them. A value of 1e9 among noise within 10000 would show in the output if even one upper band
// were used.
TEST(QmfTest, SynthesisIgnoresBandsAboveTheLimit) {
  QmfState a, b;
  qmf_clear_state(&a);
  qmf_clear_state(&b);
  std::vector<double> re = Noise(64, 3), im = Noise(64, 4);
  std::vector<double> re0 = re, im0 = im;
  for (int k = 32; k < 64; ++k) {
    re0[k] = 0.0;
    im0[k] = 0.0;
    re[k] = 1e9;  // must never be read
    im[k] = -1e9;
  }
  double out_a[64], out_b[64];
  qmf_synthesis(&a, re.data(), im.data(), qmf_prototype(0), out_a, 32);
  qmf_synthesis(&b, re0.data(), im0.data(), qmf_prototype(0), out_b, 64);
  for (int n = 0; n < 64; ++n) EXPECT_EQ(out_a[n], out_b[n]);
}

TEST(QmfTest, AnalysisThenSynthesisReconstructsTimes64After578Samples) {
  constexpr int kSlots = 60;
  constexpr int kDelay = 578;
  QmfState ana, syn;
  qmf_clear_state(&ana);
  qmf_clear_state(&syn);
  const std::vector<double> in = Noise(64 * kSlots, 7);
  std::vector<double> out(64 * kSlots);
  double re[64], im[64];
  for (int s = 0; s < kSlots; ++s) {
    qmf_analysis(&ana, &in[64 * s], qmf_prototype(0), re, im, 64);
    qmf_synthesis(&syn, re, im, qmf_prototype(0), &out[64 * s], 64);
  }
  double sig = 0.0, err = 0.0;
  // The first 578 outputs have no input sample to compare with, so 3840 - 578 = 3262 samples enter
  // the sums.
  for (int n = kDelay; n < 64 * kSlots; ++n) {
    const double ref = 64.0 * in[n - kDelay];
    sig += ref * ref;
    err += (out[n] - ref) * (out[n] - ref);
  }
  const double snr = 10.0 * std::log10(sig / err);
  RecordProperty("reconstruction_snr_db", std::to_string(snr));
  // 43 dB allows an error energy of about 1/20000 of the signal's. The limit is looser than in the
  // direct-sum tests because this filter bank reconstructs nearly, not exactly.
  EXPECT_GT(snr, 43.0);
  // Any other delay is far worse: the delay is exactly 578.
  for (int d : {577, 579}) {
    // Neighbouring noise samples are uncorrelated, so a shift by one sample leaves about twice the
    // signal energy as error, near -3 dB. The bound of 3 dB leaves some room and is still far from
    // 43.
    double e2 = 0.0;
    for (int n = d; n < 64 * kSlots; ++n) {
      const double ref = 64.0 * in[n - d];
      e2 += (out[n] - ref) * (out[n] - ref);
    }
    EXPECT_LT(10.0 * std::log10(sig / e2), 3.0) << d;
  }
}

TEST(QmfCosmodTest, RejectsInvalidSizesAndMatchesTheDirectSum) {
  float x[144] = {}, C[72], S[72];
  // The accepted sizes tested below are multiples of 16 from 16 to 128. 8 and 24 are not
  // multiples, 144 is too large, and 0 and -16 are multiples that a pure divisibility test would
  // let through.
  for (int n : {8, 24, 144, 0, -16}) {
    // The marker value shows that a rejected call leaves C[0] as it was.
    std::fill(C, C + 72, 5.0f);
    EXPECT_EQ(qmf_cosmod_even(x, n, C, S), DecResult::kTransformLength) << n;
    EXPECT_EQ(C[0], 5.0f);
  }
  // Impulses at 0 and N/2.
  float e0[16] = {1.0f};
  ASSERT_EQ(qmf_cosmod_even(e0, 16, C, S), DecResult::kOk);
  // At index 0 the angle is 0 for every k, so the cosine sums are 1 and the sine sums 0.
  for (int k = 0; k < 8; ++k) {
    EXPECT_FLOAT_EQ(C[k], 1.0f);
    EXPECT_NEAR(S[k], 0.0f, 1e-7);
  }
  float eh[16] = {};
  eh[8] = 1.0f;
  ASSERT_EQ(qmf_cosmod_even(eh, 16, C, S), DecResult::kOk);
  // At index 8 of 16 the angle is pi (k + 1/2): the cosine is 0 and the sine alternates, 1 for k =
  // 0 and -1 for k = 1.
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(C[k], 0.0f, 1e-6);
    EXPECT_NEAR(S[k], (k & 1) ? -1.0f : 1.0f, 1e-6);
  }
  for (int n = 16; n <= 128; n += 16) {
    SCOPED_TRACE(n);
    const std::vector<double> v = Noise(n, static_cast<unsigned>(n), 1.0);
    float xf[128];
    // The reference sums use these rounded floats too, so the loss from double to float does not
    // count as an error of the transform.
    for (int i = 0; i < n; ++i) xf[i] = static_cast<float>(v[i]);
    ASSERT_EQ(qmf_cosmod_even(xf, n, C, S), DecResult::kOk);
    for (int k = 0; k < n / 2; ++k) {
      double c = 0.0, s = 0.0;
      for (int i = 0; i < n; ++i) {
        const double a = 2.0 * kPi * (k + 0.5) * i / n;
        c += xf[i] * std::cos(a);
        s += xf[i] * std::sin(a);
      }
      // The inputs lie within 1, so the rounding error grows with the number of terms: the bound
      // is 3.2e-4 for n = 16 and 2.56e-3 for n = 128.
      EXPECT_NEAR(C[k], c, 2e-5 * n);
      EXPECT_NEAR(S[k], s, 2e-5 * n);
    }
  }
}

TEST(QmfAnyTest, EqualsDirectSumForEveryBandCount) {
  const double* c = qmf_prototype(0);
  for (int M : {16, 24, 32, 8, 13}) {
    SCOPED_TRACE(M);
    QmfAnyState st{};
    const std::vector<double> in = Noise(M * 16, static_cast<unsigned>(M));
    std::vector<double> x(640, 0.0);
    // The phase offset equals M / 64 for 16, 24 and 32 bands; the other counts, here 8 and 13, use
    // -1.
    const double d = M == 16 ? 0.25 : M == 24 ? 0.375 : M == 32 ? 0.5 : -1.0;
    const double h = 64.0 / M;
    std::vector<double> w(10 * M);
    for (int n = 0; n < 10 * M; ++n) {
      // Tap n reads the prototype at n * 64 / M. With M = 24, n = 1 gives 2.667, so w[1] = c[2] /
      // 3 + 2 c[3] / 3. The last position is 640 - 64 / M, so i + 1 stays inside the table.
      const double p = n * h;
      const int i = static_cast<int>(p);
      const double f = p - i;
      w[n] = f > 0 ? (1 - f) * c[i] + f * c[i + 1] : c[i];
    }
    double re[64], im[64];
    double max_err = 0.0, max_val = 0.0;
    for (int s = 0; s < 16; ++s) {
      qmf_analysis_any(&st, M, &in[M * s], c, re, im);
      // Running downwards moves each sample before its place is overwritten.
      for (int n = 10 * M - 1; n >= M; --n) x[n] = x[n - M];
      for (int i = 0; i < M; ++i) x[M - 1 - i] = in[M * s + i];
      if (s < 10) continue;
      for (int k = 0; k < M; ++k) {
        std::complex<double> X = 0.0;
        for (int n = 0; n < 10 * M; ++n) {
          const double a = kPi * (k + 0.5) * (2.0 * n - d) / (2.0 * M);
          X += w[n] * x[n] * std::complex<double>(std::cos(a), std::sin(a));
        }
        // The window has 10 M taps in place of 640, and the factor 64 / M makes up for the shorter
        // sum.
        X *= h;
        max_err = std::max({max_err, std::abs(re[k] - X.real()), std::abs(im[k] - X.imag())});
        max_val = std::max(max_val, std::abs(X));
      }
    }
    EXPECT_LT(max_err, 2e-5 * max_val) << max_err << " of " << max_val;
  }
}

TEST(QmfAnyTest, EdgeCasesOfBandCountImpulseAndWindow) {
  const double* c = qmf_prototype(0);
  double in[64] = {}, re[64], im[64];
  QmfAnyState st{};
  for (double& v : re) v = 3.0;
  // Counts 0 and 65 lie just outside the valid range. The marker 3.0 and the zero band count show
  // that neither call wrote output or set up the state.
  qmf_analysis_any(&st, 0, in, c, re, im);
  qmf_analysis_any(&st, 65, in, c, re, im);
  EXPECT_EQ(re[0], 3.0);
  EXPECT_EQ(st.bands, 0);  // state untouched

  // M = 32: an impulse as the newest sample gives zero bands (w[0] = c[0] = 0); one sample older
  // gives 2 c[2] e^{i pi (k + 1/2)(2 - 0.5)/64}.
  QmfAnyState a{}, b{};
  double imp[32] = {};
  imp[31] = 1.0;
  qmf_analysis_any(&a, 32, imp, c, re, im);
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(re[k], 0.0);
    EXPECT_EQ(im[k], 0.0);
  }
  double imp1[32] = {};
  imp1[30] = 1.0;
  qmf_analysis_any(&b, 32, imp1, c, re, im);
  for (int k = 0; k < 32; ++k) {
    const double ang = kPi * (k + 0.5) * (2.0 - 0.5) / 64.0;
    EXPECT_NEAR(re[k], 2.0 * c[2] * std::cos(ang), 1e-6);
    EXPECT_NEAR(im[k], 2.0 * c[2] * std::sin(ang), 1e-6);
  }
  // M = 24 interpolates the prototype between neighbours.
  QmfAnyState s24{};
  qmf_analysis_any(&s24, 24, in, c, re, im);
  // The input is silent here, as the call is made just to fill the weights. Entry 1 falls at 64 /
  // 24 = 2 2/3, hence one third of c[2] and two thirds of c[3].
  EXPECT_DOUBLE_EQ(s24.w[1], (1.0 - 2.0 / 3.0) * c[2] + (2.0 / 3.0) * c[3]);
}

// The vector code folds and sums in the order of the plain loops: x[n] -+ x[N - n] pairs, then
// per k the products with the table rows added up from d = 0, so the results match bit for bit.
TEST(QmfCosmodTest, EqualsTheFoldAndSumsOfTheTableRowsBitForBit) {
  for (int n = 16; n <= 128; n += 16) {
    SCOPED_TRACE(n);
    const int q = n / 4, half = n / 2;
    const float* rows = qmf_cosmod_table(n);
    ASSERT_NE(rows, nullptr);
    const std::vector<double> v = Noise(n, 100u + static_cast<unsigned>(n));
    std::vector<float> x(v.begin(), v.end());
    float C[64], S[64];
    ASSERT_EQ(qmf_cosmod_even(x.data(), n, C, S), DecResult::kOk);
    for (int k = 0; k < q; ++k) {
      // A row holds four groups of q factors: cosines for even and odd samples, then sines for
      // even and odd ones. For n = 16 that is 4 rows of 16 floats.
      const float* row = rows + 4 * q * k;
      float f = 0.0f, g = 0.0f, s = 0.0f, t = 0.0f;
      for (int d = 0; d < q; ++d) {
        // Going from sample i to N - i negates the cosine and keeps the sine, so pairs are
        // subtracted for C and added for S. x[0] has no partner, and its sine is 0.
        const float ec = d == 0 ? x[0] : x[2 * d] - x[n - 2 * d];
        const float es = d == 0 ? 0.0f : x[2 * d] + x[n - 2 * d];
        f += ec * row[d];
        g += (x[2 * d + 1] - x[n - 1 - 2 * d]) * row[q + d];
        s += es * row[2 * q + d];
        t += (x[2 * d + 1] + x[n - 1 - 2 * d]) * row[3 * q + d];
      }
      // The sample at N/2 pairs with itself; its sine is 1 for even k and -1 for odd k, so it
      // needs no table entry.
      const float r = (k & 1) ? -x[half] : x[half];
      EXPECT_EQ(C[k], f + g) << k;
      // Output N/2 - 1 - k reuses the sums of k: in the cosine the odd samples change sign, in the
      // sine the even ones do. A quarter of N rows thus yields half of N outputs.
      EXPECT_EQ(C[half - 1 - k], f - g) << k;
      EXPECT_EQ(S[k], s + t + r) << k;
      EXPECT_EQ(S[half - 1 - k], t - s - r) << k;
    }
  }
}

// Where the CPU has AVX2 the banks use it; their results equal the SSE2 code's bit for bit over
// a run of slots (states carried along) for each bank and band count.
TEST(QmfSimdTest, Avx2KernelsEqualTheBaselineBitForBit) {
  qmf_set_baseline_only(false);
  if (!qmf_uses_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  struct Run {
    std::vector<float> cosmod;
    std::vector<double> any, synth;
  };
  // The largest readers take 64 samples in each of 40 slots, which is the whole buffer. The second
  // buffer holds 64 real and 64 imaginary values per slot.
  const std::vector<double> in = Noise(64 * 40, 77);
  const std::vector<double> sub = Noise(2 * 64 * 40, 78);
  auto run = [&](bool baseline) {
    qmf_set_baseline_only(baseline);
    Run r;
    for (int n = 16; n <= 128; n += 16) {
      std::vector<float> x(in.begin(), in.begin() + n);
      float C[64], S[64];
      qmf_cosmod_even(x.data(), n, C, S);
      r.cosmod.insert(r.cosmod.end(), C, C + n / 2);
      r.cosmod.insert(r.cosmod.end(), S, S + n / 2);
    }
    // 13 and 37 below leave a remainder for any vector width above one, so the code for leftover
    // bands is compared as well.
    for (int M : {16, 24, 32, 8, 13, 64}) {
      QmfAnyState st{};
      double re[64], im[64];
      for (int s = 0; s < 40; ++s) {
        qmf_analysis_any(&st, M, &in[static_cast<size_t>(M) * s], qmf_prototype(0), re, im);
        r.any.insert(r.any.end(), re, re + M);
        r.any.insert(r.any.end(), im, im + M);
      }
    }
    for (int bands : {64, 37, 0}) {
      auto st = std::make_unique<QmfState>();
      auto ana = std::make_unique<QmfState>();
      qmf_clear_state(st.get());
      qmf_clear_state(ana.get());
      double out[64], re[64], im[64];
      for (int s = 0; s < 40; ++s) {
        qmf_synthesis(st.get(), &sub[128 * static_cast<size_t>(s)], &sub[128 * static_cast<size_t>(s) + 64],
                      qmf_prototype(0), out, bands);
        r.synth.insert(r.synth.end(), out, out + 64);
        qmf_analysis(ana.get(), &in[64 * static_cast<size_t>(s)], qmf_prototype(0), re, im, bands);
        r.synth.insert(r.synth.end(), re, re + bands);
        r.synth.insert(r.synth.end(), im, im + bands);
      }
    }
    return r;
  };
  const Run base = run(true), fast = run(false);
  qmf_set_baseline_only(false);
  // memcmp reads the length of the base run from both buffers, so the sizes must agree first. It
  // also tells -0.0 from 0.0, which == would not.
  ASSERT_EQ(base.cosmod.size(), fast.cosmod.size());
  ASSERT_EQ(base.any.size(), fast.any.size());
  ASSERT_EQ(base.synth.size(), fast.synth.size());
  EXPECT_EQ(std::memcmp(base.cosmod.data(), fast.cosmod.data(), base.cosmod.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(base.any.data(), fast.any.data(), base.any.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(base.synth.data(), fast.synth.data(), base.synth.size() * sizeof(double)), 0);
}

}  // namespace qmf_test
