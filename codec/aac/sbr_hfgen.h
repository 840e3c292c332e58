// SBR high-frequency generation (ISO/IEC 14496-3, 4.6.18.6: chirp factors, second-order
// inverse filtering, patching) with the USAC pre-processing gains (ISO/IEC 23003-3) and the
// phase rotation of the decoder's QMF arrangement, plus the 257-tap Kaiser low-pass and the 2x
// interpolator that produce the low band of the output directly in the time domain.
#pragma once

#include <cstdint>

#include "codec/aac/dec_result.h"

namespace mivo::aac {

struct SbrBandTables;
struct SbrFrameData;
struct SbrPatch;

// 2x interpolator: taps, a 1024-sample delay line kept twice (the copy at +1024 lets 129
// consecutive older samples be read without wrapping), write position, fill flag.
struct SbrInterpolator {
  double taps[257];
  double line[2048];
  int32_t pos;     // next write position, 0..1023
  int32_t filled;  // at least 385 samples pushed
  int64_t pushed;
};

// Returns 1, or 0 when the frame record is missing (nothing done). The QMF matrix holds 2S slots
// of 64 bands (slot stride 64); the current frame starts at slot S. The first slot to generate
// comes from the decoder's SBR scratch (hf_first_slot; 0 means S, 1 and 2 mean 2).
int sbr_hf_generate(double* re, double* im, const SbrFrameData* f, const SbrBandTables* t, const SbrPatch* patches,
                    int num_patches, double* prev_bw, uint8_t* prev_invf, int preprocess, int32_t slot_counter,
                    int S, int R, double c, int kx, int k2);

// Chirp factors of the frame's noise bands from the previous and current bs_invf_mode; updates
// the kept factors and modes. bw[16] receives the factors (0 for bands without a value).
void sbr_chirp_factors(const SbrFrameData* f, double* prev_bw, uint8_t* prev_invf, double* bw);

// Covariance predictor of one band over n slots from the given slot (reads two slots before it).
// Returns the standard's alpha0 and alpha1 negated: out = {-a0.re, -a0.im, -a1.re, -a1.im}.
void sbr_lpc_covariance(const double* re, const double* im, int stride, int n, double* out);

// Spectral flattening gains of the USAC pre-processing for bands 0..L-1; kOk, or kArgument for L
// outside 1..64 or no slot (gains 1.0).
DecResult sbr_preprocess_gains(const double* re, const double* im, int stride, int first, int end, int L,
                               double* gains);
// Least-squares cubic through values at x = 0..n-1; kOk, or kSingular.
DecResult sbr_poly3_fit(int n, const double* values, double* coeff);

double sbr_bessel_i0(double x);
// 257-tap Kaiser (beta 8.6) windowed-sinc low-pass at cutoff Hz for `rate`, unit DC gain.
void sbr_design_lowpass(SbrInterpolator* interp, double cutoff, double rate);
void sbr_interp_push(SbrInterpolator* interp, const double* in32);
// Push 32 samples, then 64 output samples at twice the rate.
void sbr_interp_block(SbrInterpolator* interp, const double* in32, double* out64);

}  // namespace mivo::aac
