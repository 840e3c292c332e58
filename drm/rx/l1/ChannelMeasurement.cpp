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

// Smallest distance to a QAM level on one axis (levels in single precision, unit mean energy).
double axisDecisionError(int size, double v) {
  static const float k4[] = {0.70710678f};
  static const float k16[] = {0.31622777f, 0.94868330f};
  static const float k64[] = {0.15430335f, 0.46291005f, 0.77151675f, 1.08012345f};
  const float* levels = size == 4 ? k4 : size == 16 ? k16 : k64;
  const int n = size == 4 ? 1 : size == 16 ? 2 : 4;
  const double a = std::fabs(v);
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) best = std::min(best, std::fabs(static_cast<double>(levels[i]) - a));
  return best;
}
double decisionEnergy(int size, std::complex<double> c) {
  const double ei = axisDecisionError(size, c.real()), eq = axisDecisionError(size, c.imag());
  return ei * ei + eq * eq;
}
double flooredDb(double r) { return 10.0 * std::log10(std::max(1.0, r)); }
// x^e; the usual weighting exponent 0.5 takes the much cheaper square root.
double power(double x, double e) { return e == 0.5 ? std::sqrt(x) : std::pow(x, e); }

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
          const double e = decisionEnergy(4, {out[k].re, out[k].im}) * l;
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
    const double e = decisionEnergy(4, {out[k].re, out[k].im}) * l;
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

void ChannelEstimator::measureDecisions(int index, std::span<const EqualisedCell> out) {
  const bool medians = (cfg_.csiMode > 2 || cfg_.symbolCsi) && mscSize_ != 0;
  if (medians) {
    std::fill(current_.begin(), current_.end(), -1.0);
    errList_.clear();
  }
  int mscCells = 0;
  for (int k = 0; k < k_; ++k) {
    const std::uint8_t t = type(index, k);
    const double l = std::norm(hEst_[k]);
    const std::complex<double> cell(out[k].re, out[k].im);
    if (t & CellType::Msc) {
      ++mscCells;
      const double eps = mscSize_ != 0 ? decisionEnergy(mscSize_, cell) : 0.0;
      const double o = eps * l;
      if (!std::isfinite(o) || !std::isfinite(l)) continue;
      if (cfg_.csiMode == 0 || mscSize_ != 0) {
        err_[k] = alpha1_ * err_[k] + (1.0 - alpha1_) * o;
        sig_[k] = alpha1_ * sig_[k] + (1.0 - alpha1_) * l;
      }
      if (medians) {
        current_[k] = o;
        errList_.push_back(o);
      }
      // Only decisions against a known constellation are measurements.
      if (mscSize_ != 0) {
        readouts_.takeMsc(cell, l);
        ++mscCount_;
        sumEps_ += eps;
        sumL_ += l;
        sumO_ += o;
      }
    } else if (t & CellType::Fac) {
      readouts_.takeFac(cell, l);
      const double o = decisionEnergy(4, cell) * l;
      if (std::isfinite(o) && std::isfinite(l)) {
        facL_ += l;
        facO_ += o;
      }
    } else if (t & CellType::Sdc) {
      const double o = decisionEnergy(sdcSize_, cell) * l;
      if (std::isfinite(o) && std::isfinite(l)) {
        sdcL_ += l;
        sdcO_ += o;
      }
    }
  }
  if (medians) {
    mu_ = 0.0;
    if (errList_.size() >= 16) {
      const std::size_t mid = errList_.size() / 2;
      std::nth_element(errList_.begin(), errList_.begin() + static_cast<std::ptrdiff_t>(mid), errList_.end());
      mu_ = errList_[mid] > 0.0 ? errList_[mid] : 0.0;
    }
    if (mu_ > 0.0) {
      if (cfg_.csiMode == 3 || cfg_.csiMode == 4)
        for (int k = 0; k < k_; ++k)
          if (current_[k] >= 0.0) nerr_[k] = alpha1_ * nerr_[k] + (1.0 - alpha1_) * current_[k] / mu_;
      medianRing_[static_cast<std::size_t>(medianWrite_)] = mu_;
      medianWrite_ = (medianWrite_ + 1) % static_cast<int>(medianRing_.size());
      medianFill_ = std::min(medianFill_ + 1, static_cast<int>(medianRing_.size()));
      medianScratch_.assign(medianRing_.begin(), medianRing_.begin() + medianFill_);
      std::nth_element(medianScratch_.begin(), medianScratch_.begin() + medianFill_ / 2, medianScratch_.end());
      muRing_ = medianScratch_[static_cast<std::size_t>(medianFill_ / 2)];
    }
  }
  if ((cfg_.csiMode != 0 || cfg_.symbolCsi) && mscSize_ != 0 && mscCells > 0 && (!medians || mu_ > 0.0))
    ++csiWarmup_;
}

void ChannelEstimator::weightCsi(std::span<EqualisedCell> out) {
  if (csiWarmup_ < csiWarmupNeeded_) return;
  const double ex = cfg_.csiExponent;
  switch (cfg_.csiMode) {
    case 1:
      for (int k = 0; k < k_; ++k) {
        if (!(err_[k] > 0.0)) continue;
        const double r = sig_[k] / err_[k];
        if (std::isfinite(r) && r > 1.0) out[k].weight *= r;
      }
      break;
    case 2:
    case 3: {
      const std::vector<double>& e = cfg_.csiMode == 2 ? err_ : nerr_;
      double sum = 0.0;
      int n = 0;
      for (double v : e)
        if (positiveFinite(v)) {
          sum += v;
          ++n;
        }
      if (n == 0) break;
      const double mean = sum / n;
      for (int k = 0; k < k_; ++k) {
        if (!positiveFinite(e[k])) continue;
        const double f = power(mean / e[k], ex);
        if (std::isfinite(f)) out[k].weight *= std::min(cfg_.csiMax, std::max(f, 0.125));
      }
      break;
    }
    case 4: {
      std::vector<double>& pos = medianScratch_;
      pos.clear();
      for (double v : nerr_)
        if (positiveFinite(v)) pos.push_back(v);
      if (pos.empty()) break;
      std::nth_element(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(pos.size() / 2), pos.end());
      const double m = pos[pos.size() / 2];
      for (int k = 0; k < k_; ++k) {
        if (!std::isfinite(nerr_[k]) || !(nerr_[k] > m)) continue;
        const double f = power(m / nerr_[k], ex);
        if (std::isfinite(f)) out[k].weight *= std::max(f, 1.0 / 64.0);
      }
      break;
    }
    default:
      break;
  }
  if (cfg_.symbolCsi && mu_ > 0.0 && muRing_ > 0.0) {
    const double f = power(muRing_ / mu_, ex);
    if (std::isfinite(f)) {
      const double w = std::min(cfg_.csiMax, std::max(f, 0.125));
      for (int k = 0; k < k_; ++k) out[k].weight *= w;
    }
  }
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
  stats_.merDb = merDb(sumEps_, mscCount_);
  stats_.wmerMscDb = weightedMerDb(sumL_, sumO_);
  stats_.wmerFacDb = weightedMerDb(facL_, facO_);
  ++stats_.frameStatsSeq;
  if (frameIndex_ == 0) {
    stats_.wmerSdcDb = weightedMerDb(sdcL_, sdcO_);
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
  mscCount_ = 0;
  sumEps_ = sumL_ = sumO_ = facL_ = facO_ = sdcL_ = sdcO_ = 0.0;
  if (tracker_) tracker_->frameDone();
  if (extended_) {
    int peak = 0;
    double errSum = 0.0, sigSum = 0.0;
    for (int k = 0; k < k_; ++k) {
      if (err_[k] > err_[peak]) peak = k;
      errSum += err_[k];
      sigSum += sig_[k];
    }
    stats_.peakErrorToMeanDb = flooredDb(safeRatio(err_[peak], errSum / k_));
    stats_.peakErrorToSignalDb = flooredDb(safeRatio(err_[peak], sigSum / k_));
    stats_.peakErrorFreqHz = static_cast<double>(cfg_.layout->kMin + peak) * fs_ / n_;
    ++stats_.extSeq;
  }
}

int ChannelEstimator::carrierMerDb(std::span<int> carriers, std::span<double> values) const {
  if (!configured_ || carriers.size() < static_cast<std::size_t>(k_) || values.size() < static_cast<std::size_t>(k_))
    return 0;
  int n = 0;
  for (int k = 0; k < k_; ++k) {
    if (sig_[k] == 0.0) continue;
    const double v = std::max(1.0, safeRatio(sig_[k], err_[k])) * cfg_.layout->meanSymbolPower / k_ * cfg_.bandwidthFactor;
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
