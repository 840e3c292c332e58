// LPD frame synthesis of one USAC channel (ISO/IEC 23003-3, 7.14 to 7.17): the entry after an FD
// frame, the block loop over TCX and ACELP blocks with the FAC corrections at their boundaries,
// the bass post-filter with its half-frame-delayed pitch track, the output history and the
// conversion to the frame loop's Q16 samples. The output lags the block grid by ccfl / 2: the
// overlap buffer holds the un-emitted half frame and the TCX overlaps.
#include "codec/usac/lpd_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/usac/lpd_acelp.h"
#include "codec/usac/lpd_filters.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_postfilter.h"
#include "codec/usac/lpd_tcx.h"
#include "codec/aac/dec_runtime.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_scratch.h"

namespace {

constexpr int32_t kPast = kLpdRebuildLength;  // 445
constexpr int32_t kSegments = 16;
constexpr int32_t kGapReach = 2;  // ceil((ccfl / 8) / 64) for both frame lengths

}  // namespace

// The frame synthesis' work buffers (UsacScratch::lpd_frame), made on the decoder's first LPD frame.
struct LpdFrameScratch {
  double fd_rise[kLpdHistoryLength];
  double tcx_rise[kLpdHistoryLength / 4];
  int32_t past_buf[kPast];
  int32_t acelp_out[2 * kAcelpFrame];
  int32_t unfiltered[1024];
};

namespace {

LpdFrameScratch* lpd_frame_scratch() {
  UsacScratch* s = usac_scratch();
  if (s->lpd_frame == nullptr) s->lpd_frame = static_cast<LpdFrameScratch*>(dec_alloc(sizeof(LpdFrameScratch)));
  return s->lpd_frame;
}

int32_t sat_add(int32_t a, int64_t b) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
}

void lsf_to_lpc(const int32_t* lsf, int16_t* lpc, int32_t* exponent) {
  int16_t lsp[kLpdLpcOrder] = {};  // filled below; GCC cannot see that through the inlining
  lpd_lsf_to_lsp(lsf, lsp);
  lpd_lsp_to_lpc(lsp, lpc, exponent);
}

// FD-to-LPD entry: the FD hand-over with the closing FAC into the transition buffer, and the ACELP
// excitation rebuilt from the output before the frame. True when the excitation was rebuilt.
bool fd_entry(LpdChannelState* st, const LpdChannelStream* stream, const int32_t lsf[5][16], int32_t ccfl,
              int32_t* fac_length_out) {
  const int32_t n_fd = std::clamp(st->fd_handover_length, 0, kLpdHistoryLength);
  std::memcpy(st->transition, st->fd_handover, sizeof(int32_t) * static_cast<size_t>(n_fd));
  st->transition_length = n_fd;
  const int32_t f = std::min(ccfl / 2, n_fd);
  int32_t slot = -1;
  for (int32_t i = 0; i < kLpdMaxFac && i < stream->fac_block_count; ++i)
    if (stream->fac_type[i] == 4) slot = i;
  *fac_length_out = 0;
  if (slot >= 0) {
    const int32_t len = stream->fac_length[slot];
    *fac_length_out = len;
    if (len >= 1 && len <= kLpdFacMaxLength && len <= f) {
      int16_t lpc[kLpdLpcOrder];
      int32_t e = 0;
      lsf_to_lpc(lsf[0], lpc, &e);
      int32_t fac[2 * kLpdFacMaxLength];
      lpd_fac_synthesis_head(stream->fac_normalised[slot], len, stream->fac_exponent[slot], 1, 0, 0, nullptr, lpc, e,
                             fac);
      for (int32_t i = 0; i < len; ++i) st->transition[f - len + i] = sat_add(st->transition[f - len + i], fac[i]);
    }
  }
  int32_t s[kPast];
  const int32_t fill = st->output_history_fill;
  for (int32_t j = 0; j < kPast; ++j) {
    const int32_t p = j + ccfl / 2 - kPast;
    if (p < 0) {
      if (fill + p < 0) return false;
      s[j] = st->output_history[fill + p];
    } else {
      if (p >= st->transition_length) return false;
      s[j] = st->transition[p];
    }
  }
  int16_t lpc[kLpdLpcOrder];
  int32_t e = 0;
  lsf_to_lpc(lsf[0], lpc, &e);
  lpd_preemph_analysis(s, kAcelpPastExcitation, lpc, e, st->acelp.past_excitation, st->acelp.synth_memory,
                       &st->acelp.deemph_memory);
  st->acelp.smoothed_gain_q15 = 0;
  st->acelp_valid = 1;
  return true;
}

// FD slope of the hand-over re-windowed to the TCX slope of the first LPD block.
void rewindow_handover(LpdChannelState* st, uint32_t fd_word, int32_t ccfl, int32_t b) {
  const int32_t lfd = static_cast<int32_t>((fd_word >> 8) & 0xFFFFu);
  const int32_t shape = static_cast<int32_t>((fd_word >> 24) & 1u);
  if (lfd <= ccfl / 4 || b <= 0 || lfd > kLpdHistoryLength || ccfl / 2 + lfd / 2 > kLpdHistoryLength) return;
  LpdFrameScratch* fs = lpd_frame_scratch();
  double* fd_rise = fs->fd_rise;
  double* tcx_rise = fs->tcx_rise;
  usac_window_half(fd_rise, lfd, shape);
  usac_window_half(tcx_rise, ccfl / 4, 0);
  const int32_t fd_start = ccfl / 2 - lfd / 2;
  for (int32_t i = 0; i < b; ++i) {
    double d = 0.0;
    if (i < fd_start)
      d = 1.0;
    else if (i < ccfl / 2 + lfd / 2)
      d = fd_rise[lfd - 1 - (i - fd_start)];
    double v = 0.0;
    if (i < 3 * ccfl / 8)
      v = 1.0;
    else if (i < 5 * ccfl / 8)
      v = tcx_rise[ccfl / 4 - 1 - (i - 3 * ccfl / 8)];
    if (d < 1e-9) {
      st->transition[i] = 0;
    } else {
      const double y = std::clamp(st->transition[i] * v / d, -2147483648.0, 2147483647.0);
      st->transition[i] = static_cast<int32_t>(y);
    }
  }
}

}  // namespace

int lpd_block_loop(const LpdChannelStream* stream, LpdDecodeContext* ctx, int32_t ccfl, const int32_t lsf[5][16],
                   int32_t* out, int32_t* count) {
  *count = 0;
  LpdWorkingState* w = lpd_working_state();
  LpdChannelState* st = w->s;
  const int32_t hop = ccfl & ~3;
  const int32_t ldiv = ccfl / 4;
  const int32_t g = ctx->gain_q15;
  if (st->ola_initialised == 0 || st->ola_hop != hop) lpd_ola_reset(st, hop);
  const int32_t* mod = stream->mod;

  if (stream->core_mode_last == 0) {
    std::memset(st->ola, 0, sizeof(st->ola));
    int32_t b = st->transition_length;
    if (mod[0] == 0) b = std::min(b, ccfl / 2);
    b = std::max(b, 0);
    if (mod[0] >= 1) rewindow_handover(st, w->fd_state_word, ccfl, b);
    lpd_ola_add(st, 0, st->transition, b);
  }
  if (st->ola_range_start >= 0 && mod[0] == 0 && st->last_tcx_end >= 0) {
    const int32_t from = std::max(st->last_tcx_end - hop, 0);
    const int32_t to = std::min(st->ola_range_end - hop, kLpdOlaLength);
    for (int32_t i = from; i < to; ++i) st->ola[i] = 0;
  }
  st->ola_range_start = -1;
  st->ola_range_end = 0;
  st->last_tcx_end = -1;

  int32_t prev_acelp = stream->core_mode_last == 1 ? st->last_block_acelp : 0;
  int32_t visited = 0;
  int32_t done = 0;
  LpdFrameRecord rec{};
  rec.stream = stream;
  rec.lsf = lsf;
  rec.frame_length = ldiv;
  rec.conceal = ctx->conceal;
  rec.state = &st->acelp;
  rec.state_valid = &st->acelp_valid;
  LpdFrameScratch* fs = lpd_frame_scratch();
  int32_t* past_buf = fs->past_buf;
  int32_t* acelp_out = fs->acelp_out;
  for (int32_t k = 0; k < kLpdBlocks;) {
    const int32_t m = std::clamp(mod[k], 0, 3);
    ++visited;
    if (m > 0) {
      if (lpd_tcx_synthesize(stream, ctx->tcx, lsf, k, ccfl, prev_acelp, g) == DecResult::kOk) ++done;
      prev_acelp = 0;
      k += 1 << (m - 1);
      continue;
    }
    const int32_t pk = lpd_ola_pos(st, k, ldiv);
    const int32_t* past = nullptr;
    int32_t n_hist = 0;
    if (pk >= kPast) {
      past = st->ola + pk - kPast;
    } else if (pk >= 0) {
      n_hist = kPast - pk;
      if (st->output_history_fill >= n_hist) {
        std::memcpy(past_buf, st->output_history + st->output_history_fill - n_hist,
                    sizeof(int32_t) * static_cast<size_t>(n_hist));
        std::memcpy(past_buf + n_hist, st->ola, sizeof(int32_t) * static_cast<size_t>(pk));
        past = past_buf;
      }
    }
    if (prev_acelp == 0 && pk >= 0) {
      int32_t slot = -1;
      for (int32_t i = 0; i < kLpdMaxFac && i < stream->fac_block_count; ++i)
        if (stream->fac_position[i] == k && stream->fac_type[i] != 4) slot = i;
      const int32_t len = slot >= 0 ? stream->fac_length[slot] : 0;
      if (len >= 1 && len <= kLpdFacMaxLength && len <= pk) {
        int16_t lpc[kLpdLpcOrder];
        int32_t e = 0;
        lsf_to_lpc(lsf[k], lpc, &e);
        int32_t fac[2 * kLpdFacMaxLength];
        lpd_fac_synthesis_head(stream->fac_normalised[slot], len,
                               stream->fac_exponent[slot] + st->last_tcx_gain_exponent, 0, st->last_tcx_mode,
                               st->last_tcx_gain, st->lf_gains_valid != 0 ? st->lf_gains : nullptr, lpc, e, fac);
        lpd_ola_add_gain(st, pk - len, fac, len, g);
      }
      if (past == past_buf) std::memcpy(past_buf + n_hist, st->ola, sizeof(int32_t) * static_cast<size_t>(pk));
    }
    // The first ACELP block after TCX rebuilds its excitation from the output before it; after an
    // FD frame the entry has rebuilt it already, unless TCX blocks came in between.
    const bool rebuilt = ctx->excitation_rebuilt != 0 && k == 0;
    rec.transition = prev_acelp == 0 && past != nullptr && !rebuilt ? 1 : 0;
    rec.transition_index = k;
    rec.past_output = past;
    if (pk >= 0 && acelp_decode_frame(&rec, k, acelp_out) == DecResult::kOk) {
      lpd_ola_add_gain(st, pk, acelp_out, ldiv, g);
      ++done;
      ctx->pitch_block[k] = rec.acelp_frame;  // parse-order slot of this block
    }
    prev_acelp = 1;
    ++k;
  }
  st->last_block_acelp = prev_acelp;
  std::memcpy(st->saved_lsf, lsf[3], sizeof(st->saved_lsf));
  st->saved_lsf_valid = 1;
  std::memcpy(st->prev_mod, mod, sizeof(st->prev_mod));
  st->prev_lpd_frame = 1;

  lpd_ola_read(st, out);
  const int32_t n = hop > 2047 ? kLpdLookAhead : hop / 2;
  std::memcpy(st->look_ahead, st->ola + hop, sizeof(int32_t) * static_cast<size_t>(n));
  st->look_ahead_count = n;
  lpd_ola_advance(st);
  *count = done == visited ? hop : 0;
  return done;
}

namespace {

// Pitch track of the frame (one lag per 64-sample segment, gap-filled), its half-frame delayed
// copy and the edge lags; saves the track and filters the halves of `x` whose frame asked for the
// filter: the first half holds blocks of the previous frame, the second half this frame's.
void postfilter_frame(LpdChannelState* st, const LpdChannelStream* stream, const LpdDecodeContext& ctx,
                      int32_t ccfl, int32_t fac4_length, int32_t* x, bool first_half, bool second_half) {
  const int32_t n = std::min(ccfl / 64, kSegments);
  const int32_t m_half = ccfl / 128;
  const int32_t per_block = ccfl / 256;
  int32_t p[kSegments] = {};
  for (int32_t k = 0; k < kLpdBlocks; ++k) {
    const int32_t slot = ctx.pitch_block[k];
    if (stream->mod[k] != 0 || slot < 1 || slot > kLpdMaxAcelpBlocks) continue;
    for (int32_t j = 0; j < per_block && j < kLpdMaxSubframes; ++j) {
      const LpdAcelpSubframe& sf = stream->acelp[slot][j];
      const int32_t seg = per_block * k + j;
      if (seg < n) p[seg] = sf.fraction == 3 ? sf.t0 + 1 : sf.t0;
    }
  }
  int32_t raw[kSegments];
  std::memcpy(raw, p, sizeof(raw));
  for (int32_t i = 0; i < n; ++i) {
    if (raw[i] != 0) continue;
    int32_t before = i - 1;
    while (before >= 0 && raw[before] == 0) --before;
    int32_t after = i + 1;
    while (after < kSegments && raw[after] == 0) ++after;
    if (before >= 0 && i - before <= kGapReach)
      p[i] = raw[before];
    else if (after < kSegments && after - i <= kGapReach)
      p[i] = raw[after];
  }
  const bool valid = st->bpf_history_valid != 0;
  int32_t q[kSegments] = {};
  for (int32_t i = 0; i < n; ++i) {
    if (i < m_half)
      q[i] = valid && i + m_half < kSegments ? st->bpf_pitch[i + m_half] : 0;
    else
      q[i] = p[i - m_half];
  }
  const int32_t* mod = stream->mod;
  if (valid && stream->core_mode_last == 1 && n >= 1) {
    const int32_t last = st->bpf_pitch[n - 1];
    if (mod[0] == 0 && p[0] > 0 && last == 0) {
      for (int32_t i = m_half - 1, c = 0; i >= 0 && c < kGapReach && q[i] == 0; --i, ++c) q[i] = p[0];
    } else if (mod[0] != 0 && last > 0) {
      for (int32_t i = m_half, c = 0; i < n && c < kGapReach && q[i] == 0; ++i, ++c) q[i] = last;
    }
  }
  if (stream->core_mode_last == 0) {
    const int32_t fac_segments = (std::max(fac4_length, 0) + 63) / 64;
    for (int32_t i = 0; i < m_half; ++i)
      q[i] = mod[0] == 0 && p[0] >= 1 && i >= m_half - fac_segments ? p[0] : 0;
  }
  int32_t before = valid && m_half >= 1 ? st->bpf_pitch[m_half - 1] : 0;
  int32_t after = m_half < n ? p[m_half] : 0;
  std::memcpy(st->bpf_pitch, p, sizeof(st->bpf_pitch));
  st->bpf_history_valid = 1;
  if (!first_half) {
    before = 0;
    std::fill(q, q + m_half, 0);
  }
  if (!second_half) {
    after = 0;
    std::fill(q + m_half, q + n, 0);
  }
  if (!first_half && !second_half) return;
  const int32_t half = ccfl / 2;
  const int32_t* past = nullptr;
  if (stream->core_mode_last == 1 && st->output_history_fill >= half) past = st->output_history + st->output_history_fill - half;
  lpd_bass_postfilter(x, ccfl, past, past != nullptr ? half : 0, st->look_ahead, st->look_ahead_count, q,
                      mod[3] != 0 ? ccfl / 8 : 0, before, after);
  if (!second_half) return;
  st->postfilter_pending = m_half;
  std::memcpy(st->pitch_lags, p, sizeof(int32_t) * static_cast<size_t>(n));
  st->pitch_lag_count = n;
}

// Appends the frame to the output history, keeping the newest samples when it is full.
void history_append(LpdChannelState* st, const int32_t* x, int32_t n) {
  n = std::clamp(n, 0, kLpdHistoryLength);
  int32_t fill = std::clamp(st->output_history_fill, 0, kLpdHistoryLength);
  if (fill + n > kLpdHistoryLength) {
    const int32_t keep = std::min(n, fill);
    std::memmove(st->output_history, st->output_history + fill - keep, sizeof(int32_t) * static_cast<size_t>(keep));
    fill = keep;
  }
  const int32_t room = std::min(n, kLpdHistoryLength - fill);
  std::memcpy(st->output_history + fill, x, sizeof(int32_t) * static_cast<size_t>(room));
  st->output_history_fill = fill + room;
}

}  // namespace

int lpd_decode_frame(const LpdChannelStream* stream, const int32_t lsf[5][16], int32_t ccfl, uint32_t* seed,
                     int32_t* out, int32_t* count, LpdConcealRecord* conceal) {
  if (count != nullptr) *count = 0;
  if (stream == nullptr || lsf == nullptr || seed == nullptr || out == nullptr || count == nullptr) return 0;
  if (ccfl < 256 || ccfl > 1024 || ccfl % 64 != 0) return 0;
  LpdChannelState* st = lpd_working_state()->s;
  LpdDecodeContext ctx{};
  ctx.conceal = conceal;
  ctx.gain_q15 = conceal != nullptr ? conceal->gain_q15 : 32768;
  int32_t fac4 = 0;
  if (stream->core_mode_last == 0) ctx.excitation_rebuilt = fd_entry(st, stream, lsf, ccfl, &fac4) ? 1 : 0;
  lpd_tcx_prepare(stream, lsf, ccfl, seed, ctx.tcx);
  std::memset(out, 0, sizeof(int32_t) * static_cast<size_t>(ccfl));
  const int blocks = lpd_block_loop(stream, &ctx, ccfl, lsf, out, count);
  const bool complete = *count > 0;
  int32_t* unfiltered = lpd_frame_scratch()->unfiltered;
  st->postfilter_pending = 0;
  st->pitch_lag_count = 0;
  const int32_t* history_src = out;
  // The output lags the blocks by half a frame, so a frame's bpf_control_info switches the filter
  // for its own blocks: the second half of this output and the first half of the next, as the
  // pitch track is delayed. The track is kept from every complete frame. After an FD frame the
  // first half (the hand-over and its FAC) follows this frame's flag.
  const bool on = stream->bpf_control_info == 1;
  const bool on_before = stream->core_mode_last == 1 ? st->bpf_previous_on != 0 : on;
  if (complete) {
    if (on || on_before) {
      std::memcpy(unfiltered, out, sizeof(int32_t) * static_cast<size_t>(ccfl));
      history_src = unfiltered;
    }
    postfilter_frame(st, stream, ctx, ccfl, fac4, out, on_before, on);
  }
  st->bpf_previous_on = complete && on ? 1 : 0;
  if (!complete) st->prev_frame_incomplete = 1;
  history_append(st, history_src, ccfl);
  for (int32_t i = 0; i < ccfl; ++i) {
    const int32_t x = out[i];
    out[i] = x >= (1 << 29) ? INT32_MAX : x < -(1 << 29) ? INT32_MIN : x * 4;
  }
  return blocks;
}
