// M/S and complex stereo prediction: M/S per band, the MDST filter against its definition with an
// explicitly mirrored spectrum, prediction undoing a test-side encoder (real and complex, both
// prediction directions, long and short windows, the previous frame's downmix), and whole pair
// frames through the chaining driver against mono decoding of the same downmix.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "testkit/codec/usac/usac_fd_driver.h"
#include "codec/usac/usac_fd_stereo.h"
#include "codec/usac/usac_tables.h"
#include "usac/usac_mdst_filter_coefficients.h"
#include "testkit/codec/usac/usac_writer.h"

namespace usac_fd_stereo_test {

namespace {

// Selects the scale factor band tables. The expected band edges and the code under test must use
// the same rate, or the per-band checks compare different lines.
constexpr int kRate = 48000;

// Fills eight windows at a stride of 2048, the layout the stereo functions take. A long frame uses
// just the first stride. Each call draws 16384 values, so adding or moving a call changes the data
// that follows it.
std::vector<double> Random(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  std::vector<double> x(8 * 2048);
  for (auto& v : x) v = u(rng);
  return x;
}

TEST(UsacFdStereoTest, MsAppliesPerUsedBandBelowMaxSfb) {
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate, 1024, 1, &bands, nullptr);
  // Ten bands are in use, with windows 0 to 2 in group 0 and 3 to 7 in group 1. Bands from 10
  // upwards must come back untouched even where their flag is set.
  auto cs = usac_fd_driver::Record(kUsacEightShort, 0, 10, {3, 5});
  auto sd = std::make_unique<UsacStereoData>();
  std::memset(sd.get(), 0, sizeof(*sd));
  std::mt19937 rng(1);
  for (int mode : {1, 2}) {
    sd->ms_mask_present = mode;
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 64; ++b) sd->ms_used[g][b] = static_cast<uint8_t>(mode == 2 ? 1 : (b + g) % 2);
    // The mode 1 pattern is shifted by one band between the groups: band 0 is plain in group 0 and
    // M/S in group 1. Using the wrong group's flags therefore fails. In mode 2 the test sets the
    // flags itself.
    auto l = Random(rng);
    auto r = Random(rng);
    auto l0 = l, r0 = r;
    usac_ms_apply(sd.get(), cs.get(), kRate, 1024, l.data(), r.data());
    for (int w = 0; w < 8; ++w) {
      const int g = w < 3 ? 0 : 1;
      for (int b = 0; b < bands; ++b) {
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          const size_t i = static_cast<size_t>(w * 2048 + k);
          if (b < 10 && sd->ms_used[g][b]) {
            // The butterfly has no factor of one half, and each output is a single addition or
            // subtraction, so exact equality is expected. Both outputs need the old l and r, hence
            // the copies.
            ASSERT_EQ(l[i], l0[i] + r0[i]);
            ASSERT_EQ(r[i], l0[i] - r0[i]);
          } else {
            ASSERT_EQ(l[i], l0[i]);
            ASSERT_EQ(r[i], r0[i]);
          }
        }
      }
    }
  }
}

// Filter of one row over a spectrum extended by mirroring half a line beyond each end.
std::vector<double> TestMdst(const double* x, int n, const double* c) {
  // Three extra lines on each side are enough for a seven-tap filter. Line i sits at index i + 3.
  // The end line itself is repeated: x[0] is at indices 3 and 2, x[1] at 1 and x[2] at 0.
  std::vector<double> ext(static_cast<size_t>(n + 6));
  for (int i = 0; i < n; ++i) ext[static_cast<size_t>(i + 3)] = x[i];
  for (int m = 1; m <= 3; ++m) {
    ext[static_cast<size_t>(3 - m)] = x[m - 1];
    ext[static_cast<size_t>(n + 2 + m)] = x[n - m];
  }
  std::vector<double> y(static_cast<size_t>(n), 0.0);
  // The taps run against the line index: c[0] meets line k + 3, c[3] line k and c[6] line k - 3.
  // For k = 0, c[6] reads ext[0], which is the mirrored x[2].
  for (int k = 0; k < n; ++k)
    for (int t = 0; t < 7; ++t) y[static_cast<size_t>(k)] += c[t] * ext[static_cast<size_t>(k + 6 - t)];
  return y;
}

TEST(UsacFdStereoTest, MdstFilterMirrorsTheEndsAndNeedsEightLines) {
  std::mt19937 rng(2);
  const auto x = Random(rng);
  const double* c = usac_tables::usac_mdst_filter_coefficients_current[15];
  // 8 is the shortest length that is filtered, 9 is odd, 96 is a short window of a 768 frame and
  // 1024 a long window.
  for (int n : {8, 9, 96, 1024}) {
    // The output starts at 1.0 because the filter adds to what is already there; an overwriting
    // filter would fail.
    std::vector<double> y(static_cast<size_t>(n), 1.0);
    usac_mdst_filter(x.data(), n, c, y.data(), 1.0, -1.0);
    const auto want = TestMdst(x.data(), n, c);
    for (int k = 0; k < n; ++k) ASSERT_NEAR(y[static_cast<size_t>(k)], 1.0 + (k % 2 ? -1.0 : 1.0) * want[static_cast<size_t>(k)], 1e-9) << n << " " << k;
  }
  // Below eight lines the call must leave the output as it was, here at 3.0.
  std::vector<double> y(7, 3.0);
  usac_mdst_filter(x.data(), 7, c, y.data(), 1.0, 1.0);
  for (double v : y) EXPECT_EQ(v, 3.0);
}

// Test-side encoder of one pair frame: the downmix and residual that the prediction undoes. The
// MDST estimate is the filter of ISO/IEC 23003-3 with the row chosen from the window sequences
// and shapes, plus the previous-window part.
struct PredFrame {
  int seq;
  int shape;
  int pred_dir;
  int complex_coef;
  // A request, not a guarantee: the previous frame is used only if the prediction is complex and a
  // previous frame with the same line count exists.
  int use_prev;
};

TEST(UsacFdStereoTest, PredictionUndoesATestSideEncoderAcrossFrames) {
  // The order matters because each frame inherits the window and spectra of the one before. Frame
  // 2 is a long start that uses frame 1's downmix, frame 4 follows short windows with a changed
  // shape, and frame 6 uses a history decoded with the other prediction direction.
  const PredFrame frames[] = {{0, 0, 0, 0, 0}, {0, 1, 1, 1, 0}, {1, 1, 0, 1, 1}, {2, 0, 1, 1, 0},
                              {3, 1, 0, 1, 0}, {0, 1, 0, 1, 1}, {0, 0, 1, 1, 1}, {3, 0, 1, 0, 0}};
  std::mt19937 rng(5);
  // Zeroed once and then kept through all frames, so the first frame runs without a valid history.
  UsacCplxPredState state{};
  auto sd = std::make_unique<UsacStereoData>();
  // The encoder's copy of the previous frame's final spectra and window.
  std::vector<double> prev_l(2048, 0.0), prev_r(2048, 0.0);
  int prev_lines = 0, prev_seq = 0, prev_shape = 0;
  bool prev_valid = false;
  for (size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(f);
    const PredFrame& fr = frames[f];
    const bool is_short = fr.seq == kUsacEightShort;
    int bands = 0;
    const int32_t* swb = usac_swb_offsets(kRate, 1024, is_short ? 1 : 0, &bands, nullptr);
    const int lines = is_short ? 128 : 1024;
    const int max_sfb = is_short ? 13 : 45;
    auto cs = usac_fd_driver::Record(fr.seq, fr.shape, max_sfb, is_short ? std::vector<int>{2, 4, 2} : std::vector<int>{1});
    std::memset(sd.get(), 0, sizeof(*sd));
    sd->ms_mask_present = 3;
    sd->max_sfb_ste = max_sfb;
    sd->pred_dir = fr.pred_dir;
    sd->complex_coef = fr.complex_coef;
    sd->use_prev_frame = fr.use_prev;
    for (int g = 0; g < 3; ++g) {
      for (int b = 0; b < max_sfb; ++b) {
        // Flags change every two bands and are shifted per group. In group 0, bands 0 and 1 are
        // off, 2 to 5 on, and 6 and 7 off again, so predicted and plain bands lie side by side.
        sd->cplx_pred_used[g][b] = static_cast<uint8_t>((b / 2 + g) % 3 != 0);
        // Values of -30 to 30 in steps of 0.1 are prediction factors from -3.0 to 3.0.
        sd->alpha_q_re[g][b] = static_cast<int>(rng() % 61) - 30;
        sd->alpha_q_im[g][b] = fr.complex_coef ? static_cast<int>(rng() % 61) - 30 : 0;
      }
    }
    const auto left = Random(rng);
    const auto right = Random(rng);
    // Encoder: downmix, then residual against the MDST estimate of the downmix.
    std::vector<double> s0 = left, s1 = right;
    std::vector<std::vector<double>> dmx(8, std::vector<double>(static_cast<size_t>(lines), 0.0));
    const double sign = fr.pred_dir ? -1.0 : 1.0;
    int win = 0;
    const int groups = cs->ics.num_window_groups;
    std::vector<int> group_of(8, 0);
    // Expands group lengths into a group index per window: {2, 4, 2} gives 0, 0, 1, 1, 1, 1, 2, 2.
    for (int g = 0; g < groups; ++g)
      for (int i = 0; i < cs->ics.window_group_length[g]; ++i) group_of[static_cast<size_t>(win++)] = g;
    for (int w = 0; w < cs->ics.num_windows; ++w) {
      const int g = group_of[static_cast<size_t>(w)];
      for (int b = 0; b < max_sfb; ++b) {
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          const size_t i = static_cast<size_t>(w * 2048 + k);
          const double mid = (left[i] + right[i]) / 2, side = (left[i] - right[i]) / 2;
          if (sd->cplx_pred_used[g][b]) {
            dmx[static_cast<size_t>(w)][static_cast<size_t>(k)] = fr.pred_dir ? side : mid;
          } else {
            // Plain bands need a downmix as well, since the filter reaches three lines across a
            // band edge into its neighbour. It is formed from left and right with the sign of the
            // prediction direction, so direction 1 gives the side signal.
            dmx[static_cast<size_t>(w)][static_cast<size_t>(k)] = (left[i] + sign * right[i]) / 2;
          }
        }
      }
    }
    // After a long start or eight short windows the overlap into this frame is a short one, which
    // selects other filter rows for a long start.
    const bool transition = prev_valid && (prev_seq == kUsacLongStart || prev_seq == kUsacEightShort);
    const int ps = prev_valid ? prev_shape : fr.shape;
    const bool use_prev = fr.use_prev && fr.complex_coef && prev_valid && prev_lines == lines;
    for (int w = 0; w < cs->ics.num_windows; ++w) {
      const int g = group_of[static_cast<size_t>(w)];
      std::vector<double> m(static_cast<size_t>(lines), 0.0);
      if (fr.complex_coef) {
        // The left half of a window has the shape of the window before it. That is the previous
        // frame's shape for a long window or the first short one, and the frame's own shape for
        // later short windows.
        const int left_shape = (!is_short || w == 0) ? ps : fr.shape;
        int base = 0;
        if (fr.seq == kUsacLongStop) base = 8;
        if (fr.seq == kUsacLongStart) base = transition ? 12 : 4;
        // Within a block of four rows, 0 and 1 are for equal shapes on both halves, 2 for shape 0
        // on the left and 1 on the right, and 3 for the reverse. Frame 4, a long stop with shape 1
        // after shape 0, takes row 8 + 2 = 10.
        const int pair = left_shape == fr.shape ? fr.shape : (left_shape == 0 ? 2 : 3);
        const auto cur = TestMdst(dmx[static_cast<size_t>(w)].data(), lines, usac_tables::usac_mdst_filter_coefficients_current[base + pair]);
        const int prow = 2 * ((fr.seq == kUsacLongStop || (fr.seq == kUsacLongStart && transition)) ? 1 : 0) + left_shape;
        std::vector<double> pd(static_cast<size_t>(lines), 0.0);
        bool have_prev = false;
        // Short windows after the first take the downmix of the window before them in the same
        // frame, whatever use_prev says.
        if (is_short && w > 0) {
          pd = dmx[static_cast<size_t>(w - 1)];
          have_prev = true;
        } else if (use_prev) {
          // The history holds left and right, not a downmix, so it is combined with the current
          // frame's sign and the direction may change between frames. Lines above the current band
          // limit stay zero.
          for (int k = 0; k < swb[max_sfb]; ++k) pd[static_cast<size_t>(k)] = (prev_l[static_cast<size_t>(k)] + sign * prev_r[static_cast<size_t>(k)]) / 2;
          have_prev = true;
        }
        const auto prv = TestMdst(pd.data(), lines, usac_tables::usac_mdst_filter_coefficients_previous[prow]);
        // The previous part enters with alternating sign, minus on even and plus on odd lines:
        // m[0] = cur[0] - prv[0] and m[1] = cur[1] + prv[1].
        for (int k = 0; k < lines; ++k)
          m[static_cast<size_t>(k)] = cur[static_cast<size_t>(k)] + (have_prev ? (k % 2 ? 1.0 : -1.0) * prv[static_cast<size_t>(k)] : 0.0);
      }
      for (int b = 0; b < max_sfb; ++b) {
        if (!sd->cplx_pred_used[g][b]) continue;
        for (int k = swb[b]; k < swb[b + 1]; ++k) {
          const size_t i = static_cast<size_t>(w * 2048 + k);
          const double d = dmx[static_cast<size_t>(w)][static_cast<size_t>(k)];
          const double other = fr.pred_dir ? (left[i] + right[i]) / 2 : (left[i] - right[i]) / 2;
          s0[i] = d;
          // The prediction is added here so that the decoder gets the other signal back by
          // subtracting it. An alpha of 15 adds 1.5 times the downmix line.
          s1[i] = other + 0.1 * sd->alpha_q_re[g][b] * d + 0.1 * sd->alpha_q_im[g][b] * m[static_cast<size_t>(k)];
        }
      }
    }
    usac_cplx_pred_apply(&state, sd.get(), cs.get(), kRate, 1024, s0.data(), s1.data());
    for (int w = 0; w < cs->ics.num_windows; ++w) {
      for (int k = 0; k < swb[max_sfb]; ++k) {
        const size_t i = static_cast<size_t>(w * 2048 + k);
        ASSERT_NEAR(s0[i], left[i], 1e-9) << w << " " << k;
        ASSERT_NEAR(s1[i], right[i], 1e-9) << w << " " << k;
      }
    }
    // The state holds the last window's final spectra, the last group's alphas and the layout.
    const size_t last = static_cast<size_t>(cs->ics.num_windows - 1) * 2048;
    EXPECT_EQ(state.valid, 1);
    EXPECT_EQ(state.lines, lines);
    EXPECT_EQ(state.window_sequence, fr.seq);
    EXPECT_EQ(state.alpha_q_re[3], sd->alpha_q_re[groups - 1][3]);
    EXPECT_EQ(state.left[7], s0[last + 7]);
    EXPECT_EQ(state.right[lines - 1], s1[last + static_cast<size_t>(lines) - 1]);
    for (int k = 0; k < lines; ++k) {
      // The history is taken from the decoded spectra rather than from the originals, so both
      // sides predict the next frame from identical numbers.
      prev_l[static_cast<size_t>(k)] = s0[last + static_cast<size_t>(k)];
      prev_r[static_cast<size_t>(k)] = s1[last + static_cast<size_t>(k)];
    }
    prev_lines = lines;
    prev_seq = fr.seq;
    prev_shape = fr.shape;
    prev_valid = true;
  }
}

// Whole pair frames: with a silent second channel, M/S (all bands) and prediction with zero
// alphas give left = right = the mono decoding of the first channel.
TEST(UsacFdStereoTest, PairWithSilentResidualDecodesLikeMono) {
  constexpr int kLen = 1024;
  // Runs through long, start, two short frames, stop and long, so each window sequence occurs and
  // short follows short.
  const int seqs[] = {0, 1, 2, 2, 3, 0};
  for (int ms : {2, 3}) {
    SCOPED_TRACE(ms);
    usac_fd_driver::FdDriver mono(kRate, kLen, 1, 0);
    usac_fd_driver::FdDriver pair(kRate, kLen, 2, 0);
    // Each channel has its own arithmetic coder state, which carries across frames. The encoders
    // therefore live as long as the drivers.
    usac_writer::ArithEncoder enc_mono, enc_pair[2];
    usac_writer::PredHistory hist;
    std::mt19937 rng(ms);
    for (size_t f = 0; f < std::size(seqs); ++f) {
      SCOPED_TRACE(f);
      const bool independent = f == 0;
      usac_writer::Cpe cpe;
      cpe.ics = {seqs[f], static_cast<int>(f % 2), seqs[f] == 2 ? 12 : 40, 0x33};
      cpe.ms_mask_present = ms;
      cpe.cplx_pred_all = 1;
      cpe.complex_coef = 1;
      cpe.use_prev_frame = 1;
      cpe.alpha_re.assign(8, std::vector<int>(64, 0));
      cpe.alpha_im = cpe.alpha_re;
      cpe.tns_active = 1;
      cpe.common_tns = 1;
      // TNS alternates between acting before and after the stereo step. With a silent second
      // channel and the same filters on both channels the order makes no difference, so the mono
      // result stays valid.
      cpe.tns_on_lr = static_cast<int>(f % 2);
      usac_writer::TnsWindow tw;
      tw.coef_res = 1;
      tw.filters.push_back({seqs[f] == 2 ? 5 : 20, 4, static_cast<int>(f % 2), 0, {3, -2, 5, 1}});
      cpe.tns.assign(static_cast<size_t>(cpe.ics.Windows()), tw);
      const int n2 = cpe.ics.IsShort() ? kLen / 8 : kLen;
      int bands = 0;
      const int32_t* swb = usac_swb_offsets(kRate, kLen, cpe.ics.IsShort() ? 1 : 0, &bands, nullptr);
      for (int k = 0; k < 2; ++k) {
        auto& ch = cpe.ch[k];
        ch.ics = cpe.ics;
        ch.global_gain = 110;
        ch.arith_reset = 0;
        // Every scale factor equals the global gain, so all coded differences are zero.
        ch.sf.assign(static_cast<size_t>(cpe.ics.max_sfb * static_cast<int>(cpe.ics.Groups().size())), 110);
        ch.lines.assign(static_cast<size_t>(cpe.ics.Windows()), std::vector<int64_t>(static_cast<size_t>(n2), 0));
        // Only the first channel gets lines, from -4 to 4. The second stays at zero and is the
        // silent residual.
        if (k == 0) {
          for (auto& win : ch.lines)
            for (int i = 0; i < swb[cpe.ics.max_sfb]; ++i) win[static_cast<size_t>(i)] = static_cast<int64_t>(rng() % 9) - 4;
        }
      }
      // The pair carries its filters once as common TNS, so the mono copy of the channel must be
      // given the same filters as its own.
      usac_writer::FdChannel mono_ch = cpe.ch[0];
      mono_ch.tns_data_present = 1;
      mono_ch.tns = cpe.tns;
      usac_writer::BitWriter wp, wm;
      wp.Put(independent ? 1 : 0, 1);
      usac_writer::WriteCpe(wp, enc_pair, cpe, independent, false, kLen, swb[cpe.ics.max_sfb], swb[cpe.ics.max_sfb], hist);
      wm.Put(independent ? 1 : 0, 1);
      usac_writer::WriteFdChannel(wm, enc_mono, mono_ch, true, independent, false, true, kLen, swb[cpe.ics.max_sfb]);
      std::vector<std::vector<double>> pm, pp;
      ASSERT_EQ(mono.Decode(wm.bytes().data(), static_cast<uint64_t>(wm.bits()), pm), DecResult::kOk);
      ASSERT_EQ(pair.Decode(wp.bytes().data(), static_cast<uint64_t>(wp.bits()), pp), DecResult::kOk);
      double energy = 0.0;
      for (int i = 0; i < kLen; ++i) {
        ASSERT_NEAR(pp[0][static_cast<size_t>(i)], pm[0][static_cast<size_t>(i)], 1e-9) << i;
        ASSERT_NEAR(pp[1][static_cast<size_t>(i)], pm[0][static_cast<size_t>(i)], 1e-9) << i;
        energy += pm[0][static_cast<size_t>(i)] * pm[0][static_cast<size_t>(i)];
      }
      if (f > 0) {
        // Guards against a comparison of silence with silence; the first frame is exempt.
        EXPECT_GT(energy, 0.0);
      }
    }
  }
}

}  // namespace

}  // namespace usac_fd_stereo_test
