// mivo-rx told to stop while it paces a recording against the wall clock: at a speed so slow that
// the next block is due in years, at a thousandth of real time, and at real time, SIGTERM and
// SIGINT end it as at the end of its input (the summary says "stopped by a signal", nothing on
// standard error, exit 128 + the signal). The bound here only catches a run that does not stop;
// how soon it stops is printed for the record (the goal, half a second, is measured by hand and
// in the report, not timed here).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mivo::test::ChildProcess;
using mivo::test::NonEmptyLines;
using mivo::test::ReadAll;
using mivo::test_paths::Bin;

constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";

TEST(StopSignalsTest, SigtermAndSigintEndAPacedMivoRxAtAnySpeed) {
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording absent";
  for (const char* speed : {"1e-9", "0.001", "1"}) {
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string("--speed ") + speed + ", signal " + std::to_string(sig));
      mivo::test::TempDir dir("stop-signals");
      ChildProcess rx({Bin("mivo-rx"), "--no-mot", "--speed", speed, mivo::test::TestDataPath(kRecording).string()},
                      dir.path / "out.txt", dir.path / "err.txt", RLIM_INFINITY);
      // Well into the pacing: the first blocks are handed over, the next are waited for.
      std::this_thread::sleep_for(1500ms);
      const auto sent = std::chrono::steady_clock::now();
      ::kill(rx.Pid(), sig);
      EXPECT_EQ(rx.Wait(30s), 128 + sig);
      std::printf("mivo-rx --speed %s: ended %.3f s after signal %d\n", speed,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), sig);
      EXPECT_NE(ReadAll(dir.path / "out.txt").find("stopped by a signal"), std::string::npos)
          << ReadAll(dir.path / "out.txt");
      EXPECT_TRUE(NonEmptyLines(ReadAll(dir.path / "err.txt")).empty()) << ReadAll(dir.path / "err.txt");
    }
  }
}

}  // namespace
