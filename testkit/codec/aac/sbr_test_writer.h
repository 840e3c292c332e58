// Test-side SBR bitstream writer, written from the syntax of ISO/IEC 14496-3 (sbr_header(),
// sbr_single_channel_element(), sbr_channel_pair_element(), sbr_grid(), sbr_dtdf(),
// sbr_invf(), sbr_envelope(), sbr_noise(), sbr_sinusoidal_coding()) and the codebooks of its
// Annex 4.A. It encodes absolute envelope and noise values the way an encoder does: start value
// plus frequency deltas, or time deltas against a reference the test supplies.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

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

namespace sbrtest {

// Packs bits into bytes, most significant bit first. A byte is appended only when its first bit
// arrives, so a stream that stops mid-byte already has zeros in the unused low bits, and bits()
// tells where the real data end.
class BitWriter {
 public:
  // Sends the low n bits of value and silently drops higher ones, so a field too large for its
  // width is cut, not rejected. With n = 0 nothing is written.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1u);
  }
  void PutBit(uint32_t b) {
    // A bit count divisible by 8 means the last byte is full or none exists yet; the push must
    // come before back() is used below.
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t bits() const { return bits_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
};

// A Huffman table seen as rows sorted by delta: column 1 holds the codeword length, column 2 the
// codeword. lav is the largest magnitude the book codes, and so also the row of delta 0.
struct Book {
  const int32_t (*rows)[4];
  int count;
  int lav;
};

// N is deduced from the table, so the range check in PutHuff follows its real size. The Book only
// points at the rows, which must outlive it.
template <std::size_t N>
Book MakeBook(const int32_t (&rows)[N][4], int lav) {
  return Book{rows, static_cast<int>(N), lav};
}

// Adding lav turns a signed delta into a row number: with lav 12, delta -3 picks row 9 and delta
// 12 picks row 24. A delta outside the table throws before any bit is written.
inline void PutHuff(BitWriter& w, const Book& b, int delta) {
  const int index = delta + b.lav;
  if (index < 0 || index >= b.count) throw std::out_of_range("delta outside the codebook");
  w.Put(static_cast<uint32_t>(b.rows[index][2]), b.rows[index][1]);
}

struct Header {
  int amp_res = 1, start_freq = 5, stop_freq = 9, xover_band = 0;
  int extra_1 = 0, extra_2 = 0;
  int freq_scale = 2, alter_scale = 1, noise_bands = 2;
  int limiter_bands = 2, limiter_gains = 2, interpol_freq = 1, smoothing_mode = 1;
};

inline void WriteHeader(BitWriter& w, const Header& h) {
  w.Put(h.amp_res, 1);
  w.Put(h.start_freq, 4);
  w.Put(h.stop_freq, 4);
  w.Put(h.xover_band, 3);
  w.Put(0, 2);  // bs_reserved
  w.Put(h.extra_1, 1);
  w.Put(h.extra_2, 1);
  // The optional fields are sent only when their flag is set; otherwise the values in h have no
  // effect on the stream.
  if (h.extra_1) {
    w.Put(h.freq_scale, 2);
    w.Put(h.alter_scale, 1);
    w.Put(h.noise_bands, 2);
  }
  if (h.extra_2) {
    w.Put(h.limiter_bands, 2);
    w.Put(h.limiter_gains, 2);
    w.Put(h.interpol_freq, 1);
    w.Put(h.smoothing_mode, 1);
  }
}

// sbr_grid() fields as transmitted.
struct Grid {
  int frame_class = 0;  // FIXFIX, FIXVAR, VARFIX, VARVAR
  int env_exp = 0;      // FIXFIX: number of envelopes = 2^env_exp
  int fixfix_res = 1;
  int var_bord_0 = 0, var_bord_1 = 0, num_rel_0 = 0, num_rel_1 = 0;
  int rel_bord_0[4] = {}, rel_bord_1[4] = {};
  int pointer = 0;
  int freq_res[8] = {};  // per envelope, in envelope order

  // Outside FIXFIX, each relative border adds one envelope to the first: 1 + 2 borders give 4.
  // Both counts are summed whatever the class, so FIXVAR needs num_rel_0 = 0 and VARFIX needs
  // num_rel_1 = 0, or more envelopes are written than the grid announces.
  int NumEnv() const { return frame_class == 0 ? (1 << env_exp) : num_rel_0 + num_rel_1 + 1; }
  int NumNoise() const { return NumEnv() > 1 ? 2 : 1; }
  // Smallest width that can hold the values 0 to NumEnv() of a variable grid. No relative borders
  // give 1 bit, two give 2 bits (4 values), three give 3 bits (5 values).
  int PointerBits() const {
    int b = 0;
    while ((1 << b) < num_rel_0 + num_rel_1 + 2) ++b;
    return b;
  }
};

inline void WriteGrid(BitWriter& w, const Grid& g) {
  w.Put(g.frame_class, 2);
  switch (g.frame_class) {
    case 0:
      w.Put(g.env_exp, 2);
      w.Put(g.fixfix_res, 1);
      return;
    case 1:  // FIXVAR
      w.Put(g.var_bord_1, 2);
      w.Put(g.num_rel_1, 2);
      for (int i = 0; i < g.num_rel_1; ++i) w.Put(g.rel_bord_1[i], 2);
      w.Put(g.pointer, g.PointerBits());
      // This class sends the resolutions from the last envelope back to the first, while freq_res
      // stays in envelope order; three envelopes go out as 2, 1, 0.
      for (int l = g.NumEnv() - 1; l >= 0; --l) w.Put(g.freq_res[l], 1);
      return;
    case 2:  // VARFIX
      w.Put(g.var_bord_0, 2);
      w.Put(g.num_rel_0, 2);
      for (int i = 0; i < g.num_rel_0; ++i) w.Put(g.rel_bord_0[i], 2);
      w.Put(g.pointer, g.PointerBits());
      for (int l = 0; l < g.NumEnv(); ++l) w.Put(g.freq_res[l], 1);
      return;
    default:  // VARVAR
      w.Put(g.var_bord_0, 2);
      w.Put(g.var_bord_1, 2);
      w.Put(g.num_rel_0, 2);
      w.Put(g.num_rel_1, 2);
      for (int i = 0; i < g.num_rel_0; ++i) w.Put(g.rel_bord_0[i], 2);
      for (int i = 0; i < g.num_rel_1; ++i) w.Put(g.rel_bord_1[i], 2);
      w.Put(g.pointer, g.PointerBits());
      for (int l = 0; l < g.NumEnv(); ++l) w.Put(g.freq_res[l], 1);
      return;
  }
}

// One channel's data. Values are the absolute values the decoder is expected to produce (balance
// values of a coupled pair's second channel in their doubled form); time-coded envelopes and
// noise envelopes are written as deltas against `env_ref` / `noise_ref`.
struct Channel {
  Grid grid;
  // Zero selects frequency deltas for that envelope, nonzero time deltas against env_ref.
  int df_env[8] = {};
  int df_noise[2] = {};
  int invf[8] = {};
  int env_bands[8] = {};  // band count of each envelope
  int env[8][64] = {};
  // Row l is the reference for envelope l, already laid out on that envelope's bands. It is not
  // derived from env[l - 1], so the test must fill it for each time-coded envelope.
  int env_ref[8][64] = {};
  int noise_bands = 0;
  int noise[2][64] = {};
  int noise_ref[2][64] = {};
  int add_harmonic_flag = 0;
  int add_harmonic[64] = {};
  int temp_shape[8] = {};  // inter-TES (ISO/IEC 23003-3), written when the element enables it
  int temp_shape_mode[8] = {};
};

// A FIXFIX grid with one envelope uses the 1.5 dB step whatever the header says. A variable grid
// with one envelope keeps the header's choice.
inline int EffectiveAmpRes(const Grid& g, int header_amp_res) {
  return (g.frame_class == 0 && g.NumEnv() == 1) ? 0 : header_amp_res;
}

// The amplitude resolution and the balance flag together choose the two codebooks and the width of
// the start value. The grid in c must therefore be the one the receiver will apply to this
// channel.
inline void WriteEnvelope(BitWriter& w, const Channel& c, int header_amp_res, bool balance, bool inter_tes = false) {
  const int a = EffectiveAmpRes(c.grid, header_amp_res);
  Book f, t;
  if (balance) {
    f = a ? MakeBook(aac_tables::sbr_huff_f_huffman_env_bal_3_0dB, 12)
          : MakeBook(aac_tables::sbr_huff_f_huffman_env_bal_1_5dB, 24);
    t = a ? MakeBook(aac_tables::sbr_huff_t_huffman_env_bal_3_0dB, 12)
          : MakeBook(aac_tables::sbr_huff_t_huffman_env_bal_1_5dB, 24);
  } else {
    f = a ? MakeBook(aac_tables::sbr_huff_f_huffman_env_3_0dB, 31) : MakeBook(aac_tables::sbr_huff_f_huffman_env_1_5dB, 60);
    t = a ? MakeBook(aac_tables::sbr_huff_t_huffman_env_3_0dB, 31) : MakeBook(aac_tables::sbr_huff_t_huffman_env_1_5dB, 60);
  }
  // Dividing a difference is exact only if balance values are even: 24 after 20 is coded as delta
  // 2. Odd values would lose their remainder.
  const int step = balance ? 2 : 1;  // balance values are coded halved
  for (int l = 0; l < c.grid.NumEnv(); ++l) {
    for (int k = 0; k < c.env_bands[l]; ++k) {
      if (c.df_env[l] == 0) {
        if (k == 0) {
          // The start value is a plain number, one bit wider at the finer resolution. Levels can
          // reach 63 or 127, doubled balance values 62 or 126; Put would cut anything larger.
          w.Put(c.env[l][0] / step, balance ? (a ? 5 : 6) : (a ? 6 : 7));
        } else {
          PutHuff(w, f, (c.env[l][k] - c.env[l][k - 1]) / step);
        }
      } else {
        PutHuff(w, t, (c.env[l][k] - c.env_ref[l][k]) / step);
      }
    }
    // These bits follow the bands of their own envelope, not the whole set of envelopes.
    if (inter_tes) {
      w.Put(c.temp_shape[l], 1);
      if (c.temp_shape[l]) w.Put(c.temp_shape_mode[l], 2);
    }
  }
}

// Noise has a single resolution, so no header value is needed. Frequency deltas borrow the 3.0 dB
// envelope books, while time deltas have noise books of their own.
inline void WriteNoise(BitWriter& w, const Channel& c, bool balance) {
  const Book f = balance ? MakeBook(aac_tables::sbr_huff_f_huffman_env_bal_3_0dB, 12)
                         : MakeBook(aac_tables::sbr_huff_f_huffman_env_3_0dB, 31);
  const Book t = balance ? MakeBook(aac_tables::sbr_huff_t_huffman_noise_bal_3_0dB, 12)
                         : MakeBook(aac_tables::sbr_huff_t_huffman_noise_3_0dB, 31);
  const int step = balance ? 2 : 1;
  for (int i = 0; i < c.grid.NumNoise(); ++i) {
    for (int k = 0; k < c.noise_bands; ++k) {
      if (c.df_noise[i] == 0) {
        if (k == 0) {
          w.Put(c.noise[i][0] / step, 5);
        } else {
          PutHuff(w, f, (c.noise[i][k] - c.noise[i][k - 1]) / step);
        }
      } else {
        // Only the first noise envelope needs the supplied reference; the second is coded against
        // the first one of the same frame.
        const int ref = i == 0 ? c.noise_ref[0][k] : c.noise[i - 1][k];
        PutHuff(w, t, (c.noise[i][k] - ref) / step);
      }
    }
  }
}

// The direction flags for envelopes and noise go out together ahead of the values, since a reader
// needs them to pick the codebook.
inline void WriteDtdf(BitWriter& w, const Channel& c) {
  for (int l = 0; l < c.grid.NumEnv(); ++l) w.Put(c.df_env[l], 1);
  for (int i = 0; i < c.grid.NumNoise(); ++i) w.Put(c.df_noise[i], 1);
}

inline void WriteInvf(BitWriter& w, const Channel& c, int count) {
  for (int i = 0; i < count; ++i) w.Put(c.invf[i], 2);
}

inline void WriteSinusoids(BitWriter& w, const Channel& c, int n_high) {
  w.Put(c.add_harmonic_flag, 1);
  if (c.add_harmonic_flag) {
    for (int k = 0; k < n_high; ++k) w.Put(c.add_harmonic[k], 1);
  }
}

// Extension: bs_extended_data, bs_extension_size (with escape), bs_extension_id and payload
// bits; the payload is padded with zeros to 8 * size - 2 bits.
struct Extension {
  bool present = false;
  int size = 0;  // bytes, id included
  int id = 2;
  std::vector<int> payload;  // bits
};

// Sizes from 15 up use the escape: 20 is sent as 15 and then 5 in eight bits, and exactly 15 as 15
// and then 0. The largest size that fits is 270.
inline void WriteExtension(BitWriter& w, const Extension& e) {
  w.Put(e.present ? 1 : 0, 1);
  if (!e.present) return;
  if (e.size >= 15) {
    w.Put(15, 4);
    w.Put(e.size - 15, 8);
  } else {
    w.Put(e.size, 4);
  }
  // A size of zero has no room even for the id, so the element ends after the size field.
  if (e.size <= 0) return;
  w.Put(e.id, 2);
  // The two id bits count towards size, so 3 bytes leave 22 payload bits. Shorter payloads are
  // filled with zeros, longer ones cut.
  for (int i = 0; i < 8 * e.size - 2; ++i) w.Put(i < static_cast<int>(e.payload.size()) ? e.payload[i] : 0, 1);
}

// sbr_single_channel_element() (the standard syntax: bs_data_extra, 4 reserved bits when set).
inline void WriteSingle(BitWriter& w, const Channel& c, int header_amp_res, int invf_count, int n_high,
                        const Extension& ext = {}, bool data_extra = false) {
  w.Put(data_extra ? 1 : 0, 1);
  if (data_extra) w.Put(0xA, 4);
  // The grid has to come first, because its envelope counts decide how many flags and values
  // follow.
  WriteGrid(w, c.grid);
  WriteDtdf(w, c);
  WriteInvf(w, c, invf_count);
  WriteEnvelope(w, c, header_amp_res, false);
  WriteNoise(w, c, false);
  WriteSinusoids(w, c, n_high);
  WriteExtension(w, ext);
}

// sbr_channel_pair_element().
inline void WritePair(BitWriter& w, const Channel& c0, const Channel& c1, bool coupling, int header_amp_res,
                      int invf_count, int n_high, const Extension& ext = {}) {
  w.Put(0, 1);  // bs_data_extra
  w.Put(coupling ? 1 : 0, 1);
  WriteGrid(w, c0.grid);
  // With coupling the second channel's grid is not sent, yet the calls below still read c1.grid
  // for their counts and resolution. The caller must set it equal to c0.grid.
  if (!coupling) WriteGrid(w, c1.grid);
  WriteDtdf(w, c0);
  WriteDtdf(w, c1);
  WriteInvf(w, c0, invf_count);
  if (!coupling) WriteInvf(w, c1, invf_count);
  // The order depends on coupling: coupled pairs send all of c0's envelopes and noise before c1's,
  // which are coded as balance; otherwise both envelope sets precede both noise sets.
  if (coupling) {
    WriteEnvelope(w, c0, header_amp_res, false);
    WriteNoise(w, c0, false);
    WriteEnvelope(w, c1, header_amp_res, true);
    WriteNoise(w, c1, true);
  } else {
    WriteEnvelope(w, c0, header_amp_res, false);
    WriteEnvelope(w, c1, header_amp_res, false);
    WriteNoise(w, c0, false);
    WriteNoise(w, c1, false);
  }
  // Sinusoids are sent for both channels even when coupled.
  WriteSinusoids(w, c0, n_high);
  WriteSinusoids(w, c1, n_high);
  WriteExtension(w, ext);
}

}  // namespace sbrtest
