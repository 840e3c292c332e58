#pragma once
// Reader for RSCI record files as the reference receiver writes them: each record is a 4-byte
// big-endian length and one AF packet (ETSI TS 102 821: "AF", 4-byte payload length, sequence,
// flags, protocol type) whose payload is a run of TAG items (ETSI TS 102 820: 4-byte name,
// 4-byte length in bits, value). Kept independent of the receiver's own MDI parser so that tests
// can compare against it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace mivo::test {

inline std::uint32_t RsciBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Calls fn(af, length) for every record's AF packet, in file order; stops at a truncated record.
inline void ForEachRsciRecord(const std::filesystem::path& path,
                              const std::function<void(const std::uint8_t*, std::size_t)>& fn) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos + 4 <= d.size()) {
    const std::size_t len = RsciBe32(&d[pos]);
    pos += 4;
    if (pos + len > d.size()) break;
    fn(d.data() + pos, len);
    pos += len;
  }
}

struct RsciTag {
  std::uint32_t bits = 0;
  std::vector<std::uint8_t> value;  // (bits + 7) / 8 bytes

  // The value as one byte per bit, first bit first.
  std::vector<std::uint8_t> Bits() const {
    std::vector<std::uint8_t> out(bits);
    for (std::uint32_t i = 0; i < bits; ++i) out[i] = (value[i / 8] >> (7 - i % 8)) & 1;
    return out;
  }
};

// One record's TAG items by name (a repeated name keeps the last item).
using RsciRecord = std::map<std::string, RsciTag>;

inline std::vector<RsciRecord> ReadRsciRecords(const std::filesystem::path& path) {
  std::vector<RsciRecord> out;
  ForEachRsciRecord(path, [&](const std::uint8_t* af, std::size_t len) {
    if (len < 12) return;
    const std::size_t end = std::min<std::size_t>(10 + std::size_t{RsciBe32(af + 2)}, len);
    RsciRecord rec;
    for (std::size_t q = 10; q + 8 <= end;) {
      const std::uint32_t bits = RsciBe32(af + q + 4);
      const std::size_t bytes = (std::size_t{bits} + 7) / 8;
      if (q + 8 + bytes > end) break;
      RsciTag& t = rec[std::string(reinterpret_cast<const char*>(af + q), 4)];
      t.bits = bits;
      t.value.assign(af + q + 8, af + q + 8 + bytes);
      q += 8 + bytes;
    }
    out.push_back(std::move(rec));
  });
  return out;
}

}  // namespace mivo::test
