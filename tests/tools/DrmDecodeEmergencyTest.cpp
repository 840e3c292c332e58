// drm-decode end to end with the emergency-broadcast application: drm-tx sends an index, two
// alerts (GB18030 and UTF-16) and a command list on user application 0x44B; drm-decode --out DIR
// writes DIR/emergency.json with them as sent and counts them in its JSON summary. The writer
// also gets texts whose raw bytes are not UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "testkit/TempDir.h"
#include "tools/drm-decode/EmergencyJson.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;
using nlohmann::json;

const char* kId1 = "11010100000000000000000000000000001";
const char* kId2 = "11010100000000000000000000000000002";

TEST(DrmDecodeEmergencyTest, TablesAsSent) {
  const mivo::test::TempDir tmp("drm-decode-emg");
  const fs::path& dir = tmp.path;
  {
    std::ofstream f(dir / "emg.json");
    f << R"({"mode": "B", "interleaving": "short", "seconds": 6,
      "services": [{"id": "0xE0B001", "data": true, "label": "EBM",
        "application": {"packet_id": 1, "packet_length": 100,
          "emergency": {"field_bytes": 300, "tables": [
            {"type": "index", "table_id": 1, "update_seq": 1, "entries": [
              {"ebm_id": "11010100000000000000000000000000001", "start": "2026-12-14 20:00:00",
               "end": "2026-12-15 08:30:00", "type_code": "11B00", "class": 4, "level": 1, "selector": 1,
               "selector_value": 2, "resource_codes": ["41010200000000000000000"]},
              {"ebm_id": "11010100000000000000000000000000002", "start": "2026-12-14 21:00:00",
               "type_code": "11A01", "level": 2, "selector": 5}]},
            {"type": "content", "table_id": 2, "update_seq": 1, "segment_bytes": 100, "extension": true,
             "ebm_id": "11010100000000000000000000000000001",
             "items": [{"language": "chi", "encoding": 0, "text": "暴雨红色预警：𠀀 请注意 €5", "aux_text": "aux",
                        "blocks": [{"type": 1, "hex": "0102"}, {"type": 2, "hex": ""}]}]},
            {"type": "content", "table_id": 3, "update_seq": 1, "ebm_id": "11010100000000000000000000000000002",
             "items": [{"language": "eng", "encoding": 2, "bom": "le", "text": "Typhoon warning, level II"}]},
            {"type": "commands", "table_id": 4, "update_seq": 1, "commands": [
              {"clock": "2026-12-14 08:00:00"}, {"volume": 7},
              {"lock_frequency": 6030, "codes": ["41010200000000000000000"]},
              {"reback_type": 2, "address_hex": "c0a801141f90"}]}]}}}]})";
  }
  const std::string bin = MIVO_BIN_DIR;
  const fs::path signal = dir / "emg.wav", out = dir / "out";
  RunCommand(bin + "/drm-tx " + (dir / "emg.json").string() + " " + signal.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(signal));
  const json j = mivo::test::LastJson(RunCommand(bin + "/drm-decode --json --out " + out.string() + " " + signal.string() + " 2>/dev/null"));
  ASSERT_EQ(j["services"].size(), 1u);
  EXPECT_EQ(j["services"][0]["data"]["components"][0]["application"], 0x44B);
  EXPECT_EQ(j["services"][0]["emergency"], json::parse(R"({"index_entries": 2, "alerts": 2, "commands": 4})"));

  ASSERT_TRUE(fs::exists(out / "emergency.json"));
  const json packets = mivo::test::ReadJsonFile(out / "emergency.json")["packets"];
  ASSERT_EQ(packets.size(), 1u);
  const json& p = packets[0];
  EXPECT_EQ(p["stream"], 0);
  EXPECT_EQ(p["packet_id"], 1);
  EXPECT_EQ(p["has_data"], true);
  EXPECT_EQ(p["revision"], 4);  // each table once: the carousel's repetitions are suppressed
  ASSERT_EQ(p["index"].size(), 2u);
  EXPECT_EQ(p["index"][0]["ebm_id"], kId1);
  EXPECT_EQ(p["index"][0]["start"], "2026-12-14 20:00:00");
  EXPECT_EQ(p["index"][0]["end"], "2026-12-15 08:30:00");
  EXPECT_EQ(p["index"][0]["type_code"], "11B00");
  EXPECT_EQ(p["index"][0]["selector_value"], 2);
  EXPECT_EQ(p["index"][0]["resource_codes"], json::array({"41010200000000000000000"}));
  EXPECT_EQ(p["index"][1]["end"], "N/A");
  EXPECT_FALSE(p["index"][1].contains("selector_value"));
  ASSERT_EQ(p["alerts"].size(), 2u);
  EXPECT_EQ(p["alerts"][0]["ebm_id"], kId1);
  EXPECT_EQ(p["alerts"][0]["texts"], json::parse(R"([{"language": "chi", "encoding": 0, "text": "暴雨红色预警：𠀀 请注意 €5",
                                                      "aux_text": "aux", "block_count": 2}])"));
  EXPECT_EQ(p["alerts"][1]["ebm_id"], kId2);
  EXPECT_EQ(p["alerts"][1]["texts"][0]["text"], "Typhoon warning, level II");
  EXPECT_EQ(p["recent_commands"], json::array({"ClockCalibration", "DefaultVolume", "LockFrequency", "RebackSetting"}));
  const json& c = p["control"];
  EXPECT_EQ(c["clock_valid"], true);
  EXPECT_EQ(c["broadcast_time"], 1797206400);  // 2026-12-14 00:00:00 UTC
  EXPECT_EQ(c["default_volume"], 7);
  EXPECT_EQ(c["lock_frequency"], 6030);
  EXPECT_EQ(c["reback_address"], "192.168.1.20:8080");
  EXPECT_EQ(c["resource_codes"], json::array({"41010200000000000000000"}));
  EXPECT_EQ(c["reback_period_valid"], false);
}

// Texts kept as raw bytes (encodings 3, 5 to 7) must not break the file; an unwritable path is
// a clear error.
TEST(DrmDecodeEmergencyTest, RawTextsAreSanitised) {
  const mivo::test::TempDir tmp("drm-decode-emg");
  const fs::path& dir = tmp.path;
  drm::tools::EmergencyPacketRecord r;
  r.stream = 2;
  r.packetId = 3;
  drm::EmergencyAlert a;
  a.content.ebmId = kId1;
  a.content.items.push_back({{"chi", std::string("raw \xff\xfe bytes"), std::string("\xc0")}, 5, {}});
  r.alerts.push_back(a);
  r.control.rebackAddress = "ab\x80";
  std::string error;
  ASSERT_TRUE(drm::tools::WriteEmergencyJson((dir / "emergency.json").string(), {r}, error)) << error;
  const json p = mivo::test::ReadJsonFile(dir / "emergency.json")["packets"][0];
  EXPECT_EQ(p["alerts"][0]["texts"][0]["text"], "raw \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(p["alerts"][0]["texts"][0]["aux_text"], "\xEF\xBF\xBD");
  EXPECT_EQ(p["control"]["reback_address"], "ab\xEF\xBF\xBD");
  EXPECT_EQ(p["index"], json::array());
  EXPECT_FALSE(drm::tools::WriteEmergencyJson((dir / "missing" / "e.json").string(), {r}, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
