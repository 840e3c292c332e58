#pragma once
// Parser of the LPD channel stream of ISO/IEC 23003-3 (lpd_channel_stream(), acelp_coding(),
// tcx_coding(), lpc_data(), fac_data()): one superframe of a USAC channel whose core_mode is 1,
// read into an LpdChannelStream as integers, plus the normalised FAC data. Also the fac_data()
// reader of the FD channel stream after an LPD frame.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"
#include "codec/usac/lpd_channel_stream.h"
#include "codec/usac/usac_arith.h"

// Innovative codebook bits per subframe for acelp_core_mode (taken modulo 8): 20, 28, 36, 44,
// 52, 64, 12, 16.
int32_t acelp_icb_bits(int32_t acelp_core_mode);

// Pitch offset of the ACELP lag coding at a core sample rate: floor((34 rate + 6400) / 12800) - 34.
int32_t lpd_pitch_offset(int32_t core_rate);

// One lpd_channel_stream() into `stream` (cleared first). ccfl: 768 or 1024; independent: the
// access unit's usacIndependencyFlag; core_rate in Hz (1..192,000). kOk or one of the kLpd results; on
// error the record is partly filled and must not be synthesised.
DecResult lpd_read_channel_stream(BitReader* reader, UsacArithContext* arith, int32_t ccfl, int32_t independent,
                                  int32_t core_rate, LpdChannelStream* stream);

// One acelp_coding() into the next ACELP slot (a fifth block of a frame is read, not stored).
// kOk, or kLpdArgument for a null argument.
DecResult lpd_read_acelp_coding(BitReader* reader, int32_t acelp_core_mode, int32_t ccfl, int32_t i_offset,
                                LpdChannelStream* stream);

// One fac_data() of `length` samples (length / 8 AVQ vectors) into the FAC slot numbered by the
// record's FAC count, which it advances (the caller stores type and position; a sixth FAC is
// read and dropped). kOk, kLpdArgument for a null argument or a length <= 0, or kLpdFac for an AVQ
// error.
DecResult lpd_read_fac_data(BitReader* reader, int32_t use_gain, int32_t length, LpdChannelStream* stream);

// fac_data() for the FD channel stream, into caller arrays of `length` values (1..256).
// gain_index may be null. kOk, kLpdArgument for a null reader or array or a length outside 1..256,
// or kLpdFac for an AVQ error.
DecResult lpd_read_fd_fac_data(BitReader* reader, int32_t use_gain, int32_t length, int32_t* lattice,
                               int32_t* normalised, int32_t* exponent, int32_t* gain_index);
