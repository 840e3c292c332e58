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

}  // namespace usac_writer
