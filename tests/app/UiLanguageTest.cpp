// The interface language and the window title.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "app/UiLanguage.h"
#include "control/Settings.h"
#include "testkit/TempDir.h"

namespace mivo {
namespace {

// Checks how the interface language is chosen and which texts follow from it. A stored code goes
// through GetUiLanguage, which yields an empty string for anything but the page's codes, and
// InterfaceLanguage then falls back to the system's code and last to Chinese. The last test works
// on the process's own environment variables and puts them back at its end.
TEST(UiLanguageTest, StoredLanguageAndTitle) {
  test::TempDir dir("uilang");
  Settings s((dir.path / "s.json").string());
  for (const char* code : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"}) {
    s.SetString("mivo.ui_lang", code);
    EXPECT_EQ(GetUiLanguage(s), code);
  }
  // Codes match exactly: a region suffix, upper case or a leading space makes the stored value
  // count as none.
  for (const char* bad : {"zh-CN", "ZH", "it", "", " en"}) {
    s.SetString("mivo.ui_lang", bad);
    EXPECT_EQ(GetUiLanguage(s), "") << bad;
  }
  const std::string zh = "Velmora Receiver Free · 岚蔚科技", en = "Velmora Receiver Free · Ardentis Technology";
  // The flag decides only when the code is empty; "zh" with false stays Chinese and "en" with true
  // stays English.
  EXPECT_EQ(WindowTitle("zh", false), zh);
  EXPECT_EQ(WindowTitle("", true), zh);
  EXPECT_EQ(WindowTitle("en", true), en);
  EXPECT_EQ(WindowTitle("", false), en);
}

// One interface language for the page and the window's starting text: the stored one first, else
// the system's, else the page's default (a C locale gives no system language: the page showed
// Chinese while the window said "Starting…"). Every interface language has its own text.
TEST(UiLanguageTest, OneInterfaceLanguageForThePageAndTheStartingText) {
  struct Case {
    const char *stored, *system, *language, *starting;
  } cases[] = {{"zh", "en", "zh", "正在启动…"},
               {"", "de", "de", "Wird gestartet…"},
               {"fr", "zh", "fr", "Démarrage…"},
               {"", "", "zh", "正在启动…"},
               {"it", "", "zh", "正在启动…"},
               {"", "en", "en", "Starting…"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + "/" + c.system);
    EXPECT_EQ(InterfaceLanguage(c.stored, c.system), c.language);
    EXPECT_EQ(StartingText(InterfaceLanguage(c.stored, c.system)), c.starting);
  }
  // Given an unknown code directly, the text falls back to English, whereas InterfaceLanguage
  // turns the same "it" into "zh" first.
  EXPECT_EQ(StartingText("it"), "Starting…");
  // The set drops duplicates, so a language that fell back to the English text would leave 13
  // entries.
  std::set<std::string> texts;
  for (const char* code : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"})
    texts.insert(StartingText(code));
  EXPECT_EQ(texts.size(), 14u);
}

TEST(UiLanguageTest, SystemLanguageFollowsThePosixOrder) {
  const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[4];
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(vars[i]);
    had[i] = v != nullptr;
    // Copied before the unsetenv below, which may invalidate the pointer getenv returned.
    if (had[i]) saved[i] = v;
    unsetenv(vars[i]);
  }
  EXPECT_FALSE(SystemLanguageIsChinese());
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_TRUE(SystemLanguageIsChinese());
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_FALSE(SystemLanguageIsChinese());
  setenv("LANGUAGE", "zh_TW", 1);
  EXPECT_TRUE(SystemLanguageIsChinese());
  EXPECT_EQ(SystemLanguageCode(), "zh");
  // The first non-empty variable settles it: LC_ALL still says en_US, yet the result is empty.
  setenv("LANGUAGE", "it_IT", 1);
  EXPECT_EQ(SystemLanguageCode(), "") << "not one of the page's languages";
  setenv("LANGUAGE", "", 1);
  EXPECT_EQ(SystemLanguageCode(), "en") << "an empty variable is passed over";
  // The checks above are EXPECTs, so a failed one still reaches this restore.
  for (int i = 0; i < 4; ++i) {
    if (had[i])
      setenv(vars[i], saved[i].c_str(), 1);
    else
      unsetenv(vars[i]);
  }
}

}  // namespace
}  // namespace mivo
