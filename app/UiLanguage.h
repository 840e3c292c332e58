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

// The stored "mivo.ui_lang" of the settings file at `settingsPath` when it is a supported code,
// else empty; read only (no folder made, a broken file left as it is), for a program that ends
// before it loads its settings ("--help").
std::string StoredUiLanguage(const std::string& settingsPath);

// The system's message language is Chinese: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG
// that is set (POSIX order) begins with "zh".
bool SystemLanguageIsChinese();

// The window title: Chinese for "zh", or for no stored language on a Chinese system.
std::string WindowTitle(const std::string& uiLanguage, bool systemChinese);

// The system's message language as an interface code: the first two letters of the first of
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set, when they are a supported code; else empty.
std::string SystemLanguageCode();

// The interface language of this start, one decision for the page and the window: the stored
// one (GetUiLanguage), else the system's (SystemLanguageCode), else the page's own default,
// Chinese. The page is given it as its engine's language (WebHostConfig::language), so that it
// shows what the window's starting text says; a language the listener chose on the page is
// stored on its "hello" and wins from the next start on.
std::string InterfaceLanguage(const std::string& uiLanguage, const std::string& systemLanguage);

// What the window says while the page is on its way ("Starting…"), in that language (English for
// a code that is none of the 14).
std::string StartingText(const std::string& interfaceLanguage);

}  // namespace mivo
