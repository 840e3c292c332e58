// MPEG Surround 2-1-2 upmix engine in the hybrid domain (ISO/IEC 23003-3, 7.11 with the OTT
// upmix of ISO/IEC 23003-1): parameter update per frame, matrix and phase interpolation per slot.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "codec/usac/mps212_bands.h"
#include "codec/usac/mps212_matrix.h"
#include "codec/usac/mps212_upmix.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;
using mivo::math::kTwoPi;

// fmod keeps the sign of x, hence the added turn: -pi/2 becomes 3 pi/2.
double Wrap(double x) {
  double y = std::fmod(x, kTwoPi);
  if (y < 0.0) y += kTwoPi;
  return y;
}

// Blend of two phases along the shorter way round (the result is not reduced).
double Blend(double r, double x, double w) {
  // Expects both phases within one turn. For r = 0.1, x = 6.2 and w = 0.5 the middle branch gives
  // 6.29, which is 0.008 after wrapping, not the 3.15 of a plain average.
  if (std::abs(x - r) <= kPi) return (1.0 - w) * r + w * x;
  if (x - r > kPi) return (1.0 - w) * (r + kTwoPi) + w * x;
  return (1.0 - w) * r + w * (x + kTwoPi);
}

int BandsInUse(const UpmixEngine* e) { return std::clamp(e->band_count, 0, kUpmixMaxBands); }

// Output phase pair of one band (ISO/IEC 23003-3 phase coding): theta_L and theta_R = theta_L - ipd.
void PhasePair(double cld, double icc, double ipd, double* left, double* right) {
  double theta = 0.0;
  // For opposite phases at equal level and coherence 0, both arguments of atan2 below would be
  // about zero and rounding would decide the angle; theta stays 0 instead.
  const bool zero = ipd == 0.0 || (std::abs(ipd - kPi) < 1e-9 && std::abs(cld) < 1e-9);
  if (!zero) {
    const double rho = std::clamp(icc, -1.0, 1.0);
    const double p = std::pow(10.0, cld / 10.0);
    const double g = 2.0 * rho * std::sqrt(p) + p + 1.0;
    // g reaches 0 at 0 dB with coherence -1; the ratio is then taken as 1.
    const double a = g > 0.0 ? (2.0 * rho * std::sqrt(p) * std::cos(ipd) + p + 1.0) / g : 1.0;
    const double v = std::pow(std::max(a, 0.0), 0.25);
    // The louder channel turns less. With 0 dB, coherence 1 and ipd = pi/2, a is 0.5, v is 0.841
    // and theta about 36 degrees, so right lies at -54, wrapped to 306. A large positive CLD
    // drives theta towards 0 and leaves the turn to the right channel.
    theta = std::atan2(v * std::sin(ipd), std::pow(10.0, cld / 20.0) * (2.0 - v) + v * std::cos(ipd));
  }
  *left = Wrap(theta);
  *right = Wrap(theta - ipd);
}

// Computes the matrices, and with the phase switch on the phase pairs, of every set of the frame.
// Runs in slot 0 before Mix, which only interpolates between the results.
void ParameterUpdate(UpmixEngine* e, const double* cld_in, const double* icc_in) {
  const UpmixParams& p = e->params;
  const int n = p.set_count;
  // With no staged set, the caller's arrays form a single set placed at the last slot.
  const bool from_block = n >= 1;
  e->sets = std::clamp(n, 1, kUpmixMaxSets);
  const int last = e->slots - 1;
  for (int s = 0; s < e->sets; ++s) {
    const int32_t pos = from_block ? p.position[s] : last;
    e->set_pos[s] = std::clamp(pos, 0, last);
    // Keeps positions strictly rising, so that Mix never divides by a zero distance: 5, 5, 7
    // becomes 5, 6, 7.
    if (s > 0 && e->set_pos[s] <= e->set_pos[s - 1]) e->set_pos[s] = e->set_pos[s - 1] + 1;
  }
  const int bands = BandsInUse(e);
  const auto cld = [&](int s, int b) { return from_block ? p.cld[s][b] : cld_in[b]; };
  const auto icc = [&](int s, int b) { return from_block ? p.icc[s][b] : icc_in[b]; };
  for (int s = 0; s < e->sets; ++s) {
    for (int b = 0; b < bands; ++b) {
      if (e->matrix_kind == 1) {
        mps212_upmix_matrix(cld(s, b), icc(s, b), e->mat_re[s][b]);
        std::fill(e->mat_im[s][b], e->mat_im[s][b] + 4, 0.0);
      } else {
        // The real matrix above ignores IPD; there phase acts only through the rotation in Mix.
        const double ipd = from_block ? p.ipd[s][b] : e->res_ipd[b];
        mps212_upmix_matrix_ipd(cld(s, b), icc(s, b), ipd, b < e->residual_bands ? 1 : 0, e->mat_re[s][b],
                                e->mat_im[s][b]);
      }
    }
  }
  if (!e->phase_switch) return;
  const double threshold = (e->phase_threshold ? 50.0 : 25.0) * kPi / 180.0;
  for (int s = 0; s < e->sets; ++s) {
    // Each set is smoothed against the one before it, the first against the end of the previous
    // frame, so the sets must be handled in order.
    const double* ref_l = s > 0 ? e->phase_l[s - 1] : e->prev_phase_l;
    const double* ref_r = s > 0 ? e->phase_r[s - 1] : e->prev_phase_r;
    // The weight grows with the slots covered since the reference: a first set at slot 31 gets 32
    // / 128 = 0.25.
    const double w = (e->set_pos[s] - (s > 0 ? e->set_pos[s - 1] : -1)) / 128.0;
    for (int b = 0; b < bands; ++b) {
      const double ipd = from_block ? p.ipd[s][b] : e->phase_ipd[b];
      double tl, tr;
      PhasePair(cld(s, b), icc(s, b), ipd, &tl, &tr);
      if (e->phase_smoothing) {
        const double sl = Wrap(Blend(ref_l[b], tl, w));
        const double sr = Wrap(Blend(ref_r[b], tr, w));
        // The added pi puts a perfect match at pi, away from the wrap point, so the distance from
        // pi is the angular error of the smoothed pair.
        const double d = Wrap(ipd - (sl - sr) + kPi);
        // The smoothed pair is taken only while its difference stays within 25 or 50 degrees of
        // the transmitted IPD; after a larger jump the new phases apply at once.
        if (std::abs(d - kPi) <= threshold) {
          tl = sl;
          tr = sr;
        }
      }
      e->phase_l[s][b] = tl;
      e->phase_r[s][b] = tr;
    }
  }
  if (!e->prev_valid) {
    std::memcpy(e->prev_phase_l, e->phase_l[0], sizeof(e->prev_phase_l));
    std::memcpy(e->prev_phase_r, e->phase_r[0], sizeof(e->prev_phase_r));
  }
}

// Hybrid bands 0..9 from the analysis, 10..70 from the delay ring (the row of six calls ago).
int HybridRow(PsHybridState* st, double (*ring_re)[64], double (*ring_im)[64], int pos, const double* in_re,
              const double* in_im, double* x_re, double* x_im) {
  const int valid = upmix_hybrid_analysis(st, in_re, in_im, x_re, x_im);
  for (int h = 10; h < kUpmixHybridBands; ++h) {
    // Read before the row is overwritten below, since the slot at pos holds the oldest input. Band
    // 10 takes QMF band 3, band 70 takes QMF band 63.
    x_re[h] = ring_re[pos][h - 7];
    x_im[h] = ring_im[pos][h - 7];
  }
  std::memcpy(ring_re[pos], in_re, sizeof(double) * 64);
  std::memcpy(ring_im[pos], in_im, sizeof(double) * 64);
  return valid;
}

// Forms one slot of both outputs: finds the parameter sets around slot t, interpolates matrices
// and phases between them, applies them per hybrid band and folds the result back to 64 QMF bands.
void Mix(UpmixEngine* e, int t, const double* x_re, const double* x_im, const double* y_re, const double* y_im,
         const double* r_re, const double* r_im, double* l_re, double* l_im, double* rr_re, double* rr_im) {
  const int m = e->sets;
  // Picks the first set not before t, else the last one. With sets at 15 and 31, slot 15 uses set
  // 0 and slot 16 set 1.
  int j = m - 1;
  for (int s = 0; s + 1 < m; ++s) {
    if (e->set_pos[s] >= t) {
      j = s;
      break;
    }
  }
  // The previous frame's final values count as slot -1.
  const int b0 = j > 0 ? e->set_pos[j - 1] : -1;
  const int c0 = e->set_pos[j];
  // Sets at 15 and 31 give 4 / 16 = 0.25 in slot 19. From the set's own slot on, and before the
  // first set of a run's first frame, g is 1 and the set applies unblended.
  const double g = (j > 0 || e->prev_valid) && t < c0 ? static_cast<double>(t - b0) / (c0 - b0) : 1.0;
  const double(*start_re)[4] = j > 0 ? e->mat_re[j - 1] : e->prev_re;
  const double(*start_im)[4] = j > 0 ? e->mat_im[j - 1] : e->prev_im;
  const double* start_l = j > 0 ? e->phase_l[j - 1] : e->prev_phase_l;
  const double* start_r = j > 0 ? e->phase_r[j - 1] : e->prev_phase_r;

  const int bands = BandsInUse(e);
  double hr[kUpmixMaxBands][4], hi[kUpmixMaxBands][4];
  double rot_l[kUpmixMaxBands][2], rot_r[kUpmixMaxBands][2];
  for (int b = 0; b < bands; ++b) {
    for (int k = 0; k < 4; ++k) {
      hr[b][k] = g * e->mat_re[j][b][k] + (1.0 - g) * start_re[b][k];
      hi[b][k] = g * e->mat_im[j][b][k] + (1.0 - g) * start_im[b][k];
    }
    if (e->phase_switch) {
      const double al = Blend(start_l[b], e->phase_l[j][b], g);
      const double ar = Blend(start_r[b], e->phase_r[j][b], g);
      rot_l[b][0] = std::cos(al);
      rot_l[b][1] = std::sin(al);
      rot_r[b][0] = std::cos(ar);
      rot_r[b][1] = std::sin(ar);
    }
  }
  // Hybrid bands 0..9 are merged below (the sub-bands of QMF bands 0..2 add up); band h >= 10 goes
  // straight to QMF band h - 7.
  double low[4][10];
  for (int h = 0; h < kUpmixHybridBands; ++h) {
    const int b = std::min<int>(e->param_band[h], bands > 0 ? bands - 1 : 0);
    // The second signal is the residual in the lowest parameter bands and the decorrelator output
    // above them.
    const bool residual = r_re != nullptr && b < e->residual_bands;
    const double sr = residual ? r_re[h] : y_re[h];
    const double si = residual ? r_im[h] : y_im[h];
    const double* a = hr[b];
    const double* ai = hi[b];
    // Complex product for the downmix only: both matrix builders leave the imaginary parts of the
    // second column at zero, so ai[1] and ai[3] are not needed.
    double lr = a[0] * x_re[h] - ai[0] * x_im[h] + a[1] * sr;
    double li = a[0] * x_im[h] + ai[0] * x_re[h] + a[1] * si;
    double rr = a[2] * x_re[h] - ai[2] * x_im[h] + a[3] * sr;
    double ri = a[2] * x_im[h] + ai[2] * x_re[h] + a[3] * si;
    // Rotating after the mix turns the downmix and second-signal parts of a channel by the same
    // angle.
    if (e->phase_switch) {
      const double tl = lr * rot_l[b][0] - li * rot_l[b][1];
      li = lr * rot_l[b][1] + li * rot_l[b][0];
      lr = tl;
      const double tr = rr * rot_r[b][0] - ri * rot_r[b][1];
      ri = rr * rot_r[b][1] + ri * rot_r[b][0];
      rr = tr;
    }
    if (h < 10) {
      low[0][h] = lr;
      low[1][h] = li;
      low[2][h] = rr;
      low[3][h] = ri;
    } else {
      l_re[h - 7] = lr;
      l_im[h - 7] = li;
      rr_re[h - 7] = rr;
      rr_im[h - 7] = ri;
    }
  }
  double* out[4] = {l_re, l_im, rr_re, rr_im};
  for (int k = 0; k < 4; ++k) {
    const double* o = low[k];
    out[k][0] = o[0] + o[1] + o[2] + o[3] + o[4] + o[5];
    out[k][1] = o[6] + o[7];
    out[k][2] = o[8] + o[9];
  }
}

}  // namespace

// Required before the first upmix_process. A rejected band count leaves the engine unchanged.
DecResult upmix_init(UpmixEngine* engine, int32_t band_count, int32_t slots) {
  if (engine == nullptr || !mps212_valid_band_count(band_count)) return DecResult::kArgument;
  // Also clears prev_valid and the slot counter, so the next slot opens a frame that has no
  // predecessor to blend from.
  std::memset(static_cast<void*>(engine), 0, sizeof(*engine));
  upmix_hybrid_init(&engine->hybrid);
  upmix_hybrid_init(&engine->hybrid_res);
  upmix_decorr_reset(&engine->decorr);
  engine->band_count = band_count;
  for (int h = 0; h < kUpmixHybridBands; ++h) {
    const int32_t b = mps212_param_band_of_hybrid(band_count, h);
    engine->param_band[h] = static_cast<uint8_t>(std::clamp(b, 0, band_count - 1));
  }
  engine->slots = slots > 0 ? slots : 64;
  return DecResult::kOk;
}

// Handles one time slot and is to be called once per slot in order, because the engine derives the
// frame position from its own counter. The cld and icc arrays are read only in slot 0, and only if
// no set is staged. Returns the status of the hybrid analysis.
int upmix_process(UpmixEngine* e, const double* in_re, const double* in_im, const double* res_re,
                  const double* res_im, const double* cld, const double* icc, double* left_re, double* left_im,
                  double* right_re, double* right_im) {
  const int t = e->slot;
  double x_re[72], x_im[72];
  const int valid = HybridRow(&e->hybrid, e->ring_re, e->ring_im, e->ring_pos, in_re, in_im, x_re, x_im);
  const bool residual = res_re != nullptr && res_im != nullptr;
  double r_re[72], r_im[72];
  if (residual) HybridRow(&e->hybrid_res, e->res_ring_re, e->res_ring_im, e->ring_pos, res_re, res_im, r_re, r_im);
  // Advanced only after both HybridRow calls, since downmix and residual share the position and
  // have to stay aligned.
  e->ring_pos = (e->ring_pos + 1) % kUpmixDelaySlots;

  double d_re[72], d_im[72];
  // Runs in every slot, even where the residual replaces its output, so that its state follows the
  // signal without gaps.
  upmix_decorrelate(&e->decorr, x_re, x_im, d_re, d_im);
  if (t == 0) ParameterUpdate(e, cld, icc);
  if (valid) {
    Mix(e, t, x_re, x_im, d_re, d_im, residual ? r_re : nullptr, residual ? r_im : nullptr, left_re, left_im,
        right_re, right_im);
  } else {
    // Until the analysis delivers, the output is silence, while parameters and the slot count go
    // on as usual.
    for (double* o : {left_re, left_im, right_re, right_im}) std::fill(o, o + 64, 0.0);
  }

  // At the frame's end the last set becomes the starting point of the next frame's interpolation.
  if (++e->slot >= e->slots) {
    e->slot = 0;
    const int last = e->sets - 1;
    const int bands = BandsInUse(e);
    std::memcpy(e->prev_re, e->mat_re[last], sizeof(double) * 4 * bands);
    std::memcpy(e->prev_im, e->mat_im[last], sizeof(double) * 4 * bands);
    // With the switch off no phases were computed for this frame, so the older ones are kept.
    if (e->phase_switch) {
      std::memcpy(e->prev_phase_l, e->phase_l[last], sizeof(e->prev_phase_l));
      std::memcpy(e->prev_phase_r, e->phase_r[last], sizeof(e->prev_phase_r));
    }
    e->prev_valid = 1;
  }
  return valid;
}

// Null residual pointers make Mix use the decorrelator in all bands.
int upmix_process_plain(UpmixEngine* engine, const double* in_re, const double* in_im, const double* cld,
                        const double* icc, double* left_re, double* left_im, double* right_re, double* right_im) {
  return upmix_process(engine, in_re, in_im, nullptr, nullptr, cld, icc, left_re, left_im, right_re, right_im);
}
