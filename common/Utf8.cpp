#include "common/Utf8.h"

#include <unicode/uchar.h>

namespace mivo {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void PutHex(std::string& out, std::uint32_t v, int digits, const char* hex) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 15]);
}

// A hidden character as JSON writes it: \uXXXX, a surrogate pair above U+FFFF.
void PutJsonEscape(std::string& out, char32_t c) {
  if (c > 0xFFFF) {
    const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
    PutJsonEscape(out, static_cast<char32_t>(0xD800 + (v >> 10)));
    PutJsonEscape(out, static_cast<char32_t>(0xDC00 + (v & 0x3FF)));
    return;
  }
  out += "\\u";
  PutHex(out, static_cast<std::uint32_t>(c), 4, kHex);
}

// A hidden character as a log line shows it.
void PutTextEscape(std::string& out, char32_t c) {
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    out += "\\x";
    PutHex(out, v, 2, kHexUpper);
  } else if (v <= 0xFFFF) {
    out += "\\u";
    PutHex(out, v, 4, kHexUpper);
  } else {
    out += "\\U";
    PutHex(out, v, 8, kHexUpper);
  }
}

// One ASCII byte, escaped as asked.
void PutAscii(std::string& out, std::uint8_t b, Utf8Escape escape) {
  if (escape == Utf8Escape::kJson) {
    switch (b) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default:
        if (b < 0x20 || b == 0x7F) {
          PutJsonEscape(out, b);
          return;
        }
    }
  } else if (escape == Utf8Escape::kText && (b < 0x20 || b == 0x7F)) {
    PutTextEscape(out, b);
    return;
  }
  out.push_back(static_cast<char>(b));
}

}  // namespace

bool IsHiddenCharacter(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0 || c > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

Utf8Char DecodeUtf8(std::string_view s) {
  const auto b = static_cast<std::uint8_t>(s[0]);
  if (b < 0x80) return {b, 1, true};
  // Lead byte: sequence length and the allowed range of the second byte (Unicode table 3-7).
  int len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    code = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    code = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  if (len == 0) return {0xFFFD, 1, false};
  std::size_t j = 1;
  for (int k = 1; k < len; ++k, ++j) {
    const std::uint8_t lower = k == 1 ? lo : 0x80;
    const std::uint8_t upper = k == 1 ? hi : 0xBF;
    if (j >= s.size()) return {0xFFFD, j, false};
    const auto c = static_cast<std::uint8_t>(s[j]);
    if (c < lower || c > upper) return {0xFFFD, j, false};  // the lead byte plus valid continuations
    code = code << 6 | (c & 0x3Fu);
  }
  return {code, static_cast<std::size_t>(len), true};
}

std::string SanitizeUtf8(std::span<const std::uint8_t> in, Utf8Escape escape) {
  std::string out;
  SanitizeUtf8(in, escape, out);
  return out;
}

void SanitizeUtf8(std::span<const std::uint8_t> in, Utf8Escape escape, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.clear();
  out.reserve(in.size());
  const std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      PutAscii(out, b, escape);
      ++i;
      continue;
    }
    const Utf8Char c = DecodeUtf8(s.substr(i));
    if (!c.valid) {
      out += kReplacement;
    } else if (escape != Utf8Escape::kNone && IsHiddenCharacter(c.code)) {
      if (escape == Utf8Escape::kJson)
        PutJsonEscape(out, c.code);
      else
        PutTextEscape(out, c.code);
    } else {
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
}

std::string SanitizeUtf8(std::string_view text, Utf8Escape escape) {
  return SanitizeUtf8(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), escape);
}

std::string PrintableText(std::string_view raw) { return SanitizeUtf8(raw, Utf8Escape::kText); }

std::string EscapeHiddenInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    const auto b = static_cast<std::uint8_t>(json[i]);
    if (b < 0x80) {
      // Below U+0020 the writer escaped what was in a string; the rest is the layout's whitespace.
      if (b == 0x7F)
        PutJsonEscape(out, b);
      else
        out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Char c = DecodeUtf8(json.substr(i));
    if (c.valid && IsHiddenCharacter(c.code))
      PutJsonEscape(out, c.code);
    else
      out.append(json.substr(i, c.length));
    i += c.length;
  }
  return out;
}

}  // namespace mivo
