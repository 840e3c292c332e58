/*
 * Extracts bit fields from a byte buffer through a caller-owned record that holds pointer, length
 * and position. Initialisation comes first; each read then advances the position, by a fast path
 * inside the data or bit by bit across its end.
 */
#include "codec/aac/bitreader.h"

void bitreader_init(BitReader* reader, const uint8_t* data, uint64_t length_bits) {
  if (reader == nullptr) return;
  reader->data = data;
  reader->length_bits = data != nullptr ? length_bits : 0;
  reader->position = 0;
}

uint32_t bitreader_read(BitReader* reader, int32_t n) {
  if (reader == nullptr || n <= 0) return 0;
  if (n > 32) n = 32;
  const uint64_t pos = reader->position;
  const uint64_t len = reader->length_bits;
  const auto count = static_cast<uint64_t>(n);
  // Comparing with len - pos avoids overflow of pos + count; pos <= len must be tested first, or
  // the subtraction would wrap.
  if (pos <= len && count <= len - pos) {
    // Whole field inside the data: gather the (at most five) bytes that hold it.
    const uint8_t* p = reader->data + (pos >> 3);
    const uint64_t first = pos & 7;
    const uint64_t bytes = (first + count + 7) >> 3;
    uint64_t acc = 0;
    for (uint64_t i = 0; i < bytes; ++i) acc = (acc << 8) | p[i];
    // Drops the bits after the field. At position 13 with n = 6, first is 5, two bytes are
    // gathered and the shift is 16 - 5 - 6 = 5.
    acc >>= bytes * 8 - first - count;
    reader->position = pos + count;
    return static_cast<uint32_t>(acc & ((uint64_t{1} << count) - 1));
  }
  uint32_t value = 0;
  uint64_t at = pos;
  for (int32_t i = 0; i < n; ++i, ++at) {
    uint32_t bit = 0;
    if (at < len) bit = (reader->data[at >> 3] >> (7 - (at & 7))) & 1u;
    value = (value << 1) | bit;
  }
  reader->position = at;
  return value;
}

uint64_t bitreader_position(const BitReader* reader) { return reader != nullptr ? reader->position : 0; }

uint64_t bitreader_remaining(const BitReader* reader) {
  if (reader == nullptr || reader->position >= reader->length_bits) return 0;
  return reader->length_bits - reader->position;
}

void bitreader_seek(BitReader* reader, uint64_t position) {
  if (reader == nullptr) return;
  // Unlike a read, a seek cannot leave the position past the end.
  reader->position = position < reader->length_bits ? position : reader->length_bits;
}
