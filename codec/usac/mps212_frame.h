#pragma once
// MPEG Surround 2-1-2 spatial frame: the Mps212Data() of ISO/IEC 23003-3 with the parameter
// entropy coding (EcData) of ISO/IEC 23003-1: framing, CLD/ICC/IPD data, smoothing data (read and
// skipped) and transient steering data (TSD). The history of each element is the reference of
// time-differential coding and of the keep modes of the next frame.
//
// Indices are kept on the fine scale whatever the coding: CLD 0..30 (15 = 0 dB), ICC 0..7, IPD
// 0..15 (steps of pi/8). Coarse CLD and ICC data are brought to the fine scale as ISO/IEC 23003-1
// does (two fine steps per coarse step, the outermost coarse CLD values standing for +-150 dB)
// before they are stored or used as a reference.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

inline constexpr int32_t kMps212MaxBands = 32;
inline constexpr int32_t kMps212MaxSets = 8;
inline constexpr int32_t kMps212MaxSlots = 64;

// One spatial frame, cleared at the start of every parse. Every parameter set of the frame is
// kept (up to eight), each with its slot and validity.
struct Mps212Frame {
  int32_t bands;                                   // parameter bands, from bsFreqRes
  int32_t cld[kMps212MaxSets][kMps212MaxBands];    // 0..30, 15 = 0 dB
  int32_t icc[kMps212MaxSets][kMps212MaxBands];    // 0..7
  int32_t ipd[kMps212MaxSets][kMps212MaxBands];    // 0..15, steps of pi/8
  int32_t ipd_bands;                               // bsOttBandsPhase, set when IPD data are present
  int32_t ipd_valid[kMps212MaxSets];               // 1 when the set holds IPD data for this frame
  int32_t cld_valid[kMps212MaxSets];               // likewise for CLD (ICC follows the same modes)
  int64_t start_position;                          // bit position where the spatial frame begins
  int32_t tsd_enabled;                             // bsTsdEnable
  int32_t transient_slots;                         // number of slots marked transient
  int32_t tsd_transient[kMps212MaxSlots];          // 1 at each transient slot
  int32_t tsd_phase[kMps212MaxSlots];              // bsTsdTrPhaseData at each transient slot, else 0
  int32_t opd_smoothing;                           // bsOpdSmoothingMode
  int32_t param_sets;                              // 1..8
  int32_t param_slots[kMps212MaxSets];             // time slot of each parameter set
  int32_t ipd_coarse;                              // bsQuantCoarseIPD of the last coded IPD data (or the kept one)
};

// What one element keeps between frames: the last parameter set of the last good frame.
struct Mps212History {
  int32_t cld[kMps212MaxBands];
  int32_t icc[kMps212MaxBands];
  int32_t ipd[kMps212MaxBands];
  int32_t ipd_coarse;
  int32_t valid;
};

// Mps212Data() of one frame. `independency_flag` is the access unit's usacIndependencyFlag;
// `time_slots` 0 or less means 64; `history` may be null (then time differences fail and keep
// modes of the first set find no source). kOk; kArgument (no reader or frame record, or bsFreqRes
// above 7), kMps212Cld, kMps212Icc, kMps212Ipd (that parameter data do not decode), kMps212Tsd or
// kMps212Shaping; on failure the frame record is incomplete and the history is untouched.
DecResult mps212_parse_frame(BitReader* reader, int32_t independency_flag, int32_t freq_res, int32_t temp_shape_config,
                       int32_t high_rate_mode, int32_t phase_coding, int32_t ott_bands_phase, int32_t time_slots,
                       Mps212Frame* out, Mps212History* history);

// C(n, k) exactly in unsigned 64-bit arithmetic (every C(n, k) with n <= 64 fits); 0 for k > n or
// a negative argument.
uint64_t mps212_binomial(int32_t n, int32_t k);

// GroupedPcmData of ISO/IEC 23003-1: `count` values of `levels` levels, grouped as the standard's
// table gives (levels 3, 4, 7, 8, 11, 13, 15, 16, 19, 25, 26, 31, 51); each group is one number
// whose base-`levels` digits, most significant first, are the values. kOk, or kArgument for another
// level count, a negative count or a null reader or output (nothing read).
DecResult mps212_read_grouped_pcm(BitReader* reader, int32_t levels, int32_t count, int32_t* out);

// Values per group of GroupedPcmData for a level count, 0 for a level count the standard lacks.
int32_t mps212_pcm_group_size(int32_t levels);
