// The mivo executable without a display: the command line's failure table and the start-up
// steps that end before any window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/CommandLine.h"
#include "app/InstallId.h"
#include "support/MivoProcess.h"
#include "testkit/WavFile.h"

namespace mivo::test {
namespace {

// The language variables of this process, as a child started meanwhile inherits them: LANG as
// given, the ones before it in the system's order unset; restored when it goes.
class LanguageEnvironment {
 public:
  explicit LanguageEnvironment(const char* lang) {
    for (const char* var : kVars) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(var);
    }
    ::setenv("LANG", lang, 1);
  }
  ~LanguageEnvironment() {
    for (const auto& [var, value] : saved_) {
      if (value)
        ::setenv(var, value->c_str(), 1);
      else
        ::unsetenv(var);
    }
  }
  LanguageEnvironment(const LanguageEnvironment&) = delete;
  LanguageEnvironment& operator=(const LanguageEnvironment&) = delete;

 private:
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// "--help" speaks the page's language: the one the listener chose on the page (kept in the
// settings), else the system's, else the page's default, Chinese; it only reads the settings
// (no folder made).
TEST(ProgramTest, HelpIsInThePagesLanguage) {
  struct Case {
    const char* lang;     // LANG
    const char* stored;   // "mivo.ui_lang" in the settings; null: no settings file
    const char* first;    // the usage's first line
  };
  const Case cases[] = {
      {"de_DE.UTF-8", nullptr, "VelmoraReceiverApp \xE2\x80\x94 HXR-400-Empfänger, freie Ausgabe (WebView2)"},
      {"en_GB.UTF-8", nullptr, "VelmoraReceiverApp \xE2\x80\x94 HXR-400 Free receiver (WebView2)"},
      {"ru_RU.UTF-8", "ja", "VelmoraReceiverApp \xE2\x80\x94 HXR-400 無料版受信機 (WebView2)"},
      {"de_DE.UTF-8", "xx", "VelmoraReceiverApp \xE2\x80\x94 HXR-400-Empfänger, freie Ausgabe (WebView2)"},
      {"C", nullptr, "VelmoraReceiverApp \xE2\x80\x94 HXR-400 免费版接收机 (WebView2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + (c.stored != nullptr ? c.stored : "-"));
    TempDir home("mivo-help");
    const auto settings = home.path / "config" / "MIVO" / "imgui_settings.json";
    if (c.stored != nullptr) {
      std::filesystem::create_directories(settings.parent_path());
      std::ofstream(settings) << "{\"mivo.ui_lang\": \"" << c.stored << "\"}";
    }
    LanguageEnvironment language(c.lang);
    MivoProcess p({"--help"}, home.path, false);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(60), 0) << "the usage asked for is no failure";
    const std::string out = p.Out();
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first);
    EXPECT_EQ(p.Err(), "");
    EXPECT_EQ(std::filesystem::exists(settings.parent_path()), c.stored != nullptr);
  }
}

TEST(ProgramTest, FailureTable) {
  // The usage below is the Chinese one: the program's language when the system names none.
  LanguageEnvironment language("C");
  // A WAV header and no samples.
  TempDir files("mivo-program-files");
  const std::filesystem::path empty = files.path / "empty.wav";
  {
    WavLayout w;
    w.rate = 48000;
    const std::vector<std::uint8_t> header = WavHeader(w, 0);
    std::ofstream(empty, std::ios::binary).write(reinterpret_cast<const char*>(header.data()),
                                                 static_cast<std::streamsize>(header.size()));
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err: a text standard error contains
  };
  const Case cases[] = {
      {{"--help"}, 0, kUsageText, ""},
      {{"-h", "--bogus"}, 0, kUsageText, ""},
      {{"--bogus"}, 2, "", "mivo: unknown argument --bogus (see mivo --help)\n"},
      {{"--frequency"}, 2, "", "mivo: missing value after --frequency (see mivo --help)\n"},
      {{"--iq-rate", "-1"}, 2, "", "mivo: bad value after --iq-rate: -1 (see mivo --help)\n"},
      // An unknown front end ends before any window, as any refused command line does.
      {{"--input-source", "hackrf"}, 2, "",
       "mivo: unknown front end hackrf (this build supports hxr410/airspy/rtlsdr/sdrplay only)"},
      // A recording that cannot be read is said as in the command-line programs and ends in
      // status 2 (with a display its window opens first, saying why: ProgramDisplayTest).
      {{"--iq-file", "/nonexistent/file.wav"}, 2, "", "[iq-file] "},
      {{"--iq-file", empty.string()}, 2, "", "[iq-file] empty.wav: no samples\n"},
      // No display: the window cannot be made.
      {{"--input-source", "airspy", "--mode", "am"}, 1, "", "CreateWindow failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir home("mivo-program");
    MivoProcess p(c.args, home.path, false);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(60), c.code);
    EXPECT_EQ(p.Out(), c.out);
    const std::string err = p.Err();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.err.find("unknown front end") != std::string::npos) {
      EXPECT_EQ(err.find("CreateWindow"), std::string::npos) << err;
    }
    if (c.out == kUsageText) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(ProgramTest, StartUpKeepsTheInstallIdAndSavesTheSettings) {
  TempDir home("mivo-program");
  MivoProcess first({"--input-source", "rtlsdr"}, home.path, false);
  ASSERT_EQ(first.Wait(60), 1);  // no display
  const std::string id = ReadAll(home.path / "data" / "MIVO" / "install_id.txt");
  EXPECT_TRUE(IsValidInstallId(id)) << id;
  // Standard error carries the one error; the start-up steps are in the program's log.
  EXPECT_EQ(first.Err(), "CreateWindow failed\n");
  const std::string log = ReadAll(home.path / "state" / "MIVO" / "mivo.log");
  EXPECT_NE(log.find("[VelmoraReceiverApp] install ID: " + id + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[frontend] using rtlsdr (set on the command line)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CreateWindow failed\n"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(home.path / "config" / "MIVO" / "imgui_settings.json"));
  EXPECT_TRUE(std::filesystem::exists(home.path / "run" / "MIVO_RUNNING"));
  MivoProcess second({}, home.path, false);
  ASSERT_EQ(second.Wait(60), 1);
  EXPECT_EQ(ReadAll(home.path / "data" / "MIVO" / "install_id.txt"), id);
  // Each start begins a new log and keeps the one before: two runs' worth at most.
  EXPECT_EQ(ReadAll(home.path / "state" / "MIVO" / "mivo.log.1"), log);
  EXPECT_EQ(ReadAll(home.path / "state" / "MIVO" / "mivo.log").find("rtlsdr (set on the command line)"),
            std::string::npos);
}

// --verbose puts the diagnostic log on standard error, --log FILE into the file; the program's
// own file is then left alone.
TEST(ProgramTest, VerboseAndLogFileTakeTheDiagnosticLog) {
  TempDir home("mivo-program");
  MivoProcess verbose({"--verbose", "--input-source", "rtlsdr"}, home.path, false);
  ASSERT_EQ(verbose.Wait(60), 1);
  EXPECT_NE(verbose.Err().find("[frontend] using rtlsdr"), std::string::npos) << verbose.Err();
  const std::filesystem::path file = home.path / "own.log";
  MivoProcess logged({"--log", file.string(), "--input-source", "rtlsdr"}, home.path, false);
  ASSERT_EQ(logged.Wait(60), 1);
  EXPECT_EQ(logged.Err(), "CreateWindow failed\n");
  EXPECT_NE(ReadAll(file).find("[frontend] using rtlsdr"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path / "state" / "MIVO" / "mivo.log"));
}

// A log file that cannot be opened (a path through a file) or that takes no line (/dev/full) is
// said once on standard error, whatever else the run says; the run goes on without it.
TEST(ProgramTest, ALogFileThatCannotBeWrittenIsSaidOnce) {
  TempDir home("mivo-program");
  const std::string file = (home.path / "plain").string();
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--log", "/dev/full"}, "mivo: cannot write the log /dev/full: No space left on device\n"},
      {{"--log", "/dev/full", "--verbose"}, "mivo: cannot write the log /dev/full: No space left on device\n"},
      {{"--log", file + "/mivo.log"}, "mivo: cannot write the log " + file + "/mivo.log: Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--input-source", "rtlsdr"});
    MivoProcess p(args, home.path, false);
    ASSERT_EQ(p.Wait(60), 1);  // no display
    const std::string err = p.Err();
    EXPECT_EQ(err.find(c.line), err.rfind(c.line)) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("CreateWindow failed\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
}

}  // namespace
}  // namespace mivo::test
