#pragma once
// AAC core records shared by the syntax parser, the Huffman codeword reordering, the spectral
// reconstruction and the filter bank of the DRM decoder (960-line frames, eight 120-line short
// windows), and the per-rate band tables of ISO/IEC 14496-3 they index.
#include <cstdint>

// window_sequence values (ISO/IEC 14496-3, table 4.47).
inline constexpr int32_t kAacOnlyLongSequence = 0;
inline constexpr int32_t kAacLongStartSequence = 1;
inline constexpr int32_t kAacEightShortSequence = 2;
inline constexpr int32_t kAacLongStopSequence = 3;

inline constexpr int32_t kAacFrameLength = 960;
inline constexpr int32_t kAacShortWindowLength = 120;
// Size of the per-band columns of AacIcsStream (index = group * max_sfb + band).
inline constexpr int32_t kAacMaxBands = 128;
// Entries of a band list: eight short windows of at most 15 bands; a long window has fewer.
inline constexpr int32_t kAacBandListMax = 120;

// Band tables of one core sampling rate.
struct AacRateTables {
  int32_t sample_rate;
  int32_t long_band_count;
  const int32_t* long_band_offsets;   // long_band_count + 1 entries, last 960
  int32_t short_band_count;
  const int32_t* short_band_offsets;  // short_band_count + 1 entries, last 120
};

// Highest TNS filter order the decoder applies. The 5-bit order field reaches 31; ISO/IEC
// 14496-3 filters with min(order, TNS_MAX_ORDER), and encoders in use send orders above the
// LC profile's 12 (up to 20, the largest TNS_MAX_ORDER of any profile), which decoders apply in
// full. Coefficients past the limit are read and dropped.
inline constexpr int32_t kAacTnsMaxOrder = 20;

struct AacTnsFilter {
  int32_t coef_res;       // read once per window, stored in every filter of it
  int32_t length;         // in bands
  int32_t order;          // as sent, 0..31
  int32_t direction;
  int32_t coef_compress;
  int32_t coef[kAacTnsMaxOrder];  // signed, as read; the first kAacTnsMaxOrder only
};

// TNS data of one window: up to 3 filters for a long window, 0 or 1 for a short one.
struct AacTnsWindow {
  int32_t n_filt;
  AacTnsFilter filter[3];
};

// Parsed individual channel stream of one channel of one frame; cleared before each parse.
struct AacIcsStream {
  int32_t window_sequence;
  int32_t window_shape;  // 0 sine, 1 Kaiser-Bessel-derived
  int32_t max_sfb;       // per window group for short windows
  int32_t global_gain;
  int32_t tns_present;
  AacTnsWindow tns;            // window 0: the only one of a long window
  AacTnsWindow tns_window[8];  // windows 0..7 of an eight-short sequence
  // 0 zero, 1..11 spectrum books, 12 reserved, 13 noise, 14/15 intensity; 11 for books 16..31.
  uint8_t huffman_codebook[kAacMaxBands];
  uint8_t section_codebook[kAacMaxBands];  // as transmitted, 0..31 (16..31: virtual books of 11)
  // Scale factor (books 1..12), intensity position (14, 15) or noise energy (13); 0 for book 0.
  int32_t band_value[kAacMaxBands];
  int32_t reordered_length;    // length_of_reordered_spectral_data, bits
  int32_t longest_codeword;    // length_of_longest_codeword, bits
  int32_t spectral_start;      // bit position of the reordered spectral data in the frame
  uint8_t scale_factor_grouping;
  int32_t window_group_count;  // 1 for long windows
  int32_t short_band_count;    // short windows only
};

// Window groups of an eight-short sequence.
struct AacWindowGrouping {
  int32_t group_count;      // 1..8
  int32_t group_length[8];  // windows per group
  int32_t group_start[8];   // first window of each group
  uint8_t bits;             // scale_factor_grouping
};

// Synthesis state of one output channel, zeroed when its decoder opens.
struct AacChannelState {
  double overlap[kAacFrameLength];  // second half of the previous windowed inverse transform
  int32_t previous_window_shape;
  int32_t initialised;              // 0 until the first frame (which takes its own shape as previous)
};

// Band tables of 12000, 16000, 24000, 32000 or 48000 Hz; null for every other rate.
const AacRateTables* aac_rate_tables(int32_t rate);

// TNS_MAX_BANDS of ISO/IEC 14496-3 (1024-line values, used unchanged with 960 lines); a rate
// without a row gives 0 for long windows and 14 for short ones.
int32_t aac_tns_max_bands(int32_t rate, int32_t short_window);

// Groups from the 7-bit scale_factor_grouping: bit 6 belongs to window 1, bit 0 to window 7; a set
// bit puts the window into the group of the one before. Bits above 6 are ignored.
AacWindowGrouping aac_window_grouping(uint8_t grouping_bits);

// The bands a reconstruction walks, in bitstream order: long windows band 0..max_sfb-1; short
// windows group by group, band by band, window by window (lines of window w offset by 120 w).
// Each output array needs kAacBandListMax entries. Returns the entry count; 0 when the rate has
// no tables. max_sfb is clamped to the window's band count and the group count to 8.
int32_t aac_band_list(const AacIcsStream* stream, int32_t rate, int32_t* first_lines, int32_t* end_lines,
                      int32_t* band_indices);
