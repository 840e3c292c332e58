#pragma once
// Huffman codebooks of the AAC core (ISO/IEC 14496-3, Annex 4.A) as bit-serial decoding trees,
// built once per process from the generated standard tables.
#include <cstdint>

// One spectrum codebook 1..11.
struct AacSpectrumCodebook {
  int32_t dimension;       // 4 (codebooks 1..4) or 2 (5..11)
  int32_t is_unsigned;     // sign bits follow the non-zero values
  int32_t has_escape;      // codebook 11: magnitude 16 announces an escape sequence
  int32_t entry_count;
  int32_t max_length;      // longest codeword, bits
  // Tree: node 0 is the root; child[node][bit] >= 0 is the next node, < 0 is leaf -(entry + 1),
  // kAacHuffNoChild marks a missing branch (none in a complete code).
  const int16_t (*child)[2];
  const int8_t (*values)[4];  // decoded values per entry (signed for signed codebooks)
};

inline constexpr int16_t kAacHuffNoChild = INT16_MIN;

// nullptr for codebooks outside 1..11.
const AacSpectrumCodebook* aac_spectrum_codebook(int32_t codebook);

// Scale factor codebook tree (121 entries, differences -60..60), same node encoding.
const int16_t (*aac_scalefactor_tree())[2];
