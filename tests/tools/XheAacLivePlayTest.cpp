// xHE-AAC played live for three minutes, as a listener plays it: mivo-rx --play into a private
// sound server's null sink, the signal a test transmitter's carrying both services of a real
// station (38.4 kHz, 4:1 SBR, their stream frames from the shared test data) through a channel
// with faults (zeros, samples dropped, noise put in). The sound output runs dry only at the faults,
// and the delay it holds stays within 50 ms of the one its start set. (Before, every fault left
// the frames' time 0.1 to 0.2 s nearer their arrival; after two or three the output ran dry every
// superframe.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "support/TestPaths.h"
#include "support/WaitFor.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivo::test::ChildProcess;
using mivo::test::ReadAll;
using mivo::test_paths::Bin;

// The test's environment names only the private sound server while it lives (the children
// inherit it).
class PrivateSoundEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? old : std::string("\x01"));
    ::setenv(name, value.c_str(), 1);
  }
  ~PrivateSoundEnvironment() {
    for (const auto& [name, value] : saved_)
      if (value == "\x01") ::unsetenv(name.c_str()); else ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

struct StatusLine {
  double t = 0.0;  // input seconds
  unsigned long long underruns = 0;
  double outdelayMs = 0.0;
  bool audio = false;
};

std::vector<StatusLine> StatusLines(const std::string& log) {
  std::vector<StatusLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[status] t=", 0) != 0) continue;
    StatusLine s;
    const auto number = [&](const char* key, auto& out) {
      const std::size_t at = line.find(key);
      if (at == std::string::npos) return false;
      std::istringstream v(line.substr(at + std::string(key).size()));
      v >> out;
      return !v.fail();
    };
    if (!number("[status] t=", s.t) || !number(" underruns=", s.underruns) || !number(" outdelay=", s.outdelayMs))
      continue;
    s.audio = line.find(" audio=on ") != std::string::npos;
    lines.push_back(s);
  }
  return lines;
}

TEST(XheAacLivePlayTest, RealStationsFramesPlayWithoutGapsBetweenFaults) {
  if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "no /usr/bin/pulseaudio to play into";
  const std::string news = "usac/air-news-24x7.frames", rainbow = "usac/air-fm-rainbow.frames";
  if (!mivo::test::HaveTestData(news) || !mivo::test::HaveTestData(rainbow)) GTEST_SKIP() << "no usac test data";
  mivo::test::TempDir dir;
  // Faults (input seconds): 1.5 s of zeros, 0.3 s of samples dropped, 0.5 s of noise put in.
  const std::vector<double> faults = {40.0, 80.0, 120.0, 160.0};
  const fs::path description = dir.path / "signal.json", iq = dir.path / "signal.wav";
  const auto service = [](const char* id, const char* label, int stream, const std::string& frames) {
    return std::string(R"({ "id": ")") + id + R"(", "label": ")" + label + R"(", "stream": )" +
           std::to_string(stream) +
           R"(, "audio": { "coding": 3, "sbr": false, "audio_mode": 0, "sample_rate_code": 6,
               "config_hex": "e322ea0000", "content": "superframes", "superframes_first": 10,
               "superframes_file": ")" + frames + R"(" } })";
  };
  std::ofstream(description) << R"({
      "mode": "A", "occupancy": 2, "msc_qam": 16, "sdc_qam": 4, "protection_b": 1, "seconds": 185,
      "streams": [ { "part_a_bytes": 0, "part_b_bytes": 400 }, { "part_a_bytes": 0, "part_b_bytes": 405 } ],
      "services": [ )" << service("0xF25001", "News", 0, mivo::test::TestDataPath(news).string()) << ", "
                              << service("0xF25003", "Rainbow", 1, mivo::test::TestDataPath(rainbow).string())
                              << R"( ],
      "channel": { "snr_db": 40, "events": [
        { "position": 1920000, "kind": "zero", "count": 72000 },
        { "position": 3840000, "kind": "drop", "count": 14400 },
        { "position": 5760000, "kind": "insert", "count": 24000 },
        { "position": 7680000, "kind": "zero", "count": 72000 } ] } })";
  mivo::test::RunCommand(Bin("drm-tx") + " " + description.string() + " " + iq.string() + " 2>&1");
  ASSERT_TRUE(fs::exists(iq));

  const fs::path runtime = dir.path / "pulse", socket = runtime / "native";
  fs::create_directories(runtime);
  PrivateSoundEnvironment env;
  env.Set("PULSE_RUNTIME_PATH", runtime.string());
  env.Set("PULSE_STATE_PATH", runtime.string());
  env.Set("XDG_RUNTIME_DIR", runtime.string());
  env.Set("HOME", dir.path.string());
  env.Set("PULSE_SERVER", "unix:" + socket.string());
  ChildProcess server({"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                       "--load=module-null-sink",
                       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
                      dir.path / "pulse-out.txt", dir.path / "pulse-err.txt");
  ASSERT_TRUE(mivo::test::WaitFor([&] { return fs::exists(socket); }, 20000ms)) << ReadAll(dir.path / "pulse-err.txt");
  const fs::path log = dir.path / "rx.log";
  ChildProcess rx({Bin("mivo-rx"), "--play", "--json", "--no-mot", "--log", log.string(), "--seconds", "180",
                   iq.string()},
                  dir.path / "out.txt", dir.path / "err.txt");
  ASSERT_EQ(rx.Wait(300s), 0) << ReadAll(rx.Err());
  const auto j = nlohmann::json::parse(ReadAll(rx.Out()), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << ReadAll(rx.Out());
  EXPECT_EQ(j["sound_output_lost"], false);

  const std::vector<StatusLine> lines = StatusLines(ReadAll(log));
  ASSERT_GT(lines.size(), 150u);
  // A fault's silence reaches the output within a few seconds of the fault in the input (the
  // search, the de-interleaver, the playback delay).
  const auto nearFault = [&](double t) {
    for (double f : faults)
      if (t >= f && t <= f + 6.0) return true;
    return false;
  };
  bool sounding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    sounding = sounding || lines[i - 1].audio;
    if (!sounding) continue;
    EXPECT_LE(std::abs(lines[i].outdelayMs), 50.0) << "at " << lines[i].t << " s of input";
    if (!nearFault(lines[i].t)) {
      EXPECT_EQ(lines[i].underruns, lines[i - 1].underruns) << "the output ran dry at " << lines[i].t
                                                            << " s of input, away from every fault";
    }
  }
  EXPECT_TRUE(sounding);
}

}  // namespace
