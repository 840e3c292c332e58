#pragma once
// Test-side writer of ER AAC elements as DRM carries them (ISO/IEC 14496-3 error-resilient syntax,
// 960-line frames, virtual codebooks 11/16..31, Huffman codeword reordering), built from the
// standard's syntax tables and the HCR encoding procedure, for round trips through the decoder.
// It shares nothing with the decoder but the generated standard tables. The order of the short-
// window codewords in grouped windows was confirmed against an independent decoder
// (aac_core_oracle_test).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "aac/aac_scalefactor_hcb.h"
#include "aac/aac_spectrum_hcb01.h"
#include "aac/aac_spectrum_hcb02.h"
#include "aac/aac_spectrum_hcb03.h"
#include "aac/aac_spectrum_hcb04.h"
#include "aac/aac_spectrum_hcb05.h"
#include "aac/aac_spectrum_hcb06.h"
#include "aac/aac_spectrum_hcb07.h"
#include "aac/aac_spectrum_hcb08.h"
#include "aac/aac_spectrum_hcb09.h"
#include "aac/aac_spectrum_hcb10.h"
#include "aac/aac_spectrum_hcb11.h"
#include "aac/aac_swb_offsets_960_120.h"

namespace erw {

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int b = bits - 1; b >= 0; --b) bits_.push_back(static_cast<uint8_t>((value >> b) & 1));
  }
  void put_bits(const std::vector<uint8_t>& v) { bits_.insert(bits_.end(), v.begin(), v.end()); }
  size_t size() const { return bits_.size(); }
  std::vector<uint8_t>& bits() { return bits_; }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

struct TnsFilter {
  int length = 0, order = 0, direction = 0, compress = 0;
  int coef[31] = {};  // the 5-bit order field's range
};
struct TnsWindow {
  int n_filt = 0, coef_res = 0;
  TnsFilter f[3];
};

// Band tables of the 960/120-line frame by rate (ISO/IEC 14496-3 swb_offset tables).
struct Bands {
  const int32_t* long_off;
  int long_count;
  const int32_t* short_off;
  int short_count;
};
inline Bands bands_for_rate(int rate) {
  using namespace aac_tables;
  if (rate == 24000) return {aac_swb_offsets_960_120_long_k24, 46, aac_swb_offsets_960_120_short_k24, 15};
  if (rate == 12000 || rate == 16000) return {aac_swb_offsets_960_120_long_k16, 42, aac_swb_offsets_960_120_short_k16, 15};
  if (rate == 32000 || rate == 48000) return {aac_swb_offsets_960_120_long_k48, 49, aac_swb_offsets_960_120_short_k48, 14};
  throw std::invalid_argument("erw: no band table");
}

// What a test wants in one channel.
struct Channel {
  int global_gain = 100;
  std::vector<int> cb;     // per band (group * max_sfb + band): codebook as transmitted, 0..31
  std::vector<int> value;  // per band: scale factor, intensity position or noise energy
  bool tns_present = false;
  TnsWindow tns[8];
  std::array<int32_t, 960> q{};  // quantised spectrum (frame line order)
};

struct Ics {
  int window_sequence = 0, window_shape = 0, max_sfb = 0, grouping = 0;
};

// One written codeword: its bits, first line, and where the writer put each of its bits.
struct Codeword {
  int first_line = 0, dim = 0, priority = 0;
  std::vector<uint8_t> bits;
  std::vector<int> positions;  // bit offsets inside the reordered data
  std::vector<std::pair<int, int>> order;  // (write sequence number, segment) of each chunk
  bool is_priority = false;
};

struct ChannelLayout {
  int spectral_start = 0;  // bit position of the reordered data in the element
  int reordered_length = 0;
  int longest = 0;
  int segments = 0;
  std::vector<Codeword> codewords;  // in priority order
};

struct Element {
  std::vector<uint8_t> bytes;
  int side_info_bits = 0;  // where the spectral data start (the CRC covers the bits before)
  int total_bits = 0;
  ChannelLayout ch[2];
};

inline std::vector<int> group_lengths(const Ics& ics) {
  std::vector<int> g;
  if (ics.window_sequence != 2) return {1};
  g.push_back(1);
  for (int w = 1; w < 8; ++w) {
    if (ics.grouping & (1 << (7 - w))) g.back()++;  // bit 6 -> window 1
    else g.push_back(1);
  }
  return g;
}

inline int huff_cb(int cb) { return cb >= 16 ? 11 : cb; }

// Spectrum Huffman codeword of `vals` in codebook cb (1..11) with sign bits and escapes in the
// order of ISO/IEC 14496-3 (codeword, sign bits of the non-zero values, escape sequences).
inline std::vector<uint8_t> spectral_codeword(int cb, const int* vals) {
  using namespace aac_tables;
  struct Book {
    const int32_t* rows;
    int n, cols;
    bool is_unsigned;
  };
  const Book books[12] = {{nullptr, 0, 0, false},
                          {&aac_spectrum_hcb01[0][0], 81, 7, false},
                          {&aac_spectrum_hcb02[0][0], 81, 7, false},
                          {&aac_spectrum_hcb03[0][0], 81, 7, true},
                          {&aac_spectrum_hcb04[0][0], 81, 7, true},
                          {&aac_spectrum_hcb05[0][0], 81, 5, false},
                          {&aac_spectrum_hcb06[0][0], 81, 5, false},
                          {&aac_spectrum_hcb07[0][0], 64, 5, true},
                          {&aac_spectrum_hcb08[0][0], 64, 5, true},
                          {&aac_spectrum_hcb09[0][0], 169, 5, true},
                          {&aac_spectrum_hcb10[0][0], 169, 5, true},
                          {&aac_spectrum_hcb11[0][0], 289, 5, true}};
  const Book& b = books[cb];
  const int dim = b.cols - 3;
  int key[4];
  for (int d = 0; d < dim; ++d) {
    int v = b.is_unsigned ? std::abs(vals[d]) : vals[d];
    if (cb == 11 && v > 16) v = 16;
    key[d] = v;
  }
  std::vector<uint8_t> out;
  for (int r = 0; r < b.n; ++r) {
    const int32_t* row = b.rows + r * b.cols;
    bool match = true;
    for (int d = 0; d < dim; ++d) match = match && row[3 + d] == key[d];
    if (!match) continue;
    for (int i = row[1] - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((row[2] >> i) & 1));
    if (b.is_unsigned)
      for (int d = 0; d < dim; ++d)
        if (vals[d] != 0) out.push_back(vals[d] < 0 ? 1 : 0);
    if (cb == 11) {
      for (int d = 0; d < dim; ++d) {
        const int m = std::abs(vals[d]);
        if (m < 16) continue;
        int n = 0;
        while ((m >> (n + 5)) != 0) ++n;  // m in [2^(n+4), 2^(n+5))
        for (int i = 0; i < n; ++i) out.push_back(1);
        out.push_back(0);
        const int w = m - (1 << (n + 4));
        for (int i = n + 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((w >> i) & 1));
      }
    }
    return out;
  }
  throw std::invalid_argument("erw: value not codable in codebook " + std::to_string(cb));
}

inline void put_scalefactor(BitWriter& w, int diff) {
  if (diff < -60 || diff > 60) throw std::invalid_argument("erw: scale factor step out of range");
  for (const auto& row : aac_tables::aac_scalefactor_hcb)
    if (row[3] == diff) {
      w.put(static_cast<uint32_t>(row[2]), row[1]);
      return;
    }
}

// Segment widths of the HCR tool (ISO/IEC 14496-3, 4.6.3, maximum codeword length by codebook).
inline int hcr_max_length(int scb) {
  static const int kLen[32] = {0,  11, 9,  20, 16, 13, 11, 14, 12, 17, 14, 49, 0,  0,  0,  0,
                               14, 17, 21, 21, 25, 25, 29, 29, 29, 29, 33, 33, 33, 37, 37, 41};
  return kLen[scb];
}
inline int hcr_priority(int scb) {
  if (scb == 11) return 22;
  if (scb >= 16) return scb - 10;
  return (scb + 1) / 2;
}

class Writer {
 public:
  explicit Writer(int rate) : bands_(bands_for_rate(rate)) {}

  Element sce(const Ics& ics, const Channel& ch) {
    BitWriter w;
    write_ics_info(w, ics);
    ChannelLayout lay;
    std::vector<uint8_t> data = channel_side(w, ics, ch, &lay);
    write_tns(w, ics, ch);
    Element e;
    e.side_info_bits = static_cast<int>(w.size());
    lay.spectral_start = e.side_info_bits;
    w.put_bits(data);
    e.ch[0] = lay;
    e.total_bits = static_cast<int>(w.size());
    e.bytes = w.bytes();
    return e;
  }

  Element cpe(const Ics& ics, int ms_mask_present, const std::vector<int>& ms_used, const Channel& a,
              const Channel& b) {
    BitWriter w;
    write_ics_info(w, ics);
    w.put(static_cast<uint32_t>(ms_mask_present), 2);
    if (ms_mask_present == 1)
      for (int v : ms_used) w.put(static_cast<uint32_t>(v), 1);
    ChannelLayout la, lb;
    std::vector<uint8_t> da = channel_side(w, ics, a, &la);
    std::vector<uint8_t> db = channel_side(w, ics, b, &lb);
    write_tns(w, ics, a);
    write_tns(w, ics, b);
    Element e;
    e.side_info_bits = static_cast<int>(w.size());
    la.spectral_start = e.side_info_bits;
    lb.spectral_start = e.side_info_bits + la.reordered_length;
    w.put_bits(da);
    w.put_bits(db);
    e.ch[0] = la;
    e.ch[1] = lb;
    e.total_bits = static_cast<int>(w.size());
    e.bytes = w.bytes();
    return e;
  }

  // When set, length_of_longest_codeword is written as this value instead of the true one.
  int force_longest = -1;

 private:
  Bands bands_;

  void write_ics_info(BitWriter& w, const Ics& ics) {
    w.put(0, 1);  // ics_reserved_bit
    w.put(static_cast<uint32_t>(ics.window_sequence), 2);
    w.put(static_cast<uint32_t>(ics.window_shape), 1);
    if (ics.window_sequence == 2) {
      w.put(static_cast<uint32_t>(ics.max_sfb), 4);
      w.put(static_cast<uint32_t>(ics.grouping), 7);
    } else {
      w.put(static_cast<uint32_t>(ics.max_sfb), 6);
      // predictor_data_present is absent in ER AAC LC syntax for DRM
    }
  }

  // tns_data_present .. length_of_longest_codeword; returns the reordered spectral bits.
  std::vector<uint8_t> channel_side(BitWriter& w, const Ics& ics, const Channel& ch, ChannelLayout* lay) {
    const bool shortw = ics.window_sequence == 2;
    const auto groups = group_lengths(ics);
    const int ng = static_cast<int>(groups.size());
    w.put(ch.tns_present ? 1 : 0, 1);
    w.put(0, 1);  // gain_control_data_present
    w.put(static_cast<uint32_t>(ch.global_gain), 8);
    // section_data with aacSectionDataResilienceFlag: sect_cb of 5 bits, codebook 11 and 16..31
    // one band per section without a length.
    const int len_bits = shortw ? 3 : 5;
    const int esc = (1 << len_bits) - 1;
    for (int g = 0; g < ng; ++g) {
      int k = 0;
      while (k < ics.max_sfb) {
        const int cb = ch.cb[g * ics.max_sfb + k];
        w.put(static_cast<uint32_t>(cb), 5);
        if (cb == 11 || cb >= 16) {
          ++k;
          continue;
        }
        int len = 1;
        while (k + len < ics.max_sfb && ch.cb[g * ics.max_sfb + k + len] == cb) ++len;
        int rest = len;
        while (rest >= esc) {
          w.put(static_cast<uint32_t>(esc), len_bits);
          rest -= esc;
        }
        w.put(static_cast<uint32_t>(rest), len_bits);
        k += len;
      }
    }
    // scale_factor_data (no RVLC)
    int sf = ch.global_gain, is = 0, nrg = ch.global_gain - 90;
    bool first_noise = true;
    for (int g = 0; g < ng; ++g)
      for (int k = 0; k < ics.max_sfb; ++k) {
        const int i = g * ics.max_sfb + k;
        const int cb = huff_cb(ch.cb[i]);
        if (cb == 0) continue;
        if (cb == 14 || cb == 15) {
          put_scalefactor(w, ch.value[i] - is);
          is = ch.value[i];
        } else if (cb == 13) {
          if (first_noise) {
            const int d = ch.value[i] - nrg + 256;
            if (d < 0 || d > 511) throw std::invalid_argument("erw: first noise energy");
            w.put(static_cast<uint32_t>(d), 9);
            first_noise = false;
          } else {
            put_scalefactor(w, ch.value[i] - nrg);
          }
          nrg = ch.value[i];
        } else {
          put_scalefactor(w, ch.value[i] - sf);
          sf = ch.value[i];
        }
      }
    std::vector<uint8_t> data = reorder(ics, ch, lay);
    w.put(static_cast<uint32_t>(lay->reordered_length), 14);
    w.put(static_cast<uint32_t>(lay->longest), 6);
    return data;
  }

  void write_tns(BitWriter& w, const Ics& ics, const Channel& ch) {
    if (!ch.tns_present) return;
    const bool shortw = ics.window_sequence == 2;
    for (int win = 0; win < (shortw ? 8 : 1); ++win) {
      const TnsWindow& t = ch.tns[win];
      w.put(static_cast<uint32_t>(t.n_filt), shortw ? 1 : 2);
      if (t.n_filt == 0) continue;
      w.put(static_cast<uint32_t>(t.coef_res), 1);
      for (int f = 0; f < t.n_filt; ++f) {
        w.put(static_cast<uint32_t>(t.f[f].length), shortw ? 4 : 6);
        w.put(static_cast<uint32_t>(t.f[f].order), shortw ? 3 : 5);
        if (t.f[f].order == 0) continue;
        w.put(static_cast<uint32_t>(t.f[f].direction), 1);
        w.put(static_cast<uint32_t>(t.f[f].compress), 1);
        const int bits = 3 + t.coef_res - t.f[f].compress;
        for (int i = 0; i < t.f[f].order; ++i)
          w.put(static_cast<uint32_t>(t.f[f].coef[i]) & ((1u << bits) - 1), bits);
      }
    }
  }

  // Codewords in spectral order (ISO/IEC 14496-3: long windows band by band; short windows
  // interleaved in units of four lines across the windows of each group), then the HCR encoding.
  std::vector<uint8_t> reorder(const Ics& ics, const Channel& ch, ChannelLayout* lay) {
    std::vector<Codeword> cws;
    auto add = [&](int scb, int line) {
      const int cb = huff_cb(scb);
      Codeword c;
      c.dim = cb <= 4 ? 4 : 2;
      c.first_line = line;
      c.priority = hcr_priority(scb);
      c.bits = spectral_codeword(cb, &ch.q[static_cast<size_t>(line)]);
      c.positions.clear();
      cws.push_back(c);
      cws.back().order.clear();
      scbs_.push_back(scb);
    };
    scbs_.clear();
    if (ics.window_sequence != 2) {
      for (int k = 0; k < ics.max_sfb; ++k) {
        const int scb = ch.cb[k];
        const int cb = huff_cb(scb);
        if (cb < 1 || cb > 11) continue;
        const int dim = cb <= 4 ? 4 : 2;
        for (int l = bands_.long_off[k]; l < bands_.long_off[k + 1]; l += dim) add(scb, l);
      }
    } else {
      // Each group's band data are kept group-interleaved (window after window) and handed out
      // four lines at a time: per four-line round u, every group in turn gives one chunk per
      // window it holds.
      const auto groups = group_lengths(ics);
      for (int k = 0; k < ics.max_sfb; ++k) {
        const int units = (bands_.short_off[k + 1] - bands_.short_off[k]) / 4;
        for (int u = 0; u < units; ++u) {
          int first_window = 0;
          for (size_t g = 0; g < groups.size(); ++g) {
            const int scb = ch.cb[static_cast<int>(g) * ics.max_sfb + k];
            const int cb = huff_cb(scb);
            for (int j = 0; j < groups[g] && cb >= 1 && cb <= 11; ++j) {
              const int chunk = u * groups[g] + j;
              const int line = 120 * (first_window + chunk / units) + bands_.short_off[k] + 4 * (chunk % units);
              add(scb, line);
              if (cb > 4) add(scb, line + 2);
            }
            first_window += groups[g];
          }
        }
      }
    }
    // Stable sort by priority, highest first.
    std::vector<size_t> idx(cws.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return cws[x].priority > cws[y].priority; });
    std::vector<Codeword> sorted;
    std::vector<int> sorted_scb;
    for (size_t i : idx) {
      sorted.push_back(cws[i]);
      sorted_scb.push_back(scbs_[i]);
    }
    int total = 0, longest = 0;
    for (const auto& c : sorted) {
      total += static_cast<int>(c.bits.size());
      longest = std::max(longest, static_cast<int>(c.bits.size()));
    }
    if (force_longest >= 0) longest = force_longest;
    // Segments: one per codeword in priority order while they fit; the last one takes the rest.
    std::vector<int> seg_first, seg_last;
    int pos = 0;
    for (size_t k = 0; k < sorted.size(); ++k) {
      const int width = std::min(hcr_max_length(sorted_scb[k]), longest);
      if (pos + width > total) {
        if (!seg_last.empty()) seg_last.back() = total - 1;
        break;
      }
      seg_first.push_back(pos);
      seg_last.push_back(pos + width - 1);
      pos += width;
    }
    const int S = static_cast<int>(seg_first.size());
    const int C = static_cast<int>(sorted.size());
    std::vector<uint8_t> data(static_cast<size_t>(total), 0);
    std::vector<int> left(seg_first), right(seg_last);
    std::vector<size_t> written(sorted.size(), 0);
    int seq = 0;
    auto put = [&](int cw, int seg, bool backwards) {
      Codeword& c = sorted[static_cast<size_t>(cw)];
      bool any = false;
      while (written[static_cast<size_t>(cw)] < c.bits.size() && left[static_cast<size_t>(seg)] <= right[static_cast<size_t>(seg)]) {
        const int p = backwards ? right[static_cast<size_t>(seg)]-- : left[static_cast<size_t>(seg)]++;
        data[static_cast<size_t>(p)] = c.bits[written[static_cast<size_t>(cw)]++];
        c.positions.push_back(p);
        any = true;
      }
      if (any) c.order.push_back({seq++, seg});
    };
    const int P = std::min(S, C);
    for (int k = 0; k < P; ++k) {
      sorted[static_cast<size_t>(k)].is_priority = true;
      put(k, k, false);
    }
    bool backwards = true;
    for (int base = P; base < C; base += S, backwards = !backwards)
      for (int t = 0; t < S; ++t)
        for (int p = 0; p < S; ++p) {
          const int cw = base + ((p - t) % S + S) % S;
          if (cw < C) put(cw, p, backwards);
        }
    lay->reordered_length = total;
    lay->longest = longest;
    lay->segments = S;
    lay->codewords = sorted;
    return data;
  }

  std::vector<int> scbs_;
};

}  // namespace erw
