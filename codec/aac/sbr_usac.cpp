// SBR data of USAC elements (ISO/IEC 23003-3, 5.3.4 sbr_data(); semantics in 7.5).
#include "codec/aac/sbr_usac.h"

#include <algorithm>
#include <cstring>

#include "codec/aac/sbr_bands.h"

namespace mivo::aac {
namespace {

// SbrHeader() of ISO/IEC 23003-3: no amplitude resolution or crossover (SbrInfo carries them);
// absent optional fields take their defaults.
void ReadUsacHeader(BitReader* br, SbrHeader* h) {
  h->bs_start_freq = bitreader_read_int(br, 4);
  h->bs_stop_freq = bitreader_read_int(br, 4);
  sbr_read_header_extras(br, h);
}

// sbrUseDfltHeader: the frequency and optional fields of the configuration's default header.
void CopyDefault(const SbrHeader& d, SbrHeader* h) {
  h->bs_start_freq = d.bs_start_freq;
  h->bs_stop_freq = d.bs_stop_freq;
  h->bs_freq_scale = d.bs_freq_scale;
  h->bs_alter_scale = d.bs_alter_scale;
  h->bs_noise_bands = d.bs_noise_bands;
  h->bs_limiter_bands = d.bs_limiter_bands;
  h->bs_limiter_gains = d.bs_limiter_gains;
  h->bs_interpol_freq = d.bs_interpol_freq;
  h->bs_smoothing_mode = d.bs_smoothing_mode;
}

DecResult BuildTables(const SbrUsacConfig& c, const SbrHeader& h, SbrBandTables* t) {
  if (sbr_start_band(c.sample_rate, h.bs_start_freq, c.ratio4) <= 0) return DecResult::kSbrStartBand;
  const DecResult rc = sbr_build_freq_tables(c.sample_rate, h.bs_start_freq, h.bs_stop_freq, h.bs_freq_scale,
                                       h.bs_alter_scale, c.ratio4, 0, t);
  if (rc != DecResult::kOk) return DecResult::kSbrBands;
  if (sbr_build_band_tables(t, h.bs_xover_band, h.bs_noise_bands) != DecResult::kOk) return DecResult::kSbrBands;
  // The 4:1 core delivers 16 QMF bands; a crossover above them has no low band to patch from.
  if (c.ratio4 && t->f_high[0] > 16) return DecResult::kSbrBands;
  return DecResult::kOk;
}

void PrepareChannel(const SbrBandTables& t, const SbrUsacConfig& c, const SbrElementHistory* hist, int ch,
                    SbrFrameData* f) {
  f->n_all = t.n_high;
  f->n_low = t.n_low;
  f->n_high = t.n_high;
  f->n_q = t.n_q;
  f->invf_count = t.n_q;
  f->inter_tes = c.bs_inter_tes;
  f->pvc_sin_position = 31;
  if (hist != nullptr && hist->channel_valid[ch]) {
    f->prev_env = hist->env[ch];
    f->prev_freq_res = hist->freq_res[ch];
    f->prev_n_low = hist->n_low[ch];
    f->prev_n_high = hist->n_high[ch];
    f->prev_noise = hist->noise[ch];
  }
}

void UpdateHistory(const SbrUsacElement& e, SbrElementHistory* hist) {
  for (int c = 0; c < e.channels; ++c) {
    const SbrFrameData& f = e.frame[c];
    const int last_noise = std::clamp<int>(f.grid.num_noise, 1, 2) - 1;
    std::memcpy(hist->noise[c], f.noise[last_noise], sizeof(hist->noise[c]));
    hist->channel_valid[c] = 1;
    if (f.pvc_mode != 0) continue;  // a PVC frame keeps the last transmitted envelope
    const int last_env = std::clamp<int>(f.grid.num_env, 1, 8) - 1;
    const int n = std::clamp<int>(f.n_all, 0, 64);
    const int scale = f.amp_res == 1 ? 2 : 1;
    for (int k = 0; k < n; ++k) hist->env[c][k] = f.env[last_env][k] * scale;
    hist->freq_res[c] = (f.n_low <= 0 || f.n_high <= 0) ? 1 : f.grid.freq_res[last_env];
    hist->n_low[c] = f.n_low;
    hist->n_high[c] = f.n_high;
  }
  const SbrFrameData& f0 = e.frame[0];
  hist->last_border = f0.grid.t_e[std::clamp<int>(f0.grid.num_env, 0, 8)];
  hist->prev_pvc = f0.pvc_mode != 0 ? 1 : 0;
  if (f0.pvc_mode != 0) hist->last_pvc_id = f0.pvc_id[15];
  hist->valid = 1;
}

}  // namespace

DecResult sbr_read_usac_element(BitReader* br, int indep, const SbrUsacConfig* config, SbrUsacElement* out,
                                SbrElementHistory* hist) {
  if (br == nullptr || config == nullptr || out == nullptr || config->default_header == nullptr ||
      (config->channels != 1 && config->channels != 2))
    return DecResult::kNoData;
  const SbrUsacConfig& c = *config;
  std::memset(out, 0, sizeof(*out));
  out->sbr_info_present = out->sbr_header_present = 1;
  if (!indep) {
    out->sbr_info_present = bitreader_read_int(br, 1);
    out->sbr_header_present = out->sbr_info_present ? bitreader_read_int(br, 1) : 0;
  }

  const bool kept = hist != nullptr && hist->header_kept;
  SbrHeader h = kept ? hist->header : *c.default_header;
  if (out->sbr_info_present) {
    out->bs_amp_res = h.bs_amp_res = bitreader_read_int(br, 1);
    out->bs_xover_band = h.bs_xover_band = bitreader_read_int(br, 4);
    out->bs_sbr_preprocessing = bitreader_read_int(br, 1);
    if (c.bs_pvc) {
      out->bs_pvc_mode = bitreader_read_int(br, 2);
      if (out->bs_pvc_mode == 3) return DecResult::kSbrPvcMode;
    }
  } else if (kept) {
    out->bs_amp_res = h.bs_amp_res;
    out->bs_xover_band = h.bs_xover_band;
    out->bs_pvc_mode = c.bs_pvc ? hist->pvc_mode : 0;
    out->bs_sbr_preprocessing = hist->preprocessing;
  }
  if (out->sbr_header_present) {
    out->sbr_use_dflt_header = bitreader_read_int(br, 1);
    if (out->sbr_use_dflt_header) {
      CopyDefault(*c.default_header, &h);
    } else {
      ReadUsacHeader(br, &h);
    }
  }
  out->header = h;
  if (hist != nullptr) {
    hist->header = h;
    hist->header_kept = 1;
    hist->pvc_mode = out->bs_pvc_mode;
    hist->preprocessing = out->bs_sbr_preprocessing;
  }

  SbrBandTables t{};
  if (const DecResult rc = BuildTables(c, h, &t); rc != DecResult::kOk) return rc;
  const int channels = c.channels;
  for (int ch = 0; ch < channels; ++ch) PrepareChannel(t, c, hist, ch, &out->frame[ch]);

  const int ts = c.time_slots;
  SbrHarmonicFields harmonic[2] = {{1, 0, 0}, {1, 0, 0}};
  if (channels == 1) {
    SbrFrameData& f = out->frame[0];
    if (c.harmonic_sbr) sbr_read_harmonic(br, &harmonic[0]);
    if (out->bs_pvc_mode != 0) {
      if (sbr_read_single_pvc(br, &h, &f, ts, indep, out->bs_pvc_mode, hist != nullptr ? hist->last_pvc_id : 0) !=
          DecResult::kOk)
        return DecResult::kSbrElement;
      // The frame starts where the previous one's last envelope ended.
      const int s = (hist != nullptr && hist->valid) ? hist->last_border - ts : 0;
      if (s < 0 || s >= ts || s >= f.grid.t_e[1]) return DecResult::kSbrElement;
      f.grid.t_e[0] = f.grid.t_q[0] = s;
      f.pvc_start_slot = (hist != nullptr && hist->valid && hist->prev_pvc) ? 0 : s;
    } else if (sbr_read_single_usac(br, &h, &f, ts, indep) != DecResult::kOk) {
      return DecResult::kSbrElement;
    }
  } else if (sbr_read_pair_usac(br, &h, &out->frame[0], &out->frame[1], ts, indep, c.harmonic_sbr, harmonic,
                                &out->bs_coupling) != DecResult::kOk) {
    return DecResult::kSbrElement;
  }

  for (int ch = 0; ch < channels; ++ch) {
    SbrFrameData& f = out->frame[ch];
    out->patching_mode[ch] = f.patching_mode = harmonic[ch].patching_mode;
    out->oversampling_flag[ch] = harmonic[ch].oversampling_flag;
    out->pitch_in_bins[ch] = f.pitch_in_bins = harmonic[ch].pitch_in_bins;
    f.harmonic_sbr = c.harmonic_sbr;
  }
  out->bs_add_harmonic_flag = out->frame[0].bs_add_harmonic_flag;
  out->channels = channels;
  if (hist != nullptr) UpdateHistory(*out, hist);

  for (int ch = 0; ch < channels; ++ch) {
    if (sbr_check_usac_element(out, &out->frame[ch], ts) != DecResult::kOk) return DecResult::kSbrCheck;
  }
  return DecResult::kOk;
}

DecResult sbr_check_usac_element(const SbrUsacElement* e, const SbrFrameData* f, int time_slots) {
  if (e == nullptr || f == nullptr) return DecResult::kSbrCheck;
  // Only the single channel element carries PVC frames; their envelope is predicted, and the
  // reader has checked their borders. A pair is always checked, whatever SbrInfo says.
  if (e->channels == 1 && e->bs_pvc_mode != 0 && f->pvc_mode != 0) return DecResult::kOk;
  return sbr_check_frame(f, time_slots, 8) == 0 ? DecResult::kOk : DecResult::kSbrCheck;
}

}  // namespace mivo::aac
