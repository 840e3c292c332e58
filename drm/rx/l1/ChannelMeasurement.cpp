// The measurement side of the channel estimate: the SNR from the FAC cells and the frame's figures
// (MER, weighted MERs, their averages, the delay window's range), published in the statistics.
#include "drm/rx/l1/ChannelMeasurement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/Numeric.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

namespace {

using mivo::math::kNaN;

// A ratio below 1 reads 0 dB, and so does NaN, since std::max keeps its first argument when the
// comparison with NaN fails.
double flooredDb(double r) { return 10.0 * std::log10(std::max(1.0, r)); }
bool finiteCell(std::complex<double> v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

}  // namespace

// The grid is kept by pointer and has to outlive this object's use of it. The averages and the
// warm-up count are set by reset(), which takes the sizes stored here.
void ChannelMeasurement::configure(const CellGrid& grid, int carriers, int symbolsPerFrame, int spacing,
                                   int spacingSymbols, double rs, int fastSnrPeriod, double meanSymbolPower) {
  grid_ = &grid;
  k_ = carriers;
  nsym_ = symbolsPerFrame;
  x_ = spacing;
  y_ = spacingSymbols;
  // Pilot columns across the band, both edges counted: 10 carriers at spacing 3 give carriers 0,
  // 3, 6 and 9, so 4 columns.
  a_ = (carriers - 1) / spacing + 1;
  gridWork_.assign(static_cast<std::size_t>(nsym_ / y_) * a_, {});
  meanSymbolPower_ = meanSymbolPower;
  // Decay per symbol for time constants of 3 and 30 seconds: at 40 symbols a second the factors
  // are exp(-1/120) = 0.9917 and exp(-1/1200) = 0.9992.
  alphaFast_ = std::exp(-1.0 / (3.0 * rs));
  alphaSlow_ = std::exp(-1.0 / (30.0 * rs));
  fastSnrPeriod_ = fastSnrPeriod;
  // One entry per symbol of a second. Below one symbol a second the ring is empty, which
  // enterDelay() and finishFrame() both allow for.
  delayRing_.assign(static_cast<std::size_t>(std::max(0.0, std::floor(rs))), 0.0);
  contribS_.assign(static_cast<std::size_t>(symbolsPerFrame), 0.0);
  contribN_.assign(static_cast<std::size_t>(symbolsPerFrame), 0.0);
}

void ChannelMeasurement::reset() {
  std::fill(delayRing_.begin(), delayRing_.end(), 0.0);
  delayWrite_ = delayFill_ = 0;
  resetSnrState();
  snr_ = 100.0;
  trueSignal_ = 0.0;
  frameShift_ = 0;
  std::fill(gridWork_.begin(), gridWork_.end(), std::complex<double>{});
}

// Symbols have to come in order, as the timing shifts add up from symbol 0 and the last symbol
// publishes the grid.
void ChannelMeasurement::collectPilotGrid(const std::complex<double>* cells, int symbolIndex, int shift,
                                          ChannelStatistics& stats) {
  if (symbolIndex == 0)
    frameShift_ = 0;
  else
    frameShift_ += shift;
  int start = -1;
  for (int j = 0; j < k_; j += x_)
    if (type(symbolIndex, j) & CellType::GainRef) {
      start = j;
      break;
    }
  // The y_ symbols of a group share one row, each filling the columns of its own pilots. With x_ =
  // 2, y_ = 4 and a first pilot at carrier 2, the step of 8 carriers fills columns 1, 5, 9 and so
  // on.
  const int row = symbolIndex / y_;
  if (start >= 0) {
    for (int j = start; j < k_; j += x_ * y_) {
      std::complex<double>& slot = gridWork_[static_cast<std::size_t>(row) * a_ + j / x_];
      if (type(symbolIndex, j) & CellType::GainRef) {
        const std::complex<double> r = ref(symbolIndex, j);
        // Cell over reference is the channel at the pilot, turned back by the shift gathered since
        // symbol 0 so that all rows share one timing. NaN marks a pilot whose reference cannot be
        // divided by.
        slot = (r != 0.0 && finiteCell(r)) ? grid_->rotate(cells[j] / r, -frameShift_, grid_->firstBin() + j)
                                           : std::complex<double>(kNaN, kNaN);
      } else {
        slot = 0.0;
      }
    }
  }
  if (symbolIndex == nsym_ - 1) {
    // Published from a copy, so that filling the next frame leaves the readers' data alone;
    // stats.grid points into this object and its contents change at the next frame's end.
    gridPublished_ = gridWork_;
    stats.gridRows = nsym_ / y_;
    stats.gridCols = a_;
    stats.grid = gridPublished_.data();
    ++stats.gridSeq;
    std::fill(gridWork_.begin(), gridWork_.end(), std::complex<double>{});
  }
}

// snr_ keeps its last value here, so snrValid_ alone tells that the averages are warming up again.
void ChannelMeasurement::resetSnrState() {
  sigAvg_ = noiseAvg_ = totS_ = totN_ = 0.0;
  std::fill(contribS_.begin(), contribS_.end(), 0.0);
  std::fill(contribN_.begin(), contribN_.end(), 0.0);
  fastCounter_ = 0;
  snrWarmup_ = 5 * nsym_;
  warmS_ = warmN_ = 0.0;
  warmNs_ = warmNf_ = 0;
  snrValid_ = false;
}

void ChannelMeasurement::updateSnr(int index, std::span<const EqualisedCell> out,
                                   const std::vector<std::complex<double>>& hEst) {
  constexpr std::uint8_t kAny = CellType::Msc | CellType::Sdc | CellType::Fac | CellType::TimeRef |
                                CellType::FreqRef | CellType::GainRef;
  if (!snrValid_) {
    if (snrWarmup_ > 0) {
      --snrWarmup_;
      for (int k = 0; k < k_; ++k) {
        const std::uint8_t t = type(index, k);
        const double l = std::norm(hEst[k]);
        if (!std::isfinite(l)) continue;
        if (t & kAny) {
          warmS_ += l;
          ++warmNs_;
        }
        if (t & CellType::Fac) {
          // The error is measured after equalisation; times the channel power it is the noise as
          // received: an error of 0.04 at |H|^2 = 0.25 counts 0.01.
          const double e = ChannelStateWeights::decisionEnergy(4, {out[k].re, out[k].im}) * l;
          if (std::isfinite(e)) {
            warmN_ += e;
            ++warmNf_;
          }
        }
      }
      return;
    }
    // Without a usable cell of either kind there is no mean to start from, so the warm-up runs
    // again.
    if (warmNs_ <= 0 || warmNf_ <= 0) {
      resetSnrState();
      return;
    }
    sigAvg_ = warmS_ / warmNs_;
    noiseAvg_ = warmN_ / warmNf_;
    // The symbol that ends the warm-up goes on into the regular update below.
    fastCounter_ = fastSnrPeriod_;
    snrValid_ = true;
  }
  double cs = 0.0, cn = 0.0;
  for (int k = 0; k < k_; ++k) {
    if (!(type(index, k) & CellType::Fac)) continue;
    const double l = std::norm(hEst[k]);
    const double e = ChannelStateWeights::decisionEnergy(4, {out[k].re, out[k].im}) * l;
    // Power and error enter together or not at all, so both sums cover the same cells.
    if (std::isfinite(l) && std::isfinite(e)) {
      cs += l;
      cn += e;
    }
  }
  // A sliding sum over one frame: the symbol's share from the previous frame is swapped for the
  // new one. A share going from 5 to 7 raises the total by 2.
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
  // A value that is not finite would stay in the recursive averages and totals for good, so
  // everything starts over.
  if (!std::isfinite(noiseAvg_) || !std::isfinite(sigAvg_) || !std::isfinite(totN_) || !std::isfinite(totS_)) {
    resetSnrState();
    snr_ = 100.0;
    return;
  }
  // A linear ratio, not dB; the floor of 1 applies before the scaling, so the result can lie below
  // 1.
  snr_ = std::max(1.0, safeRatio(sigAvg_, noiseAvg_)) * meanSymbolPower_ / k_;
}

void ChannelMeasurement::takeTruth(const std::vector<std::complex<double>>& trueChannel, double trueNoise) {
  // The SNR as updateSnr measures it (the channel's mean power over the noise, times the mean
  // cell power), from the truth's channel and noise.
  double sum = 0.0;
  for (const std::complex<double>& h : trueChannel) sum += std::norm(h);
  const double sig = sum / k_;
  // Zero means no average yet: the first call takes its value whole instead of climbing from zero.
  trueSignal_ = trueSignal_ > 0.0 ? alphaSlow_ * trueSignal_ + (1.0 - alphaSlow_) * sig : sig;
  snr_ = std::max(1.0, trueSignal_ / trueNoise) * meanSymbolPower_ / k_;
  snrValid_ = true;
}

void ChannelMeasurement::enterDelay(double t) {
  if (!delayRing_.empty()) {
    delayRing_[static_cast<std::size_t>(delayWrite_)] = t;
    delayWrite_ = (delayWrite_ + 1) % static_cast<int>(delayRing_.size());
    delayFill_ = std::min(delayFill_ + 1, static_cast<int>(delayRing_.size()));
  }
}

ChannelMeasurement::SnrState ChannelMeasurement::snrState() const {
  return {sigAvg_, noiseAvg_, totS_, totN_, snr_, contribS_, contribN_};
}

// Validity, warm-up and fast counter stay as they are. The state has to come from the same
// configuration, since updateSnr() indexes the restored shares by symbol.
void ChannelMeasurement::restoreSnr(const SnrState& k) {
  sigAvg_ = k.sigAvg;
  noiseAvg_ = k.noiseAvg;
  totS_ = k.totS;
  totN_ = k.totN;
  snr_ = k.snr;
  contribS_ = k.contribS;
  contribN_ = k.contribN;
}

void ChannelMeasurement::finishFrame(ChannelStatistics& stats, bool firstFrame, RobustnessMode mode, double binMs) {
  if (delayFill_ > 0) {
    // Until the ring has wrapped only its first delayFill_ entries are real; the zeros behind them
    // would pull the minimum down.
    const auto [lo, hi] = std::minmax_element(delayRing_.begin(), delayRing_.begin() + delayFill_);
    stats.delayMinMs = *lo * binMs;
    stats.delayMaxMs = *hi * binMs;
  }
  // MER: a frame without measured MSC cells (none, or the constellation unknown) has no value
  // (NaN); zero error reads as the ceiling.
  stats.merDb = ChannelReadouts::merDb(frame_.sumEps, frame_.mscCount);
  stats.wmerMscDb = ChannelReadouts::weightedMerDb(frame_.sumL, frame_.sumO);
  stats.wmerFacDb = ChannelReadouts::weightedMerDb(frame_.facL, frame_.facO);
  ++stats.frameStatsSeq;
  if (firstFrame) {
    stats.wmerSdcDb = ChannelReadouts::weightedMerDb(frame_.sdcL, frame_.sdcO);
    ++stats.sdcSeq;
  }
  // A frame lacking either figure is left out of both sums, so a group counts measured frames and
  // may span more frames than its size.
  if (std::isfinite(stats.merDb) && std::isfinite(stats.wmerMscDb)) {
    merSum_ += stats.merDb;
    wmerSum_ += stats.wmerMscDb;
    const int group = mode == RobustnessMode::E ? 4 : 3;
    if (++avgFrames_ == group) {
      stats.merAvgDb = merSum_ / group;
      stats.wmerMscAvgDb = wmerSum_ / group;
      ++stats.avgSeq;
      merSum_ = wmerSum_ = 0.0;
      avgFrames_ = 0;
    }
  }
  // Cleared last, after the figures above have read the sums.
  frame_ = {};
}

void ChannelMeasurement::measureExtended(ChannelStatistics& stats, const ChannelStateWeights& weights, int kMin,
                                         double fs, int fftSize) const {
  const std::vector<double>& err = weights.errors();
  const std::vector<double>& sig = weights.signals();
  int peak = 0;
  double errSum = 0.0, sigSum = 0.0;
  for (int k = 0; k < k_; ++k) {
    if (err[k] > err[peak]) peak = k;
    errSum += err[k];
    sigSum += sig[k];
  }
  stats.peakErrorToMeanDb = flooredDb(safeRatio(err[peak], errSum / k_));
  stats.peakErrorToSignalDb = flooredDb(safeRatio(err[peak], sigSum / k_));
  // Bin number times bin width: kMin = -10 and peak = 42 at 48000 Hz and 1024 points give 32 x
  // 46.875 = 1500 Hz.
  stats.peakErrorFreqHz = static_cast<double>(kMin + peak) * fs / fftSize;
  ++stats.extSeq;
}

// Both spans need room for k_ entries; only the first n returned are written.
int ChannelMeasurement::carrierMerDb(const ChannelStateWeights& weights, double bandwidthFactor, std::span<int> carriers,
                                     std::span<double> values) const {
  const std::vector<double>& err = weights.errors();
  const std::vector<double>& sig = weights.signals();
  int n = 0;
  for (int k = 0; k < k_; ++k) {
    // Carriers without signal are skipped and the output closes up: if only carrier 0 is silent,
    // entry 0 holds carrier 1.
    if (sig[k] == 0.0) continue;
    const double v = std::max(1.0, safeRatio(sig[k], err[k])) * meanSymbolPower_ / k_ * bandwidthFactor;
    carriers[n] = k;
    values[n] = (v > 1.0 && snrValid_) ? 10.0 * std::log10(v) : 0.0;
    ++n;
  }
  return n;
}

}  // namespace drm::rx
