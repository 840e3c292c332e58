// SBR patch construction, limiter band table and gain limiter (ISO/IEC 14496-3, 4.6.18.6.3,
// 4.6.18.3.2.4, 4.6.18.7.5).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_patch.h"

namespace sbr_patch_test {

using namespace mivo::aac;

namespace {

// The helper returns a value, so it uses EXPECT: the ASSERT macros expand to a plain return and
// compile only in void functions. A failed step therefore still hands its tables to the caller.
// The crossover index goes to the second step alone; the master table of the first step does not
// depend on it.
SbrBandTables Tables48k(int xover = 0) {
  SbrBandTables t{};
  EXPECT_EQ(sbr_build_freq_tables_default(48000, 5, 9, 2, 1, 0, &t), DecResult::kOk);
  EXPECT_EQ(sbr_build_band_tables(&t, xover, 2), DecResult::kOk);
  return t;
}

// Gives the low and high resolution tables the same edges and leaves the rest of the tables zero,
// k0 included, so the result suits the limiter table but not patch building. Edges are absolute
// QMF bands, and the first one must equal kx.
SbrBandTables Synthetic(int kx, std::vector<int> low_edges) {
  SbrBandTables t{};
  t.n_low = static_cast<int>(low_edges.size()) - 1;
  t.n_high = t.n_low;
  for (int i = 0; i <= t.n_low; ++i) t.f_low[i] = t.f_high[i] = static_cast<uint8_t>(low_edges[i]);
  EXPECT_EQ(t.f_low[0], kx);
  return t;
}

}  // namespace

TEST(SbrPatchTest, PatchesOf48kHzExample) {
  const SbrBandTables t = Tables48k();
  SbrPatch p[kSbrMaxPatches];
  int n = 0;
  ASSERT_EQ(sbr_build_patches(&t, 48000, p, &n), DecResult::kOk);
  ASSERT_EQ(n, 3);
  // Worked through the standard's construction: goalSb 43, k0 = kx = 13, k2 = 45.
  const int expected[3][4] = {{13, 1, 11, 12}, {24, 2, 10, 22}, {34, 2, 11, 32}};
  // Each patch starts where the one before ends: 13 + 11 = 24, 24 + 10 = 34, 34 + 11 = 45 = k2.
  // The shift is target minus source, for instance 24 - 2 = 22.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i].target_start, expected[i][0]);
    EXPECT_EQ(p[i].source_start, expected[i][1]);
    EXPECT_EQ(p[i].bands, expected[i][2]);
    EXPECT_EQ(p[i].shift, expected[i][3]);
  }
}

TEST(SbrPatchTest, PatchesTileTheHighBandWithEvenShiftsFromTheLowBand) {
  struct Case {
    int rate, start, stop, scale, alter, xover;
  };
  for (const Case& c : {Case{48000, 5, 9, 2, 1, 0}, Case{48000, 5, 9, 2, 1, 3}, Case{24000, 5, 9, 2, 1, 0},
                        Case{48000, 7, 14, 1, 0, 1}, Case{44100, 3, 7, 3, 1, 0}, Case{32000, 8, 13, 0, 1, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " start " << c.start << " stop " << c.stop);
    SbrBandTables t{};
    ASSERT_EQ(sbr_build_freq_tables_default(c.rate, c.start, c.stop, c.scale, c.alter, 0, &t), DecResult::kOk);
    ASSERT_EQ(sbr_build_band_tables(&t, c.xover, 2), DecResult::kOk);
    SbrPatch p[kSbrMaxPatches];
    int n = 0;
    ASSERT_EQ(sbr_build_patches(&t, c.rate, p, &n), DecResult::kOk);
    ASSERT_GE(n, 1);
    // The running border starts at the crossover and grows by each patch's width, so the equality
    // below rules out both gaps and overlaps. Band 0 must not serve as a source, and a source
    // range has to end at or below k0.
    int next = t.f_high[0];
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(p[i].target_start, next);
      EXPECT_GT(p[i].bands, 0);
      EXPECT_EQ(p[i].shift, p[i].target_start - p[i].source_start);
      EXPECT_EQ(p[i].shift % 2, 0);  // keeps the QMF phase pattern of the copied bands
      EXPECT_GE(p[i].source_start, 1);
      EXPECT_LE(p[i].source_start + p[i].bands, t.k0);
      next += p[i].bands;
    }
    // The minimum width of three bands applies to the last patch only when another patch precedes
    // it; a single patch may be narrower.
    if (n >= 2) {
      EXPECT_GE(p[n - 1].bands, 3);
    }
  }
}

TEST(SbrPatchTest, FailuresAreReported) {
  SbrBandTables t = Tables48k();
  SbrPatch p[kSbrMaxPatches];
  // The preset 7 shows that a failing call really writes 0 to the count. The count pointer itself
  // may be null, and the error code still comes back.
  int n = 7;
  EXPECT_EQ(sbr_build_patches(nullptr, 48000, p, &n), DecResult::kArgument);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sbr_build_patches(&t, 0, p, nullptr), DecResult::kArgument);
  EXPECT_EQ(sbr_build_patches(&t, 48000, nullptr, nullptr), DecResult::kArgument);
  // Sources may now use bands 1 to 3 only, so a patch holds at most three bands while 32 bands (13
  // to 45) are still to be filled.
  t.k0 = 4;
  n = 7;
  EXPECT_EQ(sbr_build_patches(&t, 48000, p, &n), DecResult::kSbrPatches);
  EXPECT_EQ(n, 0);
}

TEST(SbrLimiterTest, TableOf48kHzExample) {
  const SbrBandTables t = Tables48k();
  SbrPatch p[kSbrMaxPatches];
  int n = 0;
  ASSERT_EQ(sbr_build_patches(&t, 48000, p, &n), DecResult::kOk);
  uint8_t table[72];
  ASSERT_EQ(sbr_build_limiter_table(&t, p, n, 2, table), 4);
  // Borders are relative to kx = 13 and there is one more of them than limiter bands. 11, 21 and
  // 32 are the patch ends 24, 34 and 45; 4 comes from the band table.
  EXPECT_EQ((std::vector<int>(table, table + 5)), (std::vector<int>{0, 4, 11, 21, 32}));
  for (int bands = 0; bands <= 3; ++bands) {
    const int nl = sbr_build_limiter_table(&t, p, n, bands, table);
    ASSERT_GE(nl, 1);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[nl], 32);
    for (int i = 0; i < nl; ++i) EXPECT_LT(table[i], table[i + 1]);
    if (bands == 0) {
      EXPECT_EQ(nl, 1);
    }
  }
}

TEST(SbrLimiterTest, CloseNeighboursKeepPatchBordersOnly) {
  // Candidates 0, 10, 11, 20 relative to kx = 20; 10 and 11 are 0.047 octaves apart.
  uint8_t table[72];
  // Of the close pair the lower border 10 survives when neither is a patch border. The other gaps
  // are wide enough to stay: log2(30/20) = 0.58 and log2(40/31) = 0.37 octaves.
  SbrBandTables t = Synthetic(20, {20, 30, 31, 40});
  ASSERT_EQ(sbr_build_limiter_table(&t, nullptr, 0, 3, table), 2);
  EXPECT_EQ((std::vector<int>(table, table + 3)), (std::vector<int>{0, 10, 20}));
  // The same borders as patch borders both stay.
  t = Synthetic(20, {20, 30, 40});
  // The one-band patch at 30 puts borders at 30 and 31, though 31 is absent from the band table.
  SbrPatch p[3] = {{20, 2, 10, 18}, {30, 4, 1, 26}, {31, 4, 9, 27}};
  ASSERT_EQ(sbr_build_limiter_table(&t, p, 3, 3, table), 3);
  EXPECT_EQ((std::vector<int>(table, table + 4)), (std::vector<int>{0, 10, 11, 20}));
}

TEST(SbrLimiterTest, GainsAreClampedPerLimiterBand) {
  const uint8_t table[] = {0, 2, 4};
  const double e_ref[4] = {4.0, 4.0, 1.0, 0.0};
  const double e_cur[4] = {1.0, 1.0, 0.0, 0.0};  // band 1 has no current energy: left alone
  // bs_limiter_gains 1 (0 dB): G_max = sqrt(8 / 2) = 2 in band 0.
  double g[4] = {1.0, 8.0, 50.0, 60.0};
  double q[4] = {1.0, 1.0, 1.0, 1.0};
  const double total = sbr_limit_gains(g, q, e_ref, e_cur, table, 2, 1);
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], 2.0);
  // The companion value is scaled by the same factor as its gain, 2 / 8 = 0.25.
  EXPECT_EQ(q[1], 0.25);
  EXPECT_EQ(g[2], 50.0);
  // The return value sums the cuts in dB: 8 down to 2 is about 12.04 dB, and the band without
  // current energy adds nothing.
  EXPECT_NEAR(total, 20.0 * std::log10(4.0), 1e-12);
  // A gain equal to G_max is untouched and adds nothing; +3 dB raises G_max by 1.41253754.
  double g2[4] = {2.0 * 1.41253754, 3.0, 0.0, 0.0};
  // Only one limiter band is passed, so entries 2 and 3 play no part. Here G_max is about 2.825,
  // which cuts the gain 3 by roughly 0.52 dB. The companion array may be null.
  EXPECT_NEAR(sbr_limit_gains(g2, nullptr, e_ref, e_cur, table, 1, 2), 20.0 * std::log10(3.0 / (2.0 * 1.41253754)),
              1e-12);
  EXPECT_EQ(g2[0], 2.0 * 1.41253754);
  // "No limit" still caps at 1e5.
  double g3[4] = {5e4, 2e5, 0.0, 0.0};
  sbr_limit_gains(g3, nullptr, e_ref, e_cur, table, 1, 3);
  EXPECT_EQ(g3[0], 5e4);
  EXPECT_EQ(g3[1], 1e5);
  // A non-number gain is replaced by G_max without spoiling the companion or the total.
  double g4[4] = {std::nan(""), 1.0, 0.0, 0.0};
  double q4[4] = {3.0, 3.0, 0.0, 0.0};
  EXPECT_EQ(sbr_limit_gains(g4, q4, e_ref, e_cur, table, 1, 1), 0.0);
  EXPECT_EQ(g4[0], 2.0);
  EXPECT_EQ(q4[0], 3.0);
}

}  // namespace sbr_patch_test
