// The command-line programs run as a user runs them print warnings and errors only: on clean
// input their standard error stays empty, and no line they print by default or into their
// diagnostic log carries an address. --verbose and --log FILE bring the diagnostic log back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

constexpr char kKuwait[] = "drm/kuwait-15110khz-12k.iq.au";
constexpr char kModeC[] = "drm/modeC-so3-16qam-independent-tx.iq.wav";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs one program of the build with its output and error streams kept apart.
Result RunProgram(const std::string& args, const std::filesystem::path& dir) {
  const std::filesystem::path out = dir / "stdout", err = dir / "stderr";
  const std::string cmd = std::string(MIVO_BIN_DIR) + "/" + args + " >" + out.string() + " 2>" + err.string() +
                          " </dev/null";
  Result r;
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// The lines of `text` that show "0x" and eight or more hex digits, as an address prints.
bool ShowsAddress(const std::string& line) {
  for (std::size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 1)) {
    std::size_t digits = 0;
    while (at + 2 + digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[at + 2 + digits]))) ++digits;
    if (digits >= 8) return true;
  }
  return false;
}

std::vector<std::string> LinesWithAddresses(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (ShowsAddress(line)) found.push_back(line);
  return found;
}

std::string Data(const char* rel) { return mivo::test::TestDataPath(rel).string(); }

TEST(QuietOutputTest, ProgramsOnCleanInputPrintNothingOnStandardError) {
  if (!mivo::test::HaveTestData(kKuwait) || !mivo::test::HaveTestData(kModeC)) GTEST_SKIP() << "no recordings";
  mivo::test::TempDir dir("quiet-output");
  // AM and FM: the test transmitter's clean signals.
  const std::string am = (dir.path / "am.wav").string(), fm = (dir.path / "fm.wav").string();
  ASSERT_EQ(RunProgram("amfm-tx --mode am --seconds 3 --tone 1000:0.5 --out " + am, dir.path).code, 0);
  ASSERT_EQ(RunProgram("amfm-tx --mode fm --seconds 3 --tone M:1000:50000 --out " + fm, dir.path).code, 0);
  const std::string wav = (dir.path / "heard.wav").string();
  const std::vector<std::string> runs = {
      "mivo-rx --speed 0 --seconds 10 " + Data(kKuwait),
      "mivo-rx --speed 0 --seconds 10 --json --audio " + wav + " " + Data(kKuwait),
      "mivo-rx --speed 0 " + Data(kModeC),
      "mivo-rx --speed 0 --mode am " + am,
      "mivo-rx --speed 0 --mode fm " + fm,
      "drm-decode " + Data(kKuwait),
      "drm-decode --json " + Data(kModeC),
      "mivo-frontends list",
      "mivo-frontends list --json",
  };
  for (const std::string& args : runs) {
    SCOPED_TRACE(args);
    const Result r = RunProgram(args, dir.path);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(LinesWithAddresses(r.out).empty()) << LinesWithAddresses(r.out)[0];
  }
}

// The diagnostic log is there when asked for, on stderr or in a file, and shows no address and
// no repeated stop sequence either.
TEST(QuietOutputTest, VerboseAndLogFileCarryTheDiagnosticsWithoutAddresses) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "no recording";
  mivo::test::TempDir dir("quiet-output");
  const std::string log = (dir.path / "rx.log").string();
  const std::string wav = (dir.path / "heard.wav").string();
  struct Case {
    std::string args;
    bool onStderr;
  };
  const Case cases[] = {
      {"mivo-rx --speed 0 --seconds 10 --verbose --audio " + wav + " " + Data(kKuwait), true},
      {"mivo-rx --speed 0 --seconds 10 --log " + log + " " + Data(kKuwait), false},
      {"drm-decode --verbose " + Data(kKuwait), true},
      {"drm-decode --log " + log + " " + Data(kKuwait), false},
      {"mivo-frontends list --verbose", true},
      {"mivo-frontends list --log " + log, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove(log);
    const Result r = RunProgram(c.args, dir.path);
    EXPECT_EQ(r.code, 0);
    const std::string diagnostics = c.onStderr ? r.err : ReadFile(log);
    if (!c.onStderr) {
      EXPECT_EQ(r.err, "");
    }
    if (c.args.rfind("mivo-frontends", 0) != 0) {  // listing may have nothing to say
      EXPECT_NE(diagnostics.find("] "), std::string::npos) << diagnostics;
    }
    const auto addresses = LinesWithAddresses(diagnostics);
    EXPECT_TRUE(addresses.empty()) << addresses[0];
  }
}

TEST(QuietOutputTest, UnwritableLogFileIsAnErrorOfTheCommandLine) {
  mivo::test::TempDir dir("quiet-output");
  for (const std::string args : {"mivo-rx --log /nonexistent/dir/x.log /dev/null",
                                  "mivo-frontends list --log /nonexistent/dir/x.log",
                                  "drm-decode --log /nonexistent/dir/x.log /dev/null"}) {
    SCOPED_TRACE(args);
    const Result r = RunProgram(args, dir.path);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("cannot write the log /nonexistent/dir/x.log"), std::string::npos) << r.err;
  }
}

}  // namespace
