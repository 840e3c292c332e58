#include "drm/rx/l1/InputStage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/SimdClones.h"

namespace drm::rx {

InputStage::InputStage(const Layer1Config& c, IqRateConverter* decimator, IqRateConverter* modeEConverter)
    : inputRate_(c.inputSampleRate),
      input48_(c.inputSampleRate == 48000),
      decimator_(decimator),
      modeEConverter_(modeEConverter) {
  inputA_.reserve(1 << 19);
  if (!input48_) inputC_.reserve(kComplexInputCapacity);
  // One block of up to 4096 input samples must fit after conversion.
  const double r = (c.modeEPossible() ? 192000.0 : 48000.0) / static_cast<double>(c.inputSampleRate);
  const auto scratch = std::max<std::size_t>(4096, static_cast<std::size_t>(std::max(1.0, r) * 1.01 * 4096) + 256);
  probe_.configure(c.inputSampleRate);
  silenceMin_ = std::max<std::int64_t>(1, c.inputSampleRate / 10);
  silenceWeight_ = 1.0 / static_cast<double>(10 * silenceMin_);
  double decay = 1.0;
  for (std::size_t k = kWatchBlock; k-- > 0;) {
    watchWeights_[k] = silenceWeight_ * decay;
    decay *= 1.0 - silenceWeight_;
  }
  watchDecay_ = decay;
  convIn_.assign(2 * 4096, 0.0f);
  convOut_.assign(2 * scratch, 0.0f);
  // The FIFOs between the stages never grow during reception: a step adds less than 4096
  // entries past their limits.
  ringB_.reserveForLimit(kRingBCapacity, 4096);
  ringC_.reserveForLimit(kRingCCapacity + kHistoryCapacity, 4096);
  history_.assign(kHistoryCapacity, {});
  if (!input48_) {
    inputX_.reserve(1 << 19);
    leadIn();
  }
}

std::size_t InputStage::freeSpace() const {
  const std::size_t v = input48_ ? inputA_.size() : 2 * inputC_.size();
  return v >= kRealInputCapacity ? 0 : (kRealInputCapacity - v) / 2;
}

namespace {

// Rotation phasors in steps of a 64th of the rate (750 Hz at 48 kHz). The eighths are the exact
// values, so the nominal +6 kHz rotation is free of rounding.
struct RotationTable {
  std::complex<double> v[InputStage::kRotationSteps];
  RotationTable() {
    static constexpr double kC = 0.70710678118654752440;
    static constexpr std::complex<double> kEighths[8] = {{1, 0},   {kC, kC},   {0, 1},  {-kC, kC},
                                                         {-1, 0}, {-kC, -kC}, {0, -1}, {kC, -kC}};
    for (int k = 0; k < InputStage::kRotationSteps; ++k)
      v[k] = k % 8 == 0 ? kEighths[k / 8] : std::polar(1.0, 2.0 * std::numbers::pi * k / InputStage::kRotationSteps);
  }
};

const RotationTable& Rotations() {
  static const RotationTable table;
  return table;
}

// The same phasors at half amplitude in single precision, for complex input: the real signal
// of the 48 kHz path holds the positive frequencies at half their amplitude, and the stages
// after the mixer see the same levels either way.
struct HalfRotationTable {
  std::complex<float> v[InputStage::kRotationSteps];
  HalfRotationTable() {
    for (int k = 0; k < InputStage::kRotationSteps; ++k) v[k] = std::complex<float>(0.5 * Rotations().v[k]);
  }
};

const HalfRotationTable& HalfRotations() {
  static const HalfRotationTable table;
  return table;
}

// Whether all n values are finite.
bool AllFinitePlain(const double* v, std::size_t n) {
  bool finite = true;
  for (std::size_t k = 0; k < n; ++k) finite &= std::isfinite(v[k]);
  return finite;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool AllFiniteAvx2(const double* v, std::size_t n) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  __m256d finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_and_pd(_mm256_loadu_pd(v + k), magnitude), largest, _CMP_LE_OQ));
    finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_and_pd(_mm256_loadu_pd(v + k + 4), magnitude), largest, _CMP_LE_OQ));
  }
  return _mm256_movemask_pd(finite) == 0xF && AllFinitePlain(v + k, n - k);
}
#endif

bool AllFinite(const double* v, std::size_t n) {
#if defined(__x86_64__)
  if (mivo::HasAvx2()) return AllFiniteAvx2(v, n);
#endif
  return AllFinitePlain(v, n);
}

// y[i] = x[i] w[i] as (xr wr - xi wi, xr wi + xi wr), each product rounded once.
void MixRunPlain(const std::complex<double>* x, const std::complex<double>* w, std::size_t n,
                 std::complex<double>* y) {
  for (std::size_t i = 0; i < n; ++i) {
    const double xr = x[i].real(), xi = x[i].imag(), c = w[i].real(), s = w[i].imag();
    y[i] = {xr * c - xi * s, xr * s + xi * c};
  }
}

#if defined(__x86_64__)
// Two samples to a register: xr (wr, wi) and xi (wi, wr), subtracted and added in one step.
__attribute__((target("avx2"))) void MixRunAvx2(const std::complex<double>* x, const std::complex<double>* w,
                                                std::size_t n, std::complex<double>* y) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(x + i));
    const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double*>(w + i));
    const __m256d re = _mm256_mul_pd(_mm256_movedup_pd(a), b);                                    // xr wr, xr wi
    const __m256d im = _mm256_mul_pd(_mm256_permute_pd(a, 0xF), _mm256_permute_pd(b, 0x5));      // xi wi, xi wr
    _mm256_storeu_pd(reinterpret_cast<double*>(y + i), _mm256_addsub_pd(re, im));
  }
  MixRunPlain(x + i, w + i, n - i, y + i);
}
#endif

void MixRun(const std::complex<double>* x, const std::complex<double>* w, std::size_t n, std::complex<double>* y) {
#if defined(__x86_64__)
  if (mivo::HasAvx2()) return MixRunAvx2(x, w, n, y);
#endif
  MixRunPlain(x, w, n, y);
}

// k modulo the step count, in 0 .. count - 1 also for negative k.
int WrapStep(std::int64_t k) {
  static_assert((InputStage::kRotationSteps & (InputStage::kRotationSteps - 1)) == 0);
  return static_cast<int>(k & (InputStage::kRotationSteps - 1));
}

}  // namespace

// Rotation so the DRM band sits at 6 kHz of the real signal: +6 kHz for a signal at the centre
// of the I/Q band, other values once the acquisition found the signal elsewhere.
void InputStage::rotateAndConvert(double i, double q) {
  // Written out: the inputs are finite, so the library's checks for infinite products are not
  // needed.
  const Cplx w = Rotations().v[rotIndex_];
  const Cplx r(i * w.real() - q * w.imag(), i * w.imag() + q * w.real());
  rotIndex_ = WrapStep(rotIndex_ + rotStep_);
  inputA_.push(hilbert_.process(r.real(), r.imag()));
}

void InputStage::push(const double* iq, std::size_t pairs, Layer1Status& st) {
  // The silence watch's state stays in registers over the block (its average is a chain from
  // sample to sample; through the members every sample waited for a store and a load).
  SilenceWatch w{powerAvg_, silenceFloor_, silentRun_, silenceMin_, silenceWeight_, silenceSeen_, signalReturned_};
  if (input48_) {
    for (std::size_t k = 0; k < pairs; ++k) {
      double i = iq[2 * k], q = iq[2 * k + 1];
      if (!std::isfinite(i) || !std::isfinite(q)) {
        st.nonFiniteSamples++;
        i = q = 0.0;
      }
      const Cplx c(i, q);
      if (!probe_.ready()) probe_.push(&c, 1);
      w.watch(i * i + q * q);
      rotateAndConvert(i, q);
    }
  } else {
    // Straight into the input ring (a block of finite values, the rule, as one copy); the
    // silence watch and the probe take it from there.
    Cplx* to = inputC_.extend(pairs);
    if (pairs > 0 && AllFinite(iq, 2 * pairs)) {
      std::memcpy(static_cast<void*>(to), iq, pairs * sizeof(Cplx));
    } else {
      for (std::size_t k = 0; k < pairs; ++k) {
        double i = iq[2 * k], q = iq[2 * k + 1];
        if (!std::isfinite(i) || !std::isfinite(q)) {
          st.nonFiniteSamples++;
          i = q = 0.0;
        }
        to[k] = Cplx(i, q);
      }
    }
    // Block by block where the quick test allows (the sample by sample average is a chain of
    // three dependent operations a sample: 5 % of mode E's decode time), sample by sample else.
    std::size_t k = 0;
    for (; k + kWatchBlock <= pairs; k += kWatchBlock)
      if (!w.watchBlock(to + k, watchWeights_.data(), watchDecay_))
        for (std::size_t j = k; j < k + kWatchBlock; ++j) w.watch(to[j].real() * to[j].real() + to[j].imag() * to[j].imag());
    for (; k < pairs; ++k) w.watch(to[k].real() * to[k].real() + to[k].imag() * to[k].imag());
    if (!probe_.ready()) probe_.push(to, pairs);
  }
  powerAvg_ = w.average;
  silenceFloor_ = w.floor;
  silentRun_ = w.run;
  silenceSeen_ = w.seen;
  signalReturned_ = w.returned;
  st.samplesIn += pairs;
}

bool InputStage::SilenceWatch::watchBlock(const Cplx* x, const double* blockWeights, double decay) {
  // Four lanes, so that no sum or extreme waits on the one before.
  double lo[4], hi[4], sum[4];
  for (int j = 0; j < 4; ++j) {
    lo[j] = std::numeric_limits<double>::infinity();
    hi[j] = 0.0;
    sum[j] = 0.0;
  }
  for (std::size_t k = 0; k < kWatchBlock; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const double p = x[k + j].real() * x[k + j].real() + x[k + j].imag() * x[k + j].imag();
      lo[j] = p < lo[j] ? p : lo[j];
      hi[j] = p > hi[j] ? p : hi[j];
      sum[j] += blockWeights[k + j] * p;
    }
  }
  const double low = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  const double high = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  const double added = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  if (!std::isfinite(high) || !std::isfinite(added) || !std::isfinite(average)) return false;
  // The rounding of either way of averaging stays below 1e-10 of the floor: 1e-4 is room enough.
  if (!(low > kSilenceFloor * 1.0001 * std::max(average, high))) return false;
  if (seen) returned = true;
  seen = false;
  run = 0;
  average = decay * average + added;
  floor = kSilenceFloor * average;
  return true;
}

void InputStage::configureDrm30(int ts, int tu, bool restartSearch) {
  ts_ = ts;
  resampler_ = std::make_unique<FractionalResampler>(ts);
  resampled_.assign(static_cast<std::size_t>(resampler_->maxOutputSamples()), 0.0);
  mixed_.assign(FrequencyAcquisition::outputCapacity(static_cast<std::size_t>(ts)), {});
  FrequencyAcquisitionConfig fc;
  fc.blockSize = ts;
  fc.fftSize = tu;
  fc.fftSizeEighth = tu / 8;
  fc.coarseOnly = true;
  freqAcq_.configure(fc, !restartSearch);
  if (restartSearch) {
    freqAcq_.restart();
    lag_.drop(0, ringB_.size());
    ringB_.clear();
    ringC_.clear();
    replayLimit_ = kRingCCapacity;
    clearHistory();
    rotationChecked_ = false;
  }
}

void InputStage::clearAll() {
  inputC_.clear();
  clearConverted();
}

void InputStage::consumeSymbolSamples(std::size_t n) {
  n = std::min(n, ringC_.size());
  const Cplx* x = ringC_.data();
  std::size_t k = n > kHistoryCapacity ? n - kHistoryCapacity : 0;
  while (k < n) {
    const std::size_t run = std::min(n - k, kHistoryCapacity - historyWrite_);
    std::copy(x + k, x + k + run, history_.begin() + static_cast<std::ptrdiff_t>(historyWrite_));
    historyWrite_ = (historyWrite_ + run) % kHistoryCapacity;
    k += run;
  }
  historyCount_ = std::min(kHistoryCapacity, historyCount_ + n);
  consumed_ += static_cast<std::int64_t>(n);
  ringC_.consume(n);
  if (ringC_.size() <= kRingCCapacity) replayLimit_ = kRingCCapacity;
}

std::size_t InputStage::replayHistory() {
  const auto since = static_cast<std::size_t>(std::max<std::int64_t>(0, consumed_ - disturbedAt_));
  const std::size_t n = std::min(historyCount_, since);
  if (n == 0) return 0;
  // The replayed samples in front of those not consumed yet: the same stream again from n back.
  const std::size_t start = (historyWrite_ + kHistoryCapacity - n) % kHistoryCapacity;
  const std::size_t first = std::min(n, kHistoryCapacity - start);
  ringC_.prepend(history_.data(), n - first);
  ringC_.prepend(history_.data() + start, first);
  // They are consumed again and recorded again where they stood.
  historyWrite_ = start;
  historyCount_ -= n;
  consumed_ -= static_cast<std::int64_t>(n);
  disturbedAt_ = consumed_;
  replayLimit_ = kRingCCapacity + n;
  return n;
}

void InputStage::clearConverted() {
  lag_.drop(0, inputA_.size() + ringB_.size());
  clearHistory();
  modeEConverting_ = false;
  inputA_.clear();
  inputE_.clear();
  inputX_.clear();
  if (!input48_) leadIn();
  ringB_.clear();
  ringC_.clear();
  replayLimit_ = kRingCCapacity;
}

// Input at other rates than 48 kHz: blocks of b complex samples through the converter the
// current mode needs. At most a quarter second (a twentieth in mode E) per step, so that a
// backlog is worked off over several steps. Returns true when that limit stopped it.
bool InputStage::convert(std::size_t b, bool e, Layer1Status& st, Cplx turn) {
  if (input48_) return false;
  const std::size_t limit = static_cast<std::size_t>(inputRate_ / (e ? 20 : 4));
  std::size_t done = 0;
  while (inputC_.size() >= b && b > 0) {
    if (done >= limit) return true;
    const Cplx* x = inputC_.data();
    done += b;
    // Mode E at 192 kHz goes through the converter only once the measured rate offset is worth
    // correcting, and then stays on it until the next search: each change of path moves the
    // signal by the converter's delay and replays its stale history, and at a threshold near zero
    // the rate estimate's noise (a few hundredths of a hertz) switched paths every few seconds,
    // each switch breaking the channel estimate for a frame or two (FAC lost at a C/N of 40 dB).
    if (e && !modeEConverting_ && std::abs(st.sampleRateOffsetHz) > kModeEConverterOnHz) modeEConverting_ = true;
    if (e && inputRate_ == 192000 && (!modeEConverting_ || modeEConverter_ == nullptr)) {
      // At the internal rate already; without a converter a measured rate offset cannot be
      // corrected, but the signal still passes, straight to the mixer.
      mixModeE(x, b, turn);
    } else {
      IqRateConverter* conv = e ? modeEConverter_ : decimator_;
      if (conv == nullptr) {
        st.noConverterBlocks++;
      } else {
        // DRM30: the sample-rate correction rides on the conversion to 48 kHz (one filter, not a
        // second resampler after it).
        double ratio = 192000.0 / (inputRate_ - st.sampleRateOffsetHz);
        if (!e) {
          const double correction = sampleRateCorrectionRatio(48000.0, st.sampleRateOffsetHz, st.rateDriftHz);
          ratio = 48000.0 / inputRate_ * (std::isfinite(correction) ? std::clamp(correction, 0.9, 1.1) : 1.0);
        }
        const auto cap = std::min(convOut_.size() / 2,
                                  static_cast<std::size_t>(std::floor(static_cast<double>(b) * ratio)) + (e ? 256 : 100));
        for (std::size_t k = 0; k < b; ++k) {
          convIn_[2 * k] = static_cast<float>(x[k].real());
          convIn_[2 * k + 1] = static_cast<float>(x[k].imag());
        }
        const std::size_t n = std::min(cap, conv->Process(convIn_.data(), b, ratio, convOut_.data(), cap));
        if (e) {
          for (std::size_t k = 0; k < n; ++k) inputE_.push(Cplx(convOut_[2 * k], convOut_[2 * k + 1]));
        } else {
          // Interleaved float pairs are the layout of std::complex<float>.
          inputX_.append(reinterpret_cast<const std::complex<float>*>(convOut_.data()), n);
        }
      }
    }
    inputC_.consume(b);
  }
  return false;
}

bool InputStage::run(std::size_t b, bool modeE, bool drm30Ready, Layer1Status& st, CarrierFrequency& f) {
  bool limited = false;
  const bool enoughInput = buffered() >= b;
  // Mode E: the NCO takes the carrier offset out of the complex input.
  const Cplx turn = modeE ? std::polar(1.0, -2.0 * std::numbers::pi * f.carrier) : Cplx(1.0, 0.0);
  if (enoughInput) limited = convert(b, modeE, st, turn);
  freqAcq_.setWatch(f.watch && !modeE);
  if (modeE) {
    if (input48_) inputA_.clear();  // mode E cannot be received from 48 kHz input
    const std::size_t n = inputE_.size();
    mixModeE(inputE_.data(), n, turn);
    nco_ /= std::abs(nco_);
    if (!std::isfinite(nco_.real())) nco_ = Cplx(1.0, 0.0);
    inputE_.consume(n);
    if (ringC_.limit(replayLimit_)) overflows_++;
  } else if (drm30Ready && resampler_ && !probeApplied_ && probe_.ready()) {
    probeApplied_ = true;
    if (rotateToProbedBand()) return limited;
  }
  if (!modeE && drm30Ready && resampler_ && enoughInput && !input48_) {
    runComplex(static_cast<std::size_t>(ts_), f);
  } else if (!modeE && drm30Ready && resampler_ && enoughInput) {
    // Rate and frequency correction (DRM30), at most a quarter second per step.
    const auto n = static_cast<std::size_t>(ts_);
    const double ratio = sampleRateCorrectionRatio(48000.0, st.sampleRateOffsetHz, st.rateDriftHz);
    std::size_t done = 0;
    while (inputA_.size() >= n) {
      if (input48_ && done >= 12000) {
        limited = true;
        break;
      }
      done += n;
      const int k = resampler_->process(std::span<const double>(inputA_.data(), n), ratio, resampled_);
      inputA_.consume(n);
      if (k > 0) ringB_.append(resampled_.data(), static_cast<std::size_t>(k));
      if (ringB_.limit(kRingBCapacity)) overflows_++;
    }
    while (ringB_.size() >= n)
      if (!mixReal(n, f)) break;
  }
  return limited;
}

bool InputStage::mixReal(std::size_t n, CarrierFrequency& f) {
  f.inputSeen = true;
  // The samples rotated the old way first, at the frequency that matches them; the mixer's phase
  // runs on across the change as the rotation's did.
  std::size_t done = 0;
  if (lag_.samples > 0) {
    const std::size_t m = std::min(n, static_cast<std::size_t>(lag_.samples));
    const int k = freqAcq_.process(std::span<const double>(ringB_.data(), m), f.carrier - lag_.cycles, mixed_);
    if (k > 0) ringC_.append(mixed_.data(), static_cast<std::size_t>(k));
    lag_.samples -= static_cast<std::int64_t>(m);
    done = m;
  }
  if (done < n) {
    const int k = freqAcq_.process(std::span<const double>(ringB_.data() + done, n - done), f.carrier, mixed_);
    if (k > 0) ringC_.append(mixed_.data(), static_cast<std::size_t>(k));
  }
  ringB_.consume(n);
  if (ringC_.limit(replayLimit_)) overflows_++;
  if (takeEstimate(f)) return false;
  takeMove(f);
  return true;
}

void InputStage::remixHeld(double d) {
  // Mixed at the carrier f, sample n holds exp(-2 pi i f n); at f + d with the phase the next
  // sample starts from, it would hold exp(2 pi i d k) more, k samples before that one.
  const Cplx step = std::polar(1.0, 2.0 * std::numbers::pi * d);
  Cplx w = step;
  Cplx* x = ringC_.data();
  for (std::size_t i = ringC_.size(); i-- > 0; w *= step) x[i] *= w;
}

bool InputStage::takeEstimate(CarrierFrequency& f) {
  if (f.found || !freqAcq_.estimateReady() || !std::isfinite(freqAcq_.estimate())) return false;
  if (recentre(freqAcq_.estimate())) return true;
  f.found = true;
  f.coarse = f.carrier = freqAcq_.estimate();
  return false;
}

void InputStage::takeMove(CarrierFrequency& f) {
  double d = 0.0;
  if (!f.found || !freqAcq_.takeMove(d) || !std::isfinite(d)) return;
  f.coarse += d;
  f.carrier += d;
  f.moved = true;
}

void InputStage::leadIn() {
  for (int k = 0; k < kLeadIn; ++k) inputX_.push({});
}

void InputStage::runComplex(std::size_t n, CarrierFrequency& f) {
  if (rotated_.size() < n) rotated_.resize(n);
  // Slower than 48 kHz, the input fills its own width around the rotation's place; the
  // converter's images beyond it (a 12 kHz input's 12 kHz away) showed the pilots about as clearly
  // as the signal did near the band's edge and held the search off for a second.
  if (inputRate_ < 48000) {
    const double r = rotStep_ * 48000.0 / kRotationSteps;
    freqAcq_.setSearchBand(r - 0.5 * inputRate_, r + 0.5 * inputRate_);
  }
  const HalfRotationTable& rot = HalfRotations();
  while (inputX_.size() >= n) {
    const std::complex<float>* x = inputX_.data();
    for (std::size_t k = 0; k < n; ++k) {
      const std::complex<float> w = rot.v[rotIndex_];
      rotated_[k] = {x[k].real() * w.real() - x[k].imag() * w.imag(), x[k].real() * w.imag() + x[k].imag() * w.real()};
      rotIndex_ = WrapStep(rotIndex_ + rotStep_);
    }
    inputX_.consume(n);
    f.inputSeen = true;
    const int k = freqAcq_.process(std::span<const std::complex<float>>(rotated_.data(), n), f.carrier, mixed_);
    if (k > 0) ringC_.append(mixed_.data(), static_cast<std::size_t>(k));
    if (ringC_.limit(replayLimit_)) overflows_++;
    if (takeEstimate(f)) break;
    takeMove(f);
  }
}

void InputStage::mixModeE(const Cplx* x, std::size_t n, Cplx turn) {
  // Written out: finite samples need none of the library's checks for infinite products (the
  // same arithmetic as the operator's). The oscillator's turns are a chain from sample to sample,
  // taken first; the products with the input then need nothing from each other.
  if (ncoRun_.size() < n) ncoRun_.resize(n);
  double c = nco_.real(), s = nco_.imag();
  const double tc = turn.real(), ts = turn.imag();
  for (std::size_t i = 0; i < n; ++i) {
    ncoRun_[i] = Cplx(c, s);
    const double nc = c * tc - s * ts;
    s = c * ts + s * tc;
    c = nc;
  }
  nco_ = Cplx(c, s);
  MixRun(x, ncoRun_.data(), n, ringC_.extend(n));
}

bool InputStage::recentre(double carrier) {
  if (rotationChecked_) return false;
  rotationChecked_ = true;
  // Carrier 0 belongs at 6 kHz (an eighth of the rate). Far from there, the upper carriers of a
  // wide signal reach the top of the real band (or the lower ones fold below 0 Hz) where the
  // Hilbert converter no longer separates the two sides: the rotation moves the signal back and
  // the search starts again on freshly rotated input.
  const double off = carrier * kRotationSteps - kRotationSteps / 8.0;  // in rotation steps
  if (!std::isfinite(off) || std::abs(off) <= 1.0) return false;
  // An input no wider than the room the rotation leaves (12 kHz: 0 to 12 kHz at the nominal
  // rotation) lies whole inside the real band: nothing of it folds wherever its carrier sits, and
  // a new rotation would only start the search again (a 9 kHz signal 900 to 1200 Hz off the
  // centre of a 12 kHz recording locked 0.3 to 0.6 s later for it).
  const double r = rotStep_ * 48000.0 / kRotationSteps;
  if (!input48_ && r - 0.5 * inputRate_ >= 0.0 && r + 0.5 * inputRate_ <= 24000.0) return false;
  const auto step = static_cast<int>(std::clamp<long>(rotStep_ - std::lround(off), kMinRotationStep, kMaxRotationStep));
  if (step == rotStep_) return false;
  rotStep_ = step;
  restartSearchAfterRotation();
  return true;
}

bool InputStage::recentreTracking(int kMin, int kMax, int tu, CarrierFrequency& f) {
  // One move at a time: the samples of the last one are still on their way to the mixer.
  if (!input48_ || tu <= 0 || !std::isfinite(f.carrier) || lag_.samples > 0) return false;
  constexpr double kStepHz = 48000.0 / kRotationSteps, kMarginHz = 400.0;
  const double lo = (f.carrier + static_cast<double>(kMin) / tu) * 48000.0;
  const double hi = (f.carrier + static_cast<double>(kMax) / tu) * 48000.0;
  if (lo >= kMarginHz && hi <= 24000.0 - kMarginHz) return false;
  const long want = std::lround((6000.0 - f.carrier * 48000.0) / kStepHz);
  const auto step = static_cast<int>(std::clamp<long>(rotStep_ + want, kMinRotationStep, kMaxRotationStep));
  if (step == rotStep_) return false;
  const double d = static_cast<double>(step - rotStep_) / kRotationSteps;
  rotStep_ = step;
  ++rotationChanges_;
  f.carrier += d;
  f.coarse += d;
  // Rotated the old way: the input ring and ringB_, and what the converter and the resampler hold
  // (kLeadIn, their delays). The converter's outputs around that place blend the two rotations
  // over its length (about 2 ms), a small part of one symbol.
  lag_.cycles = d;
  lag_.samples = static_cast<std::int64_t>(inputA_.size() + ringB_.size()) + kLeadIn;
  return true;
}

void InputStage::restartSearchAfterRotation() {
  ++rotationChanges_;
  hilbert_.reset();
  inputA_.clear();
  ringB_.clear();
  lag_ = {};
  ringC_.clear();
  freqAcq_.restart();
}

bool InputStage::rotateToProbedBand() {
  if (!probe_.bandFound()) return false;
  // The real signal after the rotation keeps 0..24 kHz; the Hilbert converter needs a little room
  // at both ends. A band that does not fit with the current rotation (a station far off the
  // centre) is moved so that its carrier 0 lands near 6 kHz: the middle of a band up to 10 kHz
  // wide, 5.5 kHz above the lower edge of a wider one. The search refines the place later.
  constexpr double kStepHz = 48000.0 / kRotationSteps, kMarginHz = 400.0;
  const double lo = probe_.bandLowHz(), hi = probe_.bandHighHz();
  const double r = rotStep_ * kStepHz;
  if (lo + r >= kMarginHz && hi + r <= 24000.0 - kMarginHz) return false;
  const double carrier0 = hi - lo <= 11500.0 ? 0.5 * (lo + hi) : lo + 5500.0;
  const auto step = static_cast<int>(
      std::clamp<long>(std::lround((6000.0 - carrier0) / kStepHz), kMinRotationStep, kMaxRotationStep));
  if (step == rotStep_) return false;
  rotStep_ = step;
  restartSearchAfterRotation();
  return true;
}

void InputStage::dropAligned(std::int64_t m, std::int64_t g) {
  lag_.drop(ringB_.size(), static_cast<std::size_t>(m));
  inputA_.consume(static_cast<std::size_t>(m));
  clearHistory();
  if (g - m != 0 && m != 0) rotIndex_ = WrapStep(rotIndex_ - (m % kRotationSteps) * rotStep_);
  freqAcq_.schedulePhaseJump(static_cast<std::int64_t>(ringB_.size()), g);
}

}  // namespace drm::rx
