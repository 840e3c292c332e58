#pragma once
// Test-side writer of the LPD syntax of ISO/IEC 23003-3 (lpd_channel_stream, acelp_coding,
// tcx_coding, lpc_data, fac_data and the AVQ codes they carry), extending the USAC writer. It is
// written from the syntax tables and knows nothing of the decoder's parser: callers choose every
// field, the writer emits the bits.
#include <cstdint>
#include <vector>

#include "testkit/codec/usac/usac_writer.h"

namespace usac_writer {

// One AVQ-coded 8-dimensional vector as the encoder chose it: codebook number qn (0, 2..36),
// base index (4n bits, n the base codebook) and, for qn >= 5, eight Voronoi indices of r bits.
struct AvqVector {
  int qn = 0;
  uint32_t index = 0;
  int k[8] = {};
};

inline void AvqSplit(int qn, int* n, int* r) {
  *r = qn >= 5 ? (qn - 3) / 2 : 0;
  *n = qn - 2 * *r;
}

inline void PutUnary(BitWriter& w, int ones) {
  for (int i = 0; i < ones; ++i) w.PutBit(1);
  w.PutBit(0);
}

// Codebook numbers of a block (ISO/IEC 23003-3 AVQ): nk_mode 1 codes each qn in unary; the other
// modes first write a 2-bit field per vector (qn - 2 for Q2..Q4, 3 for anything else), then a
// unary code for each vector that got 3.
inline void WriteAvqQn(BitWriter& w, int nk_mode, const std::vector<AvqVector>& v) {
  if (nk_mode == 1) {
    for (const AvqVector& a : v) PutUnary(w, a.qn == 0 ? 0 : a.qn - 1);
    return;
  }
  for (const AvqVector& a : v) w.Put(a.qn >= 2 && a.qn <= 4 ? a.qn - 2 : 3, 2);
  for (const AvqVector& a : v) {
    if (a.qn >= 2 && a.qn <= 4) continue;
    if (nk_mode == 2) {
      PutUnary(w, a.qn == 0 ? 0 : a.qn - 4);
    } else {
      PutUnary(w, a.qn == 5 ? 0 : a.qn == 6 ? 1 : a.qn == 0 ? 2 : a.qn - 4);
    }
  }
}

inline void WriteAvq(BitWriter& w, int nk_mode, const std::vector<AvqVector>& v) {
  WriteAvqQn(w, nk_mode, v);
  for (const AvqVector& a : v) {
    int n, r;
    AvqSplit(a.qn, &n, &r);
    w.Put(a.index, 4 * n);
    for (int i = 0; i < 8 && r > 0; ++i) w.Put(static_cast<uint32_t>(a.k[i]), r);
  }
}

// ---------------------------------------------------------------------------------------------
// lpd_channel_stream() of one channel, every field chosen by the caller.

struct AcelpSubframeFields {
  int acb_index = 0;  // 9 bits in subframe 0 (and 2 with four subframes), else 6
  int ltp_filtering_flag = 0;
  int icb[8] = {};    // index words, widths by acelp_core_mode
  int gains = 0;      // 7 bits
};

struct AcelpBlockFields {
  int mean_energy = 0;  // 2 bits
  AcelpSubframeFields sub[4];
};

struct TcxBlockFields {
  int noise_factor = 0;  // 3 bits
  int global_gain = 0;   // 7 bits
  int arith_reset_flag = 1;  // written only for the first TCX of a dependent frame
  std::vector<int64_t> lines;  // lg quantised lines
};

struct FacFields {
  int gain = -1;                 // 7-bit fac_gain, written only where the syntax has one
  std::vector<AvqVector> vectors;  // length / 8 vectors, nk_mode 1 each
};

struct LpcFields {
  int mode = 0;       // LPC0/2: 0 abs, 1 rel4; LPC1: 0 abs, 1 mid, 2 rel2; LPC3: 0 abs, 1 mid24, 2 rel2, 3 rel4
  int index = 0;      // 8-bit first-stage index (absolute modes)
  AvqVector avq[2];
};

struct LpdFrameFields {
  int acelp_core_mode = 0;
  int lpd_mode = 0;
  int bpf_control_info = 0;
  int core_mode_last = 1;
  int fac_data_present = 0;
  int short_fac_flag = 0;
  std::vector<AcelpBlockFields> acelp;  // in block order
  std::vector<TcxBlockFields> tcx;      // in block order
  std::vector<FacFields> fac;           // in bit-stream order
  LpcFields lpc[5];                     // LPC0..LPC4, used where the block layout codes them
};

// mod[] of ISO/IEC 23003-3 (table of lpd_mode values 0..25).
inline void LpdModes(int lpd_mode, int mod[4]) {
  static const int kTable[26][4] = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0},
      {1, 1, 1, 0}, {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 1, 1},
      {0, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 0, 0}, {2, 2, 1, 0}, {2, 2, 0, 1}, {2, 2, 1, 1}, {0, 0, 2, 2},
      {1, 0, 2, 2}, {0, 1, 2, 2}, {1, 1, 2, 2}, {2, 2, 2, 2}, {3, 3, 3, 3}};
  for (int k = 0; k < 4; ++k) mod[k] = kTable[lpd_mode][k];
}

// Innovative codebook index widths of acelp_coding() by acelp_core_mode.
inline std::vector<int> IcbWidths(int acelp_core_mode) {
  switch (acelp_core_mode) {
    case 0: return {5, 5, 5, 5};
    case 1: return {9, 9, 5, 5};
    case 2: return {9, 9, 9, 9};
    case 3: return {13, 13, 9, 9};
    case 4: return {13, 13, 13, 13};
    case 5: return {2, 2, 2, 2, 14, 14, 14, 14};
    case 6: return {1, 5, 1, 5};
    default: return {1, 5, 5, 5};
  }
}

inline void WriteFacData(BitWriter& w, bool use_gain, const FacFields& f) {
  if (use_gain) w.Put(static_cast<uint32_t>(f.gain), 7);
  for (const AvqVector& v : f.vectors) WriteAvq(w, 1, {v});
}

inline void WriteAcelpCoding(BitWriter& w, int acelp_core_mode, int ccfl, const AcelpBlockFields& b) {
  const int nb_subfr = ccfl / 256;
  w.Put(static_cast<uint32_t>(b.mean_energy), 2);
  const std::vector<int> widths = IcbWidths(acelp_core_mode);
  for (int sfr = 0; sfr < nb_subfr; ++sfr) {
    const AcelpSubframeFields& s = b.sub[sfr];
    w.Put(static_cast<uint32_t>(s.acb_index), sfr == 0 || (nb_subfr == 4 && sfr == 2) ? 9 : 6);
    w.Put(static_cast<uint32_t>(s.ltp_filtering_flag), 1);
    for (size_t i = 0; i < widths.size(); ++i) w.Put(static_cast<uint32_t>(s.icb[i]), widths[i]);
    w.Put(static_cast<uint32_t>(s.gains), 7);
  }
}

inline void WriteLpcAbsOrRel4(BitWriter& w, const LpcFields& l) {
  w.Put(static_cast<uint32_t>(l.mode), 1);
  if (l.mode == 0) {
    w.Put(static_cast<uint32_t>(l.index), 8);
    WriteAvq(w, 0, {l.avq[0], l.avq[1]});
  } else {
    WriteAvq(w, 3, {l.avq[0], l.avq[1]});
  }
}

// lpc_data(first_lpd_flag) for the block layout mod[].
inline void WriteLpcData(BitWriter& w, const LpdFrameFields& f, const int mod[4]) {
  w.Put(static_cast<uint32_t>(f.lpc[4].index), 8);
  WriteAvq(w, 0, {f.lpc[4].avq[0], f.lpc[4].avq[1]});
  if (f.core_mode_last == 0) WriteLpcAbsOrRel4(w, f.lpc[0]);
  if (mod[0] < 3) WriteLpcAbsOrRel4(w, f.lpc[2]);
  if (mod[0] < 2) {
    const LpcFields& l = f.lpc[1];
    if (l.mode == 2) {
      w.Put(0, 1);
      WriteAvq(w, 2, {l.avq[0], l.avq[1]});
    } else if (l.mode == 1) {
      w.Put(3, 2);
    } else {
      w.Put(2, 2);
      w.Put(static_cast<uint32_t>(l.index), 8);
      WriteAvq(w, 0, {l.avq[0], l.avq[1]});
    }
  }
  if (mod[2] < 2) {
    const LpcFields& l = f.lpc[3];
    if (l.mode == 1) {
      w.Put(0, 1);
      WriteAvq(w, 1, {l.avq[0], l.avq[1]});
    } else if (l.mode == 0) {
      w.Put(2, 2);
      w.Put(static_cast<uint32_t>(l.index), 8);
      WriteAvq(w, 0, {l.avq[0], l.avq[1]});
    } else {
      w.Put(l.mode == 3 ? 7 : 6, 3);
      WriteAvq(w, 2, {l.avq[0], l.avq[1]});
    }
  }
}

// One lpd_channel_stream(). The FAC fields are used in bit-stream order; the encoder keeps the
// channel's arithmetic coding context across TCX blocks and frames.
inline void WriteLpdChannelStream(BitWriter& w, const LpdFrameFields& f, int ccfl, bool independent,
                                  ArithEncoder& enc) {
  w.Put(static_cast<uint32_t>(f.acelp_core_mode), 3);
  w.Put(static_cast<uint32_t>(f.lpd_mode), 5);
  w.Put(static_cast<uint32_t>(f.bpf_control_info), 1);
  w.Put(static_cast<uint32_t>(f.core_mode_last), 1);
  w.Put(static_cast<uint32_t>(f.fac_data_present), 1);
  int mod[4];
  LpdModes(f.lpd_mode, mod);
  size_t next_fac = 0, next_acelp = 0, next_tcx = 0;
  int last_lpd_mode = -1;
  bool first_tcx = true;
  for (int k = 0; k < 4;) {
    const bool fac = k == 0 ? (f.core_mode_last == 1 && f.fac_data_present == 1)
                            : ((last_lpd_mode == 0 && mod[k] > 0) || (last_lpd_mode > 0 && mod[k] == 0));
    if (fac) WriteFacData(w, false, f.fac[next_fac++]);
    if (mod[k] == 0) {
      WriteAcelpCoding(w, f.acelp_core_mode, ccfl, f.acelp[next_acelp++]);
      last_lpd_mode = 0;
      ++k;
      continue;
    }
    const TcxBlockFields& t = f.tcx[next_tcx++];
    const int lg = (ccfl / 4) << (mod[k] - 1);
    w.Put(static_cast<uint32_t>(t.noise_factor), 3);
    w.Put(static_cast<uint32_t>(t.global_gain), 7);
    bool reset = false;
    if (first_tcx) {
      if (independent) {
        reset = true;
      } else {
        w.Put(static_cast<uint32_t>(t.arith_reset_flag), 1);
        reset = t.arith_reset_flag != 0;
      }
    }
    enc.EncodeSpectrum(w, t.lines, 2 * lg, lg, reset);
    last_lpd_mode = mod[k];
    first_tcx = false;
    k += 1 << (mod[k] - 1);
  }
  WriteLpcData(w, f, mod);
  if (f.core_mode_last == 0 && f.fac_data_present == 1) {
    w.Put(static_cast<uint32_t>(f.short_fac_flag), 1);
    WriteFacData(w, true, f.fac[next_fac]);
  }
}

// An access unit of LPD channels without SBR or extension elements: usacIndependencyFlag, then
// a single channel element (one channel) or a channel pair element (two channels, both LPD):
// core_mode per channel followed by each lpd_channel_stream().
inline void WriteLpdAccessUnit(BitWriter& w, bool independent, const std::vector<LpdFrameFields>& channels,
                               int ccfl, std::vector<ArithEncoder>& encoders) {
  w.Put(independent ? 1 : 0, 1);
  for (size_t c = 0; c < channels.size(); ++c) w.Put(1, 1);  // core_mode: LPD
  for (size_t c = 0; c < channels.size(); ++c) WriteLpdChannelStream(w, channels[c], ccfl, independent, encoders[c]);
}

// One channel of a channel pair whose two cores may differ, or of a single channel element.
struct CoreChannel {
  bool lpd = false;
  LpdFrameFields lpd_fields;
  FdChannel fd;            // ics set; its own ics_info, as there is no common window across cores
  int fd_coded = 0;        // swb_offset[max_sfb]
  bool fd_fac = false;     // fac_data(1, fac_length) of an FD frame after ACELP
  FacFields fac;
};

// The channel's part of UsacCoreCoderData after the core_mode bits: an lpd_channel_stream(), or
// tns_data_present (outside a pair of two FD channels) and an fd_channel_stream() ending with
// its FAC, whose length is ccfl / 16 for EIGHT_SHORT and ccfl / 8 otherwise.
inline void WriteCoreChannel(BitWriter& w, CoreChannel& c, int ccfl, bool independent, bool noise_filling,
                             bool fd_pair, ArithEncoder& enc) {
  if (c.lpd) {
    WriteLpdChannelStream(w, c.lpd_fields, ccfl, independent, enc);
    return;
  }
  if (!fd_pair) w.Put(static_cast<uint32_t>(c.fd.tns_data_present), 1);
  WriteFdChannel(w, enc, c.fd, false, independent, noise_filling, true, ccfl, c.fd_coded, true);
  w.Put(c.fd_fac ? 1 : 0, 1);
  if (c.fd_fac) WriteFacData(w, true, c.fac);
}

// A single channel element's access unit of either core.
inline void WriteCoreAccessUnit(BitWriter& w, bool independent, CoreChannel& c, int ccfl, bool noise_filling,
                                ArithEncoder& enc) {
  w.Put(independent ? 1 : 0, 1);
  w.Put(c.lpd ? 1 : 0, 1);
  WriteCoreChannel(w, c, ccfl, independent, noise_filling, false, enc);
}

// A channel pair element's access unit whose channels may use different cores. Two FD channels
// get StereoCoreToolInfo without a common window (so no M/S or prediction): tns_active, then
// tns_on_lr 0 and which channels carry TNS; with one or two LPD channels the info is empty.
inline void WritePairAccessUnit(BitWriter& w, bool independent, CoreChannel ch[2], int ccfl, bool noise_filling,
                                ArithEncoder enc[2]) {
  w.Put(independent ? 1 : 0, 1);
  w.Put(ch[0].lpd ? 1 : 0, 1);
  w.Put(ch[1].lpd ? 1 : 0, 1);
  const bool fd_pair = !ch[0].lpd && !ch[1].lpd;
  if (fd_pair) {
    const int t0 = ch[0].fd.tns_data_present, t1 = ch[1].fd.tns_data_present;
    const bool tns_active = t0 != 0 || t1 != 0;
    w.Put(tns_active ? 1 : 0, 1);
    w.Put(0, 1);  // common_window
    if (tns_active) {
      w.Put(0, 1);  // tns_on_lr
      w.Put(t0 != 0 && t1 != 0 ? 1 : 0, 1);  // tns_present_both
      if (t0 == 0 || t1 == 0) w.Put(static_cast<uint32_t>(t1), 1);  // tns_data_present[1]; [0] is its inverse
    }
  }
  for (int c = 0; c < 2; ++c) WriteCoreChannel(w, ch[c], ccfl, independent, noise_filling, fd_pair, enc[c]);
}

// ---------------------------------------------------------------------------------------------
// AudioSpecificConfig (ISO/IEC 14496-3) of object type 42 carrying a UsacConfig (ISO/IEC 23003-3)
// for raw transport: one single channel element (channels 1) or channel pair element (channels
// 2), coreSbrFrameLengthIndex 0 (768-sample core) or 1 (1024), so no SBR, no extension elements.
inline void WriteUsacAsc(BitWriter& w, int sample_rate, int core_sbr_frame_length_index, int channels) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int rate_index = -1;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sample_rate) rate_index = i;
  w.Put(31, 5);       // audioObjectType escape
  w.Put(42 - 32, 6);  // audioObjectTypeExt: USAC
  if (rate_index >= 0) {
    w.Put(static_cast<uint32_t>(rate_index), 4);
  } else {
    w.Put(15, 4);
    w.Put(static_cast<uint32_t>(sample_rate), 24);
  }
  w.Put(static_cast<uint32_t>(channels), 4);  // channelConfiguration
  // UsacConfig()
  if (rate_index >= 0) {
    w.Put(static_cast<uint32_t>(rate_index), 5);
  } else {
    w.Put(31, 5);
    w.Put(static_cast<uint32_t>(sample_rate), 24);
  }
  w.Put(static_cast<uint32_t>(core_sbr_frame_length_index), 3);
  w.Put(static_cast<uint32_t>(channels), 5);  // channelConfigurationIndex 1: SCE, 2: CPE
  w.PutEscaped(0, 4, 8, 16);                  // numElements - 1
  w.Put(channels == 2 ? 1 : 0, 2);            // usacElementType ID_USAC_SCE / ID_USAC_CPE
  w.Put(0, 1);                                // tw_mdct
  w.Put(0, 1);                                // noiseFilling
  w.Put(0, 1);                                // usacConfigExtensionPresent
  while (w.bits() % 8 != 0) w.PutBit(0);
}

}  // namespace usac_writer
