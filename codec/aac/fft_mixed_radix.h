#pragma once
// Complex FFT of the audio decoders: recursive decimation in time over the radices 2, 3 and 5,
// double precision, in place on split real/imaginary arrays, lengths 1..1024. It serves the AAC
// inverse MDCT (480 and 60 points for the 960- and 120-line windows) and the USAC transforms.
// Twiddles of lengths that divide 960 come from one process-wide table; other lengths from a
// 12-slot per-decoder cache, so steady use computes no sines and allocates nothing.
#include <cstdint>

#include "codec/aac/dec_result.h"

// X[k] = sum_j x[j] e^(sign 2 pi i jk/N), unscaled in both directions (sign -1 forward, +1 inverse;
// any negative sign counts as -1, any other as +1). Returns kOk, or kTransformLength without touching the arrays
// when N < 1, N > 1024 or N has a prime factor other than 2, 3 and 5.
DecResult fft_mixed_radix(double* re, double* im, int32_t n, int32_t sign);

// The same transform with a chosen kernel width: 1 value at a time, 2 (SSE2) or 4 (AVX2) at once.
// fft_mixed_radix takes the widest the processor has; all give identical bits (tests and
// benchmarks compare them). Returns kTransformLength, touching nothing, also when this build or processor lacks
// the width.
DecResult fft_mixed_radix_lanes(double* re, double* im, int32_t n, int32_t sign, int32_t lanes);

// The recursive step: reads N inputs at the given stride and writes N contiguous outputs (which
// must not overlap the inputs). Same length rule and result codes as fft_mixed_radix.
DecResult fft_recursive(const double* in_re, const double* in_im, int32_t in_stride, double* out_re, double* out_im,
                        int32_t n, int32_t sign);

// The bound decoder's twiddle cache, for diagnostics and tests: the (N, sign) of each of the 12
// slots (N = 0: empty) and the return value, the slot that the next new pair overwrites.
int32_t fft_thread_cache_slots(int32_t lengths[12], int32_t signs[12]);
