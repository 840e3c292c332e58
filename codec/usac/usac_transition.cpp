// Transitions between the FD and LPD cores of one USAC channel (ISO/IEC 23003-3, 7.14 and 7.16):
// the LPD core's last output handed to the FD overlap, and around the FD synthesis the
// re-windowing after TCX, the FAC after ACELP and the bass post-filter over the switch.
#include <algorithm>
#include <cstring>

#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_postfilter.h"
#include "codec/usac/usac_decoder.h"

namespace {

constexpr double kQ14 = 1.0 / 16384.0;

int32_t q14(double v) {
  const double x = v * 16384.0;
  if (!(x > -2147483648.0)) return INT32_MIN;
  if (x >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(x);
}

// TCX overlap of N/4 followed by EIGHT_SHORT: the short window overlaps by N/8 only, so the tail
// that the TCX frame left is re-windowed from its N/4 sine slope to the N/8 one.
void rewindow_tcx_tail(UsacFdTimeState* t, int32_t n) {
  const int32_t quarter = n / 4;
  const int32_t a = n / 8;
  const int32_t g = (quarter - a) / 2;
  double rise_q[256];
  double rise_a[128];
  usac_window_half(rise_q, quarter, 0);
  usac_window_half(rise_a, a, 0);
  for (int32_t k = 0; k < quarter; ++k) {
    const int32_t pos = n / 2 - a + k;
    if (pos < 0 || pos >= 1024) continue;
    const double old_w = rise_q[quarter - 1 - k];
    double new_w = 0.0;
    if (k < g) {
      new_w = 1.0;
    } else if (k - g < a) {
      new_w = rise_a[a - 1 - (k - g)];
    }
    t->overlap[pos] = old_w < 1e-9 ? 0.0 : t->overlap[pos] * new_w / old_w;
  }
  t->previous_overlap = a;
}

// Forward aliasing cancellation after an ACELP frame: the FAC signal and the folded zero-input
// response of the last LPC filter, added to the overlap from N/2 on.
void apply_fac_after_acelp(UsacFdTimeState* t, const UsacFdChannelStream* cs, const int32_t* prev_lsf, int32_t n) {
  const int32_t len = cs->fac_length;
  if (len <= 0 || len > 256) return;
  int16_t lsp[16];
  int16_t lpc[16];
  int32_t exponent = 0;
  lpd_lsf_to_lsp(prev_lsf, lsp);
  lpd_lsp_to_lpc(lsp, lpc, &exponent);
  int32_t fac[512];
  lpd_fac_synthesis(cs->fac_normalised, len, cs->fac_exponent, cs->fac_gain_index >= 0 ? 1 : 0, 0, 0, nullptr, lpc,
                    exponent, fac);
  const int32_t half = n / 2;
  for (int32_t i = 0; i < 2 * len && half + i < 1024; ++i) t->overlap[half + i] += fac[i] * kQ14;
  if (half < len) return;
  int32_t past[256];
  int32_t zir[256];
  int32_t fold[256];
  for (int32_t i = 0; i < len; ++i) past[i] = q14(t->overlap[half - len + i]);
  LpdWorkingState* w = lpd_working_state();
  int32_t deemph = w->s->acelp.deemph_memory;
  lpd_zir_deemph(lpc, exponent, len, w->s->acelp.synth_memory, &deemph, zir);
  if (lpd_fac_fold_term(past, zir, len, fold) != len) return;
  for (int32_t i = 0; i < len && half + i < 1024; ++i) t->overlap[half + i] += fold[i] * kQ14;
}

// Bass post-filter over the first samples of the FD frame, continuing the LPD frame's filter.
void postfilter_transition(const UsacDecoder* d, int32_t channel, const UsacFdChannelStream* cs, double* out,
                           int32_t n) {
  const LpdChannelState& st = *lpd_working_state()->s;
  const int32_t p = st.postfilter_pending;
  const int32_t m = std::min(st.pitch_lag_count, kLpdMaxPitchLags);
  if (m <= 0 || p <= 0) return;
  const int32_t* lags = st.pitch_lags;
  const bool fac = d->core_flags.last_lpd_mode[channel] == 0 && cs->fac_data_present != 0 && lags[m - 1] >= 1;
  const int32_t f = fac ? (cs->fac_length + 63) / 64 : 0;
  const int32_t span = 64 * (p + f);
  if (span < 64 || span > n || n > 2048 || p + f > 32 || st.output_history_fill < 64 * p) return;
  int32_t x[2048];
  int32_t ahead[2048];
  int32_t track[32];
  for (int32_t i = 0; i < span; ++i) x[i] = q14(out[i]);
  for (int32_t i = span; i < n; ++i) ahead[i - span] = q14(out[i]);
  for (int32_t i = 0; i < p; ++i) track[i] = p + i < m ? lags[p + i] : 0;
  for (int32_t i = 0; i < f; ++i) track[p + i] = lags[m - 1];
  lpd_bass_postfilter(x, span, st.output_history + st.output_history_fill - 64 * p, 64 * p, ahead, n - span, track,
                      kLpdBpfTransitionMode, p > m ? 0 : lags[p - 1], 0);
  for (int32_t i = 0; i < span; ++i) out[i] = x[i] * kQ14;
}

}  // namespace

void usac_lpd_to_fd_handover(UsacDecoder* d, int32_t channel) {
  if (d == nullptr || channel < 0 || channel > 1) return;
  const LpdChannelState& st = *lpd_working_state()->s;
  UsacFdTimeState* t = channel == 0 ? &d->time0 : &d->time1;
  const int32_t count = std::min(d->core_length, 1024);
  for (int32_t i = 0; i < count; ++i) t->overlap[i] = st.ola[i] * kQ14;
  t->valid = 1;
  d->core_flags.last_lpd_mode[channel] = -1;
  d->core_flags.prev_was_lpd[channel] = 1;
  if (st.prev_lpd_frame != 0) {
    // Walk the frame's blocks (a TCX of 2 or 4 blocks covers them) and keep the last one's mode.
    for (int32_t k = 0; k < 4;) {
      const int32_t mode = st.prev_mod[k];
      d->core_flags.last_lpd_mode[channel] = mode;
      k += mode == 3 ? 4 : mode == 2 ? 2 : 1;
    }
    t->previous_overlap = d->core_length / 4;
  }
}

DecResult usac_fd_channel_decode(UsacDecoder* d, int32_t channel, UsacFdTimeState* t, const UsacFdChannelStream* cs,
                                 const double* spectrum, double* out) {
  if (d == nullptr || t == nullptr || cs == nullptr || channel < 0 || channel > 1) return DecResult::kArgument;
  const int32_t n = d->core_length;
  if (d->core_flags.prev_was_lpd[channel] == 0) return usac_fd_synthesis(t, cs, n, spectrum, out);
  const int32_t mode = d->core_flags.last_lpd_mode[channel];
  if (mode > 0 && cs->ics.window_sequence == kUsacEightShort && t->previous_overlap == n / 4 && n <= 1024) {
    rewindow_tcx_tail(t, n);
  }
  if (mode == 0 && cs->fac_data_present != 0 && d->have_prev_lsf[channel] != 0) {
    apply_fac_after_acelp(t, cs, d->prev_lsf[channel], n);
  }
  if (mode == 0 && n <= 2049) {
    // After ACELP the first half of the frame is the LPD output already complete in the overlap.
    double kept[1024];
    const int32_t half = std::min(n / 2, 1024);
    std::memcpy(kept, t->overlap, sizeof(double) * static_cast<size_t>(half));
    if (const DecResult rc = usac_fd_synthesis(t, cs, n, spectrum, out); rc != DecResult::kOk) return rc;
    std::memcpy(out, kept, sizeof(double) * static_cast<size_t>(half));
  } else if (const DecResult rc = usac_fd_synthesis(t, cs, n, spectrum, out); rc != DecResult::kOk) {
    return rc;
  }
  postfilter_transition(d, channel, cs, out, n);
  return DecResult::kOk;
}
