/*
 * Turns the stored setting and the locale variables into an interface code, and that code into the
 * window's title and starting text. The readers give an empty string for a code
 * IsSupportedLanguage rejects, so empty means "no choice" and InterfaceLanguage can fall through
 * to its next source. Nothing is cached here: a changed setting or variable shows at the next
 * call.
 */
#include "app/UiLanguage.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/RegularFile.h"
#include "control/Settings.h"

namespace mivo {

bool IsSupportedLanguage(std::string_view code) {
  // A code added here also needs a row in kStarting, or its starting text falls back to English.
  for (const char* c : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"})
    if (code == c) return true;
  return false;
}

std::string GetUiLanguage(const Settings& settings) {
  std::string lang = settings.GetString("mivo.ui_lang", "");
  return IsSupportedLanguage(lang) ? lang : std::string();
}

std::string StoredUiLanguage(const std::string& settingsPath) {
  const RegularFileRead file = ReadRegularFile(settingsPath, Settings::kMaxFileBytes);
  if (!file.ok()) return {};
  // The store is flat: what is nested deeper than the settings' own cap is dropped unbuilt.
  const nlohmann::json parsed = nlohmann::json::parse(
      file.bytes, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth < Settings::kMaxDepth; },
      false, false);
  // The parse throws nothing: broken text arrives as a discarded value, which is no object and so
  // ends here.
  if (!parsed.is_object()) return {};
  const auto it = parsed.find("mivo.ui_lang");
  if (it == parsed.end() || !it->is_string()) return {};
  const std::string code = it->get<std::string>();
  return IsSupportedLanguage(code) ? code : std::string();
}

bool SystemLanguageIsChinese() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first non-empty variable decides alone: LANGUAGE=de with LANG=zh_CN gives false.
    if (v != nullptr && *v != '\0') return std::string_view(v).substr(0, 2) == "zh";
  }
  return false;
}

std::string WindowTitle(const std::string& uiLanguage, bool systemChinese) {
  if (uiLanguage == "zh" || (uiLanguage.empty() && systemChinese)) return "Velmora Receiver Free · 岚蔚科技";
  return "Velmora Receiver Free · Ardentis Technology";
}

std::string SystemLanguageCode() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    // "pt_BR.UTF-8" gives "pt". A one-letter "C" is shorter than the cut, which substr allows; it
    // is unsupported, so the result is empty and later variables are not tried.
    const std::string code(std::string_view(v).substr(0, 2));
    return IsSupportedLanguage(code) ? code : std::string();
  }
  return {};
}

std::string InterfaceLanguage(const std::string& uiLanguage, const std::string& systemLanguage) {
  // Both arguments are checked again, so an unsupported code is passed over just like an empty
  // one.
  if (IsSupportedLanguage(uiLanguage)) return uiLanguage;
  if (IsSupportedLanguage(systemLanguage)) return systemLanguage;
  return "zh";
}

std::string StartingText(const std::string& interfaceLanguage) {
  static constexpr std::pair<std::string_view, std::string_view> kStarting[] = {
      {"zh", "正在启动…"},          {"en", "Starting…"},        {"hi", "शुरू हो रहा है…"},
      {"ru", "Запуск…"},            {"de", "Wird gestartet…"},  {"ko", "시작하는 중…"},
      {"id", "Memulai…"},           {"pt", "A iniciar…"},       {"fr", "Démarrage…"},
      {"es", "Iniciando…"},         {"bn", "শুরু হচ্ছে…"},        {"ja", "起動しています…"},
      {"ur", "شروع ہو رہا ہے…"},    {"ar", "جارٍ البدء…"}};
  for (const auto& [c, text] : kStarting)
    if (c == interfaceLanguage) return std::string(text);
  return "Starting…";
}

}  // namespace mivo
