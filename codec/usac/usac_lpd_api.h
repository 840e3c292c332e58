#pragma once
// Seam between the frequency-domain core and the linear-prediction core: the fac_data() of an FD
// channel stream that follows an LPD frame, and the skipping of AVQ blocks. Until the LPD channel
// stream parser is built, usac_lpd_stub.cpp provides stand-ins that refuse (-1), so an FD frame
// carrying fac_data fails and is concealed; FD-only streams never carry fac_data.
#include <cstdint>

#include "codec/aac/bitreader.h"

// One fac_data() of `length` samples (8..256, a multiple of 8) with or without the 7-bit gain
// into caller arrays of at least `length` values. 0, or -1.
int lpd_read_fd_fac_data(BitReader* reader, int32_t use_gain, int32_t length, int32_t* lattice,
                         int32_t* normalised, int32_t* exponent, int32_t* gain_index);

// Reads `count` (1..8) AVQ codebook numbers coded with nk_mode and skips the blocks' bits. 0, or -1.
int usac_avq_skip(BitReader* reader, int32_t nk_mode, int32_t count);
