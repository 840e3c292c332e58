// Spectral reconstruction: dequantisation, M/S, PNS, intensity and TNS as ISO/IEC 14496-3 defines
// them. The filter bank is linear, so expected spectra written out here are compared through it
// on fresh channel states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codec/aac/aac_filterbank.h"
#include "codec/aac/aac_reconstruct.h"
#include "codec/aac/aac_tables.h"

namespace aac_reconstruct_test {

namespace {

// The band numbers used below depend on this rate, which has 46 long bands.
constexpr int kRate = 24000;
constexpr double kPi = 3.14159265358979323846;

// Zeroing the whole struct leaves each band at codebook 0 and TNS off, so a test sets just the
// fields it is about. Sequence 0 and shape 0 must match the arguments given to TimeOf.
AacIcsStream LongStream(int max_sfb) {
  AacIcsStream s;
  std::memset(&s, 0, sizeof(s));
  s.window_sequence = 0;
  s.window_shape = 0;
  s.max_sfb = max_sfb;
  s.window_group_count = 1;
  return s;
}

// The reconstruction calls return time samples, not spectra, so an expected spectrum goes through
// the same filter bank here. The zeroed state leaves no overlap from an earlier frame, which is
// why the channel under test must start from a zeroed state too.
std::vector<double> TimeOf(const std::vector<double>& spectrum, int seq, int shape) {
  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  std::vector<double> out(960);
  aac_filterbank(&st, spectrum.data(), out.data(), seq, shape);
  return out;
}

// The length comes from a, so b must point to at least that many samples. ASSERT stops at the
// first mismatch instead of reporting hundreds.
void ExpectClose(const std::vector<double>& a, const double* b, double tol) {
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol) << "sample " << i;
}

// Band b covers the lines from entry b up to, but not including, entry b + 1.
const int32_t* LongOffsets() { return aac_rate_tables(kRate)->long_band_offsets; }

TEST(AacReconstructTest, DequantisationFollowsTheFourThirdsPowerLaw) {
  const int32_t q[] = {0, 1, -1, 7, -8191, 8191, 300};
  // Four exponent units double the value, so 7 exercises a fractional power, 2^1.75, while -512
  // and 512 reach 2^-128 and 2^128.
  for (int exponent : {-512, -100, 0, 7, 512}) {
    SCOPED_TRACE(exponent);
    double out[7];
    aac_dequantise_band(q, out, 7, exponent);
    for (int i = 0; i < 7; ++i) {
      // The sign is split off because pow of a negative base with a fractional exponent is NaN.
      const double ref = (q[i] < 0 ? -1 : 1) * std::pow(std::abs(q[i]), 4.0 / 3.0) * std::pow(2.0, exponent / 4.0);
      // The tolerance is relative, since results span many orders of magnitude. For q = 0 it
      // becomes 0 and demands an exact match.
      EXPECT_NEAR(out[i], ref, 1e-13 * std::abs(ref));
    }
    // The comparison above takes -0.0 and +0.0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(out[0]));  // q = 0 gives +0.0
  }
  EXPECT_DOUBLE_EQ(aac_pow2_quarter(600), std::pow(2.0, 150.0));  // outside the table: computed
}

TEST(AacReconstructTest, SingleChannelUsesScaleFactorOffsetAndNoise) {
  // The three bands are one coded, one zero and one noise band, which puts each path of a single
  // channel into one frame.
  AacIcsStream s = LongStream(3);
  s.huffman_codebook[0] = 5;
  // A band value of 100 stands for gain 1, so 104 is four quarter-steps above it.
  s.band_value[0] = 104;  // gain 2^(4/4) = 2
  s.huffman_codebook[1] = 0;
  s.huffman_codebook[2] = 13;
  s.band_value[2] = 8;  // noise energy: band energy 2^(8/2)
  int32_t q[960] = {};
  q[0] = 3;
  q[2] = -2;
  int32_t noise = 0;
  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  double out[960];
  ASSERT_EQ(aac_reconstruct_sce(&s, q, kRate, &st, out, &noise), DecResult::kOk);

  std::vector<double> spec(960, 0.0);
  spec[0] = std::pow(3.0, 4.0 / 3.0) * 2;
  spec[2] = -std::pow(2.0, 4.0 / 3.0) * 2;
  const int lo = LongOffsets()[2], hi = LongOffsets()[3];
  // The reference generator must start from the same state, 0, as the one passed to the call, or
  // the noise lines would differ.
  int32_t ref_state = 0;
  // The expected noise comes from the library's own generator, so this test covers where the noise
  // lands, its energy and the final state. The sequence itself is checked in the next test.
  aac_pns_noise(&spec[static_cast<size_t>(lo)], hi - lo, 8, &ref_state);
  double e = 0;
  for (int i = lo; i < hi; ++i) e += spec[static_cast<size_t>(i)] * spec[static_cast<size_t>(i)];
  EXPECT_NEAR(e, 16.0, 1e-12);
  EXPECT_EQ(noise, ref_state);
  ExpectClose(TimeOf(spec, 0, 0), out, 1e-9);
}

TEST(AacReconstructTest, NoiseGeneratorIsTheDecodersCongruentialSequence) {
  int32_t state = 0;
  double v[3];
  // Band value 0 asks for energy 2^0 = 1, so each expected value is the raw number divided by the
  // root of the summed squares.
  aac_pns_noise(v, 3, 0, &state);
  // state := state * 1664525 + 1013904223 (mod 2^32), three steps from 0.
  uint32_t x = 0;
  double ref[3], e = 0;
  for (double& r : ref) {
    // Unsigned arithmetic gives the wrap modulo 2^32; the same overflow in a signed type would be
    // undefined.
    x = x * 1664525u + 1013904223u;
    r = static_cast<int32_t>(x);
    e += r * r;
  }
  EXPECT_EQ(state, static_cast<int32_t>(x));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], ref[i] / std::sqrt(e), 1e-15);
  const int32_t before = state;
  // A band of width 0 must not advance the generator.
  aac_pns_noise(v, 0, 0, &state);
  EXPECT_EQ(state, before);
}

// noise holds the generator state after the call, which shows how many noise values were drawn.
struct PairResult {
  std::vector<double> left, right;
  int32_t noise;
};

// Both channels start with zeroed states and the generator at 5, the value reference runs must
// start from as well. EXPECT is used because ASSERT cannot appear in a function that returns a
// value.
PairResult RunPair(const AacIcsStream& l, const int32_t* ql, const AacIcsStream& r, const int32_t* qr, int mask,
                   const uint8_t* used) {
  AacChannelState a, b;
  std::memset(&a, 0, sizeof(a));
  std::memset(&b, 0, sizeof(b));
  PairResult res{std::vector<double>(960), std::vector<double>(960), 5};
  EXPECT_EQ(
      aac_reconstruct_cpe(&l, ql, &r, qr, kRate, &a, &b, mask, used, res.left.data(), res.right.data(), &res.noise),
      DecResult::kOk);
  return res;
}

TEST(AacReconstructTest, MidSideAndIntensityFollowTheirMasks) {
  // Band 0: ordinary in both (M/S when flagged). Band 1: right intensity 15 (in phase), band 2:
  // right intensity 14 (out of phase), position 4 -> scale 0.5.
  AacIcsStream l = LongStream(3), r = LongStream(3);
  for (int b = 0; b < 3; ++b) {
    l.huffman_codebook[b] = 1;
    // 100 is gain 1, so a quantised 1 stays 1 and the expected spectra can be written as small
    // whole numbers.
    l.band_value[b] = 100;
  }
  r.huffman_codebook[0] = 1;
  r.band_value[0] = 100;
  r.huffman_codebook[1] = 15;
  // An intensity position p scales by 2^(-p/4), so 4 gives 0.5.
  r.band_value[1] = 4;
  r.huffman_codebook[2] = 14;
  r.band_value[2] = 4;
  int32_t ql[960] = {}, qr[960] = {};
  const int32_t* off = LongOffsets();
  ql[0] = 1;
  qr[0] = -1;
  ql[off[1]] = 1;
  ql[off[2] + 1] = -1;
  // If M/S were wrongly run on this band in the second case, the left line would become 1 + 1 = 2
  // instead of staying 1.
  qr[off[1]] = 1;  // intensity bands carry no right values of their own

  struct Case {
    int mask;
    uint8_t used[3];
    bool ms0;
    // These are the signs expected on the right channel in bands 1 and 2. The second case flags
    // band 1 and so turns its sign from 1 to -1, while unflagged band 2 keeps -1.
    double is_sign1, is_sign2;
  };
  const Case cases[] = {
      {0, {0, 0, 0}, false, 1, -1},
      {1, {1, 1, 0}, true, -1, -1},  // ms_used on an intensity band flips it
      {2, {0, 0, 0}, true, 1, -1},   // mask 2 does not flip intensity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const PairResult got = RunPair(l, ql, r, qr, c.mask, c.used);
    std::vector<double> sl(960, 0.0), sr(960, 0.0);
    sl[0] = 1;
    sr[0] = -1;
    if (c.ms0) {
      sl[0] = 0;  // 1 + (-1)
      sr[0] = 2;  // 1 - (-1)
    }
    sl[static_cast<size_t>(off[1])] = 1;  // left untouched by M/S where the right is intensity coded
    sl[static_cast<size_t>(off[2] + 1)] = -1;
    sr[static_cast<size_t>(off[1])] = c.is_sign1 * 0.5 * 1;
    sr[static_cast<size_t>(off[2] + 1)] = c.is_sign2 * 0.5 * -1;
    ExpectClose(TimeOf(sl, 0, 0), got.left.data(), 1e-12);
    ExpectClose(TimeOf(sr, 0, 0), got.right.data(), 1e-12);
  }
}

TEST(AacReconstructTest, NoiseInBothChannelsIsSharedOnlyWhenMidSideCoded) {
  AacIcsStream l = LongStream(1), r = LongStream(1);
  l.huffman_codebook[0] = 13;
  l.band_value[0] = 10;
  r.huffman_codebook[0] = 13;
  // The energies are 2^5 and 2^7, a ratio of 4, which is a factor of 2 in amplitude.
  r.band_value[0] = 14;  // 2^(4/4) = 2 times the left amplitude
  int32_t q[960] = {};
  const uint8_t used[1] = {1};
  const int width = LongOffsets()[1];
  // M/S-coded: the same sequence in both, each at its energy; the generator moves on once.
  const PairResult shared = RunPair(l, q, r, q, 1, used);
  // Because the filter bank is linear, a fixed ratio between the spectra carries over to each time
  // sample.
  for (int i = 0; i < 960; ++i) ASSERT_NEAR(shared.right[static_cast<size_t>(i)], 2 * shared.left[static_cast<size_t>(i)], 1e-9);
  std::vector<double> tmp(static_cast<size_t>(width));
  // This matches the start value in RunPair. The band value passed below affects the scale of the
  // noise, not the state.
  int32_t once = 5;
  aac_pns_noise(tmp.data(), width, 0, &once);
  EXPECT_EQ(shared.noise, once);
  // Not M/S-coded: independent sequences, two generator runs.
  const PairResult indep = RunPair(l, q, r, q, 0, used);
  double corr = 0, el = 0, er = 0;
  for (int i = 0; i < 960; ++i) {
    corr += indep.left[static_cast<size_t>(i)] * indep.right[static_cast<size_t>(i)];
    el += indep.left[static_cast<size_t>(i)] * indep.left[static_cast<size_t>(i)];
    er += indep.right[static_cast<size_t>(i)] * indep.right[static_cast<size_t>(i)];
  }
  // Two proportional signals would give a ratio of 1, so staying under 0.9 shows that the right
  // channel is not a scaled copy of the left.
  EXPECT_LT(std::abs(corr) / std::sqrt(el * er), 0.9);
  // The state carries on from the first run, so it now stands after two runs of the band's width.
  aac_pns_noise(tmp.data(), width, 0, &once);
  EXPECT_EQ(indep.noise, once);
}

TEST(AacReconstructTest, TnsRunsTheAllPoleFilterOverItsRegion) {
  const int32_t* off = LongOffsets();
  AacTnsWindow t;
  std::memset(&t, 0, sizeof(t));
  t.n_filt = 1;
  t.filter[0].coef_res = 1;
  // The length counts bands down from the top: 46 - 6 = 40 is the lowest band filtered.
  t.filter[0].length = 6;  // bands 40..45 of 46
  t.filter[0].order = 1;
  // 4-bit coefficients (coef_res 1): a positive index over (2^3 - 0.5) / (pi/2), a negative one
  // over (2^3 + 0.5) / (pi/2); the ends of the range, in both directions.
  struct Case {
    int32_t coef;
    double k;
  };
  // Index 7 gives sin(7 * pi / 15), about 0.995, and -8 gives sin(-8 * pi / 17), about -0.996.
  // Positive and negative indexes use different divisors, so both ends are needed.
  const Case cases[] = {{7, std::sin(7 / ((8 - 0.5) / (kPi / 2)))}, {-8, std::sin(-8 / ((8 + 0.5) / (kPi / 2)))}};
  for (const Case& c : cases) {
    for (int direction : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "coefficient " << c.coef << ", direction " << direction);
      t.filter[0].coef[0] = c.coef;
      const double k = c.k;
      t.filter[0].direction = direction;
      std::vector<double> spec(960, 0.0);
      const int lo = off[40], hi = off[46];
      const int start = direction ? hi - 1 : lo;
      // A unit impulse at the filter's starting end makes the output its impulse response. For
      // order 1, each output is the input minus k times the previous output, which gives 1, -k,
      // k^2 and so on.
      spec[static_cast<size_t>(start)] = 1.0;
      spec[static_cast<size_t>(lo - 1)] = 3.0;  // below the region: untouched
      aac_tns_filter(spec.data(), off, 46, 46, 46, &t);
      for (int j = 0; j < hi - lo; ++j) {
        const int idx = direction ? hi - 1 - j : lo + j;
        ASSERT_NEAR(spec[static_cast<size_t>(idx)], std::pow(-k, j), 1e-12) << j;
      }
      EXPECT_EQ(spec[static_cast<size_t>(lo - 1)], 3.0);
    }
  }
  // max_sfb below the region's bottom band: nothing is filtered.
  std::vector<double> spec(960, 0.0);
  spec[static_cast<size_t>(off[40])] = 1.0;
  t.filter[0].direction = 0;
  aac_tns_filter(spec.data(), off, 46, 46, 30, &t);
  // The coefficient -8 is still set from the last loop pass, so a filtered region would show about
  // 0.996 here.
  EXPECT_EQ(spec[static_cast<size_t>(off[40]) + 1], 0.0);
}

TEST(AacReconstructTest, OutOfRangeValuesLeaveStateAndOutputClean) {
  struct Case {
    int cb, value;
  };
  for (const Case c : {Case{1, 700}, Case{1, -500}, Case{13, 600}, Case{13, -600}}) {
    SCOPED_TRACE(testing::Message() << c.cb << " " << c.value);
    AacIcsStream s = LongStream(1);
    s.huffman_codebook[0] = static_cast<uint8_t>(c.cb);
    s.band_value[0] = c.value;
    int32_t q[960] = {};
    q[0] = 8191;
    AacChannelState st;
    std::memset(&st, 0, sizeof(st));
    // A non-zero overlap makes a partial update visible when the states are compared.
    for (int i = 0; i < 960; ++i) st.overlap[i] = i;
    const AacChannelState before = st;
    double out[960];
    // Starting from 1.0 proves that the failing call itself writes the zeros.
    for (double& o : out) o = 1.0;
    EXPECT_EQ(aac_reconstruct_sce(&s, q, kRate, &st, out, nullptr), DecResult::kAacReconstruct);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
    for (double o : out) ASSERT_EQ(o, 0.0);
  }
  // The largest legal values stay finite.
  AacIcsStream s = LongStream(46);
  int32_t q[960];
  for (int b = 0; b < 46; ++b) {
    s.huffman_codebook[b] = 11;
    // 612 is 100 + 512, a gain of 2^128, the top exponent tried in the dequantisation test.
    s.band_value[b] = 612;
  }
  for (int32_t& v : q) v = 8191;
  s.tns_present = 1;
  s.tns.n_filt = 1;
  // A filter of order 12 over all 46 bands, with each coefficient at the top of its 4-bit range,
  // gives feedback close to 1 on top of the largest inputs.
  s.tns.filter[0] = {1, 46, 12, 0, 0, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  AacChannelState st;
  std::memset(&st, 0, sizeof(st));
  double out[960];
  ASSERT_EQ(aac_reconstruct_sce(&s, q, kRate, &st, out, nullptr), DecResult::kOk);
  for (double o : out) ASSERT_TRUE(std::isfinite(o));
  // The overlap is added into the next frame, so an infinity here would surface one frame later.
  for (double o : st.overlap) ASSERT_TRUE(std::isfinite(o));
}

}  // namespace

}  // namespace aac_reconstruct_test
