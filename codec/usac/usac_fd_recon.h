#pragma once
// Reconstruction of the USAC frequency-domain core (ISO/IEC 23003-3): inverse quantisation with
// noise filling, temporal noise shaping, the sine and KBD windows (process-wide cache), the
// inverse MDCT with windowing and overlap-add across frames and the concealment gain. Double
// precision throughout; spectra are 8 windows x 2048 doubles (window w at 2048 * w).
#include <cstdint>

#include "codec/usac/usac_fd_stream.h"

// Time state of one output channel (zeroed at creation).
struct UsacFdTimeState {
  double overlap[1024];  // second half of the last windowed IMDCT output, or the LPD hand-over
  int32_t valid;
  int32_t previous_shape;
  int32_t previous_overlap;  // right overlap of the last frame, samples
  double alt_tail[1024];     // second half windowed with a right overlap of N / 4 (after LONG_START)
  int32_t alt_tail_valid;
  int32_t conceal_gain_active;
  double conceal_gain;
};

// Noise-filling seeds of the two channels at decoder creation.
inline constexpr uint32_t kUsacNoiseSeed0 = 12345;
inline constexpr uint32_t kUsacNoiseSeed1 = 67890;

// Inverse quantisation and noise filling of one channel into `spectrum` (8 x 2048). kOk; kArgument
// for a null argument or LPD record; kFdBands for no band table or max_sfb above the band count;
// kFdNotFinite for a non-finite result (a hostile scale factor: the frame fails).
DecResult usac_fd_reconstruct(uint32_t* seed, const UsacFdChannelStream* cs, int32_t core_rate, int32_t core_length,
                              int32_t noise_filling, double* spectrum);

// TNS in place; nothing for an LPD record, without tns_data_present or without a band table.
void usac_tns_apply(const UsacFdChannelStream* cs, int32_t core_rate, int32_t core_length, double* spectrum);

// All-pole lattice filter of `count` lines with the reflection coefficients k[0..order), run
// upward (direction +1) or downward from the last line (-1); state cleared at the start.
void usac_tns_lattice_filter(double* x, int32_t count, const double* k, int32_t order, int32_t direction);

// Rising half of a window of n values: sine for shape 0, KBD otherwise (alpha 4, 6 for n <= 256).
// n in 1..1024 comes from the cache; other n are computed into the output.
void usac_window_half(double* out, int32_t n, int32_t shape);
// The LPD core's name for the same slope.
inline void usac_window_slope(double* out, int32_t n, int32_t shape) { usac_window_half(out, n, shape); }

// Entries in the window cache (diagnostics and tests) and the count of Bessel sums computed so far.
int32_t usac_window_cache_count();
int64_t usac_bessel_calls();

// Zeroth-order modified Bessel function of the first kind by its power series.
double usac_bessel_i0(double x);

// Window of 2N: (N - L) / 2 zeros, rising slope of L (left shape), ones; then (N - R) / 2 ones,
// falling slope of R (right shape), zeros.
void usac_build_window(double* out, int32_t n, int32_t left, int32_t right, int32_t right_shape, int32_t left_shape);

// Inverse MDCT y[j] = (1/N) sum_k X[k] cos(2 pi / (8N) (2j + 1 + N)(2k + 1)), j < 2N. usac_imdct is
// the direct sum (per-decoder cosine tables for up to 4 lengths, N <= 1024); usac_imdct_any takes the
// FFT paths of usac_imdct.h wherever they serve N and the direct sum elsewhere.
void usac_imdct(const double* coef, double* out, int32_t n);
void usac_imdct_any(const double* coef, double* out, int32_t n);

// IMDCT, windowing and overlap-add of one FD frame: N samples to `out`. kOk; kArgument for a null
// argument or LPD record; kFdBands for N above 1024 or not a multiple of 16; kFdNotFinite for a
// non-finite spectrum or output (the overlap state stays as it was).
DecResult usac_fd_synthesis(UsacFdTimeState* state, const UsacFdChannelStream* cs, int32_t n, const double* spectrum,
                            double* out);
