/*
 * Turns the quantised lines of one or two AAC channels into 960 time samples each. Spectral bands
 * are dequantised first; a pair then goes through M/S, noise filling and intensity stereo, a
 * single channel through noise filling alone. TNS and the filter bank finish both. The steps work
 * in place on shared scratch spectra, so their order decides the result. Arguments are checked
 * first and the spectra are tested for infinities and NaN just before the filter bank, the only
 * step given the channel state, so a failure leaves that state as it was.
 */
#include "codec/aac/aac_reconstruct.h"

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/aac/aac_filterbank.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "common/Numeric.h"

// Work space kept from call to call and not cleared in between, so each reconstruction zeroes the
// spectra it uses; a single channel needs spectrum[0] alone. For one band list entry, first and
// end bound its lines and band is the index into the stream's per-band arrays.
struct AacReconstructScratch {
  double spectrum[2][960];
  int32_t first[128];
  int32_t end[128];
  int32_t band[128];
};

namespace {

constexpr int kLines = 960;
using mivo::math::kPi;

// Built once: pow2[x + 512] = 2^(x/4) for |x| <= 512; pow43[n] = n^(4/3) for n <= 8191.
double g_pow2[1025];
double g_pow43[8192];
DecOnce g_reconstruct_once;
std::atomic<bool> g_reconstruct_ready{false};

void build_tables() {
  for (int x = -512; x <= 512; ++x) g_pow2[x + 512] = std::pow(2.0, x / 4.0);
  for (int n = 0; n < 8192; ++n) g_pow43[n] = std::pow(static_cast<double>(n), 4.0 / 3.0);
}

void ensure_tables() {
  // After the first build a call costs one acquire load, cheap enough to repeat for every band.
  if (g_reconstruct_ready.load(std::memory_order_acquire)) return;
  dec_call_once(&g_reconstruct_once, build_tables);
  g_reconstruct_ready.store(true, std::memory_order_release);
}

AacReconstructScratch* reconstruct_scratch() {
  DecScratch* t = dec_scratch();
  if (t->aac_reconstruct == nullptr)
    t->aac_reconstruct = static_cast<AacReconstructScratch*>(dec_alloc(sizeof(AacReconstructScratch)));
  return t->aac_reconstruct;
}

// The band values a stream can carry into the 2^(x/4) table; the parser already rejects others,
// this guards records assembled elsewhere (concealment copies, tests).
bool band_values_in_range(const AacIcsStream* s) {
  const int32_t bands = s->window_group_count * s->max_sfb;
  for (int32_t i = 0; i < bands && i < kAacMaxBands; ++i) {
    const int32_t cb = s->huffman_codebook[i];
    const int32_t v = s->band_value[i];
    // Codebook 12 is held to the scale factor range, as in aac_parse_scalefactors, although
    // dequantise_channel skips it. Codebook 0 has no value to check.
    if (cb >= 1 && cb <= 12) {
      if (v < kAacScaleFactorMin || v > kAacScaleFactorMax) return false;
    } else if (cb >= 13 && cb <= 15) {
      if (v < -kAacBandValueLimit || v > kAacBandValueLimit) return false;
    }
  }
  return true;
}

// x * 0 is a zero for every finite x and NaN for an infinity or NaN, and a sum with a NaN in it
// stays NaN: the order of the sums does not matter, so they run in several lanes without a branch
// per value (the spectra are finite but for broken frames).
bool all_finite(const double* x, int n) {
  int i = 0;
#if defined(__SSE2__)
  __m128d a = _mm_setzero_pd();
  __m128d b = _mm_setzero_pd();
  const __m128d zero = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(x + i), zero));
    b = _mm_add_pd(b, _mm_mul_pd(_mm_loadu_pd(x + i + 2), zero));
  }
  a = _mm_add_pd(a, b);
  // NaN compares unequal even to itself, so its lane gives a 0 bit, while a sum of -0.0 still
  // equals zero and passes. Mask 3 means both lanes are finite. With 960 lines the scalar loop
  // below has nothing left to do.
  if (_mm_movemask_pd(_mm_cmpeq_pd(a, zero)) != 3) return false;
#endif
  for (; i < n; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

bool ms_coded(int32_t mask, const uint8_t* ms_used, int32_t band) {
  // Mask 2 codes every band as M/S without looking at ms_used, which may then be null.
  if (mask == 2) return true;
  return mask == 1 && ms_used != nullptr && ms_used[band] != 0;
}

void dequantise_channel(const AacIcsStream* s, const int32_t* q, double* spec, const AacReconstructScratch* w,
                        int32_t entries) {
  for (int32_t e = 0; e < entries; ++e) {
    const int32_t cb = s->huffman_codebook[w->band[e]];
    if (cb < 1 || cb > 11) continue;
    // The offset makes scale factor 100 a gain of 1. With 108 the exponent is 8 and the gain 4, so
    // a quantised -8 becomes -(16 * 4) = -64. Bands skipped above keep the zeros set by the
    // caller.
    aac_dequantise_band(q + w->first[e], spec + w->first[e], w->end[e] - w->first[e], s->band_value[w->band[e]] - 100);
  }
}

void tns_channel(const AacIcsStream* s, const AacRateTables* rt, int32_t rate, double* spec) {
  if (!s->tns_present) return;
  if (s->window_sequence == 2) {
    const int32_t limit = aac_tns_max_bands(rate, 1);
    // Each short window is a spectrum of 120 lines with its own filters, so the short band offsets
    // apply from its first line.
    for (int w = 0; w < 8; ++w)
      aac_tns_filter(spec + 120 * w, rt->short_band_offsets, rt->short_band_count, limit, s->max_sfb,
                     &s->tns_window[w]);
  } else {
    aac_tns_filter(spec, rt->long_band_offsets, rt->long_band_count, aac_tns_max_bands(rate, 0), s->max_sfb,
                   &s->tns);
  }
}

}  // namespace

double aac_pow2_quarter(int32_t x) {
  // Only this range has table entries; the index runs from 0 for x = -512 to 1024 for x = 512.
  if (x >= -512 && x <= 512) {
    ensure_tables();
    return g_pow2[x + 512];
  }
  return std::pow(2.0, x / 4.0);
}

void aac_dequantise_band(const int32_t* quantised, double* spectrum, int32_t count, int32_t exponent) {
  if (quantised == nullptr || spectrum == nullptr) return;
  ensure_tables();
  const double gain = aac_pow2_quarter(exponent);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t q = quantised[i];
    int32_t m = q < 0 ? -q : q;
    if (m > 8191 || m < 0) m = 8191;
    const double v = g_pow43[m] * gain;
    spectrum[i] = q < 0 ? -v : v;
  }
}

void aac_pns_noise(double* spectrum, int32_t count, int32_t noise_energy, int32_t* state) {
  if (spectrum == nullptr || state == nullptr || count <= 0) return;
  // Unsigned arithmetic gives the 32-bit wrap the generator needs; a signed overflow would be
  // undefined.
  uint32_t x = static_cast<uint32_t>(*state);
  double energy = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    spectrum[i] = static_cast<double>(static_cast<int32_t>(x));
    energy += spectrum[i] * spectrum[i];
  }
  *state = static_cast<int32_t>(x);
  // A band whose values are all zero would divide by zero below, so a single unit line carries its
  // energy.
  if (!(energy > 0.0)) {
    spectrum[0] = 1.0;
    energy = 1.0;
  }
  // Dividing by the root of the measured energy gives the band energy 1, and the factor sets the
  // wanted one: noise_energy 8 gives amplitude 4 and so energy 16 = 2^(8/2). The state was stored
  // unscaled, so the next band continues the sequence whatever the energy.
  const double scale = aac_pow2_quarter(noise_energy) / std::sqrt(energy);
  for (int32_t i = 0; i < count; ++i) spectrum[i] *= scale;
}

void aac_tns_filter(double* spectrum, const int32_t* band_offsets, int32_t band_count, int32_t tns_max_bands,
                    int32_t max_sfb, const AacTnsWindow* tns) {
  if (spectrum == nullptr || band_offsets == nullptr || tns == nullptr || band_count <= 0) return;
  int32_t limit = tns_max_bands;
  // An unusable rate limit means no limit, and a smaller max_sfb tightens it further. The limit
  // only clips the filtered range; the filter positions below are still counted from band_count.
  if (limit < 1 || limit > band_count - 1) limit = band_count;
  if (max_sfb >= 1 && max_sfb <= limit - 1) limit = max_sfb;
  const int32_t nfilt = tns->n_filt < 0 ? 0 : (tns->n_filt > 3 ? 3 : tns->n_filt);
  int32_t bottom[3];
  int32_t top[3];
  int32_t t = band_count;
  for (int32_t f = 0; f < nfilt; ++f) {
    // Filters are laid out from the top band downwards. With 40 bands and lengths 20 and 10 the
    // first covers bands 20 to 39 and the second 10 to 19. This runs for filters of order 0 too,
    // because their length still moves the ones after them.
    top[f] = t;
    bottom[f] = t - tns->filter[f].length;
    if (bottom[f] < 0) bottom[f] = 0;
    t = bottom[f];
  }
  for (int32_t f = nfilt - 1; f >= 0; --f) {
    const AacTnsFilter& flt = tns->filter[f];
    const int32_t order = flt.order > kAacTnsMaxOrder ? kAacTnsMaxOrder : flt.order;
    if (order <= 0) continue;
    const int32_t start_band = bottom[f] < limit ? bottom[f] : limit;
    const int32_t end_band = top[f] < limit ? top[f] : limit;
    if (start_band >= end_band) continue;
    // Reflection coefficients from the quantiser indices, then direct form by the step-up recursion.
    const double steps = static_cast<double>(1 << (flt.coef_res + 2));
    // Positive and negative indices have different step sizes. With coef_res 0 steps is 4: index 3
    // gives sin(3 * pi / 7) = 0.975 and index -4 gives sin(-4 * pi / 9) = -0.985. Both stay below
    // 1 in magnitude, which keeps the recursive filter stable.
    const double iq_pos = (steps - 0.5) / (kPi / 2.0);
    const double iq_neg = (steps + 0.5) / (kPi / 2.0);
    double a[kAacTnsMaxOrder + 1] = {0};
    double tmp[kAacTnsMaxOrder + 1];
    for (int32_t m = 1; m <= order; ++m) {
      const int32_t c = flt.coef[m - 1];
      const double k = std::sin(c / (c >= 0 ? iq_pos : iq_neg));
      // Both a[i] and a[m - i] must be values of the previous order, hence the copy through tmp.
      // For order 2 the result is a[1] = k1 + k2 * k1 and a[2] = k2.
      for (int32_t i = 1; i < m; ++i) tmp[i] = a[i] + k * a[m - i];
      for (int32_t i = 1; i < m; ++i) a[i] = tmp[i];
      a[m] = k;
    }
    const int32_t lo = band_offsets[start_band];
    const int32_t hi = band_offsets[end_band];
    double hist[kAacTnsMaxOrder] = {0};  // hist[0] = y[n-1]
    const int32_t n = hi - lo;
    for (int32_t j = 0; j < n; ++j) {
      // With direction set the filter runs from the highest line down. Its history starts at zero
      // for each filter, so nothing carries over from neighbouring bands.
      const int32_t idx = flt.direction ? hi - 1 - j : lo + j;
      double y = spectrum[idx];
      // All-pole filter: the feedback comes from earlier outputs in hist, so overwriting the
      // spectrum in place does no harm.
      for (int32_t i = 1; i <= order; ++i) y -= a[i] * hist[i - 1];
      for (int32_t i = order - 1; i > 0; --i) hist[i] = hist[i - 1];
      hist[0] = y;
      spectrum[idx] = y;
    }
  }
}

DecResult aac_reconstruct_sce(const AacIcsStream* stream, const int32_t* quantised, int32_t rate,
                              AacChannelState* state, double* output, int32_t* noise_state) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (stream == nullptr || quantised == nullptr || state == nullptr || output == nullptr || rt == nullptr ||
      !band_values_in_range(stream)) {
    if (output != nullptr) std::memset(output, 0, sizeof(double) * kLines);
    return DecResult::kAacReconstruct;
  }
  int32_t local_noise = 1;
  int32_t* noise = noise_state != nullptr ? noise_state : &local_noise;
  AacReconstructScratch* w = reconstruct_scratch();
  double* spec = w->spectrum[0];
  std::memset(spec, 0, sizeof(double) * kLines);
  const int32_t entries = aac_band_list(stream, rate, w->first, w->end, w->band);
  dequantise_channel(stream, quantised, spec, w, entries);
  // Noise has to be in place before TNS, which then shapes it together with the coded lines.
  for (int32_t e = 0; e < entries; ++e) {
    if (stream->huffman_codebook[w->band[e]] == 13)
      aac_pns_noise(spec + w->first[e], w->end[e] - w->first[e], stream->band_value[w->band[e]], noise);
  }
  tns_channel(stream, rt, rate, spec);
  // Checked before the filter bank, since a NaN that reached the overlap in the channel state
  // would spoil later frames too.
  if (!all_finite(spec, kLines)) {
    std::memset(output, 0, sizeof(double) * kLines);
    return DecResult::kAacReconstruct;
  }
  aac_filterbank(state, spec, output, stream->window_sequence, stream->window_shape);
  return DecResult::kOk;
}

DecResult aac_reconstruct_cpe(const AacIcsStream* left, const int32_t* left_quantised, const AacIcsStream* right,
                              const int32_t* right_quantised, int32_t rate, AacChannelState* left_state,
                              AacChannelState* right_state, int32_t ms_mask_present, const uint8_t* ms_used,
                              double* left_output, double* right_output, int32_t* noise_state) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (left == nullptr || right == nullptr || left_quantised == nullptr || right_quantised == nullptr ||
      left_state == nullptr || right_state == nullptr || left_output == nullptr || right_output == nullptr ||
      rt == nullptr || !band_values_in_range(left) || !band_values_in_range(right)) {
    if (left_output != nullptr) std::memset(left_output, 0, sizeof(double) * kLines);
    if (right_output != nullptr) std::memset(right_output, 0, sizeof(double) * kLines);
    return DecResult::kAacReconstruct;
  }
  int32_t local_noise = 1;
  int32_t* noise = noise_state != nullptr ? noise_state : &local_noise;
  AacReconstructScratch* w = reconstruct_scratch();
  double* l = w->spectrum[0];
  double* r = w->spectrum[1];
  std::memset(l, 0, sizeof(double) * kLines);
  std::memset(r, 0, sizeof(double) * kLines);
  // One band list serves both channels, so right must have the same window sequence, max_sfb and
  // grouping as left.
  const int32_t entries = aac_band_list(left, rate, w->first, w->end, w->band);
  dequantise_channel(left, left_quantised, l, w, entries);
  dequantise_channel(right, right_quantised, r, w, entries);

  // M/S (ISO/IEC 14496-3, 4.6.8.1), skipped where the right channel is intensity coded or both
  // channels carry noise.
  for (int32_t e = 0; e < entries; ++e) {
    const int32_t b = w->band[e];
    const int32_t lcb = left->huffman_codebook[b];
    const int32_t rcb = right->huffman_codebook[b];
    // For an intensity band the ms_used bit is a sign flag and not an M/S flag, and the right
    // lines are derived from the left later. Otherwise mid 3 and side 1 become left 4 and right 2.
    if (!ms_coded(ms_mask_present, ms_used, b) || rcb == 14 || rcb == 15 || (lcb == 13 && rcb == 13)) continue;
    for (int32_t i = w->first[e]; i < w->end[e]; ++i) {
      const double m = l[i];
      const double s = r[i];
      l[i] = m + s;
      r[i] = m - s;
    }
  }
  // PNS: an M/S-coded band with noise in both channels gets the same noise sequence twice
  // (ISO/IEC 14496-3, 4.6.13.3), each scaled to its own energy.
  for (int32_t e = 0; e < entries; ++e) {
    const int32_t b = w->band[e];
    const int32_t lcb = left->huffman_codebook[b];
    const int32_t rcb = right->huffman_codebook[b];
    const int32_t count = w->end[e] - w->first[e];
    // Kept so that the right channel can replay the left channel's sequence. The replay advances
    // only a copy, so the shared generator moves on by one band and not by two.
    const int32_t before = *noise;
    if (lcb == 13) aac_pns_noise(l + w->first[e], count, left->band_value[b], noise);
    if (rcb == 13) {
      if (lcb == 13 && ms_coded(ms_mask_present, ms_used, b)) {
        int32_t copy = before;
        aac_pns_noise(r + w->first[e], count, right->band_value[b], &copy);
      } else {
        aac_pns_noise(r + w->first[e], count, right->band_value[b], noise);
      }
    }
  }
  // Intensity stereo (ISO/IEC 14496-3, 4.6.8.2): codebook 14 out of phase, 15 in phase; a set
  // ms_used bit under ms_mask_present 1 flips the sign once more.
  for (int32_t e = 0; e < entries; ++e) {
    const int32_t b = w->band[e];
    const int32_t rcb = right->huffman_codebook[b];
    if (rcb != 14 && rcb != 15) continue;
    double sign = rcb == 14 ? -1.0 : 1.0;
    if (ms_mask_present == 1 && ms_used != nullptr && ms_used[b] != 0) sign = -sign;
    // A larger intensity position makes the right channel quieter: position 4 gives 2^-1, so
    // codebook 15 yields 0.5 * l[i] and codebook 14 yields -0.5 * l[i]. The left lines are taken
    // after M/S and noise filling but before TNS.
    const double scale = sign * aac_pow2_quarter(-right->band_value[b]);
    for (int32_t i = w->first[e]; i < w->end[e]; ++i) r[i] = scale * l[i];
  }
  // TNS follows the stereo steps because each channel has its own filters; filtering left earlier
  // would carry its shaping into the intensity bands of right.
  tns_channel(left, rt, rate, l);
  tns_channel(right, rt, rate, r);
  // Both spectra are tested before either filter bank runs, so one bad channel cannot leave the
  // pair with only one state advanced.
  if (!all_finite(l, kLines) || !all_finite(r, kLines)) {
    std::memset(left_output, 0, sizeof(double) * kLines);
    std::memset(right_output, 0, sizeof(double) * kLines);
    return DecResult::kAacReconstruct;
  }
  aac_filterbank(left_state, l, left_output, left->window_sequence, left->window_shape);
  aac_filterbank(right_state, r, right_output, right->window_sequence, right->window_shape);
  return DecResult::kOk;
}
