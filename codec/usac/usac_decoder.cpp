// USAC decoder instance, frame loop and concealment (ISO/IEC 23003-3 UsacFrame with one element).
#include "codec/usac/usac_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/usac/hbe_sbr_tool.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/usac_fd_stereo.h"
#include "codec/usac/usac_scratch.h"

// The decoder's work area of one access unit (UsacScratch::usac_frame). Nothing in it survives
// the access unit.
struct UsacFrameScratch {
  UsacFdChannelStream cs0;
  double spectrum[2][kUsacMaxWindows * kUsacWindowStride];
  double time[2][2048];
  int32_t lpd_out[1024];
  int32_t lsf[5][16];
  UsacSbrData sbr;
  Mps212Frame mps;
};

namespace {

UsacFrameScratch* frame_scratch() {
  UsacScratch* s = usac_scratch();
  if (s->usac_frame == nullptr) s->usac_frame = static_cast<UsacFrameScratch*>(dec_alloc(sizeof(UsacFrameScratch)));
  return s->usac_frame;
}

int32_t to_fixed(double v, double scale) {
  const double x = v * scale;
  if (!(x > -2147483648.0)) return INT32_MIN;  // NaN lands here too: the FD core never hands one out
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

// Makes room for `count` (at most 1,024) new output-history values, keeping the newest 1,024
// first when more are held, and returns where they go. Only real output goes in, so the newest
// entries are always the channel's samples.
int32_t* history_reserve(LpdChannelState* st, int32_t count) {
  if (st->output_history_fill > 1024) {
    std::memmove(st->output_history, st->output_history + st->output_history_fill - 1024, sizeof(int32_t) * 1024);
    st->output_history_fill = 1024;
  }
  int32_t* dst = st->output_history + st->output_history_fill;
  st->output_history_fill = std::min(st->output_history_fill + count, kLpdHistoryLength);
  return dst;
}

// Appends Q16 samples as Q14.
void history_append_q16(LpdChannelState* st, const int32_t* q16, int32_t count) {
  count = std::clamp(count, 0, 1024);
  int32_t* dst = history_reserve(st, count);
  for (int32_t i = 0; i < count; ++i) dst[i] = q16[i] / 4;
}

// Appends FD samples (PCM scale) converted as the output is, then to Q14.
void history_append_pcm(LpdChannelState* st, const double* pcm, int32_t count) {
  count = std::clamp(count, 0, 1024);
  int32_t* dst = history_reserve(st, count);
  for (int32_t i = 0; i < count; ++i) dst[i] = to_fixed(pcm[i], 65536.0) / 4;
}

// Q14 FD overlap (or the LONG_START alternative tail) for an LPD frame that may follow.
void handover_q14(const UsacFdTimeState* t, int32_t n, int32_t* dst, int32_t* length) {
  const double* src = t->alt_tail_valid != 0 ? t->alt_tail : t->overlap;
  for (int32_t i = 0; i < n; ++i) dst[i] = to_fixed(src[i], 16384.0);
  *length = n;
}

UsacFdTimeState* time_state(UsacDecoder* d, int32_t c) { return c == 0 ? &d->time0 : &d->time1; }

uint32_t fd_state_word(const UsacDecoder* d, int32_t c) {
  const UsacFdTimeState* t = c == 0 ? &d->time0 : &d->time1;
  const int32_t last = d->core_flags.last_fd_window[c];
  const uint32_t seq = last < 0 ? 0xFFu : static_cast<uint32_t>(last) & 0xFFu;
  const uint32_t ov = t->previous_overlap < 0 ? 0xFFFFu : static_cast<uint32_t>(t->previous_overlap) & 0xFFFFu;
  return seq | (ov << 8) | ((static_cast<uint32_t>(t->previous_shape) & 1u) << 24);
}

// The LPD record of channel c: its own in a channel pair, the mono one otherwise.
LpdChannelState* lpd_record(UsacDecoder* d, int32_t c, bool pair) { return pair ? &d->lpd[c] : &d->lpd_mono; }

// One LPD channel whose stream is parsed: LPC, LSF concealment, synthesis, hand-over to the FD
// time state, on the channel's own LPD record (`pair`: of a channel pair). kOk with the samples in
// *written.
DecResult decode_lpd_channel(UsacDecoder* d, UsacFrameScratch* s, int32_t c, bool pair, int32_t* out,
                             int32_t capacity, int32_t* written) {
  *written = 0;
  if (d->core_length > 1024) return DecResult::kBadLayout;
  const int32_t* previous = d->have_prev_lsf[c] != 0 ? d->prev_lsf[c] : nullptr;
  if (lpd_decode_lpc(&d->lpd_stream[c], previous, s->lsf) != DecResult::kOk) return DecResult::kDamaged;
  usac_lsf_conceal_hook(&d->lpd_conceal[c], &d->lpd_stream[c], s->lsf, previous);
  std::memcpy(d->prev_lsf[c], s->lsf[4], sizeof(d->prev_lsf[c]));
  d->have_prev_lsf[c] = 1;
  LpdChannelState* rec = lpd_record(d, c, pair);
  lpd_state_load(rec);
  lpd_working_state()->fd_state_word = fd_state_word(d, c);
  int32_t count = 0;
  lpd_decode_frame(&d->lpd_stream[c], s->lsf, d->core_length, c == 0 ? &d->seed0 : &d->seed1, s->lpd_out, &count,
                   &d->lpd_conceal[c]);
  if (count > 0) usac_lpd_to_fd_handover(d, c);
  lpd_state_store(rec);
  if (count <= 0) return DecResult::kCoreFailed;  // a block failed (or the LPD core is not in this build)
  ++d->frame_cores.lpd_channels;
  d->frame_cores.acelp_blocks += d->lpd_stream[c].acelp_block_count;
  d->frame_cores.tcx_blocks += d->lpd_stream[c].tcx_block_count;
  const int32_t n = std::min({count, capacity, 1024});
  std::memcpy(out, s->lpd_out, sizeof(int32_t) * static_cast<size_t>(n));
  *written = n;
  return DecResult::kOk;
}

// Channel element of the access unit into the records: kOk, or kDamaged.
DecResult read_cpe(UsacDecoder* d, UsacFrameScratch* s, BitReader* r, int32_t indep) {
  const DecResult rc = usac_read_cpe_core(r, &d->arith0, &d->arith1, d->core_rate, d->core_length, d->noise_filling,
                                          indep, &d->pred, &d->stereo, &s->cs0, &d->cs1);
  UsacArithContext* ctx[2] = {&d->arith0, &d->arith1};
  if (rc == DecResult::kFdBothLpd) {
    for (int32_t c = 0; c < 2; ++c) {
      if (lpd_read_channel_stream(r, ctx[c], d->core_length, indep, d->core_rate, &d->lpd_stream[c]) !=
          DecResult::kOk) {
        return DecResult::kDamaged;
      }
    }
    d->core_flags.both_lpd = 1;
    return DecResult::kOk;
  }
  if (rc == DecResult::kFdMixedPair) {
    d->core_flags.mixed_pair = 1;
    d->core_flags.mixed_fd_channel = d->stereo.core_mode[0] == 1 ? 1 : 0;
    for (int32_t c = 0; c < 2; ++c) {
      if (c == d->core_flags.mixed_fd_channel) {
        if (usac_read_fd_single(r, ctx[c], d->core_rate, d->core_length, d->noise_filling, indep, &s->cs0) !=
            DecResult::kOk) {
          return DecResult::kDamaged;
        }
      } else if (lpd_read_channel_stream(r, ctx[c], d->core_length, indep, d->core_rate, &d->lpd_stream[c]) !=
                 DecResult::kOk) {
        return DecResult::kDamaged;
      }
    }
    return DecResult::kOk;
  }
  if (rc != DecResult::kOk) return DecResult::kDamaged;
  d->fd_pair = 1;
  return DecResult::kOk;
}

// Steps of the FD core for the FD channel (and channel 1 of an FD pair): spectra, TNS, stereo,
// synthesis with the transitions, hand-over to the LPD states. kOk, or kCoreFailed.
DecResult decode_fd(UsacDecoder* d, UsacFrameScratch* s) {
  const int32_t fd_ch = d->core_flags.mixed_pair != 0 ? d->core_flags.mixed_fd_channel : 0;
  const bool pair = d->fd_pair != 0 || d->core_flags.mixed_pair != 0;
  LpdChannelState* rec = lpd_record(d, fd_ch, pair);
  if (usac_fd_reconstruct(&d->seed0, &s->cs0, d->core_rate, d->core_length, d->noise_filling, s->spectrum[0]) !=
      DecResult::kOk) {
    return DecResult::kCoreFailed;
  }
  if (d->fd_pair != 0) {
    if (usac_fd_reconstruct(&d->seed1, &d->cs1, d->core_rate, d->core_length, d->noise_filling, s->spectrum[1]) !=
        DecResult::kOk) {
      return DecResult::kCoreFailed;
    }
    if (d->stereo.tns_on_lr == 0) {
      usac_tns_apply(&s->cs0, d->core_rate, d->core_length, s->spectrum[0]);
      usac_tns_apply(&d->cs1, d->core_rate, d->core_length, s->spectrum[1]);
    }
    if (d->stereo.ms_mask_present != 3) {
      usac_ms_apply(&d->stereo, &s->cs0, d->core_rate, d->core_length, s->spectrum[0], s->spectrum[1]);
    }
    usac_cplx_pred_apply(&d->pred, &d->stereo, &s->cs0, d->core_rate, d->core_length, s->spectrum[0], s->spectrum[1]);
    if (d->stereo.tns_on_lr != 0) {
      usac_tns_apply(&d->cs1, d->core_rate, d->core_length, s->spectrum[1]);
      usac_tns_apply(&s->cs0, d->core_rate, d->core_length, s->spectrum[0]);
    }
  } else {
    usac_tns_apply(&s->cs0, d->core_rate, d->core_length, s->spectrum[0]);
  }

  // Each FD channel's transition reads that channel's LPD record.
  lpd_state_load(rec);
  const DecResult rc0 = usac_fd_channel_decode(d, fd_ch, time_state(d, fd_ch), &s->cs0, s->spectrum[0], s->time[0]);
  lpd_state_store(rec);
  if (rc0 != DecResult::kOk) return DecResult::kCoreFailed;
  d->core_flags.last_fd_window[fd_ch] = s->cs0.ics.window_sequence;
  if (d->fd_pair != 0) {
    d->core_flags.last_fd_window[1] = d->cs1.ics.window_sequence;
    lpd_state_load(&d->lpd[1]);
    const DecResult rc = usac_fd_channel_decode(d, 1, &d->time1, &d->cs1, s->spectrum[1], s->time[1]);
    lpd_state_store(&d->lpd[1]);
    if (rc != DecResult::kOk) return DecResult::kCoreFailed;
  }

  // Hand-over for an LPD frame that may follow.
  const int32_t n = std::min(d->core_length, 1024);
  handover_q14(time_state(d, fd_ch), n, rec->fd_handover, &rec->fd_handover_length);
  if (d->fd_pair != 0) {
    handover_q14(&d->time1, n, d->lpd[1].fd_handover, &d->lpd[1].fd_handover_length);
    d->core_flags.prev_was_lpd[1] = 0;
  }
  d->core_flags.prev_was_lpd[fd_ch] = 0;
  return DecResult::kOk;
}

// The eSBR / MPS stage after the core: `count` core samples in `out`; the output samples in *written.
DecResult sbr_stage(UsacDecoder* d, UsacFrameScratch* s, BitReader* r, int32_t indep, int32_t* out, int32_t capacity,
                    int32_t count, int32_t* written) {
  const int32_t channels = d->layout == 3 || (d->layout == 0 && d->channels == 2) ? 2 : 1;
  // USAC SBR frames have 16 SBR time slots whatever the QMF slot count.
  const mivo::aac::SbrUsacConfig config{channels,   d->harmonic_sbr, d->bs_pvc, d->bs_inter_tes, d->sbr_rate,
                                        d->sbr_ratio == 4 ? 1 : 0, 16, &d->sbr_default_header};
  // A concealment re-decode reads the last good unit again: against a copy of the history, so the
  // next unit's time deltas still refer to what that unit left.
  mivo::aac::SbrElementHistory replay;
  mivo::aac::SbrElementHistory* history = &d->sbr_history;
  if (d->conceal.redecode != 0) {
    replay = d->sbr_history;
    history = &replay;
  }
  const bool sbr_ok = mivo::aac::sbr_read_usac_element(r, indep, &config, &s->sbr, history) == DecResult::kOk;
  std::memset(&s->mps, 0, sizeof(s->mps));
  bool mps_ok = false;
  if (d->mps_present != 0 && sbr_ok) {
    // Likewise the MPS history: a replayed unit must not become its own time reference.
    Mps212History mps_replay;
    Mps212History* mps_history = &d->mps_history;
    if (d->conceal.redecode != 0) {
      mps_replay = d->mps_history;
      mps_history = &mps_replay;
    }
    mps_ok = mps212_parse_frame(r, indep, d->bs_freq_res, d->bs_temp_shape_config, d->bs_high_rate_mode,
                                d->bs_phase_coding, d->bs_ott_bands_phase, d->mps_time_slots, &s->mps,
                                mps_history) == DecResult::kOk;
  }
  return usac_sbr_mps_stage(d, sbr_ok && d->conceal.redecode == 0 ? &s->sbr : nullptr, out, capacity, count,
                            mps_ok ? &s->mps : nullptr, written);
}

// One access unit through the cores and the SBR / MPS stage: kOk with the samples per channel in
// *written, or why not.
DecResult decode_frame(UsacDecoder* d, const uint8_t* data, int32_t length, int32_t* out, int32_t capacity,
                       int32_t* written) {
  *written = 0;
  if (d == nullptr) return DecResult::kNoDecoder;
  if (data == nullptr || out == nullptr) return DecResult::kNoData;
  if (length <= 0) return DecResult::kShortInput;
  const int32_t frame = d->core_length / 4 * 4;
  if (capacity < frame) return DecResult::kNoRoom;
  UsacFrameScratch* s = frame_scratch();
  BitReader r;
  bitreader_init(&r, data, static_cast<uint64_t>(length) * 8);
  ++d->frame_index;
  d->fd_pair = 0;
  d->core_flags.both_lpd = 0;
  d->core_flags.mixed_pair = 0;
  d->core_flags.mixed_fd_channel = 0;
  d->frame_cores = UsacFrameCores{};

  int32_t indep = 0;
  if (d->channels == 2 && (d->layout == 0 || d->layout == 2 || d->layout == 3)) {
    indep = static_cast<int32_t>(bitreader_read(&r, 1));
    if (const DecResult rc = read_cpe(d, s, &r, indep); rc != DecResult::kOk) return rc;
  } else {
    if (usac_read_sce_mono(&r, &d->arith0, d->core_rate, d->core_length, d->noise_filling, &s->cs0) != DecResult::kOk) {
      return DecResult::kDamaged;
    }
    indep = s->cs0.independency_flag;
  }

  int32_t* right = d->right_out;
  int32_t lpd_spare[1024];
  int32_t count = 0;
  int32_t spare_count = 0;
  if (d->core_flags.both_lpd != 0) {
    // Both channels in the LPD core. Such an AU still goes through the SBR / MPS stage below: at the
    // core rate it would come out at the wrong length and rate in an SBR configuration.
    if (const DecResult rc = decode_lpd_channel(d, s, 0, true, out, capacity, &count); rc != DecResult::kOk) return rc;
    if (const DecResult rc = decode_lpd_channel(d, s, 1, true, right != nullptr ? right : lpd_spare,
                                                right != nullptr ? capacity : 1024, &spare_count);
        rc != DecResult::kOk) {
      return rc;
    }
  } else if (d->fd_pair == 0 && d->core_flags.mixed_pair == 0 && s->cs0.core_mode == 1) {
    if (lpd_read_channel_stream(&r, &d->arith0, d->core_length, indep, d->core_rate, &d->lpd_stream[0]) !=
        DecResult::kOk) {
      return DecResult::kDamaged;
    }
    if (const DecResult rc = decode_lpd_channel(d, s, 0, false, out, std::min(capacity, frame), &count);
        rc != DecResult::kOk) {
      return rc;
    }
  } else {
    if (const DecResult rc = decode_fd(d, s); rc != DecResult::kOk) return rc;
    d->frame_cores.fd_channels += d->fd_pair != 0 ? 2 : 1;
    count = std::min(frame, 1024);
    const int32_t fd_ch = d->core_flags.mixed_pair != 0 ? d->core_flags.mixed_fd_channel : 0;
    int32_t* fd_out = fd_ch == 1 && right != nullptr ? right : out;
    for (int32_t i = 0; i < count; ++i) fd_out[i] = to_fixed(s->time[0][i], 65536.0);
    if (d->fd_pair != 0 && right != nullptr) {
      for (int32_t i = 0; i < count; ++i) right[i] = to_fixed(s->time[1][i], 65536.0);
    }
    if (d->core_flags.mixed_pair != 0) {
      const int32_t lc = 1 - fd_ch;
      int32_t* lpd_dst = lc == 0 ? out : (right != nullptr ? right : lpd_spare);
      const int32_t lpd_capacity = lc == 0 || right != nullptr ? capacity : 1024;
      if (const DecResult rc = decode_lpd_channel(d, s, lc, true, lpd_dst, lpd_capacity, &spare_count);
          rc != DecResult::kOk) {
        return rc;
      }
    }
    if (d->fd_pair != 0 || d->core_flags.mixed_pair != 0) {
      history_append_pcm(&d->lpd[fd_ch], s->time[0], count);
    } else {
      history_append_q16(&d->lpd_mono, out, count);
    }
    if (d->fd_pair != 0) history_append_pcm(&d->lpd[1], s->time[1], count);
  }

  if (d->sbr_present == 0) {
    *written = std::min(count, capacity);
    return DecResult::kOk;
  }
  return sbr_stage(d, s, &r, indep, out, capacity, count, written);
}

}  // namespace

UsacDecoder* usac_decoder_create(int32_t core_rate, int32_t core_length, int32_t noise_filling) {
  if (core_rate <= 0 || core_length <= 0 || core_length % 4 != 0) return nullptr;
  auto* d = static_cast<UsacDecoder*>(std::calloc(1, sizeof(UsacDecoder)));
  if (d == nullptr) return nullptr;
  d->conceal.recovery_start_gain = 1.0;
  d->conceal.frame_gain = 1.0;
  d->dmx_gain = 1.0;
  usac_arith_reset_context(&d->arith0);
  usac_arith_reset_context(&d->arith1);
  d->seed0 = kUsacNoiseSeed0;
  d->seed1 = kUsacNoiseSeed1;
  d->core_rate = core_rate;
  d->core_length = core_length;
  d->noise_filling = noise_filling;
  for (int32_t c = 0; c < 2; ++c) {
    d->core_flags.last_fd_window[c] = -1;
    d->core_flags.last_lpd_mode[c] = -1;
    lpd_state_init(&d->lpd[c]);
  }
  lpd_state_init(&d->lpd_mono);
  d->channels = 1;
  return d;
}

void usac_decoder_free(UsacDecoder* d) {
  if (d == nullptr) return;
  usac_sbr_stage_free(d);
  std::free(d->sbr[0]);
  std::free(d->sbr[1]);
  std::free(d->sbr_stage);
  hbe_tool_free(d->hbe[0]);
  hbe_tool_free(d->hbe[1]);
  std::free(d);
}

DecResult usac_decoder_configure(UsacDecoder* d, const uint8_t* bytes, int32_t length) {
  if (d == nullptr) return DecResult::kNoDecoder;
  if (bytes == nullptr) return DecResult::kNoData;
  if (length <= 0) return DecResult::kShortInput;
  UsacConfig config;
  if (drm_usac_parse_config(bytes, length, &config) != DecResult::kOk) return DecResult::kConfig;
  return usac_decoder_apply_config(d, &config);
}

DecResult usac_decoder_apply_config(UsacDecoder* d, const UsacConfig* c) {
  if (d == nullptr) return DecResult::kNoDecoder;
  if (c == nullptr) return DecResult::kNoData;
  const int32_t idx = c->sbr_ratio_index;
  if (idx == 0) return DecResult::kNoSbr;
  static constexpr int32_t kNum[4] = {1, 1, 3, 1};
  static constexpr int32_t kDen[4] = {1, 4, 8, 2};
  static constexpr int32_t kBands[4] = {0, 16, 24, 32};
  const int32_t rate = c->sample_rate;
  if (static_cast<int64_t>(rate) * kNum[idx & 3] / kDen[idx & 3] <= 0) return DecResult::kSbrRate;
  const int32_t bands = kBands[idx & 3];
  if (bands == 0 || d->core_length % bands != 0) return DecResult::kSbrRate;
  d->sbr_ratio = 64 / bands;  // 24 bands (8:3) runs the QMF at ratio 2
  d->time_slots = d->core_length / bands;
  d->qmf_bands = bands;
  d->sbr_rate = rate;
  d->harmonic_sbr = c->harmonic_sbr;
  d->bs_pvc = c->bs_pvc;
  d->bs_inter_tes = c->bs_inter_tes;
  mivo::aac::SbrHeader& h = d->sbr_default_header;
  h = mivo::aac::SbrHeader{};
  d->sbr_history = mivo::aac::SbrElementHistory{};  // a new default header; nothing carries over
  h.bs_start_freq = c->dflt_start_freq;
  h.bs_stop_freq = c->dflt_stop_freq;
  h.bs_freq_scale = c->dflt_freq_scale;
  h.bs_alter_scale = c->dflt_alter_scale;
  h.bs_noise_bands = c->dflt_noise_bands;
  h.bs_limiter_bands = c->dflt_limiter_bands;
  h.bs_limiter_gains = c->dflt_limiter_gains;
  h.bs_interpol_freq = c->dflt_interpol_freq;
  h.bs_smoothing_mode = c->dflt_smoothing_mode;
  if (64 * static_cast<int64_t>(d->time_slots) > 8192) return DecResult::kOutputLength;

  // The SBR decoder is a separate block of about 650 KB, made only for SBR configurations.
  if (d->sbr[0] == nullptr) {
    d->sbr[0] = static_cast<mivo::aac::SbrDecoder*>(std::calloc(1, sizeof(mivo::aac::SbrDecoder)));
    if (d->sbr[0] == nullptr) return DecResult::kSbrInit;
  }
  mivo::aac::SbrDecoder* sbr = d->sbr[0];
  if (mivo::aac::sbr_init(sbr, rate, &h, d->time_slots, d->sbr_ratio, d->sbr_ratio == 4 ? 1 : 0, bands) !=
      DecResult::kOk) {
    return DecResult::kSbrInit;
  }
  sbr->lowband_copy_switch = 1;
  sbr->transposer_switch = c->harmonic_sbr;
  sbr->grid_align[1] = 1;
  sbr->transposer_delay = -1;
  if (hbe_tool_configure(&d->hbe[0], sbr, c->harmonic_sbr) != DecResult::kOk) return DecResult::kSbrInit;

  const int32_t sci = c->stereo_config_index;
  d->mps_no_residual = sci == 1 ? 1 : 0;
  d->mps_present = sci > 0 ? 1 : 0;
  d->residual_bands = sci > 1 ? c->bs_residual_bands : 0;
  d->bs_pseudo_lr = sci > 1 ? c->bs_pseudo_lr : 0;
  d->layout = sci;
  d->sbr_present = 1;
  d->channels = c->audio_mode == 2 ? 2 : 1;
  d->bs_freq_res = c->bs_freq_res;
  d->bs_temp_shape_config = c->bs_temp_shape_config;
  d->bs_high_rate_mode = c->bs_high_rate_mode;
  d->bs_phase_coding = c->bs_phase_coding;
  d->bs_ott_bands_phase = c->bs_ott_bands_phase;
  static constexpr double kDmxDb[8] = {0.0, 1.5, 3.0, 4.5, 6.0, 7.5, 9.0, 12.0};
  d->dmx_gain = sci > 0 ? std::pow(10.0, kDmxDb[c->bs_fixed_gain_dmx & 7] / 20.0) : 1.0;
  d->mps_time_slots = d->time_slots;
  // A new configuration starts the stage over: no held MPS parameters, decoder 1 and the
  // residual path set up again on their first use.
  d->mps_hold_state = 0;
  d->mps_history = Mps212History{};
  if (d->sbr_stage != nullptr) {
    d->sbr_stage->sbr1_initialised = 0;
    d->sbr_stage->residual_initialised = 0;
  }
  return DecResult::kOk;
}

int32_t usac_decoder_output_length(const UsacDecoder* d) {
  if (d == nullptr) return 0;
  return d->sbr_present != 0 ? 64 * d->time_slots : d->core_length / 4 * 4;
}

DecResult usac_decoder_set_layout(UsacDecoder* d, int32_t layout, int32_t channels) {
  if (d == nullptr) return DecResult::kNoDecoder;
  if (layout < 0 || layout > 3 || (channels != 1 && channels != 2)) return DecResult::kBadLayout;
  d->layout = layout;
  d->channels = channels;
  return DecResult::kOk;
}

DecResult usac_decoder_last_result(const UsacDecoder* d) {
  return d != nullptr ? d->last_result : DecResult::kNoDecoder;
}

void usac_lsf_conceal_hook(LpdConcealRecord* rec, const LpdChannelStream* stream, int32_t lsf[5][16],
                           const int32_t* previous) {
  if (rec == nullptr || stream == nullptr || lsf == nullptr) return;
  bool acelp = false;
  bool tcx = false;
  for (int32_t k = 0; k < kLpdBlocks; ++k) (stream->mod[k] == 0 ? acelp : tcx) = true;
  rec->all_acelp = acelp && !tcx ? 1 : 0;
  if (rec->concealing != 0) {
    if (rec->all_acelp != 0 && rec->consecutive_conceal <= 2 && rec->acelp_history_count >= 2) rec->gain_q15 = 32768;
    // From the first lost frame on: replaying the last unit's own LPC1..LPC4 runs the filters of
    // its start (before an onset, say) over the excitation continued from its end, and a single
    // lost speech frame came out up to 7 dB louder, clipping.
    if (previous != nullptr && rec->lsf_history_count >= 1) {
      const int32_t* dflt = lpd_lsf_default();
      const int32_t count = std::min(rec->lsf_history_count, 3);
      int32_t v[16];
      for (int32_t k = 0; k < 16; ++k) {
        double mean = 0.0;
        for (int32_t h = 0; h < count; ++h) mean += rec->lsf_history[h][k];
        mean /= count;
        v[k] = static_cast<int32_t>((0.75 * dflt[k] + 0.25 * mean) * 0.1 + 0.9 * previous[k] + 0.5);
      }
      // The four vectors the frame codes (LPC1..LPC4); LPC0 is the previous frame's end.
      for (int32_t j = 1; j < 5; ++j) std::memcpy(lsf[j], v, sizeof(v));
    }
    return;
  }
  if (rec->lsf_history_count >= 3) {
    std::memmove(rec->lsf_history[0], rec->lsf_history[1], sizeof(rec->lsf_history[0]) * 2);
    rec->lsf_history_count = 2;
  }
  std::memcpy(rec->lsf_history[rec->lsf_history_count], lsf[4], sizeof(rec->lsf_history[0]));
  ++rec->lsf_history_count;
}

int usac_decode_frame(UsacDecoder* d, const uint8_t* data, int32_t length, int32_t* out, int32_t capacity) {
  int32_t written = 0;
  const DecResult rc = decode_frame(d, data, length, out, capacity, &written);
  if (d != nullptr) d->last_result = rc;
  return rc == DecResult::kOk ? written : kUsacNoFrame;
}

int usac_decode_au(UsacDecoder* d, const uint8_t* data, int32_t length, int32_t* out, int32_t capacity) {
  if (d == nullptr) return kUsacNoFrame;
  for (LpdConcealRecord& rec : d->lpd_conceal) {
    rec.concealing = d->conceal.redecode;
    if (d->conceal.redecode == 0 && d->conceal.concealed_count > 0) rec.first_good_after_conceal = 1;
  }
  if (d->conceal.redecode == 0) {
    if (d->conceal.concealed_count > 0) {
      d->conceal.recovery_base_gain = d->conceal.recovery_start_gain;
      d->conceal.recovery_left = 3;
      d->conceal.concealed_count = 0;
    }
    double gain = 1.0;
    if (d->conceal.recovery_left > 0) {
      const double g0 = d->conceal.recovery_base_gain;
      gain = (1.0 - g0) * (4 - d->conceal.recovery_left) / 3.0 + g0;
    }
    d->conceal.frame_gain = gain;
  }
  const int32_t q15 = static_cast<int32_t>(d->conceal.frame_gain * 32768.0 + 0.5);
  for (LpdConcealRecord& rec : d->lpd_conceal) rec.gain_q15 = q15;
  for (UsacFdTimeState* t : {&d->time0, &d->time1}) {
    t->conceal_gain = d->conceal.frame_gain;
    t->conceal_gain_active = 1;
  }
  const int rc = usac_decode_frame(d, data, length, out, capacity);
  for (LpdConcealRecord& rec : d->lpd_conceal) rec.first_good_after_conceal = 0;
  const bool good = rc >= 0 && d->conceal.redecode == 0;
  if (good) {
    for (LpdConcealRecord& rec : d->lpd_conceal) rec.bad_frames >>= 1;
  }
  if (good) {
    if (length >= 1 && length <= kUsacMaxAuBytes) {
      std::memcpy(d->last_au, data, static_cast<size_t>(length));
      d->last_au_length = length;
    } else {
      // Too long to keep: replaying an older AU would play stale audio, so nothing is kept.
      d->last_au_length = 0;
    }
    if (d->conceal.recovery_left > 0) --d->conceal.recovery_left;
  }
  return rc;
}

int usac_decode_au_stereo(UsacDecoder* d, const uint8_t* data, int32_t length, int32_t* left, int32_t* right,
                          int32_t capacity) {
  if (d == nullptr) return kUsacNoFrame;
  if (left == nullptr || right == nullptr) {
    d->last_result = DecResult::kNoData;
    return kUsacNoFrame;
  }
  d->right_out = right;
  const int rc = usac_decode_au(d, data, length, left, capacity);
  d->right_out = nullptr;
  return rc;
}

int usac_conceal_frame(UsacDecoder* d, int32_t* out, int32_t capacity) {
  if (d == nullptr) return kUsacNoFrame;
  const int32_t frame = usac_decoder_output_length(d);
  if (out == nullptr || frame <= 0 || capacity < frame) {
    d->last_result = out == nullptr ? DecResult::kNoData : frame <= 0 ? DecResult::kOutputLength : DecResult::kNoRoom;
    return kUsacNoFrame;
  }
  int32_t* right = d->right_out;
  const auto zero = [&](int32_t from, int32_t to) {
    if (to <= from) return;
    std::fill(out + from, out + to, 0);
    if (right != nullptr) std::fill(right + from, right + to, 0);
  };
  if (d->last_au_length == 0) {
    ++d->conceal.concealed_count;
    d->conceal.recovery_start_gain = 0.0;
    d->conceal.recovery_left = 0;
    zero(0, frame);
    d->last_result = DecResult::kOk;
    return frame;
  }
  d->conceal.redecode = 1;
  d->conceal.frame_gain = d->conceal.concealed_count == 0 ? 0.5 : d->conceal.concealed_count == 1 ? 0.03 : 0.0;
  for (LpdConcealRecord& rec : d->lpd_conceal) {
    rec.bad_frames = std::min(rec.bad_frames + 1, 6);
    rec.concealed_acelp_blocks = 0;
    rec.consecutive_conceal = d->conceal.concealed_count + 1;
  }
  const uint32_t seeds[2] = {d->seed0, d->seed1};
  const int rc = usac_decode_au(d, d->last_au, d->last_au_length, out, capacity);
  d->seed0 = seeds[0];
  d->seed1 = seeds[1];
  ++d->conceal.concealed_count;
  d->conceal.redecode = 0;
  const bool exception = d->lpd_conceal[0].concealed_acelp_blocks > 0 && d->lpd_conceal[0].all_acelp != 0;
  const int32_t k = d->conceal.concealed_count;
  d->conceal.recovery_start_gain = k == 1 ? (exception ? 1.0 : 0.5) : k == 2 ? (exception ? 1.0 : 0.03) : 0.0;
  d->conceal.recovery_left = 0;
  const int32_t written = std::clamp(rc, 0, frame);
  if (k >= 5) zero(0, written);
  zero(written, frame);
  d->last_result = DecResult::kOk;
  return frame;
}

int usac_conceal_frame_stereo(UsacDecoder* d, int32_t* left, int32_t* right, int32_t capacity) {
  if (d == nullptr) return kUsacNoFrame;
  if (left == nullptr || right == nullptr) {
    d->last_result = DecResult::kNoData;
    return kUsacNoFrame;
  }
  d->right_out = right;
  const int rc = usac_conceal_frame(d, left, capacity);
  d->right_out = nullptr;
  return rc;
}
