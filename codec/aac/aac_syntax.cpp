/*
 * Reads the side information of a single channel or a channel pair from the bit stream into
 * AacIcsStream records, up to the bit where the reordered spectral data starts. Window info comes
 * first, then sections, scale factors, the two HCR lengths and the TNS data. Each step depends on
 * the ones before it: the window info sets how many bands the sections cover, and the section
 * codebooks decide how each band value is read. The first error ends the parse and is returned,
 * leaving the records partly filled.
 */
#include "codec/aac/aac_syntax.h"

#include <cstring>

#include "codec/aac/aac_huffman.h"

namespace {

// ics_info (ISO/IEC 14496-3, table 4.6 without predictor data): steps shared by both elements.
DecResult parse_ics_info(BitReader* r, const AacRateTables* rt, AacIcsStream* s) {
  if (bitreader_read(r, 1) != 0) return DecResult::kAacReservedBit;
  s->window_sequence = static_cast<int32_t>(bitreader_read(r, 2));
  s->window_shape = static_cast<int32_t>(bitreader_read(r, 1));
  if (s->window_sequence == 2) {
    s->max_sfb = static_cast<int32_t>(bitreader_read(r, 4));
    s->scale_factor_grouping = static_cast<uint8_t>(bitreader_read(r, 7));
    // A max_sfb beyond the rate's table is refused here, before it sizes the band loops and the
    // group offsets of the later steps.
    if (s->max_sfb > rt->short_band_count) return DecResult::kAacMaxSfb;
    const AacWindowGrouping g = aac_window_grouping(s->scale_factor_grouping);
    s->window_group_count = g.group_count;
    s->short_band_count = rt->short_band_count;
  } else {
    s->max_sfb = static_cast<int32_t>(bitreader_read(r, 6));
    if (s->max_sfb > rt->long_band_count) return DecResult::kAacMaxSfb;
    s->window_group_count = 1;
  }
  return DecResult::kOk;
}

// Only the fields set by parse_ics_info are copied; the rest of the second record keeps its zeros
// until its own side information is read.
void copy_ics_info(const AacIcsStream* from, AacIcsStream* to) {
  to->window_sequence = from->window_sequence;
  to->window_shape = from->window_shape;
  to->max_sfb = from->max_sfb;
  to->scale_factor_grouping = from->scale_factor_grouping;
  to->window_group_count = from->window_group_count;
  to->short_band_count = from->short_band_count;
}

// Per-channel side information up to the two HCR length fields (tns_data_present first; the TNS
// data themselves come after the lengths in ER syntax).
DecResult parse_channel_side_info(BitReader* r, AacIcsStream* s) {
  s->tns_present = static_cast<int32_t>(bitreader_read(r, 1));
  if (bitreader_read(r, 1) != 0) return DecResult::kAacFlagBit;  // gain_control_data_present
  s->global_gain = static_cast<int32_t>(bitreader_read(r, 8));
  const bool shortw = s->window_sequence == 2;
  const int32_t len_bits = shortw ? 3 : 5;
  for (int32_t g = 0; g < s->window_group_count; ++g) {
    // Bands are stored group after group: with max_sfb 10, band 3 of group 2 is at index 23.
    const int32_t base = g * s->max_sfb;
    if (aac_parse_section_data(r, s->huffman_codebook + base, s->section_codebook + base, s->max_sfb, len_bits) !=
        DecResult::kOk)
      return DecResult::kAacSection;
  }
  const DecResult rc =
      aac_parse_scalefactors(r, s->huffman_codebook, s->band_value, s->window_group_count * s->max_sfb, s->global_gain);
  if (rc != DecResult::kOk) return rc;
  s->reordered_length = static_cast<int32_t>(bitreader_read(r, 14));
  s->longest_codeword = static_cast<int32_t>(bitreader_read(r, 6));
  return DecResult::kOk;
}

DecResult parse_channel_tns(BitReader* r, AacIcsStream* s) {
  if (!s->tns_present) return DecResult::kOk;
  return aac_parse_tns(r, &s->tns, s->window_sequence == 2, s->tns_window) == DecResult::kOk ? DecResult::kOk
                                                                                             : DecResult::kAacTns;
}

}  // namespace

int32_t aac_huff_scalefactor(BitReader* reader) {
  const int16_t(*tree)[2] = aac_scalefactor_tree();
  int node = 0;
  // The limit of 20 bits ends the walk even without a leaf. That case and a missing branch return
  // 0, which callers cannot tell from a coded difference of zero.
  for (int n = 0; n < 20; ++n) {
    const int16_t next = tree[node][bitreader_read(reader, 1)];
    if (next == kAacHuffNoChild) return 0;
    // Undoes the leaf encoding and centres the entry: entry 60 is stored as -61 and gives 0, entry
    // 0 gives -60.
    if (next < 0) return -(next + 1) - 60;
    node = next;
  }
  return 0;
}

DecResult aac_parse_section_data(BitReader* reader, uint8_t* huffman_codebooks, uint8_t* section_codebooks,
                                 int32_t max_sfb, int32_t length_bits) {
  // The all-ones length means that another length field follows. With 5 bits, 31 then 4 makes 35
  // bands; with 3 bits, 7, 7 and 2 make 16.
  const int32_t escape = (1 << length_bits) - 1;
  int32_t band = 0;
  while (band < max_sfb) {
    const int32_t cb = static_cast<int32_t>(bitreader_read(reader, 5));
    int32_t len = 0;
    if (cb == 11 || cb >= 16) {
      len = 1;  // codebook 11 and its virtual codebooks code one band per section
    } else {
      for (;;) {
        const int32_t incr = static_cast<int32_t>(bitreader_read(reader, length_bits));
        // Adding stops at this bound so that a long run of escapes cannot overflow len; the fields
        // are still consumed.
        if (len < (1 << 20)) len += incr;
        if (incr != escape) break;
      }
      // A section without bands would not advance the outer loop, so it is an error.
      if (len == 0) return DecResult::kAacSection;
    }
    // A section reaching past max_sfb is cut there, which keeps the writes within this group's
    // bands.
    for (int32_t i = 0; i < len && band < max_sfb; ++i, ++band) {
      section_codebooks[band] = static_cast<uint8_t>(cb);
      // Virtual codebooks decode with the tree of codebook 11; section_codebooks keeps the
      // transmitted number for the HCR priority and segment width.
      huffman_codebooks[band] = static_cast<uint8_t>(cb >= 16 ? 11 : cb);
    }
  }
  return DecResult::kOk;
}

DecResult aac_parse_scalefactors(BitReader* reader, const uint8_t* codebooks, int32_t* band_values, int32_t band_count,
                                 int32_t global_gain) {
  // Three independent running values: each band adds its difference to the one its codebook
  // selects, so a noise band between two spectral bands does not disturb the scale factor. They
  // run on across window groups, because the caller passes all groups as one list.
  int32_t scale_factor = global_gain;
  int32_t intensity = 0;
  int32_t noise = global_gain - 90;
  bool first_noise = true;
  for (int32_t i = 0; i < band_count; ++i) {
    const int32_t cb = codebooks[i];
    if (cb == 0) {
      band_values[i] = 0;
    } else if (cb == 14 || cb == 15) {
      intensity += aac_huff_scalefactor(reader);
      if (intensity < -kAacBandValueLimit || intensity > kAacBandValueLimit) return DecResult::kAacBandValue;
      band_values[i] = intensity;
    } else if (cb == 13) {
      if (first_noise) {
        // The first noise band has a plain 9-bit offset instead of a Huffman difference:
        // global_gain 180 and a field of 260 give 180 - 90 + 260 - 256 = 94.
        noise += static_cast<int32_t>(bitreader_read(reader, 9)) - 256;
        first_noise = false;
      } else {
        noise += aac_huff_scalefactor(reader);
      }
      if (noise < -kAacBandValueLimit || noise > kAacBandValueLimit) return DecResult::kAacBandValue;
      band_values[i] = noise;
    } else {
      scale_factor += aac_huff_scalefactor(reader);
      if (scale_factor < kAacScaleFactorMin || scale_factor > kAacScaleFactorMax) return DecResult::kAacBandValue;
      band_values[i] = scale_factor;
    }
  }
  return DecResult::kOk;
}

DecResult aac_parse_tns(BitReader* reader, AacTnsWindow* tns, int32_t short_windows, AacTnsWindow* per_window) {
  const int32_t windows = short_windows ? 8 : 1;
  const int32_t nfilt_bits = short_windows ? 1 : 2;
  const int32_t length_bits = short_windows ? 4 : 6;
  const int32_t order_bits = short_windows ? 3 : 5;
  for (int32_t w = 0; w < windows; ++w) {
    AacTnsWindow win;
    // Clearing the record leaves the coefficients of unused filters, and those above a filter's
    // order, at zero.
    std::memset(&win, 0, sizeof(win));
    win.n_filt = static_cast<int32_t>(bitreader_read(reader, nfilt_bits));
    if (win.n_filt != 0) {
      const int32_t coef_res = static_cast<int32_t>(bitreader_read(reader, 1));
      for (int32_t f = 0; f < win.n_filt; ++f) {
        AacTnsFilter& flt = win.filter[f];
        flt.coef_res = coef_res;
        flt.length = static_cast<int32_t>(bitreader_read(reader, length_bits));
        flt.order = static_cast<int32_t>(bitreader_read(reader, order_bits));
        // Order 0 has no direction, compression or coefficient bits. Its length is kept because
        // aac_tns_filter still needs it to place the next filter.
        if (flt.order == 0) continue;
        flt.direction = static_cast<int32_t>(bitreader_read(reader, 1));
        flt.coef_compress = static_cast<int32_t>(bitreader_read(reader, 1));
        // Compression drops one bit from each coefficient: coef_res 1 with coef_compress 1 reads 3
        // bits, while the stored coef_res still selects the finer quantiser steps.
        const int32_t bits = 3 + coef_res - flt.coef_compress;
        for (int32_t i = 0; i < flt.order; ++i) {
          const int32_t v = static_cast<int32_t>(bitreader_read(reader, bits));
          // With 3 bits, 6 has its top bit set and becomes 6 - 8 = -2. Coefficients beyond
          // kAacTnsMaxOrder are read but dropped, so the reader stays in step with the stream.
          if (i < kAacTnsMaxOrder) flt.coef[i] = (v & (1 << (bits - 1))) ? v - (1 << bits) : v;  // two's complement
        }
      }
    }
    // For short windows this receives window 0 only; the full set goes to per_window.
    if (w == 0 && tns != nullptr) *tns = win;
    if (per_window != nullptr) per_window[w] = win;
  }
  return DecResult::kOk;
}

DecResult aac_parse_sce(BitReader* reader, int32_t rate, AacIcsStream* stream) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (rt == nullptr || stream == nullptr || reader == nullptr) return DecResult::kAacTables;
  std::memset(stream, 0, sizeof(*stream));
  DecResult rc = parse_ics_info(reader, rt, stream);
  if (rc != DecResult::kOk) return rc;
  rc = parse_channel_side_info(reader, stream);
  if (rc != DecResult::kOk) return rc;
  rc = parse_channel_tns(reader, stream);
  if (rc != DecResult::kOk) return rc;
  // Must be taken after the TNS data, where the reordered codewords begin.
  stream->spectral_start = static_cast<int32_t>(bitreader_position(reader));
  return DecResult::kOk;
}

DecResult aac_parse_cpe(BitReader* reader, int32_t rate, AacIcsStream streams[2], int32_t* ms_mask_present,
                        uint8_t* ms_used) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (rt == nullptr || streams == nullptr || reader == nullptr) return DecResult::kAacTables;
  std::memset(&streams[0], 0, sizeof(streams[0]));
  std::memset(&streams[1], 0, sizeof(streams[1]));
  if (ms_mask_present != nullptr) *ms_mask_present = 0;
  // Clears kAacMaxBands bytes whatever max_sfb is, so the caller's array must be at least that
  // long.
  if (ms_used != nullptr) std::memset(ms_used, 0, kAacMaxBands);
  DecResult rc = parse_ics_info(reader, rt, &streams[0]);
  if (rc != DecResult::kOk) return rc;
  copy_ics_info(&streams[0], &streams[1]);
  const int32_t mask = static_cast<int32_t>(bitreader_read(reader, 2));
  if (mask == 3) return DecResult::kAacMsMask;
  const int32_t bands = streams[0].window_group_count * streams[0].max_sfb;
  if (mask == 1) {
    for (int32_t i = 0; i < bands; ++i) {
      // The bit is read even when the caller passes no array, otherwise all later fields would be
      // misread.
      const uint8_t bit = static_cast<uint8_t>(bitreader_read(reader, 1));
      if (ms_used != nullptr) ms_used[i] = bit;
    }
  } else if (mask == 2 && ms_used != nullptr) {
    std::memset(ms_used, 1, static_cast<std::size_t>(bands));
  }
  if (ms_mask_present != nullptr) *ms_mask_present = mask;
  for (int ch = 0; ch < 2; ++ch) {
    rc = parse_channel_side_info(reader, &streams[ch]);
    if (rc != DecResult::kOk) return rc;
  }
  // A second loop is needed because the TNS data of both channels follow the side information of
  // both.
  for (int ch = 0; ch < 2; ++ch) {
    rc = parse_channel_tns(reader, &streams[ch]);
    if (rc != DecResult::kOk) return rc;
  }
  streams[0].spectral_start = static_cast<int32_t>(bitreader_position(reader));
  // The right channel's codewords follow directly after the left's: a start at bit 300 and a
  // reordered length of 500 put them at bit 800.
  streams[1].spectral_start = streams[0].spectral_start + streams[0].reordered_length;
  return DecResult::kOk;
}
