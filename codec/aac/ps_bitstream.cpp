/*
 * Turns the parametric stereo bits of one frame into absolute IID and ICC indices per envelope and
 * band. ps_read_data reads the optional header and the envelope layout, checks the modes, then has
 * ReadParameter decode IID before ICC, the order in which they lie in the bitstream. Each
 * difference goes through ps_huff_decode with a table from ps_huff_table and is added to its
 * reference value. No state is held here between calls: kept header fields and previous indices
 * come in through the caller's record. ps_map_34_to_20 works separately, on finished index arrays.
 */
#include "codec/aac/ps_bitstream.h"

#include <cstring>
#include <iterator>

#include "aac/ps_huff_icc_df.h"
#include "aac/ps_huff_icc_dt.h"
#include "aac/ps_huff_iid_default_df.h"
#include "aac/ps_huff_iid_default_dt.h"
#include "aac/ps_huff_iid_fine_df.h"
#include "aac/ps_huff_iid_fine_dt.h"

namespace {

// Modes 3..5 repeat the band counts of 0..2; for IID they also switch to the fine codebooks, for
// ICC the codebooks stay the same.
constexpr int32_t kModeBands[6] = {10, 20, 34, 10, 20, 34};
// Indexed by the two-bit num_env_idx when frame_class is 0. The first entry means no envelopes, so
// no parameter bits are read.
constexpr int32_t kClass0Envelopes[4] = {0, 1, 2, 4};
constexpr int kMaxCodewordBits = 20;

template <size_t N>
PsHuffTable Table(const int32_t (&rows)[N][4], int32_t offset) {
  return PsHuffTable{rows, static_cast<int32_t>(N), offset};
}

// Differences of one parameter over the envelopes; see ps_read_data.
int ReadParameter(BitReader* r, int32_t num_env, int32_t bands, const int32_t* prev, bool fine, bool icc,
                  int32_t* dt, int32_t (*par)[kPsMaxBands]) {
  for (int32_t e = 0; e < num_env; ++e) {
    dt[e] = static_cast<int32_t>(bitreader_read(r, 1));
    PsCodebook book;
    if (icc) {
      book = dt[e] ? kPsHuffIccDt : kPsHuffIccDf;
    } else if (fine) {
      book = dt[e] ? kPsHuffIidFineDt : kPsHuffIidFineDf;
    } else {
      book = dt[e] ? kPsHuffIidDefaultDt : kPsHuffIidDefaultDf;
    }
    const PsHuffTable t = ps_huff_table(book);
    for (int32_t b = 0; b < bands; ++b) {
      const int32_t diff = ps_huff_decode(r, t.rows, t.offset, t.entries);
      // The marker cannot clash with a real difference, as index minus offset is never below -30.
      if (diff == kPsHuffNoMatch) return kPsErrHuffman;
      int32_t ref = 0;
      // A time difference builds on the same band one envelope earlier, or on the previous frame
      // for envelope 0. A frequency difference builds on the band below, starting from 0:
      // differences 3, -1, 2 give indices 3, 2, 4.
      if (dt[e]) {
        ref = e > 0 ? par[e - 1][b] : (prev != nullptr ? prev[b] : 0);
      } else if (b > 0) {
        ref = par[e][b - 1];
      }
      par[e][b] = diff + ref;
    }
  }
  return 0;
}

}  // namespace

int32_t ps_mode_band_count(int32_t mode) { return mode >= 0 && mode < 6 ? kModeBands[mode] : 0; }

PsHuffTable ps_huff_table(PsCodebook book) {
  using namespace aac_tables;
  switch (book) {
    case kPsHuffIidDefaultDf: return Table(ps_huff_iid_default_df, 14);
    case kPsHuffIidDefaultDt: return Table(ps_huff_iid_default_dt, 14);
    case kPsHuffIidFineDf: return Table(ps_huff_iid_fine_df, 30);
    case kPsHuffIidFineDt: return Table(ps_huff_iid_fine_dt, 30);
    case kPsHuffIccDf: return Table(ps_huff_icc_df, 7);
    case kPsHuffIccDt: break;
  }
  return Table(ps_huff_icc_dt, 7);
}

// Grows the code bit by bit and looks for a row of the same length and code, so the reader stops
// right after the matched codeword. The result is the row's position less the offset, not its
// value column: with offset 14, row 16 gives 2. Rows must therefore stay in index order.
int32_t ps_huff_decode(BitReader* reader, const int32_t (*codebook)[4], int32_t offset, int32_t entries) {
  if (codebook == nullptr) return kPsHuffNoMatch;
  int32_t code = 0;
  for (int32_t len = 1; len <= kMaxCodewordBits; ++len) {
    code = (code << 1) | static_cast<int32_t>(bitreader_read(reader, 1));
    for (int32_t i = 0; i < entries; ++i) {
      if (codebook[i][1] == len && codebook[i][2] == code) return i - offset;
    }
  }
  return kPsHuffNoMatch;
}

int ps_read_data(BitReader* reader, PsFrameData* d) {
  // Clearing first leaves zeros for a disabled parameter and for a frame without envelopes.
  std::memset(d->iid_par, 0, sizeof d->iid_par);
  std::memset(d->icc_par, 0, sizeof d->icc_par);
  d->enable_ps_header = static_cast<int32_t>(bitreader_read(reader, 1));
  if (d->enable_ps_header) {
    d->enable_iid = static_cast<int32_t>(bitreader_read(reader, 1));
    // Three bits can also give 6 or 7; the range check further down must stay ahead of the
    // kModeBands lookups.
    if (d->enable_iid) d->iid_mode = static_cast<int32_t>(bitreader_read(reader, 3));
    d->enable_icc = static_cast<int32_t>(bitreader_read(reader, 1));
    if (d->enable_icc) d->icc_mode = static_cast<int32_t>(bitreader_read(reader, 3));
    d->enable_ext = static_cast<int32_t>(bitreader_read(reader, 1));
  }
  d->frame_class = static_cast<int32_t>(bitreader_read(reader, 1));
  d->num_env_idx = static_cast<int32_t>(bitreader_read(reader, 2));
  if (d->frame_class) {
    d->num_env = d->num_env_idx + 1;
    for (int32_t e = 0; e < d->num_env; ++e) d->border_position[e] = static_cast<int32_t>(bitreader_read(reader, 5));
  } else {
    d->num_env = kClass0Envelopes[d->num_env_idx];
  }
  // A kept record may carry any value; only 0..5 select band counts and codebooks.
  if (d->iid_mode < 0 || d->iid_mode > 5 || d->icc_mode < 0 || d->icc_mode > 5) return kPsErrMode;
  if (d->enable_iid) {
    const int rc = ReadParameter(reader, d->num_env, kModeBands[d->iid_mode], d->prev_iid, d->iid_mode >= 3, false,
                                 d->iid_dt, d->iid_par);
    if (rc != 0) return rc;
  }
  if (d->enable_icc) {
    const int rc = ReadParameter(reader, d->num_env, kModeBands[d->icc_mode], d->prev_icc, false, true, d->icc_dt,
                                 d->icc_par);
    if (rc != 0) return rc;
  }
  return 0;
}

void ps_map_34_to_20(const int32_t* in, int32_t band_count, int32_t* out) {
  if (out == nullptr) return;
  if (in == nullptr || band_count <= 0) {
    for (int i = 0; i < 20; ++i) out[i] = 0;
    return;
  }
  if (band_count >= 34) {
    // The weights of each output add up to its divisor, so equal inputs pass through unchanged.
    // Truncation pulls towards zero: inputs -1 and 0 give -2 / 3 = 0.
    out[0] = (2 * in[0] + in[1]) / 3;
    out[1] = (in[1] + 2 * in[2]) / 3;
    out[2] = (2 * in[3] + in[4]) / 3;
    out[3] = (in[4] + 2 * in[5]) / 3;
    out[4] = (in[6] + in[7]) / 2;
    out[5] = (in[8] + in[9]) / 2;
    out[6] = in[10];
    out[7] = in[11];
    out[8] = (in[12] + in[13]) / 2;
    out[9] = (in[14] + in[15]) / 2;
    out[10] = in[16];
    out[11] = in[17];
    out[12] = in[18];
    out[13] = in[19];
    out[14] = (in[20] + in[21]) / 2;
    out[15] = (in[22] + in[23]) / 2;
    out[16] = (in[24] + in[25]) / 2;
    out[17] = (in[26] + in[27]) / 2;
    out[18] = (in[28] + in[29] + in[30] + in[31]) / 4;
    out[19] = (in[32] + in[33]) / 2;
    return;
  }
  if (band_count >= 20) {
    for (int i = 0; i < 20; ++i) out[i] = in[i];
    return;
  }
  // With 5 bands, in[0..4] fill out[0..9] and the rest become 0. The arrays must not overlap here:
  // k = 0 already writes out[1], before k = 1 reads in[1].
  for (int k = 0; k < 10; ++k) {
    const int32_t v = k < band_count ? in[k] : 0;
    out[2 * k] = v;
    out[2 * k + 1] = v;
  }
}
