#pragma once
// Stereo tools of a USAC channel pair in the frequency domain (ISO/IEC 23003-3): M/S per band and
// complex stereo prediction with the MDST estimate of the downmix, and the state that prediction
// keeps from frame to frame. The parsing of cplx_pred_data() is in usac_fd_stream.h.
#include <cstdint>

#include "codec/usac/usac_fd_stream.h"

// M/S per band below max_sfb_ste: (m, s) -> (m + s, m - s). Nothing when ms_mask_present is 0 or
// no band table exists.
void usac_ms_apply(const UsacStereoData* sd, const UsacFdChannelStream* cs0, int32_t core_rate, int32_t core_length,
                   double* spectrum0, double* spectrum1);

// Complex prediction when ms_mask_present is 3; always updates `previous` (for any pair frame).
void usac_cplx_pred_apply(UsacCplxPredState* previous, const UsacStereoData* sd, const UsacFdChannelStream* cs0,
                          int32_t core_rate, int32_t core_length, double* spectrum0, double* spectrum1);

// y[k] += f_k sum_{t<7} c[t] x[k + 3 - t], k < n, f_k = even or odd factor by the parity of k, the
// spectrum mirrored half a line beyond each end. Nothing when n < 8.
void usac_mdst_filter(const double* x, int32_t n, const double* c, double* y, double even, double odd);
