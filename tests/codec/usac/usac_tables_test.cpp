#include "codec/usac/usac_tables.h"

#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace usac_tables_test {

namespace {

std::vector<int32_t> Offsets(const int32_t* p, int32_t count) { return std::vector<int32_t>(p, p + count + 1); }

// The 1024-line tables checked against what ISO/IEC 14496-3 states of them, not against the data
// they are made from: the number of bands per sampling rate (num_swb_long_window and
// num_swb_short_window), which rates share one table, offsets from 0 up to the window's length in
// bands of four lines or a multiple of it, widths that never shrink towards higher frequencies
// and, as a spot check, the 48 kHz tables' ends (the long window's last band 96 lines from 928,
// the short window's first five 4 lines each).
TEST(UsacTablesTest, TablesOf1024LinesHaveTheStandardsBands) {
  struct Row {
    int32_t rate, long_bands, short_bands, long_as, short_as;  // *_as: the rate whose table it shares
  };
  const Row rows[] = {{96000, 41, 12, 96000, 96000}, {88200, 41, 12, 96000, 96000}, {64000, 47, 12, 64000, 96000},
                      {48000, 49, 14, 48000, 48000}, {44100, 49, 14, 48000, 48000}, {32000, 51, 14, 32000, 48000},
                      {24000, 47, 15, 24000, 24000}, {22050, 47, 15, 24000, 24000}, {16000, 43, 15, 16000, 16000},
                      {12000, 43, 15, 16000, 16000}, {11025, 43, 15, 16000, 16000}, {8000, 40, 15, 8000, 8000},
                      {7350, 40, 15, 8000, 8000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    for (int kind = 0; kind < 2; ++kind) {
      int32_t count = -1;
      int32_t table_rate = -1;
      const int32_t* p = usac_swb_offsets_1024(row.rate, kind, &count, &table_rate);
      ASSERT_NE(p, nullptr);
      // 7350 Hz lies below the 8000 Hz threshold and is served by the 8000 Hz row.
      EXPECT_EQ(table_rate, row.rate == 7350 ? 8000 : row.rate);
      EXPECT_EQ(count, kind == 0 ? row.long_bands : row.short_bands);
      EXPECT_EQ(p, usac_swb_offsets_1024(kind == 0 ? row.long_as : row.short_as, kind, nullptr, nullptr));
      EXPECT_EQ(usac_swb_offsets(row.rate, 1024, kind, nullptr, nullptr), p);
      const std::vector<int32_t> o = Offsets(p, count);
      EXPECT_EQ(o.front(), 0);
      EXPECT_EQ(o.back(), kind == 0 ? 1024 : 128);
      int32_t widest = 0;
      for (int32_t b = 0; b < count; ++b) {
        const int32_t width = o[static_cast<std::size_t>(b) + 1] - o[static_cast<std::size_t>(b)];
        EXPECT_EQ(width % 4, 0) << "band " << b;
        EXPECT_GE(width, 4) << "band " << b;
        EXPECT_GE(width, widest) << "band " << b;
        widest = std::max(widest, width);
      }
    }
  }
  const int32_t* long48 = usac_swb_offsets_1024(48000, 0, nullptr, nullptr);
  EXPECT_EQ(long48[48], 928);
  const int32_t* short48 = usac_swb_offsets_1024(48000, 1, nullptr, nullptr);
  for (int32_t b = 0; b <= 5; ++b) EXPECT_EQ(short48[b], 4 * b);
  EXPECT_EQ(short48[6], 28);
}

TEST(UsacTablesTest, RateMappingThresholds) {
  struct Case {
    int32_t rate, row;
  };
  for (const Case& c : {Case{92017, 96000}, Case{92016, 88200}, Case{75132, 88200}, Case{75131, 64000},
                        Case{55426, 64000}, Case{55425, 48000}, Case{46009, 48000}, Case{46008, 44100},
                        Case{37566, 44100}, Case{37565, 32000}, Case{27713, 32000}, Case{27712, 24000},
                        Case{23004, 24000}, Case{23003, 22050}, Case{18783, 22050}, Case{18782, 16000},
                        Case{13856, 16000}, Case{13855, 12000}, Case{11502, 12000}, Case{11501, 11025},
                        Case{9391, 11025}, Case{9390, 8000}, Case{0, 8000}, Case{-48000, 8000},
                        Case{INT32_MIN, 8000}, Case{INT32_MAX, 96000}}) {
    int32_t table_rate = -1;
    int32_t count = -1;
    EXPECT_NE(usac_swb_offsets(c.rate, 1024, 0, &count, &table_rate), nullptr);
    EXPECT_EQ(table_rate, c.row) << c.rate;
    // Frame lengths other than 768 are served by the 1024-line tables.
    for (int32_t len : {0, -1, 960, 2048, INT32_MAX}) {
      int32_t other = -1;
      EXPECT_EQ(usac_swb_offsets(c.rate, len, 1, nullptr, &other), usac_swb_offsets_1024(c.rate, 1, nullptr, nullptr));
      EXPECT_EQ(other, c.row);
    }
  }
  // 768-line frames compare 4/3 of the rate with the thresholds exactly: 4 rate >= 3 * 92017.
  int32_t table_rate = 0;
  usac_swb_offsets(69013, 768, 0, nullptr, &table_rate);  // 4 * 69013 = 276052 >= 276051
  EXPECT_EQ(table_rate, 96000);
  usac_swb_offsets(69012, 768, 0, nullptr, &table_rate);
  EXPECT_EQ(table_rate, 88200);
  usac_swb_offsets(INT32_MAX, 768, 1, nullptr, &table_rate);
  EXPECT_EQ(table_rate, 96000);
  usac_swb_offsets(INT32_MIN, 768, 1, nullptr, &table_rate);
  EXPECT_EQ(table_rate, 8000);
}

TEST(UsacTablesTest, CutTablesFor768Lines) {
  struct Case {
    int32_t row, long_bands, short_bands;
  };
  for (const Case& c : {Case{96000, 37, 12}, Case{88200, 37, 12}, Case{64000, 41, 12}, Case{48000, 43, 12},
                        Case{44100, 43, 12}, Case{32000, 43, 12}, Case{24000, 43, 14}, Case{22050, 43, 14},
                        Case{16000, 39, 14}, Case{12000, 39, 14}, Case{11025, 39, 14}, Case{8000, 37, 14}}) {
    SCOPED_TRACE(c.row);
    const int32_t rate = c.row * 3 / 4;  // a core rate whose 4/3 is the row's rate
    for (int kind = 0; kind < 2; ++kind) {
      int32_t count = -1;
      int32_t table_rate = -1;
      const int32_t* cut = usac_swb_offsets(rate, 768, kind, &count, &table_rate);
      ASSERT_NE(cut, nullptr);
      EXPECT_EQ(table_rate, c.row);
      EXPECT_EQ(count, kind == 0 ? c.long_bands : c.short_bands);
      const int32_t* full = usac_swb_offsets_1024(c.row, kind, nullptr, nullptr);
      for (int32_t b = 0; b < count; ++b) ASSERT_EQ(cut[b], full[b]) << b;
      EXPECT_EQ(cut[count], kind == 0 ? 768 : 96);
      EXPECT_LT(cut[count - 1], cut[count]);
    }
  }
}

TEST(UsacTablesTest, ThreadCacheRebuiltOnlyOnKeyChange) {
  const int64_t start = usac_swb_cache_builds();
  const int32_t* a = usac_swb_offsets(36000, 768, 0, nullptr, nullptr);
  EXPECT_EQ(usac_swb_cache_builds(), start + 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(usac_swb_offsets(36000, 768, 0, nullptr, nullptr), a);
  usac_swb_offsets(35000, 768, 0, nullptr, nullptr);  // another rate, same row (4/3: 46666 -> 48000)
  EXPECT_EQ(usac_swb_cache_builds(), start + 1);
  usac_swb_offsets(36000, 768, 1, nullptr, nullptr);  // the short kind has its own entry
  EXPECT_EQ(usac_swb_cache_builds(), start + 2);
  usac_swb_offsets(36000, 1024, 0, nullptr, nullptr);  // 1024-line tables touch no cache
  EXPECT_EQ(usac_swb_cache_builds(), start + 2);
  for (int i = 0; i < 4; ++i) {  // alternating rows rebuild every time
    usac_swb_offsets(i % 2 == 0 ? 18000 : 36000, 768, 0, nullptr, nullptr);
    EXPECT_EQ(usac_swb_cache_builds(), start + 3 + i);
  }
  // Another thread (outside any decoder: its own context) has a cache of its own: its requests
  // leave this thread's entry alone.
  const int32_t* here = usac_swb_offsets(36000, 768, 0, nullptr, nullptr);
  const int64_t builds = usac_swb_cache_builds();
  int32_t other_count = 0;
  std::thread([&] { usac_swb_offsets(9000, 768, 0, &other_count, nullptr); }).join();
  EXPECT_EQ(other_count, 39);
  int32_t count = 0;
  EXPECT_EQ(usac_swb_offsets(36000, 768, 0, &count, nullptr), here);
  EXPECT_EQ(count, 43);
  EXPECT_EQ(usac_swb_cache_builds(), builds);
}

}  // namespace

}  // namespace usac_tables_test
