#pragma once
// MPEG Surround 2-1-2 upmix (ISO/IEC 23003-3 with the OTT box of ISO/IEC 23003-1) in the hybrid
// domain: one mono QMF row in, a left and a right QMF row out per slot. QMF bands 0..2 are split
// into ten hybrid bands (71 in all), the downmix is decorrelated, and downmix and decorrelated (or
// residual) signal are mixed with 2 x 2 matrices per parameter band, interpolated from slot to
// slot between the parameter sets of a frame, optionally with a phase turn per output.
//
// Hybrid bands 0..70: bands 0..5 split QMF band 0, 6 and 7 band 1, 8 and 9 band 2; band h >= 10
// is QMF band h - 7, taken six slots late to line up with the hybrid filters' group delay.
#include <cstdint>

#include "codec/aac/dec_result.h"
#include "codec/aac/ps_process.h"

inline constexpr int32_t kUpmixHybridBands = 71;
inline constexpr int32_t kUpmixMaxSets = 8;
inline constexpr int32_t kUpmixMaxBands = 32;  // parameter bands of the parameter arrays
inline constexpr int32_t kUpmixDelaySlots = 6;  // the hybrid filters' group delay
inline constexpr uint8_t kUpmixNoParamBand = 0xFF;

// Decorrelator: per frequency region a delay of whole slots and a single-precision all-pass; its
// output is ducked per parameter band so that it keeps the energy of its input over time.
struct UpmixDecorrelator {
  float delay_re[12][72];  // input delay line, one row per slot
  float delay_im[12][72];
  int32_t slot;  // row written next
  // All-pass rings: region r uses rows 0..2N-1 of its own bands, a ring of N entries stored twice
  // (at p and p + N) so that N consecutive entries read without wrapping.
  float x_re[20][72];
  float x_im[20][72];
  float y_re[20][72];
  float y_im[20][72];
  int32_t ring_pos[4];
  int32_t order[4];  // 0 after a reset
  // Decorrelator configuration of the stream (0..3; any other value acts as 3), written by the
  // engine's owner after upmix_init.
  int32_t config;
  double smooth_in[28];  // smoothed energies per parameter band (28-band layout)
  double smooth_dec[28];
};

// Parameters of one frame: up to eight sets, each reached in full at its slot position.
struct UpmixParams {
  int32_t set_count;  // 0 = none; above 8 used as 8
  int32_t position[kUpmixMaxSets];
  double cld[kUpmixMaxSets][kUpmixMaxBands];  // dB
  double icc[kUpmixMaxSets][kUpmixMaxBands];
  double ipd[kUpmixMaxSets][kUpmixMaxBands];  // radians
};

struct UpmixEngine {
  PsHybridState hybrid;      // downmix
  PsHybridState hybrid_res;  // residual
  UpmixDecorrelator decorr;
  double ring_re[kUpmixDelaySlots][64];  // QMF bands 3..63 wait here for the hybrid delay
  double ring_im[kUpmixDelaySlots][64];
  double res_ring_re[kUpmixDelaySlots][64];
  double res_ring_im[kUpmixDelaySlots][64];
  int32_t ring_pos;
  int32_t band_count;
  double prev_re[kUpmixMaxBands][4];  // last set of the previous frame
  double prev_im[kUpmixMaxBands][4];
  double res_ipd[kUpmixMaxBands];  // IPD of the matrix when the parameter block holds no set
  int32_t residual_bands;          // parameter bands below it use the residual signal
  int32_t prev_valid;
  int32_t matrix_kind;  // 1 = real matrix without phase, 0 = complex matrix with phase and residual
  UpmixParams params;   // read at the first slot of each frame
  int32_t sets;
  int32_t set_pos[kUpmixMaxSets];
  double mat_re[kUpmixMaxSets][kUpmixMaxBands][4];
  double mat_im[kUpmixMaxSets][kUpmixMaxBands][4];
  double phase_l[kUpmixMaxSets][kUpmixMaxBands];  // radians in [0, 2 pi)
  double phase_r[kUpmixMaxSets][kUpmixMaxBands];
  int32_t phase_switch;
  double phase_ipd[kUpmixMaxBands];  // IPD of the phases when the parameter block holds no set
  int32_t phase_smoothing;
  int32_t phase_threshold;  // 1 = 50 degrees, 0 = 25 degrees
  double prev_phase_l[kUpmixMaxBands];
  double prev_phase_r[kUpmixMaxBands];
  int32_t slot;
  uint8_t param_band[kUpmixHybridBands];
  int32_t slots;
};

// kOk, or kArgument for a null engine or a band count other than 4, 5, 7, 10, 14, 20, 28 (then nothing
// changes). Slots per frame of 0 or less mean 64.
DecResult upmix_init(UpmixEngine* engine, int32_t band_count, int32_t slots);

// One slot: in_re/in_im one QMF row of the downmix (64 values), res_re/res_im one of the residual
// or both null; cld/icc (32 values) are read only when the parameter block holds no set. Writes
// 64 values to each output. 1 when the outputs carry signal, 0 during the first 12 calls after
// upmix_init (outputs zero).
int upmix_process(UpmixEngine* engine, const double* in_re, const double* in_im, const double* res_re,
                  const double* res_im, const double* cld, const double* icc, double* left_re, double* left_im,
                  double* right_re, double* right_im);
int upmix_process_plain(UpmixEngine* engine, const double* in_re, const double* in_im, const double* cld,
                        const double* icc, double* left_re, double* left_im, double* right_re, double* right_im);

// Hybrid analysis of QMF bands 0..2 into hybrid bands 0..9 (10 values per output). 1 when the
// outputs carry signal, 0 with zero outputs while the filters' delay lines fill.
void upmix_hybrid_init(PsHybridState* state);
int upmix_hybrid_analysis(PsHybridState* state, const double* row_re, const double* row_im, double* out_re,
                          double* out_im);

// Clears the whole decorrelator, its configuration included.
void upmix_decorr_reset(UpmixDecorrelator* decorr);
// One slot: 71 hybrid bands in (arrays of 72), 71 decorrelated bands out.
void upmix_decorrelate(UpmixDecorrelator* decorr, const double* in_re, const double* in_im, double* out_re,
                       double* out_im);
// Ducking gain of a parameter band from its smoothed input and decorrelated energies: pulls the
// decorrelated energy back to within a factor 1.5 of the input's (raising it at most 2 times).
double upmix_duck_gain(double smooth_in, double smooth_dec);
// Direct-form all-pass denominator a_1..a_N of region 0..3 from its lattice coefficients, N being
// upmix_region_order(region). kOk, or kArgument for another region or a null output.
DecResult upmix_lattice_to_direct(int32_t region, float* out);

// Region layout of the decorrelator (for tests and diagnostics).
int32_t upmix_region_order(int32_t region);  // 10, 8, 3, 2; 0 outside 0..3
int32_t upmix_region_delay(int32_t region);  // 11, 10, 5, 2; 0 outside 0..3
// Hybrid band range [start, end) of a region in a configuration (values outside 0..3 act as 3);
// an empty region gives start 71, end 0.
void upmix_region_range(int32_t config, int32_t region, int32_t* start, int32_t* end);
