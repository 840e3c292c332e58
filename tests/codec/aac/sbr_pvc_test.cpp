// PVC envelope prediction (ISO/IEC 23003-3, 7.5.4): a direct evaluation of the prediction
// formulas as oracle, the edge cases of the tool, and the prediction inside the SBR core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "aac/sbr_pvc_constant_terms.h"
#include "aac/sbr_pvc_predictor.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_pvc.h"
#include "codec/aac/sbr_test_header.h"

namespace sbr_pvc_test {

using namespace mivo::aac;

namespace {

// A QMF matrix pair as the SBR core holds it.
struct Matrix {
  // The low-band copy is a separate set of values rather than a view of the 64-band matrix, so a
  // test can tell which of the two the predictor has read.
  double re[kSbrPvcRows][64] = {};
  double im[kSbrPvcRows][64] = {};
  double low_re[kSbrPvcRows][32] = {};
  double low_im[kSbrPvcRows][32] = {};
};

void Fill(std::mt19937& rng, Matrix* m) {
  std::normal_distribution<double> n(0.0, 1.0);
  for (int b = 0; b < 64; ++b) {
    // Band levels range from -20 to +59 dB, so some low groups can fall under the 0.1 floor. The
    // cast comes before the subtraction because rng() is unsigned and a small remainder minus 20
    // would wrap around.
    const double scale = std::pow(10.0, (static_cast<int>(rng() % 80) - 20) / 20.0);
    for (int r = 0; r < kSbrPvcRows; ++r) {
      m->re[r][b] = scale * n(rng);
      m->im[r][b] = scale * n(rng);
      if (b < 32) {
        m->low_re[r][b] = 0.5 * scale * n(rng);
        m->low_im[r][b] = 0.5 * scale * n(rng);
      }
    }
  }
}

// The default branch serves ns = 3 but would also take any other length, so the oracle must be
// called only with lengths the predictor accepts.
const double* OracleWindow(int ns) {
  switch (ns) {
    case 16: return aac_tables::sbr_pvc_predictor_window_ns16;
    case 12: return aac_tables::sbr_pvc_predictor_window_ns12;
    case 4: return aac_tables::sbr_pvc_predictor_window_ns4;
    default: return aac_tables::sbr_pvc_predictor_window_ns3;
  }
}

// The formulas as written: low group energies (floor 0.1) in dB, the ns-tap smoothing over this
// frame's vectors and the memory, and 10^(D/10) per high group.
void Oracle(const SbrPvcInput& in, double out_v[16][3], double rows[16][64]) {
  // A low group is e bands wide: 4 at ratio 2 and 2 at ratio 4. With R rows per slot, the mean
  // below is over 8 values in both cases.
  const int R = in.ratio, e = 8 / R;
  for (int t = 0; t < 16; ++t) {
    for (int g = 0; g < 3; ++g) {
      // The three groups lie directly under the crossover: kx = 20 at ratio 2 gives bands 8-11,
      // 12-15 and 16-19. A group that would begin below band 0 keeps the floor energy 0.1, which
      // is -10 dB.
      const int b0 = in.kx - 3 * e + g * e;
      double energy = 0.1;
      if (b0 >= 0) {
        double sum = 0.0;
        for (int row = in.first_row + t * R; row < in.first_row + t * R + R; ++row) {
          for (int b = b0; b < b0 + e; ++b) {
            // The copy has only 32 bands, so band 32 and above must come from the 64-band matrix
            // even when a copy is given.
            const bool low = in.low_re != nullptr && b < 32;
            const double x = low ? in.low_re[row][b] : in.qmf_re[row][b];
            const double y = low ? in.low_im[row][b] : in.qmf_im[row][b];
            sum += x * x + y * y;
          }
        }
        energy = std::max(sum / (e * R), 0.1);
      }
      out_v[t][g] = 10.0 * std::log10(energy);
    }
  }
  const double* w = OracleWindow(in.ns);
  const int groups = in.mode == 1 ? 8 : 6;
  // High groups are 4 or 2 bands wide in mode 1 and 6 or 3 in mode 2, for ratio 2 and 4.
  const int width = (in.mode == 1 ? 8 : 12) / R;
  for (int t = in.start_slot; t < 16; ++t) {
    double s[3] = {};
    for (int i = 0; i < in.ns; ++i) {
      int u = t - i;
      // On a restart, taps before the start slot repeat the start slot's vector, so the memory is
      // not read. Otherwise a negative u counts back from the end of the memory: u = -1 is
      // memory[15], the last slot of the previous frame.
      if (in.restart && u < in.start_slot) u = in.start_slot;
      for (int k = 0; k < 3; ++k) s[k] += w[i] * (u >= 0 ? out_v[u][k] : in.memory[16 + u][k]);
    }
    const int id = in.pvc_id[t];
    for (int b = 0; b < 64; ++b) rows[t][b] = 0.0;
    for (int j = 0; j < groups; ++j) {
      double d;
      if (in.mode == 1) {
        // The identifier selects its own row of constant terms, but the predictor coefficients are
        // shared by ranges: 0-16, 17-67 and from 68 up in this mode, so id 40 uses set 1. Constant
        // terms count in half decibels here and in whole decibels in mode 2.
        const int set = id < 17 ? 0 : id < 68 ? 1 : 2;
        d = 0.5 * aac_tables::sbr_pvc_constant_terms_mode1[id][j];
        const double div[3] = {256, 256, 128};
        for (int k = 0; k < 3; ++k) d += aac_tables::sbr_pvc_predictor_mode1[set][k][j] / div[k] * s[k];
      } else {
        const int set = id < 16 ? 0 : id < 52 ? 1 : 2;
        d = aac_tables::sbr_pvc_constant_terms_mode2[id][j];
        const double div[3] = {128, 128, 64};
        for (int k = 0; k < 3; ++k) d += aac_tables::sbr_pvc_predictor_mode2[set][k][j] / div[k] * s[k];
      }
      // The last group stretches up to band 63 whatever its nominal width. The extra test b < 64
      // keeps the other groups inside the row when the crossover is high.
      const int hi = j == groups - 1 ? 64 : in.kx + (j + 1) * width;
      for (int b = in.kx + j * width; b < hi && b < 64; ++b) rows[t][b] = std::pow(10.0, d / 10.0);
    }
  }
}

// The result only borrows the matrix, the identifiers and the memory, so these must outlive it.
// Slot 0 begins three slots before row 32: row 26 at ratio 2, row 20 at ratio 4. Without the low
// flag the copy pointers stay null and everything is read from the 64-band matrix.
SbrPvcInput Input(const Matrix& m, int R, int kx, int mode, int ns, const int32_t* ids, int d,
                  const double (*memory)[3], int restart, bool low) {
  SbrPvcInput in{};
  if (low) {
    in.low_re = m.low_re;
    in.low_im = m.low_im;
  }
  in.qmf_re = m.re;
  in.qmf_im = m.im;
  in.first_row = 32 - 3 * R;
  in.ratio = R;
  in.kx = kx;
  in.mode = mode;
  in.ns = ns;
  in.pvc_id = ids;
  in.start_slot = d;
  in.restart = restart;
  in.memory = memory;
  return in;
}

}  // namespace

TEST(SbrPvcTest, PredictionEqualsTheFormulasOnRandomInput) {
  std::mt19937 rng(35);
  auto m = std::make_unique<Matrix>();
  int cases = 0;
  for (int mode = 1; mode <= 2; ++mode) {
    // Each mode has its own two window lengths, so the loops pair only valid ones: 2 modes x 2
    // lengths x 2 ratios x 2 restart settings = 16 cases, the count checked at the end.
    for (const int ns : mode == 1 ? std::vector<int>{16, 4} : std::vector<int>{12, 3}) {
      for (const int R : {2, 4}) {
        for (const int restart : {0, 1}) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " ns " << ns << " R " << R << " restart " << restart);
          Fill(rng, m.get());
          int32_t ids[16];
          for (int32_t& id : ids) id = static_cast<int32_t>(rng() % 128);
          double memory[16][3];
          for (auto& v : memory)
            for (double& x : v) x = static_cast<double>(rng() % 600) / 10.0 - 10.0;
          // The ranges, 12 to 16 at ratio 4 and 14 to 32 at ratio 2, keep all three low groups at
          // or above band 0: they need 6 and 12 bands below kx.
          const int kx = R == 4 ? 12 + static_cast<int>(rng() % 5) : 14 + static_cast<int>(rng() % 19);
          const int d = static_cast<int>(rng() % 16);
          const SbrPvcInput in = Input(*m, R, kx, mode, ns, ids, d, memory, restart, rng() % 2 == 0);
          double got_v[16][3], got[16][64], want_v[16][3], want[16][64];
          // A predicted energy is a power of ten and bands below kx are 0, so -1 cannot be
          // produced and marks rows that were not written.
          for (auto& row : got)
            for (double& x : row) x = -1.0;
          ASSERT_EQ(sbr_pvc_predict(&in, got_v, got), DecResult::kOk);
          Oracle(in, want_v, want);
          for (int t = 0; t < 16; ++t) {
            // The small absolute term covers levels close to 0 dB, where a purely relative
            // tolerance would shrink to nothing.
            for (int g = 0; g < 3; ++g) ASSERT_NEAR(got_v[t][g], want_v[t][g], 1e-12 * std::abs(want_v[t][g]) + 1e-13);
            for (int b = 0; b < 64; ++b) {
              if (t < d) {
                ASSERT_EQ(got[t][b], -1.0) << "rows below the start slot stay";
              } else {
                // Below kx the expected value is 0 and so is the tolerance, which demands an exact
                // zero there.
                ASSERT_LE(std::abs(got[t][b] - want[t][b]), 1e-12 * want[t][b]) << "slot " << t << " band " << b;
              }
            }
          }
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 16);
}

TEST(SbrPvcTest, SilentLowBandGivesTheConstantTermsOfMinusTenDecibels) {
  auto m = std::make_unique<Matrix>();
  int32_t ids[16];
  for (int32_t& id : ids) id = 1;
  double memory[16][3] = {};
  double v[16][3], rows[16][64];
  // The restart matters: the memory holds 0 dB, not -10 dB, and would otherwise enter the
  // smoothing.
  const SbrPvcInput in = Input(*m, 2, 20, 1, 16, ids, 0, memory, 1, true);
  ASSERT_EQ(sbr_pvc_predict(&in, v, rows), DecResult::kOk);
  for (auto& slot : v)
    for (double x : slot) EXPECT_DOUBLE_EQ(x, -10.0);
  // pvcID 1, mode 1: constant term -128 * 0.5 dB, coefficient set 0.
  static const int kCoef[3][8] = {{79, 91, 87, 82, 77, 101, 69, 87},
                                  {-13, 15, 24, 32, 25, 79, 61, 35},
                                  {120, 87, 85, 80, 80, 32, 54, 55}};
  for (int j = 0; j < 8; ++j) {
    // The smoothed level is -10 dB in all three groups, so D = -64 - 10 * sum and the energy is
    // 10^(-6.4 - sum). For j = 0 the sum is 79/256 - 13/256 + 120/128 = 1.1953.
    const double sum = kCoef[0][j] / 256.0 + kCoef[1][j] / 256.0 + kCoef[2][j] / 128.0;
    const double want = std::pow(10.0, -6.4 - sum);
    EXPECT_NEAR(rows[15][20 + 4 * j], want, 1e-12 * want) << j;
  }
}

TEST(SbrPvcTest, GroupsOfRatioTwoAtCrossoverTwenty) {
  // Only bands 8-11 carry energy: the first low group; R = 2 averages two rows per slot.
  auto m = std::make_unique<Matrix>();
  for (int r = 0; r < kSbrPvcRows; ++r) {
    for (int b = 8; b < 12; ++b) m->low_re[r][b] = 10.0;  // power 100 = 20 dB
    m->re[r][12] = 1e6;  // the 64-band matrix is not read below band 32 when the copy is given
  }
  int32_t ids[16] = {};
  double memory[16][3] = {};
  double v[16][3], rows[16][64];
  const SbrPvcInput in = Input(*m, 2, 20, 1, 4, ids, 0, memory, 1, true);
  ASSERT_EQ(sbr_pvc_predict(&in, v, rows), DecResult::kOk);
  // Every value in bands 8-11 has power 100, so the mean over two rows and four bands is 20 dB.
  // Reading band 12 of the large matrix instead of the copy would lift the second group to about
  // 114 dB.
  EXPECT_DOUBLE_EQ(v[7][0], 20.0);
  EXPECT_DOUBLE_EQ(v[7][1], -10.0);
  EXPECT_DOUBLE_EQ(v[7][2], -10.0);
  for (int b = 0; b < 20; ++b) EXPECT_EQ(rows[7][b], 0.0) << b;
  for (int j = 0; j < 8; ++j) {
    const int hi = j == 7 ? 64 : 20 + 4 * (j + 1);
    for (int b = 20 + 4 * j; b < hi; ++b) EXPECT_EQ(rows[7][b], rows[7][20 + 4 * j]) << "group " << j << " band " << b;
    // Distinct values in adjacent groups show that the borders really lie every 4 bands; equality
    // inside the groups alone would also hold for a row with one constant value.
    if (j > 0) {
      EXPECT_NE(rows[7][20 + 4 * j], rows[7][20 + 4 * (j - 1)]) << j;
    }
  }
}

TEST(SbrPvcTest, RestartUsesTheStartSlotForEveryEarlierTap) {
  std::mt19937 rng(4);
  auto m = std::make_unique<Matrix>();
  Fill(rng, m.get());
  int32_t ids[16];
  for (int32_t& id : ids) id = 40;
  double memory[16][3];
  for (auto& v : memory)
    for (double& x : v) x = 99.0;  // must not be used
  double v[16][3], rows[16][64];
  // At slot 4 the 16 taps reach back to slot -11, and all the earlier ones must fall back on slot
  // 4. Slots 0 to 3 hold real energies and the memory 99 dB, so using either would shift the
  // result.
  const SbrPvcInput in = Input(*m, 2, 24, 1, 16, ids, 4, memory, 1, false);
  ASSERT_EQ(sbr_pvc_predict(&in, v, rows), DecResult::kOk);
  // Slot 4 smooths its own vector over all 16 taps: D follows from v[4] alone.
  double d = 0.0;
  const int set = 1;
  const double div[3] = {256, 256, 128};
  // One group is enough, as the smoothed vector is common to all groups; its first band is kx =
  // 24. Identifier 40 lies in the range of coefficient set 1.
  for (int j = 0; j < 1; ++j) {
    d = 0.5 * aac_tables::sbr_pvc_constant_terms_mode1[40][j];
    for (int k = 0; k < 3; ++k) d += aac_tables::sbr_pvc_predictor_mode1[set][k][j] / div[k] * v[4][k];
  }
  EXPECT_NEAR(rows[4][24], std::pow(10.0, d / 10.0), 1e-11 * rows[4][24]);
}

TEST(SbrPvcTest, BadArgumentsWriteNothing) {
  auto m = std::make_unique<Matrix>();
  int32_t ids[16] = {};
  double memory[16][3] = {};
  struct Case {
    const char* what;
    int mode, ns, R, kx, d, first_row;
    DecResult rc;
  };
  constexpr DecResult kArg = DecResult::kArgument;
  const Case cases[] = {
      {"ns 5", 1, 5, 2, 20, 0, 26, DecResult::kSbrPvcWindow},
      {"R 9", 1, 16, 9, 20, 0, 26, kArg},
      {"R 0", 1, 16, 0, 20, 0, 26, kArg},
      {"mode 3", 3, 16, 2, 20, 0, 26, DecResult::kSbrPvcMode},
      {"mode 0", 0, 16, 2, 20, 0, 26, DecResult::kSbrPvcMode},
      {"kx 0", 1, 16, 2, 0, 0, 26, kArg},
      {"kx 65", 1, 16, 2, 65, 0, 26, kArg},
      {"d 16", 1, 16, 2, 20, 16, 26, kArg},
      {"d -1", 1, 16, 2, 20, -1, 26, kArg},
      {"a -1", 1, 16, 2, 20, 0, -1, kArg},
      {"rows past the matrix", 1, 16, 8, 20, 0, 1, kArg},
  };
  for (const Case& c : cases) {
    SbrPvcInput in = Input(*m, c.R, c.kx, c.mode, c.ns, ids, c.d, memory, 1, false);
    // Input derives the first row from the ratio, which would give 32 - 27 = 5 for R = 9, so the
    // row of the case is put in afterwards. In the last case 16 slots of 8 rows starting at row 1
    // run one row beyond 128.
    in.first_row = c.first_row;
    double v[16][3], rows[16][64];
    for (auto& r : rows)
      for (double& x : r) x = 7.0;
    for (auto& r : v)
      for (double& x : r) x = 7.0;
    EXPECT_EQ(sbr_pvc_predict(&in, v, rows), c.rc) << c.what;
    for (int t = 0; t < 16; ++t) {
      for (int b = 0; b < 64; ++b) ASSERT_EQ(rows[t][b], 7.0) << c.what;
      for (int g = 0; g < 3; ++g) ASSERT_EQ(v[t][g], 7.0) << c.what;
    }
  }
}

TEST(SbrPvcTest, NonFiniteLowBandCountsAsTheFloor) {
  auto m = std::make_unique<Matrix>();
  // With kx = 20 at ratio 2, bands 10, 14 and 17 put one bad value into each of the three low
  // groups. Squaring turns the negative infinity into a positive one, and the group must still
  // come out at exactly -10 dB.
  for (int r = 0; r < kSbrPvcRows; ++r) {
    m->re[r][10] = std::nan("");
    m->re[r][14] = HUGE_VAL;
    m->im[r][17] = -HUGE_VAL;
  }
  int32_t ids[16];
  for (int32_t& id : ids) id = 90;
  double memory[16][3] = {};
  double v[16][3], rows[16][64];
  const SbrPvcInput in = Input(*m, 2, 20, 2, 12, ids, 0, memory, 0, false);
  ASSERT_EQ(sbr_pvc_predict(&in, v, rows), DecResult::kOk);
  for (int t = 0; t < 16; ++t) {
    for (int g = 0; g < 3; ++g) EXPECT_EQ(v[t][g], -10.0);
    for (int b = 0; b < 64; ++b) ASSERT_TRUE(std::isfinite(rows[t][b]));
  }
}

namespace {

SbrHeader UsacHeader() {
  SbrHeader h = SbrTestHeader(1);
  // A cap on the gains could hold the adjusted bands below the predicted energy, which the core
  // test compares within 1 dB.
  h.bs_limiter_gains = 3;  // limiter off
  return h;
}

// The USAC decoder's set-up: 32 QMF slots of 32-band input (ratio 2), the low-band copy.
std::unique_ptr<SbrDecoder> UsacDecoder() {
  auto d = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(d.get()), 0, sizeof(SbrDecoder));
  const SbrHeader h = UsacHeader();
  EXPECT_EQ(sbr_init(d.get(), 48000, &h, 32, 2, 0, 32), DecResult::kOk);
  // With the copy switched on, the low band is kept in copy_re and copy_im, the same arrays that
  // ExpectPredictionFromRecord hands to the oracle.
  d->lowband_copy_switch = 1;
  d->grid_align[1] = 1;
  return d;
}

// Band counts are taken from the decoder's current tables, so a frame has to be built after any
// header update that changes them. The frame has one envelope over slots 0 to 16 and no transient;
// pvc_mode 0 makes it a frame without prediction.
SbrFrameData UsacFrame(const SbrDecoder& d, int pvc_mode, int id) {
  const SbrBandTables& t = d.tables;
  SbrFrameData f{};
  f.n_all = f.n_high = t.n_high;
  f.n_low = t.n_low;
  f.n_q = f.invf_count = t.n_q;
  f.grid.frame_class = kSbrFixFix;
  f.grid.num_env = f.grid.num_noise = 1;
  f.grid.t_e[1] = f.grid.t_q[1] = 16;
  f.grid.freq_res[0] = 1;
  f.grid.l_a = -1;
  f.amp_res = 0;
  f.bs_limiter_gains = 3;
  for (int k = 0; k < t.n_high; ++k) f.env[0][k] = 40;
  for (int k = 0; k < t.n_q; ++k) f.noise[0][k] = 14;
  f.patching_mode = 1;
  f.pvc_sin_position = 31;
  f.pvc_mode = pvc_mode;
  f.pvc_ns = pvc_mode == 2 ? 12 : 16;
  for (int32_t& x : f.pvc_id) x = id;
  return f;
}

std::vector<double> Noise(std::mt19937& rng, int n) {
  std::normal_distribution<double> g(0.0, 3000.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& s : x) s = g(rng);
  return x;
}

// The oracle's prediction from the record's matrices after a frame (the low band is not touched
// by the adjustment).
void ExpectPredictionFromRecord(const SbrDecoder& d, const SbrFrameData& f, int restart, const double (*memory)[3]) {
  const int kx = d.tables.f_high[0];
  SbrPvcInput in{};
  in.low_re = d.copy_re;
  in.low_im = d.copy_im;
  in.qmf_re = d.qmf_re;
  in.qmf_im = d.qmf_im;
  in.first_row = 32 - 6;
  in.ratio = 2;
  in.kx = kx;
  in.mode = f.pvc_mode;
  in.ns = f.pvc_ns;
  in.pvc_id = f.pvc_id;
  in.start_slot = f.pvc_start_slot;
  in.restart = restart;
  in.memory = memory;
  double v[16][3], want[16][64];
  Oracle(in, v, want);
  for (int t = 0; t < 16; ++t) {
    for (int b = kx; b < 64; ++b) ASSERT_NEAR(d.pvc.env[t][b], want[t][b], 1e-9 * want[t][b]) << t << " " << b;
  }
}

}  // namespace

TEST(SbrPvcTest, CoreAdjustsTheHighBandToThePredictedEnergies) {
  std::mt19937 rng(12);
  auto d = UsacDecoder();
  const int kx = d->tables.f_high[0];
  const int k2 = d->tables.f_high[d->tables.n_high];
  std::vector<double> out(64 * 32);
  const SbrFrameData plain = UsacFrame(*d, 0, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &plain, out.data()), DecResult::kOk);

  // First PVC frame after non-PVC frames: predicted as from an empty memory.
  const SbrFrameData pvc = UsacFrame(*d, 1, 30);
  double unused[16][3] = {};
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &pvc, out.data()), DecResult::kOk);
  ExpectPredictionFromRecord(*d, pvc, 1, unused);
  EXPECT_EQ(d->pvc.prev_mode, 1);

  // The adjusted rows: SBR slot t covers QMF rows 32 + 2 (t - 3) and the next one. Per high group
  // of 4 bands, the energy averaged over the frame is the averaged prediction within 1 dB.
  for (int j = 0; j < 8; ++j) {
    // The last predicted group reaches band 63, but the adjustment ends at k2, so groups are cut
    // there and those wholly above it are skipped.
    const int b0 = kx + 4 * j, b1 = j == 7 ? k2 : std::min(kx + 4 * (j + 1), k2);
    if (b1 <= b0) continue;
    double got = 0.0, want = 0.0;
    for (int t = 0; t < 16; ++t) {
      // Slot 0 covers rows 26 and 27, slot 15 rows 56 and 57. The prediction is added once for
      // each row and band, so both sums have the same number of terms and their ratio is that of
      // the means.
      for (int row = 32 + 2 * (t - 3); row < 32 + 2 * (t - 2); ++row) {
        for (int b = b0; b < b1; ++b) {
          got += d->qmf_re[row][b] * d->qmf_re[row][b] + d->qmf_im[row][b] * d->qmf_im[row][b];
          want += d->pvc.env[t][b];
        }
      }
    }
    EXPECT_NEAR(10.0 * std::log10(got / want), 0.0, 1.0) << "high group " << j;
  }

  // The next PVC frame with the same kx continues from the memory.
  double memory[16][3];
  // The copy must be taken before the next call, which replaces the memory with the new frame's
  // vectors. The identifier changes from 30 to 80, and so does the coefficient set, without
  // breaking the continuity.
  std::memcpy(memory, d->pvc.memory, sizeof(memory));
  const SbrFrameData next = UsacFrame(*d, 1, 80);
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &next, out.data()), DecResult::kOk);
  ExpectPredictionFromRecord(*d, next, 0, memory);

  // A crossover change restarts the prediction.
  SbrHeader h = UsacHeader();
  h.bs_xover_band = 1;
  ASSERT_EQ(sbr_update_header(d.get(), &h), DecResult::kOk);
  // The frame is built only now because the new crossover changes the band counts. The mode is
  // still 1, so the changed kx alone causes the restart, and the zero memory passed below is not
  // read.
  const SbrFrameData moved = UsacFrame(*d, 1, 80);
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &moved, out.data()), DecResult::kOk);
  ExpectPredictionFromRecord(*d, moved, 1, unused);
  EXPECT_EQ(d->pvc.prev_kx, d->tables.f_high[0]);
}

TEST(SbrPvcTest, NoiseRowsUseTheKeptLevelsUntilTheFramesNoiseStarts) {
  std::mt19937 rng(3);
  auto d = UsacDecoder();
  std::vector<double> out(64 * 32);
  const SbrFrameData plain = UsacFrame(*d, 0, 0);  // noise 14: level 2^-8
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &plain, out.data()), DecResult::kOk);
  SbrFrameData pvc = UsacFrame(*d, 2, 10);
  pvc.grid.num_env = pvc.grid.num_noise = 2;
  pvc.grid.t_e[1] = pvc.grid.t_q[1] = 6;
  pvc.grid.t_e[2] = pvc.grid.t_q[2] = 16;
  // The first border is moved to slot 2, so slots 0 and 1 have no noise envelope of their own. The
  // envelopes then cover slots 2-5 and 6-15.
  pvc.grid.t_e[0] = pvc.grid.t_q[0] = 2;
  for (int k = 0; k < d->tables.n_q; ++k) {
    pvc.noise[0][k] = 4;
    pvc.noise[1][k] = 8;
  }
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &pvc, out.data()), DecResult::kOk);
  const int kx = d->tables.f_high[0];
  // A noise value q stands for the level 2^(6 - q): 14 gives 2^-8, 4 gives 2^2 and 8 gives 2^-2.
  // The checked slots sit on both sides of each border.
  EXPECT_EQ(d->pvc.noise[1][kx], std::ldexp(1.0, -8));  // before the first noise envelope
  EXPECT_EQ(d->pvc.noise[2][kx], std::ldexp(1.0, 2));
  EXPECT_EQ(d->pvc.noise[5][kx], std::ldexp(1.0, 2));
  EXPECT_EQ(d->pvc.noise[6][kx], std::ldexp(1.0, -2));
  EXPECT_EQ(d->pvc.noise[15][kx], std::ldexp(1.0, -2));
  // The last noise envelope is kept for the next frame.
  EXPECT_EQ(d->pvc.noise_level[kx], std::ldexp(1.0, -2));
}

TEST(SbrPvcTest, RefusedPredictionLeavesTheMemoryAndDropsTheAdjustment) {
  std::mt19937 rng(5);
  auto d = UsacDecoder();
  std::vector<double> out(64 * 32);
  const SbrFrameData good = UsacFrame(*d, 1, 20);
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &good, out.data()), DecResult::kOk);
  double memory[16][3];
  std::memcpy(memory, d->pvc.memory, sizeof(memory));
  SbrFrameData bad = UsacFrame(*d, 1, 20);
  // The predictor refuses a window length of 5, yet the channel call still returns kOk and gives
  // finite output. The memory must stay byte for byte as the good frame left it, while the refused
  // frame is still recorded as the previous frame.
  bad.pvc_ns = 5;
  ASSERT_EQ(sbr_process_channel(d.get(), Noise(rng, 32 * 32).data(), &bad, out.data()), DecResult::kOk);
  EXPECT_EQ(std::memcmp(memory, d->pvc.memory, sizeof(memory)), 0);
  EXPECT_TRUE(d->prev_frame_valid);
  EXPECT_EQ(d->prev_frame.pvc_ns, 5);
  for (double x : out) ASSERT_TRUE(std::isfinite(x));
}

}  // namespace sbr_pvc_test
