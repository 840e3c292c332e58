#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Clock.h"
#include "common/Log.h"
#include "testkit/TempDir.h"

namespace {

TEST(RepeatCounterTest, LogsBurstThenPowersOfTwo) {
  mivo::RepeatCounter c(3);
  std::vector<int> logged;
  for (int i = 1; i <= 20; ++i)
    if (c.Tick()) logged.push_back(i);
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 4, 8, 16}));
  EXPECT_EQ(c.Count(), 20u);
}

TEST(FakeClockTest, SleepAdvancesWithoutBlocking) {
  mivo::FakeClock clock;
  const auto t0 = clock.Now();
  clock.SleepFor(std::chrono::hours(1));
  EXPECT_EQ(clock.Now() - t0, std::chrono::hours(1));
}

// Where each kind of line goes: diagnostics nowhere by default, to the log file when one is set;
// warnings and a program's own error text to stderr and the file; a device's line keeps its tag.
TEST(LogTest, EachKindOfLineReachesItsDestinations) {
  mivo::test::TempDir dir("log-test");
  const std::string path = (dir.path / "diag.log").string();
  auto read = [&] {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  testing::internal::CaptureStderr();
  mivo::Logf("Quiet", "not shown %d", 1);
  mivo::LogTaggedLine("[RP2040] not shown either");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ASSERT_TRUE(mivo::SetDiagnosticFile(path));
  testing::internal::CaptureStderr();
  mivo::Logf("Diag", "value %d", 7);
  mivo::LogTaggedLine("[RP2040] CDC port found\n");
  mivo::LogTaggedLine("no tag here");
  mivo::Warnf("Warn", "lost %s", "it");
  mivo::Errorf("bad value after --x: %s\n", "y");
  mivo::TerminalText("\r12 s\x1b[K");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Warn] lost it\nbad value after --x: y\n\r12 s\x1b[K");
  EXPECT_EQ(read(), "[Diag] value 7\n[RP2040] CDC port found\n[device] no tag here\n[Warn] lost it\n"
                    "bad value after --x: y\n");

  // A file that cannot be opened leaves the log where it was and says so under the program's name.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(mivo::SetUpDiagnostics("prog", false, (dir.path / "no" / "such.log").string()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("prog: cannot write the log "), std::string::npos);
  mivo::Logf("Diag", "still here");
  EXPECT_NE(read().find("[Diag] still here\n"), std::string::npos);
  EXPECT_TRUE(mivo::SetUpDiagnostics("prog", false, ""));  // back to nowhere
}

// Outside text in any line (a file name, a label, a library's message) cannot drive the terminal
// or reorder the line: ESC, the other C0 and the C1 controls, DEL and the format characters
// (U+202E) are written visibly, bytes that are not UTF-8 become U+FFFD; the line's own breaks and
// tabs, and valid text beyond ASCII, stay as they are. The status text for the terminal is the
// program's own and passes as it is.
TEST(LogTest, EveryLineShowsOutsideTextEscaped) {
  mivo::test::TempDir dir("log-escape");
  const std::string path = (dir.path / "diag.log").string();
  ASSERT_TRUE(mivo::SetDiagnosticFile(path));
  const std::string name = "a\x1b[2Jb\xC2\x9B\xE2\x80\xAE\x7F\xFF\r\x07é.wav";
  const std::string shown = "a\\x1B[2Jb\\u009B\\u202E\\x7F\xEF\xBF\xBD\\x0D\\x07é.wav";
  testing::internal::CaptureStderr();
  mivo::Errorf("prog: cannot open %s\n\tsecond line\n", name.c_str());
  mivo::Warnf("Warn", "lost %s", name.c_str());
  mivo::Logf("Diag", "%s", name.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "prog: cannot open " + shown + "\n\tsecond line\n[Warn] lost " + shown + "\n");
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "prog: cannot open " + shown + "\n\tsecond line\n[Warn] lost " + shown + "\n[Diag] " + shown + "\n");
  EXPECT_TRUE(mivo::SetUpDiagnostics("prog", false, ""));  // back to nowhere
}

}  // namespace
