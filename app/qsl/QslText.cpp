/*
 * Cleans text for the card and loads, stores and edits the listener's profile. Two paths share the
 * decoder, the forbidden list and the space folding: listener fields are refused whole on the
 * first fault, while broadcast text loses just its bad parts. Stored fields pass the same rules as
 * edits, so a loaded profile holds only values an edit could have produced. The style and language
 * choices at the end decide what a card may look like.
 */
#include "app/qsl/QslText.h"

#include <algorithm>

#include "control/Settings.h"

namespace mivo::qsl {

namespace {

// Tabs and line breaks are absent: the strict path refuses them as controls, and
// SanitizeBroadcastText turns them into spaces beforehand.
bool IsSpace(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Expects a valid code point, as DecodeOne delivers; U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One strictly decoded code point at s[i]; its length in n, or nothing for an invalid sequence.
std::optional<char32_t> DecodeOne(std::string_view s, std::size_t i, std::size_t& n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    n = 1;
    return b;
  }
  char32_t c = 0, min = 0;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if (t < 0x80 || t > 0xBF) return std::nullopt;
    c = (c << 6) | (t & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values past
  // U+10FFFF are refused too.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return c;
}

// Counts the bytes that are not continuation bytes, which is right only for text already known to
// be valid UTF-8.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// One mapping for const and mutable profiles. The ids must keep the order of kQslFields, and an id
// outside 0 to 3 lands on rx, so ranges are checked by the callers that need it.
template <typename Profile>
auto& FieldRef(Profile& p, int id) {
  switch (id) {
    case 0: return p.call;
    case 1: return p.name;
    case 2: return p.qth;
    case 3: return p.ant;
    default: return p.rx;
  }
}

int CleanField(int id, std::string_view raw, std::string& out) {
  if (id == 0) return ValidateCallSign(raw, out);
  const QslFieldInfo& f = kQslFields[static_cast<std::size_t>(id)];
  return DecodeUtf8Limited(raw, f.charLimit, f.byteLimit, out);
}

}  // namespace

std::string StoreQslSettings::GetString(const char* key, const std::string& def) { return s_.GetString(key, def); }
bool StoreQslSettings::GetBool(const char* key, bool def) { return s_.GetBool(key, def); }
std::int32_t StoreQslSettings::GetInt(const char* key, std::int32_t def) { return s_.GetInt(key, def); }
void StoreQslSettings::SetString(const char* key, const std::string& v) { s_.SetString(key, v); }
void StoreQslSettings::SetBool(const char* key, bool v) { s_.SetBool(key, v); }
void StoreQslSettings::SetInt(const char* key, std::int32_t v) { s_.SetInt(key, v); }

// The joiners U+200C and U+200D pass, since some scripts and emoji sequences depend on them.
bool IsForbiddenCodePoint(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F && c != 0x2065) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xFDD0 && c <= 0xFDEF) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  // The last two code points of every plane are noncharacters, such as U+1FFFE.
  if ((c & 0xFFFF) == 0xFFFE || (c & 0xFFFF) == 0xFFFF) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return c >= 0xF0000 && c <= 0x10FFFF;
}

std::string FoldUnicodeSpaces(const std::vector<char32_t>& cps) {
  std::string out;
  // A space is written only once a later character follows. Leading and trailing spaces therefore
  // vanish and runs shrink to one: "  a   b " gives "a b".
  bool pending = false;
  for (char32_t c : cps) {
    if (IsSpace(c)) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    AppendUtf8(out, c);
  }
  return out;
}

// out changes only on success, and empty input is a valid way to clear a field.
int DecodeUtf8Limited(std::string_view raw, int charLimit, int byteLimit, std::string& out) {
  if (raw.empty()) {
    out.clear();
    return kTextOk;
  }
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = 0;
    const auto c = DecodeOne(raw, i, n);
    if (!c) return kBadUtf8;
    if (IsForbiddenCodePoint(*c)) return kBadChar;
    cps.push_back(*c);
    i += n;
  }
  std::string candidate = FoldUnicodeSpaces(cps);
  // Limits apply after folding, so surplus spaces cost nothing. Both are needed: with 20
  // characters and 60 bytes, 20 three-byte characters just fit, but 16 four-byte ones take 64
  // bytes and fail.
  if (CodePoints(candidate) > static_cast<std::size_t>(charLimit) || candidate.size() > static_cast<std::size_t>(byteLimit))
    return kTooLong;
  out = std::move(candidate);
  return kTextOk;
}

int ValidateCallSign(std::string_view raw, std::string& out) {
  std::string candidate;
  // The wide limits let the alphabet test come before the real limit of 16: a 20-character text
  // with a space inside reports kBadChar, not kTooLong.
  if (const int r = DecodeUtf8Limited(raw, 1024, 4096, candidate); r != kTextOk) return r;
  for (char& ch : candidate) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' ||
                    ch == '/' || ch == '_' || ch == '.';
    if (!ok) return kBadChar;
    // Stored in upper case, so " ab1/p " becomes "AB1/P".
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (candidate.size() > 16) return kTooLong;
  out = std::move(candidate);
  return kTextOk;
}

std::string SanitizeBroadcastText(std::string_view raw, std::size_t byteLimit) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = 0;
    const auto c = DecodeOne(raw, i, n);
    if (!c) {
      ++i;  // a damaged byte goes alone; the rest of the text stays
      continue;
    }
    i += n;
    // These would be dropped as forbidden below and join two words; as spaces they keep "a" and
    // "b" apart.
    if ((*c >= 0x09 && *c <= 0x0D) || *c == 0x85 || *c == 0x2028 || *c == 0x2029) {
      cps.push_back(0x20);
    } else if (!IsForbiddenCodePoint(*c)) {
      cps.push_back(*c);
    }
  }
  std::string out = FoldUnicodeSpaces(cps);
  if (out.size() > byteLimit) {
    // Moves back to the start of a character. With a limit of 4, "ab" plus a three-byte character
    // is cut at 2, leaving "ab" rather than a broken sequence.
    std::size_t cut = byteLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::optional<int> QslFieldFromName(std::string_view name) {
  for (std::size_t i = 0; i < kQslFields.size(); ++i)
    if (name == kQslFields[i].name) return static_cast<int>(i);
  return std::nullopt;
}

const std::string& QslProfileField(const QslProfile& p, int id) { return FieldRef(p, id); }

// The profile is touched only when the cleaned text is accepted; the result code tells the caller
// which rule failed.
int SetQslField(QslProfile& p, int id, std::string_view raw) {
  if (id < 0 || id > 4) return kBadChar;
  std::string clean;
  const int r = CleanField(id, raw, clean);
  if (r == kTextOk) FieldRef(p, id) = std::move(clean);
  return r;
}

QslProfile LoadQslProfile(QslSettings& s, std::vector<int>* repaired, bool* langCleared) {
  QslProfile p;
  for (int id = 0; id < 5; ++id) {
    const std::string raw = s.GetString(kQslFields[static_cast<std::size_t>(id)].key, "");
    if (raw.empty()) continue;
    std::string clean;
    // A stored value must already be in its clean form. "ab1c" would clean to "AB1C", so it is
    // dropped and reported, not corrected.
    if (CleanField(id, raw, clean) == kTextOk && clean == raw) {
      FieldRef(p, id) = raw;
    } else if (repaired) {
      repaired->push_back(id);
    }
  }
  p.qr = s.GetBool("mivo.qsl.qr", true);
  p.style = s.GetString("mivo.qsl.style", "");
  // Only the name is checked here, not the card language, so "guofeng" survives loading under
  // another language.
  if (std::find_if(kQslStyleNames.begin(), kQslStyleNames.end(), [&](const char* n) { return p.style == n; }) ==
      kQslStyleNames.end())
    p.style = kDefaultQslStyle;
  p.lang = s.GetString("mivo.qsl.lang", "");
  if (!p.lang.empty() && !IsSupportedLanguage(p.lang)) {
    // An empty language makes the card follow the interface language.
    p.lang.clear();
    if (langCleared) *langCleared = true;
  }
  p.cardNumber = s.GetInt("mivo.qsl.card_no", 0);
  // A count outside the range starts again from 0.
  if (p.cardNumber < 0 || p.cardNumber > 999999) p.cardNumber = 0;
  return p;
}

// Writes every key LoadQslProfile reads; saving the settings themselves is left to the caller.
void SaveQslProfile(const QslProfile& p, QslSettings& s) {
  for (int id = 0; id < 5; ++id) s.SetString(kQslFields[static_cast<std::size_t>(id)].key, QslProfileField(p, id));
  s.SetBool("mivo.qsl.qr", p.qr);
  s.SetString("mivo.qsl.style", p.style);
  s.SetInt("mivo.qsl.card_no", p.cardNumber);
  s.SetString("mivo.qsl.lang", p.lang);
}

bool IsQslStyleAllowed(std::string_view style, std::string_view cardLanguage) {
  if (style == "guofeng" && cardLanguage != "zh") return false;
  return std::find_if(kQslStyleNames.begin(), kQslStyleNames.end(), [&](const char* n) { return style == n; }) !=
         kQslStyleNames.end();
}

bool IsSupportedLanguage(std::string_view code) {
  return std::find_if(kSupportedLanguageCodes.begin(), kSupportedLanguageCodes.end(),
                      [&](const char* c) { return code == c; }) != kSupportedLanguageCodes.end();
}

// The listener's choice wins, then the interface language, then "zh". An empty or unknown code
// simply falls through to the next.
std::string PickCardLanguage(std::string_view profileLanguage, std::string_view interfaceLanguage) {
  if (IsSupportedLanguage(profileLanguage)) return std::string(profileLanguage);
  if (IsSupportedLanguage(interfaceLanguage)) return std::string(interfaceLanguage);
  return "zh";
}

}  // namespace mivo::qsl
