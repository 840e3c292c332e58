/*
 * Parses the frequency-domain part of a USAC frame bit by bit into plain records, without
 * computing any spectrum. usac_read_fd_channel_stream does the main work for one channel, and the
 * mono, single and pair readers differ in which header values they hand it through UsacFdCommon
 * and which it must read itself. The pair reader first takes the stereo header, including shared
 * window info, M/S flags or prediction indices, then runs the channel parser twice. All readers
 * advance one shared bit position, so the order of the reads is the syntax itself. Each channel
 * brings its own arithmetic context.
 */
#include "codec/usac/usac_fd_stream.h"

#include <algorithm>
#include <cstring>

#include "codec/aac/aac_syntax.h"
#include "codec/usac/usac_lpd_api.h"
#include "codec/usac/usac_tables.h"

namespace {

int32_t rd(BitReader* r, int32_t n) { return static_cast<int32_t>(bitreader_read(r, n)); }

// The argument is 64 bits wide so that predictor minus delta cannot overflow before it is clamped:
// 65536 - (-60) = 65596 comes back as 65536.
int32_t saturate_alpha(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, -kUsacAlphaLimit, kUsacAlphaLimit));
}

}  // namespace

DecResult usac_read_ics_info(BitReader* reader, UsacIcsInfo* ics) {
  if (reader == nullptr || ics == nullptr) return DecResult::kArgument;
  std::memset(ics, 0, sizeof(*ics));
  ics->window_sequence = rd(reader, 2);
  ics->window_shape = rd(reader, 1);
  if (ics->window_sequence == kUsacEightShort) {
    ics->max_sfb = rd(reader, 4);
    ics->scale_factor_grouping = rd(reader, 7);
    ics->num_windows = 8;
    // Bit 6 belongs to window 1: a set bit keeps the window in the current group.
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    // Grouping bits 1011011 give group lengths 2, 3, 3: window 0 opens the first group, and each 0
    // bit opens another. Seven zeros make eight groups, exactly what window_group_length holds,
    // and the lengths add up to 8 windows.
    for (int32_t i = 6; i >= 0; --i) {
      if ((ics->scale_factor_grouping >> i) & 1) {
        ++ics->window_group_length[ics->num_window_groups - 1];
      } else {
        ++ics->num_window_groups;
        ics->window_group_length[ics->num_window_groups - 1] = 1;
      }
    }
  } else {
    ics->max_sfb = rd(reader, 6);
    ics->num_windows = 1;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
  }
  return DecResult::kOk;
}

DecResult usac_read_tns_data(BitReader* reader, const UsacIcsInfo* ics, int32_t num_swb, UsacTnsData* tns) {
  if (reader == nullptr || ics == nullptr || tns == nullptr) return DecResult::kFdTns;
  std::memset(tns, 0, sizeof(*tns));
  const bool is_short = ics->window_sequence == kUsacEightShort;
  const int32_t windows = std::clamp(ics->num_windows, 1, kUsacMaxWindows);
  for (int32_t w = 0; w < windows; ++w) {
    UsacTnsWindow* tw = &tns->window[w];
    const int32_t n_filt = rd(reader, is_short ? 1 : 2);
    if (n_filt > kUsacTnsMaxFilters) return DecResult::kFdTns;
    tw->n_filt = n_filt;
    // One resolution bit serves all filters of the window, and it is absent from the stream when
    // the window has none.
    const int32_t coef_res = n_filt > 0 ? rd(reader, 1) : 0;
    // Filters are stacked from the highest band downwards, each ending where the one before it
    // started. With num_swb 40 and lengths 10 and 50, the first covers bands 30 to 40 and the
    // second 0 to 30, because a length is cut to the bands that remain.
    int32_t top = std::max(num_swb, 0);
    for (int32_t f = 0; f < n_filt; ++f) {
      UsacTnsFilter* flt = &tw->filt[f];
      const int32_t length = rd(reader, is_short ? 4 : 6);
      flt->end_band = top;
      flt->start_band = top - std::min(top, length);
      top = flt->start_band;
      flt->order = rd(reader, is_short ? 3 : 4);
      if (flt->order > kUsacTnsMaxOrder) return DecResult::kFdTns;
      // A filter of order 0 still uses up its bands but has no direction, compress or coefficient
      // bits, so it keeps these defaults.
      flt->direction = 1;
      flt->resolution = coef_res + 3;
      if (flt->order > 0) {
        flt->direction = rd(reader, 1) != 0 ? -1 : 1;
        const int32_t compress = rd(reader, 1);
        // compress drops one bit from each coefficient, giving widths of 2 to 4 bits. The stored
        // resolution stays at coef_res + 3, whatever width was read.
        const int32_t width = coef_res + 3 - compress;
        if (width <= 0) return DecResult::kFdTns;
        for (int32_t i = 0; i < flt->order; ++i) {
          int32_t c = rd(reader, width);
          // Sign extension from `width` bits: with width 3, the value 5 (101) has its top bit set
          // and becomes 5 - 8 = -3.
          if (c & (1 << (width - 1))) c -= 1 << width;
          flt->coef[i] = c;
        }
      }
    }
  }
  return DecResult::kOk;
}

DecResult usac_read_fd_channel_stream(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                                      int32_t noise_filling, int32_t max_sfb_override, const UsacFdCommon* common,
                                      UsacFdChannelStream* cs) {
  if (reader == nullptr || ctx == nullptr || common == nullptr || cs == nullptr) return DecResult::kArgument;
  std::memset(cs, 0, sizeof(*cs));
  // Zero is a valid gain index, so the cleared record needs -1 to mark that no FAC gain was read.
  cs->fac_gain_index = -1;
  if (common->from_pair != 0) {
    // Inside a pair the core mode has already been settled, so no bits are read here, and an
    // unknown flag (-1) counts as 0.
    cs->independency_flag = std::max(common->independency_flag, 0);
    cs->core_mode = 0;
    cs->tns_data_present = std::max(common->tns_data_present, 0);
  } else {
    cs->independency_flag = common->independency_flag >= 0 ? common->independency_flag : rd(reader, 1);
    cs->core_mode = rd(reader, 1);
    // kOk is also returned for an LPD channel, with the rest of the record left zero. Callers have
    // to look at core_mode before using the spectrum fields.
    if (cs->core_mode == 1) {
      cs->end_position = bitreader_position(reader);
      return DecResult::kOk;
    }
    cs->tns_data_present = common->tns_data_present >= 0 ? common->tns_data_present : rd(reader, 1);
  }

  cs->global_gain = rd(reader, 8);
  if (noise_filling != 0) {
    cs->noise_level = rd(reader, 3);
    cs->noise_offset = rd(reader, 5);
  }
  if (common->ics != nullptr) {
    // A copy, so that the max_sfb overrides below change this channel only and leave the shared
    // info intact for the other one.
    cs->ics = *common->ics;
  } else {
    usac_read_ics_info(reader, &cs->ics);
  }
  if (common->max_sfb_override >= 0) cs->ics.max_sfb = common->max_sfb_override;
  // The function argument wins over the override in `common`. Both are applied before the band
  // check, so a replaced max_sfb is held to num_swb as well.
  if (max_sfb_override >= 0) cs->ics.max_sfb = max_sfb_override;
  const bool is_short = cs->ics.window_sequence == kUsacEightShort;
  // A shared ics_info comes from our own reader, but check the layout anyway: it sizes the loops.
  if (cs->ics.num_window_groups < 1 || cs->ics.num_window_groups > kUsacMaxGroups ||
      cs->ics.num_windows < 1 || cs->ics.num_windows > kUsacMaxWindows) {
    return DecResult::kArgument;
  }

  int32_t num_swb = 0;
  const int32_t* swb = usac_swb_offsets(core_rate, core_length, is_short ? 1 : 0, &num_swb, nullptr);
  if (swb == nullptr || num_swb <= 0) return DecResult::kFdBands;
  if (cs->ics.max_sfb < 0 || cs->ics.max_sfb > num_swb) return DecResult::kFdBands;
  cs->num_swb = num_swb;
  cs->coded_lines = swb[cs->ics.max_sfb];
  const int32_t count = cs->ics.max_sfb * cs->ics.num_window_groups;
  if (count > kUsacMaxScaleFactors) return DecResult::kArgument;
  cs->scale_factor_count = count;

  // scale_factor_data(): the first factor is global_gain itself, every other one a difference.
  int32_t sf = cs->global_gain;
  // The running sum carries on across group borders. With global_gain 120 and differences -2 and
  // 3, the factors are 120, 118, 121, and the first band of the next group continues from the last
  // band of this one.
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) sf += aac_huff_scalefactor(reader);
    cs->scale_factor[i] = sf;
  }

  if (cs->tns_data_present != 0 && usac_read_tns_data(reader, &cs->ics, num_swb, &cs->tns) != DecResult::kOk) {
    return DecResult::kFdTns;
  }

  // An independent frame implies a reset and carries no bit for it. Otherwise the bit decides
  // whether decoding continues from what ctx already holds, so the caller must keep ctx per
  // channel between frames.
  const int32_t reset = cs->independency_flag != 0 ? 1 : rd(reader, 1);
  const int32_t n = 2 * usac_window_lines(cs->ics.window_sequence, core_length);
  for (int32_t w = 0; w < cs->ics.num_windows; ++w) {
    int32_t got = 0;
    // Only the first window can reset the context; later short windows continue from the one
    // before. Window w is stored at 2048 * w even when it is short.
    if (usac_arith_decode_spectrum(ctx, reader, n, cs->coded_lines, (reset != 0 && w == 0) ? 1 : 0,
                                   &cs->quant[w * kUsacWindowStride], &got) != DecResult::kOk) {
      return DecResult::kFdSpectrum;
    }
    cs->tuples[w] = got;
  }

  cs->fac_data_present = rd(reader, 1);
  if (cs->fac_data_present != 0) {
    // A core length of 1024 gives 128 FAC samples for long windows and 64 for short ones.
    const int32_t fac_length = is_short ? core_length / 16 : core_length / 8;
    // A length the arrays cannot hold is skipped rather than stored, which keeps the reader in
    // step for what follows. fac_data_present then stays 1 while fac_length is 0, so test the
    // length before using the samples.
    if (fac_length <= 0 || fac_length > kUsacFacMaxValues) {
      cs->fac_gain_index = rd(reader, 7);
      // One AVQ block of mode 1 per 8 FAC samples.
      if (lpd_avq_skip(reader, 1, fac_length / 8) != DecResult::kOk) return DecResult::kLpdFac;
      cs->fac_length = 0;
    } else {
      if (lpd_read_fd_fac_data(reader, 1, fac_length, cs->fac_lattice, cs->fac_normalised, &cs->fac_exponent,
                               &cs->fac_gain_index) != DecResult::kOk) {
        return DecResult::kLpdFac;
      }
      cs->fac_length = fac_length;
    }
  }
  cs->end_position = bitreader_position(reader);
  return DecResult::kOk;
}

DecResult usac_read_sce_mono(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                             int32_t noise_filling, UsacFdChannelStream* cs) {
  // Nothing is known beforehand: the -1 entries make the channel parser read the independency
  // flag, core mode and TNS flag from the stream, in that order.
  const UsacFdCommon common{-1, 0, -1, -1, nullptr};
  return usac_read_fd_channel_stream(reader, ctx, core_rate, core_length, noise_filling, -1, &common, cs);
}

DecResult usac_read_fd_single(BitReader* reader, UsacArithContext* ctx, int32_t core_rate, int32_t core_length,
                              int32_t noise_filling, int32_t independency_flag, UsacFdChannelStream* cs) {
  if (reader == nullptr) return DecResult::kArgument;
  // This bit comes ahead of the channel stream, so it is read here and passed on; from_pair then
  // keeps the parser from expecting a core mode bit. With no shared info, the channel reads its
  // own ics_info.
  const int32_t tns_present = rd(reader, 1);
  const UsacFdCommon common{independency_flag, 1, -1, tns_present, nullptr};
  return usac_read_fd_channel_stream(reader, ctx, core_rate, core_length, noise_filling, -1, &common, cs);
}

DecResult usac_read_cplx_pred_data(BitReader* reader, UsacStereoData* sd, const UsacIcsInfo* ics,
                                   int32_t independency_flag, const UsacCplxPredState* previous, int32_t core_length) {
  if (reader == nullptr || sd == nullptr || ics == nullptr) return DecResult::kArgument;
  constexpr int32_t kSfbPerPredBand = 2;
  int32_t prev_re[kUsacMaxBands] = {};
  int32_t prev_im[kUsacMaxBands] = {};
  // Old indices serve as predictors only if the window size is unchanged. Going from 1024 lines to
  // eight windows of 128 makes the counts differ, and prediction starts from zero. `previous` is
  // only read here.
  if (previous != nullptr && previous->parser_lines == usac_window_lines(ics->window_sequence, core_length)) {
    std::memcpy(prev_re, previous->alpha_q_re, sizeof(prev_re));
    std::memcpy(prev_im, previous->alpha_q_im, sizeof(prev_im));
  }
  const int32_t groups = ics->num_window_groups > 0 ? ics->num_window_groups : 1;
  const int32_t bands = sd->max_sfb_ste;
  if (groups > kUsacMaxGroups || bands > kUsacMaxBands || bands < 0) return DecResult::kFdCplxPred;
  std::memset(sd->cplx_pred_used, 0, sizeof(sd->cplx_pred_used));
  std::memset(sd->alpha_q_re, 0, sizeof(sd->alpha_q_re));
  std::memset(sd->alpha_q_im, 0, sizeof(sd->alpha_q_im));

  sd->cplx_pred_all = rd(reader, 1);
  if (sd->cplx_pred_all != 0) {
    std::memset(sd->cplx_pred_used, 1, sizeof(sd->cplx_pred_used));
  } else {
    for (int32_t g = 0; g < groups; ++g) {
      for (int32_t b = 0; b < bands; b += kSfbPerPredBand) {
        sd->cplx_pred_used[g][b] = static_cast<uint8_t>(rd(reader, 1));
        // Flags and indices are sent once per two bands and copied to the second. With 5 bands,
        // values are read at 0, 2 and 4, and band 4 has no partner.
        if (b + 1 < bands) sd->cplx_pred_used[g][b + 1] = sd->cplx_pred_used[g][b];
      }
    }
  }
  sd->pred_dir = rd(reader, 1);
  sd->complex_coef = rd(reader, 1);
  sd->use_prev_frame = 0;
  sd->delta_code_time = 0;
  if (sd->complex_coef != 0) {
    // Independent frames carry neither bit, and the zeros set above keep them from predicting out
    // of an earlier frame.
    if (independency_flag == 0) {
      sd->use_prev_frame = rd(reader, 1);
      sd->delta_code_time = rd(reader, 1);
    }
  } else if (independency_flag == 0) {
    sd->delta_code_time = rd(reader, 1);
  }

  for (int32_t g = 0; g < groups; ++g) {
    for (int32_t b = 0; b < bands; b += kSfbPerPredBand) {
      int32_t pred_re = 0;
      int32_t pred_im = 0;
      // Across time, group 0 predicts from the previous frame's last group and later groups from
      // the group before them. Across frequency, band b - 1 holds the preceding pair's value, and
      // each group starts again from 0.
      if (sd->delta_code_time != 0) {
        pred_re = g == 0 ? prev_re[b] : sd->alpha_q_re[g - 1][b];
        pred_im = g == 0 ? prev_im[b] : sd->alpha_q_im[g - 1][b];
      } else if (b > 0) {
        pred_re = sd->alpha_q_re[g][b - 1];
        pred_im = sd->alpha_q_im[g][b - 1];
      }
      int32_t re = 0;
      int32_t im = 0;
      // Unused bands store 0, and that zero is the predictor for whatever follows. If bands 0 and
      // 1 hold 5 and bands 2 and 3 are unused, a decoded -3 at band 4 gives 0 - (-3) = 3, not 8.
      if (sd->cplx_pred_used[g][b] != 0) {
        re = saturate_alpha(int64_t{pred_re} - aac_huff_scalefactor(reader));
        if (sd->complex_coef != 0) im = saturate_alpha(int64_t{pred_im} - aac_huff_scalefactor(reader));
      }
      sd->alpha_q_re[g][b] = re;
      sd->alpha_q_im[g][b] = im;
      if (b + 1 < bands) {
        sd->alpha_q_re[g][b + 1] = re;
        sd->alpha_q_im[g][b + 1] = im;
      }
    }
  }
  return DecResult::kOk;
}

DecResult usac_read_cpe_core(BitReader* reader, UsacArithContext* ctx0, UsacArithContext* ctx1, int32_t core_rate,
                             int32_t core_length, int32_t noise_filling, int32_t independency_flag,
                             const UsacCplxPredState* previous, UsacStereoData* sd, UsacFdChannelStream* cs0,
                             UsacFdChannelStream* cs1) {
  if (reader == nullptr || ctx0 == nullptr || ctx1 == nullptr || sd == nullptr || cs0 == nullptr ||
      cs1 == nullptr) {
    return DecResult::kArgument;
  }
  std::memset(sd, 0, sizeof(*sd));
  sd->core_mode[0] = rd(reader, 1);
  sd->core_mode[1] = rd(reader, 1);
  if (sd->core_mode[0] == 1 && sd->core_mode[1] == 1) return DecResult::kFdBothLpd;
  // Both mode bits have been consumed and stored in sd by now, so the caller resumes directly
  // behind them.
  if (sd->core_mode[0] != sd->core_mode[1]) return DecResult::kFdMixedPair;

  sd->tns_active = rd(reader, 1);
  sd->common_window = rd(reader, 1);
  if (sd->common_window != 0) {
    usac_read_ics_info(reader, &sd->ics);
    const bool is_short = sd->ics.window_sequence == kUsacEightShort;
    sd->common_max_sfb = rd(reader, 1);
    sd->max_sfb1 = sd->common_max_sfb != 0 ? sd->ics.max_sfb : rd(reader, is_short ? 4 : 6);
    // The stereo tools run up to the larger of the two limits: 40 and 45 bands give 45. Both come
    // from at most 6 bits, so the result stays within the 64 bands of ms_used.
    sd->max_sfb_ste = std::max(sd->ics.max_sfb, sd->max_sfb1);
    sd->ms_mask_present = rd(reader, 2);
    if (sd->ms_mask_present == 1) {
      for (int32_t g = 0; g < sd->ics.num_window_groups; ++g) {
        for (int32_t b = 0; b < sd->max_sfb_ste; ++b) sd->ms_used[g][b] = static_cast<uint8_t>(rd(reader, 1));
      }
    } else if (sd->ms_mask_present == 2) {
      std::memset(sd->ms_used, 1, sizeof(sd->ms_used));
    } else if (sd->ms_mask_present == 3) {
      if (usac_read_cplx_pred_data(reader, sd, &sd->ics, independency_flag, previous, core_length) != DecResult::kOk) {
        return DecResult::kFdCplxPred;
      }
    }
  }

  if (sd->tns_active != 0) {
    // Shared filters need a shared window layout, so without a common window the bit is not in the
    // stream and the value is 0.
    sd->common_tns = sd->common_window != 0 ? rd(reader, 1) : 0;
    sd->tns_on_lr = rd(reader, 1);
    if (sd->common_tns != 0) {
      int32_t num_swb = 0;
      const int32_t* swb = usac_swb_offsets(core_rate, core_length, sd->ics.window_sequence == kUsacEightShort ? 1 : 0,
                                            &num_swb, nullptr);
      if (swb == nullptr || num_swb <= 0) return DecResult::kFdCommonTns;
      if (usac_read_tns_data(reader, &sd->ics, num_swb, &sd->tns) != DecResult::kOk) return DecResult::kFdCommonTns;
      // Zero stops each channel from parsing filters of its own; the shared ones are put in after
      // the channel has been read.
      sd->tns_data_present[0] = 0;
      sd->tns_data_present[1] = 0;
    } else if (rd(reader, 1) != 0) {  // tns_present_both
      sd->tns_data_present[0] = 1;
      sd->tns_data_present[1] = 1;
    } else {
      // Exactly one channel has TNS here: a 1 bit selects channel 1, a 0 bit channel 0.
      sd->tns_data_present[1] = rd(reader, 1);
      sd->tns_data_present[0] = 1 - sd->tns_data_present[1];
    }
  }

  const UsacIcsInfo* shared = sd->common_window != 0 ? &sd->ics : nullptr;
  UsacFdChannelStream* cs[2] = {cs0, cs1};
  UsacArithContext* ctx[2] = {ctx0, ctx1};
  for (int32_t ch = 0; ch < 2; ++ch) {
    int32_t override = -1;
    // Only channel 1 can differ from the shared max_sfb; channel 0 uses the value in sd->ics as it
    // is.
    if (ch == 1 && sd->common_window != 0 && sd->common_max_sfb == 0) override = sd->max_sfb1;
    const UsacFdCommon common{independency_flag, 1, override, sd->tns_data_present[ch], shared};
    const DecResult rc =
        usac_read_fd_channel_stream(reader, ctx[ch], core_rate, core_length, noise_filling, -1, &common, cs[ch]);
    if (rc != DecResult::kOk) return rc;
    // This has to follow the channel parser, which clears the whole record at its start and would
    // wipe filters set earlier.
    if (sd->common_tns != 0) {
      cs[ch]->tns_data_present = 1;
      cs[ch]->tns = sd->tns;
    }
  }
  return DecResult::kOk;
}
