#pragma once
// Test-side writer of DRM xHE-AAC audio super frames (ETSI ES 201 980, xHE-AAC audio super
// framing), written from the layout and owing nothing to the splitter it checks: a header byte
// with the border count, its CRC-8, the payload (a continuous run of access units, each ending in
// its CRC-16, which run on from one super frame into the next) and the border directory at the
// end, first border in the last two bytes, each a 12-bit border and a 4-bit repeat of the count.
// A border that falls in the last two bytes of a payload may be signalled in the next super
// frame instead (4095 or 4094: one or two bytes before its payload, or 0), as when the directory
// would otherwise need one descriptor more than its shrunken payload leaves room for.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace drm_usac_sf {

using Bytes = std::vector<uint8_t>;

// The DRM CRCs: register preset to ones, bits in most significant first, result complemented.
inline uint32_t Crc(const uint8_t* p, size_t n, int width, uint32_t poly) {
  const uint32_t top = 1u << (width - 1);
  const uint32_t mask = (top << 1) - 1;
  uint32_t reg = mask;
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      const uint32_t in = (p[i] >> b) & 1u;
      const uint32_t fb = ((reg & top) != 0 ? 1u : 0u) ^ in;
      reg = (reg << 1) & mask;
      if (fb != 0) reg ^= poly;
    }
  return ~reg & mask;
}
inline uint8_t Crc8(const uint8_t* p, size_t n) { return static_cast<uint8_t>(Crc(p, n, 8, 0x1D)); }      // x^8+x^4+x^3+x^2+1
inline uint16_t Crc16(const uint8_t* p, size_t n) { return static_cast<uint16_t>(Crc(p, n, 16, 0x1021)); }  // x^16+x^12+x^5+1

// An access unit as carried: the unit's bytes, then their CRC-16, most significant byte first.
inline Bytes WithCrc(Bytes unit) {
  const uint16_t c = Crc16(unit.data(), unit.size());
  unit.push_back(static_cast<uint8_t>(c >> 8));
  unit.push_back(static_cast<uint8_t>(c & 0xFF));
  return unit;
}

// Units padded (random filler before the CRC) so that the stream keeps a fixed rate of
// bytes_per_unit on average, as an encoder fills its channel: unit k ends at or after
// (k + 1) x bytes_per_unit. A unit longer than its share keeps its length.
inline std::vector<Bytes> PadToRate(const std::vector<Bytes>& units, double bytes_per_unit, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  int64_t end = 0;
  for (size_t k = 0; k < units.size(); ++k) {
    Bytes u = units[k];
    const auto target = static_cast<int64_t>(static_cast<double>(k + 1) * bytes_per_unit);
    while (end + static_cast<int64_t>(u.size()) + 2 < target) u.push_back(static_cast<uint8_t>(rng()));
    out.push_back(WithCrc(u));
    end += static_cast<int64_t>(out.back().size());
  }
  return out;
}

// Super frames of a fixed length over a queue of units (with their CRCs). With start_border a
// border is signalled at the very start, so the receiver's chain starts there and the first unit
// comes out whole too.
class Writer {
 public:
  explicit Writer(int superframe_length, bool start_border = true) : length_(superframe_length) {
    if (superframe_length < 4) throw std::invalid_argument("drm_usac_sf::Writer: super frame length below 4");
    if (start_border) pending_.push_back(0);
  }

  void Add(const Bytes& unit) {
    stream_.insert(stream_.end(), unit.begin(), unit.end());
    pending_.push_back(static_cast<int64_t>(stream_.size()));
  }
  void Add(const std::vector<Bytes>& units) {
    for (const Bytes& u : units) Add(u);
  }

  // Bytes queued and not yet sent.
  int64_t Queued() const { return static_cast<int64_t>(stream_.size()) - start_; }

  // The next super frame; past the queued units the payload is zero filler.
  Bytes Next() {
    int n = 0;
    int payload = 0;
    size_t take = 0;
    bool found = false;
    for (n = 0; n < 16 && !found; ++n) {
      payload = length_ - 2 - 2 * n;
      if (payload < 0) break;
      size_t count = 0;
      while (count < pending_.size() && pending_[count] <= start_ + payload) ++count;
      if (count == static_cast<size_t>(n)) {
        take = count;
        found = true;
      } else if (count == static_cast<size_t>(n) + 1 && pending_[n] >= start_ + payload - 2) {
        take = count - 1;  // the last border goes to the next super frame, before its payload
        found = true;
      }
    }
    if (!found) throw std::logic_error("drm_usac_sf::Writer: no border directory fits this super frame");
    --n;
    Bytes sf;
    sf.push_back(static_cast<uint8_t>(n << 4));
    sf.push_back(Crc8(sf.data(), 1));
    for (int j = 0; j < payload; ++j) {
      const int64_t p = start_ + j;
      sf.push_back(p < static_cast<int64_t>(stream_.size()) ? stream_[static_cast<size_t>(p)] : 0);
    }
    Bytes dir(static_cast<size_t>(2 * n));
    for (size_t i = 0; i < take; ++i) {
      const int64_t rel = pending_[i] - start_;
      const uint32_t e = rel == -1 ? 4095u : rel == -2 ? 4094u : static_cast<uint32_t>(rel);
      if (rel < -2) throw std::logic_error("drm_usac_sf::Writer: border too far back");
      const uint32_t word = (e << 4) | static_cast<uint32_t>(n);
      const size_t at = dir.size() - 2 - 2 * i;
      dir[at] = static_cast<uint8_t>(word >> 8);
      dir[at + 1] = static_cast<uint8_t>(word & 0xFF);
    }
    sf.insert(sf.end(), dir.begin(), dir.end());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    start_ += payload;
    ++frames_;
    return sf;
  }

 private:
  int length_;
  Bytes stream_;
  std::vector<int64_t> pending_;  // unit ends not yet signalled
  int64_t start_ = 0;              // stream position of the next payload
  int64_t frames_ = 0;
};

}  // namespace drm_usac_sf
