#pragma once
// Transforms of the LPD path of the USAC decoder on int32 blocks in block floating point
// (mantissas x_i with exponent e represent x_i * 2^(e-31); complex blocks are interleaved
// re, im pairs): the DCT-IV with its fixed-point and double-precision methods, the fixed-point
// radix-2 FFT, the complex DFT of the noise shaping, the double radix-2/3 FFT, and the TCX
// inverse-transform core built on the DCT-IV.
//
// Process-wide table caches (double DCT-IV tables, Q15 twiddles) are filled on first use and never
// emptied; per-decoder work buffers live in DecScratch. Steady use allocates nothing.
#include <cstdint>

#include "codec/aac/dec_result.h"

// Tables of the double-precision DCT-IV of length n (h = n/2), each array h doubles:
// FFT twiddles cos(2 pi i / h), -sin(2 pi i / h); pre-twiddles cos((4i + 1) pi / (4n)),
// -sin((4i + 1) pi / (4n)); post-twiddles cos(pi i / n), -sin(pi i / n); and the place of FFT
// input i in the order the radix-2 stages take (bit-reversed; for h = 3M first split by i mod 3
// into three bit-reversed runs of M).
struct FxpDct4DblTables {
  int32_t n;
  const double* fft_cos;
  const double* fft_msin;
  const double* pre_cos;
  const double* pre_msin;
  const double* post_cos;
  const double* post_msin;
  const int32_t* fft_perm;
};

// Cached tables for DCT-IV length n (even, 8..2048); null when n is unsuitable, the cache already
// holds 16 other lengths or memory runs out.
const FxpDct4DblTables* fxp_dct4_dbl_tables(int32_t n);

// Cached Q15 twiddles as interleaved (cos, sin) pairs, each round(v * 32768) limited to 32767.
// kind 0: n/2 pairs of (2i + 1) pi / (4n) (pre-twiddle); kind 1: n/4 + 1 pairs of i pi / n
// (post-twiddle). Null for another kind, n not a multiple of 4 in 8..2048, or a full cache (16).
const int16_t* fxp_twiddle_q15(int32_t kind, int32_t n);

// In-place DCT-IV of n int32 mantissas, 8 <= n <= 2048 (otherwise nothing happens): the values
// become DCT-IV(x)[k] / 2^g with DCT-IV(x)[k] = sum_m x[m] cos(pi/n (m + 1/2)(k + 1/2)), and g is
// added to *exponent; g = ceil(log2 n). Power-of-two n from 128 to 2048 take the fixed-point path
// (the 2048-line one on a 1024-point FFT, one size past what fxp_fft_q31 accepts); others the
// double FFT method, and lengths that method refuses the direct sum.
void fxp_dct4(int32_t* data, int32_t n, int32_t* exponent);

// The double-precision methods with the contract of fxp_dct4. The FFT method returns
// kTransformLength (data untouched) when n is odd, outside 8..2048, n/2 is neither 2^k nor 3 * 2^k,
// or its tables cannot be had; the direct method returns kTransformLength only outside 8..2048 or
// for null pointers. kOk on success.
DecResult fxp_dct4_dbl_fft(int32_t* data, int32_t n, int32_t* exponent);
DecResult fxp_dct4_direct(int32_t* data, int32_t n, int32_t* exponent);

// Fixed-point twiddle stages of the DCT-IV (n a multiple of 4 in 8..2048, else nothing happens).
// Pre: pair m becomes (x[2m] + i x[n-1-2m]) e^{-i pi (4m+1)/(4n)} / 4. Post: from the FFT pairs
// Z_k, y[2k] = Re(Z_k e^{-i pi k/n}) and y[n-1-2k] = -Im(Z_k e^{-i pi k/n}).
void fxp_dct4_pre_twiddle(int32_t* data, int32_t n);
void fxp_dct4_post_twiddle(int32_t* data, int32_t n);

// In-place forward DFT of 2^k interleaved complex int32 pairs, 3 <= k <= 9 (other k: nothing
// happens), scaled by 2^-(k-1). Saturates where a butterfly leaves the int32 range.
void fxp_fft_q31(int32_t* data, int32_t k);

// In-place X[k] = 2^-6 sum_m x[m] e^{-2 pi i km/N} on N interleaved complex int32 pairs,
// 4 <= N <= 256 (otherwise nothing happens), saturated to int32.
void fxp_dft_complex(int32_t* data, int32_t n);

// In-place forward complex FFT in double of N points (N = 2^k, or 3 * 2^k through three radix-2
// transforms and a radix-3 butterfly). `tables` are those of DCT-IV length 2N (their FFT twiddles
// are the size-N table); the scratch arrays hold N doubles each.
void fxp_fft_dbl(double* re, double* im, int32_t n, const FxpDct4DblTables* tables, double* scratch_re,
                 double* scratch_im);

// Radix-2 FFT of n points (a power of two) with twiddles cos/-sin taken from a table of
// table_size points (a multiple of n) with stride table_size / span.
void fxp_fft_dbl_radix2(double* re, double* im, int32_t n, const double* cos_table, const double* msin_table,
                        int32_t table_size);

// fxp_fft_dbl with its own tables and scratch: kTransformLength unless 4 <= N <= 512, N or N/3 is a
// power of two and the tables of 2N can be had; else transforms and returns kOk.
DecResult fxp_fft_dbl_checked(double* re, double* im, int32_t n);

// TCX inverse-transform core: DCT-IV of n coefficients (fxp_dct4 on a per-decoder copy), scaled by
// P/n for n not a power of two (P the next power of two, rounded half away from zero), multiplied
// by the Q31 gain unless it is 0, then written as fxp_shl_sat(x, e) with e = exponent + g + shift.
// Returns min(e, 31) (e below -64 reported as -64: every shift past -31 gives 0 anyway); returns 0
// and writes nothing for null pointers or n outside 8..2048.
int32_t lpd_tcx_dct4(const int32_t* coefficients, int32_t n, int32_t exponent, int32_t shift, int32_t gain,
                     int32_t* output);

// -ceil(log2 n) - 17 (ceil(log2 n) counted by doubling 1 until it reaches n; -17 for n <= 1):
// the exponent the LPD mode loop passes to lpd_tcx_dct4, after which its shift is shift - 17.
int32_t lpd_tcx_dct4_exponent(int32_t n);
