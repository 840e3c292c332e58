// ACELP decoder of the USAC LPD core (ISO/IEC 23003-3 ACELP decoding and its concealment).
#include "codec/usac/lpd_acelp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "common/SimdClones.h"
#include "codec/usac/lpd_bitstream.h"
#include "codec/usac/lpd_filters.h"
#include "codec/usac/lpd_fxp.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/usac_scratch.h"
#include "usac/usac_acelp_gain_codebook_7b.h"
#include "usac/usac_acelp_interp_filter.h"

// The decoder's work buffers (UsacScratch::acelp).
struct AcelpScratch {
  int32_t excitation[kAcelpPastExcitation + kAcelpFrame + 1];
  int32_t synthesis[16 + kAcelpFrame];
};

namespace {

// Attenuation of the concealed gains by the count of lost frames (index 0 is never used).
constexpr double kConcealPitchAtt[7] = {1.0, 0.95, 0.9, 0.75, 0.23, 0.05, 0.01};
constexpr double kConcealCodeAtt[7] = {1.0, 0.5, 0.25, 0.25, 0.25, 0.15, 0.01};
// Largest concealed pitch gain before that attenuation. On the shared speech recording, single
// losses at every third unit raised the loudest 200 ms around them by at most 0.25 dB with 0.95
// (and the excitation cap below), 0.55 dB with 1.0 and 11 dB with neither.
constexpr double kConcealMaxPitchGain = 0.95;
// Q14 1.19 and Q11 0.84: the limits of the innovation-gain tracker.
constexpr double kGainUp = 1.19000244140625;
constexpr double kGainDown = 0.84033203125;

AcelpScratch* AcelpScratchArea() {
  UsacScratch* t = usac_scratch();
  if (t->acelp == nullptr) t->acelp = static_cast<AcelpScratch*>(dec_alloc(sizeof(AcelpScratch)));
  return t->acelp;
}

// Rounded half away from zero and saturated to int32 (NaN gives 0).
inline int32_t RoundSat(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483646.5) return INT32_MAX;
  if (x <= -2147483648.5) return INT32_MIN;
  // Truncating x +- 1/2 rounds half away from zero; the one double where the sum itself rounds
  // up (1/2 minus half an ulp) lies below every value this decoder rounds.
  return static_cast<int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
}

bool SupportedBits(int32_t bits) {
  switch (bits) {
    case 12: case 16: case 20: case 28: case 36: case 44: case 52: case 64:
      return true;
    default:
      return false;
  }
}

inline uint32_t NextSeed(uint32_t seed) { return seed * 1664525u + 1013904223u; }

void ClampLag(int32_t* t0, int32_t* fraction) {
  *t0 = std::clamp(*t0, kAcelpMinLag, kAcelpMaxLag);
  *fraction = std::clamp(*fraction, 0, 3);
}

void LsfToLsp32(const int32_t* lsf, int32_t* out) {
  int16_t lsp[kLpdLpcOrder];
  lpd_lsf_to_lsp(lsf, lsp);
  for (int32_t k = 0; k < kLpdLpcOrder; ++k) out[k] = lsp[k];
}

void LsfToLpc(const int32_t* lsf, int16_t* lpc, int32_t* exponent) {
  int16_t lsp[kLpdLpcOrder];
  lpd_lsf_to_lsp(lsf, lsp);
  lpd_lsp_to_lpc(lsp, lpc, exponent);
}

// Median-based concealment parameters from the remembered subframes (at least two).
void ConcealParams(AcelpConcealment* c, AcelpConcealParams* p) {
  const int32_t n = std::min(c->acelp_history_count, kAcelpHistory);
  const int32_t lost = std::clamp(c->bad_frames, 1, 6);
  double gp[kAcelpHistory], gc[kAcelpHistory], en[kAcelpHistory];
  int32_t lag[kAcelpHistory];
  for (int32_t i = 0; i < n; ++i) {
    gp[i] = c->acelp_history[i].values[0];
    gc[i] = c->acelp_history[i].values[1];
    en[i] = c->acelp_history[i].values[2];
    lag[i] = c->acelp_history[i].ints[0];
  }
  std::sort(gp, gp + n);
  std::sort(gc, gc + n);
  std::sort(en, en + n);
  std::sort(lag, lag + n);
  // The median pitch gain may be above 1 (an onset): repeated over a whole frame it would grow the
  // signal period after period, so the concealment takes at most 0.95 before its attenuation.
  p->pitch_gain = std::min(gp[n / 2], kConcealMaxPitchGain) * kConcealPitchAtt[lost];
  p->code_gain = gc[n / 2] * kConcealCodeAtt[lost];
  p->code_energy = en[n / 2];
  const LpdAcelpParams& last = c->acelp_history[n - 1];
  const LpdAcelpParams& before = c->acelp_history[n - 2];
  p->lag = last.ints[0];
  p->fraction = last.ints[1];
  // The difference in 64 bits: a stored lag is any int32 (the history keeps what it was given).
  const bool steady = gp[0] > 0.5 && std::abs(int64_t{last.ints[0]} - before.ints[0]) < 10;
  if (!steady && (last.values[0] <= 0.5 || before.values[0] <= 0.5)) {
    // Unvoiced history: the mean of the three smallest lags. The jitter the seed would drive
    // spans (smallest - third smallest) .. 0, never positive, so no offset is added.
    const int64_t sum = n >= 3 ? int64_t{lag[0]} + lag[1] + lag[2] : int64_t{lag[0]} + 2 * int64_t{lag[1]};
    p->lag = static_cast<int32_t>(std::clamp<int64_t>(sum / 3, kAcelpMinLag, kAcelpMaxLag));
    p->fraction = 0;
    c->pitch_jitter_seed = NextSeed(c->pitch_jitter_seed);
  }
  ClampLag(&p->lag, &p->fraction);
  p->seed = &c->pitch_jitter_seed;
}

void PushHistory(AcelpConcealment* c, const AcelpSubframeInfo& info, int32_t lag, int32_t fraction) {
  int32_t n = std::clamp(c->acelp_history_count, 0, kAcelpHistory);
  if (n == kAcelpHistory) {
    std::memmove(c->acelp_history, c->acelp_history + 1, sizeof(LpdAcelpParams) * (kAcelpHistory - 1));
    --n;
  }
  LpdAcelpParams& e = c->acelp_history[n];
  e.values[0] = info.pitch_gain_q14 / 16384.0;
  e.values[1] = info.code_gain_q15 / 32768.0;
  e.values[2] = info.code_energy_q18;
  e.ints[0] = lag;
  e.ints[1] = fraction;
  c->acelp_history_count = n + 1;
}

}  // namespace

// Built for AVX2 as well (chosen at load time): the 32 products per sample then run four to a
// register. Both builds give the same bits.
MIVO_AVX2_CLONES void acelp_adaptive_codebook(int32_t* u, int32_t t0, int32_t fraction, int32_t* v) {
  ClampLag(&t0, &fraction);
  // Fraction 0 takes the integer-lag phase one sample later, so its peak tap sits on u[n - t0].
  const int32_t phase = fraction == 0 ? 3 : fraction - 1;
  const int32_t d = fraction == 0 ? 1 : 0;
  const int32_t* h = usac_tables::usac_acelp_interp_filter[phase];
  // floor(h x / 2^16) as a logical shift of h x + 2^62 (|h x| < 2^46, so the sum is positive and
  // 2^62 / 2^16 comes off exactly afterwards): vector units have no 64-bit arithmetic shift.
  constexpr int64_t kBias = int64_t{1} << 62;
  constexpr uint64_t kBiasSum = uint64_t{32} << 46;
  for (int32_t n = 0; n <= kAcelpSubframe; ++n) {
    const int32_t* x = u + n - t0 + d - 16;
    uint64_t acc = 0;
    for (int32_t k = 0; k < 32; ++k) acc += static_cast<uint64_t>(int64_t{h[k]} * x[k] + kBias) >> 16;
    // Written back at once: lags shorter than the subframe read what was just computed.
    v[n] = fxp_sat32(2 * static_cast<int64_t>(acc - kBiasSum));
    u[n] = v[n];
  }
}

void acelp_ltp_smoothing(int32_t* v) {
  int32_t w[kAcelpSubframe + 2];
  std::memcpy(w, v - 1, sizeof(w));
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    const int64_t mid = ((int64_t{w[n + 1]} * 20972) >> 15) & ~int64_t{1};
    v[n] = fxp_sat32(mid + ((int64_t{w[n]} * 11796) >> 16) + ((int64_t{w[n + 2]} * 11796) >> 16));
  }
}

namespace {

// A concealed subframe's excitation never carries more energy than the subframe before it (the
// last good one at first): the concealed gains come from a median and a pitch gain near 1 over a
// short lag compounds from period to period, which made lost speech frames up to 11 dB louder
// than the audio around them. Scaling the excitation itself keeps the adaptive codebook, and so
// the following subframes and the first good frame after the loss, at that level too.
void CapConcealedExcitation(int32_t* u, int32_t* e) {
  double now = 0.0, before = 0.0;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    now += static_cast<double>(u[n]) * u[n];
    before += static_cast<double>(u[n - kAcelpSubframe]) * u[n - kAcelpSubframe];
  }
  if (!(now > before) || now <= 0.0) return;
  const double scale = std::sqrt(before / now);
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    u[n] = static_cast<int32_t>(std::lround(u[n] * scale));
    e[n] = static_cast<int32_t>(std::lround(e[n] * scale));
  }
}

// The tilt (-0.3) and the pitch sharpening (0.85 at lag t0) of the innovation in Q9 integers; `q9` gets the result rounded and saturated
// as RoundSat(512 code[n]) would give it. The doubles code[n] = c / 512 are exact (|c| < 2^53),
// so 512 code[n] is the integer c again and that rounding is just the saturation to int32.
void TiltSharpen(double* code, int32_t t0, int32_t* q9) {
  int64_t c[kAcelpSubframe];
  for (int32_t n = 0; n < kAcelpSubframe; ++n) c[n] = RoundSat(512.0 * code[n]);
  for (int32_t n = kAcelpSubframe - 1; n > 0; --n) c[n] -= (c[n - 1] * 19661 + 0x8000) >> 16;
  if (t0 > 0 && t0 < kAcelpSubframe)
    for (int32_t n = t0; n < kAcelpSubframe; ++n) c[n] += (c[n - t0] * 27853 + 0x4000) >> 15;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    code[n] = static_cast<double>(c[n]) / 512.0;
    q9[n] = static_cast<int32_t>(std::clamp<int64_t>(c[n], INT32_MIN, INT32_MAX));
  }
}

}  // namespace

double acelp_code_energy_q9(const double* code) {
  double e = 0.0;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    const double c = RoundSat(512.0 * code[n]);
    e += c * c;
  }
  return e;
}

void acelp_decode_gains(int32_t index, int32_t mean_energy_index, double code_energy_q18, double* pitch_gain,
                        double* code_gain) {
  const int32_t r = std::clamp(index, 0, 127);
  const auto& row = usac_tables::usac_acelp_gain_codebook_7b[r];
  *pitch_gain = row[0] / 16384.0;
  // gamma 10^(mean/20) 8 / sqrt(sum c^2 + 0.01), with sum c^2 in Q18 (0.01 = 2621.44 in Q18).
  const double mean = std::pow(10.0, kAcelpMeanEnergyDb[mean_energy_index & 3] / 20.0);
  *code_gain = mean * 2.0 * row[1] / std::sqrt(std::max(1.0, code_energy_q18) + 2621.44);
}

double acelp_voicing_factor(const int32_t* v, double pitch_gain, double code_gain, double code_energy_q18,
                            int32_t* mantissa, int32_t* exponent, double* pitch_energy, double* code_energy) {
  int64_t d = 0;
  int32_t p = 0;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    const int64_t sq = int64_t{v[n]} * v[n];
    d += (sq >> 32) >> p;
    if (d > 0x3FFFFFFF) {
      ++p;
      d >>= 1;
    }
  }
  *mantissa = static_cast<int32_t>(d);
  *exponent = p;
  const double ev = 4.0 * static_cast<double>(d) * std::ldexp(1.0, p) * pitch_gain * pitch_gain;
  const double ei = code_gain * code_gain * code_energy_q18 * (1.0 / 262144.0);
  *pitch_energy = ev;
  *code_energy = ei;
  if (ev + ei <= 0.0) return 1.0;
  return (ev - ei) / (ev + ei + 0.01);
}

double acelp_smooth_code_gain(double code_gain, double voicing, double stability, double* g0) {
  if (code_gain < *g0)
    *g0 = std::min(*g0, kGainUp * code_gain);
  else
    *g0 = std::max(*g0, kGainDown * code_gain);
  const double lambda = 0.5 * stability * (1.0 - voicing);
  return (1.0 - lambda) * code_gain + lambda * *g0;
}

MIVO_AVX2_CLONES void acelp_build_excitation(
    const int32_t* v, const int16_t* code_q9, int32_t pitch_gain_q14, int32_t code_gain_q15, int32_t smoothed_gain_q15,
    int32_t voicing_q31, int32_t* u, int32_t* e) {
  int64_t s[kAcelpSubframe];
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    const int64_t pitch = 2 * ((int64_t{pitch_gain_q14} * v[n]) >> 16);
    u[n] = fxp_sat32(2 * (pitch + 64 * ((int64_t{code_gain_q15} * code_q9[n]) >> 16)));
    s[n] = fxp_sat32(64 * ((int64_t{smoothed_gain_q15} * code_q9[n]) >> 16));
  }
  // Pitch enhancer: the innovation minus 0.125 (1 + r_v) of each neighbour, kappa = r_v / 4 + 1/4.
  const int64_t kappa = (int64_t{voicing_q31} >> 2) + (int64_t{1} << 29);
  // The neighbour terms of every sample once, zero beyond the subframe's ends, so the loop below
  // runs without per-sample branches (and vectorises).
  int64_t nb[kAcelpSubframe + 2];
  nb[0] = nb[kAcelpSubframe + 1] = 0;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) nb[n + 1] = (kappa * s[n]) >> 32;
  for (int32_t n = 0; n < kAcelpSubframe; ++n) {
    int64_t x = 2 * ((int64_t{pitch_gain_q14} * v[n]) >> 16) + s[n];
    x -= nb[n];
    x -= nb[n + 2];
    e[n] = fxp_sat32(2 * x);
  }
}

DecResult acelp_synthesize_frame(AcelpState* state, const int32_t* lsp_start, const int32_t* lsp_end,
                                 const LpdAcelpSubframe* sub, int32_t icb_bits, int32_t mean_energy_index,
                                 int32_t stability_q14, int32_t length, int32_t* output, AcelpSubframeInfo* info,
                                 const AcelpConcealParams* conceal) {
  if (state == nullptr || lsp_start == nullptr || lsp_end == nullptr || sub == nullptr || output == nullptr)
    return DecResult::kLpdArgument;
  if (length < 1 || length > kAcelpFrame) return DecResult::kLpdArgument;
  if (!SupportedBits(icb_bits)) return DecResult::kLpdCodebook;
  if (conceal != nullptr && conceal->seed == nullptr) return DecResult::kLpdArgument;
  AcelpScratch* w = AcelpScratchArea();
  int32_t* exc = w->excitation;
  int32_t* syn = w->synthesis;
  std::memcpy(exc, state->past_excitation, sizeof(state->past_excitation));
  std::memset(exc + kAcelpPastExcitation, 0, sizeof(int32_t) * (kAcelpFrame + 1));
  std::memcpy(syn, state->synth_memory, sizeof(state->synth_memory));
  std::memset(syn + kLpdLpcOrder, 0, sizeof(int32_t) * kAcelpFrame);
  double g0 = state->smoothed_gain_q15 / 32768.0;
  const double stability = std::clamp(stability_q14, 0, 16384) / 16384.0;
  const int32_t subframes = length / kAcelpSubframe;
  const int32_t interp = subframes == 3 ? 3 : 4;  // 3 subframes have their own weights

  for (int32_t sf = 0; sf < subframes; ++sf) {
    int32_t* u = exc + kAcelpPastExcitation + sf * kAcelpSubframe;
    int32_t t0 = conceal != nullptr ? conceal->lag : sub[sf].t0;
    int32_t fraction = conceal != nullptr ? conceal->fraction : sub[sf].fraction;
    ClampLag(&t0, &fraction);

    int32_t vbuf[kAcelpSubframe + 2];
    int32_t* v = vbuf + 1;
    vbuf[0] = u[-1];
    acelp_adaptive_codebook(u, t0, fraction, v);
    if (sub[sf].ltp_filtering_flag == 0) acelp_ltp_smoothing(v);

    double code[kAcelpSubframe];
    acelp_decode_icb(sub[sf].icb_index, icb_bits, code);  // the size was checked above
    const int32_t t0_rounded = t0 + (fraction > 2 ? 1 : 0);
    if (conceal != nullptr) {
      uint32_t seed = *conceal->seed;
      for (double& c : code) {
        seed = NextSeed(seed);
        c = static_cast<double>(seed >> 8) * (1.0 / 8388608.0) - 1.0;
      }
      *conceal->seed = seed;
    }
    // The innovation in Q9 once: its energy and its 16-bit form come from these integers, which
    // are what rounding 512 code[n] again would give (while no concealment rescales the code).
    int32_t q9[kAcelpSubframe];
    TiltSharpen(code, t0_rounded, q9);
    double energy = 0.0;
    for (int32_t n = 0; n < kAcelpSubframe; ++n) {
      const double c = q9[n];
      energy += c * c;
    }
    double gp = 0.0, gc = 0.0;
    if (conceal != nullptr) {
      if (conceal->code_energy > 0.0 && energy > 0.0) {
        const double scale = std::sqrt(conceal->code_energy / energy);
        for (double& c : code) c *= scale;
        energy = acelp_code_energy_q9(code);
        for (int32_t n = 0; n < kAcelpSubframe; ++n) q9[n] = RoundSat(512.0 * code[n]);
      }
      gp = conceal->pitch_gain;
      gc = conceal->code_gain;
    } else {
      acelp_decode_gains(sub[sf].gains, mean_energy_index, energy, &gp, &gc);
    }
    int32_t mantissa = 0, exponent = 0;
    double pitch_energy = 0.0, code_energy = 0.0;
    const double voicing =
        acelp_voicing_factor(v, gp, gc, energy, &mantissa, &exponent, &pitch_energy, &code_energy);
    const double smoothed = acelp_smooth_code_gain(gc, voicing, stability, &g0);

    int16_t code_q9[kAcelpSubframe];
    for (int32_t n = 0; n < kAcelpSubframe; ++n) code_q9[n] = static_cast<int16_t>(std::clamp(q9[n], -32768, 32767));
    int16_t lpc[kLpdLpcOrder];
    int32_t lpc_exponent = 0;
    lpd_lsp_interpolate(lsp_start, lsp_end, sf, interp, lpc, &lpc_exponent);
    const int32_t gp_q14 = RoundSat(gp * 16384.0);
    const int32_t gc_q15 = RoundSat(gc * 32768.0);
    const int32_t gs_q15 = RoundSat(smoothed * 32768.0);
    const int32_t rv_q31 = RoundSat(voicing * 2147483648.0);

    int32_t e[kAcelpSubframe];
    acelp_build_excitation(v, code_q9, gp_q14, gc_q15, gs_q15, rv_q31, u, e);
    if (conceal != nullptr) CapConcealedExcitation(u, e);
    int32_t* y = syn + kLpdLpcOrder + sf * kAcelpSubframe;
    lpd_synthesis_filter(lpc, lpc_exponent, kAcelpSubframe, y - kLpdLpcOrder, e, y);

    if (info != nullptr) {
      AcelpSubframeInfo& in = info[sf];
      std::memcpy(in.code_q9, code_q9, sizeof(code_q9));
      in.pitch_gain_q14 = gp_q14;
      in.code_gain_q15 = gc_q15;
      in.smoothed_gain_q15 = gs_q15;
      in.voicing_q31 = rv_q31;
      std::memcpy(in.lpc, lpc, sizeof(lpc));
      in.lpc_exponent = lpc_exponent;
      in.pitch_energy = pitch_energy;
      in.code_energy = code_energy;
      in.code_energy_q18 = energy;
      in.pitch_energy_mantissa = mantissa;
      in.pitch_energy_exponent = exponent;
    }
  }

  int32_t deemph = state->deemph_memory;
  lpd_deemphasis(syn + kLpdLpcOrder, output, length, &deemph);
  state->deemph_memory = deemph;
  std::memcpy(state->past_excitation, exc + length, sizeof(state->past_excitation));
  std::memcpy(state->synth_memory, syn + length, sizeof(state->synth_memory));
  state->smoothed_gain_q15 = RoundSat(g0 * 32768.0);
  return DecResult::kOk;
}

void acelp_mark_state_valid() { lpd_working_state()->s->acelp_valid = 1; }

DecResult acelp_decode_frame(LpdFrameRecord* record, int32_t t, int32_t* output) {
  if (record == nullptr || output == nullptr || record->stream == nullptr || record->lsf == nullptr)
    return DecResult::kLpdArgument;
  const LpdChannelStream* st = record->stream;
  const int32_t k = record->acelp_frame;
  if (k < 0 || k >= st->acelp_block_count || k >= kLpdMaxAcelpBlocks) return DecResult::kLpdNoAcelp;
  if (t < 0 || t >= kLpdBlocks) return DecResult::kLpdArgument;
  const int32_t length = record->frame_length == 0 ? kAcelpFrame : record->frame_length;
  if (length < 1 || length > kAcelpFrame) return DecResult::kLpdArgument;
  const int32_t bits = acelp_icb_bits(st->acelp_core_mode);
  if (!SupportedBits(bits)) return DecResult::kLpdCodebook;
  const LpdAcelpSubframe* sub = st->acelp[k + 1];
  const int32_t mean = st->acelp_mean_energy[k + 1] & 3;

  AcelpState* saved = record->state;
  int32_t* valid = record->state_valid;
  if (saved == nullptr) {
    LpdWorkingState* ws = lpd_working_state();
    saved = &ws->s->acelp;
    valid = &ws->s->acelp_valid;
  }
  // Work on a copy: a failing frame leaves the channel's memory as it was.
  AcelpState state;
  if (valid == nullptr || *valid != 0)  // a caller's state without a flag counts as valid
    state = *saved;
  else
    std::memset(&state, 0, sizeof(state));

  int32_t lsp_start[kLpdLpcOrder], lsp_end[kLpdLpcOrder];
  LsfToLsp32(record->lsf[t], lsp_start);
  LsfToLsp32(record->lsf[t + 1], lsp_end);

  if (record->transition != 0 && (k == 0 || record->past_output != nullptr)) {
    const int32_t* past = record->past_output;
    if (past == nullptr) {
      const LpdChannelState& ls = *lpd_working_state()->s;
      if (ls.output_history_fill >= kLpdRebuildLength) past = ls.output_history + kLpdHistoryLength - kLpdRebuildLength;
    }
    if (past != nullptr) {
      const int32_t ia = std::clamp(record->transition_index, 0, kLpdLpcFilters - 1);
      const int32_t ib = std::max(ia - 1, 0);
      int16_t lpc_a[kLpdLpcOrder], lpc_b[kLpdLpcOrder];
      int32_t ea = 0, eb = 0;
      LsfToLpc(record->transition_lsf != nullptr ? record->transition_lsf : record->lsf[ia], lpc_a, &ea);
      LsfToLpc(record->lsf[ib], lpc_b, &eb);
      lpd_acelp_state_from_output(past, lpc_a, ea, lpc_b, eb, record->transition_split,
                                  record->transition_split_length, state.past_excitation, state.synth_memory,
                                  &state.deemph_memory);
    }
  }

  AcelpConcealment* cr = record->conceal;
  AcelpConcealParams cp{};
  const bool concealing = cr != nullptr && cr->concealing != 0 && cr->acelp_history_count >= 2;
  if (concealing) ConcealParams(cr, &cp);

  const int32_t* sa = record->stability_lsf[0] != nullptr ? record->stability_lsf[0] : record->lsf[t];
  const int32_t* sb = record->stability_lsf[1] != nullptr ? record->stability_lsf[1] : record->lsf[t + 1];
  const int32_t stability = lpd_stability_factor(sa, sb);

  AcelpSubframeInfo local[kLpdMaxSubframes];
  AcelpSubframeInfo* info = record->info != nullptr ? record->info : local;
  int32_t out[kAcelpFrame];
  if (const DecResult rc = acelp_synthesize_frame(&state, lsp_start, lsp_end, sub, bits, mean, stability, length, out,
                                                  info, concealing ? &cp : nullptr);
      rc != DecResult::kOk)
    return rc;
  if (concealing) cr->concealed_acelp_blocks += 1;

  if (cr != nullptr) {
    const int32_t subframes = length / kAcelpSubframe;
    for (int32_t sf = 0; sf < subframes; ++sf) {
      int32_t lag = concealing ? cp.lag : sub[sf].t0;
      int32_t fraction = concealing ? cp.fraction : sub[sf].fraction;
      ClampLag(&lag, &fraction);
      PushHistory(cr, info[sf], lag, fraction);
    }
    if (!concealing && subframes > 0) cr->last_acelp_gain = info[subframes - 1].code_gain_q15 / 32768.0;
  }

  for (int32_t n = 0; n < length; ++n) output[n] = out[n] >> 1;
  *saved = state;
  if (valid != nullptr) *valid = 1;
  record->acelp_frame = k + 1;
  return DecResult::kOk;
}
