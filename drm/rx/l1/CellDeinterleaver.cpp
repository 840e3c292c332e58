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
  for (int i = 0; i < n_; ++i) {
    const int slot = ((newest_ + (i % d_) - d_ + 1) % d_ + d_) % d_;
    out[perm_[static_cast<std::size_t>(i)]] = slots_[static_cast<std::size_t>(slot) * n_ + i];
  }
  tag = tags_[static_cast<std::size_t>((newest_ + 1) % d_)];
  // The frame not received would have come just before the oldest one that was.
  if (early && tag < 0 && tags_[static_cast<std::size_t>((newest_ + 2) % d_)] >= 0)
    tag = tags_[static_cast<std::size_t>((newest_ + 2) % d_)] - 1;
  return true;
}

}  // namespace drm::rx
