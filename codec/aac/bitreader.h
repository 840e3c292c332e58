#pragma once
// Bit reader of every bitstream parser of the audio decoders: most significant bit first within
// each byte. Reads past the end deliver 0 bits and still advance the position, so a parser of a
// truncated or hostile stream never touches memory outside the buffer; it checks
// bitreader_remaining() or the position against its own limits. The reader never writes the data.
//
// The receiver's other parsers share common/BitReader.h; the decoders keep this one. It is their
// hot path (every field of every audio frame, several per spectral value), called from the
// C-style modules as a plain record with free functions, and its rule for reads past the end
// differs on purpose: they advance, so a syntax parser sees an overrun as a position past the
// length (the shared reader stays put and yields 0, which suits length-prefixed broadcast data).
#include <cstdint>

struct BitReader {
  const uint8_t* data;   // first byte
  uint64_t length_bits;  // readable bits from data
  uint64_t position;     // next bit to read; may exceed length_bits after reads past the end
};

void bitreader_init(BitReader* reader, const uint8_t* data, uint64_t length_bits);

// The next min(n, 32) bits, right-aligned; n <= 0 reads nothing and returns 0.
uint32_t bitreader_read(BitReader* reader, int32_t n);

// bitreader_read as the parsers' signed field type (every caller reads at most 31 bits).
inline int32_t bitreader_read_int(BitReader* reader, int32_t n) {
  return static_cast<int32_t>(bitreader_read(reader, n));
}

uint64_t bitreader_position(const BitReader* reader);

// length minus position, or 0 at or past the end.
uint64_t bitreader_remaining(const BitReader* reader);

// Moves to `position`, clamped to the length.
void bitreader_seek(BitReader* reader, uint64_t position);
