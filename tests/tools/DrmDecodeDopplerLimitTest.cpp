// drm-decode's Doppler readout in DRM+ through the COST 207 Typical Urban channel at 100 MHz (30 dB):
// below the pilots' limit (one pilot per carrier every 10 ms: 50 Hz) a figure near the channel's
// own; above it no figure, but that the channel moves faster than the pilots sample it. Before,
// 55 to 75 Hz read 48 Hz, the estimator's own limit, as if measured.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;
using nlohmann::json;

TEST(DrmDecodeDopplerLimitTest, ReadoutSaysBeyondThePilotsLimitInsteadOfAFigure) {
  const mivo::test::TempDir tmp("drm-decode-doppler-limit");
  const std::string bin = MIVO_BIN_DIR;
  struct Case {
    double dopplerHz;
    bool beyond;
  };
  for (const Case c : {Case{35.0, false}, Case{45.0, false}, Case{65.0, true}, Case{75.0, true}}) {
    SCOPED_TRACE(c.dopplerHz);
    // The receiver's speed that gives the Doppler at 100 MHz: fd = v f / c.
    const double kmh = c.dopplerHz * 3.6 * 3.0;
    const fs::path signal = tmp.path / "signal.wav";
    fs::remove(signal);
    RunCommand(bin + R"(/drm-tx --json '{"mode": "E", "msc_qam": 16, "protection_b": 2, "seconds": 10, )" +
               R"("format": "wavf32", "channel": {"snr_db": 30, "profile": "cost207-tu", "carrier_mhz": 100, )" +
               R"("seed": 1, "speed_kmh": )" + std::to_string(kmh) + "}}' " + signal.string() + " 2>&1");
    ASSERT_TRUE(fs::exists(signal));
    const json j =
        mivo::test::LastJson(RunCommand(bin + "/drm-decode --json --readouts " + signal.string() + " 2>/dev/null"));
    const json& r = j["readouts"];
    ASSERT_GE(r.size(), 5u) << j.dump();
    int late = 0, flagged = 0;
    for (const json& row : r) {
      ASSERT_EQ(row.size(), 7u);
      const bool beyond = row[6].is_boolean() && row[6].get<bool>();
      // Beyond the limit the readout holds no figure.
      EXPECT_TRUE(!beyond || row[4].is_null()) << row.dump();
      // From 4 s on: the correlations the readout is made from average over 2 s.
      if (row[0].get<double>() < 4.0) continue;
      ++late;
      flagged += beyond ? 1 : 0;
      if (!c.beyond) {
        ASSERT_TRUE(row[4].is_number()) << row.dump();
        EXPECT_NEAR(row[4].get<double>(), c.dopplerHz, 0.15 * c.dopplerHz) << row.dump();
      }
    }
    ASSERT_GE(late, 4);
    if (c.beyond) {
      EXPECT_EQ(flagged, late) << r.dump();
      EXPECT_GE(j["doppler_beyond_limit_share"].get<double>(), 0.5);
    } else {
      EXPECT_EQ(flagged, 0) << r.dump();
      EXPECT_EQ(j["doppler_beyond_limit_share"].get<double>(), 0.0);
    }
  }
}

}  // namespace
