/*
 * Turns the page's data URL into bytes, then walks the PNG chunk by chunk and builds a new file
 * from the kept chunks. The two functions are used in that order, and both leave out empty on any
 * error. Chunk framing, order, checksums and the header are checked; the compressed pixel data is
 * not inflated.
 */
#include "app/qsl/QslPng.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace mivo::qsl {

namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The standard alphabet's values (RFC 4648), -1 for every other byte ("=" included).
const std::array<std::int8_t, 256>& SextetTable() {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  return table;
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

int DecodePngDataUrl(std::string_view text, std::vector<std::uint8_t>& out, std::size_t cap) {
  out.clear();
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return 1;
  const std::string_view b64 = text.substr(kPrefix.size());
  const std::size_t n = b64.size();
  // The longest text that can hold cap bytes, tested before memory is reserved. A cap of 4 allows
  // 8 characters, which may decode to 6 bytes, so the exact size is tested again at the end.
  if (n > ((cap + 2) / 3) * 4) return 2;
  if (n == 0 || n % 4 != 0) return 1;
  const auto& t = SextetTable();
  const auto* in = reinterpret_cast<const unsigned char*>(b64.data());
  out.resize(n / 4 * 3);
  std::uint8_t* w = out.data();
  // Every group but the last: four alphabet characters.
  // Three bytes from four sextets; false when one of them is not in the alphabet.
  const auto group = [](std::uint8_t* w, int a, int b, int c, int d) {
    // A -1 keeps the sign bit set through the OR, so one test covers all four.
    if ((a | b | c | d) < 0) return false;
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    w[0] = static_cast<std::uint8_t>(v >> 16);
    w[1] = static_cast<std::uint8_t>(v >> 8);
    w[2] = static_cast<std::uint8_t>(v);
    return true;
  };
  bool ok = true;
  // Stops before the last group, so a "=" earlier in the text is looked up as -1 and refused.
  for (std::size_t i = 0; ok && i + 4 < n; i += 4, w += 3) ok = group(w, t[in[i]], t[in[i + 1]], t[in[i + 2]], t[in[i + 3]]);
  // The last group may end in one or two fill signs, and only there.
  const unsigned char* g = in + n - 4;
  // "TQ==" has fill 2 and leaves one of its three bytes. A "=" followed by another character
  // counts as no fill and fails in the table.
  const int fill = g[3] == '=' ? (g[2] == '=' ? 2 : 1) : 0;
  if (!ok || !group(w, t[g[0]], t[g[1]], fill == 2 ? 0 : t[g[2]], fill >= 1 ? 0 : t[g[3]])) {
    out.clear();
    return 1;
  }
  out.resize(out.size() - static_cast<std::size_t>(fill));
  if (out.size() > cap) {
    out.clear();
    return 2;
  }
  return 0;
}

int ValidateCardPng(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, std::uint32_t width,
                    std::uint32_t height, std::size_t cap) {
  // Clearing first means in and out must be different vectors.
  out.clear();
  if (in.size() > cap) return 2;
  if (in.size() < 8 || std::memcmp(in.data(), kSignature, 8) != 0) return 3;
  // Only positions are noted during the walk; nothing is copied until the whole file has passed.
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // offset, whole chunk size
  std::size_t at = 8;
  int chunks = 0;
  bool iend = false, idat = false, ancillaryAfterIdat = false;
  while (at < in.size()) {
    if (iend) return 8;
    // 12 bytes are the smallest chunk: length, type and CRC around no data.
    if (++chunks > 4096 || in.size() - at < 12) return 4;
    const std::uint32_t len = Be32(&in[at]);
    // Compared by subtraction, which the test above keeps from wrapping, so a huge length cannot
    // overflow an addition.
    if (len >= 0x80000000u || len > in.size() - at - 12) return 4;
    const std::uint8_t* type = &in[at + 4];
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3])) return 4;
    // The CRC covers type and data but not the length field, hence len + 4.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(len + 4));
    if (crc != Be32(&in[at + 8 + len])) return 5;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    const std::uint8_t* data = type + 4;
    if (chunks == 1) {
      // After the size come bit depth 8, colour type 2 (RGB) or 6 (RGBA), and zero for
      // compression, filter and interlace.
      if (name != "IHDR" || len != 13 || Be32(data) != width || Be32(data + 4) != height || data[8] != 8 ||
          (data[9] != 2 && data[9] != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return 6;
      kept.emplace_back(at, len + 12);
    } else if (name == "IHDR") {
      return 7;
    } else if (name == "IDAT") {
      // IDAT chunks must follow one another without a break.
      if (ancillaryAfterIdat) return 7;
      idat = true;
      kept.emplace_back(at, len + 12);
    } else if (name == "IEND") {
      if (len != 0 || !idat) return 7;
      iend = true;
      kept.emplace_back(at, len + 12);
    } else if ((type[0] & 0x20) == 0) {
      // A clear 0x20 bit is an upper-case first letter, PNG's mark for a critical chunk: "P" is
      // 0x50, "t" is 0x74.
      return 7;  // critical and unknown to a card (PLTE included)
    } else if (idat) {
      ancillaryAfterIdat = true;
    }
    at += len + 12;
  }
  if (!iend) return 7;
  out.assign(kSignature, kSignature + 8);
  // Chunks are copied whole, so their CRCs still match.
  for (const auto& [offset, size] : kept) out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(offset), in.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return 0;
}

}  // namespace mivo::qsl
