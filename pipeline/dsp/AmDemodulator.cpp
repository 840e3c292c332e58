#include "pipeline/dsp/AmDemodulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pipeline/dsp/Pll.h"

namespace mivo::dsp {

namespace {

constexpr int kChannelTaps = 63;
constexpr float kLockThreshold = 0.7f;
constexpr float kMaxOffsetHz = 2000.0f;
constexpr float kAudioCeilingHz = 4500.0f;
constexpr double kFadingWindowSeconds = 5.0;

}  // namespace

std::unique_ptr<AmDemodulator> AmDemodulator::Create(int workRate, int outputRate) {
  return std::make_unique<AmDemodulator>(workRate, outputRate);
}

AmDemodulator::AmDemodulator(int workRate, int outputRate)
    : workRate_(workRate),
      outputRate_(outputRate),
      decimation_(outputRate > 0 ? std::max(1, workRate / outputRate) : 1),
      searchFft_(kSearchSize, mivo::Fft::ComplexFloat),
      analysisFft_(kAnalysisSize, mivo::Fft::RealFloat) {
  // 2 kHz is the least rate that carries the narrowest channel (1 kHz: +-500 Hz).
  if (workRate < 2000 || outputRate <= 0) {
    throw std::invalid_argument("AmDemodulator: work rate must be >= 2000 Hz and output rate > 0");
  }
  const float fs = static_cast<float>(workRate);
  agc_.Setup(0.5f, 50.0f, 500.0f, fs);
  agc_.minGain = 0.001f;
  agc_.maxGain = 1000.0f;
  dcBlock_.Design(BiquadType::HighPass, 16.0f, fs, 0.707f);
  maxFrequency_ = kDspTwoPi * kMaxOffsetHz / fs;
  const float wn = kDspTwoPi * 20.0f / fs;  // 20 Hz loop bandwidth
  loopAlpha_ = 1.414f * wn;
  loopBeta_ = wn * wn;
  searchBuffer_.resize(kSearchSize);
  searchSpectrum_.resize(kSearchSize);
  depthWindow_ = std::max(1, workRate / 20);  // 50 ms
  analysisBuffer_.resize(kAnalysisSize);
  analysisWork_.resize(kAnalysisSize);
  analysisPower_.resize(kAnalysisSize / 2);
  analysisSpectrum_.resize(kAnalysisSize / 2 + 1);
  analysisWindow_.resize(kAnalysisSize);
  for (int i = 0; i < kAnalysisSize; ++i) {
    analysisWindow_[static_cast<std::size_t>(i)] =
        0.5f * (1.0f - std::cos(kDspTwoPi * static_cast<float>(i) / static_cast<float>(kAnalysisSize - 1)));
  }
  DesignFilters();
}

float AmDemodulator::BandwidthForIndex(int index) {
  static constexpr float kByIndex[] = {3.0f, 4.5f, 6.0f, 9.0f};
  return index >= 0 && index < 4 ? kByIndex[index] : kDefaultBandwidthKHz;
}

void AmDemodulator::SetBandwidthKHz(float kHz) {
  const float top = static_cast<float>(workRate_) / 2000.0f;
  bandwidthKHz_ = std::isnan(kHz) ? kDefaultBandwidthKHz : std::clamp(kHz, 1.0f, top);
  DesignFilters();
}

void AmDemodulator::DesignFilters() {
  const float fs = static_cast<float>(workRate_);
  // The channel is centred on the carrier: a bandwidth of 9 kHz keeps +-4.5 kHz. At the top of
  // the range (work rate/2000 kHz) the cut-off reaches fs/4, well inside the design's limit.
  const float cutoff = bandwidthKHz_ * 1000.0f / 2.0f;
  channelTaps_ = DesignLowPassFir(kChannelTaps, cutoff, fs).taps();
  channelLineI_.assign(2 * channelTaps_.size(), 0.0f);
  channelLineQ_.assign(2 * channelTaps_.size(), 0.0f);
  channelPos_ = 0;
  audioLowPass_.Design(BiquadType::LowPass, std::min(cutoff, kAudioCeilingHz), fs, 0.707f);
}

void AmDemodulator::Grow(std::size_t n) {
  if (i_.size() < n) {
    i_.resize(n);
    q_.resize(n);
    scratch_.resize(n);
  }
}

int AmDemodulator::Process(const std::int16_t* iq, int n, float* out, int maxOut) {
  if (iq == nullptr || n <= 0) return 0;
  const std::size_t room = out == nullptr ? 0 : static_cast<std::size_t>(std::max(0, maxOut));
  return static_cast<int>(Process(std::span<const std::int16_t>(iq, 2 * static_cast<std::size_t>(n)),
                                  std::span<float>(out, room)));
}

std::size_t AmDemodulator::Process(std::span<const std::int16_t> iq, std::span<float> out) {
  const std::size_t n = iq.size() / 2;
  if (n == 0) return 0;
  Grow(n);
  float* const I = i_.data();
  float* const Q = q_.data();
  constexpr float kScale = 1.0f / 32768.0f;
  for (std::size_t k = 0; k < n; ++k) {
    I[k] = static_cast<float>(iq[2 * k]) * kScale;
    Q[k] = static_cast<float>(iq[2 * k + 1]) * kScale;
  }
  if (blankerFactor_ > 0.0f) BlankImpulses(n);
  if (lockMetric_ <= kLockThreshold) SearchCarrier(n);

  // Carrier loop: turn the input by -phase, pass it through the channel filters and steer on
  // the filtered quadrature error normalised by the filtered magnitude (so the loop gain does
  // not depend on the level or the modulation). Steering on the filtered pair keeps the
  // neighbouring channels out of the loop: a carrier 9 kHz away beats against ours in the raw
  // error, and the phase wobble that beat causes folds a trace of the neighbour's programme into
  // our audio. The filter's delay (half its length) is far below the loop's time constant.
  const std::size_t taps = channelTaps_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const float c = std::cos(carrierPhase_);
    const float s = std::sin(carrierPhase_);
    const float ii = c * I[k] + s * Q[k];
    const float qq = c * Q[k] - s * I[k];
    // Doubled delay lines: the newest sample sits at channelPos_, the taps run forward from it.
    channelLineI_[channelPos_] = channelLineI_[channelPos_ + taps] = ii;
    channelLineQ_[channelPos_] = channelLineQ_[channelPos_ + taps] = qq;
    const float* const li = channelLineI_.data() + channelPos_;
    const float* const lq = channelLineQ_.data() + channelPos_;
    // Four partial sums per rail: independent chains the processor can overlap.
    float ai[4] = {}, aq[4] = {};
    std::size_t t = 0;
    for (; t + 4 <= taps; t += 4) {
      for (std::size_t u = 0; u < 4; ++u) {
        ai[u] += channelTaps_[t + u] * li[t + u];
        aq[u] += channelTaps_[t + u] * lq[t + u];
      }
    }
    float fi = (ai[0] + ai[2]) + (ai[1] + ai[3]);
    float fq = (aq[0] + aq[2]) + (aq[1] + aq[3]);
    for (; t < taps; ++t) {
      fi += channelTaps_[t] * li[t];
      fq += channelTaps_[t] * lq[t];
    }
    channelPos_ = channelPos_ == 0 ? taps - 1 : channelPos_ - 1;
    const float m = std::sqrt(fi * fi + fq * fq);
    const float e = m > 1e-8f ? fq / m : 0.0f;
    const float f = carrierFrequency_ + loopBeta_ * e;
    float phase = carrierPhase_ + f + loopAlpha_ * e;
    carrierFrequency_ = std::clamp(f, -maxFrequency_, maxFrequency_);
    if (phase > kDspPi) {
      phase -= kDspTwoPi;
    } else if (phase < -kDspPi) {
      phase += kDspTwoPi;
    }
    carrierPhase_ = phase;
    I[k] = fi;
    Q[k] = fq;
  }

  float* const y = scratch_.data();
  for (std::size_t k = 0; k < n; ++k) {
    const float m = std::sqrt(I[k] * I[k] + Q[k] * Q[k]);
    const float towards = m > 1e-8f ? std::fabs(I[k]) / m : 0.0f;
    lockMetric_ += 0.001f * (towards - lockMetric_);
    y[k] = agc_.Process(I[k]);
    signalMean_ += 1e-4f * (std::fabs(I[k]) - signalMean_);
    noiseMean_ += 1e-4f * (std::fabs(Q[k]) - noiseMean_);
  }
  const float fs = static_cast<float>(workRate_);
  carrierOffsetHz_ = fs * carrierFrequency_ / kDspTwoPi;
  snrDb_ = std::min(kSnrCeilingDb, 20.0f * std::log10(std::max(signalMean_, 1e-8f) / std::max(noiseMean_, 1e-8f)));

  dcBlock_.Process(std::span<float>(y, n));
  audioLowPass_.Process(std::span<float>(y, n));

  // Decimation by picking every D-th sample; the phase carries over so that blocks whose length
  // is not a multiple of D neither drop nor repeat samples at their joins.
  std::size_t produced = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (decimationSkip_ == 0) {
      if (produced < out.size()) out[produced++] = std::clamp(y[k], -1.0f, 1.0f);
      decimationSkip_ = decimation_ - 1;
    } else {
      --decimationSkip_;
    }
  }

  // Modulation depth over 50 ms windows of the channel magnitude, fading on a slow envelope
  // (time constant 1e5 samples, about 2 s at 48 kHz).
  for (std::size_t k = 0; k < n; ++k) {
    const float m = std::sqrt(I[k] * I[k] + Q[k] * Q[k]);
    windowMax_ = std::max(windowMax_, m);
    windowMin_ = std::min(windowMin_, m);
    if (++windowCount_ >= depthWindow_) {
      const float lo = std::max(windowMin_, 0.0f);
      const float sum = windowMax_ + lo;
      const float depth = snrDb_ > 6.0f && sum > 1e-6f ? 100.0f * (windowMax_ - lo) / sum : 0.0f;
      modulationDepth_ += 0.4f * (depth - modulationDepth_);
      windowMax_ = 0.0f;
      windowMin_ = 1e9f;
      windowCount_ = 0;
    }
    slowEnvelope_ += 1e-5f * (m - slowEnvelope_);
  }
  elapsed_ += static_cast<double>(n) / static_cast<double>(workRate_);
  fadingMax_ = std::max(fadingMax_, slowEnvelope_);
  fadingMin_ = std::min(fadingMin_, slowEnvelope_);
  if (elapsed_ >= kFadingWindowSeconds) {
    fadingDepthDb_ = 20.0f * std::log10(std::max(fadingMax_, 1e-8f) / std::max(fadingMin_, 1e-8f));
    fadingMax_ = fadingMin_ = slowEnvelope_;
    elapsed_ = 0.0;
  }

  for (std::size_t k = 0; k < produced; ++k) {
    analysisBuffer_[static_cast<std::size_t>(analysisFill_++)] = out[k];
    if (analysisFill_ == kAnalysisSize) {
      AnalyseAudio();
      analysisFill_ = 0;
    }
  }
  return produced;
}

void AmDemodulator::SetImpulseBlanker(float thresholdFactor) {
  const float factor = thresholdFactor > 0.0f ? thresholdFactor : 0.0f;  // NaN fails the test too
  // Switched on again: the envelope restarts from the next block rather than from the level
  // the signal had when the blanker was last on.
  if (blankerFactor_ == 0.0f && factor > 0.0f) blankerEnvelope_ = -1.0f;
  blankerFactor_ = factor;
}

void AmDemodulator::BlankImpulses(std::size_t n) {
  float* const I = i_.data();
  float* const Q = q_.data();
  if (blankerEnvelope_ < 0.0f) {
    // Start from the first block's mean, so that the opening samples are neither all blanked
    // (envelope 0) nor let through unchecked (envelope far above the signal).
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += std::sqrt(I[k] * I[k] + Q[k] * Q[k]);
    blankerEnvelope_ = sum / static_cast<float>(n);
  }
  // The floor (about a third of one 16-bit step) keeps silence from being blanked.
  constexpr float kFloor = 1e-5f;
  for (std::size_t k = 0; k < n; ++k) {
    const float a = std::sqrt(I[k] * I[k] + Q[k] * Q[k]);
    // The raw magnitude, impulses included, so that a sudden rise of the signal itself is
    // followed within a few milliseconds instead of being blanked for good.
    blankerEnvelope_ += 0.002f * (a - blankerEnvelope_);
    const float limit = std::max(blankerEnvelope_, kFloor) * blankerFactor_;
    if (a > limit) {
      // The mean of the neighbours; when the next sample is part of the same burst, the
      // previous one is held.
      float nextI = blankerPrevI_, nextQ = blankerPrevQ_;
      if (k + 1 < n && std::sqrt(I[k + 1] * I[k + 1] + Q[k + 1] * Q[k + 1]) <= limit) {
        nextI = I[k + 1];
        nextQ = Q[k + 1];
      }
      I[k] = 0.5f * (blankerPrevI_ + nextI);
      Q[k] = 0.5f * (blankerPrevQ_ + nextQ);
      ++blanked_;
    }
    blankerPrevI_ = I[k];
    blankerPrevQ_ = Q[k];
  }
}

void AmDemodulator::SearchCarrier(std::size_t n) {
  const std::size_t take = std::min(n, static_cast<std::size_t>(kSearchSize - searchFill_));
  for (std::size_t k = 0; k < take; ++k) searchBuffer_[static_cast<std::size_t>(searchFill_++)] = {i_[k], q_[k]};
  if (searchFill_ < kSearchSize) return;
  searchFill_ = 0;
  searchFft_.forward(searchBuffer_, searchSpectrum_);
  // +-2000 Hz (170 bins at 48 kHz); of equal powers the lowest bin wins.
  const int g = std::min(static_cast<int>(8192000LL / workRate_), kSearchSize / 2 - 1);
  float best = -1.0f;
  int bestJ = 0;
  for (int j = -g; j <= g; ++j) {
    const std::complex<float> v = searchSpectrum_[static_cast<std::size_t>((j + kSearchSize) % kSearchSize)];
    const float p = v.real() * v.real() + v.imag() * v.imag();
    if (p > best) {
      best = p;
      bestJ = j;
    }
  }
  carrierFrequency_ = kDspTwoPi * static_cast<float>(bestJ) / static_cast<float>(kSearchSize);
}

void AmDemodulator::AnalyseAudio() {
  constexpr int N = kAnalysisSize;
  constexpr int half = N / 2;
  for (int i = 0; i < N; ++i) {
    const auto u = static_cast<std::size_t>(i);
    analysisWork_[u] = analysisWindow_[u] * analysisBuffer_[u];
  }
  analysisFft_.forwardReal(analysisWork_, analysisSpectrum_);
  const float norm = 1.0f / (static_cast<float>(N) * static_cast<float>(N));
  float* const P = analysisPower_.data();
  for (int k = 0; k < half; ++k) P[k] = std::norm(analysisSpectrum_[static_cast<std::size_t>(k)]) * norm;
  const float binHz = static_cast<float>(outputRate_) / static_cast<float>(N);

  // The fundamental: the strongest bin from 200 Hz up, so that hum and the DC block's rest do
  // not count as the tone.
  const int lo = static_cast<int>(200.0f / binHz);
  int v = 0;
  float peak = 0.0f;
  bool searched = false;
  for (int k = lo; k < half; ++k) {
    searched = true;
    if (P[k] > peak) {
      peak = P[k];
      v = k;
    }
  }
  auto three = [&](int c) {
    float s = 0.0f;
    for (int k = c - 1; k <= c + 1; ++k) {
      if (k >= 1 && k <= half - 1) s += P[k];
    }
    return s;
  };
  if (v >= 1 && P[v] > 1e-12f) {
    float h = 0.0f;
    for (int m = 2; m <= 5 && m * v < half; ++m) h += three(m * v);
    const float f = three(v);
    if (f > 1e-12f) thd_ = 100.0f * std::sqrt(h / f);
  }
  const float threshold = searched ? 0.01f * peak : 0.0f;
  audioBandwidthHz_ = 0.0f;
  for (int k = half - 1; k >= 1; --k) {
    if (P[k] > threshold) {
      audioBandwidthHz_ = static_cast<float>(k) * binHz;
      break;
    }
  }
}

AmDiagnostics AmDemodulator::Diagnostics() const {
  AmDiagnostics d;
  d.snrDb = snrDb_;
  d.carrierOffsetHz = carrierOffsetHz_;
  d.locked = lockMetric_ > kLockThreshold;
  d.modulationDepth = modulationDepth_;
  d.thd = thd_;
  d.audioBandwidthHz = audioBandwidthHz_;
  d.fadingDepthDb = fadingDepthDb_;
  return d;
}

}  // namespace mivo::dsp
