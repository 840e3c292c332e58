// Runs that do not go as asked, tried with the built programs as a user meets them: an input
// without samples, a stream or file that ends before its header's promise, drm-decode stopped by
// a signal, and mivo-rx --play without a sound output or losing it during the run. None of them
// passes as success: each is said in one line or in the summary, and the exit status tells.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "support/WaitFor.h"
#include "testkit/TempDir.h"
#include "testkit/WavFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivo::test::ChildProcess;
using mivo::test::NonEmptyLines;
using mivo::test::ReadAll;

const std::string kIncompleteSample = std::string(MIVO_SOURCE_DIR) + "/samples/drm-sample.wav";  // 48 kHz, 3.2 s
constexpr std::size_t kBytesPerSecond = 4 * 48000;

using mivo::test_paths::Bin;

void WriteAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string WavHeader(std::uint32_t dataBytes) {
  mivo::test::WavLayout w;
  w.rate = 48000;
  const std::vector<std::uint8_t> h = mivo::test::WavHeader(w, dataBytes);
  return std::string(h.begin(), h.end());
}

// A Sun .au header for 16-bit big-endian stereo at 48 kHz, and the sample's data in its order.
std::string AuHeader(std::uint32_t dataBytes) {
  std::string h;
  for (const std::uint32_t v : {0x2E736E64u, 24u, dataBytes, 3u, 48000u, 2u})
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(v >> s));
  return h;
}
std::string BigEndian(std::string littleEndian16) {
  for (std::size_t i = 0; i + 1 < littleEndian16.size(); i += 2) std::swap(littleEndian16[i], littleEndian16[i + 1]);
  return littleEndian16;
}

// The sample's samples, without its 44-byte header.
std::string SampleData() {
  const std::string file = ReadAll(kIncompleteSample);
  return file.size() > 44 ? file.substr(44) : std::string();
}

// The file is a WAV whose header states exactly the whole stereo 16-bit frames that follow it.
void ExpectWholeFramesWav(const fs::path& path) {
  const std::string b = ReadAll(path);
  ASSERT_GE(b.size(), 44u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
  };
  ASSERT_EQ(b.compare(36, 4, "data"), 0);
  EXPECT_EQ(u32(40), b.size() - 44);
  EXPECT_EQ(u32(4), b.size() - 8);
  EXPECT_EQ((b.size() - 44) % 4, 0u);
}

// The ALSA plugins of some systems (PulseAudio's, for one) leak small blocks that stay behind
// when PortAudio unloads them, and the leak report names modules already gone: the runs that
// open the sound card are left out of the leak check (leaks of our own code are covered by the
// output's tests on a test stream).
std::string WithoutLeakCheck() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
}

// Every program that reads IQ, as each is started on an input.
const std::vector<std::string> kReaders = {Bin("drm-decode"), Bin("drm-decode") + " --engine",
                                           Bin("mivo-rx") + " --speed 0 --no-mot"};

// An input that brings no samples (a header alone, through a file, a FIFO or standard input;
// /dev/null as raw samples) is refused by every reader in one line naming it, exit 2.
TEST(IncompleteRunsTest, InputWithoutSamplesIsRefusedByEveryReader) {
  mivo::test::TempDir dir;
  const fs::path wav = dir.path / "empty.wav", au = dir.path / "empty.au", fifo = dir.path / "empty.fifo";
  WriteAll(wav, WavHeader(0));
  WriteAll(au, AuHeader(0));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string feed, input;  // feed: a shell command put before the program
  };
  const std::vector<Case> cases = {
      {"WAV header", "", wav.string()},
      {".au header", "", au.string()},
      {"WAV header through a FIFO", "(cat " + wav.string() + " > " + fifo.string() + " &); ", fifo.string()},
      {"WAV header on standard input", "cat " + wav.string() + " | ", "-"},
      {"raw samples from /dev/null", "", "--rate 48000 /dev/null"},
  };
  for (const std::string& reader : kReaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(reader + " on " + c.name);
      const std::string out = mivo::test::RunCommand("cd " + dir.path.string() + " && " + c.feed + "timeout 60 " +
                                                     reader + " " + c.input + " 2>err.txt; echo \"exit $?\"");
      EXPECT_EQ(out, "exit 2\n") << "nothing on standard output";
      const auto err = NonEmptyLines(ReadAll(dir.path / "err.txt"));
      ASSERT_EQ(err.size(), 1u) << ReadAll(dir.path / "err.txt");
      EXPECT_NE(err[0].find(": no samples"), std::string::npos) << err[0];
    }
  }
}

// A stream that ends before its header's promise is said as cut short, as a cut file is, by
// every reader and in both recording formats with a stated length; a WAV whose header states no
// length (a streaming writer's) says nothing of the kind.
TEST(IncompleteRunsTest, StreamsEndingBeforeTheirHeadersPromiseAreSaidCutShort) {
  mivo::test::TempDir dir;
  const std::string data = SampleData();
  ASSERT_GT(data.size(), 3 * kBytesPerSecond);
  const std::string twoSeconds = data.substr(0, 2 * kBytesPerSecond);
  const auto promise = static_cast<std::uint32_t>(data.size());
  WriteAll(dir.path / "cut.wav", WavHeader(promise) + twoSeconds);
  WriteAll(dir.path / "cut.au", AuHeader(promise) + BigEndian(twoSeconds));
  WriteAll(dir.path / "open.wav", WavHeader(0xFFFFFFFFu) + twoSeconds);
  const fs::path fifo = dir.path / "iq.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  char said[128];
  std::snprintf(said, sizeof said, "input cut short: the header promises %.1f s, the stream held 2.0 s\n",
                static_cast<double>(promise) / kBytesPerSecond);
  struct Case {
    const char* name;
    std::string feed, input;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"WAV on standard input", "cat cut.wav | ", "-", true},
      {"WAV through a FIFO", "(cat cut.wav > " + fifo.string() + " &); ", fifo.string(), true},
      {".au on standard input", "cat cut.au | ", "-", true},
      {"WAV without a stated length", "cat open.wav | ", "-", false},
  };
  for (const std::string& reader : kReaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(reader + " on " + c.name);
      const std::string out = mivo::test::RunCommand("cd " + dir.path.string() + " && " + c.feed + "timeout 60 " +
                                                     reader + " " + c.input + " 2>/dev/null; echo \"exit $?\"");
      EXPECT_EQ(out.find(said) != std::string::npos, c.cut) << out;
      if (!c.cut) {
        EXPECT_EQ(out.find("cut short"), std::string::npos) << out;
      }
      EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
    }
  }
  const auto j = nlohmann::json::parse(
      mivo::test::RunCommand("cd " + dir.path.string() + " && cat cut.wav | " + Bin("mivo-rx") +
                             " --json --speed 0 --no-mot - 2>/dev/null"),
      nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["input_cut_short"], true);
  EXPECT_NEAR(j["held_seconds"].get<double>(), 2.0, 0.01);
}

// A file cut while mivo-rx plays it in real time: the reader finds its end early, and the
// summary says so.
TEST(IncompleteRunsTest, AFileCutWhileMivoRxPlaysItIsSaid) {
  mivo::test::TempDir dir;
  const fs::path file = dir.path / "shrinks.wav";
  fs::copy_file(kIncompleteSample, file);
  const auto size = fs::file_size(file);
  ChildProcess rx({Bin("mivo-rx"), "--no-mot", file.string()}, dir.path / "out.txt", dir.path / "err.txt");
  // A second into the 3.2 s of the recording, it is cut to 2 s.
  std::this_thread::sleep_for(1s);
  fs::resize_file(file, 44 + 2 * kBytesPerSecond);
  EXPECT_EQ(rx.Wait(60s), 0) << ReadAll(rx.Err());
  char said[128];
  std::snprintf(said, sizeof said, "input cut short: the header promises %.1f s, the file holds 2.0 s\n",
                static_cast<double>(size - 44) / kBytesPerSecond);
  EXPECT_NE(ReadAll(rx.Out()).find(said), std::string::npos) << ReadAll(rx.Out());
}

// drm-decode stopped by SIGINT, SIGTERM or SIGHUP while it waits for more of a stream: the audio
// file's header states what was written, the summary says so, the exit status is 128 + the
// signal. Before any sample came, the same holds and mivo-rx gives no CPU figure per second of
// an input it never read.
TEST(IncompleteRunsTest, StopSignalsEndDrmDecodeWithItsOutputsFinished) {
  const std::string data = SampleData();
  ASSERT_GT(data.size(), 3 * kBytesPerSecond);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    mivo::test::TempDir dir;
    const fs::path fifo = dir.path / "iq.fifo", wav = dir.path / "heard.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess decode({Bin("drm-decode"), "--audio", wav.string(), fifo.string()}, dir.path / "out.txt",
                        dir.path / "err.txt");
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for drm-decode to open it
    ASSERT_GE(fd, 0);
    // Twice the sample, its length unstated; the stream stays open, so drm-decode waits for more.
    const std::string stream = WavHeader(0xFFFFFFFFu) + data + data;
    ASSERT_EQ(::write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    EXPECT_TRUE(mivo::test::WaitFor([&] { return fs::exists(wav) && fs::file_size(wav) > 44; }, 30000ms))
        << "no audio reached the file";
    std::this_thread::sleep_for(200ms);
    ::kill(decode.Pid(), sig);
    EXPECT_EQ(decode.Wait(60s), 128 + sig);
    ::close(fd);
    EXPECT_NE(ReadAll(decode.Out()).find("\nstopped by a signal after 6.4 s of input\n"), std::string::npos)
        << ReadAll(decode.Out());
    EXPECT_EQ(ReadAll(decode.Err()), "");
    ExpectWholeFramesWav(wav);
  }
  for (const std::string& program : {Bin("drm-decode"), Bin("mivo-rx")}) {
    SCOPED_TRACE(program);
    mivo::test::TempDir dir;
    const fs::path fifo = dir.path / "iq.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess run({program, "--rate", "48000", fifo.string()}, dir.path / "out.txt", dir.path / "err.txt");
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(300ms);
    ::kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.Wait(60s), 128 + SIGTERM);
    ::close(fd);
    const std::string out = ReadAll(run.Out());
    EXPECT_NE(out.find("stopped by a signal"), std::string::npos) << out;
    EXPECT_EQ(out.find("ms per s of input"), std::string::npos) << out;
  }
}

// --play on a machine without a sound output: one line at the start that names the way to a
// file, exit 2, before anything runs.
TEST(IncompleteRunsTest, PlayWithoutASoundOutputIsRefusedAtTheStart) {
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card: --play would find it";
  mivo::test::TempDir dir;
  const std::string env = "PULSE_SERVER=unix:" + (dir.path / "no-server").string() +
                          " PULSE_RUNTIME_PATH=" + dir.path.string() + " ASAN_OPTIONS='" + WithoutLeakCheck() + "' ";
  for (const char* mode : {"drm", "am"}) {
    SCOPED_TRACE(mode);
    const std::string out = mivo::test::RunCommand(env + "timeout 60 " + Bin("mivo-rx") + " --play --mode " + mode +
                                                   " --speed 0 " + kIncompleteSample + " 2>" + (dir.path / "err.txt").string() +
                                                   "; echo \"exit $?\"");
    EXPECT_EQ(out, "exit 2\n");
    const auto err = NonEmptyLines(ReadAll(dir.path / "err.txt"));
    ASSERT_EQ(err.size(), 1u) << ReadAll(dir.path / "err.txt");
    EXPECT_EQ(err[0].rfind("mivo-rx: --play: no sound output", 0), 0u) << err[0];
    EXPECT_NE(err[0].find("--audio FILE.wav"), std::string::npos) << err[0];
  }
}

// A private sound server with a null sink, gone a few seconds into a 14 s run: the loss is said
// in one line, the summary gives what played and what went unheard, and the run fails.
TEST(IncompleteRunsTest, ASoundServerGoneMidRunIsSaidCountedAndFails) {
  if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "no /usr/bin/pulseaudio to play into";
  const char* kRecording = "drm/modeB-so3-16qam-short-aac24-independent-tx.iq.wav";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "shared recording " << kRecording << " absent";
  mivo::test::TempDir dir;
  const fs::path runtime = dir.path / "pulse", socket = runtime / "native";
  fs::create_directories(runtime);
  // The server and the player see only this private server (the children inherit it).
  struct Env {
    std::vector<std::pair<std::string, std::string>> saved;
    void Set(const char* name, const std::string& value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old != nullptr ? old : std::string("\x01"));
      ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
      for (const auto& [name, value] : saved)
        if (value == "\x01") ::unsetenv(name.c_str()); else ::setenv(name.c_str(), value.c_str(), 1);
    }
  } env;
  env.Set("PULSE_RUNTIME_PATH", runtime.string());
  env.Set("PULSE_STATE_PATH", runtime.string());
  env.Set("XDG_RUNTIME_DIR", runtime.string());
  env.Set("HOME", dir.path.string());
  env.Set("PULSE_SERVER", "unix:" + socket.string());
  env.Set("ASAN_OPTIONS", WithoutLeakCheck());
  auto server = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no",
                               "--exit-idle-time=-1", "--load=module-null-sink",
                               "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
      dir.path / "pulse-out.txt", dir.path / "pulse-err.txt");
  ASSERT_TRUE(mivo::test::WaitFor([&] { return fs::exists(socket); }, 20000ms)) << ReadAll(dir.path / "pulse-err.txt");
  ChildProcess rx({Bin("mivo-rx"), "--play", "--json", "--no-mot", "--seconds", "14",
                   mivo::test::TestDataPath(kRecording).string()},
                  dir.path / "out.txt", dir.path / "err.txt");
  std::this_thread::sleep_for(5s);
  server.reset();  // the server is killed
  EXPECT_EQ(rx.Wait(60s), 1);
  const std::string err = ReadAll(rx.Err());
  std::size_t said = 0;
  for (std::size_t at = err.find("mivo-rx: the sound output was lost at "); at != std::string::npos;
       at = err.find("mivo-rx: the sound output was lost", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << err;
  const auto j = nlohmann::json::parse(ReadAll(rx.Out()), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << ReadAll(rx.Out());
  EXPECT_EQ(j["sound_output_lost"], true);
  // About 2.4 s of audio before the loss at 5 s (the first at 2.4 s), the rest of the 14 s unheard.
  EXPECT_GT(j["played_seconds"].get<double>(), 0.5);
  EXPECT_LT(j["played_seconds"].get<double>(), 5.0);
  EXPECT_GT(j["unheard_seconds"].get<double>(), 7.0);
  EXPECT_LT(j["unheard_seconds"].get<double>(), 13.0);
}

}  // namespace
