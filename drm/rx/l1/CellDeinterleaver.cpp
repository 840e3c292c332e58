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
  newest_ = depth - 1;
  filled_ = 0;
  fresh_ = true;
}

bool CellDeinterleaver::push(const MlcCell* frame, std::int64_t frameTag, MlcCell* out, std::int64_t& tag) {
  newest_ = (newest_ + 1) % d_;
  std::copy(frame, frame + n_, slots_.begin() + static_cast<std::ptrdiff_t>(newest_) * n_);
  tags_[static_cast<std::size_t>(newest_)] = frameTag;
  if (filled_ < d_) ++filled_;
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
  return true;
}

}  // namespace drm::rx
