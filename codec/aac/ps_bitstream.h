#pragma once
// Parametric stereo side information of HE-AAC (ISO/IEC 14496-3, ps_data() up to and including
// the ICC data) and the 34-to-20 parameter band mapping.
#include <cstdint>

#include "codec/aac/bitreader.h"

inline constexpr int32_t kPsMaxEnvelopes = 5;
inline constexpr int32_t kPsMaxBands = 34;

// Codeword search gave up (no entry within 20 bits).
inline constexpr int32_t kPsHuffNoMatch = -1000;
// ps_read_data results.
inline constexpr int kPsErrMode = -1;     // iid_mode or icc_mode above 5
inline constexpr int kPsErrHuffman = -2;  // a codeword not found within 20 bits

struct PsFrameData {
  // Kept from frame to frame when a frame carries no PS header: the caller hands in a copy of the
  // record it kept.
  int32_t enable_ps_header;
  int32_t enable_iid;
  int32_t iid_mode;
  int32_t enable_icc;
  int32_t icc_mode;
  int32_t enable_ext;
  int32_t frame_class;
  int32_t num_env_idx;
  int32_t num_env;
  int32_t border_position[4];
  int32_t iid_dt[kPsMaxEnvelopes];  // 1 = time-differential
  int32_t icc_dt[kPsMaxEnvelopes];
  int32_t iid_par[kPsMaxEnvelopes][kPsMaxBands];  // absolute indices, not range-limited here
  int32_t icc_par[kPsMaxEnvelopes][kPsMaxBands];
  // Previous frame's indices for time-differential coding of the first envelope (34 entries);
  // null counts as all zeros. Set by the caller before each read.
  const int32_t* prev_iid;
  const int32_t* prev_icc;
};

// Parameter bands by iid_mode / icc_mode 0..5.
int32_t ps_mode_band_count(int32_t mode);

// Codebooks, rows [index, codeword length, codeword, value] as generated from the standard tables.
enum PsCodebook : int32_t {
  kPsHuffIidDefaultDf = 0,
  kPsHuffIidDefaultDt,
  kPsHuffIidFineDf,
  kPsHuffIidFineDt,
  kPsHuffIccDf,
  kPsHuffIccDt,
};
struct PsHuffTable {
  const int32_t (*rows)[4];
  int32_t entries;
  int32_t offset;  // value = index - offset
};
PsHuffTable ps_huff_table(PsCodebook book);

// One codeword, most significant bit first: the entry index minus `offset`, or kPsHuffNoMatch.
int32_t ps_huff_decode(BitReader* reader, const int32_t (*codebook)[4], int32_t offset, int32_t entries);

// Reads ps_data() into `data`: 0, kPsErrMode or kPsErrHuffman. On failure the record is partly
// written; the caller discards its working copy. Extension data (enable_ext) is not read.
int ps_read_data(BitReader* reader, PsFrameData* data);

// Maps 34-band indices to 20 bands (integer division truncating toward zero); 20..33 bands copy
// the first 20, 1..19 bands (10-band modes) are doubled, 0 or fewer give zeros.
void ps_map_34_to_20(const int32_t* in, int32_t band_count, int32_t* out20);
