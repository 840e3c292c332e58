// Stand-ins of the LPD seam until the LPD synthesis lands: every synthesis call delivers nothing.
#include <cstring>

#include "codec/usac/usac_lpd_api.h"

int lpd_decode_frame(const LpdChannelStream*, const int32_t (*)[16], int32_t, uint32_t*, int32_t*, int32_t* count,
                     LpdConcealRecord*) {
  if (count != nullptr) *count = 0;
  return 0;
}

void lpd_bass_postfilter(int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                         int32_t, int32_t) {}
