// FD reconstruction and synthesis: dequantisation and noise filling against the formulas, TNS
// against the direct-form filter of ISO/IEC 14496-3, windows against their definitions, and
// perfect reconstruction of a signal through a test-side forward MDCT over every window sequence
// with shape changes, for 1024- and 768-line frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "testkit/codec/usac/usac_fd_driver.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_tables.h"

namespace usac_fd_recon_test {

namespace {

constexpr double kPi = std::numbers::pi;

// A record with one group of all windows, or two equal groups.
std::unique_ptr<UsacFdChannelStream> Record(int seq, int shape, int max_sfb, int groups = 1) {
  // Only EIGHT_SHORT has more than one window to group, so every other sequence gets the single
  // group {1} and `groups` has no effect on it.
  if (seq != kUsacEightShort) return usac_fd_driver::Record(seq, shape, max_sfb, {1});
  return usac_fd_driver::Record(seq, shape, max_sfb, groups == 1 ? std::vector<int32_t>{8} : std::vector<int32_t>{4, 4});
}

// Test-side slopes from the definitions (ISO/IEC 14496-3 sine and KBD windows).
double TestI0(double x) {
  // Power series of I0: term k is the previous term times (x / 2k)^2, so no factorial is formed
  // and nothing overflows. The largest argument used here is 6 pi, about 18.8, so the terms shrink
  // from k = 10 on and 199 of them are ample.
  double s = 1.0, t = 1.0;
  for (int k = 1; k < 200; ++k) {
    t *= (x / (2.0 * k)) * (x / (2.0 * k));
    s += t;
  }
  return s;
}
// Rising half of a window, n points: shape 0 is the sine slope, any other value the KBD slope. It
// shares no code with usac_window_half, so an error there cannot cancel out in the comparisons.
std::vector<double> TestSlope(int n, int shape) {
  std::vector<double> w(static_cast<size_t>(n));
  if (shape == 0) {
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = std::sin(kPi / (2.0 * n) * (i + 0.5));
    return w;
  }
  const double alpha = n <= 256 ? 6.0 : 4.0;
  // The kernel has n + 1 points and is symmetric about n / 2. That makes the partial sum up to i
  // and the one up to n - 1 - i add up to `total`, which gives the slope its power-complementary
  // property.
  std::vector<double> kernel(static_cast<size_t>(n + 1));
  double total = 0.0;
  for (int j = 0; j <= n; ++j) {
    const double r = (j - n / 2.0) / (n / 2.0);
    kernel[static_cast<size_t>(j)] = TestI0(kPi * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
    total += kernel[static_cast<size_t>(j)];
  }
  double acc = 0.0;
  // The loop stops at n - 1: kernel[n] counts in `total` only, so the last slope value stays just
  // below 1.
  for (int i = 0; i < n; ++i) {
    acc += kernel[static_cast<size_t>(i)];
    w[static_cast<size_t>(i)] = std::sqrt(acc / total);
  }
  return w;
}

TEST(UsacFdReconTest, WindowsMatchTheirDefinitionsAndComeFromTheCache) {
  for (int n : {1024, 768, 128, 96, 256, 48}) {
    for (int shape : {0, 1}) {
      SCOPED_TRACE(testing::Message() << n << " shape " << shape);
      std::vector<double> got(static_cast<size_t>(n));
      usac_window_half(got.data(), n, shape);
      const auto want = TestSlope(n, shape);
      for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12) << i;
        // Princen-Bradley: the slope and its mirror are power complementary.
        ASSERT_NEAR(got[static_cast<size_t>(i)] * got[static_cast<size_t>(i)] +
                        got[static_cast<size_t>(n - 1 - i)] * got[static_cast<size_t>(n - 1 - i)],
                    1.0, 1e-12);
      }
      // The comparison is exact, not within a tolerance: both entry points have to deliver the
      // same bits.
      std::vector<double> slope(static_cast<size_t>(n));
      usac_window_slope(slope.data(), n, shape);
      EXPECT_EQ(slope, got);
    }
  }
  // The counter is read after the loop above has already asked for the KBD slopes of 1024 and 128
  // points. Asking for them again must leave it unchanged; reading it earlier would count the
  // first computation too.
  const int64_t bessel = usac_bessel_calls();
  std::vector<double> w(1024);
  usac_window_half(w.data(), 1024, 1);
  usac_window_half(w.data(), 128, 1);
  EXPECT_EQ(usac_bessel_calls(), bessel);
  // A tolerance of 0.0 demands exactly 1.
  EXPECT_NEAR(usac_bessel_i0(0.0), 1.0, 0.0);
  EXPECT_NEAR(usac_bessel_i0(1.0), 1.2660658777520082, 1e-15);  // tabulated I0(1)
}

TEST(UsacFdReconTest, DequantisationFollowsThePowerLawIncludingOutOfTableValues) {
  constexpr int kRate = 48000;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, 1024, 0, &bands, nullptr);
  auto cs = Record(kUsacOnlyLong, 0, 4);
  // The gain is 2^((sf - 100) / 4), so these four give 1, 2^9.25, 2^50 and 2^-30.
  const int sf[4] = {100, 137, 300, -20};  // 300 and -20 lie outside the 256-entry gain table
  for (int b = 0; b < 4; ++b) cs->scale_factor[b] = sf[b];
  cs->quant[0] = 1;
  cs->quant[1] = -8;
  cs->quant[swb[1]] = 1500;  // beyond the 1024-entry power table
  cs->quant[swb[2]] = -3;
  cs->quant[swb[3] + 1] = 1023;
  // The buffer starts at 7.0 rather than 0 so that a line the function fails to write shows up in
  // the zero checks below. It holds eight windows at a stride of 2048 values.
  std::vector<double> x(8 * 2048, 7.0);
  uint32_t seed = 1;
  ASSERT_EQ(usac_fd_reconstruct(&seed, cs.get(), kRate, 1024, 0, x.data()), DecResult::kOk);
  // The formula in plain pow calls, e.g. q = -8 with scale factor 100 gives -(8^(4/3)) * 1 = -16.
  auto want = [&](int q, int s) { return (q < 0 ? -1.0 : 1.0) * std::pow(std::abs(q), 4.0 / 3.0) * std::pow(2.0, (s - 100) / 4.0); };
  EXPECT_DOUBLE_EQ(x[0], want(1, 100));
  EXPECT_DOUBLE_EQ(x[1], want(-8, 100));
  EXPECT_DOUBLE_EQ(x[static_cast<size_t>(swb[1])], want(1500, 137));
  EXPECT_DOUBLE_EQ(x[static_cast<size_t>(swb[2])], want(-3, 300));
  EXPECT_DOUBLE_EQ(x[static_cast<size_t>(swb[3] + 1)], want(1023, -20));
  EXPECT_EQ(x[2], 0.0);
  EXPECT_EQ(x[1023], 0.0);  // all lines of the frame are cleared
  EXPECT_EQ(seed, 1u);      // no noise filling, no seed change

  // A hostile scale factor makes the spectrum infinite: the frame fails.
  cs->scale_factor[1] = 9000;
  // Band 1 still holds the value 1500, and its gain is now 2^((9000 - 100) / 4) = 2^2225, far
  // beyond the largest double (just under 2^1024).
  EXPECT_EQ(usac_fd_reconstruct(&seed, cs.get(), kRate, 1024, 0, x.data()), DecResult::kFdNotFinite);
  // Codes.
  EXPECT_EQ(usac_fd_reconstruct(nullptr, cs.get(), kRate, 1024, 0, x.data()), DecResult::kArgument);
  cs->core_mode = 1;
  EXPECT_EQ(usac_fd_reconstruct(&seed, cs.get(), kRate, 1024, 0, x.data()), DecResult::kArgument);
  // Restored so that the next call can fail for its band count alone.
  cs->core_mode = 0;
  // One more than the 49 long-window bands at 48 kHz.
  cs->ics.max_sfb = 50;
  EXPECT_EQ(usac_fd_reconstruct(&seed, cs.get(), kRate, 1024, 0, x.data()), DecResult::kFdBands);
}

// Test-side noise generator: seed * 69069 + 5, the sign from bit 16.
TEST(UsacFdReconTest, NoiseFillingFillsEmptyLinesFromTheStartBandAndAdvancesTheSeedAtLevelZero) {
  constexpr int kRate = 48000;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, 1024, 1, &bands, nullptr);
  for (int level : {0, 5}) {
    SCOPED_TRACE(level);
    auto cs = Record(kUsacEightShort, 0, 12, 2);  // two groups of four short windows
    cs->noise_level = level;
    cs->noise_offset = 20;
    // Scale factors are stored group after group with max_sfb entries each, so 24 values cover 2
    // groups of 12 bands and band b of group g sits at g * 12 + b.
    for (int i = 0; i < 24; ++i) cs->scale_factor[i] = 90 + i;
    // Band 9 of group 0 has a line in window 1 only (not a zero band); group 1 is empty.
    cs->quant[1 * 2048 + swb[9]] = 2;
    std::vector<double> x(8 * 2048, 0.0);
    uint32_t seed = kUsacNoiseSeed0;
    ASSERT_EQ(usac_fd_reconstruct(&seed, cs.get(), kRate, 1024, 1, x.data()), DecResult::kOk);
    int start = 0;
    while (swb[start] < 20) ++start;  // first band from line 20 (short window)
    // Level 5 gives 2^(-9 / 3) = 0.125. Level 0 gives silence, yet the loop below still draws one
    // random number per empty line, as the decoder must.
    const double v = level == 0 ? 0.0 : std::pow(2.0, (level - 14) / 3.0);
    uint32_t s = kUsacNoiseSeed0;
    for (int g = 0; g < 2; ++g) {
      for (int b = start; b < 12; ++b) {
        // A band counts as zero only if it is empty in all windows of its group, so the single
        // line in window 1 takes the offset away from band 9 in all four windows.
        const bool zero = !(g == 0 && b == 9);
        // The offset 20 applies to zero bands only, relative to 16. Group 0, band 10 has scale
        // factor 100, so the index is 104 and the level 2^(4 / 4) * 0.125 = 0.25.
        const int index = cs->scale_factor[g * 12 + b] + (zero ? 20 - 16 : 0);
        const double level_b = std::pow(2.0, (index - 100) / 4.0) * v;
        // The nesting group, band, window, line is the order in which random numbers are drawn.
        // Any other order would hand the signs to different lines and fail the exact comparison.
        for (int w = 4 * g; w < 4 * g + 4; ++w) {
          for (int k = swb[b]; k < swb[b + 1]; ++k) {
            const double got = x[static_cast<size_t>(w * 2048 + k)];
            // A coded line is skipped before the generator steps, so it uses up no random number.
            if (cs->quant[w * 2048 + k] != 0) continue;
            s = s * 69069u + 5u;
            ASSERT_EQ(got, (s & 0x10000u) ? -level_b : level_b) << w << " " << k;
          }
        }
      }
    }
    // Equal seeds show that both sides drew the same count of numbers, which the zero-valued lines
    // at level 0 could not reveal.
    EXPECT_EQ(seed, s);
    EXPECT_NE(seed, kUsacNoiseSeed0);
    for (int k = 0; k < swb[start]; ++k) EXPECT_EQ(x[static_cast<size_t>(k)], 0.0);
  }
}

// Direct-form all-pole filter from the reflection coefficients by the step-up recursion of
// ISO/IEC 14496-3 (tns_decode_coef).
void DirectTns(double* x, int count, const std::vector<double>& k, int direction) {
  const int order = static_cast<int>(k.size());
  std::vector<double> a(static_cast<size_t>(order + 1), 0.0), tmp;
  a[0] = 1.0;
  for (int m = 1; m <= order; ++m) {
    // Each step needs the old a[i] and the old a[m - i], so it reads from a copy. For two
    // coefficients the result is a[1] = k1 + k2 * k1 and a[2] = k2.
    tmp = a;
    for (int i = 1; i < m; ++i) a[static_cast<size_t>(i)] = tmp[static_cast<size_t>(i)] + k[static_cast<size_t>(m - 1)] * tmp[static_cast<size_t>(m - i)];
    a[static_cast<size_t>(m)] = k[static_cast<size_t>(m - 1)];
  }
  std::vector<double> y(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // `y` is kept in filtering order, not line order. With a negative direction the filter starts
    // at the top line and runs down, and the write-back below uses the same mapping.
    const int pos = direction < 0 ? count - 1 - i : i;
    double v = x[pos];
    // The feedback takes earlier outputs, and `j <= i` starts the filter from a zero state at the
    // edge of its range.
    for (int j = 1; j <= order && j <= i; ++j) v -= a[static_cast<size_t>(j)] * y[static_cast<size_t>(i - j)];
    y[static_cast<size_t>(i)] = v;
  }
  for (int i = 0; i < count; ++i) x[direction < 0 ? count - 1 - i : i] = y[static_cast<size_t>(i)];
}

TEST(UsacFdReconTest, TnsMatchesTheDirectFormFilterUpToTheUsacTopBand) {
  struct Case {
    int rate;
    int top;  // USAC maximum TNS band, long windows
  };
  for (const Case c : {Case{16000, 43}, Case{48000, 40}, Case{32000, 51}}) {
    for (int direction : {1, -1}) {
      SCOPED_TRACE(testing::Message() << c.rate << " dir " << direction);
      int bands = 0;
      const int32_t* swb = usac_swb_offsets(c.rate, 1024, 0, &bands, nullptr);
      auto cs = Record(kUsacOnlyLong, 0, bands);
      cs->tns_data_present = 1;
      cs->tns.window[0].n_filt = 2;
      UsacTnsFilter& f0 = cs->tns.window[0].filt[0];
      // The fields are start band, end band, order, direction, resolution in bits and
      // coefficients. The second filter takes the bands just below this one, in the opposite
      // direction and at 3 bits, so both directions and both resolutions occur in every run.
      f0 = UsacTnsFilter{bands - 12, bands, 6, direction, 4, {5, -3, 7, -8, 1, 2}};
      UsacTnsFilter& f1 = cs->tns.window[0].filt[1];
      f1 = UsacTnsFilter{2, bands - 12, 3, -direction, 3, {3, -2, 1}};
      std::mt19937 rng(7);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      std::vector<double> x(8 * 2048, 0.0);
      for (int k = 0; k < 1024; ++k) x[static_cast<size_t>(k)] = u(rng);
      std::vector<double> want = x;
      for (const UsacTnsFilter* f : {&f0, &f1}) {
        // Both ends are clamped to the top band. At 48 kHz, with 49 bands, the first filter asks
        // for bands 37 to 49 and really covers 37 to 40.
        const int lo = swb[std::min({f->start_band, c.top, bands})];
        const int hi = swb[std::min({f->end_band, c.top, bands})];
        if (lo >= hi) continue;
        std::vector<double> k;
        const double half = std::ldexp(1.0, f->resolution - 1);
        for (int i = 0; i < f->order; ++i) {
          const double q = f->coef[i];
          // The divisor differs by sign because the codes are asymmetric, -8 to 7 at 4 bits. Code
          // 5 gives sin(5 pi / 15) = 0.866 and code -8 gives sin(-8 pi / 17) = -0.996, so the
          // magnitude stays below 1 and the all-pole filter is stable.
          k.push_back(std::sin(q / ((q >= 0 ? half - 0.5 : half + 0.5) / (kPi / 2))));
        }
        DirectTns(want.data() + lo, hi - lo, k, f->direction);
      }
      usac_tns_apply(cs.get(), c.rate, 1024, x.data());
      for (int i = 0; i < 1024; ++i) ASSERT_NEAR(x[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12) << i;
    }
  }
  // A filter wholly above the top band changes nothing.
  auto cs = Record(kUsacOnlyLong, 0, 49);
  cs->tns_data_present = 1;
  cs->tns.window[0].n_filt = 1;
  // Both ends clamp to band 40, which leaves an empty range.
  cs->tns.window[0].filt[0] = UsacTnsFilter{42, 49, 2, 1, 4, {5, 5}};
  std::vector<double> x(8 * 2048, 1.0);
  usac_tns_apply(cs.get(), 48000, 1024, x.data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(x[static_cast<size_t>(i)], 1.0);
}

// ---------------------------------------------------------------------------------------------
// Perfect reconstruction through a test-side forward MDCT.

struct Frame {
  int seq;
  int shape;
};

// Window of 2n points whose two slopes may be shorter than n, each centred in its half with zeros
// outside and ones inside. For n = 1024 and left = 128 there are 448 zeros, the slope at 448 to
// 575, then ones up to 1023.
std::vector<double> TestWindow(int n, int left, int right, int left_shape, int right_shape) {
  std::vector<double> w(static_cast<size_t>(2 * n), 0.0);
  const auto rise = TestSlope(left, left_shape);
  const auto fall = TestSlope(right, right_shape);
  const int lz = (n - left) / 2;
  for (int i = 0; i < left; ++i) w[static_cast<size_t>(lz + i)] = rise[static_cast<size_t>(i)];
  for (int i = lz + left; i < n; ++i) w[static_cast<size_t>(i)] = 1.0;
  const int ro = (n - right) / 2;
  for (int i = 0; i < ro; ++i) w[static_cast<size_t>(n + i)] = 1.0;
  for (int i = 0; i < right; ++i) w[static_cast<size_t>(n + ro + i)] = fall[static_cast<size_t>(right - 1 - i)];
  return w;
}

// X[k] = 2 sum_j x[j] w[j] cos(pi/n (j + 1/2 + n/2)(k + 1/2)): the forward MDCT whose inverse with
// the 1/n scaling gives the signal back after overlap-add.
void TestMdct(const double* x, const std::vector<double>& w, int n, double* out) {
  // Reads 2n samples from `x` and writes n lines. The direct double sum is slow but independent of
  // the transform under test.
  for (int k = 0; k < n; ++k) {
    double acc = 0.0;
    for (int j = 0; j < 2 * n; ++j) acc += x[j] * w[static_cast<size_t>(j)] * std::cos(kPi / n * (j + 0.5 + n / 2.0) * (k + 0.5));
    out[k] = 2.0 * acc;
  }
}

TEST(UsacFdReconTest, SynthesisReconstructsASignalThroughEveryWindowSequenceWithShapeChanges) {
  // Each short frame follows a frame that ends in a short slope, as aliasing only cancels between
  // slopes of equal length. Shapes change at several joins, and one long start is followed
  // directly by a long stop.
  const Frame frames[] = {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 1}, {1, 1}, {3, 1}, {0, 1}};
  const int count = static_cast<int>(std::size(frames));
  for (int n : {1024, 768}) {
    SCOPED_TRACE(n);
    const int m = n / 8;
    std::mt19937 rng(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The first n samples stay silent because frame 0 has no predecessor to cancel its aliasing.
    std::vector<double> x(static_cast<size_t>((count + 2) * n), 0.0);
    for (size_t i = static_cast<size_t>(n); i < x.size(); ++i) x[i] = u(rng) + 0.5 * std::sin(0.01 * static_cast<double>(i));
    UsacFdTimeState state{};
    std::vector<double> out(static_cast<size_t>(count * n));
    int prev_right = n;
    int prev_shape = 0;
    for (int f = 0; f < count; ++f) {
      const Frame fr = frames[f];
      auto cs = Record(fr.seq, fr.shape, 0);
      std::vector<double> spec(8 * 2048, 0.0);
      const double* block = x.data() + static_cast<size_t>(f * n);  // block f spans [(f - 1) n, (f + 1) n)
      int right = n;
      if (fr.seq == kUsacEightShort) {
        for (int i = 0; i < 8; ++i) {
          // Only the first short window overlaps the previous frame, so only its left slope takes
          // the previous shape.
          const auto w = TestWindow(m, m, m, i == 0 ? prev_shape : fr.shape, fr.shape);
          // Window i starts at (n - m) / 2 + m * i. For n = 1024 that is 448, 576 and so on, the
          // last one ending at 1600. The spectra lie 2048 values apart.
          TestMdct(block + (n - m) / 2 + m * i, w, m, spec.data() + 2048 * i);
        }
        right = m;
      } else {
        if (fr.seq == kUsacLongStart) right = m;
        // The left slope copies length and shape from the previous frame's right slope. A long
        // stop therefore needs no case of its own: it finds prev_right = m.
        const auto w = TestWindow(n, prev_right, right, prev_shape, fr.shape);
        TestMdct(block, w, n, spec.data());
      }
      ASSERT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data() + static_cast<size_t>(f * n)),
                DecResult::kOk);
      prev_right = right;
      prev_shape = fr.shape;
    }
    // Output of frame f is input [(f - 1) n, f n), i.e. x shifted by one frame; frame 0 is the
    // first half alone (silence here).
    for (int i = 0; i < n; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], 0.0, 1e-9);
    for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) ASSERT_NEAR(out[i], x[i], 1e-9) << "sample " << i;
  }
}

// Checks the stored state directly: the IMDCT output is windowed here by hand and compared with
// the output, the overlap and the alternative tail of one long-start frame.
TEST(UsacFdReconTest, FirstFrameHasNoOverlapAndLongStartKeepsTheAlternativeTail) {
  constexpr int n = 1024;
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  std::vector<double> spec(8 * 2048, 0.0);
  for (int k = 0; k < n; ++k) spec[static_cast<size_t>(k)] = u(rng);
  std::vector<double> y(2 * n), w(2 * n), out(n);
  usac_imdct_any(spec.data(), y.data(), n);
  UsacFdTimeState state{};
  auto cs = Record(kUsacLongStart, 1, 0);
  ASSERT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data()), DecResult::kOk);
  usac_build_window(w.data(), n, n, n / 8, 1, 0);
  // With a zeroed state nothing is added, so the output is just the windowed first half.
  for (int i = 0; i < n; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], y[static_cast<size_t>(i)] * w[static_cast<size_t>(i)], 1e-12);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(state.overlap[i], y[static_cast<size_t>(n + i)] * w[static_cast<size_t>(n + i)], 1e-12);
  // The alternative tail is the same second half under a falling slope of n / 4 = 256 points
  // instead of 128.
  usac_build_window(w.data(), n, n, n / 4, 1, 0);
  ASSERT_EQ(state.alt_tail_valid, 1);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(state.alt_tail[i], y[static_cast<size_t>(n + i)] * w[static_cast<size_t>(n + i)], 1e-12);
  EXPECT_EQ(state.previous_overlap, n / 8);

  // The direct sum agrees with the fast paths.
  for (int len : {1024, 768, 128, 96}) {
    std::vector<double> a(2 * static_cast<size_t>(len)), b(2 * static_cast<size_t>(len));
    usac_imdct(spec.data(), a.data(), len);
    usac_imdct_any(spec.data(), b.data(), len);
    for (int i = 0; i < 2 * len; ++i) ASSERT_NEAR(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], 1e-9) << len;
  }

  // The concealment gain scales the new frame.
  UsacFdTimeState g{};
  g.conceal_gain_active = 1;
  g.conceal_gain = 0.5;
  ASSERT_EQ(usac_fd_synthesis(&g, cs.get(), n, spec.data(), out.data()), DecResult::kOk);
  // `state` still holds the overlap of the same spectrum without a gain, and synthesis is linear,
  // so half of it is expected.
  for (int i = 0; i < n; ++i) ASSERT_NEAR(g.overlap[i], 0.5 * state.overlap[i], 1e-12);
}

TEST(UsacFdReconTest, IllegalSequencesSynthesiseAndNonFiniteFramesLeaveTheStateAlone) {
  constexpr int n = 1024;
  std::vector<double> spec(8 * 2048, 0.0);
  // All eight window slots are filled, so the short sequence gets a signal in each of its windows.
  for (int k = 0; k < 8 * 2048; ++k) spec[static_cast<size_t>(k)] = std::sin(0.1 * k) * 50.0;
  std::vector<double> out(n);
  UsacFdTimeState state{};
  // EIGHT_SHORT straight after ONLY_LONG, LONG_STOP without LONG_START, LONG_START twice.
  for (int seq : {kUsacLongStop, kUsacOnlyLong, kUsacEightShort, kUsacOnlyLong, kUsacLongStop, kUsacLongStart,
                  kUsacLongStart, kUsacLongStop}) {
    auto cs = Record(seq, seq % 2, 0);
    ASSERT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data()), DecResult::kOk);
    for (double v : out) ASSERT_TRUE(std::isfinite(v));
  }
  // Snapshot taken before the failing calls; the memcmp after both of them shows that neither
  // touched the state.
  auto keep = std::make_unique<UsacFdTimeState>(state);
  spec[17] = std::numeric_limits<double>::infinity();
  auto cs = Record(kUsacOnlyLong, 0, 0);
  EXPECT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data()), DecResult::kFdNotFinite);
  // The spectrum is finite again, so the next failure can only come from the time signal after the
  // gain.
  spec[17] = 1.0;
  state.conceal_gain_active = 1;
  state.conceal_gain = 1e308;  // finite spectrum and gain, infinite time signal
  // The comparison covers the whole struct, so the snapshot needs the same gain fields as the
  // state.
  keep->conceal_gain_active = 1;
  keep->conceal_gain = 1e308;
  EXPECT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data()), DecResult::kFdNotFinite);
  EXPECT_EQ(std::memcmp(keep.get(), &state, sizeof(state)), 0);
  EXPECT_EQ(usac_fd_synthesis(nullptr, cs.get(), n, spec.data(), out.data()), DecResult::kArgument);
  EXPECT_EQ(usac_fd_synthesis(&state, cs.get(), 2048, spec.data(), out.data()), DecResult::kFdBands);
  cs->core_mode = 1;
  EXPECT_EQ(usac_fd_synthesis(&state, cs.get(), n, spec.data(), out.data()), DecResult::kArgument);
}

}  // namespace

}  // namespace usac_fd_recon_test
