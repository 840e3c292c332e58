#pragma once
// The interface language the native side uses: the window title and the usage report.
#include <string>
#include <string_view>

namespace mivo {

class Settings;

// One of the 14 interface codes "zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn",
// "ja", "ur", "ar" (exact, case-sensitive).
bool IsSupportedLanguage(std::string_view code);

// The stored "mivo.ui_lang" when it is a supported code, else empty (follow the system).
std::string GetUiLanguage(const Settings& settings);

// The system's message language is Chinese: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG
// that is set (POSIX order) begins with "zh".
bool SystemLanguageIsChinese();

// The window title: Chinese for "zh", or for no stored language on a Chinese system.
std::string WindowTitle(const std::string& uiLanguage, bool systemChinese);

// The system's message language as an interface code: the first two letters of the first of
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set, when they are a supported code; else empty.
std::string SystemLanguageCode();

// What the window says while the page is on its way ("Starting…"), in the interface language:
// the stored one, else the system's, else English.
std::string StartingText(const std::string& uiLanguage, const std::string& systemLanguage);

}  // namespace mivo
