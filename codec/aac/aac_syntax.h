#pragma once
// ER AAC syntax of one DRM audio frame (ISO/IEC 14496-3 error-resilient AAC with 960-line frames,
// ETSI ES 201 980): a single_channel_element or channel_pair_element with all side information
// first and the Huffman-codeword-reordered spectral data last. Section data always use the virtual
// codebooks 16..31 of codebook 11; scale factors are plain Huffman coded. There is no element tag,
// no common_window flag, no pulse data, no gain control and no prediction.
//
// The parsers fill AacIcsStream records and leave the reader at the start of the reordered
// spectral data (stream->spectral_start). Values are checked against the tables they index; a
// damaged frame gives a DecResult other than kOk (kAacTables, kAacReservedBit, kAacMaxSfb,
// kAacFlagBit, kAacSection, kAacTns, kAacMsMask, kAacBandValue) and the caller treats the frame as bad.
#include <cstdint>

#include "codec/aac/aac_tables.h"
#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

// Band values that dequantise inside the 2^(x/4) table (x in -512..512); anything further out is a
// damaged stream, not audio.
inline constexpr int32_t kAacScaleFactorMin = 100 - 512;
inline constexpr int32_t kAacScaleFactorMax = 100 + 512;
inline constexpr int32_t kAacBandValueLimit = 512;  // |intensity position|, |noise energy|

// single_channel_element at the reader's position. kOk, or the first failure met.
DecResult aac_parse_sce(BitReader* reader, int32_t rate, AacIcsStream* stream);

// channel_pair_element: shared ics_info, ms_mask_present (0..2, returned through ms_mask_present)
// with one flag byte per band (index group * max_sfb + band, 128 bytes) when ms_used is not null,
// then both channels' side information, then their TNS data. The first channel's spectral data
// start at streams[0].spectral_start, the second's that many reordered bits later.
DecResult aac_parse_cpe(BitReader* reader, int32_t rate, AacIcsStream streams[2], int32_t* ms_mask_present,
                        uint8_t* ms_used);

// section_data of one window group: Huffman codebooks (16..31 -> 11) and section codebooks (as
// sent) of bands 0..max_sfb-1. length_bits is 3 for short windows, 5 for long ones.
// kOk, or kAacSection for a section of length 0.
DecResult aac_parse_section_data(BitReader* reader, uint8_t* huffman_codebooks, uint8_t* section_codebooks,
                                 int32_t max_sfb, int32_t length_bits);

// scale_factor_data of `band_count` bands in codebook-index order. kOk, or kAacBandValue.
DecResult aac_parse_scalefactors(BitReader* reader, const uint8_t* codebooks, int32_t* band_values, int32_t band_count,
                                 int32_t global_gain);

// tns_data of one channel: one window (long) or eight (short), every order the field can carry. kOk.
DecResult aac_parse_tns(BitReader* reader, AacTnsWindow* tns, int32_t short_windows, AacTnsWindow* per_window);

// One scale factor codeword: its difference -60..60 (0 after 20 bits without a match).
int32_t aac_huff_scalefactor(BitReader* reader);
