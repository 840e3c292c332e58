// A station that tries to drive the listener's terminal and to hide what it sends, decoded by
// drm-decode and mivo-rx: its labels, text message and MOT names reach the summaries, the JSON,
// standard error and the log files escaped, never as a control byte or a bidirectional mark;
// every MOT object is written inside the output folder under a safe name, and the summaries count
// the names made and changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/HostileBroadcast.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::ChildProcess;
using mivo::test::FindHiddenCharacter;
using mivo::test::ReadAll;

using mivo::test_paths::Bin;

class AirTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new mivo::test::TempDir("air-text");
    std::ofstream(dir_->path / "hostile.json") << mivo::test::HostileBroadcastConfig(12);
    ChildProcess tx({Bin("drm-tx"), (dir_->path / "hostile.json").string(), (dir_->path / "hostile.wav").string()},
                    dir_->path / "tx.out", dir_->path / "tx.err");
    ASSERT_EQ(tx.Wait(), 0) << ReadAll(dir_->path / "tx.err");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Signal() { return (dir_->path / "hostile.wav").string(); }
  static mivo::test::TempDir* dir_;
};

mivo::test::TempDir* AirTextTest::dir_ = nullptr;

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(AirTextTest, NoProgramLetsAControlOrBidirectionalCharacterThrough) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the case's folder
    bool json;
  };
  const Case cases[] = {
      {"drm-decode, diagnostics on stderr", {Bin("drm-decode"), "--verbose", "--out", "@/out"}, false},
      {"drm-decode --json, diagnostics to a file", {Bin("drm-decode"), "--json", "--log", "@/log.txt", "--out", "@/out"},
       true},
      {"mivo-rx, diagnostics on stderr", {Bin("mivo-rx"), "--speed", "0", "--verbose", "--out", "@/out"}, false},
      {"mivo-rx --json, diagnostics to a file",
       {Bin("mivo-rx"), "--speed", "0", "--json", "--log", "@/log.txt", "--out", "@/out"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mivo::test::TempDir dir("air-text-case");
    std::vector<std::string> args;
    for (std::string a : c.args) {
      if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir.path.string());
      args.push_back(a);
    }
    args.push_back(Signal());
    ChildProcess run(args, dir.path / "out.txt", dir.path / "err.txt");
    ASSERT_EQ(run.Wait(), 0) << ReadAll(dir.path / "err.txt");
    const std::string out = ReadAll(dir.path / "out.txt"), err = ReadAll(dir.path / "err.txt"),
                      log = fs::exists(dir.path / "log.txt") ? ReadAll(dir.path / "log.txt") : "";
    EXPECT_EQ(FindHiddenCharacter(out), std::string::npos) << out;
    EXPECT_EQ(FindHiddenCharacter(err), std::string::npos) << err;
    EXPECT_EQ(FindHiddenCharacter(log), std::string::npos) << log;
    EXPECT_FALSE(c.json ? log.empty() : err.empty()) << "the diagnostics went somewhere";

    // Every object is written, inside the folder, under its safe name.
    const fs::path mot = c.args[0] == Bin("drm-decode") ? dir.path / "out" / "MOT" : dir.path / "out";
    EXPECT_EQ(FilesIn(mot), std::set<std::string>(mivo::test::kHostileMotFiles.begin(), mivo::test::kHostileMotFiles.end()));
    for (std::size_t i = 0; i < mivo::test::kHostileMotFiles.size(); ++i)
      EXPECT_EQ(ReadAll(mot / mivo::test::kHostileMotFiles[i]), std::string(5, static_cast<char>(i + 1)));
    for (const fs::path& p : fs::recursive_directory_iterator(dir.path))
      EXPECT_EQ(FindHiddenCharacter(p.string()), std::string::npos) << p;

    if (c.json) {
      // The JSON keeps the broadcast's text, written as escapes a parser turns back into it.
      const auto j = nlohmann::json::parse(out);
      EXPECT_EQ(j["mot_file_names"], nlohmann::json::parse(R"({"made": 3, "changed": 3, "replaced_characters": 4})"));
      const auto& services = j["services"];
      ASSERT_EQ(services.size(), 2u) << out;
      EXPECT_EQ(services[0]["label"], mivo::test::kHostileLabel);
      EXPECT_EQ(services[1]["label"], mivo::test::kHostileDataLabel);
      if (j.contains("text_history")) {
        ASSERT_FALSE(j["text_history"].empty());
        EXPECT_EQ(j["text_history"].back(), mivo::test::kHostileText);
      }
    } else {
      // The summary shows every hidden character, in one form.
      EXPECT_NE(out.find(R"("\x1B]0;pwned\x07\x1B[31mRED\u202E")"), std::string::npos) << out;
      EXPECT_NE(out.find(R"("Sl\x1Bides")"), std::string::npos) << out;
      EXPECT_NE(out.find(R"(Hi\x1B[2J\x07there\u202Eevil\u0085x)"), std::string::npos) << out;
      EXPECT_NE(out.find("MOT file names: 3 made for objects without a usable name, 3 changed from the broadcast "
                         "name (4 characters replaced)\n"),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
