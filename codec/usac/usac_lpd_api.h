#pragma once
// Seam between the frequency-domain core and the linear-prediction core: what the FD core calls
// of the LPD core (the fac_data() of an FD channel stream that follows an LPD frame, and the
// skipping of AVQ blocks).
#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_bitstream.h"
