// Stand-ins of the LPD seam until the LPD synthesis lands: every synthesis call delivers nothing.
#include <cstring>

#include "codec/usac/usac_lpd_api.h"

int lpd_decode_frame(const LpdChannelStream*, const int32_t (*)[16], int32_t, uint32_t*, int32_t*, int32_t* count,
                     LpdConcealRecord*) {
  if (count != nullptr) *count = 0;
  return 0;
}

void lpd_fac_synthesis(const int32_t*, int32_t length, int32_t, int32_t, int32_t, int32_t, const int32_t*,
                       const int16_t*, int32_t, int32_t* out) {
  if (out != nullptr && length > 0) std::memset(out, 0, sizeof(int32_t) * 2 * static_cast<size_t>(length));
}

void lpd_zir_deemph(const int16_t*, int32_t, int32_t count, const int32_t*, int32_t*, int32_t* out) {
  if (out != nullptr && count > 0) std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(count));
}

int32_t lpd_fac_fold_term(const int32_t*, const int32_t*, int32_t, int32_t*) { return 0; }

void lpd_bass_postfilter(int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                         int32_t, int32_t) {}
