// Test-side writer of the SBR data of USAC elements, from the syntax of ISO/IEC 23003-3
// (sbr_data(), SbrInfo(), SbrHeader(), the USAC sbr_single_channel_element() and
// sbr_channel_pair_element() with the harmonic-SBR fields, sbr_dtdf() with the independency
// rule, the inter-TES fields and the PVC grid and pvc_envelope()). Channel data reuse the
// envelope, noise and grid writers of sbr_test_writer.h.
#pragma once

#include <vector>

#include "testkit/codec/aac/sbr_test_writer.h"

namespace sbrtest {

struct UsacInfo {
  int amp_res = 1, xover_band = 0, preprocessing = 0, pvc_mode = 0;
};

struct UsacHeader {
  int use_default = 1;
  int start_freq = 5, stop_freq = 9, extra_1 = 0, extra_2 = 0;
  int freq_scale = 2, alter_scale = 1, noise_bands = 2;
  int limiter_bands = 2, limiter_gains = 2, interpol_freq = 1, smoothing_mode = 1;
};

struct Harmonic {
  int patching_mode = 1, oversampling = 0, pitch_flag = 0, pitch = 0;
};

// PVC fields of a single channel element.
struct Pvc {
  int noise_position = 0;
  int var_len = 0;  // 0: flag 0; 1..3: flag 1 and code var_len - 1
  int div_mode = 0, ns_mode = 0;
  int reuse = 0;             // division modes 0..3, not independent: keep the previous pvcID
  int lengths[3] = {};       // division modes 1..3: run length - 1 of each pvcID but the last
  int ids[16] = {};          // the pvcIDs written, in order
  int group_new[16] = {};    // division modes 4..7: flag per group
  int sin_position = -1;     // with bs_add_harmonic_flag: -1 = flag 0, else the 5-bit position
};

// The 16 pvcIDs a reader must derive from `p`.
inline std::vector<int> PvcIds(const Pvc& p, int prev_id, bool indep) {
  std::vector<int> out(16);
  if (p.div_mode <= 3) {
    int id = (indep || !p.reuse) ? p.ids[0] : prev_id;
    int pos = 0;
    for (int i = 0; i < p.div_mode; ++i) {
      for (int t = pos; t < pos + p.lengths[i] + 1 && t < 16; ++t) out[t] = id;
      pos += p.lengths[i] + 1;
      id = p.ids[i + 1];
    }
    for (int t = pos; t < 16; ++t) out[t] = id;
  } else {
    const int groups = 2 << (p.div_mode - 4), width = 16 / groups;
    int id = prev_id;
    for (int g = 0; g < groups; ++g) {
      if ((g == 0 && indep) || p.group_new[g]) id = p.ids[g];
      for (int t = g * width; t < (g + 1) * width; ++t) out[t] = id;
    }
  }
  return out;
}

inline void WriteHarmonic(BitWriter& w, const Harmonic& h) {
  w.Put(h.patching_mode, 1);
  if (h.patching_mode) return;
  w.Put(h.oversampling, 1);
  w.Put(h.pitch_flag, 1);
  if (h.pitch_flag) w.Put(h.pitch, 7);
}

inline void WriteDtdfUsac(BitWriter& w, const Channel& c, bool indep) {
  for (int l = indep ? 1 : 0; l < c.grid.NumEnv(); ++l) w.Put(c.df_env[l], 1);
  for (int i = indep ? 1 : 0; i < c.grid.NumNoise(); ++i) w.Put(c.df_noise[i], 1);
}

// SbrInfo() and SbrHeader() with their presence bits.
inline void WriteInfoAndHeader(BitWriter& w, bool indep, bool bs_pvc, const UsacInfo* info, const UsacHeader* header) {
  if (!indep) {
    w.Put(info != nullptr ? 1 : 0, 1);
    if (info != nullptr) w.Put(header != nullptr ? 1 : 0, 1);
  }
  if (info != nullptr) {
    w.Put(info->amp_res, 1);
    w.Put(info->xover_band, 4);
    w.Put(info->preprocessing, 1);
    if (bs_pvc) w.Put(info->pvc_mode, 2);
  }
  if (header == nullptr) return;
  w.Put(header->use_default, 1);
  if (header->use_default) return;
  w.Put(header->start_freq, 4);
  w.Put(header->stop_freq, 4);
  w.Put(header->extra_1, 1);
  w.Put(header->extra_2, 1);
  if (header->extra_1) {
    w.Put(header->freq_scale, 2);
    w.Put(header->alter_scale, 1);
    w.Put(header->noise_bands, 2);
  }
  if (header->extra_2) {
    w.Put(header->limiter_bands, 2);
    w.Put(header->limiter_gains, 2);
    w.Put(header->interpol_freq, 1);
    w.Put(header->smoothing_mode, 1);
  }
}

// The single channel element without PVC (after the harmonic fields).
inline void WriteSingleUsac(BitWriter& w, const Channel& c, int amp_res, int invf_count, int n_high, bool indep,
                            bool inter_tes) {
  WriteGrid(w, c.grid);
  WriteDtdfUsac(w, c, indep);
  WriteInvf(w, c, invf_count);
  WriteEnvelope(w, c, amp_res, false, inter_tes);
  WriteNoise(w, c, false);
  WriteSinusoids(w, c, n_high);
}

// The single channel element of a PVC frame; `c` holds the noise, invf and sinusoid data (its
// grid's noise envelope count must match the noise position).
inline void WriteSinglePvc(BitWriter& w, const Channel& c, const Pvc& p, int invf_count, int n_high, bool indep) {
  w.Put(p.noise_position, 4);
  w.Put(p.var_len > 0 ? 1 : 0, 1);
  if (p.var_len > 0) w.Put(p.var_len - 1, 2);
  const int num_noise = p.noise_position != 0 ? 2 : 1;
  for (int i = indep ? 1 : 0; i < num_noise; ++i) w.Put(c.df_noise[i], 1);
  WriteInvf(w, c, invf_count);
  w.Put(p.div_mode, 3);
  w.Put(p.ns_mode, 1);
  if (p.div_mode <= 3) {
    if (!indep) w.Put(p.reuse, 1);
    if (indep || !p.reuse) w.Put(p.ids[0], 7);
    int sum = 0;
    for (int i = 0; i < p.div_mode; ++i) {
      const int bits = sum < 7 ? 4 : sum < 11 ? 3 : sum < 13 ? 2 : 1;
      w.Put(p.lengths[i], bits);
      sum += p.lengths[i] + 1;
      w.Put(p.ids[i + 1], 7);
    }
  } else {
    const int groups = 2 << (p.div_mode - 4);
    for (int g = 0; g < groups; ++g) {
      if (!(g == 0 && indep)) w.Put(p.group_new[g], 1);
      if ((g == 0 && indep) || p.group_new[g]) w.Put(p.ids[g], 7);
    }
  }
  WriteNoise(w, c, false);
  WriteSinusoids(w, c, n_high);
  if (c.add_harmonic_flag) {
    w.Put(p.sin_position >= 0 ? 1 : 0, 1);
    if (p.sin_position >= 0) w.Put(p.sin_position, 5);
  }
}

inline void WritePairUsac(BitWriter& w, const Channel& c0, const Channel& c1, bool coupling, int amp_res,
                          int invf_count, int n_high, bool indep, bool inter_tes, const Harmonic* harmonic) {
  w.Put(coupling ? 1 : 0, 1);
  if (harmonic != nullptr) {
    WriteHarmonic(w, harmonic[0]);
    if (!coupling) WriteHarmonic(w, harmonic[1]);
  }
  WriteGrid(w, c0.grid);
  if (!coupling) WriteGrid(w, c1.grid);
  WriteDtdfUsac(w, c0, indep);
  WriteDtdfUsac(w, c1, indep);
  WriteInvf(w, c0, invf_count);
  if (!coupling) WriteInvf(w, c1, invf_count);
  if (coupling) {
    WriteEnvelope(w, c0, amp_res, false, inter_tes);
    WriteNoise(w, c0, false);
    WriteEnvelope(w, c1, amp_res, true, inter_tes);
    WriteNoise(w, c1, true);
  } else {
    WriteEnvelope(w, c0, amp_res, false, inter_tes);
    WriteEnvelope(w, c1, amp_res, false, inter_tes);
    WriteNoise(w, c0, false);
    WriteNoise(w, c1, false);
  }
  WriteSinusoids(w, c0, n_high);
  WriteSinusoids(w, c1, n_high);
}

}  // namespace sbrtest
