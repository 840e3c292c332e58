// drm-decode end to end with SPI: drm-tx sends a service-information document, a programme-
// information document and two logo images as MOT objects on user application 7; drm-decode
// --out DIR writes DIR/spi.json with each service's logo urls and the exported file holding each,
// and the schedules with their programmes as sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::ReadAll;
using mivo::test::RunCommand;
using nlohmann::json;

std::string RandomImage(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "\x89PNG\r\n\x1a\n";
  while (s.size() < n) s += static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(DrmDecodeSpiTest, LogosAndProgrammesAsSent) {
  mivo::test::TempDir dir("drm-decode-spi");
  const std::string small = RandomImage(700, 1), large = RandomImage(2500, 2);
  mivo::test::WriteAll(dir.path / "small.png", small);
  mivo::test::WriteAll(dir.path / "large.png", large);
  // Two more services whose logo urls differ only in their folders: both reach the disk.
  const std::string st32 = RandomImage(600, 3), st112 = RandomImage(500, 4);
  mivo::test::WriteAll(dir.path / "st32.png", st32);
  mivo::test::WriteAll(dir.path / "st112.png", st112);
  const std::string stations = R"(, {"id": "0xE0A003", "logos": [{"url": "logos/32/station.png", "file": "st32.png"}]},
                                   {"id": "0xE0A004", "logos": [{"url": "logos/112/station.png", "file": "st112.png"}]})";
  // 1797206400 is 2026-12-14T00:00:00Z; the second schedule starts 00:30 UTC one hour behind UTC,
  // so on the local 13th. `extra` adds services.
  const auto description = [](const std::string& extra) {
    return R"({"mode": "B", "interleaving": "short", "seconds": 8,
      "services": [{"id": "0xE0A001", "label": "Radio", "data": true,
        "application": {"packet_id": 1, "packet_length": 100,
          "spi": {"services": [{"id": "0xE0A001", "logos": [{"url": "logo32.png", "file": "small.png"},
                                                            {"url": "logo128.png", "file": "large.png"}]},
                               {"id": "0xE0A002", "logos": [{"url": "logo32.png", "file": "small.png"}]})" +
           extra + R"(],
                  "tokens": {"1": "Radio"},
                  "schedules": [
                    {"service": "0xE0A001", "version": 3, "start": 1797206400, "lto_half_hours": 2,
                     "programmes": [{"name": "\u0001 News", "description": "Daily news", "start": 1797206400,
                                     "duration": 1800, "short_id": 7},
                                    {"name": "Music \u00e9", "start": 1797208230, "duration": 3600, "on_air": false}]},
                    {"service": "0xE0A002", "start": 1797208200, "lto_half_hours": -2,
                     "programmes": [{"name": "Night", "start": 1797208200, "duration": 600}]}]}}}]})";
  };
  const std::string bin = MIVO_BIN_DIR;
  const fs::path signal = dir.path / "spi.wav", out = dir.path / "out", desc = dir.path / "spi.json";
  const std::string tx = bin + "/drm-tx " + desc.string() + " " + signal.string() + " 2>&1";
  // A logo without content is refused by the transmitter.
  for (const char* bad :
       {R"(, {"id": 3, "logos": [{"url": "x.png", "hex": ""}]})", R"(, {"id": 3, "logos": [{"url": "x.png"}]})"}) {
    mivo::test::WriteAll(desc, description(bad));
    EXPECT_NE(RunCommand(tx).find("needs \"file\" or \"hex\""), std::string::npos) << bad;
  }
  mivo::test::WriteAll(desc, description(stations));
  RunCommand(tx);
  ASSERT_TRUE(fs::exists(signal));
  const std::string stdoutText =
      RunCommand(bin + "/drm-decode --json --out " + out.string() + " " + signal.string() + " 2>/dev/null");
  const json j = mivo::test::LastJson(stdoutText);
  EXPECT_EQ(j["spi"], json::parse(R"({"services": 4, "services_with_logos": 4, "schedules": 2, "programmes": 3})"));

  ASSERT_TRUE(fs::exists(out / "spi.json"));
  std::ifstream in(out / "spi.json");
  const json spi = json::parse(in);
  const auto logo = [](const char* url, const char* file) { return json{{"url", url}, {"file", file}}; };
  ASSERT_EQ(spi["services"].size(), 4u) << spi.dump();
  EXPECT_EQ(
      json::array({spi["services"][0], spi["services"][1]}),
      json::array(
          {json{{"id", 0xE0A001},
                {"logos", json::array({logo("logo32.png", "MOT/logo32.png"), logo("logo128.png", "MOT/logo128.png")})}},
           json{{"id", 0xE0A002}, {"logos", json::array({logo("logo32.png", "MOT/logo32.png")})}}}));
  EXPECT_EQ(ReadAll(out / "MOT/logo32.png"), small);
  EXPECT_EQ(ReadAll(out / "MOT/logo128.png"), large);
  // The station logos: whichever completed first has the plain name, the other a numbered one.
  const json& l3 = spi["services"][2]["logos"][0];
  const json& l4 = spi["services"][3]["logos"][0];
  EXPECT_EQ(l3["url"], "logos/32/station.png");
  EXPECT_EQ(l4["url"], "logos/112/station.png");
  ASSERT_TRUE(l3["file"].is_string() && l4["file"].is_string()) << spi.dump();
  EXPECT_EQ(std::set<std::string>({l3["file"], l4["file"]}), std::set<std::string>({"MOT/station.png", "MOT/station-2.png"}));
  EXPECT_EQ(ReadAll(out / l3["file"].get<std::string>()), st32);
  EXPECT_EQ(ReadAll(out / l4["file"].get<std::string>()), st112);

  const json expected = json::parse(R"([
    {"service": 14721025, "date": "2026-12-14", "version": 3, "programmes": [
      {"start": "2026-12-14T00:00:00Z", "duration": 1800, "name": "Radio News", "description": "Daily news", "on_air": true},
      {"start": "2026-12-14T00:30:30Z", "duration": 3600, "name": "Music \u00e9", "description": "", "on_air": false}]},
    {"service": 14721026, "date": "2026-12-13", "version": 1, "programmes": [
      {"start": "2026-12-14T00:30:00Z", "duration": 600, "name": "Night", "description": "", "on_air": true}]}])");
  // Keyed by service and local date: E0A001 before E0A002.
  EXPECT_EQ(spi["schedules"], expected);
}

}  // namespace
