#pragma once
// Bit reader of the receiver's broadcast parsers (FAC, audio superframe directories, MOT, the
// emergency tables): most significant bit of each byte first, over a byte range that may end
// inside its last byte. A read that does not fit in what remains yields 0 and leaves the position
// where it was, so a parser of hostile data never reads outside the range and a caller can test
// Has() first or check the value. The audio decoders keep their own C-style reader
// (codec/aac/bitreader.h) for their hot path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mivo {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes), total_(bytes.size() * 8) {}
  // The first `bits` bits of `bytes` (at most all of them).
  BitReader(std::span<const std::uint8_t> bytes, std::size_t bits)
      : bytes_(bytes), total_(std::min(bits, bytes.size() * 8)) {}

  std::size_t Position() const { return pos_; }
  std::size_t TotalBits() const { return total_; }
  std::size_t Remaining() const { return total_ - pos_; }
  bool Has(std::size_t bits) const { return Remaining() >= bits; }
  // Moves to `bit`, clamped to the end.
  void SetPosition(std::size_t bit) { pos_ = std::min(bit, total_); }
  // Moves on by `bits` when that many remain; otherwise stays.
  void Skip(std::size_t bits) {
    if (Has(bits)) pos_ += bits;
  }

  // Up to 32 bits, right-aligned; 0 (and no move) when `bits` is 0, above 32 or more than remain.
  std::uint32_t Read(unsigned bits) {
    if (bits > 32) return 0;
    return static_cast<std::uint32_t>(Read64(bits));
  }
  // Up to 64 bits, with the same rule.
  std::uint64_t Read64(unsigned bits) {
    if (bits == 0 || bits > 64 || !Has(bits)) return 0;
    std::uint64_t v = 0;
    while (bits > 0) {
      const std::size_t byte = pos_ >> 3;
      const unsigned off = static_cast<unsigned>(pos_ & 7);
      const unsigned take = std::min(bits, 8 - off);
      const unsigned chunk = (bytes_[byte] >> (8 - off - take)) & ((1u << take) - 1);
      v = (v << take) | chunk;
      pos_ += take;
      bits -= take;
    }
    return v;
  }

  // Up to n whole bytes from any bit position: as many as remain, so fewer near the end.
  std::vector<std::uint8_t> ReadBytes(std::size_t n) {
    n = std::min(n, Remaining() / 8);
    std::vector<std::uint8_t> out(n);
    if ((pos_ & 7) == 0) {
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ / 8), n, out.begin());
      pos_ += 8 * n;
    } else {
      for (auto& b : out) b = static_cast<std::uint8_t>(Read(8));
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t total_;
  std::size_t pos_ = 0;
};

}  // namespace mivo
