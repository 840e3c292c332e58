#pragma once
// Spectral noiseless decoding of the USAC cores (ISO/IEC 23003-3, arithmetic coding of 2-tuples of
// quantised lines): the arithmetic decoder, the context-to-model mapping (arith_get_pk) with a
// bucket index over ari_hash_m, the per-channel context and the decoding of one window's spectrum.
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

// One decoder per spectrum, on the caller's stack. With a null reader every bit reads as 0.
struct UsacArithDecoder {
  BitReader* reader;
  int32_t start;   // 1 until the first symbol has loaded the first 16 bits
  uint32_t low;    // 16-bit interval ends and code value, kept in 32 bits
  uint32_t high;
  uint32_t value;
};

// Context of one channel, carried from frame to frame. Values are min(a + b + 1, 15) of a decoded
// 2-tuple: 1 stands for a zero tuple, 0 for a position where nothing was decoded.
struct UsacArithContext {
  uint8_t q0[1024];  // previous frame's context, mapped to the current length
  uint8_t q1[1024];  // context of the frame being decoded
  int32_t previous_length;
};

// Number of rows of ari_cf_m (models) and symbols per row; symbol 16 is the escape.
inline constexpr int32_t kUsacArithModels = 64;
inline constexpr int32_t kUsacArithEscape = 16;
// Longest run of escapes a 2-tuple may carry (values below 4 * 2^24).
inline constexpr int32_t kUsacArithMaxEscapes = 24;

void usac_arith_init(UsacArithDecoder* dec, BitReader* reader);

// arith_decode of ISO/IEC 23003-3 against a descending table of `count` cumulative frequencies on
// a 2^14 scale (17 entries for an ari_cf_m row, 4 for an ari_cf_r row); returns 0..count-1.
int32_t usac_arith_decode_symbol(UsacArithDecoder* dec, const int32_t* table, int32_t count);

// Row of ari_cf_m for a context value (arith_get_pk), through the bucket index built once per
// process; always equal to usac_arith_get_pk_search.
int32_t usac_arith_get_pk(uint32_t context);
// The standard's binary search over ari_hash_m.
int32_t usac_arith_get_pk_search(uint32_t context);

// The ari_cf_m row of a model (0..63) and the ari_cf_r row (0..2).
const int32_t* usac_arith_cf_m(int32_t model);
const int32_t* usac_arith_cf_r(int32_t row);

// q0 zero, q1 all 1, previous length 0: the state at decoder creation.
void usac_arith_reset_context(UsacArithContext* ctx);

// Context value of tuple i from the previous tuple's state c (window length n).
uint32_t usac_arith_get_context(const UsacArithContext* ctx, uint32_t c, int32_t i, int32_t n);

// Decodes one window's spectrum: lg quantised lines (lg / 2 tuples, the rest 0) of a window of
// n lines (n / 2 written to out), then the sign bits, leaving the reader after the last of them.
// reset 1 starts from an empty context, 0 maps the previous frame's context to n.
// kOk with the 2-tuples decoded (before the stop symbol, or lg / 2) in *tuples (when given);
// kArgument (a null argument, n <= 0 or n >= 4100, lg < 0 or lg > n / 2; nothing read or
// written) or kArithEscapes (more than 24 escapes in a row), with *tuples 0.
DecResult usac_arith_decode_spectrum(UsacArithContext* ctx, BitReader* reader, int32_t n, int32_t lg,
                                     int32_t reset, int32_t* out, int32_t* tuples);
