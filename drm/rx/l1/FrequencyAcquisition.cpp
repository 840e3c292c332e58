#include "drm/rx/l1/FrequencyAcquisition.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "common/Numeric.h"
#include "common/Fft.h"

namespace drm::rx {

namespace {

using mivo::math::kTwoPi;
constexpr int kBins = FrequencyAcquisition::kWindow / 2 + 1;
constexpr int kMaxAverage = 16;         // plain mean over 16 spectra, then weight 1/16
constexpr int kMinSpectra = 6;          // spectra averaged before the first search
constexpr int kSilentBlocks = 17;       // blocks after a restart that yield output only when confirmed
constexpr int kEarlyConfirmations = 3;  // searches in a row that find the same place before then
// The watch while tracking: a move of at least this many bins (15.6 Hz: beyond the bin's own
// rounding and the loop's usual settling, within its +-18.75 Hz pull-in) found in this many
// searches in a row, over an average of at most this many spectra (about 0.2 s of mode A: the
// place the carrier holds now, not the one it left).
constexpr int kWatchMoveBins = 2;
constexpr int kWatchConfirmations = 3;
constexpr int kWatchAverage = 8;
constexpr int kNcoReanchor = 512;       // samples between exact phasor recomputations
constexpr double kPilotOffsetsHz[3] = {750.0, 2250.0, 3000.0};

double wrapPhase(double p) {
  p = std::fmod(p, kTwoPi);
  if (p < 0.0) p += kTwoPi;
  if (p >= kTwoPi) p = 0.0;
  return p;
}

// Median of up to six values (mean of the middle two for an even count).
double smallMedian(double* v, int n) {
  for (int i = 1; i < n; ++i)  // insertion sort: at most six values
    for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
  if (n % 2 == 1) return v[n / 2];
  return 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

FrequencyAcquisition::FrequencyAcquisition()
    : history_(kHistory, 0.0),
      window_(kWindow),
      fftIn_(kWindow),
      fftOut_(kBins),
      power_(kBins),
      average_(kBins, 0.0),
      normalised_(kBins, 0.0),
      peak_(kBins, 0),
      consistent_(kBins, -1.0),
      inconsistent_(kBins, -1.0) {
  for (int i = 0; i < kWindow; ++i) window_[i] = 0.5 - 0.5 * std::cos(kTwoPi * i / kWindow);
}

FrequencyAcquisition::~FrequencyAcquisition() = default;

void FrequencyAcquisition::clearHistory() {
  std::fill(history_.begin(), history_.end(), 0.0);
  std::fill(historyComplex_.begin(), historyComplex_.end(), std::complex<float>{});
  writePos_ = 0;
  valid_ = 0;
  std::fill(average_.begin(), average_.end(), 0.0);
  averaged_ = 0;
}

void FrequencyAcquisition::configure(const FrequencyAcquisitionConfig& config, bool keepPhase) {
  const bool sameSizes = config.sampleRate == config_.sampleRate &&
                         config.fftSize == config_.fftSize &&
                         config.fftSizeEighth == config_.fftSizeEighth;
  config_ = config;
  if (!(keepPhase && sameSizes)) phase_ = 0.0;
  clearHistory();
  jumpPending_ = false;
  jumpCountdown_ = 0;
  jumpAmount_ = 0;
}

void FrequencyAcquisition::restart() {
  acquiring_ = true;
  watchFresh_ = false;
  move_ = 0.0;
  occupancyGuess_ = -1;
  clearHistory();
  blocks_ = 0;
  earlyRun_ = 0;
  earlyBin_ = -1;
}

void FrequencyAcquisition::skipSearch() {
  acquiring_ = false;
  watchFresh_ = false;
  move_ = 0.0;
  estimateReady_ = false;
  clearHistory();
  blocks_ = 0;
  earlyRun_ = 0;
  earlyBin_ = -1;
}

void FrequencyAcquisition::schedulePhaseJump(std::int64_t delay, std::int64_t amount) {
  jumpPending_ = true;
  jumpCountdown_ = std::max<std::int64_t>(0, delay);
  jumpAmount_ = amount;
}

void FrequencyAcquisition::updateSpectrum() {
  if (valid_ < kWindow) return;
  // The newest N samples in time order.
  int start = writePos_ - kWindow;
  if (start < 0) start += kHistory;
  for (int i = 0; i < kWindow; ++i) {
    int idx = start + i;
    if (idx >= kHistory) idx -= kHistory;
    fftIn_[i] = history_[idx] * window_[i];
  }
  if (!fft_) fft_ = std::make_unique<mivo::Fft>(kWindow, mivo::Fft::RealDouble);
  fft_->forwardReal(fftIn_, fftOut_);
  averagePower();
}

void FrequencyAcquisition::updateSpectrumComplex() {
  if (valid_ < kWindow) return;
  if (!fftComplex_) {
    fftComplex_ = std::make_unique<mivo::Fft>(kWindow, mivo::Fft::ComplexDouble);
    fftInComplex_.resize(kWindow);
    fftOutComplex_.resize(kWindow);
  }
  int start = writePos_ - kWindow;
  if (start < 0) start += kHistory;
  for (int i = 0; i < kWindow; ++i) {
    int idx = start + i;
    if (idx >= kHistory) idx -= kHistory;
    fftInComplex_[i] = std::complex<double>(historyComplex_[idx]) * window_[i];
  }
  fftComplex_->forward(fftInComplex_, fftOutComplex_);
  // Bins 0 .. N/2 are the positive frequencies the real signal's transform holds.
  std::copy_n(fftOutComplex_.begin(), kBins, fftOut_.begin());
  averagePower();
}

void FrequencyAcquisition::averagePower() {
  for (int k = 0; k < kBins; ++k) {
    const double p = std::norm(fftOut_[k]);
    if (!std::isfinite(p)) return;
    power_[k] = p;
  }
  ++averaged_;
  const double weight = 1.0 / std::min(averaged_, acquiring_ ? kMaxAverage : kWatchAverage);
  bool finite = true;
  for (int k = 0; k < kBins; ++k) {
    average_[k] += (power_[k] - average_[k]) * weight;
    finite = finite && std::isfinite(average_[k]);
  }
  if (!finite) {
    std::fill(average_.begin(), average_.end(), 0.0);
    averaged_ = 0;
  }
}

void FrequencyAcquisition::setSearchBand(double lowHz, double highHz) {
  const double perBin = static_cast<double>(config_.sampleRate) / kWindow;
  searchLowBin_ = std::isfinite(lowHz) ? std::clamp(static_cast<int>(std::ceil(lowHz / perBin)), 0, kWindow / 2) : 0;
  searchHighBin_ =
      std::isfinite(highHz) ? std::clamp(static_cast<int>(std::floor(highHz / perBin)), 0, kWindow / 2) : kWindow / 2;
}

int FrequencyAcquisition::findPilotPattern(double minRatio, double minSum) {
  if (averaged_ < kMinSpectra) return -1;
  const int m = kBins;
  double mean = 0.0;
  for (int i = 0; i < m; ++i) mean += average_[i];
  mean /= m;
  if (!(mean > 0.0) || !std::isfinite(mean)) return -1;

  for (int i = 0; i < m; ++i) {
    double v[6];
    int n = 0;
    for (int d = 2; d <= 4; ++d) {
      if (i - d >= 0) v[n++] = average_[i - d];
      if (i + d < m) v[n++] = average_[i + d];
    }
    const double median = n > 0 ? smallMedian(v, n) : 0.0;
    normalised_[i] = median > mean * 1e-12 ? average_[i] / median : 0.0;
    const double left = i > 0 ? average_[i - 1] : 0.0;
    const double right = i + 1 < m ? average_[i + 1] : 0.0;
    peak_[i] = average_[i] >= 0.75 * std::max(left, right);
  }

  const int half = kWindow / 2;
  const int span = kPilotBins[2];
  if (half < span) return -1;
  std::fill(consistent_.begin(), consistent_.end(), -1.0);
  std::fill(inconsistent_.begin(), inconsistent_.end(), -1.0);
  int best = -1;
  double bestSum = 0.0;
  for (int j = 0; j <= half - span; ++j) {
    const int b0 = j + kPilotBins[0], b1 = j + kPilotBins[1], b2 = j + kPilotBins[2];
    if (b0 < searchLowBin_ || b2 > searchHighBin_) continue;
    if (!peak_[b0] || !peak_[b1] || !peak_[b2]) continue;
    const double n0 = normalised_[b0], n1 = normalised_[b1], n2 = normalised_[b2];
    const double lo = std::min({n0, n1, n2});
    const double hi = std::max({n0, n1, n2});
    const double s = n0 + n1 + n2;
    if (lo < 1.5) continue;
    if (hi > 8.0 * lo) {
      if (lo >= minRatio) inconsistent_[j] = s;
      continue;
    }
    consistent_[j] = s;
    if (lo >= minRatio && s >= minSum && (best < 0 || s > bestSum)) {
      best = j;
      bestSum = s;
    }
  }
  if (best < 0) return -1;

  // Strongest competitor: patterns shifted so that some of their pilots fall on the best's
  // pilots are the best itself seen through one pilot, not a competitor.
  auto nearShift = [](int dist) {
    for (int s : {0, 96, 192, 288})
      if (std::abs(dist - s) <= 2) return true;
    return false;
  };
  auto nearBestPilot = [&](int bin) {
    for (int p : kPilotBins)
      if (std::abs(bin - (best + p)) <= 2) return true;
    return false;
  };
  double competitor = 0.0;
  for (int j = 0; j <= half - span; ++j) {
    if (consistent_[j] >= 0.0 && !nearShift(std::abs(j - best)))
      competitor = std::max(competitor, consistent_[j]);
    if (inconsistent_[j] >= 0.0) {
      double partial = 0.0;
      for (int p : kPilotBins)
        if (!nearBestPilot(j + p)) partial += normalised_[j + p];
      competitor = std::max(competitor, partial);
    }
  }
  return bestSum >= 2.0 * competitor ? best : -1;
}

void FrequencyAcquisition::thresholds(int count, double& minRatio, double& minSum) const {
  const int b = config_.blockSize >= 1 ? config_.blockSize : std::min(count, 1 << 20);
  minRatio = 4.6;  // mode D
  minSum = 20.0;
  if (b >= 1280) {  // modes A and B
    minRatio = 3.3;
    minSum = 12.0;
  } else if (b >= 960) {  // mode C
    minRatio = 4.0;
    minSum = 16.0;
  }
}

template <typename T>
void FrequencyAcquisition::watchBlock(std::span<const T> block, double frequency) {
  constexpr bool kComplex = !std::is_same_v<T, double>;
  if (watchFresh_) {
    // Only what came after the find (or the last move) counts.
    std::fill(average_.begin(), average_.end(), 0.0);
    averaged_ = 0;
    watchRun_ = 0;
    watchBin_ = -1;
    watchFresh_ = false;
  }
  for (const T& v : block) {
    if constexpr (kComplex)
      historyComplex_[writePos_] = v;
    else
      history_[writePos_] = v;
    if (++writePos_ == kHistory) writePos_ = 0;
  }
  valid_ = std::min(kHistory, valid_ + static_cast<int>(block.size()));
  if constexpr (kComplex)
    updateSpectrumComplex();
  else
    updateSpectrum();
  double minRatio = 0.0, minSum = 0.0;
  thresholds(static_cast<int>(block.size()), minRatio, minSum);
  const int bin = findPilotPattern(minRatio, minSum);
  const bool moved = bin >= 0 && std::abs(bin - frequency * kWindow) >= kWatchMoveBins;
  watchRun_ = moved && watchRun_ > 0 && std::abs(bin - watchBin_) <= 1 ? watchRun_ + 1 : (moved ? 1 : 0);
  watchBin_ = bin;
  if (watchRun_ < kWatchConfirmations) return;
  move_ = static_cast<double>(bin) / kWindow - frequency;
  watchFresh_ = true;
}

int FrequencyAcquisition::process(std::span<const double> block, double frequency,
                                  std::span<std::complex<double>> out) {
  return processBlock(block, frequency, out);
}

int FrequencyAcquisition::process(std::span<const std::complex<float>> block, double frequency,
                                  std::span<std::complex<double>> out) {
  if (historyComplex_.empty()) historyComplex_.assign(kHistory, {});
  return processBlock(block, frequency, out);
}

template <typename T>
int FrequencyAcquisition::processBlock(std::span<const T> block, double frequency,
                                       std::span<std::complex<double>> out) {
  constexpr bool kComplex = !std::is_same_v<T, double>;
  estimateReady_ = false;
  const int count = static_cast<int>(block.size());
  if (out.size() < outputCapacity(block.size())) return -1;
  const double c0 =
      config_.fftSize > 0 ? static_cast<double>(config_.fftSizeEighth) / config_.fftSize : 0.0;

  if (acquiring_) {
    ++blocks_;
    for (int i = 0; i < count; ++i) {
      if constexpr (kComplex)
        historyComplex_[writePos_] = block[i];
      else
        history_[writePos_] = block[i];
      if (++writePos_ == kHistory) writePos_ = 0;
    }
    valid_ = std::min(kHistory, valid_ + count);
    if constexpr (kComplex)
      updateSpectrumComplex();
    else
      updateSpectrum();
    const bool early = blocks_ <= kSilentBlocks;
    if (early && averaged_ < kMinSpectra) return 0;

    double minRatio = 0.0, minSum = 0.0;
    thresholds(count, minRatio, minSum);
    const int bin = findPilotPattern(minRatio, minSum);
    if (early) {
      // A strong signal shows its pilots long before the average is: the same place found in
      // consecutive searches counts then, a lone find on a short average (noise) does not.
      earlyRun_ = bin >= 0 && earlyRun_ > 0 && std::abs(bin - earlyBin_) <= 1 ? earlyRun_ + 1 : (bin >= 0 ? 1 : 0);
      earlyBin_ = bin;
      if (earlyRun_ < kEarlyConfirmations) return 0;
    }
    if (bin < 0) return 0;

    estimate_ = static_cast<double>(bin) / kWindow;
    if (!config_.coarseOnly && !kComplex) {
      std::vector<double> ordered(static_cast<std::size_t>(valid_));
      int idx = writePos_ - valid_;
      if (idx < 0) idx += kHistory;
      for (int i = 0; i < valid_; ++i) {
        ordered[i] = history_[idx];
        if (++idx == kHistory) idx = 0;
      }
      const double rate = config_.sampleRate;
      pilotEstimate_ = estimateFromPilots(ordered, rate, bin * rate / kWindow);
      if (pilotEstimate_.valid) estimate_ = pilotEstimate_.estimateHz / rate;
    }
    occupancyGuess_ = occupancyFromSpectrum(average_, estimate_ * kWindow);
    const double w = kTwoPi * (estimate_ - c0);
    // Oldest first: the samples received, from the oldest one still held. An early lock has not
    // filled the ring: the time synchroniser gets no zeros that it would count as input.
    int idx = writePos_ - valid_;
    if (idx < 0) idx += kHistory;
    for (int i = 0; i < valid_; ++i) {
      const double a = -std::fmod(static_cast<double>(i) * w, kTwoPi);
      const std::complex<double> turn(std::cos(a), std::sin(a));
      if constexpr (kComplex)
        out[i] = std::complex<double>(historyComplex_[idx]) * turn;
      else
        out[i] = history_[idx] * turn;
      if (++idx == kHistory) idx = 0;
    }
    phase_ = wrapPhase(static_cast<double>(valid_) * w);
    acquiring_ = false;
    estimateReady_ = true;
    watchFresh_ = true;
    return valid_;
  }
  if (watch_) watchBlock(block, frequency);

  const double w = kTwoPi * (frequency - c0);
  const std::complex<double> turn(std::cos(-w), std::sin(-w));
  double anchorPhase = phase_;
  int sinceAnchor = 0;
  std::complex<double> phasor(std::cos(-anchorPhase), std::sin(-anchorPhase));
  double pr = phasor.real(), pi = phasor.imag();
  const double tr = turn.real(), ti = turn.imag();
  const double t2r = tr * tr - ti * ti, t2i = 2.0 * tr * ti;
  const double t4r = t2r * t2r - t2i * t2i, t4i = 2.0 * t2r * t2i;
  for (int i = 0; i < count;) {
    // The jump lands on sample `delay` of the stream: the samples before it were queued ahead
    // of the dropped ones and keep the old phase.
    if (jumpPending_ && jumpCountdown_ == 0) {
      anchorPhase = wrapPhase(anchorPhase + sinceAnchor * w +
                              std::fmod(static_cast<double>(jumpAmount_) * w, kTwoPi));
      sinceAnchor = 0;
      pr = std::cos(-anchorPhase);
      pi = std::sin(-anchorPhase);
      jumpPending_ = false;
    }
    if (sinceAnchor == kNcoReanchor) {
      anchorPhase = wrapPhase(anchorPhase + sinceAnchor * w);
      sinceAnchor = 0;
      pr = std::cos(-anchorPhase);
      pi = std::sin(-anchorPhase);
    }
    // The samples up to the next jump or re-anchoring, without a check between them. Products
    // written out: finite samples need none of the library's checks for infinite products (the
    // same arithmetic).
    int run = std::min(count - i, kNcoReanchor - sinceAnchor);
    if (jumpPending_) run = static_cast<int>(std::min<std::int64_t>(run, jumpCountdown_));
    const int e = i + run;
    if (run >= 8) {
      // Four phasors a sample apart, each stepped by turn^4: their products do not wait for one
      // another (one recurrence's latency bound the loop, 2 % of a Kuwait decode).
      double qr[4] = {pr}, qi[4] = {pi};
      for (int j = 1; j < 4; ++j) {
        qr[j] = qr[j - 1] * tr - qi[j - 1] * ti;
        qi[j] = qr[j - 1] * ti + qi[j - 1] * tr;
      }
      for (; i + 4 <= e; i += 4)
        for (int j = 0; j < 4; ++j) {
          if constexpr (kComplex) {
            const double x = block[i + j].real(), y = block[i + j].imag();
            out[i + j] = {x * qr[j] - y * qi[j], x * qi[j] + y * qr[j]};
          } else {
            out[i + j] = {block[i + j] * qr[j], block[i + j] * qi[j]};
          }
          const double nr = qr[j] * t4r - qi[j] * t4i;
          qi[j] = qr[j] * t4i + qi[j] * t4r;
          qr[j] = nr;
        }
      pr = qr[0];
      pi = qi[0];
    }
    for (; i < e; ++i) {
      if constexpr (kComplex) {
        const double x = block[i].real(), y = block[i].imag();
        out[i] = {x * pr - y * pi, x * pi + y * pr};
      } else {
        out[i] = {block[i] * pr, block[i] * pi};
      }
      const double nr = pr * tr - pi * ti;
      pi = pr * ti + pi * tr;
      pr = nr;
    }
    sinceAnchor += run;
    if (jumpPending_) jumpCountdown_ -= run;
  }
  phase_ = wrapPhase(anchorPhase + sinceAnchor * w);
  return count;
}

int FrequencyAcquisition::occupancyFromSpectrum(std::span<const double> average, double carrierBin) {
  // The occupancies differ in where the signal's edges lie from carrier 0 (modes A to D alike
  // within 0.1 kHz): below it from -4.3 (2, 4) or -4.7 kHz (3, 5) down, or nothing (0, 1);
  // above it up to 4.3 (0, 2), 4.7 (1, 3), 13.1 (4) or 14.5 kHz (5). The median power of a band
  // between two edges against that of a band every occupancy fills tells whether the signal
  // reaches there: echoes notch the spectrum and the pilots stand out, the median sees through
  // both. A band counts as filled at a third of the level, as empty below a fifth; anything in
  // between (adjacent-channel interference, deep selective fading) leaves the guess to the FAC.
  const double binHz = 48000.0 / kWindow;
  auto median = [&](double loHz, double hiHz) {
    const long a = std::lround(carrierBin + loHz / binHz), b = std::lround(carrierBin + hiHz / binHz);
    if (!std::isfinite(carrierBin) || a < 0 || b >= static_cast<long>(average.size()) || b <= a) return -1.0;
    std::vector<double> v(average.begin() + a, average.begin() + b + 1);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double ref = median(800.0, 3800.0);
  if (!(ref > 0.0)) return -1;
  bool seen = true;  // every band lies inside the spectrum
  auto level = [&](double loHz, double hiHz) {
    const double m = median(loHz, hiHz);
    seen = seen && m >= 0.0;
    return m / ref;
  };
  constexpr double kFilled = 1.0 / 3.0, kEmpty = 0.2;
  const double below = level(-3800.0, -800.0);
  const double lowEdge = level(-4650.0, -4350.0), highEdge = level(4350.0, 4650.0);
  const double wide = level(5500.0, 12500.0), widest = level(13300.0, 14400.0);
  if (!seen) return -1;
  auto filled = [](double x) { return x >= kFilled; };
  auto empty = [](double x) { return x < kEmpty; };
  if (empty(below)) {
    if (filled(highEdge)) return 1;
    return empty(highEdge) ? 0 : -1;
  }
  if (!filled(below)) return -1;
  if (filled(wide)) {
    if (filled(widest) && filled(lowEdge)) return 5;
    return empty(widest) && empty(lowEdge) ? 4 : -1;
  }
  if (!empty(wide)) return -1;
  if (filled(lowEdge) && filled(highEdge)) return 3;
  return empty(lowEdge) && empty(highEdge) ? 2 : -1;
}

PilotEstimate FrequencyAcquisition::estimateFromPilots(std::span<const double> samples,
                                                       double rate, double coarseHz) {
  PilotEstimate r;
  const double binHz = rate / kWindow;
  if (samples.data() == nullptr || !std::isfinite(rate) || !std::isfinite(binHz) ||
      !std::isfinite(coarseHz) || !(rate > 0.0) || !(binHz > 0.0)) {
    r.status = "bad arguments";
    return r;
  }
  const std::size_t count = samples.size();
  if (count < 4096) {
    r.status = "history too short";
    return r;
  }
  const double res = 2.0 * rate / static_cast<double>(count);
  const double half = res + binHz + 6.0;
  if (!(rate / 2.0 >= half) || !(half <= 1000000.0)) {
    r.status = "bad arguments";
    return r;
  }
  std::vector<double> xw(count);
  for (std::size_t j = 0; j < count; ++j)
    xw[j] = samples[j] * (0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(j) /
                                                 static_cast<double>(count - 1)));

  const int kHalf = static_cast<int>(std::ceil(half));
  const int inner = static_cast<int>(std::floor(binHz));
  std::vector<double> mags(2 * kHalf + 1);
  std::vector<double> rest;
  double minRatio = 1e300, lo = 1e300, hi = -1e300, sum = 0.0;
  for (int p = 0; p < 3; ++p) {
    const double target = coarseHz + kPilotOffsetsHz[p];
    for (int k = -kHalf; k <= kHalf; ++k) {
      const double f = (target + k) / rate;
      std::complex<double> acc{};
      std::complex<double> rot{1.0, 0.0};
      const std::complex<double> step(std::cos(-kTwoPi * f), std::sin(-kTwoPi * f));
      for (std::size_t l = 0; l < count; ++l) {
        if (l % 256 == 0) {
          const double a = -kTwoPi * std::fmod(f * static_cast<double>(l), 1.0);
          rot = {std::cos(a), std::sin(a)};
        }
        acc += xw[l] * rot;
        rot *= step;
      }
      mags[k + kHalf] = std::abs(acc);
    }
    int kBest = -inner;
    for (int k = -inner; k <= inner; ++k)
      if (mags[k + kHalf] > mags[kBest + kHalf]) kBest = k;
    if (kBest == -inner || kBest == inner) {
      r.status = "pilot peak at search edge";
      return r;
    }
    const double a = std::log(mags[kBest - 1 + kHalf]);
    const double b = std::log(mags[kBest + kHalf]);
    const double c = std::log(mags[kBest + 1 + kHalf]);
    const double delta = 0.5 * (a - c) / (a - 2.0 * b + c);
    const double at = kBest + delta;
    r.perPilotHz[p] = coarseHz + at;
    rest.clear();
    for (int k = -kHalf; k <= kHalf; ++k)
      if (std::fabs(k - at) >= res + 0.5) rest.push_back(mags[k + kHalf]);
    double median = 0.0;
    if (!rest.empty()) {
      std::sort(rest.begin(), rest.end());
      median = rest[rest.size() / 2];
    }
    r.ratioDb[p] = median > 0.0 ? 20.0 * std::log10(mags[kBest + kHalf] / median) : 0.0;
    minRatio = std::min(minRatio, r.ratioDb[p]);
    lo = std::min(lo, r.perPilotHz[p]);
    hi = std::max(hi, r.perPilotHz[p]);
    sum += r.perPilotHz[p];
  }
  if (!(minRatio >= 10.0)) {
    r.status = "pilot peak too low";
    return r;
  }
  if (!(hi - lo <= 0.5)) {
    r.status = "pilots disagree";
    return r;
  }
  r.valid = true;
  r.estimateHz = sum / 3.0;
  return r;
}

}  // namespace drm::rx
