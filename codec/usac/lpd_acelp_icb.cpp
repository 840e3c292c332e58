// ACELP innovative codebook: pulse position decoding (3GPP TS 26.190 algebraic codebook, as used
// by ISO/IEC 23003-3 ACELP).
#include "codec/usac/lpd_acelp_icb.h"

#include <cstring>

namespace {

constexpr int32_t kSignBit = 16;  // bit 4 of a coded position

// n must stay below 32, or the shift is undefined; with the N of 4 used below, the widest mask is
// 3N - 2 = 10 bits.
inline uint32_t Mask(int32_t n) { return (1u << n) - 1u; }

}  // namespace

// Bits above N are ignored, so callers may pass an index with other fields still above it. The
// position plus offset must stay below 16, or it would run into the sign bit. With n = 3, offset =
// 8 and index 10 (binary 1010), the position is 2 + 8 = 10 and the set sign makes it 26.
void acelp_dec_1p_n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos) {
  int32_t p = static_cast<int32_t>(index & Mask(n)) + offset;
  if ((index >> n) & 1u) p += kSignBit;
  pos[0] = p;
}

void acelp_dec_2p_2n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos) {
  int32_t p1 = static_cast<int32_t>((index >> n) & Mask(n)) + offset;
  int32_t p2 = static_cast<int32_t>(index & Mask(n)) + offset;
  const bool negative = ((index >> (2 * n)) & 1u) != 0;
  // Equal positions count as the same sign, so the two pulses add up instead of cancelling. With n
  // = 4, index 339 gives a set sign, p1 = 5 and p2 = 3, so the result is 21 and 3.
  if (p2 < p1) {
    // The order of the two positions codes the second sign: below the first means opposite.
    if (negative)
      p1 += kSignBit;
    else
      p2 += kSignBit;
  } else if (negative) {
    p1 += kSignBit;
    p2 += kSignBit;
  }
  pos[0] = p1;
  pos[1] = p2;
}

void acelp_dec_3p_3n1(uint32_t index, int32_t n, int32_t offset, int32_t* pos) {
  // The pair is confined to one half and coded with N - 1, while the third pulse ranges over all
  // 2^N positions.
  const int32_t half = ((index >> (2 * n - 1)) & 1u) ? (1 << (n - 1)) : 0;
  acelp_dec_2p_2n1(index & Mask(2 * n - 1), n - 1, offset + half, pos);
  acelp_dec_1p_n1(index >> (2 * n), n, offset, pos + 2);
}

void acelp_dec_4p_4n(uint32_t index, int32_t n, int32_t offset, int32_t* pos) {
  const int32_t half = 1 << (n - 1);  // 8 positions per half
  // The selector splits the pulses between lower and upper half as 4 in one half, 1 + 3, 2 + 2 or
  // 3 + 1. Each case uses the remaining 14 bits in full.
  switch ((index >> (4 * n - 2)) & 3u) {
    case 0: {
      // All four in one half: two with N - 1 position bits, two within a quarter of that half.
      const int32_t base = offset + (((index >> (4 * n - 3)) & 1u) ? half : 0);
      // With both the half and the quarter bit set, the base is 8 and the last pair lies in
      // 12..15.
      const int32_t quarter = ((index >> (2 * n - 3)) & 1u) ? (half >> 1) : 0;
      acelp_dec_2p_2n1((index >> (2 * n - 2)) & Mask(2 * n - 1), n - 1, base, pos);
      acelp_dec_2p_2n1(index & Mask(2 * n - 3), n - 2, base + quarter, pos + 2);
      break;
    }
    case 1:
      acelp_dec_1p_n1((index >> (3 * n - 2)) & Mask(n), n - 1, offset, pos);
      acelp_dec_3p_3n1(index & Mask(3 * n - 2), n - 1, offset + half, pos + 1);
      break;
    case 2:
      acelp_dec_2p_2n1((index >> (2 * n - 1)) & Mask(2 * n - 1), n - 1, offset, pos);
      acelp_dec_2p_2n1(index & Mask(2 * n - 1), n - 1, offset + half, pos + 2);
      break;
    default:
      // The field order is the reverse of case 1: here the single pulse is in the low bits.
      acelp_dec_1p_n1(index & Mask(n), n - 1, offset + half, pos);
      acelp_dec_3p_3n1((index >> n) & Mask(3 * n - 2), n - 1, offset, pos + 1);
      break;
  }
}

void acelp_add_pulses(const int32_t* pos, int32_t count, int32_t track, double* code) {
  for (int32_t k = 0; k < count; ++k) {
    // Masking drops the sign bit; position 3 on track 2 is sample 14.
    const int32_t sample = track + 4 * (pos[k] & 15);
    code[sample] += (pos[k] & kSignBit) ? -1.0 : 1.0;
  }
}

DecResult acelp_decode_icb(const int32_t* index, int32_t bits, double* code) {
  if (code == nullptr) return DecResult::kLpdArgument;
  // Cleared before the remaining checks, so the error returns below leave a zero vector.
  std::memset(code, 0, sizeof(double) * kAcelpSubframe);
  if (index == nullptr) return DecResult::kLpdArgument;
  uint32_t i[8];
  // All eight words are read whatever the codebook, so the caller must supply eight.
  for (int32_t k = 0; k < 8; ++k) i[k] = static_cast<uint32_t>(index[k]);
  int32_t pos[4];
  switch (bits) {
    case 12:
      acelp_dec_1p_n1(i[1], 4, 0, pos);
      // The one-bit words choose the track: 0 or 2 for the first pulse, 1 or 3 for the second.
      acelp_add_pulses(pos, 1, 2 * static_cast<int32_t>(i[0] & 1u), code);
      acelp_dec_1p_n1(i[3], 4, 0, pos);
      acelp_add_pulses(pos, 1, 1 + 2 * static_cast<int32_t>(i[2] & 1u), code);
      return DecResult::kOk;
    case 16: {
      // The one-bit word i[0] picks the row, which names the tracks of the three pulses.
      const int32_t tracks[2][3] = {{0, 2, 3}, {0, 1, 2}};
      const int32_t* t = tracks[i[0] & 1u];
      for (int32_t k = 0; k < 3; ++k) {
        acelp_dec_1p_n1(i[k + 1], 4, 0, pos);
        acelp_add_pulses(pos, 1, t[k], code);
      }
      return DecResult::kOk;
    }
    case 20:
    case 28:
    case 36:
    case 44:
    case 52:
      for (int32_t t = 0; t < 4; ++t) {
        // Pulses in track t: 20 -> 1 1 1 1, 28 -> 2 2 1 1, 36 -> 2 2 2 2, 44 -> 3 3 2 2, 52 -> 3 3 3 3.
        const int32_t step = (bits - 20) / 8;  // 0..4
        // For 44 bits step is 3, giving 1 + 4 / 2 = 3 pulses on tracks 0 and 1 and 1 + 3 / 2 = 2
        // on the others.
        const int32_t count = 1 + (step + (t < 2 ? 1 : 0)) / 2;
        if (count == 1)
          acelp_dec_1p_n1(i[t], 4, 0, pos);
        else if (count == 2)
          acelp_dec_2p_2n1(i[t], 4, 0, pos);
        else
          acelp_dec_3p_3n1(i[t], 4, 0, pos);
        acelp_add_pulses(pos, count, t, code);
      }
      return DecResult::kOk;
    case 64:
      for (int32_t t = 0; t < 4; ++t) {
        // The 2-bit word becomes the split selector in bits 14-15, above its 14-bit partner.
        const uint32_t v = ((i[t] << 14) | (i[t + 4] & 0x3FFFu)) & 0xFFFFu;
        acelp_dec_4p_4n(v, 4, 0, pos);
        acelp_add_pulses(pos, 4, t, code);
      }
      return DecResult::kOk;
    default:
      return DecResult::kLpdCodebook;
  }
}
