#pragma once
// The gain normalisation of the channel estimator's input: the frequency pilots' (and, where
// chosen, the gain pilots') amplitudes against their smoothed values give each symbol a gain,
// which is taken out of its cells; gated (modes A-D) only while the channel is quiet and clean.
#include <complex>
#include <cstdint>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/l1/CellGrid.h"

namespace drm::rx {

class GainNormaliser {
 public:
  void configure(const CellGrid& grid, int carriers, int spacingSymbols, RobustnessMode mode, bool withGainPilots, bool gated);
  // Starts afresh; `frameStatsSeq` is the statistics' frame count now.
  void reset(std::uint64_t frameStatsSeq);
  // The symbol's cells scaled in place; `stats` the estimate's figures (MER, Doppler) for the gate.
  void apply(std::complex<double>* cells, int symbolIndex, const ChannelStatistics& stats);

 private:
  std::uint8_t type(int symbol, int k) const { return grid_->type(symbol, k); }
  std::complex<double> ref(int symbol, int k) const { return grid_->ref(symbol, k); }
  bool gate(double g, const ChannelStatistics& stats);

  const CellGrid* grid_ = nullptr;
  int k_ = 0, y_ = 0;
  RobustnessMode mode_ = RobustnessMode::A;
  bool withGainPilots_ = false, gated_ = false;
  std::vector<double> smoothedAmp_;
  int gainTraining_ = 0;
  std::vector<double> ratios_;
  bool gateOpen_ = false;
  double gateMer_ = 0.0;
  int gateCount_ = 0;
  std::uint64_t gateLastSeq_ = 0;
  std::int64_t lastOutOfRange_ = -1000000;
};

}  // namespace drm::rx
