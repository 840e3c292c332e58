#pragma once
// Reader of fuzz input as a stream of values for targets that fill decoder records field by
// field: bytes past the end read as 0, so every input maps to one complete record.
#include <cstddef>
#include <cstdint>

namespace mivo::fuzz {

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  // The next four bytes, most significant first.
  std::int32_t Take32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (at < size ? data[at++] : 0u);
    return static_cast<std::int32_t>(v);
  }
  // The next byte, 0 .. 255.
  std::int32_t Take8() { return at < size ? data[at++] : 0; }
  // The next byte as a signed value, -128 .. 127.
  std::int32_t Small() { return static_cast<std::int8_t>(Take8()); }
};

}  // namespace mivo::fuzz
