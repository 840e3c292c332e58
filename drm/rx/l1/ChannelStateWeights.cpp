// The channel-state weights of the equalised cells: per-carrier and per-symbol decision errors,
// the weights drawn from them, and the hold of the weights' level over a step of the whole input.
#include "drm/rx/l1/ChannelStateWeights.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/Numeric.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {

using mivo::math::positiveFinite;

// x^e; the usual weighting exponent 0.5 takes the much cheaper square root.
double power(double x, double e) { return e == 0.5 ? std::sqrt(x) : std::pow(x, e); }

// The level hold (see holdLevel): a step is a change of the MSC cells' channel power by more than
// kLevelStepDb from the held level, seen for kLevelConfirmS at one level (within kLevelSameDb)
// with the SNR within kLevelSameDb of the held one; the held level and SNR follow the cells with
// a time constant of kLevelFollowS.
constexpr double kLevelStepDb = 4.0, kLevelSameDb = 2.0;
constexpr double kLevelConfirmS = 0.25, kLevelFollowS = 5.0;
constexpr double kLevelScaleLimit = 100.0;
constexpr double kLevelSnrShare = 0.25;

}  // namespace

void ChannelStateWeights::configure(const CellGrid& grid, int carriers, double rs, const Options& options) {
  grid_ = &grid;
  k_ = carriers;
  cfg_ = options;
  alpha1_ = std::exp(-1.0 / rs);
  csiWarmupNeeded_ = static_cast<int>(std::ceil(3.0 * rs));
  levelRef_ = levelSnr_ = stepLevel_ = stepSnr_ = 0.0;
  levelScale_ = 1.0;
  levelFollow_ = 1.0 / (kLevelFollowS * rs);
  stepCount_ = 0;
  stepConfirm_ = static_cast<int>(std::ceil(kLevelConfirmS * rs));
  medianRing_.assign(static_cast<std::size_t>(std::max(1, static_cast<int>(std::ceil(rs)))), 0.0);
  err_.assign(static_cast<std::size_t>(carriers), 0.0);
  sig_.assign(static_cast<std::size_t>(carriers), 0.0);
  nerr_.assign(static_cast<std::size_t>(carriers), 0.0);
  current_.assign(static_cast<std::size_t>(carriers), -1.0);
}

void ChannelStateWeights::reset() {
  std::fill(err_.begin(), err_.end(), 0.0);
  std::fill(sig_.begin(), sig_.end(), 0.0);
  std::fill(nerr_.begin(), nerr_.end(), 0.0);
  std::fill(medianRing_.begin(), medianRing_.end(), 0.0);
  medianWrite_ = medianFill_ = 0;
  mu_ = muRing_ = 0.0;
  csiWarmup_ = 0;
  stepCount_ = 0;
}

void ChannelStateWeights::measureDecisions(int index, std::span<const EqualisedCell> out,
                                           const std::vector<std::complex<double>>& hEst, int mscSize, int sdcSize,
                                           DecisionSums& sums, ChannelReadouts& readouts) {
  const bool medians = (cfg_.csiMode > 2 || cfg_.symbolCsi) && mscSize != 0;
  if (medians) {
    std::fill(current_.begin(), current_.end(), -1.0);
    errList_.clear();
  }
  int mscCells = 0;
  for (int k = 0; k < k_; ++k) {
    const std::uint8_t t = type(index, k);
    const double l = std::norm(hEst[k]);
    const std::complex<double> cell(out[k].re, out[k].im);
    if (t & CellType::Msc) {
      ++mscCells;
      const double eps = mscSize != 0 ? decisionEnergy(mscSize, cell) : 0.0;
      const double o = eps * l;
      if (!std::isfinite(o) || !std::isfinite(l)) continue;
      if (cfg_.csiMode == 0 || mscSize != 0) {
        err_[k] = alpha1_ * err_[k] + (1.0 - alpha1_) * o;
        sig_[k] = alpha1_ * sig_[k] + (1.0 - alpha1_) * l;
      }
      if (medians) {
        current_[k] = o;
        errList_.push_back(o);
      }
      // Only decisions against a known constellation are measurements.
      if (mscSize != 0) {
        readouts.takeMsc(cell, l);
        ++sums.mscCount;
        sums.sumEps += eps;
        sums.sumL += l;
        sums.sumO += o;
      }
    } else if (t & CellType::Fac) {
      readouts.takeFac(cell, l);
      const double o = decisionEnergy(4, cell) * l;
      if (std::isfinite(o) && std::isfinite(l)) {
        sums.facL += l;
        sums.facO += o;
      }
    } else if (t & CellType::Sdc) {
      const double o = decisionEnergy(sdcSize, cell) * l;
      if (std::isfinite(o) && std::isfinite(l)) {
        sums.sdcL += l;
        sums.sdcO += o;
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
  if ((cfg_.csiMode != 0 || cfg_.symbolCsi) && mscSize != 0 && mscCells > 0 && (!medians || mu_ > 0.0))
    ++csiWarmup_;
}

void ChannelStateWeights::weightCsi(std::span<EqualisedCell> out) {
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

// The cells' weights are the channel's magnitude, which follows the input's level: after a step
// of the whole input (the signal and its noise scaled alike) the long interleaver mixes cells
// weighted at both levels, and after a 20 dB drop the cells after it count a tenth (Kuwait
// recording at 48 kHz, 20 dB down at 12 s: 20 to 34 frames concealed 1.1 to 1.9 s after it).
// Scaling both leaves what a cell is worth (its channel power over the noise's) unchanged, so
// the weights are held to the level before such a step. Only a change of the level at an
// unchanged SNR counts: a fade lowers the SNR with the level, noise put in raises the decision
// error alone, and a gap (zeros, a restart) measures nothing, so the weights keep their factor
// through all of these.
void ChannelStateWeights::holdLevel(int index, std::span<EqualisedCell> out,
                                    const std::vector<std::complex<double>>& hEst) {
  if (csiWarmup_ >= csiWarmupNeeded_ && mu_ > 0.0) {
    double sum = 0.0;
    int n = 0;
    for (int k = 0; k < k_; ++k) {
      if (!(type(index, k) & CellType::Msc)) continue;
      const double l = std::norm(hEst[k]);
      if (!std::isfinite(l)) continue;
      sum += l;
      ++n;
    }
    const double level = n > 0 ? sum / n : 0.0;
    if (positiveFinite(level)) trackLevel(level, level / mu_);
  }
  if (levelScale_ != 1.0)
    for (EqualisedCell& c : out) c.weight *= levelScale_;
}

void ChannelStateWeights::trackLevel(double level, double snr) {
  if (!positiveFinite(snr)) return;
  if (!(levelRef_ > 0.0)) {
    levelRef_ = level;
    levelSnr_ = snr;
    return;
  }
  const double stepRatio = std::pow(10.0, kLevelStepDb / 10.0), sameRatio = std::pow(10.0, kLevelSameDb / 10.0);
  const double r = level / levelRef_, q = snr / levelSnr_;
  const bool step = r > stepRatio || r < 1.0 / stepRatio;
  // A fade moves the SNR by about as much as the level, a step of the whole input not at all. The
  // SNR's reference follows slowly and is still low for seconds after a fault, so the SNR may stand
  // above it by a share of a large step's size and still count as unchanged. Below it only by
  // kLevelSameDb: the symbols in which the channel estimate crosses the step measure low, and
  // taken into the step they cost audio frames.
  const double aboveDb = std::max(kLevelSameDb, kLevelSnrShare * std::fabs(10.0 * std::log10(r)));
  const double qDb = 10.0 * std::log10(q);
  const bool sameSnr = qDb < aboveDb && qDb > -kLevelSameDb;
  if (step && sameSnr) {
    const double d = stepCount_ > 0 ? level / stepLevel_ : 1.0;
    if (stepCount_ > 0 && d < sameRatio && d > 1.0 / sameRatio) {
      ++stepCount_;
      stepLevel_ += (level - stepLevel_) / stepCount_;
      stepSnr_ += (snr - stepSnr_) / stepCount_;
    } else {
      stepCount_ = 1;
      stepLevel_ = level;
      stepSnr_ = snr;
    }
    if (stepCount_ >= stepConfirm_) {
      levelScale_ = std::clamp(levelScale_ * std::sqrt(levelRef_ / stepLevel_), 1.0 / kLevelScaleLimit, kLevelScaleLimit);
      levelRef_ = stepLevel_;
      levelSnr_ = stepSnr_;
      stepCount_ = 0;
    }
    return;
  }
  stepCount_ = 0;
  levelRef_ += (level - levelRef_) * levelFollow_;
  levelSnr_ += (snr - levelSnr_) * levelFollow_;
}

}  // namespace drm::rx
