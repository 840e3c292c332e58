#include "drm/rx/l1/SuperframeAligner.h"

#include <cmath>
#include <cstdlib>

namespace drm::rx {

void SuperframeAligner::recordSymbol(std::int32_t framePosition, std::int64_t inputPosition) {
  ++symbols_;
  PositionEntry& e = positions_[static_cast<std::size_t>(symbols_ % kPositionRing)];
  e.symbol = symbols_;
  e.framePosition = framePosition;
  e.inputPosition = inputPosition;
}

void SuperframeAligner::onFrame(const FrameInfo& f) {
  if (f.frame == lastFrame_) return;
  lastFrame_ = f.frame;
  if (f.resyncs != lastResync_) {
    lastResync_ = f.resyncs;
    goodIntervals_ = 0;
    candidate_ = -1;
  }
  const bool newGood = lastGoodFac_ >= 0 && f.facBlocksGood > lastGoodFac_;
  lastGoodFac_ = f.facBlocksGood;
  if (newGood) {
    facMisses_ = 0;
  } else if (++facMisses_ >= 2) {
    goodIntervals_ = 0;
    candidate_ = -1;
  }
  if (candidate_ >= 0) {
    if (newGood && f.tracking)
      period_ = periodEstimate_;
    else
      goodIntervals_ = 0;
    candidate_ = -1;
  }
  if (f.frameIndex != 0 || f.modeE) return;
  const std::int64_t want = symbols_ - f.latencySymbols;
  const PositionEntry& e = positions_[static_cast<std::size_t>(((want % kPositionRing) + kPositionRing) % kPositionRing)];
  if (e.symbol != want || e.inputPosition < 0 || e.framePosition != 0) {
    candidate_ = lastStart_ = -1;
    goodIntervals_ = 0;
    return;
  }
  const std::int64_t x = e.inputPosition, y = lastStart_;
  lastStart_ = x;
  const std::int64_t d = x - y;
  // An interval more than 1 % off the nominal period is a lost or doubled superframe.
  if (y < 0 || d <= 0 || std::llabs(d - 57600) >= 576) {
    goodIntervals_ = 0;
    return;
  }
  periodEstimate_ = goodIntervals_ > 0 ? 0.8 * period_ + 0.2 * static_cast<double>(d) : static_cast<double>(d);
  ++goodIntervals_;
  candidate_ = x;
}

std::int64_t SuperframeAligner::cut(std::int64_t n, std::int32_t& superframes) {
  superframes = 0;
  const double e = period_;
  const std::int64_t k = e > 0 ? static_cast<std::int64_t>(std::floor(static_cast<double>(n) / e)) : 0;
  const double x = static_cast<double>(k) * e + residue_;
  std::int64_t g = 8 * static_cast<std::int64_t>(std::llround(x / 8.0));
  if (g > n) g -= 8;
  if (k <= 0 || g <= 0) return 0;
  superframes = static_cast<std::int32_t>(k);
  residue_ = x - static_cast<double>(g);
  return g;
}

}  // namespace drm::rx
