#include "codec/usac/usac_tables.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPaths.h"

namespace {

nlohmann::json LoadTable() {
  std::ifstream f(std::string(MIVO_SOURCE_DIR) + "/codec/usac/tables/usac_swb_offsets_1024_128.json");
  return nlohmann::json::parse(f);
}

std::vector<int32_t> Offsets(const int32_t* p, int32_t count) { return std::vector<int32_t>(p, p + count + 1); }

TEST(UsacTablesTest, TablesOf1024LinesEqualTheData) {
  const nlohmann::json j = LoadTable();
  const auto& rows = j["values"]["rows"];
  ASSERT_EQ(rows.size(), 13u);
  for (const auto& row : rows) {
    const int32_t rate = row[0];
    SCOPED_TRACE(rate);
    const auto want_long = j["values"]["long"][std::to_string(row[1].get<int>())].get<std::vector<int32_t>>();
    const auto want_short = j["values"]["short"][std::to_string(row[2].get<int>())].get<std::vector<int32_t>>();
    int32_t count = -1;
    int32_t table_rate = -1;
    const int32_t* p = usac_swb_offsets(rate, 1024, 0, &count, &table_rate);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(count, row[3].get<int32_t>());
    EXPECT_EQ(Offsets(p, count), want_long);
    // 7350 Hz lies below the 8000 Hz threshold and is served by the 8000 Hz row (same offsets).
    EXPECT_EQ(table_rate, rate == 7350 ? 8000 : rate);
    p = usac_swb_offsets_1024(rate, 1, &count, &table_rate);
    EXPECT_EQ(count, row[4].get<int32_t>());
    EXPECT_EQ(Offsets(p, count), want_short);
    EXPECT_EQ(want_long.back(), 1024);
    EXPECT_EQ(want_short.back(), 128);
  }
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
  // Another thread has a cache of its own: its requests leave this thread's entry alone.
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
