#include "drm/rx/l1/CellDeinterleaver.h"

#include <algorithm>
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

bool CellDeinterleaver::keepAcrossGap(int missing) {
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
    if (++keptPushes_ == d_ - 1) {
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

}  // namespace drm::rx
