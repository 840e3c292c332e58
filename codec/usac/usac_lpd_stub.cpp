// Stand-ins of the LPD seam until the LPD channel stream parser lands: both refuse.
#include "codec/usac/usac_lpd_api.h"

int lpd_read_fd_fac_data(BitReader*, int32_t, int32_t, int32_t*, int32_t*, int32_t*, int32_t*) { return -1; }

int usac_avq_skip(BitReader*, int32_t, int32_t) { return -1; }
