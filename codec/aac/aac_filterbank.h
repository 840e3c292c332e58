// Synthesis filter bank of the AAC core for the 960-line frames of DRM (ISO/IEC 14496-3, 4.6.11
// with frame length 960): inverse MDCT of 1920 points or eight of 240 points, sine or
// Kaiser-Bessel-derived windows by window sequence and shape, overlap-add with the previous frame.
// Everything runs in double precision on the caller's thread; windows and work buffers are kept
// per decoder, so steady decoding allocates nothing.
#pragma once

#include "codec/aac/aac_tables.h"
#include "codec/aac/dec_result.h"

// 960 spectral coefficients -> 960 time samples; updates the overlap and the previous shape of
// `state`. Any sequence other than 2 is treated as a long one.
void aac_filterbank(AacChannelState* state, const double* spectrum, double* output, int window_sequence,
                    int window_shape);
// The eight-short path: eight 240-point transforms of 120 coefficients each, overlapped and added
// at 420 + 120 w .. 659 + 120 w of a 1920-sample frame.
void aac_filterbank_short(AacChannelState* state, const double* spectrum, double* output, int window_shape);

// 2N samples of the inverse MDCT of N coefficients (N = 960 or 120), equal to
// x[n] = (2/N') sum_k X[k] cos(2 pi / N' (n + n0)(k + 1/2)), N' = 2N, n0 = (N'/2 + 1)/2.
// Returns kOk, or kTransformLength for another N (nothing written).
DecResult aac_imdct(const double* spectrum, double* output, int N);
// N-point DCT-IV core of aac_imdct through an N/2-point complex FFT (unscaled):
// y[k] = sum_n x[n] cos(pi/N (n + 1/2)(k + 1/2)). N = 960 or 120, else kTransformLength.
DecResult aac_imdct_fft(const double* input, double* output, int N);

// The bound decoder's 2N-value window of the shape (0 sine, 1 KBD); N = 120 uses the short slot
// of the shape, any other N the long one. nullptr for N outside 1..960.
const double* aac_window_cache(int N, int shape);
// Sine window sin(pi/(2N)(n + 1/2)) for shape 0; KBD window (alpha 4 for N = 960, else 6) for
// shape 1. Writes 2N values.
void aac_kbd_window(double* window, int N, int shape);
// Modified Bessel function of the first kind, order 0, by its power series.
double aac_bessel_i0(double x);

// 1920-value window of a long sequence (0, 1 or 3) for the previous and the current shape.
void aac_build_long_window(double* window, int window_sequence, int previous_shape, int current_shape);
// 240-value first window of an eight-short sequence: previous shape rising, current shape falling.
void aac_build_first_short_window(double* window, int previous_shape, int current_shape);

