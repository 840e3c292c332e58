/*
 * Supplies the band layout that parsing and reconstruction of 960-line AAC frames share. The
 * offset arrays come from an included header; compile-time checks tie their sizes and end values
 * to the frame constants, and a small table maps each sampling rate to its long and short pair.
 * The band walk looks up that pair by rate, expands the grouping bits for an eight-short sequence,
 * and writes parallel arrays of line ranges and band indices. The code holds only constant data,
 * so calls need no set-up and no order.
 */
#include "codec/aac/aac_tables.h"

#include <algorithm>
#include <iterator>

#include "aac/aac_swb_offsets_960_120.h"

namespace {

using namespace aac_tables;

// The 32 kHz 960-line table equals the 48 kHz one; 12 kHz shares the 16 kHz tables.
constexpr int32_t kLong16Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_long_k16)) - 1;
// An offset array has one entry more than it has bands, because its last entry closes the last
// band; hence the minus one in each count.
constexpr int32_t kShort16Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_short_k16)) - 1;
constexpr int32_t kLong24Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_long_k24)) - 1;
constexpr int32_t kShort24Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_short_k24)) - 1;
constexpr int32_t kLong48Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_long_k48)) - 1;
constexpr int32_t kShort48Count = static_cast<int32_t>(std::size(aac_swb_offsets_960_120_short_k48)) - 1;
static_assert(kLong16Count == 42 && kShort16Count == 15);
static_assert(kLong24Count == 46 && kShort24Count == 15);
static_assert(kLong48Count == 49 && kShort48Count == 14);
static_assert(aac_swb_offsets_960_120_long_k16[kLong16Count] == kAacFrameLength);
static_assert(aac_swb_offsets_960_120_long_k24[kLong24Count] == kAacFrameLength);
static_assert(aac_swb_offsets_960_120_long_k48[kLong48Count] == kAacFrameLength);
static_assert(aac_swb_offsets_960_120_short_k16[kShort16Count] == kAacShortWindowLength);
static_assert(aac_swb_offsets_960_120_short_k24[kShort24Count] == kAacShortWindowLength);
static_assert(aac_swb_offsets_960_120_short_k48[kShort48Count] == kAacShortWindowLength);
// Eight short windows of 15 bands give exactly 120 entries, so a larger short table would overrun
// the callers' band list arrays.
static_assert(kLong48Count <= kAacBandListMax && 8 * kShort16Count <= kAacBandListMax);

constexpr AacRateTables kRateTables[] = {
    {12000, kLong16Count, aac_swb_offsets_960_120_long_k16, kShort16Count, aac_swb_offsets_960_120_short_k16},
    {16000, kLong16Count, aac_swb_offsets_960_120_long_k16, kShort16Count, aac_swb_offsets_960_120_short_k16},
    {24000, kLong24Count, aac_swb_offsets_960_120_long_k24, kShort24Count, aac_swb_offsets_960_120_short_k24},
    {32000, kLong48Count, aac_swb_offsets_960_120_long_k48, kShort48Count, aac_swb_offsets_960_120_short_k48},
    {48000, kLong48Count, aac_swb_offsets_960_120_long_k48, kShort48Count, aac_swb_offsets_960_120_short_k48},
};

struct TnsRow {
  int32_t rate;
  int32_t long_bands;
};
// TNS_MAX_BANDS for AAC LC/ER long windows; short windows take 14 at every rate.
constexpr TnsRow kTnsMaxBands[] = {{48000, 40}, {44100, 42}, {32000, 51}, {24000, 46}, {22050, 46},
                                   {16000, 42}, {12000, 42}, {11025, 42}, {8000, 39}};
// These limits belong to 1024-line bands and can exceed the 960-line tables: 51 at 32 kHz against
// 49 long bands. A caller must also bound by its own band count before indexing offsets.
constexpr int32_t kTnsMaxBandsShort = 14;

}  // namespace

// Only an exact rate matches, so 44100 yields null even though it has a TNS row. The result points
// into static data and must not be freed.
const AacRateTables* aac_rate_tables(int32_t rate) {
  for (const AacRateTables& t : kRateTables) {
    if (t.sample_rate == rate) return &t;
  }
  return nullptr;
}

int32_t aac_tns_max_bands(int32_t rate, int32_t short_window) {
  if (short_window != 0) return kTnsMaxBandsShort;
  for (const TnsRow& row : kTnsMaxBands) {
    if (row.rate == rate) return row.long_bands;
  }
  return 0;
}

AacWindowGrouping aac_window_grouping(uint8_t grouping_bits) {
  AacWindowGrouping g{};
  g.bits = static_cast<uint8_t>(grouping_bits & 0x7F);
  g.group_count = 1;
  g.group_start[0] = 0;
  g.group_length[0] = 1;
  for (int w = 1; w < 8; ++w) {
    // Window w is tested at bit 7 - w. For 0x65 (1100101), windows 1 and 2 join window 0, 3 stands
    // alone, 5 joins 4 and 7 joins 6: lengths 3, 1, 2, 2 and starts 0, 3, 4, 6. The lengths always
    // add up to 8.
    if ((g.bits >> (7 - w)) & 1u) {
      ++g.group_length[g.group_count - 1];
    } else {
      g.group_start[g.group_count] = w;
      g.group_length[g.group_count] = 1;
      ++g.group_count;
    }
  }
  return g;
}

int32_t aac_band_list(const AacIcsStream* stream, int32_t rate, int32_t* first_lines, int32_t* end_lines,
                      int32_t* band_indices) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (rt == nullptr || stream == nullptr || first_lines == nullptr || end_lines == nullptr ||
      band_indices == nullptr) {
    return 0;
  }
  int32_t n = 0;
  if (stream->window_sequence != kAacEightShortSequence) {
    // The clamp keeps b + 1 inside the offset array and turns a negative max_sfb into an empty
    // list.
    const int32_t max_sfb = std::clamp(stream->max_sfb, 0, rt->long_band_count);
    for (int32_t b = 0; b < max_sfb; ++b) {
      first_lines[n] = rt->long_band_offsets[b];
      end_lines[n] = rt->long_band_offsets[b + 1];
      band_indices[n] = b;
      ++n;
    }
    return n;
  }
  const int32_t max_sfb = std::clamp(stream->max_sfb, 0, rt->short_band_count);
  const AacWindowGrouping g = aac_window_grouping(stream->scale_factor_grouping);
  for (int32_t group = 0; group < g.group_count; ++group) {
    for (int32_t b = 0; b < max_sfb; ++b) {
      // Windows run innermost, so the windows of a group follow each other for one band and repeat
      // the same band index, sharing one codebook and band value.
      for (int32_t k = 0; k < g.group_length[group]; ++k) {
        const int32_t w = g.group_start[group] + k;
        first_lines[n] = kAacShortWindowLength * w + rt->short_band_offsets[b];
        end_lines[n] = kAacShortWindowLength * w + rt->short_band_offsets[b + 1];
        // With max_sfb 10, band 2 of group 1 has index 12. The stride is the clamped max_sfb, so
        // it agrees with the stream's columns only while the stream's own max_sfb does not exceed
        // the band count.
        band_indices[n] = group * max_sfb + b;
        ++n;
      }
    }
  }
  return n;
}
