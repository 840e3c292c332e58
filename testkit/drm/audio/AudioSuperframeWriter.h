#pragma once
// Test-side writers of DRM audio superframes, written from ETSI ES 201 980's layout (not from
// the splitters they check).
#include <cstdint>
#include <random>
#include <vector>

#include "testkit/codec/aac/er_aac_writer.h"
#include "drm/rx/Crc.h"

namespace drm::test {

using Bytes = std::vector<std::uint8_t>;

// MSB-first bit writer for test-side superframe builders.
struct BitWriter {
  Bytes out;
  std::uint64_t bits = 0;
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

inline Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// An AAC frame of `length` bytes (at least the element's): a silent element in ER syntax, a
// single channel or a channel pair, followed by random filler, and its CRC-8 over the span
// ETSI ES 201 980 defines: the element up to its spectral data.
struct AacTestFrame {
  Bytes bytes;
  std::uint8_t crc = 0;
};
inline AacTestFrame MakeAacFrame(std::mt19937& rng, std::size_t length, int coreRate = 12000, bool pair = false) {
  erw::Channel ch;
  ch.global_gain = 80 + static_cast<int>(rng() % 80);
  erw::Writer w(coreRate);
  const erw::Element e = pair ? w.cpe(erw::Ics{}, 0, {}, ch, ch) : w.sce(erw::Ics{}, ch);
  AacTestFrame f;
  f.bytes = e.bytes;
  const Bytes pad = RandomBytes(rng, length > f.bytes.size() ? length - f.bytes.size() : 0);
  f.bytes.insert(f.bytes.end(), pad.begin(), pad.end());
  rx::Crc crc(rx::CrcKind::Crc8);
  for (int i = 0; i < e.side_info_bits; ++i) crc.pushBit((f.bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1);
  f.crc = static_cast<std::uint8_t>(crc.value());
  return f;
}

// AAC audio superframe as ETSI ES 201 980 lays it out: frame borders (12 bits each, end
// positions modulo 4096 inside the payload), padding to a byte, then per frame its
// higher-protected head and CRC byte, then the rest of every frame. t = 0 means equal protection.
inline Bytes BuildAacSuperframe(const std::vector<Bytes>& frames, std::size_t t, const Bytes& crcs) {
  BitWriter w;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    end += frames[i].size();
    w.put(static_cast<std::uint32_t>(end % 4096), 12);
  }
  if (frames.size() == 10) w.put(0, 4);
  Bytes sf = w.out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    sf.insert(sf.end(), frames[i].begin(), frames[i].begin() + static_cast<long>(t));
    sf.push_back(crcs[i]);
  }
  for (const auto& f : frames) sf.insert(sf.end(), f.begin() + static_cast<long>(t), f.end());
  return sf;
}

}  // namespace drm::test
