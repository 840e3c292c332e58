#pragma once
// Huffman codeword reordering (HCR) of the ER AAC spectral data (ISO/IEC 14496-3, 4.6.3 with the
// virtual codebooks 16..31 of codebook 11). The codewords of one channel are sorted by codebook
// priority; each of the first ones starts a fixed-width segment, the rest fill what the segments
// leave, alternately from the right and from the left ends. A bit error damages few codewords, and
// damaged codewords are counted: their lines stay zero.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

inline constexpr int32_t kAacHcrMaxCodewords = 1024;
inline constexpr int32_t kAacHcrMaxSegments = 1024;

struct AacHcrCodeword {
  int32_t codebook;          // Huffman codebook 1..11
  int32_t section_codebook;  // as transmitted, 1..11 or 16..31: priority and segment width
  int32_t first_line;        // first of its `dimension` values in the 960-value frame
  int32_t dimension;         // 4 for codebooks 1..4, 2 for 5..11
};

struct AacHcrList {
  AacHcrCodeword entries[kAacHcrMaxCodewords];
  int32_t count;
  int32_t reordered_length;  // length_of_reordered_spectral_data, bits
  int32_t longest_length;    // length_of_longest_codeword, bits
};

// Bits first..last (inclusive) of the reordered data; width = last - first + 1 (0 allowed).
struct AacHcrSegment {
  int32_t first;
  int32_t last;
  int32_t width;
};

// Maximum codeword length (sign bits and escapes included) by section codebook 0..31: the
// segment width of the HCR tool.
int32_t aac_hcr_max_codeword_length(int32_t section_codebook);

// Fill and sort `list` from the bands of a long window: one codeword per `dimension` lines of
// every band 0..max_sfb-1 whose Huffman codebook is 1..11.
void aac_hcr_codewords_long(const uint8_t* codebooks, const uint8_t* section_codebooks,
                            const int32_t* long_band_offsets, int32_t max_sfb, int32_t reordered_length,
                            int32_t longest_length, AacHcrList* list);

// The same for eight short windows in window groups: band by band, in rounds of four lines; in
// each round every group in turn gives one four-line chunk per window it holds, taken in order
// from the group's interleaved band data (window after window). Round u, slot j of group g is
// chunk c = u * length(g) + j: window first(g) + c / units, lines 4 * (c % units) of the band.
// Codebook index = group * max_sfb + band.
void aac_hcr_codewords_short(const uint8_t* codebooks, const uint8_t* section_codebooks,
                             const int32_t* short_band_offsets, int32_t group_count,
                             const int32_t* group_lengths, int32_t max_sfb, int32_t reordered_length,
                             int32_t longest_length, AacHcrList* list);

// Segments for the sorted list, at most `limit` (and at most 1024); returns their number.
int32_t aac_hcr_segments(const AacHcrList* list, AacHcrSegment* segments, int32_t limit);

// Decodes the codewords from the reordered data beginning at bit `spectral_data_start` of the
// reader's buffer into `spectrum` (960 values the caller has zeroed). kOk, kAacHcrSegments (no
// segments for existing codewords), kAacHcrCodebook (a codeword with an invalid codebook) or kAacHcr
// (more than half of the codewords failed). Failed codewords leave their lines at zero.
DecResult aac_hcr_decode(BitReader* reader, uint64_t spectral_data_start, const AacHcrList* list,
                         const AacHcrSegment* segments, int32_t segment_count, int32_t* spectrum);

// Number of codewords the last aac_hcr_decode on this thread counted as failed.
int32_t aac_hcr_last_error_count();

// The bound decoder's list and segment buffers (allocated on first use, reused).
AacHcrList* aac_hcr_thread_list();
AacHcrSegment* aac_hcr_thread_segments();

struct AacIcsStream;

// The four steps for one parsed channel: collect and sort its codewords (short windows by the
// groups of its scale_factor_grouping), build the segments, zero `spectrum` (960 values) and decode
// from bit stream->spectral_start of the reader's buffer (a reader over the whole frame).
// kOk, kAacTables for a rate without tables or a null argument, kAacMaxSfb for a max_sfb beyond the
// window type's bands, or what aac_hcr_decode gives.
DecResult aac_hcr_decode_channel(BitReader* reader, int32_t rate, const AacIcsStream* stream, int32_t* spectrum);
