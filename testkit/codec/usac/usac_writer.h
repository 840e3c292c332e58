#pragma once
// Test-side USAC writer, built from the bitstream syntax (ISO/IEC 23003-3 and the DRM layout of
// the xHE-AAC configuration) and owing nothing to the decoder's parsers: a bit writer,
// escapedValue, the configuration bytes of the SDC audio information, the spectral arithmetic
// encoder of the standard (arith_encode with escapes, LSB planes, 2 flush bits, then the sign
// bits) and a mono FD access unit with long windows. Only the standard's tables are shared.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "usac/usac_ari_cf_m.h"
#include "usac/usac_ari_cf_r.h"
#include "usac/usac_ari_hash_m.h"
#include "usac/usac_ari_lookup_m.h"
#include "aac/aac_scalefactor_hcb.h"

namespace usac_writer {

class BitWriter {
 public:
  // Appends the low n bits of v (n <= 32), most significant first.
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit(static_cast<int>((v >> i) & 1));
  }
  void PutBit(int b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  // escapedValue(n1, n2, n3): n1 bits, all ones adds n2 bits, all ones again adds n3 bits.
  void PutEscaped(uint32_t v, int n1, int n2, int n3) {
    const uint32_t m1 = (1u << n1) - 1;
    if (v < m1) return Put(v, n1);
    Put(m1, n1);
    v -= m1;
    const uint32_t m2 = (1u << n2) - 1;
    if (v < m2 || n3 == 0) return Put(v, n2);
    Put(m2, n2);
    Put(v - m2, n3);
  }
  void PutBytes(uint32_t count, uint8_t filler) {
    for (uint32_t i = 0; i < count; ++i) Put(filler, 8);
  }
  int64_t bits() const { return bits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t bits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Configuration of the SDC audio information entity, from the audio coding field on.

struct ExtElement {
  uint32_t type = 0;
  uint32_t config_length = 0;  // bytes of UsacExtElementConfig payload that follow (filler)
  bool default_length_present = false;
  uint32_t default_length = 1;  // written as default_length - 1
  int payload_frag = 0;
};

struct Loudness {
  uint32_t type = 0;
  uint32_t length = 0;  // the length field; bytes of payload for types other than 0 and 1
  int value1 = 0;       // type 1's first byte
  int value0 = 0;       // type 0's byte, type 1's second byte
};

struct ConfigFields {
  int audio_coding = 3;
  int sbr_flag = 0;
  int audio_mode = 0;  // 0 mono, 2 stereo
  int rate_code = 2;
  int text_flag = 0;
  int enhancement_flag = 0;
  int coder_field = 0;
  int reserved3 = 0;
  int frame_length_index = 0;  // coreSbrFrameLengthIndex - 1
  int noise_filling = 0;
  // SbrConfig
  int harmonic_sbr = 0, inter_tes = 0, pvc = 0;
  int start_freq = 0, stop_freq = 0, header_extra1 = 0, header_extra2 = 0;
  int freq_scale = 2, alter_scale = 1, noise_bands = 2;
  int limiter_bands = 2, limiter_gains = 2, interpol_freq = 1, smoothing_mode = 1;
  // stereoConfigIndex and Mps212Config
  int stereo_config_index = 0;
  int freq_res = 0, fixed_gain_dmx = 0, temp_shape_config = 0, high_rate_mode = 0;
  int phase_coding = 0, ott_bands_phase_present = 0, ott_bands_phase = 0;
  int residual_bands = 0, pseudo_lr = 0;
  std::vector<ExtElement> ext;
  bool loudness_present = false;
  std::vector<Loudness> loudness;
};

// coreSbrFrameLengthIndex 1..4 carry SBR for 2..4 (ISO/IEC 23003-3, table of frame lengths).
inline bool FieldsHaveSbr(const ConfigFields& s) { return s.frame_length_index + 1 >= 2; }

inline void WriteConfig(const ConfigFields& s, BitWriter& w) {
  w.Put(s.audio_coding, 2);
  w.Put(s.sbr_flag, 1);
  w.Put(s.audio_mode, 2);
  w.Put(s.rate_code, 3);
  w.Put(s.text_flag, 1);
  w.Put(s.enhancement_flag, 1);
  w.Put(s.coder_field, 3);
  w.Put(s.reserved3, 3);
  w.Put(s.frame_length_index, 2);
  w.Put(s.noise_filling, 1);
  if (FieldsHaveSbr(s)) {
    w.Put(s.harmonic_sbr, 1);
    w.Put(s.inter_tes, 1);
    w.Put(s.pvc, 1);
    w.Put(s.start_freq, 4);
    w.Put(s.stop_freq, 4);
    w.Put(s.header_extra1, 1);
    w.Put(s.header_extra2, 1);
    if (s.header_extra1 != 0) {
      w.Put(s.freq_scale, 2);
      w.Put(s.alter_scale, 1);
      w.Put(s.noise_bands, 2);
    }
    if (s.header_extra2 != 0) {
      w.Put(s.limiter_bands, 2);
      w.Put(s.limiter_gains, 2);
      w.Put(s.interpol_freq, 1);
      w.Put(s.smoothing_mode, 1);
    }
    if (s.audio_mode == 2) w.Put(s.stereo_config_index, 2);
  }
  if (s.audio_mode == 2 && s.stereo_config_index > 0) {
    w.Put(s.freq_res, 3);
    w.Put(s.fixed_gain_dmx, 3);
    w.Put(s.temp_shape_config, 1);
    w.Put(s.high_rate_mode, 1);
    w.Put(s.phase_coding, 1);
    w.Put(s.ott_bands_phase_present, 1);
    if (s.ott_bands_phase_present != 0) w.Put(s.ott_bands_phase, 5);
    if (s.stereo_config_index > 1) {
      w.Put(s.residual_bands, 5);
      w.Put(s.pseudo_lr, 1);
    }
  }
  w.PutEscaped(static_cast<uint32_t>(s.ext.size()), 2, 4, 8);
  for (const ExtElement& e : s.ext) {
    w.PutEscaped(e.type, 4, 8, 16);
    w.PutEscaped(e.config_length, 4, 8, 16);
    w.Put(e.default_length_present ? 1 : 0, 1);
    if (e.default_length_present) w.PutEscaped(e.default_length - 1, 8, 16, 0);
    w.Put(e.payload_frag, 1);
    w.PutBytes(e.config_length, 0xA5);
  }
  w.Put(s.loudness_present ? 1 : 0, 1);
  if (s.loudness_present) {
    w.PutEscaped(static_cast<uint32_t>(s.loudness.size()) - 1, 2, 4, 8);
    for (const Loudness& l : s.loudness) {
      w.PutEscaped(l.type, 3, 5, 8);
      w.PutEscaped(l.length, 3, 5, 8);
      if (l.type == 0) {
        w.Put(l.value0, 8);
      } else if (l.type == 1) {
        w.Put(l.value1, 8);
        w.Put(l.value0, 8);
      } else {
        w.PutBytes(l.length, 0x5A);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Spectral noiseless coding (ISO/IEC 23003-3): encoder side of the arithmetic coder.

// arith_get_pk from the tables: exact key match gives its model, else ari_lookup_m at the first
// larger key (entry 741, a sentinel, is never matched).
inline int GetPk(uint32_t c) {
  const auto& h = usac_tables::usac_ari_hash_m;
  int lo = 0;
  int hi = 741;  // first index whose key is >= c, searched among 0..740
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (static_cast<uint32_t>(h[mid] >> 8) < c) lo = mid + 1; else hi = mid;
  }
  if (lo < 741 && static_cast<uint32_t>(h[lo] >> 8) == c) return static_cast<int>(h[lo] & 0xFF);
  return usac_tables::usac_ari_lookup_m[lo];
}

class ArithEncoder {
 public:
  ArithEncoder() { ResetContext(); }

  void ResetContext() {
    std::memset(q0_, 0, sizeof(q0_));
    std::memset(q1_, 1, sizeof(q1_));
    previous_n_ = 0;
  }

  // Codes the first lg lines of `lines` (a window of n lines; n / 2 values, those from lg on
  // must be 0) and then the sign bits. With use_stop the zero tuples after the last non-zero one
  // are replaced by the stop symbol. Returns the tuples the decoder will report.
  int EncodeSpectrum(BitWriter& w, const std::vector<int64_t>& lines, int n, int lg, bool reset,
                     bool use_stop = true) {
    const int tuples = n / 4;
    if (!reset && previous_n_ > 0) {
      const double ratio = static_cast<double>(previous_n_) / n;
      for (int k = 0; k < tuples; ++k) q0_[k] = q1_[std::clamp(static_cast<int>(k * ratio), 0, 1023)];
    } else {
      std::memset(q0_, 0, static_cast<size_t>(tuples));
    }
    previous_n_ = n;
    int last = -1;  // last tuple with a non-zero line
    for (int i = 0; i < lg / 2; ++i)
      if (lines[2 * i] != 0 || lines[2 * i + 1] != 0) last = i;
    const int coded = (use_stop && last + 1 < lg / 2) ? last + 1 : lg / 2;
    low_ = 0;
    high_ = 0xFFFF;
    follow_ = 0;
    uint32_t c = static_cast<uint32_t>(q0_[0]) << 12;
    for (int i = 0; i < lg / 2; ++i) {
      c = Context(c, i, n);
      if (i == coded) {  // stop: an escape, then symbol 0 under one escape
        Symbol(w, usac_tables::usac_ari_cf_m[GetPk(c)], 16);
        Symbol(w, usac_tables::usac_ari_cf_m[GetPk(c + (1u << 17))], 0);
        break;
      }
      const int64_t a = lines[2 * i] < 0 ? -lines[2 * i] : lines[2 * i];
      const int64_t b = lines[2 * i + 1] < 0 ? -lines[2 * i + 1] : lines[2 * i + 1];
      int lev = 0;
      while ((a >> lev) >= 4 || (b >> lev) >= 4) ++lev;
      for (int k = 0; k < lev; ++k)
        Symbol(w, usac_tables::usac_ari_cf_m[GetPk(c + (static_cast<uint32_t>(std::min(k, 7)) << 17))], 16);
      const int m = static_cast<int>((a >> lev) + ((b >> lev) << 2));
      Symbol(w, usac_tables::usac_ari_cf_m[GetPk(c + (static_cast<uint32_t>(std::min(lev, 7)) << 17))], m);
      for (int l = lev - 1; l >= 0; --l) {
        const int64_t pa = a >> (l + 1);
        const int64_t pb = b >> (l + 1);
        const int row = pa == 0 ? 1 : (pb == 0 ? 0 : 2);
        const int r = static_cast<int>(((a >> l) & 1) | (((b >> l) & 1) << 1));
        Symbol(w, usac_tables::usac_ari_cf_r[row], r);
      }
      q1_[i] = static_cast<uint8_t>(std::min<int64_t>(a + b + 1, 15));
    }
    if (lg > 0) Flush(w);
    for (int i = (coded < lg / 2 ? coded : lg / 2); i < tuples; ++i) q1_[i] = 1;
    for (int k = 0; k < n / 2; ++k)
      if (lines[k] != 0) w.PutBit(lines[k] > 0 ? 1 : 0);
    return coded;
  }

 private:
  uint32_t Context(uint32_t c, int i, int n) const {
    c = (c & 0xFFFF) >> 4;
    if (i < n / 4 - 1) c += static_cast<uint32_t>(q0_[i + 1]) << 12;
    c &= 0xFFF0;
    if (i > 0) c += q1_[i - 1];
    if (i > 3 && q1_[i - 1] + q1_[i - 2] + q1_[i - 3] < 5) c += 0x10000;
    return c;
  }

  void Emit(BitWriter& w, int bit) {
    w.PutBit(bit);
    for (; follow_ > 0; --follow_) w.PutBit(!bit);
  }

  // arith_encode of ISO/IEC 23003-3 for one symbol of a descending cumulative table.
  void Symbol(BitWriter& w, const int32_t* cf, int symbol) {
    const uint32_t range = high_ - low_ + 1;
    if (symbol > 0) high_ = low_ + ((range * static_cast<uint32_t>(cf[symbol - 1])) >> 14) - 1;
    low_ = low_ + ((range * static_cast<uint32_t>(cf[symbol])) >> 14);
    for (;;) {
      if (high_ < 0x8000) {
        Emit(w, 0);
      } else if (low_ >= 0x8000) {
        Emit(w, 1);
        low_ -= 0x8000;
        high_ -= 0x8000;
      } else if (low_ >= 0x4000 && high_ < 0xC000) {
        ++follow_;
        low_ -= 0x4000;
        high_ -= 0x4000;
      } else {
        break;
      }
      low_ = 2 * low_;
      high_ = 2 * high_ + 1;
    }
  }

  // Two bits that place the code value inside the final interval.
  void Flush(BitWriter& w) {
    ++follow_;
    Emit(w, low_ < 0x4000 ? 0 : 1);
  }

  uint8_t q0_[1024];
  uint8_t q1_[1024];
  int previous_n_ = 0;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFF;
  int follow_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Access unit of a mono configuration without SBR and without extension elements: one single
// channel element in the frequency domain (ISO/IEC 23003-3 UsacFrame, UsacCoreCoderData,
// fd_channel_stream), independent, ONLY_LONG with a sine window, every scale factor equal to
// global_gain (so each Huffman-coded difference is the one-bit codeword of 0), no TNS, no FAC.
// lines: the core length of quantised lines, zero from swb_offset[max_sfb] on.
inline void WriteMonoLongFrame(BitWriter& w, int global_gain, int max_sfb, const int32_t* swb_offsets,
                               const std::vector<int64_t>& lines, bool noise_filling = false) {
  const int core_length = static_cast<int>(lines.size());
  w.Put(1, 1);  // usacIndependencyFlag
  w.Put(0, 1);  // core_mode: FD
  w.Put(0, 1);  // tns_data_present
  w.Put(global_gain, 8);
  if (noise_filling) {
    w.Put(0, 3);  // noise_level
    w.Put(0, 5);  // noise_offset
  }
  w.Put(0, 2);  // window_sequence ONLY_LONG_SEQUENCE
  w.Put(0, 1);  // window_shape: sine
  w.Put(max_sfb, 6);
  for (int b = 1; b < max_sfb; ++b) w.Put(0, 1);  // scale factor difference 0 (codeword "0")
  // Independent frame: no arith_reset_flag, the context starts empty.
  ArithEncoder enc;
  enc.EncodeSpectrum(w, lines, 2 * core_length, swb_offsets[max_sfb], true);
  w.Put(0, 1);  // fac_data_present
}


// ---------------------------------------------------------------------------------------------
// fd_channel_stream() and the core-coder data of a channel pair (ISO/IEC 23003-3), written from
// plain descriptions. Scale factors and alpha differences use the scale factor Huffman codebook of
// ISO/IEC 14496-3.

inline void PutScaleFactorDelta(BitWriter& w, int d) {
  const auto& row = aac_tables::aac_scalefactor_hcb[d + 60];
  w.Put(static_cast<uint64_t>(row[2]), row[1]);
}

struct Ics {
  int window_sequence = 0;  // 0 ONLY_LONG, 1 LONG_START, 2 EIGHT_SHORT, 3 LONG_STOP
  int window_shape = 0;
  int max_sfb = 0;
  int grouping = 0;  // scale_factor_grouping (7 bits)
  bool IsShort() const { return window_sequence == 2; }
  int Windows() const { return IsShort() ? 8 : 1; }
  // Window group lengths from the grouping bits (bit 6 refers to window 1).
  std::vector<int> Groups() const {
    std::vector<int> g{1};
    if (!IsShort()) return g;
    for (int i = 6; i >= 0; --i) {
      if ((grouping >> i) & 1) ++g.back(); else g.push_back(1);
    }
    return g;
  }
};

inline void WriteIcs(BitWriter& w, const Ics& ics) {
  w.Put(ics.window_sequence, 2);
  w.Put(ics.window_shape, 1);
  if (ics.IsShort()) {
    w.Put(ics.max_sfb, 4);
    w.Put(ics.grouping, 7);
  } else {
    w.Put(ics.max_sfb, 6);
  }
}

struct TnsFilter {
  int length = 0;
  int order = 0;
  int direction = 0;  // the bit: 1 downward
  int compress = 0;
  std::vector<int> coef;  // signed, fitting coef_res + 3 - compress bits
};
struct TnsWindow {
  int coef_res = 0;
  std::vector<TnsFilter> filters;
};

inline void WriteTns(BitWriter& w, const std::vector<TnsWindow>& tns, bool is_short) {
  for (const TnsWindow& tw : tns) {
    w.Put(tw.filters.size(), is_short ? 1 : 2);
    if (tw.filters.empty()) continue;
    w.Put(tw.coef_res, 1);
    for (const TnsFilter& f : tw.filters) {
      w.Put(f.length, is_short ? 4 : 6);
      w.Put(f.order, is_short ? 3 : 4);
      if (f.order == 0) continue;
      w.Put(f.direction, 1);
      w.Put(f.compress, 1);
      const int width = tw.coef_res + 3 - f.compress;
      for (int c : f.coef) w.Put(static_cast<uint64_t>(c) & ((1u << width) - 1), width);
    }
  }
}

struct FdChannel {
  int global_gain = 100;
  int noise_level = 0;
  int noise_offset = 0;
  Ics ics;
  std::vector<int> sf;  // max_sfb per group, group after group; sf[0] must equal global_gain
  int tns_data_present = 0;
  std::vector<TnsWindow> tns;  // one per window when present
  int arith_reset = 1;         // written only for frames that are not independent
  std::vector<std::vector<int64_t>> lines;  // per window: the window's n / 2 quantised lines
  std::vector<int> tuples;                  // filled by the writer: tuples per window
};

// One fd_channel_stream(). single: a single channel element (core_mode and tns_data_present are
// written here); otherwise a pair channel whose flags were written before. with_ics: write
// ics_info (no common window). coded: swb_offset[max_sfb] of the window. open_end: stop before
// fac_data_present, which the caller writes (with the FAC of an FD frame after ACELP).
inline void WriteFdChannel(BitWriter& w, ArithEncoder& enc, FdChannel& ch, bool single, bool independent,
                           bool noise_filling, bool with_ics, int core_length, int coded, bool open_end = false) {
  if (single) {
    w.Put(0, 1);  // core_mode
    w.Put(ch.tns_data_present, 1);
  }
  w.Put(ch.global_gain, 8);
  if (noise_filling) {
    w.Put(ch.noise_level, 3);
    w.Put(ch.noise_offset, 5);
  }
  if (with_ics) WriteIcs(w, ch.ics);
  for (size_t i = 1; i < ch.sf.size(); ++i) PutScaleFactorDelta(w, ch.sf[i] - ch.sf[i - 1]);
  if (ch.tns_data_present != 0) WriteTns(w, ch.tns, ch.ics.IsShort());
  if (!independent) w.Put(ch.arith_reset, 1);
  const int n = 2 * (ch.ics.IsShort() ? core_length / 8 : core_length);
  ch.tuples.clear();
  for (int win = 0; win < ch.ics.Windows(); ++win) {
    const bool reset = (independent || ch.arith_reset != 0) && win == 0;
    ch.tuples.push_back(enc.EncodeSpectrum(w, ch.lines[static_cast<size_t>(win)], n, coded, reset));
  }
  if (!open_end) w.Put(0, 1);  // fac_data_present
}

// Channel pair of two FD channels.
struct Cpe {
  int tns_active = 0;
  int common_window = 1;
  Ics ics;  // the shared ics_info (channel 0's max_sfb)
  int common_max_sfb = 1;
  int max_sfb1 = 0;
  int ms_mask_present = 0;
  std::vector<std::vector<int>> ms_used;  // [group][band] up to max_sfb_ste
  // cplx_pred_data
  int cplx_pred_all = 0;
  std::vector<std::vector<int>> pred_used;  // [group][band], read for even bands
  int pred_dir = 0;
  int complex_coef = 0;
  int use_prev_frame = 0;
  int delta_code_time = 0;
  std::vector<std::vector<int>> alpha_re;  // [group][band]: wanted values at even bands
  std::vector<std::vector<int>> alpha_im;
  int common_tns = 0;
  int tns_on_lr = 0;
  int tns_present_both = 0;
  std::vector<TnsWindow> tns;  // shared filters of common_tns
  FdChannel ch[2];
  int MaxSfbSte() const { return std::max(ics.max_sfb, common_max_sfb ? ics.max_sfb : max_sfb1); }
};

// Alpha indices carried by the writer from pair frame to pair frame (last window group), with
// the line count they belong to.
struct PredHistory {
  int lines = -1;
  int re[64] = {};
  int im[64] = {};
};

inline void WriteCplxPred(BitWriter& w, Cpe& c, bool independent, int core_length, PredHistory& hist) {
  const int bands = c.MaxSfbSte();
  const int groups = static_cast<int>(c.ics.Groups().size());
  const int lines = c.ics.IsShort() ? core_length / 8 : core_length;
  int prev_re[64] = {};
  int prev_im[64] = {};
  if (hist.lines == lines) {
    std::copy(hist.re, hist.re + 64, prev_re);
    std::copy(hist.im, hist.im + 64, prev_im);
  }
  w.Put(c.cplx_pred_all, 1);
  if (c.cplx_pred_all == 0) {
    for (int g = 0; g < groups; ++g)
      for (int b = 0; b < bands; b += 2) w.Put(c.pred_used[g][b], 1);
  }
  w.Put(c.pred_dir, 1);
  w.Put(c.complex_coef, 1);
  if (c.complex_coef != 0) {
    if (!independent) {
      w.Put(c.use_prev_frame, 1);
      w.Put(c.delta_code_time, 1);
    }
  } else if (!independent) {
    w.Put(c.delta_code_time, 1);
  }
  // The alphas as the decoder will hold them: unused bands 0, odd bands copies.
  std::vector<std::vector<int>> re(static_cast<size_t>(groups), std::vector<int>(64, 0));
  std::vector<std::vector<int>> im = re;
  for (int g = 0; g < groups; ++g) {
    for (int b = 0; b < bands; b += 2) {
      const bool used = c.cplx_pred_all != 0 || c.pred_used[g][b] != 0;
      const int want_re = used ? c.alpha_re[g][b] : 0;
      const int want_im = used && c.complex_coef != 0 ? c.alpha_im[g][b] : 0;
      int p_re = 0, p_im = 0;
      if (c.delta_code_time != 0 && !independent) {
        p_re = g == 0 ? prev_re[b] : re[g - 1][b];
        p_im = g == 0 ? prev_im[b] : im[g - 1][b];
      } else if (b > 0) {
        p_re = re[g][b - 1];
        p_im = im[g][b - 1];
      }
      if (used) {
        PutScaleFactorDelta(w, p_re - want_re);
        if (c.complex_coef != 0) PutScaleFactorDelta(w, p_im - want_im);
      }
      re[g][b] = want_re;
      im[g][b] = want_im;
      if (b + 1 < bands) {
        re[g][b + 1] = want_re;
        im[g][b + 1] = want_im;
      }
    }
  }
  hist.lines = lines;
  std::copy(re.back().begin(), re.back().end(), hist.re);
  std::copy(im.back().begin(), im.back().end(), hist.im);
}

// UsacCoreCoderData of a pair in the frequency domain. coded0/coded1: swb_offset[max_sfb] of each
// channel. The history is updated as the decoder updates its state: every pair frame.
inline void WriteCpe(BitWriter& w, ArithEncoder enc[2], Cpe& c, bool independent, bool noise_filling,
                     int core_length, int coded0, int coded1, PredHistory& hist) {
  w.Put(0, 1);  // core_mode 0
  w.Put(0, 1);  // core_mode 1
  w.Put(c.tns_active, 1);
  w.Put(c.common_window, 1);
  bool predicted = false;
  if (c.common_window != 0) {
    WriteIcs(w, c.ics);
    w.Put(c.common_max_sfb, 1);
    if (c.common_max_sfb == 0) w.Put(c.max_sfb1, c.ics.IsShort() ? 4 : 6);
    w.Put(c.ms_mask_present, 2);
    if (c.ms_mask_present == 1) {
      for (const auto& g : c.ms_used)
        for (int b = 0; b < c.MaxSfbSte(); ++b) w.Put(g[static_cast<size_t>(b)], 1);
    } else if (c.ms_mask_present == 3) {
      WriteCplxPred(w, c, independent, core_length, hist);
      predicted = true;
    }
  }
  if (c.tns_active != 0) {
    if (c.common_window != 0) w.Put(c.common_tns, 1);
    w.Put(c.tns_on_lr, 1);
    if (c.common_tns != 0) {
      WriteTns(w, c.tns, c.ics.IsShort());
    } else {
      w.Put(c.tns_present_both, 1);
      if (c.tns_present_both == 0) w.Put(c.ch[1].tns_data_present, 1);
    }
  }
  for (int k = 0; k < 2; ++k) {
    FdChannel& ch = c.ch[k];
    if (c.common_window != 0) {
      ch.ics = c.ics;
      if (k == 1) ch.ics.max_sfb = c.common_max_sfb != 0 ? c.ics.max_sfb : c.max_sfb1;
    }
    const bool own_tns = c.tns_active != 0 && c.common_tns == 0;
    const int keep = ch.tns_data_present;
    if (!own_tns) ch.tns_data_present = 0;
    WriteFdChannel(w, enc[k], ch, false, independent, noise_filling, c.common_window == 0, core_length,
                   k == 0 ? coded0 : coded1);
    ch.tns_data_present = keep;
  }
  if (!predicted) {
    hist.lines = c.ch[0].ics.IsShort() ? core_length / 8 : core_length;
    std::fill(hist.re, hist.re + 64, 0);
    std::fill(hist.im, hist.im + 64, 0);
  }
}

}  // namespace usac_writer
