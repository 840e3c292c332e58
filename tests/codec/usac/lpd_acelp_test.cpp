/*
 * Checks the ACELP decoder bottom up: the adaptive codebook, the gain decoding, one subframe
 * against a floating-point model, then whole frames with state handling and concealment. Random
 * states and parameters come from seeded generators, so runs repeat as long as the order of the
 * draws stays the same. The model and the decoder get the same start state, while the frame tests
 * compare two decoder paths or compare the state and history left behind. Decoding writes into the
 * state, so tests that compare two runs copy it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/usac/lpd_acelp.h"
#include "codec/usac/lpd_filters.h"
#include "codec/usac/lpd_lpc.h"
#include "usac/usac_acelp_gain_codebook_7b.h"
#include "usac/usac_acelp_interp_filter.h"
#include "usac/usac_lpd_lsf_codebook_8b.h"

namespace lpd_acelp_test {

namespace {

// Ascending by size, not indexed by core mode: the frame test pairs core mode 2 with 36 bits,
// while entry 2 here is 20.
constexpr int32_t kIcbBits[8] = {12, 16, 20, 28, 36, 44, 52, 64};
// De-emphasis factor as a Q15 fraction, about 0.68.
constexpr double kEmph = 22282.0 / 32768.0;

// Takes one codebook row as a complete LSF set. The reorder runs in place before any caller
// converts the set to LSPs or measures stability on it.
std::array<int32_t, 16> Lsf(int row) {
  std::array<int32_t, 16> l;
  for (int i = 0; i < 16; ++i) l[i] = usac_tables::usac_lpd_lsf_codebook_8b_values_spec_units[row][i];
  lpd_lsf_reorder(l.data());
  return l;
}

// The conversion yields 16-bit values, but the synthesis entry points take 32-bit LSPs, so each
// one is widened.
std::array<int32_t, 16> Lsp(const std::array<int32_t, 16>& lsf) {
  int16_t s[16];
  lpd_lsf_to_lsp(lsf.data(), s);
  std::array<int32_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = s[i];
  return out;
}

// Fills the filter memories within plus or minus `amplitude`. The smoothed gain is Q15 and stays
// below 2^25, that is below a gain of 1024.
AcelpState RandomState(std::mt19937& rng, int32_t amplitude) {
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  AcelpState s;
  for (auto& x : s.past_excitation) x = d(rng);
  for (auto& x : s.synth_memory) x = d(rng);
  s.deemph_memory = d(rng);
  s.smoothed_gain_q15 = static_cast<int32_t>(rng() % (1u << 25));
  return s;
}

// Lags cover 16..411, exactly the range the decoder clamps to, so clamping is left to the adaptive
// codebook test. Innovation indices are 16 bits wide for every codebook size, wider than, for
// example, the 5-bit track codes of the 20-bit codebook.
LpdAcelpSubframe RandomSubframe(std::mt19937& rng) {
  LpdAcelpSubframe s{};
  s.t0 = 16 + static_cast<int32_t>(rng() % 396);
  s.fraction = static_cast<int32_t>(rng() % 4);
  s.ltp_filtering_flag = static_cast<int32_t>(rng() % 2);
  s.gains = static_cast<int32_t>(rng() % 128);
  for (auto& i : s.icb_index) i = static_cast<int32_t>(rng() & 0xFFFF);
  return s;
}

// Plain double precision model of one subframe of the decoder, from the same start state.
std::vector<double> ReferenceSubframe(const AcelpState& st, const std::array<int32_t, 16>& lsp0,
                                      const std::array<int32_t, 16>& lsp1, const LpdAcelpSubframe& p, int32_t bits,
                                      int32_t mean, int32_t stability_q14) {
  // History first, then 65 new samples: the smoothing below needs one sample beyond the 64 of the
  // subframe. The new part must start at zero, because lag 16 with fraction 0 reaches uu[n] itself
  // at j = 15 (n - 16 + 1 + 15) before it is written.
  std::vector<double> u(kAcelpPastExcitation + 65);
  for (int i = 0; i < kAcelpPastExcitation; ++i) u[i] = st.past_excitation[i];
  const int32_t t0 = std::clamp(p.t0, 16, 411), frac = std::clamp(p.fraction, 0, 3);
  // Fractions 1, 2, 3 use phases 0, 1, 2. Fraction 0 uses phase 3 with the read position moved one
  // sample later.
  const int phase = frac == 0 ? 3 : frac - 1, d = frac == 0 ? 1 : 0;
  double* uu = u.data() + kAcelpPastExcitation;
  std::vector<double> v(66);
  // v is shifted by one: v[0] is the last past sample and v[n + 1] is new sample n, so the
  // three-tap smoothing has both neighbours at n = 0 and n = 63.
  v[0] = uu[-1];
  for (int n = 0; n <= 64; ++n) {
    double s = 0.0;
    for (int j = -16; j < 16; ++j) s += usac_tables::usac_acelp_interp_filter[phase][j + 16] / 32768.0 * uu[n - t0 + d + j];
    // Written back at once, since lags shorter than the subframe read samples computed earlier in
    // this loop.
    uu[n] = s;
    v[n + 1] = s;
  }
  std::vector<double> a(64);
  for (int n = 0; n < 64; ++n) a[n] = p.ltp_filtering_flag ? v[n + 1] : 0.64 * v[n + 1] + 0.18 * (v[n] + v[n + 2]);
  double c[64];
  EXPECT_EQ(acelp_decode_icb(p.icb_index, bits, c), DecResult::kOk);
  // The lag rounds to whole samples for the sharpening: fraction 3 goes up, fraction 2 (half a
  // sample) stays down.
  const int32_t tr = t0 + (frac > 2 ? 1 : 0);
  // Runs backwards so that c[n - 1] is still the unfiltered value; running forwards would turn
  // this into a recursive filter.
  for (int n = 63; n > 0; --n) c[n] -= 0.3 * c[n - 1];
  // This one runs forwards on purpose and is recursive: with lag 20, a pulse of 1 at sample 0 adds
  // 0.85 at 20 and 0.7225 at 40. Lags of 64 or more leave the vector unchanged.
  if (tr < 64)
    for (int n = tr; n < 64; ++n) c[n] += 0.85 * c[n - tr];
  double ec = 0.0;
  for (double x : c) ec += x * x;
  // Indexed without clamping, so callers must pass a gain index of 0..127, as RandomSubframe does.
  const auto& row = usac_tables::usac_acelp_gain_codebook_7b[p.gains];
  const double gp = row[0] / 16384.0;
  // The second column is Q11. 8 / sqrt(ec) is one over the RMS of 64 samples, so the decoded gain
  // does not depend on how many pulses the code holds; the 0.01 keeps an empty code from dividing
  // by zero.
  const double gc = row[1] / 2048.0 * std::pow(10.0, kAcelpMeanEnergyDb[mean] / 20.0) * 8.0 / std::sqrt(ec + 0.01);
  double ev = 0.0;
  // Divided by 32768 to put the adaptive part on the same scale as gc * c, which is multiplied by
  // 32768 only when the excitation is built.
  for (double x : a) ev += (x / 32768.0) * (x / 32768.0);
  ev *= gp * gp;
  const double ei = gc * gc * ec;
  // Near +1 when the adaptive part dominates, near -1 when the innovation does, 0 at equal energy.
  const double rv = (ev - ei) / (ev + ei + 0.01);
  double g0 = st.smoothed_gain_q15 / 32768.0;
  // Keeps the smoothed gain within 0.84 to 1.19 times the new one. With gc = 1, an old gain of 2
  // becomes 1.19, 1.1 stays, and 0.5 becomes 0.84.
  g0 = gc < g0 ? std::min(g0, 1.19 * gc) : std::max(g0, 0.84 * gc);
  // Ranges from 0 to 1. Stable spectra and unvoiced subframes lean on the smoothed gain: stability
  // 16384 with rv = 0 gives 0.5, with rv = -1 it gives 1.
  const double lambda = 0.5 * stability_q14 / 16384.0 * (1.0 - rv);
  const double gs = (1.0 - lambda) * gc + lambda * g0;
  std::vector<double> e(64);
  for (int n = 0; n < 64; ++n) {
    const double s = gs * c[n] * 32768.0;
    double x = gp * a[n] + s;
    // Subtracts up to a quarter of each neighbouring innovation sample, the more the stronger the
    // voicing. Neighbours outside the subframe count as zero.
    if (n > 0) x -= 0.125 * (1.0 + rv) * gs * c[n - 1] * 32768.0;
    if (n < 63) x -= 0.125 * (1.0 + rv) * gs * c[n + 1] * 32768.0;
    e[n] = x;
  }
  int16_t lpc[16];
  int32_t le = 0;
  // Step 0 of 4, so this model covers only the first subframe of a frame. The coefficients share
  // one exponent: their value is lpc * 2^(le - 15).
  lpd_lsp_interpolate(lsp0.data(), lsp1.data(), 0, 4, lpc, &le);
  std::vector<double> y(16 + 64);
  // The memory is ordered oldest first: sample 0 reads y[15], the last entry, through the first
  // coefficient.
  for (int i = 0; i < 16; ++i) y[i] = st.synth_memory[i];
  for (int n = 0; n < 64; ++n) {
    double s = e[n];
    for (int k = 0; k < 16; ++k) s -= lpc[k] * std::ldexp(1.0, le - 15) * y[16 + n - 1 - k];
    y[16 + n] = s;
  }
  std::vector<double> out(64);
  // The filter memory above holds samples before de-emphasis; this one holds the last sample after
  // it. The two are not interchangeable.
  double prev = st.deemph_memory;
  for (int n = 0; n < 64; ++n) out[n] = prev = y[16 + n] + kEmph * prev;
  return out;
}

TEST(AcelpDecoderTest, AdaptiveCodebookClampsLagsAndPicksPhases) {
  std::mt19937 rng(1);
  std::vector<int32_t> base(kAcelpPastExcitation + 65);
  for (int i = 0; i < kAcelpPastExcitation; ++i) base[i] = static_cast<int32_t>(rng() % 2000001) - 1000000;
  auto run = [&](int32_t t0, int32_t frac) {
    // Each run starts from a fresh copy because the call writes its 65 samples into the excitation
    // buffer.
    std::vector<int32_t> u = base;
    std::array<int32_t, 65> v;
    acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, t0, frac, v.data());
    return v;
  };
  EXPECT_EQ(run(412, 1), run(411, 1));
  EXPECT_EQ(run(10, 2), run(16, 2));
  EXPECT_EQ(run(100, 7), run(100, 3));
  EXPECT_EQ(run(100, -1), run(100, 0));
  EXPECT_NE(run(100, 1), run(100, 2));

  // An impulse at the integer lag: fraction 0 hits the peak tap 30802 of phase 3.
  const int32_t x = 1 << 20;
  std::vector<int32_t> u(kAcelpPastExcitation + 65, 0);
  u[kAcelpPastExcitation - 100] = x;
  std::array<int32_t, 65> v;
  acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, 100, 0, v.data());
  // The impulse is read at j = -1, because fraction 0 adds one to the position. 30802 * 2^20 >> 16
  // is 492832, doubled 985664; the shift drops no bits here.
  EXPECT_EQ(v[0], 2 * ((30802LL * x) >> 16));
  // Fraction 2 (half a sample) uses the symmetric phase 1: equal taps on both neighbours.
  std::fill(u.begin(), u.end(), 0);
  u[kAcelpPastExcitation - 100] = x;
  acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, 100, 2, v.data());
  const int32_t left = v[0];
  std::fill(u.begin(), u.end(), 0);
  // One sample further back, the impulse meets the tap at j = -1 instead of j = 0.
  u[kAcelpPastExcitation - 101] = x;
  acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, 100, 2, v.data());
  EXPECT_EQ(v[0], left);
  EXPECT_EQ(left, 2 * ((20718LL * x) >> 16));
}

TEST(AcelpDecoderTest, AdaptiveCodebookIsTheInterpolationSumAtEveryAmplitude) {
  // The sum 2 sum_j ((h_j u[n - T0 + d + j]) >> 16), saturated, written back sample by sample;
  // small and full-range excitation, short lags that read the samples just computed.
  std::mt19937 rng(21);
  for (int32_t amplitude : {1 << 12, (1 << 29) - 1, 1 << 29, INT32_MAX}) {
    for (int32_t t0 : {16, 17, 40, 64, 65, 200, 411}) {
      for (int32_t frac = 0; frac < 4; ++frac) {
        std::uniform_int_distribution<int32_t> dist(-amplitude, amplitude);
        std::vector<int32_t> u(kAcelpPastExcitation + 65, 0);
        for (int i = 0; i < kAcelpPastExcitation; ++i) u[i] = dist(rng);
        std::vector<int32_t> want = u;
        const int phase = frac == 0 ? 3 : frac - 1, d = frac == 0 ? 1 : 0;
        for (int n = 0; n <= 64; ++n) {
          // Each product is shifted before it is added, so each one rounds down by itself.
          // Shifting the finished sum would give different low bits, and the comparison below is
          // exact.
          int64_t acc = 0;
          for (int j = -16; j < 16; ++j)
            acc += (int64_t{usac_tables::usac_acelp_interp_filter[phase][j + 16]} *
                    want[kAcelpPastExcitation + n - t0 + d + j]) >> 16;
          // At full amplitude a doubled sum can exceed 32 bits. It is saturated before storing, so
          // with short lags later samples build on the clipped value.
          want[kAcelpPastExcitation + n] = static_cast<int32_t>(std::clamp<int64_t>(2 * acc, INT32_MIN, INT32_MAX));
        }
        std::array<int32_t, 65> v;
        acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, t0, frac, v.data());
        // Compares the whole buffer, which also shows that the history is left unchanged.
        ASSERT_EQ(u, want) << amplitude << " " << t0 << " " << frac;
        ASSERT_TRUE(std::equal(v.begin(), v.end(), want.begin() + kAcelpPastExcitation));
      }
    }
  }
}

TEST(AcelpDecoderTest, GainCodebookRowsAndClamping) {
  double gp = 0.0, gc = 0.0;
  // The energy is scaled by 2^18, so 262144 stands for 1.0 and 2621.44 is the 0.01 offset of the
  // double model. Gain 441 / 2048 * 8 * 512 reduces to the factor 2 * 441.
  acelp_decode_gains(0, 0, 262144.0, &gp, &gc);
  EXPECT_EQ(gp, 204.0 / 16384.0);
  EXPECT_NEAR(gc, std::pow(10.0, 18.0 / 20.0) * 2.0 * 441.0 / std::sqrt(262144.0 + 2621.44), 1e-12);
  // A negative index clamps to row 0, and energy 0 is expected to count as 1.
  acelp_decode_gains(-7, 1, 0.0, &gp, &gc);
  EXPECT_EQ(gp, 204.0 / 16384.0);
  EXPECT_NEAR(gc, std::pow(10.0, 30.0 / 20.0) * 2.0 * 441.0 / std::sqrt(1.0 + 2621.44), 1e-9);
  // An index above 127 clamps to the last row.
  acelp_decode_gains(500, 3, 1e6, &gp, &gc);
  EXPECT_EQ(gp, 21234.0 / 16384.0);
}

TEST(AcelpDecoderTest, SubframeMatchesDoubleReferenceForEveryCodebookSize) {
  std::mt19937 rng(20261214);
  for (int32_t bits : kIcbBits) {
    int kept = 0;
    for (int trial = 0; trial < 200 && kept < 40; ++trial) {
      const AcelpState st = RandomState(rng, 1 << 22);
      const auto lsp0 = Lsp(Lsf(static_cast<int>(rng() % 256)));
      const auto lsp1 = Lsp(Lsf(static_cast<int>(rng() % 256)));
      const LpdAcelpSubframe p = RandomSubframe(rng);
      const int32_t mean = static_cast<int32_t>(rng() % 4);
      const int32_t stab = static_cast<int32_t>(rng() % 16385);
      const auto ref = ReferenceSubframe(st, lsp0, lsp1, p, bits, mean, stab);
      // Random parameters can drive the filter past the int32 range, where the decoder
      // saturates by design; the comparison holds for what real streams produce.
      if (std::any_of(ref.begin(), ref.end(), [](double x) { return std::fabs(x) > 1e9; })) continue;
      ++kept;
      AcelpState s = st;
      int32_t out[64];
      // A length of 64 runs a single subframe, so one parameter set is enough and only
      // interpolation step 0 is used.
      ASSERT_EQ(acelp_synthesize_frame(&s, lsp0.data(), lsp1.data(), &p, bits, mean, stab, 64, out, nullptr, nullptr),
                DecResult::kOk);
      double sig = 0.0, err = 0.0;
      for (int n = 0; n < 64; ++n) {
        sig += ref[n] * ref[n];
        err += (ref[n] - out[n]) * (ref[n] - out[n]);
      }
      // 40 dB means the error energy is below a ten-thousandth of the signal energy. The floor on
      // `err` avoids dividing by zero on an exact match.
      EXPECT_GT(10.0 * std::log10(sig / std::max(err, 1e-9)), 40.0)
          << bits << " bits, trial " << trial << ", lag " << p.t0 << "." << p.fraction << ", ltp " << p.ltp_filtering_flag;
    }
    // Keeps the skip above from emptying the test: at least 20 of up to 200 trials must have been
    // compared.
    EXPECT_GE(kept, 20) << bits;
  }
}

TEST(AcelpDecoderTest, LtpFlagOneKeepsTheAdaptiveVectorUnfiltered) {
  std::mt19937 rng(4);
  const AcelpState st = RandomState(rng, 1 << 22);
  const auto lsp = Lsp(Lsf(10));
  LpdAcelpSubframe p = RandomSubframe(rng);
  // The adaptive vector straight from the interpolation filter, and its block-floating energy.
  std::vector<int32_t> u(kAcelpPastExcitation + 65);
  std::copy(std::begin(st.past_excitation), std::end(st.past_excitation), u.begin());
  std::array<int32_t, 65> v;
  acelp_adaptive_codebook(u.data() + kAcelpPastExcitation, p.t0, p.fraction, v.data());
  int32_t mant = 0, expo = 0;
  double ev = 0.0, ei = 0.0;
  acelp_voicing_factor(v.data(), 1.0, 1.0, 1.0, &mant, &expo, &ev, &ei);
  for (int32_t flag : {1, 0}) {
    p.ltp_filtering_flag = flag;
    AcelpState s = st;
    AcelpSubframeInfo info;
    int32_t out[64];
    ASSERT_EQ(acelp_synthesize_frame(&s, lsp.data(), lsp.data(), &p, 20, 1, 8000, 64, out, &info, nullptr),
              DecResult::kOk);
    // The mantissa and exponent describe the energy of the adaptive vector before gains, so they
    // match the direct call although that one used gains of 1.0.
    if (flag == 1) {
      EXPECT_EQ(info.pitch_energy_mantissa, mant);
      EXPECT_EQ(info.pitch_energy_exponent, expo);
    } else {
      EXPECT_NE(info.pitch_energy_mantissa, mant);
    }
  }
}

TEST(AcelpDecoderTest, SynthesisRejectsBadArgumentsWithoutTouchingState) {
  std::mt19937 rng(8);
  AcelpState st = RandomState(rng, 1000);
  const AcelpState before = st;
  const auto lsp = Lsp(Lsf(3));
  LpdAcelpSubframe p[4] = {};
  int32_t out[256];
  std::fill(std::begin(out), std::end(out), 99);
  EXPECT_EQ(acelp_synthesize_frame(&st, lsp.data(), lsp.data(), p, 24, 0, 0, 256, out, nullptr, nullptr), DecResult::kLpdCodebook);
  EXPECT_EQ(acelp_synthesize_frame(&st, lsp.data(), lsp.data(), p, 20, 0, 0, 0, out, nullptr, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(acelp_synthesize_frame(&st, lsp.data(), lsp.data(), p, 20, 0, 0, 257, out, nullptr, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(acelp_synthesize_frame(&st, nullptr, lsp.data(), p, 20, 0, 0, 256, out, nullptr, nullptr), DecResult::kLpdArgument);
  EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
  // The marker value shows that the calls were rejected before any output was written.
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](int32_t x) { return x == 99; }));
}

// A superframe record of `blocks` ACELP frames with random parameters.
struct Superframe {
  std::unique_ptr<LpdChannelStream> stream = std::make_unique<LpdChannelStream>();
  int32_t lsf[5][16];
  AcelpState state{};
  // Zero makes the first decode start from a cleared state. Tests that fill `state` themselves
  // must set this to 1, or their values are ignored.
  int32_t valid = 0;
  LpdFrameRecord record{};

  Superframe(std::mt19937& rng, int blocks, int32_t core_mode) {
    std::memset(stream.get(), 0, sizeof(LpdChannelStream));
    stream->acelp_core_mode = core_mode;
    stream->acelp_block_count = blocks;
    // Parameter blocks count from 1; slot 0 stays zero.
    for (int b = 1; b <= blocks; ++b) {
      stream->acelp_mean_energy[b] = static_cast<int32_t>(rng() % 2);
      for (int sf = 0; sf < 4; ++sf) {
        stream->acelp[b][sf] = RandomSubframe(rng);
        stream->acelp[b][sf].gains = static_cast<int32_t>(rng() % 64);
      }
    }
    // Five sets bound four frames: frame k interpolates between sets k and k + 1.
    for (int k = 0; k < 5; ++k) {
      const auto l = Lsf(static_cast<int>(rng() % 256));
      std::copy(l.begin(), l.end(), lsf[k]);
    }
    // The record points into this object, so a Superframe must stay where it was constructed.
    record.stream = stream.get();
    record.lsf = lsf;
    record.state = &state;
    record.state_valid = &valid;
  }
};

TEST(AcelpDecoderTest, FrameDecodeHalvesOutputAdvancesAndStops) {
  std::mt19937 rng(12);
  Superframe sf(rng, 2, 2);
  sf.state = RandomState(rng, 1 << 20);
  sf.valid = 1;
  // The same frame through the subframe loop directly.
  AcelpState direct = sf.state;
  std::array<int32_t, 16> a, b;
  {
    std::array<int32_t, 16> l0, l1;
    std::copy(sf.lsf[1], sf.lsf[1] + 16, l0.begin());
    std::copy(sf.lsf[2], sf.lsf[2] + 16, l1.begin());
    a = Lsp(l0);
    b = Lsp(l1);
  }
  int32_t want[256];
  ASSERT_EQ(acelp_synthesize_frame(&direct, a.data(), b.data(), sf.stream->acelp[1], 36,
                                   sf.stream->acelp_mean_energy[1], lpd_stability_factor(sf.lsf[1], sf.lsf[2]), 256,
                                   want, nullptr, nullptr),
            DecResult::kOk);
  int32_t out[256];
  // The frame number selects the LSF pair, while the record's own `acelp_frame` counter selects
  // the parameter block. Here both are 1; frame 0 in the later tests also reads block 1.
  ASSERT_EQ(acelp_decode_frame(&sf.record, 1, out), DecResult::kOk);
  // The shift rounds down, so -3 becomes -2. Only the output is halved: the state compared next
  // matches the direct run bit for bit.
  for (int n = 0; n < 256; ++n) ASSERT_EQ(out[n], want[n] >> 1) << n;
  EXPECT_EQ(std::memcmp(&sf.state, &direct, sizeof(direct)), 0);
  EXPECT_EQ(sf.record.acelp_frame, 1);
  ASSERT_EQ(acelp_decode_frame(&sf.record, 2, out), DecResult::kOk);
  EXPECT_EQ(sf.record.acelp_frame, 2);
  // No ACELP frame left: kLpdNoAcelp, nothing written, the state kept.
  const AcelpState kept = sf.state;
  std::fill(std::begin(out), std::end(out), 7);
  EXPECT_EQ(acelp_decode_frame(&sf.record, 3, out), DecResult::kLpdNoAcelp);
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](int32_t x) { return x == 7; }));
  EXPECT_EQ(std::memcmp(&sf.state, &kept, sizeof(kept)), 0);
  EXPECT_EQ(acelp_decode_frame(nullptr, 0, out), DecResult::kLpdArgument);
}

TEST(AcelpDecoderTest, ClearedValidFlagStartsFromZeroState) {
  std::mt19937 rng(13);
  Superframe a(rng, 1, 5);
  Superframe b(rng, 1, 5);
  // Both constructors drew from the same generator and got different parameters, so b takes over
  // those of a. Only the state and its flag then differ.
  std::memcpy(b.stream.get(), a.stream.get(), sizeof(LpdChannelStream));
  std::memcpy(b.lsf, a.lsf, sizeof(a.lsf));
  a.state = RandomState(rng, 1 << 24);  // stale memory behind a cleared flag
  a.valid = 0;
  std::memset(&b.state, 0, sizeof(b.state));
  b.valid = 1;
  int32_t out_a[256], out_b[256];
  ASSERT_EQ(acelp_decode_frame(&a.record, 0, out_a), DecResult::kOk);
  ASSERT_EQ(acelp_decode_frame(&b.record, 0, out_b), DecResult::kOk);
  EXPECT_TRUE(std::equal(std::begin(out_a), std::end(out_a), std::begin(out_b)));
  EXPECT_EQ(a.valid, 1);

  // The thread's working state serves when the record names no state, and the mark sets its flag.
  LpdWorkingState* w = lpd_working_state();
  w->s->acelp_valid = 0;
  acelp_mark_state_valid();
  EXPECT_EQ(w->s->acelp_valid, 1);
}

TEST(AcelpDecoderTest, TransitionRebuildsStateFromPastOutput) {
  std::mt19937 rng(14);
  Superframe sf(rng, 1, 3);
  std::vector<int32_t> past(445);
  for (auto& x : past) x = static_cast<int32_t>(rng() % 200001) - 100000;
  sf.record.transition = 1;
  sf.record.transition_index = 0;
  sf.record.past_output = past.data();
  int32_t out[256];
  ASSERT_EQ(acelp_decode_frame(&sf.record, 0, out), DecResult::kOk);

  Superframe ref(rng, 1, 3);
  std::memcpy(ref.stream.get(), sf.stream.get(), sizeof(LpdChannelStream));
  std::memcpy(ref.lsf, sf.lsf, sizeof(sf.lsf));
  int16_t lsp[16], lpc[16];
  int32_t e = 0;
  // LSF set 0 precedes frame 0, and its LPC coefficients serve for both filters passed to the
  // rebuild.
  lpd_lsf_to_lsp(ref.lsf[0], lsp);
  lpd_lsp_to_lpc(lsp, lpc, &e);
  std::memset(&ref.state, 0, sizeof(ref.state));
  lpd_acelp_state_from_output(past.data(), lpc, e, lpc, e, 0, 0, ref.state.past_excitation, ref.state.synth_memory,
                              &ref.state.deemph_memory);
  // Without the flag the reference would start from zeros and drop the state just rebuilt. The
  // transition run needs no flag.
  ref.valid = 1;
  int32_t want[256];
  ASSERT_EQ(acelp_decode_frame(&ref.record, 0, want), DecResult::kOk);
  EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(want)));
}

// Builds a history with the oldest entry first: pitch gain, code gain (100, 101, ...), a constant,
// then lag and fraction. One lost frame is already counted, and the fixed seed makes the random
// steps predictable.
AcelpConcealment History(const double* gains, const int32_t* lags, int n) {
  AcelpConcealment c{};
  for (int i = 0; i < n; ++i) {
    c.acelp_history[i].values[0] = gains[i];
    c.acelp_history[i].values[1] = 100.0 + i;
    c.acelp_history[i].values[2] = 1e6;
    c.acelp_history[i].ints[0] = lags[i];
    c.acelp_history[i].ints[1] = 2;
  }
  c.acelp_history_count = n;
  c.concealing = 1;
  c.bad_frames = 1;
  c.pitch_jitter_seed = 12345;
  return c;
}

// One ACELP frame of random parameters decoded with the concealment record `c`.
void DecodeWith(std::mt19937& rng, AcelpConcealment* c) {
  Superframe sf(rng, 1, 2);
  sf.record.conceal = c;
  int32_t out[256];
  ASSERT_EQ(acelp_decode_frame(&sf.record, 0, out), DecResult::kOk);
}

TEST(AcelpDecoderTest, ConcealmentRepeatsOrReestimatesTheLag) {
  std::mt19937 rng(15);
  {
    // Voiced history: lags 60 then 65 differ by less than 10, so lag 65 and its fraction repeat.
    const double g[5] = {0.8, 0.9, 0.7, 0.95, 0.85};
    const int32_t lags[5] = {58, 59, 61, 60, 65};
    AcelpConcealment c = History(g, lags, 5);
    DecodeWith(rng, &c);
    EXPECT_EQ(c.concealed_acelp_blocks, 1);
    EXPECT_EQ(c.acelp_history_count, 5);
    // The history keeps five entries and a frame appends four, so entries 1 to 4 are new and entry
    // 0 is the former last one.
    for (int i = 1; i < 5; ++i) {
      EXPECT_EQ(c.acelp_history[i].ints[0], 65);
      EXPECT_EQ(c.acelp_history[i].ints[1], 2);
    }
    // Median pitch gain 0.85 at full attenuation 0.95 (one lost frame), stored as Q14.
    EXPECT_NEAR(c.acelp_history[4].values[0], 0.85 * 0.95, 1e-4);
    // The median of 100..104 is 102, halved to 51. Both gains are fixed once per frame from the
    // old history; medians retaken after each subframe would have sunk by entry 4.
    EXPECT_NEAR(c.acelp_history[4].values[1], 102.0 * 0.5, 1e-4);
  }
  {
    // Unvoiced: the mean of the three smallest lags (40 + 50 + 70) / 3 = 53, fraction 0.
    const double g[4] = {0.9, 0.3, 0.8, 0.4};
    const int32_t lags[4] = {70, 40, 200, 50};
    AcelpConcealment c = History(g, lags, 4);
    DecodeWith(rng, &c);
    // Four old entries plus four new ones overflow the five places, so the newest is at index 4.
    EXPECT_EQ(c.acelp_history[4].ints[0], 53);
    EXPECT_EQ(c.acelp_history[4].ints[1], 0);
    // One advance for the re-estimation, then 64 per subframe for the random innovation.
    uint32_t seed = 12345;
    // Relies on unsigned 32-bit wraparound; 257 steps in total.
    for (int i = 0; i < 1 + 4 * 64; ++i) seed = seed * 1664525u + 1013904223u;
    EXPECT_EQ(c.pitch_jitter_seed, seed);
  }
  {
    // Two entries: the smallest lag once and the second twice, (30 + 2 * 90) / 3 = 70.
    const double g[2] = {0.2, 0.9};
    const int32_t lags[2] = {90, 30};
    AcelpConcealment c = History(g, lags, 2);
    DecodeWith(rng, &c);
    EXPECT_EQ(c.acelp_history[4].ints[0], 70);
  }
  {
    // A normal frame updates the history and the last gain, and conceals nothing.
    AcelpConcealment c{};
    Superframe sf(rng, 1, 2);
    sf.record.conceal = &c;
    int32_t out[256];
    ASSERT_EQ(acelp_decode_frame(&sf.record, 0, out), DecResult::kOk);
    // Starting from an empty history, four subframes give four entries, so the newest is at index
    // 3 here.
    EXPECT_EQ(c.acelp_history_count, 4);
    EXPECT_EQ(c.concealed_acelp_blocks, 0);
    EXPECT_EQ(c.acelp_history[3].ints[0], std::clamp(sf.stream->acelp[1][3].t0, 16, 411));
    EXPECT_GT(c.last_acelp_gain, 0.0);
  }
}

}  // namespace

}  // namespace lpd_acelp_test
