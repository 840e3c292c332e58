// Stand-ins of the eSBR / MPS 2-1-2 seam until that stage lands: all refuse.
#include "codec/usac/usac_sbr_api.h"

int usac_sbr_mps_stage(UsacDecoder*, const UsacSbrData*, int32_t*, int32_t, int32_t, const Mps212Frame*) { return -1; }
