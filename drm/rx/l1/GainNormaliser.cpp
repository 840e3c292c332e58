// The gain normalisation of the channel estimator's input: each symbol scaled by the least-squares
// gain of its reference pilots' amplitudes against their smoothed values.
#include "drm/rx/l1/GainNormaliser.h"

#include <algorithm>
#include <cmath>

#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

void GainNormaliser::configure(const CellGrid& grid, int carriers, int spacingSymbols, RobustnessMode mode, bool withGainPilots,
                               bool gated) {
  // Only the address is kept, so the grid must outlive this object's use of it. The training count
  // and the gate are restarted by reset, not here.
  grid_ = &grid;
  k_ = carriers;
  y_ = spacingSymbols;
  mode_ = mode;
  withGainPilots_ = withGainPilots;
  gated_ = gated;
  smoothedAmp_.assign(static_cast<std::size_t>(carriers), 0.0);
}

void GainNormaliser::reset(std::uint64_t frameStatsSeq) {
  std::fill(smoothedAmp_.begin(), smoothedAmp_.end(), 0.0);
  gainTraining_ = 0;
  gateOpen_ = false;
  gateMer_ = 0.0;
  gateCount_ = 0;
  // Taking the current count keeps the MER already standing in the statistics out of the average
  // until the count next changes.
  gateLastSeq_ = frameStatsSeq;
  lastOutOfRange_ = -1000000;
}

bool GainNormaliser::gate(double g, const ChannelStatistics& stats) {
  if (mode_ == RobustnessMode::E) return false;
  const bool outOfRange = g < 0.75 || g > 4.0 / 3.0;
  const std::int64_t seq = static_cast<std::int64_t>(stats.frameStatsSeq);
  if (outOfRange) lastOutOfRange_ = seq;
  // The MER enters the average once per change of the count, not once per symbol; the first finite
  // value seeds it.
  if (stats.frameStatsSeq != gateLastSeq_) {
    gateLastSeq_ = stats.frameStatsSeq;
    const double mer = stats.merDb;
    if (std::isfinite(mer)) {
      gateMer_ = gateCount_ == 0 ? mer : gateMer_ + (mer - gateMer_) / 50.0;
      gateCount_ = std::min(gateCount_ + 1, 1000000);
    }
  }
  const bool recent = seq - lastOutOfRange_ < 25;
  if (gateOpen_) {
    // Hysteresis: an averaged MER of 18 dB keeps an open gate open but cannot open a closed one,
    // which needs more than 20 dB.
    if (outOfRange || stats.dopplerHz > 0.6 || gateMer_ < 17.0) {
      gateOpen_ = false;
      return false;
    }
    return true;
  }
  if (!recent && stats.dopplerHz < 0.45 && gateCount_ > 24 && gateMer_ > 20.0) {
    gateOpen_ = true;
    return true;
  }
  return false;
}

void GainNormaliser::apply(std::complex<double>* cells, int symbolIndex, const ChannelStatistics& stats) {
  ratios_.clear();
  double sxy = 0.0, sxx = 0.0;
  for (int j = 0; j < k_; ++j) {
    const std::uint8_t t = type(symbolIndex, j);
    const bool freq = (t & CellType::FreqRef) != 0;
    const bool gain = (t & CellType::GainRef) != 0;
    if (!freq && !(gain && withGainPilots_)) continue;
    const std::complex<double> r = ref(symbolIndex, j);
    if (r == 0.0) continue;
    const double amp = std::abs(cells[j]) / std::abs(r);
    if (!std::isfinite(amp)) continue;
    double& m = smoothedAmp_[static_cast<std::size_t>(j)];
    // The symbol is compared with the average from before it; a carrier's first amplitude only
    // seeds its average and gives no ratio.
    if (m > 0.0) {
      ratios_.push_back(amp / m);
      sxy += m * amp;
      sxx += m * m;
      // A gain pilot's larger step makes up for its rarer visits: with y_ = 4 it moves by 0.1
      // instead of 0.025.
      m += (amp - m) * (freq ? 0.025 : y_ / 40.0);
    } else {
      m = amp;
    }
  }
  if (ratios_.empty()) return;
  if (gainTraining_ < 20) {
    ++gainTraining_;
    return;
  }
  if (ratios_.size() < 2 || !(sxx > 0.0)) return;
  // Minimises the sum of (amp - g m)^2, so strong pilots weigh more.
  const double g = sxy / sxx;
  if (gated_ && !gate(g, stats)) return;
  if (g > 0.5 && g < 2.0)
    for (int j = 0; j < k_; ++j) cells[j] /= g;
}

}  // namespace drm::rx
