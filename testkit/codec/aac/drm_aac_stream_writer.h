#pragma once
// Test-side writer of DRM HE-AAC streams: ER AAC elements of a steady tone (er_aac_writer.h), the
// SBR payload (sbr_test_writer.h) with a parametric-stereo extension, stored bit-reversed at the
// frame's end with its CRC-8 as ETSI ES 201 980 lays it out, and AAC superframes
// (drm/AudioSuperframeWriter.h). Shared by the decoder test, its fuzz target and its benchmark.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "aac/ps_huff_icc_df.h"
#include "aac/ps_huff_iid_default_df.h"
#include "codec/aac/dec_crc.h"
#include "testkit/codec/aac/er_aac_writer.h"
#include "codec/aac/sbr_decoder.h"
#include "testkit/codec/aac/sbr_test_writer.h"
#include "testkit/drm/audio/AudioSuperframeWriter.h"

namespace drmaacw {

using Bytes = std::vector<uint8_t>;

// SDC audio parameters from the audio coding field: coding (2), SBR (1), audio mode (2),
// sampling rate (3), then a second byte the decoder does not read.
inline Bytes Config(int sbr, int mode, int rate_code) {
  return {static_cast<uint8_t>((sbr << 5) | (mode << 3) | rate_code), 0};
}

// A steady tone in the AAC core: one band of quantised lines around `line`.
inline erw::Channel ToneChannel(int rate, int line, int max_sfb, int value) {
  const erw::Bands b = erw::bands_for_rate(rate);
  erw::Channel ch;
  ch.global_gain = 160;
  for (int k = 0; k < max_sfb; ++k) {
    const bool has = b.long_off[k] <= line && line < b.long_off[k + 1];
    ch.cb.push_back(has ? 11 : 0);
    if (has) ch.value.push_back(160);
    else ch.value.push_back(0);
  }
  ch.q[static_cast<size_t>(line)] = value;
  ch.q[static_cast<size_t>(line + 1)] = -value / 2;
  return ch;
}

struct SbrSpec {
  bool present = false;
  bool header = true;
  bool ps = false;
  bool pair = false;
  bool bad_crc = false;
  int env_boost = 0;  // added to every envelope value (1.5 dB steps)
  int start_freq = 5;  // bs_start_freq of the header
  bool variant1 = false;  // the DRM start variant: one more bit after bs_data_extra = 0
  int out_rate = 48000;   // SBR output rate (twice the AAC core rate): sets the band counts
};

// Band counts of the written SBR header, taken from a decoder set up with it.
struct SbrCounts {
  int n_high, n_low, n_q;
};
inline SbrCounts CountsFor(const sbrtest::Header& hw, int out_rate = 48000) {
  mivo::aac::SbrHeader h{};
  h.bs_amp_res = hw.amp_res;
  h.bs_start_freq = hw.start_freq;
  h.bs_stop_freq = hw.stop_freq;
  h.bs_xover_band = hw.xover_band;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  auto d = std::make_unique<mivo::aac::SbrDecoder>();
  std::memset(static_cast<void*>(d.get()), 0, sizeof(*d));
  if (mivo::aac::sbr_init_drm(d.get(), out_rate, &h) != DecResult::kOk) return {0, 0, 0};
  return {d->tables.n_high, d->tables.n_low, d->tables.n_q};
}

// ps_data(): header with 10-band IID and ICC, one envelope, frequency-differential codes.
inline std::vector<int> PsPayload(int iid, int icc) {
  std::vector<int> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((v >> i) & 1));
  };
  auto code = [&](const int32_t (*rows)[4], int count, int value) {
    for (int i = 0; i < count; ++i)
      if (rows[i][3] == value) return put(static_cast<uint32_t>(rows[i][2]), rows[i][1]);
    throw std::invalid_argument("no PS codeword");
  };
  put(1, 1);  // enable_ps_header
  put(1, 1);  // enable_iid
  put(0, 3);  // iid_mode 0: 10 bands
  put(1, 1);  // enable_icc
  put(0, 3);  // icc_mode 0
  put(0, 1);  // enable_ext
  put(0, 1);  // frame_class FIX
  put(1, 2);  // num_env_idx 1: one envelope
  put(0, 1);  // iid_dt
  for (int b = 0; b < 10; ++b) code(aac_tables::ps_huff_iid_default_df, 29, b == 0 ? iid : 0);
  put(0, 1);  // icc_dt
  for (int b = 0; b < 10; ++b) code(aac_tables::ps_huff_icc_df, 15, b == 0 ? icc : 0);
  return bits;
}

// The SBR payload bits of one frame (header flag first).
inline std::vector<int> SbrPayload(const SbrSpec& s) {
  sbrtest::Header hw;
  hw.start_freq = s.start_freq;
  const SbrCounts n = CountsFor(hw, s.out_rate);
  sbrtest::BitWriter w;
  w.Put(s.header ? 1 : 0, 1);
  if (s.header) sbrtest::WriteHeader(w, hw);
  sbrtest::Channel c;
  c.grid.frame_class = 0;
  c.grid.env_exp = 0;
  c.grid.fixfix_res = 1;
  c.env_bands[0] = n.n_high;
  for (int k = 0; k < n.n_high; ++k) c.env[0][k] = 36 - k / 2 + s.env_boost;  // 1.5 dB steps
  c.noise_bands = n.n_q;
  for (int k = 0; k < n.n_q; ++k) c.noise[0][k] = 12;
  sbrtest::Extension ext;
  if (s.ps) {
    ext.present = true;
    ext.payload = PsPayload(4, 2);
    ext.size = static_cast<int>((ext.payload.size() + 2 + 7) / 8);
  }
  if (s.pair) {
    sbrtest::WritePair(w, c, c, false, hw.amp_res, n.n_q, n.n_high, ext);
  } else {
    sbrtest::WriteSingle(w, c, hw.amp_res, n.n_q, n.n_high, ext);
  }
  std::vector<int> bits;
  for (uint64_t i = 0; i < w.bits(); ++i) bits.push_back((w.bytes()[i / 8] >> (7 - i % 8)) & 1);
  if (s.variant1 && !s.pair) {
    sbrtest::BitWriter hwr;
    hwr.Put(s.header ? 1 : 0, 1);
    if (s.header) sbrtest::WriteHeader(hwr, hw);
    // After bs_data_extra (0) of the element comes the variant's extra bit.
    bits.insert(bits.begin() + static_cast<long>(hwr.bits()) + 1, 0);
  }
  return bits;
}

// The AAC element, then the SBR payload stored backwards so that it ends one byte before the
// frame's end, then its CRC-8 bit-reversed in the last byte (ETSI ES 201 980). A frame shorter
// than `min_bytes` is padded with zero bits between the element and the SBR payload (or after
// the element), so that frames fill a stream of fixed size.
inline Bytes FrameWithSbr(const erw::Element& e, const std::vector<int>& sbr, bool bad_crc, size_t min_bytes = 0) {
  if (sbr.empty()) {
    Bytes f = e.bytes;
    if (f.size() < min_bytes) f.resize(min_bytes, 0);
    return f;
  }
  const int total = std::max(((e.total_bits + static_cast<int>(sbr.size()) + 8 + 7) / 8) * 8,
                             static_cast<int>(min_bytes) * 8);
  Bytes f(static_cast<size_t>(total / 8), 0);
  std::copy(e.bytes.begin(), e.bytes.end(), f.begin());
  if (e.total_bits % 8) f[static_cast<size_t>(e.total_bits / 8)] &= static_cast<uint8_t>(0xFF00 >> (e.total_bits % 8));
  Bytes fwd((sbr.size() + 7) / 8, 0);
  for (size_t i = 0; i < sbr.size(); ++i) {
    if (sbr[i]) fwd[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    const int pos = total - 9 - static_cast<int>(i);
    if (sbr[i]) f[static_cast<size_t>(pos / 8)] |= static_cast<uint8_t>(0x80 >> (pos % 8));
  }
  uint8_t crc = dec_crc8_bits(fwd.data(), sbr.size());
  if (bad_crc) crc ^= 0x5A;
  uint8_t rev = 0;
  for (int i = 0; i < 8; ++i) rev = static_cast<uint8_t>((rev << 1) | ((crc >> i) & 1));
  f.back() = rev;
  return f;
}

struct Stream {
  Bytes config;
  std::vector<Bytes> frames;
  std::vector<uint8_t> crcs;
};

// `count` frames of a steady tone, optionally with SBR (and PS or a channel pair).
inline Stream WrittenStream(int count, int rate_code, int mode, const SbrSpec& sbr) {
  Stream s;
  s.config = Config(sbr.present ? 1 : 0, mode, rate_code);
  const int rate = rate_code == 1 ? 12000 : 24000;
  erw::Writer writer(rate);
  const erw::Ics ics{0, 0, 30, 0};
  for (int i = 0; i < count; ++i) {
    erw::Element e;
    if (mode == 2) {
      e = writer.cpe(ics, 0, {}, ToneChannel(rate, 40, 30, 12), ToneChannel(rate, 64, 30, 10));
    } else {
      e = writer.sce(ics, ToneChannel(rate, 40, 30, 12));
    }
    SbrSpec f = sbr;
    f.pair = mode == 2;
    f.header = true;
    s.frames.push_back(FrameWithSbr(e, sbr.present ? SbrPayload(f) : std::vector<int>{}, sbr.bad_crc));
    s.crcs.push_back(dec_crc8_bits(e.bytes.data(), static_cast<uint64_t>(e.side_info_bits)));
  }
  return s;
}

// Superframes of `per` frames each; CRC bytes of the frames listed in `bad` are damaged.
inline std::vector<Bytes> Superframes(const Stream& s, size_t per, const std::vector<size_t>& bad = {}) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + per <= s.frames.size(); i += per) {
    std::vector<Bytes> frames(s.frames.begin() + static_cast<long>(i), s.frames.begin() + static_cast<long>(i + per));
    Bytes crcs(s.crcs.begin() + static_cast<long>(i), s.crcs.begin() + static_cast<long>(i + per));
    for (size_t b : bad)
      if (b >= i && b < i + per) crcs[b - i] ^= 0xFF;
    out.push_back(drm::test::BuildAacSuperframe(frames, 0, crcs));
  }
  return out;
}

}  // namespace drmaacw
