#pragma once
// The QSL profile (the listener's details printed on every card, and the card settings) and the
// text rules all card text passes: strict UTF-8 with character and byte limits, forbidden code
// points (controls, bidirectional overrides, private use, noncharacters), Unicode spaces folded
// to one U+0020, the call-sign alphabet, and a lenient clean-up of broadcast texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {
class Settings;
}

namespace mivo::qsl {

struct QslProfile {
  std::string call, name, qth, ant, rx;
  bool qr = true;
  std::string style;  // one of QslStyleNames after loading
  std::string lang;   // card language; empty: follow the interface language
  std::int32_t cardNumber = 0;  // cards saved so far, 0..999999
};

struct QslFieldInfo {
  const char* name;
  const char* key;
  int charLimit;
  int byteLimit;
};
inline constexpr std::array<QslFieldInfo, 5> kQslFields = {{{"call", "mivo.qsl.call", 16, 16},
                                                             {"name", "mivo.qsl.name", 16, 48},
                                                             {"qth", "mivo.qsl.qth", 20, 60},
                                                             {"ant", "mivo.qsl.ant", 20, 60},
                                                             {"rx", "mivo.qsl.rx", 20, 60}}};

inline constexpr std::array<const char*, 11> kQslStyleNames = {"night", "airmail", "certificate", "spectrum",
                                                              "minimal", "guofeng", "cosmos",  "receipt",
                                                              "cyber", "pixel",   "dopamine"};
inline constexpr const char* kDefaultQslStyle = "night";
inline constexpr std::array<const char*, 14> kSupportedLanguageCodes = {"zh", "en", "hi", "ru", "de", "ko", "id",
                                                                       "pt", "fr", "es", "bn", "ja", "ur", "ar"};

// Results of the cleaning rules.
enum : int { kTextOk = 0, kBadUtf8 = 1, kBadChar = 2, kTooLong = 3 };

// The settings the profile is kept in; the program's forwards to Settings.
class QslSettings {
 public:
  virtual ~QslSettings() = default;
  virtual std::string GetString(const char* key, const std::string& def) = 0;
  virtual bool GetBool(const char* key, bool def) = 0;
  virtual std::int32_t GetInt(const char* key, std::int32_t def) = 0;
  virtual void SetString(const char* key, const std::string& v) = 0;
  virtual void SetBool(const char* key, bool v) = 0;
  virtual void SetInt(const char* key, std::int32_t v) = 0;
};

class StoreQslSettings final : public QslSettings {
 public:
  explicit StoreQslSettings(Settings& s) : s_(s) {}
  std::string GetString(const char* key, const std::string& def) override;
  bool GetBool(const char* key, bool def) override;
  std::int32_t GetInt(const char* key, std::int32_t def) override;
  void SetString(const char* key, const std::string& v) override;
  void SetBool(const char* key, bool v) override;
  void SetInt(const char* key, std::int32_t v) override;

 private:
  Settings& s_;
};

bool IsForbiddenCodePoint(char32_t c);
std::string FoldUnicodeSpaces(const std::vector<char32_t>& cps);
int DecodeUtf8Limited(std::string_view raw, int charLimit, int byteLimit, std::string& out);
int ValidateCallSign(std::string_view raw, std::string& out);
std::string SanitizeBroadcastText(std::string_view raw, std::size_t byteLimit);

std::optional<int> QslFieldFromName(std::string_view name);
const std::string& QslProfileField(const QslProfile& p, int id);
int SetQslField(QslProfile& p, int id, std::string_view raw);

// repaired: ids of stored fields that were dropped; langCleared: the stored card language was
// not a supported one.
QslProfile LoadQslProfile(QslSettings& s, std::vector<int>* repaired = nullptr, bool* langCleared = nullptr);
void SaveQslProfile(const QslProfile& p, QslSettings& s);

bool IsQslStyleAllowed(std::string_view style, std::string_view cardLanguage);
bool IsSupportedLanguage(std::string_view code);
std::string PickCardLanguage(std::string_view profileLanguage, std::string_view interfaceLanguage);

}  // namespace mivo::qsl
