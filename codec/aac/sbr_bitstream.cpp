// SBR bitstream readers (ISO/IEC 14496-3, 4.4.2.8 and 4.5.2.8; USAC additions of ISO/IEC 23003-3).
#include "codec/aac/sbr_bitstream.h"

#include <algorithm>
#include <cstring>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_usac.h"
#include "aac/sbr_huff_f_huffman_env_1_5dB.h"
#include "aac/sbr_huff_f_huffman_env_3_0dB.h"
#include "aac/sbr_huff_f_huffman_env_bal_1_5dB.h"
#include "aac/sbr_huff_f_huffman_env_bal_3_0dB.h"
#include "aac/sbr_huff_t_huffman_env_1_5dB.h"
#include "aac/sbr_huff_t_huffman_env_3_0dB.h"
#include "aac/sbr_huff_t_huffman_env_bal_1_5dB.h"
#include "aac/sbr_huff_t_huffman_env_bal_3_0dB.h"
#include "aac/sbr_huff_t_huffman_noise_3_0dB.h"
#include "aac/sbr_huff_t_huffman_noise_bal_3_0dB.h"

namespace mivo::aac {
namespace {

// One SBR Huffman codebook (ISO/IEC 14496-3, Annex 4.A): rows of [index, length, codeword,
// delta] in the standard's index order; the decoded delta is index - lav.
struct Codebook {
  // Each row is read as [0] index, [1] length and [2] codeword; the delta in column [3] is not
  // used, because DecodeDelta derives it as index - lav.
  const int32_t (*rows)[4];
  int count;
  // Index of the zero delta: with lav 60, index 60 decodes to 0 and index 57 to -3.
  int lav;
};

// Takes the row count from the array type, so the count cannot drift from the table it describes.
template <std::size_t N>
constexpr Codebook Book(const int32_t (&rows)[N][4], int lav) {
  return Codebook{rows, static_cast<int>(N), lav};
}

// T books serve values coded against an earlier envelope, F books values coded against the band
// below. There is no F book for noise: ReadNoise uses the 3.0 dB envelope books for that
// direction.
constexpr Codebook kTEnv15 = Book(aac_tables::sbr_huff_t_huffman_env_1_5dB, 60);
constexpr Codebook kFEnv15 = Book(aac_tables::sbr_huff_f_huffman_env_1_5dB, 60);
constexpr Codebook kTEnvBal15 = Book(aac_tables::sbr_huff_t_huffman_env_bal_1_5dB, 24);
constexpr Codebook kFEnvBal15 = Book(aac_tables::sbr_huff_f_huffman_env_bal_1_5dB, 24);
constexpr Codebook kTEnv30 = Book(aac_tables::sbr_huff_t_huffman_env_3_0dB, 31);
constexpr Codebook kFEnv30 = Book(aac_tables::sbr_huff_f_huffman_env_3_0dB, 31);
constexpr Codebook kTEnvBal30 = Book(aac_tables::sbr_huff_t_huffman_env_bal_3_0dB, 12);
constexpr Codebook kFEnvBal30 = Book(aac_tables::sbr_huff_f_huffman_env_bal_3_0dB, 12);
constexpr Codebook kTNoise30 = Book(aac_tables::sbr_huff_t_huffman_noise_3_0dB, 31);
constexpr Codebook kTNoiseBal30 = Book(aac_tables::sbr_huff_t_huffman_noise_bal_3_0dB, 12);

// Reads one bit at a time; after each bit the codebook is searched for an entry of that length
// and codeword. Codewords are at most 20 bits; 24 unmatched bits are an error.
DecResult DecodeDelta(BitReader* br, const Codebook& cb, int* delta) {
  // The code grows with the first bit read as its most significant bit. Length must match as well
  // as value, since 0 and 00 have the same number but are different codewords. On failure `delta`
  // is left unwritten and the bits stay consumed.
  uint32_t code = 0;
  for (int len = 1; len <= 24; ++len) {
    code = (code << 1) | bitreader_read(br, 1);
    for (int i = 0; i < cb.count; ++i) {
      if (cb.rows[i][1] == len && static_cast<uint32_t>(cb.rows[i][2]) == code) {
        *delta = cb.rows[i][0] - cb.lav;
        return DecResult::kOk;
      }
    }
  }
  return DecResult::kSbrHuffman;
}

// Advances like reads past the end do, so a pair's final length check sees an overlong claim.
void Skip(BitReader* br, uint64_t n) { br->position += n; }

// Band count of envelope l: N_all when the resolution counts are not set, else by resolution.
int EnvelopeBands(const SbrFrameData* f, int l) {
  if (f->n_low <= 0 || f->n_high <= 0) return f->n_all;
  return f->grid.freq_res[l] ? f->n_high : f->n_low;
}

// First held index of value k of a low-resolution envelope, and how many indices it covers,
// with c = 2 N_low - N_high.
void LowResSpan(int k, int c, int* first, int* width) {
  // With N_low = 3 and N_high = 5, c is 1: value 0 covers index 0, value 1 covers 1-2 and value 2
  // covers 3-4. With N_low = 3 and N_high = 8, c is -2: the first two values cover three indices
  // each (0-2, 3-5) and the last covers 6-7.
  if (c >= 0) {
    if (k < c) {
      *first = k;
      *width = 1;
    } else {
      *first = 2 * k - c;
      *width = 2;
    }
  } else if (k < -c) {
    *first = 3 * k;
    *width = 3;
  } else {
    *first = 2 * k - c;
    *width = 2;
  }
}

// Held envelope is indexed by high-resolution band; low-resolution layouts may reach past 128
// for inconsistent band counts, so it is sized for the worst case.
constexpr int kHeld = 256;

// Spreads each low-resolution value over the high-resolution bands it spans, so a later envelope
// of either resolution can take its reference from the same array. Indices no value covers keep
// their old content.
void FillLowRes(int32_t* held, const int32_t* values, int n, int c) {
  for (int k = 0; k < n; ++k) {
    int first, width;
    LowResSpan(k, c, &first, &width);
    for (int j = 0; j < width && first + j < kHeld; ++j) held[first + j] = values[k];
  }
}

// Bounds the counts before they drive loops over fixed arrays. n_low and n_high have no lower
// limit here because zero or less means "not set", for which EnvelopeBands falls back to n_all.
DecResult CheckCounts(const SbrFrameData* f) {
  if (f->invf_count < 0 || f->invf_count > 8) return DecResult::kSbrInvfCount;
  if (f->n_all < 0 || f->n_all > 64) return DecResult::kSbrBandsAll;
  if (f->n_low > 64 || f->n_high > 64) return DecResult::kSbrBandsLowHigh;
  if (f->n_q < 0 || f->n_q > 64) return DecResult::kSbrBandsNoise;
  return DecResult::kOk;
}

// A size or id of -1 means none was read, which keeps an absent extension apart from one sent with
// size 0.
void ResetExtension(SbrFrameData* f) {
  f->bs_extended_data = 0;
  f->bs_extension_size = -1;
  f->bs_extension_id = -1;
  f->extension_bits = 0;
}

// bs_extended_data and its size; `keep` stores the payload after bs_extension_id (single
// element), otherwise all 8 * size bits are skipped (pair element).
void ReadExtension(BitReader* br, SbrFrameData* f, bool keep) {
  ResetExtension(f);
  f->bs_extended_data = bitreader_read_int(br, 1);
  if (!f->bs_extended_data) return;
  int size = bitreader_read_int(br, 4);
  // 15 is an escape that adds an 8-bit count, so sizes reach 15 + 255 = 270 bytes.
  if (size == 15) size += bitreader_read_int(br, 8);
  f->bs_extension_size = size;
  if (size <= 0) return;
  if (!keep) {
    // The 2-bit id lies inside these 8 * size bits, so it is skipped too and bs_extension_id stays
    // -1.
    Skip(br, 8u * static_cast<uint64_t>(size));
    return;
  }
  f->bs_extension_id = bitreader_read_int(br, 2);
  // The id already used 2 bits of the payload; size is at least 1 here, so at least 6 bits remain.
  const int bits = 8 * size - 2;
  const int stored = std::min(bits, kSbrMaxExtensionBits);
  std::memset(f->extension_data, 0, sizeof(f->extension_data));
  for (int i = 0; i < stored; ++i) {
    // Bits are packed from the top of each byte down: payload bit 0 goes to 0x80 of byte 0, bit 9
    // to 0x40 of byte 1. The buffer was zeroed because bits are only ever ORed in.
    if (bitreader_read_int(br, 1)) f->extension_data[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
  }
  f->extension_bits = stored;
  // A payload longer than the buffer is cut, but the reader still moves past all of it so that
  // what follows is read at the right place.
  Skip(br, static_cast<uint64_t>(bits - stored));
}

void ReadAddHarmonic(BitReader* br, SbrFrameData* f) {
  // Cleared before the flag is tested, so sinusoids of an earlier frame do not survive into one
  // that sends none.
  std::memset(f->bs_add_harmonic, 0, sizeof(f->bs_add_harmonic));
  f->bs_add_harmonic_flag = bitreader_read_int(br, 1);
  if (!f->bs_add_harmonic_flag) return;
  const int n = std::clamp(f->n_high > 0 ? f->n_high : f->n_all, 0, 64);
  for (int k = 0; k < n; ++k) f->bs_add_harmonic[k] = bitreader_read_int(br, 1);
}

// sbr_dtdf(); with usacIndependencyFlag the first envelope and noise envelope are coded across
// frequency and their flags are not sent (ISO/IEC 23003-3).
void ReadDeltaFlags(BitReader* br, SbrFrameData* f, int indep = 0) {
  // A flag of 0 codes across frequency, 1 against the preceding envelope. The loops run on the
  // grid's counts, so the grid must be read first. Under `indep` the first flag takes no bit, and
  // reading one would shift everything after it.
  for (int l = 0; l < f->grid.num_env; ++l) f->bs_df_env[l] = (l == 0 && indep) ? 0 : bitreader_read_int(br, 1);
  for (int i = 0; i < f->grid.num_noise; ++i) f->bs_df_noise[i] = (i == 0 && indep) ? 0 : bitreader_read_int(br, 1);
}

// Only entry 0 can refer to the previous frame; later ones refer to their predecessor in this
// frame. Checked before any Huffman data is decoded.
DecResult CheckHistory(const SbrFrameData* f) {
  if (f->grid.num_env > 0 && f->bs_df_env[0] == 1 && f->prev_env == nullptr) return DecResult::kSbrNoHistory;
  if (f->grid.num_noise > 0 && f->bs_df_noise[0] == 1 && f->prev_noise == nullptr) return DecResult::kSbrNoHistory;
  return DecResult::kOk;
}

void ReadInvf(BitReader* br, SbrFrameData* f) {
  for (int i = 0; i < f->invf_count; ++i) f->bs_invf_mode[i] = bitreader_read_int(br, 2);
}

// Rebuilds noise floor indices by adding deltas to the band below or to the preceding noise
// envelope. Balance values are coded at half resolution and doubled: a start of 12 with deltas +1
// and -2 gives 12, 13, 11 as levels, but 24, 26, 22 as balance.
DecResult ReadNoise(BitReader* br, SbrFrameData* f, int balance) {
  const Codebook& fb = balance ? kFEnvBal30 : kFEnv30;
  const Codebook& tb = balance ? kTNoiseBal30 : kTNoise30;
  const int mult = balance ? 2 : 1;
  const int n = std::clamp(f->n_q, 0, 64);
  const int count = std::clamp(f->grid.num_noise, 0, 2);
  for (int i = 0; i < count; ++i) {
    int32_t* q = f->noise[i];
    if (f->bs_df_noise[i] == 0) {
      for (int k = 0; k < n; ++k) {
        int delta;
        if (k == 0) {
          q[0] = bitreader_read_int(br, 5) * mult;
        } else {
          if (const DecResult rc = DecodeDelta(br, fb, &delta); rc != DecResult::kOk) return rc;
          q[k] = q[k - 1] + mult * delta;
        }
      }
    } else {
      // The first noise envelope refers to the previous frame, the second to the first one of this
      // frame. A null history counts as zeros, which matters for callers that enter through
      // sbr_read_envelope_and_noise without CheckHistory.
      const int32_t* ref = i == 0 ? f->prev_noise : f->noise[i - 1];
      for (int k = 0; k < n; ++k) {
        int delta;
        if (const DecResult rc = DecodeDelta(br, tb, &delta); rc != DecResult::kOk) return rc;
        q[k] = (ref != nullptr ? ref[k] : 0) + mult * delta;
      }
    }
    // Only levels are range-checked; balance values pass as decoded.
    if (!balance) {
      for (int k = 0; k < n; ++k) {
        if (q[k] < 0) return DecResult::kSbrNoiseRange;
      }
    }
  }
  return DecResult::kOk;
}

// From the grids of a pair to its sinusoids; `max_env` 5 (HE-AAC) or 8 (USAC), `indep` the
// USAC independency rule.
DecResult ReadPairBody(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1, int coupling,
                       int time_slots, int max_env, int indep) {
  if (const DecResult rc = sbr_read_grid(br, f0, time_slots, max_env); rc != DecResult::kOk) return rc;
  if (coupling) {
    // The second channel sends no grid when coupled. The copy has to precede ReadDeltaFlags, which
    // takes its counts from f1's own grid.
    f1->grid = f0->grid;
  } else if (const DecResult rc = sbr_read_grid(br, f1, time_slots, max_env); rc != DecResult::kOk) {
    return rc;
  }
  ReadDeltaFlags(br, f0, indep);
  ReadDeltaFlags(br, f1, indep);
  if (const DecResult rc = CheckHistory(f0); rc != DecResult::kOk) return rc;
  if (const DecResult rc = CheckHistory(f1); rc != DecResult::kOk) return rc;
  ReadInvf(br, f0);
  if (coupling) {
    for (int i = 0; i < f1->invf_count; ++i) f1->bs_invf_mode[i] = f0->bs_invf_mode[i];
  } else {
    ReadInvf(br, f1);
  }
  // The order of the data depends on coupling: coupled channels send envelope and noise of f0,
  // then both of f1 as balance; independent ones send both envelopes first, then both noise
  // floors. Swapping any two of these reads loses the position in the bitstream.
  if (coupling) {
    if (const DecResult rc = sbr_read_envelope(br, header, f0, 0); rc != DecResult::kOk) return rc;
    if (const DecResult rc = ReadNoise(br, f0, 0); rc != DecResult::kOk) return rc;
    if (const DecResult rc = sbr_read_envelope(br, header, f1, 1); rc != DecResult::kOk) return rc;
    if (const DecResult rc = ReadNoise(br, f1, 1); rc != DecResult::kOk) return rc;
    // Needs the level of f0 and the balance of f1 together, so it can only run once all four reads
    // have succeeded.
    sbr_dequant_coupled(f0, f1);
  } else {
    if (const DecResult rc = sbr_read_envelope(br, header, f0, 0); rc != DecResult::kOk) return rc;
    if (const DecResult rc = sbr_read_envelope(br, header, f1, 0); rc != DecResult::kOk) return rc;
    if (const DecResult rc = ReadNoise(br, f0, 0); rc != DecResult::kOk) return rc;
    if (const DecResult rc = ReadNoise(br, f1, 0); rc != DecResult::kOk) return rc;
  }
  ReadAddHarmonic(br, f0);
  ReadAddHarmonic(br, f1);
  return DecResult::kOk;
}

}  // namespace

// Compares raw bytes, so every field counts, including those sbr_read_header does not set; both
// structs must be fully initialised for a meaningful answer.
bool sbr_header_equal(const SbrHeader* a, const SbrHeader* b) { return std::memcmp(a, b, sizeof(SbrHeader)) == 0; }

// Reads 16 bits at least and 27 when both optional groups are present (5 and 6 bits more). Always
// returns kOk.
DecResult sbr_read_header(BitReader* br, SbrHeader* h) {
  h->bs_amp_res = bitreader_read_int(br, 1);
  h->bs_start_freq = bitreader_read_int(br, 4);
  h->bs_stop_freq = bitreader_read_int(br, 4);
  h->bs_xover_band = bitreader_read_int(br, 3);
  bitreader_read_int(br, 2);  // bs_reserved
  sbr_read_header_extras(br, h);
  return DecResult::kOk;
}

void sbr_read_header_extras(BitReader* br, SbrHeader* h) {
  h->bs_header_extra_1 = bitreader_read_int(br, 1);
  h->bs_header_extra_2 = bitreader_read_int(br, 1);
  // Defaults are stored before the groups are read, so an absent group falls back to them and not
  // to the values of the previous header.
  h->bs_freq_scale = 2;
  h->bs_alter_scale = 1;
  h->bs_noise_bands = 2;
  h->bs_limiter_bands = 2;
  h->bs_limiter_gains = 2;
  h->bs_interpol_freq = 1;
  h->bs_smoothing_mode = 1;
  if (h->bs_header_extra_1) {
    h->bs_freq_scale = bitreader_read_int(br, 2);
    h->bs_alter_scale = bitreader_read_int(br, 1);
    h->bs_noise_bands = bitreader_read_int(br, 2);
  }
  if (h->bs_header_extra_2) {
    h->bs_limiter_bands = bitreader_read_int(br, 2);
    h->bs_limiter_gains = bitreader_read_int(br, 2);
    h->bs_interpol_freq = bitreader_read_int(br, 1);
    h->bs_smoothing_mode = bitreader_read_int(br, 1);
  }
}

// Fills the envelope borders t_e, the noise borders t_q and the transient envelope l_a. FIXFIX
// leaves the borders to sbr_grid_fixfix; the other classes derive them here from the variable
// ends, the relative borders and bs_pointer. On an error the grid may be partly written.
DecResult sbr_read_grid(BitReader* br, SbrFrameData* f, int time_slots, int max_env) {
  if (br == nullptr || f == nullptr) return DecResult::kNoData;
  SbrTimeGrid& g = f->grid;
  g.frame_class = bitreader_read_int(br, 2);
  g.bs_var_bord_0 = g.bs_var_bord_1 = g.bs_num_rel_0 = g.bs_num_rel_1 = 0;
  g.bs_pointer = 0;
  g.l_a = -1;
  if (g.frame_class == kSbrFixFix) {
    const int e = bitreader_read_int(br, 2);
    const int res = bitreader_read_int(br, 1);
    // Gives 1, 2, 4 or 8 envelopes; 8 passes only for callers with max_env 8.
    const int n = 1 << e;
    if (n > max_env) return DecResult::kSbrGrid;
    if (sbr_grid_fixfix(f, time_slots, n, res, max_env > 5) != DecResult::kOk) return DecResult::kSbrGrid;
    return DecResult::kOk;
  }
  const int cls = g.frame_class;
  if (cls == kSbrVarFix || cls == kSbrVarVar) g.bs_var_bord_0 = bitreader_read_int(br, 2);
  if (cls == kSbrFixVar || cls == kSbrVarVar) g.bs_var_bord_1 = bitreader_read_int(br, 2);
  if (cls == kSbrVarFix || cls == kSbrVarVar) g.bs_num_rel_0 = bitreader_read_int(br, 2);
  if (cls == kSbrFixVar || cls == kSbrVarVar) g.bs_num_rel_1 = bitreader_read_int(br, 2);
  // Each relative border adds one envelope, so the two 2-bit counts give at most 3 + 3 + 1 = 7.
  // Callers with max_env 5 reject 6 and 7 before any border is stored.
  const int n = g.bs_num_rel_0 + g.bs_num_rel_1 + 1;
  if (n > max_env || n > 8) return DecResult::kSbrEnvelopeCount;
  g.num_env = n;
  for (int i = 0; i < g.bs_num_rel_0; ++i) g.bs_rel_bord_0[i] = bitreader_read_int(br, 2);
  for (int i = 0; i < g.bs_num_rel_1; ++i) g.bs_rel_bord_1[i] = bitreader_read_int(br, 2);
  // The field width depends on both relative counts, so they must already be stored in the grid.
  // With counts 1 and 0 it is 2 bits, as 2^2 >= 3.
  g.bs_pointer = bitreader_read_int(br, sbr_pointer_bits(f));
  if (cls == kSbrFixVar) {
    // FIXVAR sends the resolutions from the last envelope to the first.
    for (int l = n - 1; l >= 0; --l) g.freq_res[l] = bitreader_read_int(br, 1);
  } else {
    for (int l = 0; l < n; ++l) g.freq_res[l] = bitreader_read_int(br, 1);
  }

  // Borders grow forward from the start and backward from the end, which together fill all n - 1
  // inner ones. With 16 time slots, a start of 1, one front step coded 0, an end offset of 2 and
  // one back step coded 1, the borders are 1, 3, 14, 18.
  g.t_e[0] = g.bs_var_bord_0;
  for (int i = 0; i < g.bs_num_rel_0; ++i) g.t_e[i + 1] = g.t_e[i] + 2 * g.bs_rel_bord_0[i] + 2;
  g.t_e[n] = time_slots + g.bs_var_bord_1;
  for (int i = 0; i < g.bs_num_rel_1; ++i) g.t_e[n - 1 - i] = g.t_e[n - i] - 2 * g.bs_rel_bord_1[i] - 2;
  // Catches the forward and backward chains meeting or crossing, which would give an envelope of
  // zero or negative length.
  for (int l = 0; l < n; ++l) {
    if (g.t_e[l + 1] <= g.t_e[l]) return DecResult::kSbrBorders;
  }

  const int p = g.bs_pointer;
  if (n == 1) {
    g.num_noise = 1;
    g.t_q[0] = g.t_e[0];
    g.t_q[1] = g.t_e[1];
  } else {
    // Index of the envelope border where the second noise envelope starts. For p >= 2 it equals
    // l_a: with n = 4 and p = 3, both VARFIX (p - 1) and the other classes (n + 1 - p) give 2.
    int m;
    if (cls == kSbrVarFix) {
      m = p == 0 ? 1 : p == 1 ? n - 1 : p - 1;
    } else {
      m = p < 2 ? n - 1 : n + 1 - p;
    }
    // The pointer field can hold more values than there are envelopes, so a border that would
    // leave either noise envelope empty is refused here.
    if (m < 1 || m > n - 1) return DecResult::kSbrNoiseBorder;
    g.num_noise = 2;
    g.t_q[0] = g.t_e[0];
    g.t_q[1] = g.t_e[m];
    g.t_q[2] = g.t_e[n];
  }
  if (cls == kSbrVarFix) {
    g.l_a = p < 2 ? -1 : p - 1;
  } else {
    // VARFIX counts the pointer from the front, the others from the end. Here p = 1 gives l_a = n,
    // one past the last envelope, which sbr_check_frame accepts.
    g.l_a = p == 0 ? -1 : n + 1 - p;
  }
  return DecResult::kOk;
}

// Decodes envelope indices into f->env, keeping in `held` the latest envelope spread over
// high-resolution bands as the reference for time-coded ones. The grid and the delta flags must be
// read first. `balance` selects the balance codebooks and doubles the coded steps.
DecResult sbr_read_envelope(BitReader* br, const SbrHeader* header, SbrFrameData* f, int balance) {
  if (br == nullptr || header == nullptr || f == nullptr) return DecResult::kNoData;
  if (const DecResult rc = CheckCounts(f); rc != DecResult::kOk) return rc;
  const SbrTimeGrid& g = f->grid;
  // A FIXFIX frame with a single envelope uses the fine 1.5 dB step whatever the header says. The
  // choice is stored in f->amp_res because later dequantisation must use the same step.
  const int a = (g.frame_class == kSbrFixFix && g.num_env == 1) ? 0 : header->bs_amp_res;
  f->amp_res = a;
  f->bs_limiter_gains = header->bs_limiter_gains;
  const Codebook& fb = balance ? (a ? kFEnvBal30 : kFEnvBal15) : (a ? kFEnv30 : kFEnv15);
  const Codebook& tb = balance ? (a ? kTEnvBal30 : kTEnvBal15) : (a ? kTEnv30 : kTEnv15);
  const int mult = balance ? 2 : 1;
  const bool no_res_counts = f->n_low <= 0 || f->n_high <= 0;
  const int c = 2 * f->n_low - f->n_high;

  // The previous frame's last envelope in 1.5 dB steps, laid out per high-resolution band.
  int32_t held[kHeld] = {};
  bool laid_out = false;
  if (f->prev_env != nullptr && f->prev_n_high > 0) {
    const int ph = std::min<int>(f->prev_n_high, 64);
    const int pl = std::clamp<int>(f->prev_n_low, 0, 64);
    int32_t prev[64];
    const int pn = f->prev_freq_res ? ph : pl;
    // History is in 1.5 dB steps, so a frame with the 3 dB step halves it: 37 becomes 18.
    for (int k = 0; k < pn; ++k) prev[k] = a ? (f->prev_env[k] >> 1) : f->prev_env[k];
    if (f->prev_freq_res) {
      std::copy(prev, prev + pn, held);
    } else {
      // Uses the previous frame's own band counts, since its layout need not match this frame's.
      FillLowRes(held, prev, pn, 2 * pl - ph);
    }
    laid_out = true;
  }

  const int num_env = std::clamp<int>(g.num_env, 0, 8);
  for (int l = 0; l < num_env; ++l) {
    const int n = EnvelopeBands(f, l);
    int32_t* e = f->env[l];
    const bool high = no_res_counts || g.freq_res[l] != 0;
    if (f->bs_df_env[l] == 0) {
      for (int k = 0; k < n; ++k) {
        if (k == 0) {
          // The start value has 7 bits in 1.5 dB steps and 6 in 3 dB steps. Balance takes one bit
          // less because `mult` doubles it.
          const int bits = balance ? (a ? 5 : 6) : (a ? 6 : 7);
          e[0] = bitreader_read_int(br, bits) * mult;
        } else {
          int delta;
          if (const DecResult rc = DecodeDelta(br, fb, &delta); rc != DecResult::kOk) return rc;
          e[k] = e[k - 1] + mult * delta;
        }
      }
    } else {
      for (int k = 0; k < n; ++k) {
        int delta;
        if (const DecResult rc = DecodeDelta(br, tb, &delta); rc != DecResult::kOk) return rc;
        int32_t ref;
        // Without band counts for the previous frame its values cannot be laid out, so they are
        // taken band by band. This can only happen for the first envelope.
        if (l == 0 && !laid_out) {
          ref = f->prev_env != nullptr ? (a ? (f->prev_env[k] >> 1) : f->prev_env[k]) : 0;
        } else {
          int first = k, width = 1;
          // A low-resolution band refers to the first high-resolution band it covers: with 3 low
          // and 5 high bands, band 2 refers to held[3].
          if (!high) LowResSpan(k, c, &first, &width);
          ref = held[first];
        }
        e[k] = ref + mult * delta;
      }
    }
    if (!balance) {
      for (int k = 0; k < n; ++k) {
        if (e[k] < 0 || e[k] > 127) return DecResult::kSbrEnvelopeRange;
      }
    }
    // Done for frequency-coded envelopes too, because the next envelope may be coded against this
    // one.
    if (high) {
      std::copy(e, e + n, held);
    } else {
      FillLowRes(held, e, n, c);
    }
    laid_out = true;
    // These bits follow each envelope's values, so they must be read inside the loop and not after
    // it.
    if (f->inter_tes) {
      f->bs_temp_shape[l] = bitreader_read_int(br, 1);
      f->bs_inter_temp_shape_mode[l] = f->bs_temp_shape[l] ? bitreader_read_int(br, 2) : 0;
    }
  }
  return DecResult::kOk;
}

DecResult sbr_read_envelope_and_noise(BitReader* br, const SbrHeader* header, SbrFrameData* f) {
  if (const DecResult rc = sbr_read_envelope(br, header, f, 0); rc != DecResult::kOk) return rc;
  return ReadNoise(br, f, 0);
}

DecResult sbr_read_single(BitReader* br, const SbrHeader* header, SbrFrameData* f, int variant, int time_slots) {
  if (br == nullptr || header == nullptr || f == nullptr) return DecResult::kNoData;
  if (time_slots < 4 || time_slots > 64) return DecResult::kSbrLength;
  if (const DecResult rc = CheckCounts(f); rc != DecResult::kOk) return rc;
  f->bs_coupling = 0;
  // Clears marks left by an earlier coupled frame; otherwise sbr_envelope_energy would return that
  // frame's energies in place of the new indices.
  f->env_dequantised = 0;
  f->noise_dequantised = 0;
  const int extra = bitreader_read_int(br, 1);
  // The variants differ only in this discarded data: variant 0 has 4 bits when `extra` is set and
  // none otherwise, the other has 9 bits or 1. They are read just to keep the position.
  if (variant == 0) {
    if (extra) bitreader_read_int(br, 4);
  } else if (extra) {
    bitreader_read_int(br, 4);
    bitreader_read_int(br, 4);
    bitreader_read_int(br, 1);
  } else {
    bitreader_read_int(br, 1);
  }
  if (const DecResult rc = sbr_read_grid(br, f, time_slots, 5); rc != DecResult::kOk) return rc;
  ReadDeltaFlags(br, f);
  if (const DecResult rc = CheckHistory(f); rc != DecResult::kOk) return rc;
  ReadInvf(br, f);
  if (const DecResult rc = sbr_read_envelope_and_noise(br, header, f); rc != DecResult::kOk) return rc;
  ReadAddHarmonic(br, f);
  ReadExtension(br, f, true);
  return DecResult::kOk;
}

DecResult sbr_read_single_drm(BitReader* br, const SbrHeader* header, SbrFrameData* f, int variant) {
  return sbr_read_single(br, header, f, variant, 15);
}

DecResult sbr_read_pair(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1, int time_slots) {
  if (br == nullptr || header == nullptr || f0 == nullptr || f1 == nullptr) return DecResult::kNoData;
  if (time_slots < 4 || time_slots > 64) return DecResult::kSbrLength;
  if (const DecResult rc = CheckCounts(f0); rc != DecResult::kOk) return rc;
  if (const DecResult rc = CheckCounts(f1); rc != DecResult::kOk) return rc;
  f0->env_dequantised = f0->noise_dequantised = 0;
  f1->env_dequantised = f1->noise_dequantised = 0;
  if (bitreader_read_int(br, 1)) {  // bs_data_extra
    bitreader_read_int(br, 4);
    bitreader_read_int(br, 4);
  }
  const int coupling = bitreader_read_int(br, 1);
  f0->bs_coupling = f1->bs_coupling = coupling;
  if (const DecResult rc = ReadPairBody(br, header, f0, f1, coupling, time_slots, 5, 0); rc != DecResult::kOk)
    return rc;
  // A pair has one extension, recorded in f0 by flag and size alone; f1 is reset so that it shows
  // none.
  ReadExtension(br, f0, false);
  ResetExtension(f1);
  // Skip moves the position without testing it, so an extension size larger than the element shows
  // up here.
  if (bitreader_position(br) > br->length_bits) return DecResult::kSbrLength;
  return DecResult::kOk;
}

DecResult sbr_read_pair_drm(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1) {
  return sbr_read_pair(br, header, f0, f1, 15);
}

void sbr_read_harmonic(BitReader* br, SbrHarmonicFields* h) {
  h->patching_mode = bitreader_read_int(br, 1);
  h->oversampling_flag = 0;
  h->pitch_in_bins = 0;
  // Patching mode 1 sends nothing more. Otherwise an oversampling flag follows, then a presence
  // bit for the 7-bit pitch, which stays 0 when absent.
  if (h->patching_mode) return;
  h->oversampling_flag = bitreader_read_int(br, 1);
  if (bitreader_read_int(br, 1)) h->pitch_in_bins = bitreader_read_int(br, 7);
}

DecResult sbr_read_single_usac(BitReader* br, const SbrHeader* header, SbrFrameData* f, int time_slots, int indep) {
  if (br == nullptr || header == nullptr || f == nullptr) return DecResult::kNoData;
  if (const DecResult rc = CheckCounts(f); rc != DecResult::kOk) return rc;
  if (time_slots < 4 || time_slots > 64) return DecResult::kSbrLength;
  // No extension is read in this syntax, so an old one is cleared.
  ResetExtension(f);
  f->bs_coupling = 0;
  f->env_dequantised = f->noise_dequantised = 0;
  if (const DecResult rc = sbr_read_grid(br, f, time_slots, 8); rc != DecResult::kOk) return rc;
  ReadDeltaFlags(br, f, indep);
  if (const DecResult rc = CheckHistory(f); rc != DecResult::kOk) return rc;
  ReadInvf(br, f);
  if (const DecResult rc = sbr_read_envelope_and_noise(br, header, f); rc != DecResult::kOk) return rc;
  ReadAddHarmonic(br, f);
  return DecResult::kOk;
}

DecResult sbr_read_pair_usac(BitReader* br, const SbrHeader* header, SbrFrameData* f0, SbrFrameData* f1, int time_slots,
                             int indep, int harmonic_sbr, SbrHarmonicFields harmonic[2], int32_t* bs_coupling) {
  if (br == nullptr || header == nullptr || f0 == nullptr || f1 == nullptr || harmonic == nullptr ||
      bs_coupling == nullptr)
    return DecResult::kNoData;
  if (const DecResult rc = CheckCounts(f0); rc != DecResult::kOk) return rc;
  if (const DecResult rc = CheckCounts(f1); rc != DecResult::kOk) return rc;
  if (time_slots < 4 || time_slots > 64) return DecResult::kSbrLength;
  ResetExtension(f0);
  ResetExtension(f1);
  f0->env_dequantised = f0->noise_dequantised = 0;
  f1->env_dequantised = f1->noise_dequantised = 0;
  const int coupling = bitreader_read_int(br, 1);
  *bs_coupling = f0->bs_coupling = f1->bs_coupling = coupling;
  // The same values sbr_read_harmonic gives for patching mode 1, used when the stream carries no
  // harmonic fields. Coupled channels share one set.
  harmonic[0] = harmonic[1] = SbrHarmonicFields{1, 0, 0};
  if (harmonic_sbr) {
    sbr_read_harmonic(br, &harmonic[0]);
    if (coupling) {
      harmonic[1] = harmonic[0];
    } else {
      sbr_read_harmonic(br, &harmonic[1]);
    }
  }
  if (const DecResult rc = ReadPairBody(br, header, f0, f1, coupling, time_slots, 8, indep); rc != DecResult::kOk)
    return rc;
  if (bitreader_position(br) > br->length_bits) return DecResult::kSbrLength;
  return DecResult::kOk;
}

DecResult sbr_read_single_pvc(BitReader* br, const SbrHeader* header, SbrFrameData* f, int time_slots, int indep,
                              int pvc_mode, int prev_pvc_id) {
  if (br == nullptr || header == nullptr || f == nullptr) return DecResult::kNoData;
  if (pvc_mode != 1 && pvc_mode != 2) return DecResult::kSbrPvcMode;
  // The envelope band counts are not tested: no envelope values are read here, and ReadAddHarmonic
  // clamps its own count.
  if (f->invf_count < 0 || f->invf_count > 8) return DecResult::kSbrInvfCount;
  if (f->n_q < 0 || f->n_q > 64) return DecResult::kSbrBandsNoise;
  // The pvcID code below divides a frame of exactly 16 slots.
  if (time_slots != 16) return DecResult::kSbrLength;
  ResetExtension(f);
  f->bs_coupling = 0;
  f->env_dequantised = f->noise_dequantised = 0;
  f->pvc_mode = pvc_mode;

  // The grid of a PVC frame: an optional noise border and a variable end, envelopes as the noise
  // envelopes; the envelope itself is predicted.
  SbrTimeGrid& g = f->grid;
  // Zeroing the grid also sets the first envelope and noise borders to 0, which the code below
  // relies on.
  g = SbrTimeGrid{};
  g.frame_class = kSbrFixFix;
  g.l_a = -1;
  std::memset(f->bs_df_env, 0, sizeof(f->bs_df_env));
  f->pvc_noise_position = bitreader_read_int(br, 4);
  f->pvc_var_len = 0;
  if (bitreader_read_int(br, 1)) {
    const int v = bitreader_read_int(br, 2);
    // Codes 0 to 2 lengthen the frame by 1 to 3 slots; 3 has no meaning and is refused.
    if (v == 3) return DecResult::kSbrPvcCode;
    f->pvc_var_len = v + 1;
  }
  const int end = 16 + f->pvc_var_len;
  // The 4-bit position is 1 to 15 here and the end at least 16, so the borders increase without a
  // further check.
  if (f->pvc_noise_position != 0) {
    g.num_env = g.num_noise = 2;
    g.t_e[1] = g.t_q[1] = f->pvc_noise_position;
    g.t_e[2] = g.t_q[2] = end;
  } else {
    g.num_env = g.num_noise = 1;
    g.t_e[1] = g.t_q[1] = end;
  }
  f->amp_res = g.num_env == 1 ? 0 : header->bs_amp_res;
  f->bs_limiter_gains = header->bs_limiter_gains;
  for (int i = 0; i < g.num_noise; ++i) f->bs_df_noise[i] = (i == 0 && indep) ? 0 : bitreader_read_int(br, 1);
  if (f->bs_df_noise[0] == 1 && f->prev_noise == nullptr) return DecResult::kSbrNoHistory;
  ReadInvf(br, f);

  const int div_mode = bitreader_read_int(br, 3);
  const int ns_mode = bitreader_read_int(br, 1);
  f->pvc_ns = pvc_mode == 1 ? (ns_mode ? 4 : 16) : (ns_mode ? 3 : 12);
  int id = prev_pvc_id & 0x7F;
  if (div_mode <= 3) {
    // The first pvcID, then div_mode times a run length and the next pvcID; the length field
    // narrows as the frame fills.
    if (indep || bitreader_read_int(br, 1) == 0) id = bitreader_read_int(br, 7);
    int pos = 0;
    for (int i = 0; i < div_mode; ++i) {
      // With div_mode 2 and runs of 8 and 4, the first length takes 4 bits at slot 0 and the
      // second 3 bits at slot 8; the ids cover slots 0-7, 8-11 and 12-15.
      const int bits = pos < 7 ? 4 : pos < 11 ? 3 : pos < 13 ? 2 : 1;
      const int length = bitreader_read_int(br, bits) + 1;
      // Keeps the writes within the 16 slots. A run that ends exactly at 16 is valid, but another
      // run after it fails here.
      if (pos + length > 16) return DecResult::kSbrPvcLength;
      for (int t = pos; t < pos + length; ++t) f->pvc_id[t] = id;
      pos += length;
      id = bitreader_read_int(br, 7);
    }
    for (int t = pos; t < 16; ++t) f->pvc_id[t] = id;
  } else {
    // div_mode 4, 5, 6, 7 gives 2, 4, 8, 16 groups of 8, 4, 2, 1 slots. A group without a new id
    // repeats the id before it, which for group 0 is prev_pvc_id.
    const int groups = 2 << (div_mode - 4);
    const int width = 16 / groups;
    for (int grp = 0; grp < groups; ++grp) {
      const bool fresh = (grp == 0 && indep) ? true : bitreader_read_int(br, 1) != 0;
      if (fresh) id = bitreader_read_int(br, 7);
      for (int t = grp * width; t < (grp + 1) * width; ++t) f->pvc_id[t] = id;
    }
  }

  if (const DecResult rc = ReadNoise(br, f, 0); rc != DecResult::kOk) return rc;
  ReadAddHarmonic(br, f);
  // 31 stands when no position is sent. The presence bit exists only if bs_add_harmonic_flag is
  // set, so the order of the two tests below matters.
  f->pvc_sin_position = 31;
  if (f->bs_add_harmonic_flag && bitreader_read_int(br, 1)) f->pvc_sin_position = bitreader_read_int(br, 5);
  return DecResult::kOk;
}

// Returns 0 for a consistent frame, else the number of the first rule broken. The envelope and
// noise counts are tested first because they index the border arrays afterwards.
int sbr_check_frame(const SbrFrameData* f, int time_slots, int max_env) {
  const SbrTimeGrid& g = f->grid;
  const int ne = g.num_env;
  if (ne < 1 || ne > max_env || ne > 8) return 1;
  const int nq = g.num_noise;
  if (nq != 1 && nq != 2) return 2;
  // The start can be delayed by 0 to 3 slots, the range of the 2-bit bs_var_bord_0; the end has
  // the same margin beyond time_slots.
  if (g.t_e[0] < 0 || g.t_e[0] > 3) return 3;
  if (g.t_e[0] >= g.t_e[ne]) return 4;
  if (g.t_e[ne] < time_slots || g.t_e[ne] > time_slots + 3) return 5;
  for (int l = 0; l < ne; ++l) {
    if (g.t_e[l + 1] <= g.t_e[l]) return 6;
  }
  if (g.l_a > ne) return 7;
  if (ne == 1 && nq > 1) return 8;
  if (g.t_q[0] != g.t_e[0] || g.t_q[nq] != g.t_e[ne]) return 9;
  for (int i = 0; i < nq; ++i) {
    if (g.t_q[i + 1] <= g.t_q[i]) return 10;
  }
  // Each noise border must coincide with an envelope border.
  for (int i = 0; i <= nq; ++i) {
    bool found = false;
    for (int l = 0; l <= ne && !found; ++l) found = g.t_q[i] == g.t_e[l];
    if (!found) return 11;
  }
  // Brings indices to 1.5 dB steps before the limit of 70: with amp_res 1, 35 passes as 70 and 36
  // fails as 72.
  const int scale = f->amp_res == 1 ? 2 : 1;
  for (int l = 0; l < ne; ++l) {
    const int n = std::min(EnvelopeBands(f, l), 64);
    for (int k = 0; k < n; ++k) {
      if (f->env[l][k] * scale > 70) return 12;
    }
  }
  return 0;
}

// Converts the envelope history when coupling changes between frames, because the second channel's
// values switch between level and balance. It must run before the next frame is read, as
// time-coded envelopes add their deltas to this history.
void sbr_recouple_history(int32_t* prev0, int32_t* prev1, int count, int old_coupling, int new_coupling) {
  if (prev0 == nullptr || prev1 == nullptr || old_coupling == new_coupling) return;
  const int n = std::min(count, 64);
  for (int i = 0; i < n; ++i) {
    if (old_coupling) {
      prev1[i] = prev0[i];  // coupled -> independent: both start from the level envelope
    } else {
      // Averages the two levels, so 40 and 30 become 35. This must come before prev1 is
      // overwritten with the balance.
      prev0[i] = (prev0[i] + prev1[i]) >> 1;
      prev1[i] = 24;  // balance centre in 1.5 dB steps
    }
  }
}

// Splits the shared level by the balance ratio r, so the two energies add up to x, twice the
// level. With amp_res 1, level 6 and balance 14, x is 128 and r is 4, giving 102.4 and 25.6. The
// centre p gives r = 1 and both channels the level itself. Step size and band counts come from f0
// for both channels.
void sbr_dequant_coupled(SbrFrameData* f0, SbrFrameData* f1) {
  const int amp = f0->amp_res ? 1 : 0;
  const int p = amp ? 12 : 24;
  const int ne = std::clamp<int>(f0->grid.num_env, 0, 8);
  for (int l = 0; l < ne; ++l) {
    const int n = std::clamp(EnvelopeBands(f0, l), 0, 64);
    for (int k = 0; k < n; ++k) {
      const double x = 2.0 * sbr_pow2(f0->env[l][k], amp);
      const double r = sbr_pow2(f1->env[l][k] - p, amp);
      f0->env_energy[l][k] = x * r / (1.0 + r);
      f1->env_energy[l][k] = x / (1.0 + r);
    }
  }
  const int nq = std::clamp<int>(f0->grid.num_noise, 0, 2);
  const int bands = std::clamp<int>(f0->n_q, 0, 64);
  for (int i = 0; i < nq; ++i) {
    for (int k = 0; k < bands; ++k) {
      // The same split for noise: index 6 and balance 13 give y = 2 and g = 2, so 1.33 for f0 and
      // 0.67 for f1.
      const double y = 2.0 * sbr_noise_floor(f0->noise[i][k]);
      const double g = sbr_pow2(f1->noise[i][k] - 12, 1);
      f0->noise_level[i][k] = y / (1.0 + 1.0 / g);
      f1->noise_level[i][k] = y / (1.0 + g);
    }
  }
  // From here on the stored energies are the valid values, and sbr_envelope_energy no longer
  // converts the indices.
  f0->env_dequantised = f1->env_dequantised = 1;
  f0->noise_dequantised = f1->noise_dequantised = 1;
}

// Energy of envelope l at QMF band m. `bs_amp_res` matters only while the frame still holds
// indices. A null argument, an envelope index outside 0 to 7 or a band outside the table gives 0.
double sbr_envelope_energy(const SbrFrameData* f, const SbrBandTables* t, int l, int m, int bs_amp_res) {
  if (f == nullptr || t == nullptr || l < 0 || l > 7) return 0.0;
  const int count = std::min(EnvelopeBands(f, l), 64);
  if (count <= 0) return 0.0;
  const uint8_t* table = count == f->n_high ? t->f_high : t->f_low;
  for (int j = 0; j < count; ++j) {
    // Bands include their lower edge and exclude the upper one: with edges 10, 12, 15, m = 12
    // falls in the second band.
    if (table[j] <= m && m < table[j + 1]) {
      return f->env_dequantised ? f->env_energy[l][j] : sbr_pow2(f->env[l][j], bs_amp_res);
    }
  }
  return 0.0;
}

}  // namespace mivo::aac
