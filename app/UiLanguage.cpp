#include "app/UiLanguage.h"

#include <cstdlib>

#include "control/Settings.h"

namespace mivo {

bool IsSupportedLanguage(std::string_view code) {
  for (const char* c : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"})
    if (code == c) return true;
  return false;
}

std::string GetUiLanguage(const Settings& settings) {
  std::string lang = settings.GetString("mivo.ui_lang", "");
  return IsSupportedLanguage(lang) ? lang : std::string();
}

bool SystemLanguageIsChinese() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return std::string_view(v).substr(0, 2) == "zh";
  }
  return false;
}

std::string WindowTitle(const std::string& uiLanguage, bool systemChinese) {
  if (uiLanguage == "zh" || (uiLanguage.empty() && systemChinese)) return "Velmora Receiver Free · 岚蔚科技";
  return "Velmora Receiver Free · Ardentis Technology";
}

}  // namespace mivo
