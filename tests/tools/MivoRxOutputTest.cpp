// mivo-rx's audio file when things go wrong: a disk that fills up (a file-size limit stands for
// it), a target that cannot be written, and a stop by SIGINT or SIGTERM. In each case the file
// left behind is a valid WAV whose header matches its data, the run says what happened in one
// line, and the exit status tells.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/WaitFor.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRxOutputKuwait = "drm/kuwait-15110khz-12k.iq.au";

using mivo::test_paths::Bin;

using mivo::test::NonEmptyLines;
using mivo::test::ReadAll;

using mivo::test::ChildProcess;

// The file is a WAV whose header states exactly the whole stereo 16-bit frames that follow it.
void ExpectFinalisedWav(const fs::path& path) {
  const std::string b = ReadAll(path);
  ASSERT_GE(b.size(), 44u);
  ASSERT_EQ(b.compare(0, 4, "RIFF"), 0);
  ASSERT_EQ(b.compare(36, 4, "data"), 0);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
  };
  EXPECT_EQ(u32(40), b.size() - 44);
  EXPECT_EQ(u32(4), b.size() - 8);
  EXPECT_EQ((b.size() - 44) % 4, 0u);
  EXPECT_GT(b.size(), 44u) << "no audio reached the file";
}

TEST(MivoRxOutputTest, FullDiskStopsWritingSaysSoOnceAndFails) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  mivo::test::TempDir dir;
  const std::string am = (dir.path / "am.iq.wav").string(), fm = (dir.path / "fm.iq.wav").string();
  {
    ChildProcess gen({Bin("amfm-tx"), "--mode", "am", "--seconds", "3", "--tone", "1000:0.5", "--out", am},
                     dir.path / "out.txt", dir.path / "err.txt");
    ASSERT_EQ(gen.Wait(), 0);
    ChildProcess gen2({Bin("amfm-tx"), "--mode", "fm", "--rate", "256000", "--seconds", "3", "--tone", "M:1000:50000",
                       "--out", fm},
                      dir.path / "out.txt", dir.path / "err.txt");
    ASSERT_EQ(gen2.Wait(), 0);
  }
  constexpr rlim_t kLimit = 65536;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {{"DRM", {"--seconds", "20", mivo::test::TestDataPath(kRxOutputKuwait).string()}},
               {"AM", {"--mode", "am", am}},
               {"FM", {"--mode", "fm", fm}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path wav = dir.path / "heard.wav";
    std::vector<std::string> args = {Bin("mivo-rx"), "--speed", "0", "--audio", wav.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess rx(args, dir.path / "out.txt", dir.path / "err.txt", kLimit);
    EXPECT_EQ(rx.Wait(), 1);
    const auto errLines = NonEmptyLines(ReadAll(rx.Err()));
    int failures = 0;
    for (const auto& l : errLines) failures += l.find("write failed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 1) << ReadAll(rx.Err());
    EXPECT_NE(ReadAll(rx.Out()).find("cut short in " + wav.string()), std::string::npos) << ReadAll(rx.Out());
    EXPECT_LE(fs::file_size(wav), kLimit);
    ExpectFinalisedWav(wav);
  }
}

// A run refused before it starts leaves the audio file as it was: an unwritable target is said in
// one line and not made; an earlier recording the listener keeps under the name is not emptied by
// a run whose input does not open or whose rate DRM reception does not take.
TEST(MivoRxOutputTest, ARunRefusedAtStartLeavesTheAudioFileAlone) {
  mivo::test::TempDir dir;
  const std::string target = (dir.path / "no-such-folder" / "heard.wav").string();
  const fs::path kept = dir.path / "kept.wav", raw = dir.path / "capture.raw";
  const std::string earlier = "RIFF an earlier recording the listener keeps";
  std::ofstream(raw, std::ios::binary) << std::string(4 * 4800, '\0');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // what standard error says
  } cases[] = {
      {"unwritable target", {"--audio", target, (dir.path / "never-read.iq.wav").string()}, "cannot write " + target},
      {"input missing", {"--audio", kept.string(), (dir.path / "never-there.iq.wav").string()}, "never-there.iq.wav"},
      {"rate refused", {"--audio", kept.string(), "--rate", "1000", raw.string()}, "outside what DRM reception takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << earlier;
    std::vector<std::string> args = {Bin("mivo-rx")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess rx(args, dir.path / "out.txt", dir.path / "err.txt");
    EXPECT_EQ(rx.Wait(), 2);
    const auto lines = NonEmptyLines(ReadAll(rx.Err()));
    ASSERT_EQ(lines.size(), 1u) << ReadAll(rx.Err());
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("PortAudio"), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ReadAll(kept), earlier);
  }
}

// Stopped in the middle of a real-time run: summary, a finalised file, 128 + the signal.
TEST(MivoRxOutputTest, SignalStopsCleanlyWithAFinalisedFile) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    mivo::test::TempDir dir;
    const fs::path wav = dir.path / "heard.wav";
    ChildProcess rx({Bin("mivo-rx"), "--audio", wav.string(), mivo::test::TestDataPath(kRxOutputKuwait).string()},
                    dir.path / "out.txt", dir.path / "err.txt");
    // Past the first decoded audio (about 3 s in) and short of the first header update (5 s of
    // audio later): the header has to be brought up to date by the stop.
    std::this_thread::sleep_for(6s);
    ::kill(rx.Pid(), sig);
    EXPECT_EQ(rx.Wait(30s), 128 + sig);
    EXPECT_NE(ReadAll(rx.Out()).find("stopped by a signal"), std::string::npos) << ReadAll(rx.Out());
    ExpectFinalisedWav(wav);
  }
}

// Fed as fast as the receiver takes it, the feeder waits for room while the worker is busy: a
// signal still ends the run at once. The worker is held (the developer's stall switch, 600 s
// from its first second on) and the recording comes through a FIFO, so the feeder is waiting
// in its push when the signal comes.
TEST(MivoRxOutputTest, SignalEndsASpeedZeroRunWhoseWorkerIsHeld) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "shared recordings absent";
  mivo::test::TempDir dir;
  const std::string recording = ReadAll(mivo::test::TestDataPath(kRxOutputKuwait));
  ASSERT_GT(recording.size(), 28u + 2u * 48004u);
  const fs::path fifo = dir.path / "kuwait.iq.au";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("HXR_TEST_WORKER_STALL", "600000,1", 1);
  ChildProcess rx({Bin("mivo-rx"), "--speed", "0", "--verbose", "--no-mot", fifo.string()}, dir.path / "out.txt",
                  dir.path / "err.txt");
  ::unsetenv("HXR_TEST_WORKER_STALL");
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for mivo-rx to open it
  ASSERT_GE(fd, 0);
  // The header and a second of signal (12001 Hz, 4 bytes a sample), then the worker's stall.
  auto send = [&](std::size_t from, std::size_t n) {
    ASSERT_EQ(::write(fd, recording.data() + from, n), static_cast<ssize_t>(n));
  };
  send(0, 28 + 48004);
  EXPECT_TRUE(mivo::test::WaitFor([&] { return ReadAll(rx.Err()).find("decoding thread stalls") != std::string::npos; }));
  // Another second: more than the quarter second the feeder leaves waiting.
  send(28 + 48004, 48004);
  ::kill(rx.Pid(), SIGINT);
  EXPECT_EQ(rx.Wait(30s), 128 + SIGINT);
  ::close(fd);
  EXPECT_NE(ReadAll(rx.Out()).find("stopped by a signal"), std::string::npos) << ReadAll(rx.Out());
}

}  // namespace
