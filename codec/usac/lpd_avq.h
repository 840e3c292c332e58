#pragma once
// Algebraic vector quantiser of the LPD path (ISO/IEC 23003-3 AVQ, whose RE8 lattice decoding is
// that of 3GPP TS 26.290): reading codebook numbers, base indices and Voronoi indices from the bit
// stream and turning them into 8-dimensional lattice points. The LPC parser decodes two vectors
// per LPC set; the FAC readers one vector at a time (nk_mode 1); the FD parser skips FAC data it
// does not use. Integer arithmetic except the nearest-point searches (doubles); nothing allocates.
//
// Codebook number qn: 0 (zero vector), 2..4 (base codebooks Q2..Q4), 5.. (Q3 or Q4 with a Voronoi
// extension of order r = (qn - 3) / 2, base codebook n = qn - 2r).
#include <cstdint>

#include "codec/aac/bitreader.h"
#include "codec/aac/dec_result.h"

inline constexpr int32_t kLpdAvqMaxVectors = 8;
inline constexpr int32_t kLpdAvqMaxQn = 36;       // n = 3, r = 16
inline constexpr int32_t kLpdAvqMaxUnary = 40;    // longest accepted unary code (1-bits)

// Reads `count` (1..8) codebook numbers coded as nk_mode (0..3) prescribes. kOk, kLpdArgument for
// a null argument or a bad count or mode, or kLpdAvq for a unary code of more than 40 1-bits. A
// unary code ends at a 0-bit or at the end of the data.
DecResult lpd_avq_read_qn(BitReader* reader, int32_t nk_mode, int32_t count, int32_t* qn);

// Reads and decodes `count` (1..8) vectors into out[8 * count]. kOk, kLpdArgument for a null
// argument or a bad count, or kLpdAvq for a codebook-number error or qn > 36. On error `out` is
// partly written.
DecResult lpd_avq_decode(BitReader* reader, int32_t nk_mode, int32_t count, int32_t* out);

// Reads the same fields as lpd_avq_decode without decoding them. kOk, kLpdArgument for a bad
// count, or kLpdAvq for a codebook-number error, n or r above 16, or no bits left after a vector
// while vectors remain.
DecResult lpd_avq_skip(BitReader* reader, int32_t nk_mode, int32_t count);

// The RE8 point of base index `index` in base codebook Qn (n = 2, 3 or 4); n < 2 (or another
// unknown n) gives the zero vector.
void lpd_re8_decode_base_index(int32_t n, uint32_t index, int32_t* point);

// The arrangement of the signed leader's 8 components with lexicographic rank `rank` (ordered by
// the index of each distinct value in leader order).
void lpd_re8_decode_rank(int32_t rank, const int32_t* signed_leader, int32_t* point);

// Voronoi extension vector of order r (1..16) for the 8 indices k (each below 2^r).
void lpd_re8_voronoi_vector(const int32_t* k, int32_t r, int32_t* point);

// Nearest points of an 8-dimensional vector (components of magnitude below 2^30) in 2D8 and RE8.
void lpd_re8_nearest_2d8(const double* x, int32_t* point);
void lpd_re8_nearest_point(const double* x, int32_t* point);
