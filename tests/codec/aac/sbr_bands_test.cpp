// SBR frequency band tables against worked examples of the derivation in ISO/IEC 14496-3
// (4.6.18.3.2) and the helpers of the time grid and dequantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_bitstream.h"

namespace sbr_bands_test {

using namespace mivo::aac;

namespace {

// n bands have n + 1 edges, as the end of a band is the start of the next; the range therefore
// runs to t + n + 1.
std::vector<int> Edges(const uint8_t* t, int n) { return std::vector<int>(t, t + n + 1); }

}  // namespace

TEST(SbrBandsTest, MasterAndDerivedTablesAt48kHz) {
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  EXPECT_EQ(t.k0, 13);
  EXPECT_EQ(t.k2, 45);
  // The widths are seven times 1, four times 2, three times 3 and twice 4: 16 bands over 45 - 13 =
  // 32 QMF bands.
  EXPECT_EQ(Edges(t.f_master, t.n_master),
            (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 31, 34, 37, 41, 45}));
  ASSERT_EQ(sbr_build_band_tables(&t, 0, 2), DecResult::kOk);
  EXPECT_EQ(t.n_high, 16);
  EXPECT_EQ(Edges(t.f_high, t.n_high), Edges(t.f_master, t.n_master));
  EXPECT_EQ(t.n_low, 8);
  // With an even count of 16 high bands, the low table takes every second edge: 13, 15, 17, 19, 22
  // and so on.
  EXPECT_EQ(Edges(t.f_low, t.n_low), (std::vector<int>{13, 15, 17, 19, 22, 26, 31, 37, 45}));
  // 2 log2(45 / 13) = 3.58 rounds to 4 noise bands. Their edges are again every second low edge.
  EXPECT_EQ(t.n_q, 4);
  EXPECT_EQ(Edges(t.f_noise, t.n_q), (std::vector<int>{13, 17, 22, 31, 45}));
}

TEST(SbrBandsTest, MasterTableAt24kHz) {
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(24000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  EXPECT_EQ(t.k0, 17);
  EXPECT_EQ(t.k2, 52);
  // The widths never shrink towards the top: three of 1, seven of 2, two of 4 and two of 5,
  // together 52 - 17 = 35.
  EXPECT_EQ(Edges(t.f_master, t.n_master),
            (std::vector<int>{17, 18, 19, 20, 22, 24, 26, 28, 30, 32, 34, 38, 42, 47, 52}));
}

TEST(SbrBandsTest, StartAndStopBands) {
  struct Case {
    int rate, field, ratio4, k0;
  };
  // The same field value gives a different band when the rate or the third argument changes: 13
  // becomes 17 at 24 kHz and 9 with the flag set. Field 16 is out of range and gives -1.
  for (const Case& c : {Case{48000, 5, 0, 13}, Case{24000, 5, 0, 17}, Case{38400, 5, 0, 17}, Case{48000, 5, 1, 9},
                        Case{24000, 0, 0, 11}, Case{48000, 16, 0, -1}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(sbr_start_band(c.rate, c.field, c.ratio4), c.k0);
  }
  EXPECT_EQ(sbr_stop_band(48000, 9, 13, 0), 45);
  EXPECT_EQ(sbr_stop_band(48000, 10, 13, 0), 49);
  // Fields 14 and 15 do not look up a stop band but multiply the start band 13 by 2 and 3, giving
  // 26 and 39.
  EXPECT_EQ(sbr_stop_band(48000, 14, 13, 0), 26);
  EXPECT_EQ(sbr_stop_band(48000, 15, 13, 0), 39);
  EXPECT_EQ(sbr_stop_band(24000, 0, 11, 0), 32);
  EXPECT_EQ(sbr_stop_band(48000, 16, 13, 0), kSbrNoBand);
  // Span 32 is accepted at 48 kHz, span 36 is not.
  SbrBandTables t{};
  // Stop field 10 ends at 49, so the span is 49 - 13 = 36. Field 9 ends at 45 and just fits the
  // default limit of 32.
  EXPECT_EQ(sbr_build_freq_tables_default(48000, 5, 10, 2, 1, 0, &t), DecResult::kSbrBands);
  EXPECT_EQ(sbr_build_freq_tables(48000, 5, 10, 2, 1, 0, 40, &t), DecResult::kOk);  // a wider span option admits it
}

TEST(SbrBandsTest, ZeroWidthFirstRegionFails) {
  SbrBandTables t{};
  EXPECT_EQ(sbr_start_band(24000, 0, 0), 11);
  // The first region is the octave from 11 to 22. Scale 1 asks for 12 bands there, but it has just
  // 11 QMF bands, so one band would be empty.
  EXPECT_EQ(sbr_build_freq_tables_default(24000, 0, 0, 1, 1, 0, &t), DecResult::kSbrBands);
}

TEST(SbrBandsTest, LinearMasterTableWithAlterScale) {
  // bs_stop_freq 14 gives k2 = 2 k0 = 26 at 48 kHz with k0 = 13.
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 14, 0, 1, 0, &t), DecResult::kOk);
  EXPECT_EQ(t.n_master, 6);
  // Bands of width 2: six of them cover 12 of the 13 QMF bands, and the one left over widens the
  // last band to 23..26.
  EXPECT_EQ(Edges(t.f_master, t.n_master), (std::vector<int>{13, 15, 17, 19, 21, 23, 26}));
  // Without bs_alter_scale: an even count of one-band widths, the remainder added at the top.
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 14, 0, 0, 0, &t), DecResult::kOk);
  EXPECT_EQ(t.n_master, 12);
  EXPECT_EQ(Edges(t.f_master, t.n_master), (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26}));
}

TEST(SbrBandsTest, DerivedTablesRejectBadCrossoverAndNoiseBands) {
  SbrBandTables t{};
  ASSERT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  // The crossover is an index into the master table; at n_master no band would remain above it.
  EXPECT_EQ(sbr_build_band_tables(&t, t.n_master, 2), DecResult::kSbrBands);
  EXPECT_EQ(sbr_build_band_tables(&t, -1, 2), DecResult::kSbrBands);
  EXPECT_EQ(sbr_build_band_tables(&t, 0, 4), DecResult::kSbrBands);
  EXPECT_EQ(sbr_build_band_tables(nullptr, 0, 2), DecResult::kSbrBands);
  // A crossover of 33 fails: a master table starting at 33 (44.1 kHz class, highest start).
  SbrBandTables hi{};
  hi.k0 = 33;
  hi.k2 = 64;
  hi.n_master = 4;
  const uint8_t edges[] = {33, 40, 48, 56, 64};
  std::copy(edges, edges + 5, hi.f_master);
  EXPECT_EQ(sbr_build_band_tables(&hi, 0, 1), DecResult::kSbrBands);
  EXPECT_EQ(sbr_build_band_tables(&hi, 1, 1), DecResult::kSbrBands);  // kx = 40
  // 32 is the highest start that passes, so lowering the first edge by one turns the failure into
  // success. Asking for 0 noise bands still yields one.
  hi.f_master[0] = 32;
  EXPECT_EQ(sbr_build_band_tables(&hi, 0, 0), DecResult::kOk);
  EXPECT_EQ(hi.n_q, 1);
  // bs_xover_band 3 at 48 kHz: N_high 13 is odd, so the first low band is one high band wide.
  ASSERT_EQ(sbr_build_band_tables(&t, 3, 2), DecResult::kOk);
  EXPECT_EQ(t.n_high, 13);
  EXPECT_EQ(t.n_low, 7);
  EXPECT_EQ(Edges(t.f_low, t.n_low), (std::vector<int>{16, 17, 19, 22, 26, 31, 37, 45}));
}

TEST(SbrBandsTest, FixFixGrid) {
  SbrFrameData f{};
  ASSERT_EQ(sbr_grid_fixfix(&f, 15, 2, 1, 0), DecResult::kOk);
  EXPECT_EQ(f.grid.num_env, 2);
  // The step 15 / 2 = 7.5 rounds up to 8, and the last border is the frame end, so the second
  // envelope is one slot shorter.
  EXPECT_EQ((std::vector<int>(f.grid.t_e, f.grid.t_e + 3)), (std::vector<int>{0, 8, 15}));
  EXPECT_EQ(f.grid.num_noise, 2);
  EXPECT_EQ((std::vector<int>(f.grid.t_q, f.grid.t_q + 3)), (std::vector<int>{0, 8, 15}));
  EXPECT_EQ(f.grid.l_a, -1);
  ASSERT_EQ(sbr_grid_fixfix(&f, 15, 4, 0, 0), DecResult::kOk);
  // The step is rounded once, 3.75 to 4, and then multiplied. Rounding each border by itself would
  // give 11 in place of 12.
  EXPECT_EQ((std::vector<int>(f.grid.t_e, f.grid.t_e + 5)), (std::vector<int>{0, 4, 8, 12, 15}));
  EXPECT_EQ(f.grid.freq_res[3], 0);
  ASSERT_EQ(sbr_grid_fixfix(&f, 15, 1, 1, 0), DecResult::kOk);
  EXPECT_EQ(f.grid.num_noise, 1);
  EXPECT_EQ(f.grid.t_q[1], 15);
  // Eight envelopes pass only when the last argument is 1, as in the next call.
  EXPECT_EQ(sbr_grid_fixfix(&f, 16, 8, 1, 0), DecResult::kSbrGrid);
  ASSERT_EQ(sbr_grid_fixfix(&f, 16, 8, 1, 1), DecResult::kOk);
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(f.grid.t_e[i], 2 * i);
  EXPECT_EQ(sbr_grid_fixfix(&f, 15, 3, 1, 1), DecResult::kSbrGrid);
  EXPECT_EQ(sbr_grid_fixfix(&f, 0, 1, 1, 1), DecResult::kSbrGrid);
  // Four envelopes cannot each have a slot of their own in a frame of three.
  EXPECT_EQ(sbr_grid_fixfix(&f, 3, 4, 1, 1), DecResult::kSbrGrid);
}

TEST(SbrBandsTest, PointerWidthAndPowersOfTwo) {
  SbrFrameData f{};
  const int expected[] = {1, 2, 2, 3, 3, 3, 3};  // L_E = 1..7
  for (int le = 1; le <= 7; ++le) {
    // The envelope count is the sum of both relative counts plus one; the split between them must
    // not matter.
    f.grid.bs_num_rel_0 = (le - 1) / 2;
    f.grid.bs_num_rel_1 = (le - 1) - f.grid.bs_num_rel_0;
    EXPECT_EQ(sbr_pointer_bits(&f), expected[le - 1]) << le;
    EXPECT_EQ(sbr_pointer_bits(&f), static_cast<int>(std::ceil(std::log2(le + 1.0))));
  }
  // With 0 as second argument the exponent counts half steps, so 300 gives 2^150; with 1 it counts
  // whole ones.
  EXPECT_EQ(sbr_pow2(300, 0), std::ldexp(1.0, 150));
  EXPECT_EQ(sbr_pow2(-1, 1), 0.5);
  EXPECT_EQ(sbr_pow2(10, 1), 1024.0);
  EXPECT_DOUBLE_EQ(sbr_pow2(3, 0), std::sqrt(8.0));
  // The noise floor is 2^(6 - q): 64 for q = 0 and 2^-24 for q = 30.
  EXPECT_EQ(sbr_noise_floor(0), 64.0);
  EXPECT_EQ(sbr_noise_floor(30), std::ldexp(1.0, -24));
}

}  // namespace sbr_bands_test
