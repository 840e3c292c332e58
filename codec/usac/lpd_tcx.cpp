// TCX decoding of the LPD core: spectral preparation and block synthesis.
#include "codec/usac/lpd_tcx.h"

#include <algorithm>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/usac/lpd_fxp_transform.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx_tools.h"
#include "codec/usac/usac_fd_stream.h"
#include "codec/usac/usac_lpd_api.h"
#include "codec/usac/usac_scratch.h"
#include "common/SimdClones.h"

// The decoder's work buffers of the TCX decoding (UsacScratch::lpd_tcx_block).
struct LpdTcxBlockScratch {
  double lines[kLpdTcxMaxLines];                // noise-filled spectrum of the block being prepared
  int32_t shaped[kLpdBlocks][kLpdTcxMaxLines];  // prepared spectra by block
  int32_t lf_gains[kLpdBlocks][kLpdLfGains];
  int32_t lpc_spectrum[kLpdLpcFilters][2 * 2 * 64];  // odd-DFT spectra of LPC0..LPC4 of the frame
  int32_t lpc_exponent[kLpdLpcFilters];
  int32_t time[kLpdTcxMaxLines];                // inverse transform of one block
  int32_t windowed[2 * kLpdTcxMaxLines];        // unfolded and windowed block
  int32_t fac[2 * kLpdFacMaxValues];
  int32_t past[kLpdFacMaxValues];
  int32_t zir[kLpdFacMaxValues];
  int32_t fold[kLpdFacMaxValues];
};

namespace {

LpdTcxBlockScratch* TcxBlockScratchArea() {
  UsacScratch* s = usac_scratch();
  if (s->lpd_tcx_block == nullptr) {
    s->lpd_tcx_block = static_cast<LpdTcxBlockScratch*>(dec_alloc(sizeof(LpdTcxBlockScratch)));
  }
  return s->lpd_tcx_block;
}

// Blocks a TCX of mode m covers.
int32_t Span(int32_t m) { return m == 3 ? 4 : m == 2 ? 2 : 1; }

// -x saturated: the one value without a negation maps to the largest.
inline int32_t Neg(int32_t x) { return x == INT32_MIN ? INT32_MAX : -x; }

// x * w / 2^15 rounded down (64-bit product).
inline int32_t Window(int32_t x, int32_t w) { return static_cast<int32_t>((int64_t{x} * w) >> 15); }

}  // namespace

int32_t lpd_tcx_length(int32_t m, int32_t a) {
  if (a <= 0 || a % 16 != 0 || m < 1 || m > 3) return 0;
  return m == 1 ? a / 4 : m == 2 ? a / 2 : a;
}

int32_t lpd_tcx_window_layout(int32_t m, int32_t a, int32_t short_left, int32_t* z, int32_t* l, int32_t* c,
                              int32_t* r) {
  const int32_t lg = lpd_tcx_length(m, a);
  if (lg == 0) return 0;
  // The slopes are a/4 long; the flat part fills the block between them.
  int32_t zz = (lg - a / 4) / 2;
  int32_t ll = a / 4;
  int32_t cc = lg - a / 4;
  if (short_left != 0) {
    zz += a / 16;
    cc += a / 16;
    ll = a / 8;
  }
  if (z != nullptr) *z = zz;
  if (l != nullptr) *l = ll;
  if (c != nullptr) *c = cc;
  if (r != nullptr) *r = a / 4;
  return lg;
}

MIVO_AVX2_CLONES int32_t lpd_tcx_unfold_window(const int32_t* x, int32_t m, int32_t a, int32_t shape,
                                               int32_t short_left, int32_t* y) {
  int32_t z = 0, l = 0, c = 0, r = 0;
  const int32_t lg = lpd_tcx_window_layout(m, a, short_left, &z, &l, &c, &r);
  if (x == nullptr || y == nullptr || lg == 0 || 2 * lg > 2 * kLpdTcxMaxLines || l < 2 || l > 1024 || r < 2 ||
      r > 1024) {
    return 0;
  }
  // Time-domain aliasing of the inverse MDCT from the DCT-IV output (ISO/IEC 23003-3 TCX).
  const int32_t h = lg / 2;
  for (int32_t i = 0; i < h; ++i) {
    y[i] = x[h + i];
    y[h + i] = Neg(x[lg - 1 - i]);
    y[lg + i] = Neg(x[h - 1 - i]);
    y[lg + h + i] = Neg(x[i]);
  }
  const int16_t* rise = lpd_window_q15_cached(l, shape);
  std::fill(y, y + z, 0);
  for (int32_t i = 0; i < l; ++i) y[z + i] = Window(y[z + i], rise[i]);
  const int16_t* fall = lpd_window_q15_cached(r, shape);  // after `rise` is used: the cache may reuse its slot
  int32_t* down = y + z + l + c;
  for (int32_t i = 0; i < r; ++i) down[i] = Window(down[i], fall[r - 1 - i]);
  std::fill(down + r, y + 2 * lg, 0);
  return 2 * lg;
}

int lpd_tcx_prepare(const LpdChannelStream* stream, const int32_t lsf[5][16], int32_t ccfl, uint32_t* seed,
                    LpdTcxBlock blocks[4]) {
  if (blocks == nullptr) return 0;
  std::memset(blocks, 0, sizeof(LpdTcxBlock) * kLpdBlocks);
  if (stream == nullptr || lsf == nullptr || seed == nullptr) return 0;
  LpdTcxBlockScratch* s = TcxBlockScratchArea();
  LpdChannelState* st = lpd_working_state()->s;
  const int32_t bands = ccfl / 16;
  // Neighbouring blocks share an LPC set (the end of one is the start of the next): each set's
  // spectrum is computed once per frame.
  int32_t have[5] = {};
  const auto lpc_spectrum = [&](int32_t j) -> const int32_t* {
    if (have[j] == 0) {
      double lpc[16];
      int16_t fixed[16];
      int32_t exponent = 0;
      lpd_lsf_to_lpc_double(lsf[j], lpc);
      lpd_lpc_to_fixed(lpc, fixed, &exponent);
      have[j] = lpd_fdns_lpc_spectrum(fixed, exponent, bands, s->lpc_spectrum[j], &s->lpc_exponent[j]) == DecResult::kOk
                    ? 1
                    : -1;
    }
    return have[j] > 0 ? s->lpc_spectrum[j] : nullptr;
  };
  int prepared = 0;
  for (int32_t k = 0; k < kLpdBlocks; ++k) {
    const int32_t lg = stream->tcx_lg[k];
    const int32_t m = stream->mod[k];
    if (lg <= 0 || lg > kLpdTcxMaxLines || m < 1 || m > 3) continue;
    for (int32_t i = 0; i < lg; ++i) s->lines[i] = stream->tcx_spectrum[k][i];
    lpd_tcx_noise_fill(seed, stream->tcx_noise_factor[k], lg, s->lines);
    const int32_t j0 = k, j1 = std::min(k + Span(m), 4);
    const int32_t* start = lpc_spectrum(j0);
    const int32_t* end = lpc_spectrum(j1);
    if (start == nullptr || end == nullptr) continue;
    LpdTcxBlock& b = blocks[k];
    int32_t gain_exponent = 0;
    if (lpd_tcx_fdns_spectra(s->lines, lg, bands, start, s->lpc_exponent[j0], end, s->lpc_exponent[j1],
                             stream->tcx_global_gain[k], s->shaped[k], &b.exponent, &b.gain, &gain_exponent,
                             s->lf_gains[k]) != DecResult::kOk) {
      b = LpdTcxBlock{};
      continue;
    }
    b.lg = lg;
    b.spectrum = s->shaped[k];
    b.lf_gains = s->lf_gains[k];
    b.lf_gains_valid = 1;
    st->tcx_gain_exponent[k] = gain_exponent;
    ++prepared;
  }
  return prepared;
}

DecResult lpd_tcx_synthesize(const LpdChannelStream* stream, const LpdTcxBlock blocks[4], const int32_t lsf[5][16],
                             int32_t k, int32_t ccfl, int32_t prev_acelp, int32_t gain_q15) {
  if (stream == nullptr || blocks == nullptr || lsf == nullptr || k < 0 || k >= kLpdBlocks)
    return DecResult::kLpdArgument;
  const int32_t m = stream->mod[k];
  const int32_t lg = lpd_tcx_length(m, ccfl);
  const LpdTcxBlock& b = blocks[k];
  if (lg == 0 || b.lg != lg || b.spectrum == nullptr) return DecResult::kLpdTcxBlock;
  LpdWorkingState* w = lpd_working_state();
  LpdChannelState* st = w->s;
  LpdTcxBlockScratch* s = TcxBlockScratchArea();

  lpd_tcx_dct4(b.spectrum, lg, b.exponent, lpd_tcx_dct4_exponent(lg), b.gain, s->time);
  const int32_t short_left =
      k == 0 && stream->core_mode_last == 0 && (w->fd_state_word & 0xFFu) == kUsacEightShort ? 1 : 0;
  if (lpd_tcx_unfold_window(s->time, m, ccfl, 0, short_left, s->windowed) != 2 * lg) return DecResult::kLpdTcxBlock;
  int32_t z = 0, l = 0, c = 0, r = 0;
  lpd_tcx_window_layout(m, ccfl, short_left, &z, &l, &c, &r);

  // Written length: to the end of the falling slope, or only up to an ACELP block that follows
  // within the frame (its FAC supplies the rest).
  const int32_t next = k + Span(m);
  const int32_t written = next < kLpdBlocks && stream->mod[next] == 0 ? lg + l / 2 : l + c + r;
  const int32_t l_div = ccfl / 4;
  const int32_t p = lpd_ola_pos_centered(st, k, l_div) + (short_left != 0 ? ccfl / 16 : 0);
  // After ACELP the first ccfl/8 samples of the slope belong to the ACELP-to-TCX FAC.
  const int32_t skip = prev_acelp != 0 ? ccfl / 8 : 0;
  lpd_ola_add_gain(st, p + skip, s->windowed + lg / 2 - l / 2 + skip, written - skip, gain_q15);

  const int32_t h = st->ola_hop;
  if (p + written > h) {
    const int32_t from = std::max(h, p);
    st->ola_range_start = st->ola_range_start < 0 ? from : std::min(st->ola_range_start, from);
    if (p + written > st->ola_range_end) {
      st->ola_range_end = p + written;
      st->last_tcx_end = p + l / 2 + lg;
    }
  }

  st->last_tcx_mode = m;
  st->last_tcx_gain = b.gain;
  st->last_tcx_gain_exponent = st->tcx_gain_exponent[k];
  st->lf_gains_valid = b.lf_gains != nullptr && b.lf_gains_valid != 0 ? 1 : 0;
  if (st->lf_gains_valid != 0) std::memcpy(st->lf_gains, b.lf_gains, sizeof(st->lf_gains));

  if (prev_acelp != 0) {
    // ACELP-to-TCX FAC: the last matching slot among the first five.
    int32_t slot = -1;
    for (int32_t i = 0; i < std::min(stream->fac_block_count, kLpdMaxFac); ++i) {
      if (stream->fac_position[i] == k && stream->fac_type[i] != 4) slot = i;
    }
    const int32_t n = slot >= 0 ? stream->fac_length[slot] : 0;
    if (n >= 1 && n <= kLpdFacMaxValues) {
      int16_t lsp[16];
      int16_t lpc[16];
      int32_t lpc_exponent = 0;
      lpd_lsf_to_lsp(lsf[k], lsp);
      lpd_lsp_to_lpc(lsp, lpc, &lpc_exponent);
      lpd_fac_synthesis(stream->fac_normalised[slot], n, stream->fac_exponent[slot] + st->tcx_gain_exponent[k], 0,
                        m, b.gain, b.lf_gains_valid != 0 ? b.lf_gains : nullptr, lpc, lpc_exponent, s->fac);
      // All 2n samples: the FAC signal and the ringing of the weighted synthesis filter after it,
      // which runs on into the TCX block (as after ACELP into an FD frame). Without the ringing
      // the first samples past the FAC carry an error of the order of the FAC itself.
      const int32_t q = lpd_ola_pos(st, k, l_div);
      lpd_ola_add_gain(st, q, s->fac, 2 * n, gain_q15);
      if (q >= n) {
        int32_t deemph = st->acelp.deemph_memory;
        lpd_zir_deemph(lpc, lpc_exponent, n, st->acelp.synth_memory, &deemph, s->zir);
        std::memcpy(s->past, st->ola + q - n, sizeof(int32_t) * static_cast<size_t>(n));
        if (lpd_fac_fold_term(s->past, s->zir, n, s->fold) == n) lpd_ola_add_gain(st, q, s->fold, n, gain_q15);
      }
    }
  }
  return DecResult::kOk;
}
