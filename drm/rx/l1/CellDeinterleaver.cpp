#include "drm/rx/l1/CellDeinterleaver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "drm/rx/BitInterleaver.h"

namespace drm::rx {

void CellDeinterleaver::configure(int cells, int depth) {
  if (cells <= 0 || depth <= 0) throw std::invalid_argument("CellDeinterleaver: bad configuration");
  n_ = cells;
  d_ = depth;
  perm_ = blockPermutation(cells, 5);
  slots_.assign(static_cast<std::size_t>(cells) * static_cast<std::size_t>(depth), MlcCell{0, 0, 0});
  tags_.assign(static_cast<std::size_t>(depth), -1);
  slotStart_.assign(static_cast<std::size_t>(depth), 0);
  kept_.assign(static_cast<std::size_t>(depth), false);
  keptPushes_ = -1;
  newest_ = depth - 1;
  filled_ = 0;
  fresh_ = true;
}

bool CellDeinterleaver::dropNewest(int frames) {
  if (d_ <= 0) return false;
  if (frames >= filled_) {
    configure(n_, d_);
    return false;
  }
  for (int k = 0; k < frames; ++k) {
    std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(newest_) * n_, n_, MlcCell{0, 0, 0});
    tags_[static_cast<std::size_t>(newest_)] = -1;
    newest_ = (newest_ + d_ - 1) % d_;
  }
  filled_ -= std::max(frames, 0);
  return true;
}

bool CellDeinterleaver::keepAcrossGap(int missing, int extraPushes) {
  // The frames kept take part in the next depth - 1 multiplex frames only where they lie within
  // the last depth - 1 transmission frames before the next one received.
  if (d_ < 2 || missing < 0 || filled_ == 0 || missing >= d_ - 1) {
    if (d_ > 0) configure(n_, d_);
    return false;
  }
  for (int r = 0; r < d_; ++r) {
    kept_[static_cast<std::size_t>(r)] = true;
    tags_[static_cast<std::size_t>(r)] = -1;  // numbered as the frames before the gap were
  }
  for (int k = 0; k < missing; ++k) {
    newest_ = (newest_ + 1) % d_;
    std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(newest_) * n_, n_, MlcCell{0, 0, 0});
    tags_[static_cast<std::size_t>(newest_)] = -1;
    kept_[static_cast<std::size_t>(newest_)] = false;
  }
  // Slots never filled hold erasures already; every slot counts as filled from now on.
  filled_ = d_;
  fresh_ = false;
  keptPushes_ = 0;
  keptLimit_ = d_ - 1 + extraPushes;
  return true;
}

bool CellDeinterleaver::push(const MlcCell* frame, std::int64_t frameTag, MlcCell* out, std::int64_t& tag) {
  newest_ = (newest_ + 1) % d_;
  std::copy(frame, frame + n_, slots_.begin() + static_cast<std::ptrdiff_t>(newest_) * n_);
  tags_[static_cast<std::size_t>(newest_)] = frameTag;
  if (filled_ < d_) ++filled_;
  const bool bridged = keptPushes_ >= 0;
  if (keptPushes_ >= 0) {
    kept_[static_cast<std::size_t>(newest_)] = false;
    // The push at which a fresh start gives its first frame: the cells kept count as erased.
    if (++keptPushes_ == keptLimit_) {
      for (int r = 0; r < d_; ++r) {
        if (!kept_[static_cast<std::size_t>(r)]) continue;
        std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(r) * n_, n_, MlcCell{0, 0, 0});
        kept_[static_cast<std::size_t>(r)] = false;
      }
      keptPushes_ = -1;
    }
  }
  // Fresh, the slots not yet filled hold erasures: the first multiplex frame may come a received
  // frame early, the fifth of its cells that the frame before would have carried erased.
  const bool early = earlyFirst_ && fresh_ && d_ > 2 && filled_ == d_ - 1;
  if (filled_ < d_ && !early) return false;
  // Cell i comes from the frame i % depth frames after the oldest: the depth starts of those
  // frames' slots once, then a running remainder (no division per cell).
  for (int r = 0; r < d_; ++r)
    slotStart_[static_cast<std::size_t>(r)] = static_cast<std::size_t>(((newest_ + r - d_ + 1) % d_ + d_) % d_) * n_;
  for (int i = 0, r = 0; i < n_; ++i) {
    out[perm_[static_cast<std::size_t>(i)]] = slots_[slotStart_[static_cast<std::size_t>(r)] + static_cast<std::size_t>(i)];
    if (++r == d_) r = 0;
  }
  tag = tags_[static_cast<std::size_t>((newest_ + 1) % d_)];
  // The frame not received would have come just before the oldest one that was.
  if (early && tag < 0 && tags_[static_cast<std::size_t>((newest_ + 2) % d_)] >= 0)
    tag = tags_[static_cast<std::size_t>((newest_ + 2) % d_)] - 1;
  // Across a gap: the oldest frame lies depth - 1 frames before the newest.
  if (bridged && tag < 0 && frameTag >= 0) tag = std::max<std::int64_t>(-1, frameTag - (d_ - 1));
  return true;
}

// The transmission moved on by the input between the two frames, less the input a fault put in,
// plus the input lost, in frames. A frame grid that did not move in the input (within 3 % of a
// frame) says nothing was put in or lost (a fade, noise in place of the signal, a level step):
// the count is the input's whole frames, and a FAC frame index that disagrees with it leaves
// nothing kept. A grid that moved says input was put in or lost. What a fault puts in is noise or
// silence: it is taken as the input whose symbols showed no frequency pilots. Lost input cannot
// be seen, so m0 = frames - withoutSignal falls short by what was lost, and the count is the one
// agreeing with the FAC frame index (modulo the superframe's 3 frames) nearest to m0. Those lie 3
// apart: a loss of up to 1.4 frames (0.56 s) or a measure that much off still finds the right
// one; an m0 within 0.1 of a frame of the middle between two keeps nothing. (Kuwait recording,
// 2026-12-17: zeros of 1.5 s, 5.75 frames apart, 3.63-3.80 without the signal: 2; noise of 1 s,
// 4.50 and 5.50 apart, 2.67-2.80: 2 and 3; a burst of 0.2 s, 3.50 apart, 0.20-0.53: 3; 0.5 s dropped,
// 2.75 apart, none: 4.) A wrong count costs only the frames before the one a fresh start would
// give (the de-interleaver erases the kept cells there): no worse than keeping nothing.
int FramesAcrossGap(double frames, double withoutSignal, int facStep) {
  if (!std::isfinite(frames) || !std::isfinite(withoutSignal) || frames <= 0.0) return 0;
  const int byFac = (facStep % 3 + 3) % 3;
  const double whole = std::round(frames);
  if (std::abs(frames - whole) < 0.03) {
    const int m = static_cast<int>(whole);
    return m >= 1 && m % 3 == byFac ? m : 0;
  }
  const double m0 = frames - std::clamp(withoutSignal, 0.0, frames);
  int m = byFac == 0 ? 3 : byFac;
  while (m + 3 - m0 < m0 - m) m += 3;
  return std::abs(m0 - m) <= 1.4 ? m : 0;
}

}  // namespace drm::rx
