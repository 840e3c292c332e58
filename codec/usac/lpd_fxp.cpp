// Fixed-point primitives of the LPD path. The constant tables (eighth-wave cos/sin in Q31 and Q15,
// 1/sqrt for the square root) are formula tables built once per process:
//   eighth wave: cos(pi i / 1024), sin(pi i / 1024), i = 0..256, in Q31 (cos 0 stored as 0x7FFFFFFF)
//   1/sqrt:      1 / sqrt(2 (1 + i / 128)), i = 0..130, in Q31, followed by one 0 entry
//   2^f series:  round(2^15 ln2^p / p!), p = 1..5
#include "codec/usac/lpd_fxp.h"

#include <atomic>
#include <cmath>

#include "codec/aac/dec_runtime.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;
constexpr int32_t kInvSqrtEntries = 131;

struct FxpConstTables {
  int32_t wave_q31[2 * (kFxpEighthWaveSteps + 1)];
  int16_t wave_q15[2 * (kFxpEighthWaveSteps + 1)];
  int32_t inv_sqrt[kInvSqrtEntries + 1];
  int64_t pow2_series[6];  // round(2^15 ln2^p / p!), p = 1..5, limited to 32767
};

FxpConstTables g_fxp_tables;
DecOnce g_fxp_tables_once;
std::atomic<bool> g_fxp_tables_ready{false};

int32_t RoundQ31(double v) {
  const double r = std::floor(v * 2147483648.0 + 0.5);
  return r >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(r);
}

// Q31 to Q15 with rounding; the sum is formed in 64 bits and limited to 0x7FFF.
int16_t Q31ToQ15(int32_t v) {
  const int64_t r = (static_cast<int64_t>(v) + 0x8000) >> 16;
  return static_cast<int16_t>(r > 0x7FFF ? 0x7FFF : r);
}

void BuildFxpTables() {
  for (int32_t i = 0; i <= kFxpEighthWaveSteps; ++i) {
    const double a = kPi * i / 1024.0;
    g_fxp_tables.wave_q31[2 * i] = i == 0 ? INT32_MAX : RoundQ31(std::cos(a));
    g_fxp_tables.wave_q31[2 * i + 1] = RoundQ31(std::sin(a));
    g_fxp_tables.wave_q15[2 * i] = Q31ToQ15(g_fxp_tables.wave_q31[2 * i]);
    g_fxp_tables.wave_q15[2 * i + 1] = Q31ToQ15(g_fxp_tables.wave_q31[2 * i + 1]);
  }
  for (int32_t i = 0; i < kInvSqrtEntries; ++i)
    g_fxp_tables.inv_sqrt[i] = RoundQ31(1.0 / std::sqrt(2.0 * (1.0 + i / 128.0)));
  g_fxp_tables.inv_sqrt[kInvSqrtEntries] = 0;
  double factorial = 1.0;
  for (int32_t p = 1; p <= 5; ++p) {
    factorial *= p;
    const double v = std::floor(32768.0 * std::pow(std::log(2.0), p) / factorial + 0.5);
    g_fxp_tables.pow2_series[p] = static_cast<int64_t>(v > 32767.0 ? 32767.0 : v);
  }
  g_fxp_tables_ready.store(true, std::memory_order_release);
}

const FxpConstTables& Tables() {
  if (!g_fxp_tables_ready.load(std::memory_order_acquire)) dec_call_once(&g_fxp_tables_once, BuildFxpTables);
  return g_fxp_tables;
}

}  // namespace

const int32_t* fxp_eighth_wave_q31() { return Tables().wave_q31; }

const int16_t* fxp_eighth_wave_q15() { return Tables().wave_q15; }

void fxp_cos_sin_q15(int32_t a, int32_t* cos_out, int32_t* sin_out) {
  const int16_t* t = Tables().wave_q15;
  a &= 2047;
  int32_t sin_sign = 1;
  int32_t cos_sign = 1;
  if (a > 1024) {  // 2 pi - theta: same cosine, negated sine
    a = 2048 - a;
    sin_sign = -1;
  }
  if (a > 512) {  // pi - theta: negated cosine, same sine
    a = 1024 - a;
    cos_sign = -1;
  }
  int32_t c, s;
  if (a > kFxpEighthWaveSteps) {  // pi/2 - theta: cosine and sine exchanged
    c = t[2 * (512 - a) + 1];
    s = t[2 * (512 - a)];
  } else {
    c = t[2 * a];
    s = t[2 * a + 1];
  }
  *cos_out = cos_sign * c;
  *sin_out = sin_sign * s;
}

int32_t fxp_norm(int32_t x) {
  const uint32_t u = static_cast<uint32_t>(x ^ (x >> 31));
  return u == 0 ? 31 : __builtin_clz(u) - 1;
}

int32_t fxp_sqrt(int32_t x) {
  if (x <= 0) return 0;
  const int32_t* t = Tables().inv_sqrt;
  const int32_t s = fxp_norm(x);
  const int64_t xn = static_cast<int64_t>(static_cast<uint32_t>(x) << s);  // [2^30, 2^31)
  const int32_t i = static_cast<int32_t>(xn >> 23) & 127;
  const int64_t f = xn & 0x7FFFFF;  // Q23 position between entries i and i + 1
  const int64_t e0 = t[i], e1 = t[i + 1], e2 = t[i + 2];
  // Newton forward interpolation: e0 + f (e1 - e0) + f (1 - f) / 2 (2 e1 - e0 - e2).
  const int64_t ff = (f * ((int64_t{1} << 23) - f)) >> 23;
  const int64_t inv = e0 + (((e1 - e0) * f) >> 23) + (((2 * e1 - e0 - e2) * ff) >> 24);
  // The table holds 1 / (2 sqrt(X)) for X = xn / 2^31 in [0.5, 1), so X * 2 * entry = sqrt(X).
  int64_t r = (xn * inv) >> 30;
  if (r > INT32_MAX) r = INT32_MAX;
  if (s & 1) r = (r * 0x5A827999) >> 31;  // sqrt(1/2) in Q31
  return static_cast<int32_t>(r >> (s >> 1));
}

int32_t fxp_cos(int32_t phase, int32_t scale) {
  if (scale < 0) scale = 0;
  if (scale > 10) scale = 10;
  // cos is even: work on |phase|, in units of pi with 31 - scale fraction bits after * 1/pi.
  const uint64_t p = phase < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(phase))
                               : static_cast<uint64_t>(phase);
  const uint64_t turns = (p * 0x28BE60DCu) >> 31;  // 1/pi in Q31
  const int32_t shift = 21 - scale;                // leaves 1024 steps per pi
  const int32_t pos = static_cast<int32_t>((turns >> shift) & 2047);
  const int64_t frac = static_cast<int64_t>(turns & ((uint64_t{1} << shift) - 1));
  int32_t c, s;
  fxp_cos_sin_q15(pos, &c, &s);
  // Remaining angle in radians, Q16: frac / 2^shift steps of pi/1024 (pi/4 in Q31 = 0x6487ED51).
  const int64_t delta_q16 = (frac * 0x6487ED51) >> (shift + 23);
  return fxp_sat32(static_cast<int64_t>(c) * 65536 - static_cast<int64_t>(s) * delta_q16);
}

void fxp_pow10_div28(int32_t index, int32_t* mantissa, int32_t* exponent) {
  if (mantissa == nullptr || exponent == nullptr) return;
  const int64_t i = index & 0xFF;
  // i / 28 in Q24 (0x9249250 / 16 is 2^28 / 28 rounded up), normalised to keep the product's
  // precision, times log2(10) / 4 in Q31: x = i log2(10) / 28 in Q(22 + s).
  int64_t b = (i * 0x9249250) >> 8;
  int32_t s = 0;
  while (b != 0 && b < (int64_t{1} << 29)) {
    b <<= 1;
    ++s;
  }
  const int64_t x = ((b * 0x6A4D3C26) >> 31) & ~int64_t{1};
  const int32_t point = 22 + s;
  int32_t whole = static_cast<int32_t>(x >> point);
  const int64_t rest = x - (static_cast<int64_t>(whole) << point);  // 0 <= rest < 2^point
  int64_t f = 9 - s >= 0 ? rest << (9 - s) : rest >> (s - 9);      // Q31
  if (f > (int64_t{1} << 30)) {  // fraction above 0.5: 2^x = 2^(whole + 1) 2^(f - 1)
    f -= int64_t{1} << 31;
    ++whole;
  }
  // 2^f = sum (f ln 2)^p / p!, p = 0..5, the coefficients in Q15, the powers of f in Q31.
  const int64_t* coeff = Tables().pow2_series;
  int64_t m = int64_t{1} << 30;
  int64_t power = int64_t{1} << 31;  // f^0 in Q31
  for (int32_t p = 1; p <= 5; ++p) {
    power = ((f * power) >> 31) & ~int64_t{1};
    m += (coeff[p] * power) >> 16;
  }
  *mantissa = fxp_sat32(m);
  *exponent = whole + 1;
}
