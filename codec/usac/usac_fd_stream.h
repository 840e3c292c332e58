#pragma once
// Frequency-domain side of a USAC access unit (ISO/IEC 23003-3): fd_channel_stream() with
// ics_info(), scale factors, tns_data(), ac_spectral_data() and fac_data(), and the core-coder data
// of a channel pair with StereoCoreToolInfo() and cplx_pred_data(). Everything lands in plain
// records as read; the reconstruction (usac_fd_recon.h) and the stereo tools (usac_fd_stereo.h)
// turn them into spectra. Every count read is checked against the array it indexes, so a hostile
// stream ends with a negative code and never reads or writes outside the records.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"
#include "codec/usac/usac_arith.h"

enum UsacWindowSequence : int32_t {
  kUsacOnlyLong = 0,
  kUsacLongStart = 1,
  kUsacEightShort = 2,
  kUsacLongStop = 3,
};

inline constexpr int32_t kUsacMaxWindows = 8;
inline constexpr int32_t kUsacMaxGroups = 8;
inline constexpr int32_t kUsacMaxBands = 64;        // per group (max_sfb is at most 63)
inline constexpr int32_t kUsacMaxScaleFactors = 512;
inline constexpr int32_t kUsacWindowStride = 2048;  // spectrum layout: window w at 2048 * w
inline constexpr int32_t kUsacTnsMaxFilters = 4;
inline constexpr int32_t kUsacTnsMaxOrder = 16;
inline constexpr int32_t kUsacFacMaxValues = 256;
// Alpha indices of complex prediction are delta-coded across frames; a hostile stream could walk
// them without bound, so they saturate here (conforming values lie within -30..30).
inline constexpr int32_t kUsacAlphaLimit = 1 << 16;

// Lines per window of a frame: the core length, or an eighth of it for EIGHT_SHORT.
inline int32_t usac_window_lines(int32_t window_sequence, int32_t core_length) {
  return window_sequence == kUsacEightShort ? core_length / 8 : core_length;
}

// ics_info() with the derived window groups.
struct UsacIcsInfo {
  int32_t window_sequence;
  int32_t window_shape;  // 0 sine, 1 KBD
  int32_t max_sfb;
  int32_t scale_factor_grouping;
  int32_t num_window_groups;
  int32_t window_group_length[kUsacMaxGroups];
  int32_t num_windows;  // 1 or 8
};

struct UsacTnsFilter {
  int32_t start_band;
  int32_t end_band;
  int32_t order;       // 0..16
  int32_t direction;   // +1 upward, -1 downward
  int32_t resolution;  // coefficient resolution in bits (coef_res + 3)
  int32_t coef[kUsacTnsMaxOrder];  // signed indices
};

struct UsacTnsWindow {
  int32_t n_filt;
  UsacTnsFilter filt[kUsacTnsMaxFilters];
};

struct UsacTnsData {
  UsacTnsWindow window[kUsacMaxWindows];
};

struct UsacFdChannelStream {
  int32_t independency_flag;
  int32_t core_mode;
  int32_t tns_data_present;
  int32_t global_gain;
  int32_t noise_level;
  int32_t noise_offset;
  UsacIcsInfo ics;
  int32_t num_swb;      // scale factor bands of the window (band table of rate and length)
  int32_t coded_lines;  // swb_offset[max_sfb]
  int32_t scale_factor[kUsacMaxScaleFactors];  // group after group, max_sfb each
  int32_t scale_factor_count;
  UsacTnsData tns;
  int32_t fac_data_present;
  int32_t fac_length;      // samples; 0 when absent or skipped
  int32_t fac_gain_index;  // 7 bits, -1 without
  int32_t fac_exponent;
  int32_t fac_lattice[kUsacFacMaxValues];
  int32_t fac_normalised[kUsacFacMaxValues];
  int32_t tuples[kUsacMaxWindows];  // 2-tuples the arithmetic decoder delivered per window
  int32_t quant[kUsacMaxWindows * kUsacWindowStride];
  uint64_t end_position;  // bit position at the end of the channel stream
};

struct UsacStereoData {
  int32_t core_mode[2];
  int32_t tns_active;
  int32_t common_window;
  int32_t common_max_sfb;
  int32_t max_sfb1;
  int32_t max_sfb_ste;
  int32_t ms_mask_present;
  int32_t common_tns;
  int32_t tns_on_lr;
  int32_t tns_data_present[2];
  uint8_t ms_used[kUsacMaxGroups][kUsacMaxBands];
  UsacIcsInfo ics;  // the shared ics_info of a common window
  UsacTnsData tns;  // the shared filters of common_tns
  // cplx_pred_data()
  int32_t cplx_pred_all;
  uint8_t cplx_pred_used[kUsacMaxGroups][kUsacMaxBands];
  int32_t pred_dir;
  int32_t complex_coef;
  int32_t use_prev_frame;
  int32_t delta_code_time;
  int32_t alpha_q_re[kUsacMaxGroups][kUsacMaxBands];
  int32_t alpha_q_im[kUsacMaxGroups][kUsacMaxBands];
};

// Complex prediction state kept from one FD channel-pair frame to the next (zeroed = invalid).
struct UsacCplxPredState {
  int32_t valid;
  int32_t lines;  // lines per window of the last pair frame
  int32_t window_sequence;
  int32_t window_shape;
  int32_t parser_lines;  // the same count, read by the parser
  int32_t alpha_q_re[kUsacMaxBands];  // last window group
  int32_t alpha_q_im[kUsacMaxBands];
  double left[kUsacWindowStride];  // final spectra of the last window, zero beyond `lines`
  double right[kUsacWindowStride];
};

// What a channel pair or a single element hands to the channel-stream parser.
struct UsacFdCommon {
  int32_t independency_flag;  // -1: read it from the stream
  int32_t from_pair;
  int32_t max_sfb_override;   // -1: none
  int32_t tns_data_present;   // -1: read it from the stream
  const UsacIcsInfo* ics;     // shared ics_info of a common window, or null
};

// ics_info(): kOk, or kArgument for a null argument.
DecResult usac_read_ics_info(BitReader* reader, UsacIcsInfo* ics);

// tns_data() for the windows of `ics`, band count `num_swb` of a window: kOk, or kFdTns (a null
// argument, or a filter count, order or coefficient width the syntax does not allow).
DecResult usac_read_tns_data(BitReader* reader, const UsacIcsInfo* ics, int32_t num_swb, UsacTnsData* tns);

// fd_channel_stream(): kOk, or kArgument, kFdBands, kFdTns, kFdSpectrum or kLpdFac. max_sfb_override >= 0 replaces
// max_sfb (as does the one in `common`). A core_mode of 1 stops right after that bit with kOk.
DecResult usac_read_fd_channel_stream(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                                      int32_t noise_filling, int32_t max_sfb_override, const UsacFdCommon* common,
                                      UsacFdChannelStream* cs);

// Channel of a single channel element.
DecResult usac_read_sce_mono(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                             int32_t noise_filling, UsacFdChannelStream* cs);

// FD channel of a mixed pair: tns_data_present, then the channel stream.
DecResult usac_read_fd_single(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                              int32_t noise_filling, int32_t independency_flag, UsacFdChannelStream* cs);

// cplx_pred_data(): kOk, kArgument for a null argument, kFdCplxPred for more than 8 groups or
// max_sfb_ste above 64.
DecResult usac_read_cplx_pred_data(BitReader* reader, UsacStereoData* sd, const UsacIcsInfo* ics,
                                   int32_t independency_flag, const UsacCplxPredState* previous, int32_t core_length);

// Core-coder data of a channel pair in the frequency domain: kOk, kFdBothLpd (both channels LPD),
// kFdMixedPair (the caller reads the channels itself), or the failure of a part.
DecResult usac_read_cpe_core(BitReader* reader, UsacArithContext* ctx0, UsacArithContext* ctx1, int32_t core_rate,
                             int32_t core_length, int32_t noise_filling, int32_t independency_flag,
                             const UsacCplxPredState* previous, UsacStereoData* sd, UsacFdChannelStream* cs0,
                             UsacFdChannelStream* cs1);
