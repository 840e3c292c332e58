#pragma once
// DCT-IV and inverse MDCT of the USAC frequency-domain core in double precision, through a
// half-length complex FFT: an iterative radix-2 FFT for the power-of-two windows (long and short
// windows of 1024-line frames) and a mixed-radix path for the 768-line frames and their 96-line
// short windows (three radix-2 FFTs joined by radix-3 butterflies when the length has cached
// tables, fft_mixed_radix otherwise). Pre/post twiddles, FFT twiddles and the bit-reversal
// permutation are cached per length in a process-wide cache of 8 entries; the transforms
// themselves allocate nothing.
#include <cstdint>

#include "codec/aac/dec_result.h"

struct UsacDct4Tables {
  int32_t length;       // n
  const double* pre_cos;   // n/2 each: theta_i = -pi (4i + 1) / (4n)
  const double* pre_sin;
  const double* post_cos;  // phi_i = -pi i / n
  const double* post_sin;
  const double* fft_cos;   // cos(2 pi i / (n/2)) and -sin(2 pi i / (n/2))
  const double* fft_nsin;
  const int32_t* bitrev;   // n/2 entries: the radix-2 permutation of n/2 points, or of n/6 when n/2 = 3 2^k
};

// Largest transform length.
inline constexpr int32_t kUsacDct4MaxLength = 4096;

// dst[k] = sum_m src[m] cos(pi/n (m + 1/2)(k + 1/2)), k < n, unnormalised; src and dst distinct.
// radix2 != 0 takes the radix-2 FFT (n a power of two, 4..4096); otherwise the mixed-radix path,
// which serves n/2 up to 1024 with prime factors 2, 3 and 5. Returns kOk, or kTransformLength
// without writing for a length neither path serves (odd, below 2, above 4096) or null pointers.
DecResult usac_dct4(const double* src, double* dst, int32_t n, int32_t radix2);

// out[j] = (1/n) sum_k coef[k] cos(pi/n (j + n/2 + 1/2)(k + 1/2)), j < 2n: the inverse MDCT of
// ISO/IEC 23003-3 for a window of 2n samples, not windowed. Same paths and results as usac_dct4.
DecResult usac_imdct_fft(const double* coef, double* out, int32_t n, int32_t radix2);
DecResult usac_imdct_radix2(const double* coef, double* out, int32_t n);
DecResult usac_imdct_mixed(const double* coef, double* out, int32_t n);

// 1 when 32 <= n <= 4096 and n is a power of two (the radix-2 path serves it), else 0.
int usac_imdct_radix2_ok(int32_t n);

// The cache entry of length n, built on first use; null for an odd length, a length outside
// 2..4096, a full cache or failed memory (the transforms then compute twiddles on the spot).
const UsacDct4Tables* usac_dct4_tables(int32_t n);

// In-place forward DFT X[k] = sum x[m] e^(-2 pi i km / size) of a power-of-two size, with the FFT
// twiddles and permutation of the tables of length 2 size.
void usac_fft_radix2(double* re, double* im, int32_t size, const UsacDct4Tables* tables);

// Entries in the cache (diagnostics and tests).
int32_t usac_dct4_cache_count();
