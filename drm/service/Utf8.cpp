#include "drm/service/Utf8.h"

namespace drm {

namespace {

// One ASCII byte, escaped for JSON when asked.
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
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
          return;
        }
    }
  }
  out.push_back(static_cast<char>(b));
}

}  // namespace

std::string SanitizeUtf8(std::span<const std::uint8_t> in, Utf8Escape escape) {
  std::string out;
  SanitizeUtf8(in, escape, out);
  return out;
}

void SanitizeUtf8(std::span<const std::uint8_t> in, Utf8Escape escape, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      PutAscii(out, b, escape);
      ++i;
      continue;
    }
    // Lead byte: sequence length and the allowed range of the second byte (Unicode table 3-7).
    int len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const std::uint8_t lower = k == 1 ? lo : 0x80;
      const std::uint8_t upper = k == 1 ? hi : 0xBF;
      if (j >= in.size() || in[j] < lower || in[j] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(in.data() + i), static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    } else {
      out += kReplacement;  // the maximal invalid subpart: lead byte plus valid continuations
      i = j;
    }
  }
}

std::string SanitizeUtf8(std::string_view text, Utf8Escape escape) {
  return SanitizeUtf8(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), escape);
}

}  // namespace drm
