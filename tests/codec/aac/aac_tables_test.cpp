/*
 * Pins the AAC band offsets, TNS band limits and short-window grouping to literal values, then
 * checks the band list built from them. The band-list tests take their expected offsets from
 * aac_rate_tables and their group layout from aac_window_grouping. An error in either of those
 * therefore shows in the tests that hold literals, while the list tests only prove that the list
 * agrees with its sources. No test depends on state left by another.
 */
#include "codec/aac/aac_tables.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace aac_tables_test {

namespace {

TEST(AacTablesTest, BandTablesOfTheServedRates) {
  struct Case {
    int32_t rate;
    int32_t long_bands;
    int32_t short_bands;
  };
  for (const Case& c : {Case{12000, 42, 15}, Case{16000, 42, 15}, Case{24000, 46, 15}, Case{32000, 49, 14},
                        Case{48000, 49, 14}}) {
    SCOPED_TRACE(c.rate);
    const AacRateTables* t = aac_rate_tables(c.rate);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sample_rate, c.rate);
    // The counts are asserted because they index the offset arrays below, which hold one entry
    // more than there are bands.
    ASSERT_EQ(t->long_band_count, c.long_bands);
    ASSERT_EQ(t->short_band_count, c.short_bands);
    EXPECT_EQ(t->long_band_offsets[0], 0);
    EXPECT_EQ(t->long_band_offsets[c.long_bands], 960);
    // Strictly rising offsets between the fixed ends 0 and 960 mean that no band is empty and that
    // the bands tile the window without gaps.
    for (int b = 0; b < c.long_bands; ++b) EXPECT_LT(t->long_band_offsets[b], t->long_band_offsets[b + 1]);
    EXPECT_EQ(t->short_band_offsets[0], 0);
    EXPECT_EQ(t->short_band_offsets[c.short_bands], 120);
    for (int b = 0; b < c.short_bands; ++b) EXPECT_LT(t->short_band_offsets[b], t->short_band_offsets[b + 1]);
  }
  // 22050 and 44100 have TNS rows but no band tables; other rates have neither.
  for (int32_t rate : {8000, 11025, 22050, 44100, 64000, 96000, 0, -1}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(aac_rate_tables(rate), nullptr);
  }
}

TEST(AacTablesTest, TnsMaxBands) {
  const int32_t rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 96000, 7350};
  const int32_t want[] = {40, 42, 51, 46, 46, 42, 42, 42, 39, 0, 0};
  for (size_t i = 0; i < std::size(rates); ++i) {
    SCOPED_TRACE(rates[i]);
    EXPECT_EQ(aac_tns_max_bands(rates[i], 0), want[i]);
    // With 1 as second argument the limit is 14 at each listed rate, even at 96000 and 7350, where
    // 0 gives no bands.
    EXPECT_EQ(aac_tns_max_bands(rates[i], 1), 14);
  }
}

TEST(AacTablesTest, WindowGrouping) {
  struct Case {
    uint8_t bits;
    std::vector<int32_t> lengths;
  };
  // A set bit joins a window to the one before it. 0x5B is 1011011: window 1 joins 0, window 2
  // opens a group that 3 and 4 join, and window 5 opens one that 6 and 7 join, giving 2, 3, 3.
  const Case cases[] = {
      {0x00, {1, 1, 1, 1, 1, 1, 1, 1}},
      {0x7F, {8}},
      {0x40, {2, 1, 1, 1, 1, 1, 1}},  // bit 6: window 1 joins window 0
      {0x01, {1, 1, 1, 1, 1, 1, 2}},  // bit 0: window 7 joins window 6
      {0x5B, {2, 3, 3}},              // 1011011: the common 3-group pattern
      {0xFF, {8}},                    // bit 7 is not part of the field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    const AacWindowGrouping g = aac_window_grouping(c.bits);
    ASSERT_EQ(g.group_count, static_cast<int32_t>(c.lengths.size()));
    int32_t start = 0;
    for (int32_t i = 0; i < g.group_count; ++i) {
      EXPECT_EQ(g.group_length[i], c.lengths[i]);
      // Each group starts where the previous ones end: lengths 2, 3, 3 give starts 0, 2, 5.
      EXPECT_EQ(g.group_start[i], start);
      start += c.lengths[i];
    }
    EXPECT_EQ(g.bits, c.bits & 0x7F);
  }
}

TEST(AacTablesTest, BandListOfLongWindows) {
  AacIcsStream s{};
  int32_t first[kAacBandListMax];
  int32_t end[kAacBandListMax];
  int32_t band[kAacBandListMax];
  s.window_sequence = kAacOnlyLongSequence;
  s.max_sfb = 0;
  EXPECT_EQ(aac_band_list(&s, 48000, first, end, band), 0);
  s.max_sfb = 10;
  ASSERT_EQ(aac_band_list(&s, 48000, first, end, band), 10);
  const AacRateTables* t = aac_rate_tables(48000);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(first[i], t->long_band_offsets[i]);
    EXPECT_EQ(end[i], t->long_band_offsets[i + 1]);
    EXPECT_EQ(band[i], i);
  }
  s.max_sfb = 63;  // beyond the table: clamped, never read past it
  EXPECT_EQ(aac_band_list(&s, 48000, first, end, band), 49);
  EXPECT_EQ(end[48], 960);
  // max_sfb is still 63 here, but a rate without band tables yields an empty list.
  EXPECT_EQ(aac_band_list(&s, 44100, first, end, band), 0);
}

// With every band transmitted, the short-window list covers the 960 lines exactly once, in
// group, band, window order, whatever the grouping.
TEST(AacTablesTest, BandListOfShortWindowsCoversEveryLineOnce) {
  for (int32_t rate : {12000, 24000, 48000}) {
    const AacRateTables* t = aac_rate_tables(rate);
    // Covers each value of the seven-bit grouping field.
    for (int bits = 0; bits < 128; ++bits) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " grouping " << bits);
      AacIcsStream s{};
      s.window_sequence = kAacEightShortSequence;
      s.max_sfb = t->short_band_count;
      s.scale_factor_grouping = static_cast<uint8_t>(bits);
      int32_t first[kAacBandListMax];
      int32_t end[kAacBandListMax];
      int32_t band[kAacBandListMax];
      const int32_t n = aac_band_list(&s, rate, first, end, band);
      // Grouping changes the order of the entries, not their number: 8 * 15 = 120 at 12000 and
      // 24000, 8 * 14 = 112 at 48000.
      ASSERT_EQ(n, 8 * t->short_band_count);
      std::vector<int> hits(960, 0);
      const AacWindowGrouping g = aac_window_grouping(static_cast<uint8_t>(bits));
      int e = 0;
      for (int32_t group = 0; group < g.group_count; ++group) {
        for (int32_t b = 0; b < s.max_sfb; ++b) {
          for (int32_t k = 0; k < g.group_length[group]; ++k, ++e) {
            const int32_t w = g.group_start[group] + k;
            // Windows of one group share a band index, which runs on from group to group: with 14
            // bands, band 2 of group 1 is 16.
            ASSERT_EQ(band[e], group * s.max_sfb + b);
            ASSERT_EQ(first[e], 120 * w + t->short_band_offsets[b]);
            ASSERT_EQ(end[e], 120 * w + t->short_band_offsets[b + 1]);
            for (int32_t line = first[e]; line < end[e]; ++line) ++hits[line];
          }
        }
      }
      // Counting hits per line proves there is no gap or overlap without relying on the expected
      // order above.
      for (int line = 0; line < 960; ++line) ASSERT_EQ(hits[line], 1) << line;
    }
  }
  AacIcsStream s{};
  s.window_sequence = kAacEightShortSequence;
  s.max_sfb = 0;
  int32_t a[kAacBandListMax];
  EXPECT_EQ(aac_band_list(&s, 48000, a, a, a), 0);
}

}  // namespace

}  // namespace aac_tables_test
