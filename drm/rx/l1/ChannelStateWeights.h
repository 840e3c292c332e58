#pragma once
// The channel-state weights of the equalised cells. Each cell's weight is the channel's magnitude;
// the per-carrier decision errors (csiMode 1 to 4) and the symbol's median error (symbolCsi)
// scale it by how much a carrier or symbol is worth, and the level hold keeps it over a step of
// the whole input. The decisions against the constellations are measured here for the frame's
// figures and the readouts too.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <span>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/l1/CellGrid.h"
#include "drm/rx/l1/ChannelReadouts.h"

namespace drm::rx {

// A frame's sums of the decisions: MSC cells measured, their decision error, channel power and
// weighted error, and the FAC and SDC cells' channel power and weighted error.
struct DecisionSums {
  long mscCount = 0;
  double sumEps = 0.0, sumL = 0.0, sumO = 0.0, facL = 0.0, facO = 0.0, sdcL = 0.0, sdcO = 0.0;
};

class ChannelStateWeights {
 public:
  struct Options {
    std::int32_t csiMode = 0;
    double csiExponent = 0.5;
    bool symbolCsi = false;
    double csiMax = 1.0;
  };
  void configure(const CellGrid& grid, int carriers, double rs, const Options& options);
  // Starts afresh; the level hold's reference is kept (a gap says nothing about the level after it).
  void reset();
  // The squared distance of `c` to the nearest point of a 4-, 16- or 64-point constellation.
  // Here for the compiler to inline: it runs for every cell of every symbol.
  static double decisionEnergy(int size, std::complex<double> c) {
    const double ei = axisDecisionError(size, c.real()), eq = axisDecisionError(size, c.imag());
    return ei * ei + eq * eq;
  }
  // The decisions of the symbol `index` of a frame (equalised cells `out`, channel estimate `hEst`;
  // an MSC constellation size of 0: unknown): into the per-carrier errors, `sums` and `readouts`.
  void measureDecisions(int index, std::span<const EqualisedCell> out, const std::vector<std::complex<double>>& hEst,
                        int mscSize, int sdcSize, DecisionSums& sums, ChannelReadouts& readouts);
  void weightCsi(std::span<EqualisedCell> out);
  void holdLevel(int index, std::span<EqualisedCell> out, const std::vector<std::complex<double>>& hEst);
  // Per carrier: the decision error and the channel power, averaged.
  const std::vector<double>& errors() const { return err_; }
  const std::vector<double>& signals() const { return sig_; }

 private:
  // Smallest distance to a QAM level on one axis (levels in single precision, unit mean energy).
  static double axisDecisionError(int size, double v) {
    static constexpr float k4[] = {0.70710678f};
    static constexpr float k16[] = {0.31622777f, 0.94868330f};
    static constexpr float k64[] = {0.15430335f, 0.46291005f, 0.77151675f, 1.08012345f};
    const float* levels = size == 4 ? k4 : size == 16 ? k16 : k64;
    const int n = size == 4 ? 1 : size == 16 ? 2 : 4;
    const double a = std::fabs(v);
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) best = std::min(best, std::fabs(static_cast<double>(levels[i]) - a));
    return best;
  }
  std::uint8_t type(int symbol, int k) const { return grid_->type(symbol, k); }
  void trackLevel(double level, double snr);

  const CellGrid* grid_ = nullptr;
  int k_ = 0;
  Options cfg_{};
  double alpha1_ = 0.0;
  int csiWarmupNeeded_ = 0;
  std::vector<double> err_, sig_, nerr_, current_;
  std::vector<double> errList_, medianScratch_;
  double mu_ = 0.0, muRing_ = 0.0;
  std::vector<double> medianRing_;
  int medianWrite_ = 0, medianFill_ = 0, csiWarmup_ = 0;
  // The level hold: the MSC cells' channel power and its ratio to their decision error (the
  // SNR) that the weights are held to, both slowly followed; the factor the weights take; a step
  // being confirmed (its level and SNR, symbols seen) and the symbols that confirm it. Kept
  // through the estimate's restarts: a gap says nothing about the level after it.
  double levelRef_ = 0.0, levelSnr_ = 0.0, levelScale_ = 1.0, stepLevel_ = 0.0, stepSnr_ = 0.0;
  double levelFollow_ = 0.0;
  int stepCount_ = 0, stepConfirm_ = 0;
};

}  // namespace drm::rx
