// The measurement side of the channel estimator: the SNR from the FAC cells, the decision errors
// of every equalised symbol, the channel-state weights drawn from them, and the per-frame and
// per-carrier figures published in the statistics.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include "common/Numeric.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/ChannelEstimator.h"

namespace drm::rx {

namespace {

using mivo::math::kTwoPi;
using mivo::math::kNaN;

using mivo::math::positiveFinite;

double flooredDb(double r) { return 10.0 * std::log10(std::max(1.0, r)); }

}  // namespace

void ChannelEstimator::updateSnr(int index, std::span<const EqualisedCell> out) {
  constexpr std::uint8_t kAny = CellType::Msc | CellType::Sdc | CellType::Fac | CellType::TimeRef |
                                CellType::FreqRef | CellType::GainRef;
  if (!snrValid_) {
    if (snrWarmup_ > 0) {
      --snrWarmup_;
      for (int k = 0; k < k_; ++k) {
        const std::uint8_t t = type(index, k);
        const double l = std::norm(hEst_[k]);
        if (!std::isfinite(l)) continue;
        if (t & kAny) {
          warmS_ += l;
          ++warmNs_;
        }
        if (t & CellType::Fac) {
          const double e = ChannelStateWeights::decisionEnergy(4, {out[k].re, out[k].im}) * l;
          if (std::isfinite(e)) {
            warmN_ += e;
            ++warmNf_;
          }
        }
      }
      return;
    }
    if (warmNs_ <= 0 || warmNf_ <= 0) {
      resetSnrState();
      return;
    }
    sigAvg_ = warmS_ / warmNs_;
    noiseAvg_ = warmN_ / warmNf_;
    fastCounter_ = fastSnrPeriod_;
    snrValid_ = true;
  }
  double cs = 0.0, cn = 0.0;
  for (int k = 0; k < k_; ++k) {
    if (!(type(index, k) & CellType::Fac)) continue;
    const double l = std::norm(hEst_[k]);
    const double e = ChannelStateWeights::decisionEnergy(4, {out[k].re, out[k].im}) * l;
    if (std::isfinite(l) && std::isfinite(e)) {
      cs += l;
      cn += e;
    }
  }
  totS_ += cs - contribS_[static_cast<std::size_t>(index)];
  totN_ += cn - contribN_[static_cast<std::size_t>(index)];
  contribS_[static_cast<std::size_t>(index)] = cs;
  contribN_[static_cast<std::size_t>(index)] = cn;
  double lambda = alphaSlow_;
  if (fastCounter_ > 0) {
    --fastCounter_;
    lambda = alphaFast_;
  }
  noiseAvg_ = lambda * noiseAvg_ + (1.0 - lambda) * totN_;
  sigAvg_ = lambda * sigAvg_ + (1.0 - lambda) * totS_;
  if (!std::isfinite(noiseAvg_) || !std::isfinite(sigAvg_) || !std::isfinite(totN_) || !std::isfinite(totS_)) {
    resetSnrState();
    snr_ = 100.0;
    return;
  }
  snr_ = std::max(1.0, safeRatio(sigAvg_, noiseAvg_)) * cfg_.layout->meanSymbolPower / k_;
}

void ChannelEstimator::finishFrame() {
  const double binMs = 1000.0 * n_ / (fs_ * a_ * x_);
  if (delayFill_ > 0) {
    const auto [lo, hi] = std::minmax_element(delayRing_.begin(), delayRing_.begin() + delayFill_);
    stats_.delayMinMs = *lo * binMs;
    stats_.delayMaxMs = *hi * binMs;
  }
  // MER: a frame without measured MSC cells (none, or the constellation unknown) has no value
  // (NaN); zero error reads as the ceiling.
  stats_.merDb = merDb(frame_.sumEps, frame_.mscCount);
  stats_.wmerMscDb = weightedMerDb(frame_.sumL, frame_.sumO);
  stats_.wmerFacDb = weightedMerDb(frame_.facL, frame_.facO);
  ++stats_.frameStatsSeq;
  if (frameIndex_ == 0) {
    stats_.wmerSdcDb = weightedMerDb(frame_.sdcL, frame_.sdcO);
    ++stats_.sdcSeq;
  }
  if (std::isfinite(stats_.merDb) && std::isfinite(stats_.wmerMscDb)) {
    merSum_ += stats_.merDb;
    wmerSum_ += stats_.wmerMscDb;
    const int group = cfg_.layout->mode == kModeE ? 4 : 3;
    if (++avgFrames_ == group) {
      stats_.merAvgDb = merSum_ / group;
      stats_.wmerMscAvgDb = wmerSum_ / group;
      ++stats_.avgSeq;
      merSum_ = wmerSum_ = 0.0;
      avgFrames_ = 0;
    }
  }
  readouts_.measure(stats_, mscSize_, symbolInputS_);
  frame_ = {};
  if (tracker_) tracker_->frameDone();
  if (extended_) {
    const std::vector<double>& err = weights_.errors();
    const std::vector<double>& sig = weights_.signals();
    int peak = 0;
    double errSum = 0.0, sigSum = 0.0;
    for (int k = 0; k < k_; ++k) {
      if (err[k] > err[peak]) peak = k;
      errSum += err[k];
      sigSum += sig[k];
    }
    stats_.peakErrorToMeanDb = flooredDb(safeRatio(err[peak], errSum / k_));
    stats_.peakErrorToSignalDb = flooredDb(safeRatio(err[peak], sigSum / k_));
    stats_.peakErrorFreqHz = static_cast<double>(cfg_.layout->kMin + peak) * fs_ / n_;
    ++stats_.extSeq;
  }
}

int ChannelEstimator::carrierMerDb(std::span<int> carriers, std::span<double> values) const {
  if (!configured_ || carriers.size() < static_cast<std::size_t>(k_) || values.size() < static_cast<std::size_t>(k_))
    return 0;
  const std::vector<double>& err = weights_.errors();
  const std::vector<double>& sig = weights_.signals();
  int n = 0;
  for (int k = 0; k < k_; ++k) {
    if (sig[k] == 0.0) continue;
    const double v = std::max(1.0, safeRatio(sig[k], err[k])) * cfg_.layout->meanSymbolPower / k_ * cfg_.bandwidthFactor;
    carriers[n] = k;
    values[n] = (v > 1.0 && snrValid_) ? 10.0 * std::log10(v) : 0.0;
    ++n;
  }
  return n;
}

int ChannelEstimator::channelResponse(std::span<double> power, std::span<double> phase) const {
  if (!configured_ || power.size() < static_cast<std::size_t>(k_) || phase.size() < static_cast<std::size_t>(k_))
    return 0;
  const double tu = static_cast<double>(n_) / fs_;
  for (int k = 0; k < k_; ++k) {
    const double p = std::norm(hEst_[k]);
    power[k] = p > 0.0 ? 10.0 * std::log10(p / 1073676289.0) : -200.0;
    const int m = std::min(std::max(k, 1), k_ - 1);
    double d = m >= 1 ? std::arg(hEst_[m]) - std::arg(hEst_[m - 1]) : 0.0;
    if (d > 4.0) d -= kTwoPi;
    if (d < -4.0) d += kTwoPi;
    phase[k] = d * tu * 1000.0;
  }
  return k_;
}

}  // namespace drm::rx
