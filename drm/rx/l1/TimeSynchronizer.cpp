#include "drm/rx/l1/TimeSynchronizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/Numeric.h"
#include "common/SimdClones.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

namespace {

using mivo::math::kTwoPi;

// Symmetric low-pass h[0..40] (h[80 - j] = h[j]): gain 1.8..2.2 up to 4.5 kHz at 48 kHz and
// below 0.019 from 5.5 kHz up, so the 6 kHz-shifted taps pass about +1..+11 kHz, the DRM30
// band after the input rotation, and reject its mirror.
constexpr double kHalfPrototype[41] = {
    -0.00265802839641611,  -0.01970912920536988,  -0.019687850168394846, -0.0246100380167735,
    -0.023771528691700117, -0.017841257826301613, -0.007747410648438751, 0.0036701128222275236,
    0.0127400528650588,    0.016279809158424155,  0.012874642436694483,  0.003698464472565554,
    -0.007734965186287651, -0.016697236548012306, -0.01911669051862374,  -0.013312822468427857,
    -0.0009614184073078217, 0.013243036859950428, 0.023292204685849673,  0.02423221662315279,
    0.0145161310267333,    -0.0029934359302382653, -0.021630903697865803, -0.03329909879823832,
    -0.03181434789619436,  -0.015768758245817492, 0.010100470321225852,  0.035975698241923655,
    0.05032854697617939,   0.04449817137639856,   0.016803924332976637,  -0.025382199012482683,
    -0.06680857669836361,  -0.08865984466169548,  -0.07471364357013574,  -0.017426316539978913,
    0.07826912309879233,   0.19502785542440376,   0.30725842758206573,   0.3881862828560952,
    0.41765160751489466};

// Mode detection: one history decides when its best mode scores this many times the next one;
// the scores summed over at least kModeSumMinimum histories decide at kModeRatioSummed.
constexpr double kModeRatioAtOnce = 8.0;
constexpr double kModeRatioSummed = 4.0;
constexpr int kModeSumMinimum = 6;

// Modes A..D are decimated by 4 after the band-pass; mode E runs at full rate.
constexpr int kModeEDecorrLag = 432;   // useful length of mode E
constexpr int kModeEGuard = 48;        // guard length of mode E
const double kModeEProfileDecay = std::exp(-0.01);
const double kModeEAccDecay = std::exp(-0.0025);
// Symbols whose guard correlations are averaged before the first frequency step (about 0.1 s).
constexpr int kModeEFreqWarmSymbols = 48;

using mivo::math::finiteOr0;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t positiveMod(std::int64_t a, std::int64_t m) {
  std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// out[i] = x[i] conj(x[i + lag]) for i < n, written out (0 where a product is not finite).
void LagProductsPlain(const std::complex<double>* x, int lag, int n, std::complex<double>* out) {
  for (int i = 0; i < n; ++i) {
    const double xr = x[i].real(), xi = x[i].imag(), yr = x[i + lag].real(), yi = x[i + lag].imag();
    const double re = xr * yr + xi * yi, im = xi * yr - xr * yi;
    out[i] = std::isfinite(re) && std::isfinite(im) ? std::complex<double>(re, im) : std::complex<double>{};
  }
}

#if defined(__x86_64__)
// Two products to a register: the real parts as one horizontal add of x y, the imaginary parts
// as one horizontal subtraction of swap(x) y (the same single roundings as the plain loop).
__attribute__((target("avx2"))) void LagProductsAvx2(const std::complex<double>* x, int lag, int n,
                                                     std::complex<double>* out) {
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  int i = 0;
  for (; i + 1 < n; i += 2) {
    const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(x + i));
    const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double*>(x + i + lag));
    const __m256d re = _mm256_hadd_pd(_mm256_mul_pd(a, b), _mm256_setzero_pd());                   // re0 0 re1 0
    const __m256d im = _mm256_hsub_pd(_mm256_mul_pd(_mm256_permute_pd(a, 0x5), b), _mm256_setzero_pd());  // im0 0 im1 0
    const __m256d v = _mm256_unpacklo_pd(re, im);                                                    // re0 im0 re1 im1
    const __m256d ok = _mm256_cmp_pd(_mm256_and_pd(v, magnitude), largest, _CMP_LE_OQ);
    _mm256_storeu_pd(reinterpret_cast<double*>(out + i), _mm256_and_pd(v, _mm256_and_pd(ok, _mm256_permute_pd(ok, 0x5))));
  }
  LagProductsPlain(x + i, lag, n - i, out + i);
}
#endif

void LagProducts(const std::complex<double>* x, int lag, int n, std::complex<double>* out) {
#if defined(__x86_64__)
  if (mivo::HasAvx2()) return LagProductsAvx2(x, lag, n, out);
#endif
  LagProductsPlain(x, lag, n, out);
}

// profile[i] = profile[i] decay + |sums[i]|^2 (1 - decay) for i < n.
MIVO_AVX2_CLONES void DecayProfile(double* profile, const std::complex<double>* sums, int n, double decay) {
  const double* s = reinterpret_cast<const double*>(sums);
  const double rest = 1.0 - decay;
  for (int i = 0; i < n; ++i) {
    const double re = s[2 * i], im = s[2 * i + 1];
    profile[i] = profile[i] * decay + (re * re + im * im) * rest;
  }
}

}  // namespace

const std::array<double, TimeSynchronizer::kFilterTaps>& TimeSynchronizer::filterPrototype() {
  static const std::array<double, kFilterTaps> h = [] {
    std::array<double, kFilterTaps> v{};
    for (int j = 0; j <= 40; ++j) {
      v[j] = kHalfPrototype[j];
      v[80 - j] = kHalfPrototype[j];
    }
    return v;
  }();
  return h;
}

TimeSynchronizer::TimeSynchronizer()
    : hist_(kInitialHistory), dec_(kDecRing) {
  const auto& h = filterPrototype();
  for (int j = 0; j < kFilterTaps; ++j) {
    const double a = kTwoPi * 6000.0 * j / 48000.0;
    taps_[j] = h[j] * std::complex<double>(std::cos(a), std::sin(a));
  }
}

void TimeSynchronizer::setMode(RobustnessMode mode) {
  if (!IsKnownMode(mode)) return;
  mode_ = mode;
  modeE_ = (mode == RobustnessMode::E);
  const RobustnessModeParams& p = robustnessModeParams(mode);
  tu_ = p.usefulSamples;
  const int tg = p.usefulSamples * p.guardNumerator / p.guardDenominator;
  ts_ = tu_ + tg;
  q_ = modeE_ ? 1 : 4;
  keepBack_ = 2LL * ts_ + (modeE_ ? 480 : 1280);
  metricLag_ = modeE_ ? 480 : 1280 / q_;
  positions_ = (ts_ / q_) / 4;
  centre_ = (positions_ - 1) / 2;
  sumLen_ = (tg / q_) / 4;
  if (modeE_) sumLen_ = std::min(sumLen_, 3);
  histLen_ = 4 * (ts_ / q_);
  tolerance_ = modeE_ ? 1 : 0;
  window_ = modeE_ ? ts_ / 2 : 150;

  if (modeE_) {
    hypCount_ = 1;
    hypMode_[0] = RobustnessMode::E;
    hypUseful_[0] = kModeEDecorrLag;
    hypGuard_[0] = kModeEGuard;
    hyp_ = 0;
  } else {
    hypCount_ = 4;
    for (int h = 0; h < 4; ++h) {
      hypMode_[h] = ModeFromCode(h);  // the four hypotheses are modes A-D in turn
      const RobustnessModeParams& hp = robustnessModeParams(hypMode_[h]);
      hypUseful_[h] = hp.usefulSamples / 4;
      hypGuard_[h] = (hp.usefulSamples * hp.guardNumerator / hp.guardDenominator) / 4;
    }
    hyp_ = static_cast<int>(ModeIndex(mode));
  }
  metricHist_.assign(static_cast<std::size_t>(hypCount_) * histLen_, 0.0);
  metricWrite_ = 0;
  if (!modeE_) {
    // Per hypothesis: the number of its symbol periods in the metric history, as a phasor (its
    // real part the cosine).
    const int n = histLen_;
    rateTables_.assign(static_cast<std::size_t>(hypCount_) * n, {});
    for (int h = 0; h < hypCount_; ++h) {
      const int f = (4 * n) / (hypUseful_[h] + hypGuard_[h]);
      for (int l = 0; l < n; ++l)
        rateTables_[static_cast<std::size_t>(h) * n + l] = std::polar(1.0, -kTwoPi * static_cast<double>(l) * f / n);
    }
    eTrack_.energyProfile.clear();
    eTrack_.corrScratch.clear();
    eTrack_.guardSums.clear();
  } else {
    rateTables_.clear();
    eTrack_.energyProfile.assign(ts_, 0.0);
    eTrack_.corrScratch.assign(static_cast<std::size_t>(ts_) + 47, {});
    eTrack_.guardSums.assign(static_cast<std::size_t>(ts_), {});
  }
  resetPending_ = true;
}

void TimeSynchronizer::startAcquisition() {
  searching_ = true;
  modeDetection_ = true;
  pendingShift_ = 0;
  pendingOverride_ = true;
  alpha_ = 1.0;
  resetPending_ = true;
}

void TimeSynchronizer::stopModeDetection() { modeDetection_ = false; }

void TimeSynchronizer::stopSearch() { searching_ = false; }

void TimeSynchronizer::push(std::span<const std::complex<double>> samples) {
  const std::size_t count = samples.size();
  std::size_t held = static_cast<std::size_t>(pushed_ - histStart_);
  if (hist_.size() - held < count) {
    // Keep 4096 samples before the last cut: the longest look-back of any step.
    const std::int64_t keepFrom = std::max(histStart_, lastCutEnd_ - 4096);
    const std::int64_t dropped = std::min<std::int64_t>(keepFrom - histStart_, held);
    if (dropped > 0) {
      std::move(hist_.begin() + dropped, hist_.begin() + static_cast<std::ptrdiff_t>(held),
                hist_.begin());
      histStart_ += dropped;
      held -= static_cast<std::size_t>(dropped);
    }
    if (hist_.size() - held < count) hist_.resize(std::max(2 * hist_.size(), held + count));
  }
  std::copy(samples.begin(), samples.end(), hist_.begin() + static_cast<std::ptrdiff_t>(held));
  pushed_ += static_cast<std::int64_t>(count);
}

std::uint64_t TimeSynchronizer::samplesNeeded() const {
  if (mode_ == RobustnessMode::None) return 0;
  const std::int64_t need = lastCutEnd_ + (resetPending_ ? ts_ : lastAdvance_) - pushed_;
  return need > 0 ? static_cast<std::uint64_t>(need) : 0;
}

void TimeSynchronizer::doReset() {
  validFrom_ = lastCutEnd_;
  nextDec_ = 0;
  std::fill(metricHist_.begin(), metricHist_.end(), 0.0);
  metricWrite_ = 0;
  smoothed_.fill(0.0);
  smoothIdx_ = 0;
  sumRing_.fill(0.0);
  sumIdx_ = 0;
  peakRing_.fill(0.0);
  peakIdx_ = 0;
  std::fill(eTrack_.energyProfile.begin(), eTrack_.energyProfile.end(), 0.0);
  warmUp_ = positions_;
  modeCountdown_ = 17;
  scoreSum_.fill(0.0);
  scoreSums_ = 0;
  eTrack_.freqAcc = {};
  eTrack_.freqWarmSum = {};
  eTrack_.freqWarmCount = 0;
  firstLock_ = true;
  // Five outliers already counted: the first out-of-window candidate re-anchors at once.
  outlierCount_ = 5;
  outlierSum_ = 0;
  if (searching_ || !estimateValid_) {
    estimate_ = ts_;
    estimateValid_ = true;
  }
  resetPending_ = false;
}

void TimeSynchronizer::decimateTo(std::int64_t target) {
  for (std::int64_t i = nextDec_; i < target; ++i) {
    std::complex<double> y;
    if (modeE_) {
      y = sampleAt(validFrom_ + i);
    } else {
      const std::int64_t centre = validFrom_ + 4 * i;
      const int jmax = static_cast<int>(std::min<std::int64_t>(4 * i, kFilterTaps - 1));
      if (centre - jmax >= histStart_ && centre < pushed_) {
        const std::complex<double>* x = &hist_[static_cast<std::size_t>(centre - histStart_)];
        double re = 0.0, im = 0.0;
        for (int j = 0; j <= jmax; ++j) {
          const double xr = x[-j].real(), xi = x[-j].imag();
          const double gr = taps_[j].real(), gi = taps_[j].imag();
          re += gr * xr - gi * xi;
          im += gr * xi + gi * xr;
        }
        y = {re, im};
      } else {
        for (int j = 0; j <= jmax; ++j) y += taps_[j] * sampleAt(centre - j);
      }
    }
    dec_[static_cast<std::size_t>(i & (kDecRing - 1))] = y;
  }
  nextDec_ = std::max(nextDec_, target);
}

double TimeSynchronizer::guardMetric(std::int64_t pos, int hyp) const {
  const int d = hypUseful_[hyp];
  const int len = hypGuard_[hyp];
  double gr = 0.0, gi = 0.0, phi = 0.0;
  if (pos >= 0) {
    for (int k = 0; k < len; ++k) {
      const std::complex<double> a = dec_[static_cast<std::size_t>((pos + k) & (kDecRing - 1))];
      const std::complex<double> b =
          dec_[static_cast<std::size_t>((pos + k + d) & (kDecRing - 1))];
      gr += a.real() * b.real() + a.imag() * b.imag();
      gi += a.imag() * b.real() - a.real() * b.imag();
      phi += std::norm(a) + std::norm(b);
    }
  } else {
    for (int k = 0; k < len; ++k) {
      const std::complex<double> a = decAt(pos + k);
      const std::complex<double> b = decAt(pos + k + d);
      const std::complex<double> p = a * std::conj(b);
      gr += p.real();
      gi += p.imag();
      phi += std::norm(a) + std::norm(b);
    }
  }
  const double m = std::hypot(gr, gi) - 0.5 * phi;
  return std::isfinite(m) ? m : 0.0;
}

RobustnessMode TimeSynchronizer::decideMode() {
  if (modeCountdown_ >= 2) {
    --modeCountdown_;
    return RobustnessMode::None;
  }
  const int n = histLen_;
  // Per hypothesis, the metric's component at its symbol rate: its real part (the cosine's
  // projection, `score`) and its magnitude whatever its phase (`strength`).
  std::array<double, kMaxHypotheses> score{}, strength{};
  for (int h = 0; h < hypCount_; ++h) {
    const double* hist = &metricHist_[static_cast<std::size_t>(h) * n];
    const std::complex<double>* tab = &rateTables_[static_cast<std::size_t>(h) * n];
    std::complex<double> acc{};
    for (int l = 0; l < n; ++l) acc += hist[(metricWrite_ + l) % n] * tab[l];
    score[h] = finiteOr0(std::fabs(acc.real()) / hypGuard_[h]);
    strength[h] = finiteOr0(std::abs(acc) / hypGuard_[h]);
  }
  // Until the timing has locked the history starts anywhere in the symbol, and the cosine alone
  // can score the true mode near nothing when it lies a quarter symbol off, while the mode whose
  // metric steers the timing search (the one tried first) keeps its full score: at one start of
  // the Kuwait recording mode B scored 3e8 against 9e8 for mode A and was taken for mode A (first
  // FAC at 5.9 s). A mode whose strength stands that far clear of every other's is taken at once
  // (mode B there: 5.8e9 against 3e8). Otherwise the cosine's scores decide: with an echo the
  // strengths of the other modes rise too (a 1 ms echo: 2e9 for the true mode A, 7e8 for B), and
  // the cosine, whose phase the true mode's timing sets, keeps them apart better.
  {
    int top = 0;
    for (int h = 1; h < hypCount_; ++h)
      if (strength[h] > strength[top]) top = h;
    double next = 0.0;
    for (int h = 0; h < hypCount_; ++h)
      if (h != top) next = std::max(next, strength[h]);
    if (strength[top] > 0.0 && next > 0.0 && strength[top] / next > kModeRatioAtOnce) return hypMode_[top];
  }
  int best = -1;
  for (int h = 0; h < hypCount_; ++h)
    if (score[h] > 0.0 && (best < 0 || score[h] > score[best])) best = h;
  if (best < 0) return RobustnessMode::None;
  double second = 0.0;
  for (int h = 0; h < hypCount_; ++h)
    if (h != best) second = std::max(second, score[h]);
  if (second > 0.0 && score[best] / second > kModeRatioAtOnce) return hypMode_[best];
  // Echoes within the guard lift the other hypotheses' scores for a while, so that one history
  // rarely stands clear by the full ratio although the same mode wins it time after time: the
  // scores summed over the histories since the search began decide at a lower ratio, which
  // noise, whose winner wanders, does not reach.
  for (int h = 0; h < hypCount_; ++h) scoreSum_[h] += score[h];
  ++scoreSums_;
  if (scoreSums_ < kModeSumMinimum) return RobustnessMode::None;
  int sumBest = 0;
  for (int h = 1; h < hypCount_; ++h)
    if (scoreSum_[h] > scoreSum_[sumBest]) sumBest = h;
  double sumSecond = 0.0;
  for (int h = 0; h < hypCount_; ++h)
    if (h != sumBest) sumSecond = std::max(sumSecond, scoreSum_[h]);
  if (sumSecond > 0.0 && scoreSum_[sumBest] / sumSecond > kModeRatioSummed) return hypMode_[sumBest];
  return RobustnessMode::None;
}

void TimeSynchronizer::updateModeEProfile(std::int64_t p) {
  const std::int64_t a = p - ts_ / 2;
  const int span = ts_ + 47;
  // Products written out (the same roundings as x * conj(y), without the library's non-finite
  // recovery, whose results are dropped below anyway); the history read directly when the whole
  // span lies in it.
  const bool inside = a >= validFrom_ && a >= histStart_ && a + span + kModeEDecorrLag <= pushed_;
  if (inside) {
    LagProducts(hist_.data() + (a - histStart_), kModeEDecorrLag, span, eTrack_.corrScratch.data());
  } else {
    for (int i = 0; i < span; ++i) {
      const std::complex<double> x = sampleAt(a + i), y = sampleAt(a + i + kModeEDecorrLag);
      std::complex<double> e(x.real() * y.real() + x.imag() * y.imag(), x.imag() * y.real() - x.real() * y.imag());
      if (!std::isfinite(e.real()) || !std::isfinite(e.imag())) e = {};
      eTrack_.corrScratch[static_cast<std::size_t>(i)] = e;
    }
  }
  // The sliding sum over the guard (a chain from slot to slot), then the profile's update, which
  // no slot waits for.
  std::complex<double> s{};
  for (int i = 0; i < kModeEGuard; ++i) s += eTrack_.corrScratch[i];
  eTrack_.guardSums[0] = s;
  for (int j = 1; j < ts_; ++j) {
    s += eTrack_.corrScratch[j + kModeEGuard - 1] - eTrack_.corrScratch[j - 1];
    eTrack_.guardSums[static_cast<std::size_t>(j)] = s;
  }
  const int first = static_cast<int>(positiveMod(a, ts_));
  DecayProfile(eTrack_.energyProfile.data() + first, eTrack_.guardSums.data(), ts_ - first, kModeEProfileDecay);
  DecayProfile(eTrack_.energyProfile.data(), eTrack_.guardSums.data() + (ts_ - first), first, kModeEProfileDecay);
}

void TimeSynchronizer::trackModeE(std::int64_t base, SymbolTiming& result) {
  std::int64_t p = base + ts_;
  updateModeEProfile(p);
  if (!searching_) {
    const std::size_t peak = static_cast<std::size_t>(
        std::max_element(eTrack_.energyProfile.begin(), eTrack_.energyProfile.end()) -
        eTrack_.energyProfile.begin());
    const std::int64_t lo = p - ts_ / 2;
    p = lo + positiveMod(static_cast<std::int64_t>(peak) - lo, ts_);
  }
  std::complex<double> acc{};
  for (int k = 0; k < kModeEGuard; ++k)
    acc += sampleAt(p + k) * std::conj(sampleAt(p + k + kModeEDecorrLag));
  if (!std::isfinite(acc.real()) || !std::isfinite(acc.imag())) acc = {};
  result.guardCorrelation = acc;
  result.frequencyOffset = 0.0;
  if (searching_ && firstLock_) {
    // No symbol timing yet: the correlation is not over a guard interval.
    eTrack_.freqAcc = {};
    eTrack_.freqWarmSum = {};
    eTrack_.freqWarmCount = 0;
  } else if (eTrack_.freqWarmCount < kModeEFreqWarmSymbols) {
    // The loop below weighs each symbol against the magnitude it has averaged; started from
    // nothing, its first steps took the whole phase of one symbol's correlation, which at a C/N
    // of 3 to 4 dB is mostly noise: the carrier walked by up to half a carrier spacing a symbol
    // and settled a whole carrier off, after the integer offset had been decided (no lock with
    // a carrier 120 Hz off at 4 dB, at once without). The first symbols are averaged instead,
    // and their phase taken in one step.
    eTrack_.freqWarmSum += acc;
    if (++eTrack_.freqWarmCount == kModeEFreqWarmSymbols) {
      const double phi = std::atan2(eTrack_.freqWarmSum.imag(), eTrack_.freqWarmSum.real());
      eTrack_.freqAcc = std::isfinite(phi)
                            ? std::complex<double>(std::abs(eTrack_.freqWarmSum) / kModeEFreqWarmSymbols, 0.0)
                            : std::complex<double>{};
      result.frequencyOffset = finiteOr0(phi) / (kTwoPi * kModeEDecorrLag);
    }
  } else {
    acc += (eTrack_.freqAcc - acc) * kModeEAccDecay;
    const double phi = std::atan2(acc.imag(), acc.real());
    eTrack_.freqAcc = std::isfinite(phi) ? std::complex<double>(std::abs(acc), 0.0) : std::complex<double>{};
    result.frequencyOffset = finiteOr0(phi) / (kTwoPi * kModeEDecorrLag);
  }
}

void TimeSynchronizer::scanGuardMetrics(std::int64_t prevNext, std::int64_t target, std::int64_t pad) {
  std::int64_t pos = floorDiv(prevNext - metricLag_ + 3, 4) * 4;
  for (; pos < target - metricLag_; pos += 4) {
    double current = 0.0;
    for (int h = 0; h < hypCount_; ++h) {
      const double m = guardMetric(pos, h);
      metricHist_[static_cast<std::size_t>(h) * histLen_ + metricWrite_] = m;
      if (h == hyp_) current = m;
    }
    metricWrite_ = (metricWrite_ + 1) % histLen_;
    if (!searching_) continue;
    if (warmUp_ >= 2) {
      --warmUp_;
      continue;
    }
    double s = finiteOr0(alpha_ * current + (1.0 - alpha_) * smoothed_[smoothIdx_]);
    smoothed_[smoothIdx_] = s;
    sumRing_[sumIdx_] = s;
    sumIdx_ = (sumIdx_ + 1) % sumLen_;
    double sum = 0.0;
    for (int i = 0; i < sumLen_; ++i) sum += sumRing_[i];
    if (++smoothIdx_ == positions_) {
      smoothIdx_ = 0;
      alpha_ = alpha_ > 0.1 ? alpha_ / 2.0 : 0.1;
    }
    peakRing_[peakIdx_] = finiteOr0(sum);
    peakIdx_ = (peakIdx_ + 1) % positions_;
    // The first largest from the oldest on: the ring's two runs in turn, without a modulo.
    int u = 0;
    double best = peakRing_[peakIdx_];
    for (int o = 1; o < positions_ - peakIdx_; ++o) {
      const double v = peakRing_[peakIdx_ + o];
      if (v > best) {
        best = v;
        u = o;
      }
    }
    for (int i = 0; i < peakIdx_; ++i) {
      const double v = peakRing_[i];
      if (v > best) {
        best = v;
        u = positions_ - peakIdx_ + i;
      }
    }
    if (std::abs(u - centre_) <= tolerance_ && candidates_.count < 5) {
      candidates_.at[candidates_.count++] =
          modeE_ ? validFrom_ - ts_ / 2 + pos - 4 * (u - centre_)
                 : validFrom_ - ts_ / 2 - 10 - pad + 4 * pos;
    }
  }
}

std::int64_t TimeSynchronizer::nextAdvance(std::int64_t base, std::int32_t trackingShift, SymbolTiming& result) {
  std::int64_t advance;
  if (searching_) {
    for (int c = 0; c < candidates_.count; ++c) {
      const std::int64_t diff = candidates_.at[c] - base;
      if (diff > ts_ - window_ && diff < ts_ + window_) {
        // The first candidate anchors the timing wherever it lies, as one outside the window
        // does: smoothed from the nominal step, a cut up to the window's width off would take
        // hundreds of symbols to come in.
        estimate_ = firstLock_ ? static_cast<double>(diff) : 0.99 * estimate_ + 0.01 * static_cast<double>(diff);
        outlierCount_ = 0;
        outlierSum_ = 0;
        firstLock_ = false;
      } else {
        ++outlierCount_;
        outlierSum_ += diff;
        if (outlierCount_ >= 6) {
          estimate_ = firstLock_ ? static_cast<double>(diff) : static_cast<double>(outlierSum_) / 6.0;
          firstLock_ = false;
          outlierCount_ = 0;
          outlierSum_ = 0;
        }
      }
    }
    advance = std::clamp<std::int64_t>(static_cast<std::int64_t>(estimate_), 1, 2LL * ts_);
    estimate_ += ts_ - static_cast<double>(advance);
    result.acquiring = true;
  } else {
    const std::int64_t whole = static_cast<std::int64_t>(estimate_);
    const std::int64_t requested =
        (pendingOverride_ ? 0 : static_cast<std::int64_t>(trackingShift)) + pendingShift_ + whole;
    advance = std::clamp<std::int64_t>(requested, 1, 2LL * ts_);
    result.shiftApplied = (pendingShift_ != 0);
    appliedShiftTotal_ += advance - pendingShift_ - whole;
    pendingShift_ = 0;
    pendingOverride_ = false;
    result.trackingStep = true;
  }
  return advance;
}

bool TimeSynchronizer::process(std::int32_t trackingShift, std::span<std::complex<double>> out,
                               SymbolTiming& result) {
  result = SymbolTiming{};
  if (mode_ == RobustnessMode::None) return false;
  if (out.size() < static_cast<std::size_t>(tu_)) return false;
  const std::int64_t neededEnd = lastCutEnd_ + (resetPending_ ? ts_ : lastAdvance_);
  if (pushed_ < neededEnd) return false;

  if (resetPending_) doReset();

  const std::int64_t base = neededEnd - keepBack_;
  const std::int64_t rel = neededEnd - validFrom_;
  std::int64_t target = rel;
  std::int64_t pad = 0;
  if (!modeE_) {
    target = floorDiv(rel + 3, 4);
    pad = 4 * target - rel;
  }

  candidates_.count = 0;
  const bool analyse = searching_ || modeDetection_;
  const std::int64_t prevNext = nextDec_;
  if (analyse)
    decimateTo(target);
  else
    nextDec_ = target;

  if (modeE_) trackModeE(base, result);

  if (analyse) scanGuardMetrics(prevNext, target, pad);

  if (!modeE_ && modeDetection_) {
    const RobustnessMode decided = decideMode();
    if (IsKnownMode(decided)) {
      result.detectedMode = decided;
      result.modeDiffers = (decided != mode_);
      modeDetection_ = false;
    }
  }

  const std::int64_t advance = nextAdvance(base, trackingShift, result);

  const std::int64_t cut = base + advance;
  if (cut >= validFrom_ && cut >= histStart_ && cut + tu_ <= pushed_) {
    const auto from = hist_.begin() + (cut - histStart_);
    std::copy(from, from + tu_, out.begin());
  } else {
    for (int i = 0; i < tu_; ++i) out[i] = sampleAt(cut + i);
  }
  result.neededEnd = neededEnd;
  result.cutStart = cut;
  result.shift = static_cast<std::int32_t>(ts_ - advance);
  result.appliedShiftTotal = appliedShiftTotal_;
  lastCutEnd_ = neededEnd;
  lastAdvance_ = advance;
  return true;
}

}  // namespace drm::rx
