// The command end to end against the fake vendor libraries: the path from "device appears" to
// "IQ reaches the sink" with nothing but the driver behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "devices/fakes/FakeSysfs.h"
#include "support/Command.h"
#include "testkit/TempDir.h"

namespace {

// The receive command reads the listener's settings from here: a folder of the test's own.
const std::string& Scratch() {
  static const mivo::test::TempDir dir("mivofrontends");
  static const std::string path = dir.path.string();
  return path;
}

std::string Env() {
  const std::string lib = std::string(MIVO_BIN_DIR) + "/../lib/fakes";
  // The fake dongle plays a -6 dBFS tone 10 kHz above 98 MHz.
  // The fake RSPdx plays the same tone, placed against the LO it was given.
  return "HXR_RTLSDR_LIB=" + lib + "/rtlsdr/librtlsdr.so.0 LD_LIBRARY_PATH=" + lib +
         "/airspyhf FAKE_RTLSDR_TONE_HZ=98010000 HXR_SDRPLAY_LIB=" + lib +
         "/sdrplay/libsdrplay_api.so.3 FAKE_SDRPLAY_TONE_HZ=98010000 XDG_CONFIG_HOME=" + Scratch() +
         " XDG_DATA_HOME=" + Scratch() + " ";
}

// `extra` variables come after the defaults and so replace them.
std::string RunTool(const std::string& args, int& status, const std::string& extra = "") {
  std::FILE* p = ::popen((Env() + extra + MIVO_BIN_DIR + "/mivo-frontends " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

}  // namespace

// The receiver's table in its order, with each front end's state and device labels.
TEST(MivoFrontendsTest, ListsTheFrontEndTableAsJson) {
  mivo::test::FakeSysfs sys;
  sys.AddDevice("1-1", "1209", "0001", "HX0042", "Velmora", "ttyACM0");
  int status = 0;
  const std::string roots = " --sysfs " + sys.SysRoot() + " --dev " + sys.DevRoot();
  const auto j = nlohmann::json::parse(RunTool("list --json" + roots, status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(j["frontends"].size(), 4u);
  const char* ids[] = {"hxr410", "airspy", "rtlsdr", "sdrplay"};
  const char* names[] = {"HXR-410", "Airspy HF+", "RTL-SDR", "SDRplay RSPdx"};
  const char* labels[] = {"HXR410 HX0042", "Airspy 3B52AB5DADA62A4F", "Generic RTL2832U OEM 00000001",
                          "SDRplay RSPdx 2305000001"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& fe = j["frontends"][i];
    EXPECT_EQ(fe["id"], ids[i]);
    EXPECT_EQ(fe["name"], names[i]);
    EXPECT_EQ(fe["present"], true) << ids[i];
    EXPECT_EQ(fe["state"], "ok") << ids[i];
    ASSERT_EQ(fe["devices"].size(), 1u) << ids[i];
    EXPECT_EQ(fe["devices"][0]["label"], labels[i]);
  }
  EXPECT_EQ(j["frontends"][0]["devices"][0]["port"], sys.DevRoot() + "/ttyACM0");
  EXPECT_EQ(j["frontends"][2]["devices"][0]["manufacturer"], "Realtek");
  EXPECT_NE(j["frontends"][2]["library"].get<std::string>().find("fakes/rtlsdr/librtlsdr.so.0"), std::string::npos);
  EXPECT_NEAR(j["frontends"][3]["api_version"].get<double>(), 3.15, 1e-6);
  const std::string text = RunTool("list" + roots, status);
  EXPECT_NE(text.find("hxr410   HXR-410                present  ok\n  HXR410 HX0042 (port " + sys.DevRoot() +
                      "/ttyACM0)\n"),
            std::string::npos)
      << text;
}

TEST(MivoFrontendsTest, AbsentTunerAndMissingLibraries) {
  mivo::test::FakeSysfs sys;
  int status = 0;
  const auto j = nlohmann::json::parse(
      RunTool("list --json --sysfs " + sys.SysRoot() + " --dev " + sys.DevRoot(), status,
              "HXR_RTLSDR_LIB=/nonexistent/librtlsdr.so.0 HXR_SDRPLAY_LIB=/nonexistent/libsdrplay_api.so.3 "));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(j["frontends"][0]["state"], "absent");
  EXPECT_EQ(j["frontends"][0]["name"], "Velmora SDR Tuner 100");
  EXPECT_EQ(j["frontends"][3]["state"], "noapi");
  EXPECT_EQ(j["frontends"][3]["present"], false);
}

// An attribute linked to /dev/zero or made a FIFO is not read (it would grow without end or
// block): that device is skipped, the tuner beside it still listed.
TEST(MivoFrontendsTest, AttributesThatAreNoFilesAreSkippedWithoutWaiting) {
  mivo::test::FakeSysfs sys;
  sys.AddDevice("1-1", "1209", "0001", "HX0042", "Velmora", "ttyACM0");
  const std::filesystem::path devices = std::filesystem::path(sys.SysRoot()) / "bus" / "usb" / "devices";
  for (const char* name : {"1-2", "1-3"}) {
    std::filesystem::create_directories(devices / name);
    std::ofstream(devices / name / "idProduct") << "0001\n";
  }
  std::filesystem::create_symlink("/dev/zero", devices / "1-2" / "idVendor");
  ASSERT_EQ(::mkfifo((devices / "1-3" / "idVendor").c_str(), 0600), 0);
  int status = 0;
  const auto j = nlohmann::json::parse(RunTool("list --json --sysfs " + sys.SysRoot() + " --dev " + sys.DevRoot(), status,
                                               "timeout 20 "));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(j["frontends"][0]["devices"].size(), 1u);
  EXPECT_EQ(j["frontends"][0]["devices"][0]["label"], "HXR410 HX0042");
}

// A headless reception through the control object: the fake dongle's 192000 samples a second
// reach the worker, once a second, while the run stays up.
TEST(MivoFrontendsTest, ReceivesFromTheFakeDongle) {
  int status = 0;
  // DRM30 by default, which a dongle without HF turns into DRM+ at its default frequency.
  const std::string out = RunTool("receive rtlsdr --seconds 5 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("receive rtlsdr (RTL-SDR), drm+ at 98000.0 kHz\n"), std::string::npos) << out;
  // The default replaced, and said so.
  EXPECT_NE(out.find("rtlsdr cannot receive drm30 at 9630.0 kHz: drm+ at 98000.0 kHz instead"), std::string::npos)
      << out;
  std::istringstream lines(out);
  std::string line;
  int seconds = 0;
  double whole = 0, steady = 0;
  while (std::getline(lines, line)) {
    int t = 0, sync = 0, fac = 0;
    unsigned long long samples = 0;
    double rate = 0, snr = 0;
    char running[8] = {}, problem[64] = {};
    if (std::sscanf(line.c_str(), "t=%d running=%7s samples=%llu rate=%lf time_sync=%d fac=%d snr_db=%lf problem=%63s",
                    &t, running, &samples, &rate, &sync, &fac, &snr, problem) != 8)
      continue;
    ++seconds;
    EXPECT_STREQ(running, "yes") << line;
    EXPECT_STREQ(problem, "-") << line;
    whole += rate;
    if (t >= 2) steady += rate;
  }
  EXPECT_EQ(seconds, 5) << out;
  // The fake keeps real time against its own start: a slow second under load is made up in the
  // next ones, so only the whole run is bounded from above (about 192000 a second, never more).
  EXPECT_LE(whole / 5, 192000.0 * 1.05) << out;
  EXPECT_GE(steady / 4, 192000.0 * 0.1) << out;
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

// The dongle unplugged after about 1.5 s and plugged in again 1.5 s later: the run stops with
// the driver's reason, and the manager's rescan starts it again once the dongle is listed.
TEST(MivoFrontendsTest, ReceiveShowsUnplugAndReplug) {
  int status = 0;
  // Long enough for two starts on a loaded machine (each has taken up to 2 s to deliver).
  const std::string out = RunTool("receive rtlsdr --seconds 14", status,
                                  "FAKE_RTLSDR_UNPLUG_AT_BUFFER=45 FAKE_RTLSDR_REPLUG_AFTER_MS=1500 ");
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int stoppedAt = 0, resumedAt = 0;
  while (std::getline(lines, line)) {
    int t = 0;
    char running[8] = {};
    unsigned long long samples = 0;
    if (std::sscanf(line.c_str(), "t=%d running=%7s samples=%llu", &t, running, &samples) != 3) continue;
    if (stoppedAt == 0 && std::string(running) == "no") {
      stoppedAt = t;
      EXPECT_NE(line.find("problem=rtlsdr: "), std::string::npos) << line;
    }
    if (stoppedAt != 0 && t > stoppedAt && std::string(running) == "yes" && samples > 0 && resumedAt == 0) resumedAt = t;
  }
  EXPECT_GE(stoppedAt, 1) << out;
  EXPECT_GT(resumedAt, stoppedAt) << out;
}

TEST(MivoFrontendsTest, RefusesUnknownFrontEndsAndBadArguments) {
  for (const char* args : {"stream nosuch", "stream rtlsdr --seconds 0", "list --xml", "receive nosuch --seconds 1",
                           "receive rtlsdr --mode dab", "receive rtlsdr --khz nan"}) {
    int status = 0;
    const std::string err = RunTool(std::string(args) + " 2>&1", status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << args;
    // One line, its reason first.
    EXPECT_EQ(mivo::test::NonEmptyLines(err).size(), 1u) << err;
    EXPECT_EQ(err.rfind("mivo-frontends: ", 0), 0u) << err;
  }
}

// Every command whose output cannot be written ends with exit 1 and one line naming the output and
// the reason, whatever it found: a table or a stream report that never reached its reader is no
// success. A log file that cannot be written counts as well.
TEST(MivoFrontendsTest, AFailedOutputEndsWithExitOneAndOneLine) {
  struct Case {
    const char* args;
    const char* output;  // where standard output goes
  };
  for (const Case& c : {Case{"list", "/dev/full"}, Case{"list --json", "/dev/full"},
                        Case{"stream rtlsdr --khz 98000 --seconds 1", "/dev/full"},
                        // Three seconds: under a loaded sanitizer build the fake's first samples
                        // can take more than one to reach the receiver, and a run without any is a
                        // failure of its own.
                        Case{"receive rtlsdr --mode fm --khz 98000 --seconds 3", "/dev/full"},
                        Case{"receive rtlsdr --mode fm --khz 98000 --seconds 3 --verbose --log /dev/full", "/dev/null"}}) {
    SCOPED_TRACE(c.args);
    int status = 0;
    // Standard error into the pipe, standard output to the failing file.
    const std::string err = RunTool(std::string(c.args) + " 2>&1 >" + c.output, status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "mivo-frontends: cannot write /dev/full: No space left on device\n");
  }
}

// A mode or frequency named on the command line that the front end cannot take is refused with
// one line, not replaced by another.
TEST(MivoFrontendsTest, RefusesAModeOrFrequencyTheFrontEndCannotTake) {
  struct Case {
    const char* args;
    const char* line;
  };
  for (const Case& c : {Case{"--mode drm30 --khz 6000", "rtlsdr (RTL-SDR) cannot receive drm30\n"},
                        Case{"--mode fm --khz 6000", "rtlsdr (RTL-SDR) cannot tune fm to 6000.0 kHz (it takes "}}) {
    int status = 0;
    const std::string out = RunTool(std::string("receive rtlsdr --seconds 1 ") + c.args + " 2>&1", status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("receive rtlsdr (RTL-SDR),"), std::string::npos) << out;
  }
}
