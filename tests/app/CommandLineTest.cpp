// The command line and the last-mode rule: the option table, its failures and their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "control/Settings.h"
#include "testkit/TempDir.h"

namespace mivo {
namespace {

struct Parsed {
  bool ok = false;
  ShellState shell;
  std::string out, err;
};

Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "mivo");
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.ok = ParseCommandLine(static_cast<int>(args.size()), args.data(), p.shell);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLineTest, OptionsFillTheRecord) {
  const auto p = Parse({"--input-source", "rtlsdr", "--mode", "am", "--frequency", "1008.5", "--audio", "--no-log",
                        "--autostart", "--iq-file", "x.iq.au", "--iq-rate", "12001"});
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.shell.launch.input_source, "rtlsdr");
  EXPECT_TRUE(p.shell.FrontendGivenOnCommandLine);
  EXPECT_EQ(p.shell.launch.mode, ReceptionMode::kAm);
  EXPECT_TRUE(p.shell.launch.mode_given);
  EXPECT_EQ(p.shell.launch.frequency_khz, 1008.5);
  EXPECT_TRUE(p.shell.launch.frequency_given);
  EXPECT_TRUE(p.shell.launch.audio);
  EXPECT_TRUE(p.shell.launch.autostart);
  EXPECT_EQ(p.shell.iq_file.path, "x.iq.au");
  EXPECT_EQ(p.shell.iq_file.rate_hz, 12001.0);
  EXPECT_EQ(p.out + p.err, "");
}

TEST(CommandLineTest, DefaultsAndOverwrites) {
  const auto none = Parse({});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.shell.launch.input_source, "auto");
  EXPECT_EQ(none.shell.launch.mode, ReceptionMode::kDrm30);
  EXPECT_EQ(none.shell.launch.frequency_khz, 9630.0);
  EXPECT_FALSE(none.shell.FrontendGivenOnCommandLine || none.shell.launch.mode_given ||
               none.shell.launch.frequency_given || none.shell.launch.autostart);
  // A later occurrence wins; a mode text that names none of ours is taken as DRM30, said once,
  // and does not end the program (the front-end manager fits the mode to the front end).
  const auto twice = Parse({"--mode", "fm", "--mode", "cdr", "--frequency", "1", "--frequency", "6095"});
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(twice.shell.launch.mode, ReceptionMode::kDrm30);
  EXPECT_TRUE(twice.shell.launch.mode_given);
  EXPECT_EQ(twice.err, "[mode] unknown mode cdr, drm30 taken (drm30, drm+, am or fm)\n");
  EXPECT_EQ(twice.shell.launch.frequency_khz, 6095.0);
}

TEST(CommandLineTest, FrequencyReadsLikeTheCConversionButNeverNonFinite) {
  struct Case {
    const char* text;
    double khz;
  };
  for (const Case c : {Case{"9630", 9630.0}, Case{" 15110.5kHz", 15110.5}, Case{"abc", 0.0}, Case{"", 0.0},
                       Case{"-5", -5.0}, Case{"1e3", 1000.0}, Case{"inf", 0.0}, Case{"-INFINITY", 0.0},
                       Case{"nan", 0.0}, Case{"1e999", 0.0}}) {
    SCOPED_TRACE(c.text);
    const auto p = Parse({"--frequency", c.text});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.shell.launch.frequency_khz, c.khz);
    EXPECT_TRUE(p.shell.launch.frequency_given);
  }
}

TEST(CommandLineTest, FailuresEndWithTheirMessage) {
  struct Case {
    std::vector<const char*> args;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"--help"}, kUsageText, ""},
      {{"-h"}, kUsageText, ""},
      // Arguments after --help are not examined.
      {{"--mode", "am", "--help", "--bogus"}, kUsageText, ""},
      {{"--bogus"}, "", "mivo: unknown argument --bogus (see mivo --help)\n"},
      {{"--Mode", "am"}, "", "mivo: unknown argument --Mode (see mivo --help)\n"},
      {{"--mode=am"}, "", "mivo: unknown argument --mode=am (see mivo --help)\n"},
      {{"--freq", "9630"}, "", "mivo: unknown argument --freq (see mivo --help)\n"},
      {{"extra"}, "", "mivo: unknown argument extra (see mivo --help)\n"},
      {{"--frequency"}, "", "mivo: missing value after --frequency (see mivo --help)\n"},
      {{"--mode", "am", "--input-source"}, "", "mivo: missing value after --input-source (see mivo --help)\n"},
      {{"--mode"}, "", "mivo: missing value after --mode (see mivo --help)\n"},
      {{"--iq-file"}, "", "mivo: missing value after --iq-file (see mivo --help)\n"},
      {{"--iq-rate", "fast"}, "", "mivo: bad value after --iq-rate: fast (see mivo --help)\n"},
      {{"--iq-rate", "0"}, "", "mivo: bad value after --iq-rate: 0 (see mivo --help)\n"},
      {{"--iq-rate", "nan"}, "", "mivo: bad value after --iq-rate: nan (see mivo --help)\n"},
      {{"--input-source", "hackrf"}, "",
       "mivo: unknown front end hackrf (this build supports hxr410/airspy/rtlsdr/sdrplay only) (see mivo --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto p = Parse(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

// The usage names every option the parser takes: each option of the table is accepted (with a
// value where it takes one) and appears in the usage as a word of its own.
TEST(CommandLineTest, UsageListsEveryOption) {
  const std::string u = kUsageText;
  EXPECT_EQ(u.substr(0, u.find('\n')), "VelmoraReceiverApp \xE2\x80\x94 HXR-400 免费版接收机 (WebView2)");
  EXPECT_EQ(u.back(), '\n');
  struct Option {
    const char* name;
    const char* value;  // null: takes none
  };
  for (const Option& o : {Option{"--input-source", "rtlsdr"}, Option{"--mode", "am"}, Option{"--frequency", "6095"},
                          Option{"--iq-file", "x.wav"}, Option{"--iq-rate", "48000"}, Option{"--audio", nullptr},
                          Option{"--autostart", nullptr}, Option{"--verbose", nullptr}, Option{"--log", "x.log"},
                          Option{"--no-log", nullptr}}) {
    SCOPED_TRACE(o.name);
    std::vector<const char*> args{o.name};
    if (o.value != nullptr) args.push_back(o.value);
    EXPECT_TRUE(Parse(args).ok);
    const std::string word = std::string(" ") + o.name + " ";
    EXPECT_NE(u.find(word), std::string::npos);
  }
  EXPECT_NE(u.find(" --help "), std::string::npos);
  EXPECT_NE(u.find(" -h,"), std::string::npos);
}

// The usage in each of the page's 14 languages: the same options in the same lines, the words
// translated (no Chinese left but in Chinese and Japanese), Chinese as the program always printed
// it; a code that is none of them gets that one. "--help" prints the language it is given.
TEST(CommandLineTest, UsageIsInThePagesLanguage) {
  EXPECT_EQ(UsageText("zh"), kUsageText);
  EXPECT_EQ(UsageText("xx"), kUsageText);
  EXPECT_EQ(UsageText(""), kUsageText);
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  // What each line starts with, in every language: the options in their columns.
  const char* const starts[] = {"VelmoraReceiverApp \xE2\x80\x94 ",
                                "  --input-source <hxr410|airspy|rtlsdr|sdrplay>   ",
                                "  --mode <drm30|drm+|am|fm>   --frequency <kHz>",
                                "  --iq-file <file>      ",
                                "                        - ",
                                "  --iq-rate <Hz>        ",
                                "  --audio               ",
                                "  --autostart           ",
                                "  --verbose             ",
                                "  --log <file>          ",
                                "  --no-log              ",
                                "  -h, --help            "};
  for (const char* code : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"}) {
    SCOPED_TRACE(code);
    const std::string u = UsageText(code);
    EXPECT_EQ(u.back(), '\n');
    const std::vector<std::string> got = lines(u);
    ASSERT_EQ(got.size(), std::size(starts));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(starts[i], 0), 0u) << got[i];
    EXPECT_EQ(got[2], starts[2]);
    const std::string lang = code;
    if (lang == "zh" || lang == "ja") continue;
    EXPECT_NE(u, kUsageText);
    for (const char* han : {"录音", "缺省", "接收", "诊断", "显示"}) EXPECT_EQ(u.find(han), std::string::npos) << han;
  }
  EXPECT_EQ(lines(UsageText("en"))[0], "VelmoraReceiverApp \xE2\x80\x94 HXR-400 Free receiver (WebView2)");
  EXPECT_EQ(lines(UsageText("de"))[6], "  --audio               Ausgabe auf das Standard-Audiogerät");
  std::vector<const char*> args{"mivo", "--help"};
  ShellState shell;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ParseCommandLine(static_cast<int>(args.size()), args.data(), shell, [] { return std::string("fr"); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), UsageText("fr"));
}

TEST(CommandLineTest, LastModeAndFrequencyOnlyWhenNeitherWasGiven) {
  test::TempDir dir("lastmode");
  struct Case {
    const char* stored_mode;
    double stored_khz;
    std::vector<const char*> args;
    const char* mode;
    double khz;
  };
  const Case cases[] = {
      {"am", 1008.0, {}, "am", 1008.0},
      {"drm+", 95000.0, {}, "drm+", 95000.0},
      {"fm", 98.5e3, {"--audio"}, "fm", 98.5e3},
      {"cdr", 1008.0, {}, "drm30", 9630.0},   // not a mode of ours
      {"am", 0.0, {}, "drm30", 9630.0},       // no frequency
      {"AM", 1008.0, {}, "drm30", 9630.0},    // case-sensitive
      {"", 1008.0, {}, "drm30", 9630.0},
      {"fm", 98.5e3, {"--mode", "am"}, "am", 9630.0},          // the stored frequency is not used either
      {"fm", 98.5e3, {"--frequency", "6095"}, "drm30", 6095.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored_mode) + " " + std::to_string(c.stored_khz));
    Settings settings((dir.path / "s.json").string());
    settings.SetString("mivo.last_mode", c.stored_mode);
    settings.SetDouble("mivo.last_khz", c.stored_khz);
    auto p = Parse(c.args);
    ASSERT_TRUE(p.ok);
    ApplyLastModeAndFrequency(p.shell.launch, settings);
    EXPECT_EQ(pipeline::ReceptionModeText(p.shell.launch.mode), c.mode);
    EXPECT_EQ(p.shell.launch.frequency_khz, c.khz);
  }
}

}  // namespace
}  // namespace mivo
