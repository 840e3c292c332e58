// Every program's outputs under the faults a user meets: a full device (/dev/full), a full disk (a
// file-size limit set in the child stands for it; root ignores folder permissions, so an
// impossible path lies under /proc), and the stop signals. The rule each case checks: a write
// that fails ends the program with a non-zero exit and one line naming the file and the reason,
// and what was written stays a valid file (a WAV whose header matches its data, dumps that end at
// a whole record, MOT objects whole or absent, a summary whole or absent).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFaultsKuwait = "drm/kuwait-15110khz-12k.iq.au";

using mivo::test_paths::Bin;

using mivo::test::NonEmptyLines;
using mivo::test::ReadAll;

using mivo::test::ChildProcess;

std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// A WAV whose header states exactly the whole stereo 16-bit frames that follow it.
void ExpectValidWav(const fs::path& path) {
  const std::string b = ReadAll(path);
  ASSERT_GE(b.size(), 44u) << path;
  EXPECT_EQ(b.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(b.compare(36, 4, "data"), 0);
  EXPECT_EQ(Le32(b, 40), b.size() - 44);
  EXPECT_EQ(Le32(b, 4), b.size() - 8);
  EXPECT_EQ((b.size() - 44) % 4, 0u);
}

// An MSC dump: records of a 32-bit big-endian bit count and the bytes, the last one whole.
void ExpectWholeMscRecords(const fs::path& path) {
  const std::string b = ReadAll(path);
  std::size_t at = 0;
  while (at + 4 <= b.size()) {
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
                               static_cast<unsigned char>(b[at + 3]);
    at += 4 + (bits + 7) / 8;
  }
  EXPECT_EQ(at, b.size()) << path << " ends inside a record";
}

class OutputFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A data service with a 3 KB and a 12 KB slide, and a label that tries to drive the terminal.
    dir_ = new mivo::test::TempDir("output-faults");
    const fs::path d = dir_->path;
    std::string small = "\xFF\xD8\xFF\xE0", big = small;
    for (int i = 0; i < 3000; ++i) small.push_back(static_cast<char>(i * 7));
    for (int i = 0; i < 12000; ++i) big.push_back(static_cast<char>(i * 13));
    std::ofstream(d / "small.jpg", std::ios::binary) << small;
    std::ofstream(d / "big.jpg", std::ios::binary) << big;
    std::ofstream(d / "slides.json") << R"({"mode": "B", "interleaving": "short", "seconds": 30,
      "services": [{"id": "0xE0A001", "data": true, "label": "\u001b]0;pwned\u0007\u001b[31mRED",
        "application": {"packet_id": 1, "packet_length": 200, "user_app_type": 2,
          "mot": {"mode": "header", "segment_size": 1000,
                  "objects": [{"file": "small.jpg", "mime": "image/jpeg"}, {"file": "big.jpg", "mime": "image/jpeg"}]}}}]})";
    ChildProcess tx({Bin("drm-tx"), (d / "slides.json").string(), (d / "slides.wav").string()}, d / "tx.out",
                    d / "tx.err");
    ASSERT_EQ(tx.Wait(), 0) << ReadAll(d / "tx.err");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Slides() { return dir_->path / "slides.wav"; }

  static mivo::test::TempDir* dir_;
};

mivo::test::TempDir* OutputFaultsTest::dir_ = nullptr;

// What a case leaves: its folder, the standard output's file and what standard error said.
struct Ran {
  fs::path dir, out;
  int exitCode = -1;
  std::vector<std::string> errLines;
  std::string stdoutText;
};

TEST_F(OutputFaultsTest, AFailedWriteEndsNonZeroWithOneLineAndLeavesValidFiles) {
  if (!mivo::test::HaveTestData(kFaultsKuwait)) GTEST_SKIP() << "recording absent";
  const std::string kuwait = mivo::test::TestDataPath(kFaultsKuwait).string();
  constexpr rlim_t kNone = RLIM_INFINITY;
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the case's folder
    bool stdoutToDevFull;
    rlim_t fileLimit;
    int exitCode;
    std::vector<std::string> lines;  // standard error, line by line ("@" for the case's folder)
    std::function<void(const Ran&)> check;
  };
  const std::string slides = Slides().string();
  const Case cases[] = {
      {"drm-decode summary to /dev/full", {Bin("drm-decode"), "--seconds", "4", kuwait}, true, kNone, 1,
       {"drm-decode: cannot write /dev/full: No space left on device"}, nullptr},
      {"drm-decode --json to /dev/full", {Bin("drm-decode"), "--json", "--seconds", "4", kuwait}, true, kNone, 1,
       {"drm-decode: cannot write /dev/full: No space left on device"}, nullptr},
      {"drm-decode --json to a full disk", {Bin("drm-decode"), "--json", "--seconds", "4", kuwait}, false, 100, 1,
       {"drm-decode: cannot write @/out.txt: File too large"},
       [](const Ran& r) { EXPECT_EQ(r.stdoutText, ""); }},
      {"drm-decode --audio /dev/full", {Bin("drm-decode"), "--seconds", "8", "--audio", "/dev/full", kuwait}, false,
       kNone, 1,
       {"audio file /dev/full: write failed (No space left on device); writing stopped, the file is closed with what "
        "was written"},
       nullptr},
      {"drm-decode --audio on a full disk", {Bin("drm-decode"), "--seconds", "8", "--audio", "@/a.wav", kuwait}, false,
       65536, 1,
       {"audio file @/a.wav: write failed (File too large); writing stopped, the file is closed with what was written"},
       [](const Ran& r) { ExpectValidWav(r.dir / "a.wav"); }},
      {"drm-decode --audio an impossible path", {Bin("drm-decode"), "--audio", "/proc/nope/a.wav", kuwait}, false, kNone,
       2, {"drm-decode: cannot write /proc/nope/a.wav: No such file or directory"},
       [](const Ran& r) { EXPECT_EQ(r.stdoutText, ""); }},
      {"drm-decode --out an impossible folder", {Bin("drm-decode"), "--out", "/proc/nope", kuwait}, false, kNone, 2,
       {"drm-decode: cannot write to /proc/nope: No such file or directory"}, nullptr},
      {"drm-decode --out on a full disk", {Bin("drm-decode"), "--out", "@/dump", slides}, false, 8192, 1,
       {"drm-decode: cannot write @/dump/stream0.msc: File too large",
        "drm-decode: cannot write @/dump/stream0.units: File too large",
        "drm-decode: cannot write @/dump/MOT/big.jpg: File too large"},
       [](const Ran& r) {
         ExpectWholeMscRecords(r.dir / "dump" / "stream0.msc");
         EXPECT_EQ(fs::file_size(r.dir / "dump" / "MOT" / "small.jpg"), 3004u);
         EXPECT_FALSE(fs::exists(r.dir / "dump" / "MOT" / "big.jpg"));
       }},
      {"drm-decode --log /dev/full", {Bin("drm-decode"), "--seconds", "4", "--log", "/dev/full", kuwait}, false, kNone,
       1, {"drm-decode: cannot write /dev/full: No space left on device"}, nullptr},
      // 20 s: fed as fast as the receiver takes it, 4 s leave a log shorter than the summary.
      {"mivo-rx --log on a full disk", {Bin("mivo-rx"), "--speed", "0", "--no-mot", "--seconds", "20", "--log", "@/rx.log",
       kuwait}, false, 1024, 1, {"mivo-rx: cannot write @/rx.log: File too large"}, nullptr},
      {"mivo-rx summary to /dev/full", {Bin("mivo-rx"), "--speed", "0", "--no-mot", "--seconds", "4", kuwait}, true,
       kNone, 1, {"mivo-rx: cannot write /dev/full: No space left on device"}, nullptr},
      {"mivo-rx --json to /dev/full", {Bin("mivo-rx"), "--json", "--speed", "0", "--no-mot", "--seconds", "4", kuwait},
       true, kNone, 1, {"mivo-rx: cannot write /dev/full: No space left on device"}, nullptr},
      {"mivo-rx --out on a full disk", {Bin("mivo-rx"), "--speed", "0", "--out", "@/mot", slides}, false, 8192, 1,
       {"mivo-rx: cannot write @/mot/big.jpg: File too large"},
       [](const Ran& r) {
         EXPECT_EQ(fs::file_size(r.dir / "mot" / "small.jpg"), 3004u);
         // The label from the air reaches the summary escaped, never as a control byte.
         EXPECT_NE(r.stdoutText.find(R"("\x1B]0;pwned\x07\x1B[31mRED")"), std::string::npos) << r.stdoutText;
         for (const char c : r.stdoutText) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mivo::test::TempDir dir("fault");
    auto at = [&](std::string s) {
      for (std::size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, dir.path.string());
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(at(a));
    Ran r;
    r.dir = dir.path;
    r.out = c.stdoutToDevFull ? fs::path("/dev/full") : dir.path / "out.txt";
    ChildProcess child(args, r.out, dir.path / "err.txt", c.fileLimit);
    r.exitCode = child.Wait();
    r.errLines = NonEmptyLines(ReadAll(dir.path / "err.txt"));
    if (!c.stdoutToDevFull) r.stdoutText = ReadAll(r.out);
    EXPECT_EQ(r.exitCode, c.exitCode);
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(at(l));
    EXPECT_EQ(r.errLines, want);
    if (c.check) c.check(r);
  }
}

// A stop signal in the middle of a run: the summary says so, the audio file is finalised, the exit
// status is 128 + the signal. SIGHUP (the terminal gone) and SIGPIPE (the reader of the output
// gone) as SIGINT and SIGTERM.
TEST_F(OutputFaultsTest, EveryStopSignalEndsMivoRxCleanly) {
  if (!mivo::test::HaveTestData(kFaultsKuwait)) GTEST_SKIP() << "recording absent";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    mivo::test::TempDir dir("signal");
    const fs::path wav = dir.path / "heard.wav";
    ChildProcess rx({Bin("mivo-rx"), "--speed", "4", "--no-mot", "--audio", wav.string(),
              mivo::test::TestDataPath(kFaultsKuwait).string()},
             dir.path / "out.txt", dir.path / "err.txt", RLIM_INFINITY);
    // At four times real time the first audio comes about a second in; the run lasts 16 s.
    std::this_thread::sleep_for(3s);
    ::kill(rx.Pid(), sig);
    EXPECT_EQ(rx.Wait(60s), 128 + sig);
    EXPECT_NE(ReadAll(dir.path / "out.txt").find("stopped by a signal"), std::string::npos);
    EXPECT_TRUE(NonEmptyLines(ReadAll(dir.path / "err.txt")).empty()) << ReadAll(dir.path / "err.txt");
    ExpectValidWav(wav);
    EXPECT_GT(fs::file_size(wav), 44u) << "no audio reached the file";
  }
}

}  // namespace
