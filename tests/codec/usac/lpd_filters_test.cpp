/*
 * Checks fixed-point LPD filters and FAC routines against straightforward double-precision models
 * built from the same coefficients. Most filter sets come from an LSF codebook row through
 * FromCodebook; seeded generators supply signals, and each model repeats the difference equation,
 * transform or window formula directly. Results are then compared by worst error, by
 * signal-to-noise ratio, or bit for bit where the integer arithmetic must cancel exactly. Sample
 * buffers put history first: 16 past values, oldest first, sit directly before the current sample,
 * and most index arithmetic here rests on that layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "codec/usac/lpd_filters.h"
#include "codec/usac/lpd_lpc.h"
#include "usac/usac_lpd_lsf_codebook_8b.h"

namespace lpd_filters_test {

namespace {

// Sixteen 16-bit mantissas share one exponent. Index 0 holds the coefficient of z^-1 and the
// leading 1 is not stored, so A(0) with m[0] = 16384 and e = 0 is 0.5, and with e = -4 it is 1/32.
struct Lpc {
  std::array<int16_t, 16> m{};
  int32_t e = 0;
  // a_k of A(z) = 1 + sum a_k z^-k.
  double A(int k) const { return m[k] * std::ldexp(1.0, e - 15); }
};

// A stable filter from row `row` of the first-stage LSF codebook.
Lpc FromCodebook(int row) {
  // The row is copied because the reordering works in place. It has to run before the conversion
  // to LSPs, which in turn feed the LPC conversion that sets both mantissas and exponent.
  int32_t lsf[16];
  for (int i = 0; i < 16; ++i) lsf[i] = usac_tables::usac_lpd_lsf_codebook_8b_values_spec_units[row][i];
  lpd_lsf_reorder(lsf);
  int16_t lsp[16];
  lpd_lsf_to_lsp(lsf, lsp);
  Lpc l;
  lpd_lsp_to_lpc(lsp, l.m.data(), &l.e);
  return l;
}

// Both ends of the range are included. Tests draw several signals from one generator, so adding or
// moving a call changes all later data in that test. The mapping from generator to values is left
// to the standard library, so limits must not depend on one exact sequence.
std::vector<int32_t> Random(std::mt19937& rng, int n, int32_t amplitude) {
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Double 1/A(z) from a memory of 16 past outputs (oldest first).
constexpr double kEmph = 22282.0 / 32768.0;  // 0.68 as the filters hold it

// The first 16 entries of y are the memory, so the recursion needs no special start: at n = 0 and
// k = 15 it reads y[0], the oldest value. The memory is cut off again on return.
std::vector<double> SynthesisRef(const Lpc& l, const std::vector<double>& x, const int32_t* memory) {
  std::vector<double> y(16 + x.size());
  for (int i = 0; i < 16; ++i) y[i] = memory[i];
  for (size_t n = 0; n < x.size(); ++n) {
    double s = x[n];
    for (int k = 0; k < 16; ++k) s -= l.A(k) * y[16 + n - 1 - k];
    y[16 + n] = s;
  }
  return {y.begin() + 16, y.end()};
}

double MaxError(const std::vector<double>& ref, const int32_t* got) {
  double m = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) m = std::max(m, std::fabs(ref[i] - got[i]));
  return m;
}

// The floor on the error energy keeps an exact match from dividing by zero. An all-zero reference
// gives minus infinity, which fails any lower limit instead of passing unnoticed.
double SnrDb(const std::vector<double>& ref, const int32_t* got) {
  double s = 0.0, e = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) {
    s += ref[i] * ref[i];
    e += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10.0 * std::log10(s / std::max(e, 1e-30));
}

TEST(LpdFiltersTest, DeemphasisOfLargeConstantSaturates) {
  const int32_t x[4] = {1 << 30, 1 << 30, 1 << 30, 1 << 30};
  int32_t y[4];
  int32_t state = 0;
  lpd_deemphasis(x, y, 4, &state);
  EXPECT_EQ(y[0], 1 << 30);
  // 2^30 + 2^30 * 22282 / 32768 = 1073741824 + 730136576. The next sum would be about 2.30e9,
  // above INT32_MAX, so it clips, and the clipped output is what the state carries on.
  EXPECT_EQ(y[1], 1803878400);
  EXPECT_EQ(y[2], INT32_MAX);
  EXPECT_EQ(y[3], INT32_MAX);
  EXPECT_EQ(state, INT32_MAX);
}

TEST(LpdFiltersTest, FilterSumExponentScaling) {
  // One tap a_1 = 16384 * 2^(e-15) against history 2^20: the term is 2^15, shifted by e + 4.
  struct Case {
    int32_t e, want;
  } cases[] = {{-4, 1 << 15}, {-8, 1 << 11}, {-2, 1 << 17}, {3, 1 << 22}};
  for (const Case& c : cases) {
    Lpc l;
    l.m[0] = 16384;
    l.e = c.e;
    int32_t in[17] = {};
    // The filter gets a pointer to in[16] and reads backwards from it, so in[15] is the sample
    // that a_1 multiplies. The current sample, 5, is added unscaled.
    in[15] = 1 << 20;
    in[16] = 5;
    int32_t out = 0;
    lpd_analysis_filter(l.m.data(), l.e, in + 16, &out, 1);
    EXPECT_EQ(out, 5 + c.want) << "e = " << c.e;
  }
}

TEST(LpdFiltersTest, FiltersAgreeWithTheirDifferenceEquations) {
  std::mt19937 rng(7);
  for (int row : {0, 17, 99, 200, 255}) {
    const Lpc l = FromCodebook(row);
    SCOPED_TRACE(testing::Message() << "codebook row " << row << ", exponent " << l.e);
    // The fixed-point sum truncates each of its 16 terms to a step of 2^(e+4): one step of the
    // recursion, fed with the filter's own past outputs, is off by at most 16 such units; run
    // freely, the resonances of the filter carry that error along.
    const double unit = std::ldexp(1.0, l.e + 4);
    const auto mem = Random(rng, 16, 1 << 22);
    const auto x = Random(rng, 256, 1 << 22);
    std::vector<int32_t> y(256);
    lpd_synthesis_filter(l.m.data(), l.e, 256, mem.data(), x.data(), y.data());
    // Memory followed by the filter's own outputs. Predicting each sample from these, not from the
    // double recursion, keeps rounding errors from building up, so the limit can be a fixed number
    // of units per step.
    std::vector<int32_t> hist(mem);
    hist.insert(hist.end(), y.begin(), y.end());
    double step_error = 0.0;
    for (int n = 0; n < 256; ++n) {
      double want = x[n];
      for (int k = 0; k < 16; ++k) want -= l.A(k) * hist[16 + n - 1 - k];
      step_error = std::max(step_error, std::fabs(want - y[n]) / unit);
    }
    EXPECT_LE(step_error, 17.0);
    const auto ref = SynthesisRef(l, std::vector<double>(x.begin(), x.end()), mem.data());
    EXPECT_GT(SnrDb(ref, y.data()), 65.0);
    EXPECT_LT(MaxError(ref, y.data()), 512 * unit);

    // Zero-input response: 1/A over zeros, de-emphasis 0.68, halved.
    int32_t zir[256];
    // The de-emphasis state is held at twice the output scale; the reference loop below starts
    // from the same value and halves only what it stores, not what it feeds back.
    int32_t deemph = 1 << 24;
    lpd_zir_deemph(l.m.data(), l.e, 256, mem.data(), &deemph, zir);
    auto zref = SynthesisRef(l, std::vector<double>(256, 0.0), mem.data());
    double prev = 1 << 24;
    for (double& v : zref) {
      prev = v + kEmph * prev;
      v = prev / 2;
    }
    EXPECT_LT(MaxError(zref, zir), 512 * unit);
    // Halving rounds down, so the state is twice the last output plus the bit that was dropped.
    // This holds for negative values too: a state of -3 gives -2, and 2 * -2 + 1 = -3.
    EXPECT_EQ(deemph, 2 * zir[255] + (deemph & 1));

    // Analysis followed by synthesis from the same history gives the input back exactly.
    std::vector<int32_t> sig = Random(rng, 16 + 256, 1 << 24);
    // Exactness works by induction: analysis adds the same truncated sum that synthesis subtracts.
    // Once a sample is restored exactly, the next sum sees identical history. Both calls must
    // therefore start from the same 16 values, and no value may saturate.
    std::vector<int32_t> res(256), back(256);
    lpd_analysis_filter(l.m.data(), l.e, sig.data() + 16, res.data(), 256);
    lpd_synthesis_filter(l.m.data(), l.e, 256, sig.data(), res.data(), back.data());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sig.begin() + 16));
  }
}

TEST(LpdFiltersTest, AnalysisSynthesisRoundTripDownToExponentMinusFour) {
  std::mt19937 rng(11);
  for (int32_t e : {-4, -1, 0, 2}) {
    Lpc l;
    // Mantissas lie in -4000..4000, so at e = 2 a coefficient reaches at most 4000 / 8192, about
    // 0.49. Nothing makes these sets stable; synthesis stays bounded because it retraces the
    // original signal.
    for (auto& m : l.m) m = static_cast<int16_t>(static_cast<int32_t>(rng() % 8001) - 4000);
    l.e = e;
    std::vector<int32_t> sig = Random(rng, 16 + 200, 1 << 20);
    std::vector<int32_t> res(200), back(200);
    lpd_analysis_filter(l.m.data(), e, sig.data() + 16, res.data(), 200);
    lpd_synthesis_filter(l.m.data(), e, 200, sig.data(), res.data(), back.data());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sig.begin() + 16)) << "e = " << e;
  }
}

TEST(LpdFiltersTest, ExcitationRebuildsAgreeWithDouble) {
  std::mt19937 rng(3);
  const Lpc a = FromCodebook(40), b = FromCodebook(180);
  // 445 = 1 + 16 + 428: one sample to start the pre-emphasis, 16 for the filter history and 428
  // for the excitation. Pre-emphasis uses up the first, leaving the 444 values of p.
  const auto past = Random(rng, 445, 1 << 22);
  // Double reference: pre-emphasis at double scale, then A(z) (the older part through B).
  std::vector<double> p(444);
  for (int i = 0; i < 444; ++i) p[i] = 2.0 * (past[i + 1] - kEmph * past[i]);
  for (int32_t split : {0, 1}) {
    // With split set, the last 300 samples use filter a and the first 428 - 300 = 128 use b.
    // Without it, a covers everything.
    const int32_t c = 300;
    int32_t exc[428], mem[16], deemph = 0;
    lpd_acelp_state_from_output(past.data(), a.m.data(), a.e, b.m.data(), b.e, split, c, exc, mem, &deemph);
    std::vector<double> ref(428);
    for (int i = 0; i < 428; ++i) {
      const Lpc& l = split && i < 428 - c ? b : a;
      double s = p[16 + i];
      for (int k = 0; k < 16; ++k) s += l.A(k) * p[15 + i - k];
      ref[i] = s;
    }
    EXPECT_LT(MaxError(ref, exc), 16 * std::ldexp(1.0, std::max(a.e, b.e) + 4) + 4) << "split " << split;
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(mem[i], p[428 + i], 4.0);  // floor, doubled twice
    // The returned memory has the doubled scale of the pre-emphasised signal. The single-scale
    // form further down returns the last input sample as it is.
    EXPECT_EQ(deemph, 2 * past[444]);
  }
  // FD-to-LPD form: single-scale pre-emphasis of count + 17 samples.
  const auto in = Random(rng, 428 + 17, 1 << 22);
  int32_t exc[428], mem[16], last = 0;
  lpd_preemph_analysis(in.data(), 428, a.m.data(), a.e, exc, mem, &last);
  std::vector<double> r(444), ref(428);
  for (int i = 0; i < 444; ++i) r[i] = in[i + 1] - kEmph * in[i];
  for (int i = 0; i < 428; ++i) {
    double s = r[16 + i];
    for (int k = 0; k < 16; ++k) s += a.A(k) * r[15 + i - k];
    ref[i] = s;
  }
  EXPECT_LT(MaxError(ref, exc), 16 * std::ldexp(1.0, a.e + 4) + 4);
  EXPECT_EQ(last, in[444]);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(mem[i], r[428 + i], 1.0);
}

TEST(LpdFiltersTest, RebuildSaturatesBeyondHalfRange) {
  std::vector<int32_t> past(445, 0);
  past[10] = 1 << 30;   // p[9] = 2 * 2^30 -> saturated high
  past[20] = -(1 << 30);
  // Doubling this last sample gives 2^31, one more than int32_t can hold, so the de-emphasis
  // memory must clip to INT32_MAX.
  past[444] = 1 << 30;
  const Lpc a = FromCodebook(5);
  int32_t exc[428], mem[16], deemph = 0;
  lpd_acelp_state_from_output(past.data(), a.m.data(), a.e, nullptr, 0, 0, 0, exc, mem, &deemph);
  EXPECT_EQ(deemph, INT32_MAX);
}

// Double DCT-IV: X[k] = sum x[m] cos(pi/N (m + 1/2)(k + 1/2)).
std::vector<double> Dct4(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (size_t k = 0; k < n; ++k)
    for (size_t m = 0; m < n; ++m) y[k] += x[m] * std::cos(std::numbers::pi / n * (m + 0.5) * (k + 0.5));
  return y;
}

TEST(LpdFiltersTest, FacSynthesisMatchesDoubleTransformAndWeightedFilter) {
  std::mt19937 rng(96);
  const Lpc l = FromCodebook(123);
  for (int32_t n : {96, 128, 192, 256, 8}) {
    for (int32_t own : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "N = " << n << ", own gain " << own);
      // Output in the range of real FAC signals (Q14 samples of a few thousand PCM units), well
      // above the filter's truncation step.
      const int32_t exponent = own ? 14 : 20;
      const auto v = Random(rng, n, 1 << 24);
      std::vector<int32_t> out(2 * n);
      lpd_fac_synthesis(v.data(), n, exponent, own, 0, 0, nullptr, l.m.data(), l.e, out.data());
      std::vector<double> x(n);
      // Inputs are fractions of 2^31 times 2^exponent: a value of 2^24 becomes 2^13 at exponent 20
      // and 2^7 at exponent 14. The larger exponent offsets the division by N that applies without
      // own gain.
      for (int i = 0; i < n; ++i) x[i] = v[i] * std::ldexp(1.0, exponent - 31);
      auto t = Dct4(x);
      std::vector<double> sig(2 * n, 0.0);
      // Only the first N entries are filled. The zeros after them let the filter ring out over the
      // second half of the 2N outputs.
      for (int i = 0; i < n; ++i) sig[i] = t[i] * 16384.0 / (own ? 1.0 : n);
      std::vector<double> y(2 * n);
      for (int i = 0; i < 2 * n; ++i) {
        double s = sig[i];
        // The bound k < i starts the filter from zero memory, as no output exists before index 0.
        for (int k = 0; k < 16 && k < i; ++k) s -= l.A(k) * std::pow(0.92, k + 1) * y[i - 1 - k];
        y[i] = s;
      }
      // The weighted set in its int16 form (m_k W_k >> 31, truncated) costs about 20 dB against
      // exact 0.92^k weights on resonant filters; the transform and filter themselves hold 60 dB.
      Lpc wl = l;
      // Only the mantissas are replaced; wl keeps the exponent copied from l.
      lpd_weight_lpc(l.m.data(), wl.m.data());
      std::vector<double> y2(2 * n);
      for (int i = 0; i < 2 * n; ++i) {
        double s = sig[i];
        for (int k = 0; k < 16 && k < i; ++k) s -= wl.A(k) * y2[i - 1 - k];
        y2[i] = s;
      }
      EXPECT_GT(SnrDb(y2, out.data()), 60.0);
      EXPECT_GT(SnrDb(y, out.data()), 50.0);
    }
  }
}

TEST(LpdFiltersTest, FacTransformOfNinetySixCarriesOneOverN) {
  // N = 96 is not a power of two: b = 7 and each value is scaled by 128/96.
  std::vector<int32_t> v(96, 0);
  v[0] = 1 << 28;
  // The largest expected output is about 0.125 * 16384 / 96 = 21.3, so a missing 1/N factor is far
  // outside the tolerance of 1.
  int32_t out[96];
  lpd_fac_transform(v.data(), 0, 96, 0, out);
  // DCT-IV of a unit impulse: cos(pi/96 (1/2)(k + 1/2)); value 2^28 2^-31 = 1/8, times 2^14 / 96.
  for (int k = 0; k < 96; ++k)
    EXPECT_NEAR(out[k], 0.125 * std::cos(std::numbers::pi / 96 * 0.5 * (k + 0.5)) * 16384.0 / 96.0, 1.0) << k;
}

TEST(LpdFiltersTest, FacScalingOnlyWithLowFrequencyGains) {
  std::mt19937 rng(5);
  const Lpc l = FromCodebook(77);
  const auto v = Random(rng, 64, 1 << 24);
  std::vector<int32_t> plain(128), with_gain(128), with_lf(128);
  lpd_fac_synthesis(v.data(), 64, 20, 0, 1, 0, nullptr, l.m.data(), l.e, plain.data());
  // A gain without a low-frequency table must have no effect, so this call has to match the one
  // with gain 0.
  lpd_fac_synthesis(v.data(), 64, 20, 0, 1, 0x40000000, nullptr, l.m.data(), l.e, with_gain.data());
  EXPECT_EQ(plain, with_gain);
  std::vector<int32_t> lf(8, 1 << 30);  // unit Q30 gains
  lpd_fac_synthesis(v.data(), 64, 20, 0, 1, 0x40000000, lf.data(), l.m.data(), l.e, with_lf.data());
  EXPECT_NE(plain, with_lf);
  // The Q31 gain 0.5 times the mode-1 scale 0.5/sqrt(2); unit low-frequency gains change nothing.
  double ratio = 0.0, norm = 0.0;
  for (int i = 0; i < 128; ++i) {
    // Projecting one output on the other gives the least-squares scale between them, which
    // averages out rounding. Expected is 0.5 * 0.5 / sqrt(2), about 0.177.
    ratio += static_cast<double>(with_lf[i]) * plain[i];
    norm += static_cast<double>(plain[i]) * plain[i];
  }
  EXPECT_NEAR(ratio / norm, 0.25 / std::sqrt(2.0), 0.002);
}

TEST(LpdFiltersTest, FacLengthsWithoutTransformGiveZerosOrNothing) {
  const Lpc l = FromCodebook(1);
  std::vector<int32_t> v(256, 1 << 20);
  std::vector<int32_t> out(600, 77);
  // Length 4 still clears its 2 * 4 outputs, and the 77 at index 8 shows that writing stops there.
  // Lengths 257, 0 and 7 below must leave the whole buffer alone.
  lpd_fac_synthesis(v.data(), 4, 0, 0, 0, 0, nullptr, l.m.data(), l.e, out.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(out[8], 77);
  std::fill(out.begin(), out.end(), 77);
  lpd_fac_synthesis(v.data(), 257, 0, 0, 0, 0, nullptr, l.m.data(), l.e, out.data());
  lpd_fac_synthesis(v.data(), 0, 0, 0, 0, 0, nullptr, l.m.data(), l.e, out.data());
  lpd_fac_transform(v.data(), 0, 7, 0, out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t x) { return x == 77; }));
}

TEST(LpdFiltersTest, FacHeadIsTheFirstHalfOfTheSynthesisAndWritesNoMore) {
  std::mt19937 rng(12);
  const Lpc l = FromCodebook(3);
  const auto v = Random(rng, 256, 1 << 30);
  std::vector<int32_t> gains(64, 1 << 30);
  for (int32_t len : {4, 96, 128, 256}) {
    // The marker value 77 in head reveals a write past the first half.
    std::vector<int32_t> whole(512), head(512, 77);
    lpd_fac_synthesis(v.data(), len, 3, 0, 1, 1 << 29, gains.data(), l.m.data(), l.e, whole.data());
    lpd_fac_synthesis_head(v.data(), len, 3, 0, 1, 1 << 29, gains.data(), l.m.data(), l.e, head.data());
    for (int32_t i = 0; i < len; ++i) ASSERT_EQ(head[static_cast<size_t>(i)], whole[static_cast<size_t>(i)]) << len;
    EXPECT_EQ(head[static_cast<size_t>(len)], 77) << len;
  }
}

TEST(LpdFiltersTest, FoldTermFollowsItsFormula) {
  std::mt19937 rng(9);
  int32_t out[256];
  std::fill(std::begin(out), std::end(out), 5);
  const auto past = Random(rng, 256, 1 << 30);
  const auto zir = Random(rng, 256, 1 << 30);
  // Lengths 1 and 257 are refused: the return value is 0 and the output keeps its fill value.
  EXPECT_EQ(lpd_fac_fold_term(past.data(), zir.data(), 1, out), 0);
  EXPECT_EQ(lpd_fac_fold_term(past.data(), zir.data(), 257, out), 0);
  EXPECT_EQ(out[0], 5);
  for (int32_t len : {2, 64, 96, 256}) {
    ASSERT_EQ(lpd_fac_fold_term(past.data(), zir.data(), len, out), len);
    auto s = [len](int j) { return std::sin((j + 0.5) * std::numbers::pi / (4.0 * len)); };
    for (int i = 0; i < len; ++i) {
      // The past is read backwards from its end while the zero-input response runs forwards. For
      // len = 2 and i = 0 this is about 0.309 * zir[0] + 0.462 * past[1]. The result is cut
      // towards zero, and the comparison below is exact, so rounding down would fail on negative
      // values.
      const double want = (1 - s(len + i) * s(len + i)) * zir[i] + s(len + i) * s(len - 1 - i) * past[len - 1 - i];
      EXPECT_EQ(out[i], static_cast<int32_t>(std::trunc(want))) << len << " " << i;
    }
  }
}

TEST(LpdFiltersTest, BadArgumentsAndExtremeFiltersAreSafe) {
  int32_t buf[300] = {};
  int32_t state = 3;
  // A null input, a zero length and a negative length must each return before touching the state.
  lpd_deemphasis(nullptr, buf, 4, &state);
  lpd_deemphasis(buf, buf, 0, &state);
  lpd_deemphasis(buf, buf, -3, &state);
  EXPECT_EQ(state, 3);
  Lpc l;
  lpd_synthesis_filter(nullptr, 0, 4, buf, buf, buf);
  lpd_analysis_filter(l.m.data(), 0, buf + 16, nullptr, 4);
  lpd_zir_deemph(l.m.data(), 0, 0, buf, &state, buf);
  // Unstable set with a large exponent: outputs saturate, nothing overflows.
  for (auto& m : l.m) m = -32768;
  for (int32_t e : {40, 20, -40}) {
    l.e = e;
    std::vector<int32_t> mem(16, INT32_MAX), x(256, INT32_MIN), y(256);
    lpd_synthesis_filter(l.m.data(), e, 256, mem.data(), x.data(), y.data());
    std::vector<int32_t> h(16 + 256, INT32_MAX);
    lpd_analysis_filter(l.m.data(), e, h.data() + 16, y.data(), 256);
    int32_t d = INT32_MIN;
    lpd_zir_deemph(l.m.data(), e, 256, mem.data(), &d, y.data());
    std::vector<int32_t> past(445, INT32_MIN);
    int32_t exc[428], m16[16];
    lpd_acelp_state_from_output(past.data(), l.m.data(), e, l.m.data(), e, 1, 100, exc, m16, &d);
    // The FAC call writes 2 * 128 = 256 values, which fit in the 300 of buf.
    lpd_fac_synthesis(x.data(), 128, 30, 1, 3, INT32_MIN, x.data(), l.m.data(), e, buf);
  }
  // Each coefficient is -2^20 and each memory value 2^20, so the first sum is about 16 * 2^40 =
  // 2^44 and must clip whatever buf holds. Input and output share one buffer here, and the
  // temporary memory vector lives until the call ends.
  lpd_synthesis_filter(l.m.data(), 20, 3, std::vector<int32_t>(16, 1 << 20).data(), buf, buf);
  EXPECT_TRUE(buf[0] == INT32_MAX || buf[0] == INT32_MIN);
}

}  // namespace

}  // namespace lpd_filters_test
