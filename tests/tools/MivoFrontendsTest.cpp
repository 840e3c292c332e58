// The command end to end against the fake vendor libraries: the path from "device appears" to
// "IQ reaches the sink" with nothing but the driver behind it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::string Env() {
  const std::string lib = std::string(MIVO_BIN_DIR) + "/../lib/fakes";
  // The fake dongle plays a -6 dBFS tone 10 kHz above 98 MHz.
  // The fake RSPdx plays the same tone, placed against the LO it was given.
  return "HXR_RTLSDR_LIB=" + lib + "/rtlsdr/librtlsdr.so.0 LD_LIBRARY_PATH=" + lib +
         "/airspyhf FAKE_RTLSDR_TONE_HZ=98010000 HXR_SDRPLAY_LIB=" + lib +
         "/sdrplay/libsdrplay_api.so.3 FAKE_SDRPLAY_TONE_HZ=98010000 ";
}

std::string RunTool(const std::string& args, int& status) {
  std::FILE* p = ::popen((Env() + MIVO_BIN_DIR + "/mivo-frontends " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

}  // namespace

TEST(MivoFrontendsTest, ListsTheFakeDevicesAsJson) {
  int status = 0;
  const auto j = nlohmann::json::parse(RunTool("list --json", status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(j["frontends"].size(), 3u);
  const auto& airspy = j["frontends"][0];
  EXPECT_EQ(airspy["id"], "airspy");
  EXPECT_EQ(airspy["status"], "ok");
  EXPECT_EQ(airspy["devices"][0]["serial"], "3B52AB5DADA62A4F");
  const auto& rtl = j["frontends"][1];
  EXPECT_EQ(rtl["id"], "rtlsdr");
  EXPECT_EQ(rtl["status"], "ok");
  EXPECT_EQ(rtl["devices"][0]["manufacturer"], "Realtek");
  EXPECT_NE(rtl["library"].get<std::string>().find("fakes/rtlsdr/librtlsdr.so.0"), std::string::npos);
  const auto& rsp = j["frontends"][2];
  EXPECT_EQ(rsp["id"], "sdrplay");
  EXPECT_EQ(rsp["status"], "ok");
  EXPECT_EQ(rsp["devices"][0]["name"], "SDRplay RSPdx");
  EXPECT_EQ(rsp["devices"][0]["serial"], "2305000001");
  EXPECT_NEAR(rsp["api_version"].get<double>(), 3.15, 1e-6);
}

// Both fakes play in real time.
class MivoFrontendsStream : public testing::TestWithParam<const char*> {};

TEST_P(MivoFrontendsStream, StreamsFromTheFakeAtTheOutputRate) {
  int status = 0;
  const std::string out = RunTool(std::string("stream ") + GetParam() + " --khz 98000 --seconds 3", status);
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int seconds = 0;
  unsigned long long total = 0;
  while (std::getline(lines, line)) {
    unsigned long long samples = 0;
    double rate = 0, rms = 0;
    char lost[8] = {};
    int t = 0;
    if (std::sscanf(line.c_str(), "t=%d samples=%llu rate=%lf rms_dbfs=%lf dropped=%*u lost=%7s", &t, &samples, &rate,
                    &rms, lost) != 5)
      continue;
    ++seconds;
    total += samples;
    EXPECT_GT(samples, 0u) << line;
    EXPECT_NEAR(rms, -6.0, 1.0) << line;
    EXPECT_STREQ(lost, "no");
  }
  // The fake plays in real time, so never more than 192000 per second come out. How many fewer
  // depends on the machine's load (80 % seen at a load of 19 on 8 cores, under the sanitizers),
  // so the floor only proves that samples keep flowing; the exact 10:1 ratio of the path is
  // checked by the driver's own tests, and throughput by the sample-path benchmark.
  EXPECT_LE(static_cast<double>(total), 3 * 192000.0 * 1.05) << out;
  EXPECT_GE(static_cast<double>(total), 3 * 192000.0 * 0.1) << out;
  EXPECT_EQ(seconds, 3) << out;
}
INSTANTIATE_TEST_SUITE_P(FrontEnds, MivoFrontendsStream, testing::Values("rtlsdr", "sdrplay"));

TEST(MivoFrontendsTest, RefusesUnknownFrontEndsAndBadArguments) {
  int status = 0;
  RunTool("stream nosuch 2>/dev/null", status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  RunTool("stream rtlsdr --seconds 0 2>/dev/null", status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  RunTool("list --xml 2>/dev/null", status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
