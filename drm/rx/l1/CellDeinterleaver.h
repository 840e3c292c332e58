#pragma once
// MSC cell de-interleaver of D transmission frames (ETSI ES 201 980 clause 7.6): received cell i
// of frame R belongs to multiplex frame R - (i mod D) at position perm[i], where perm is the
// block permutation with t = 5. D is 5 for long interleaving (6 in mode E), 1 for short.
#include <cstdint>
#include <vector>

#include "drm/rx/MlcDecoder.h"

namespace drm::rx {

class CellDeinterleaver {
 public:
  // Throws std::invalid_argument ("CellDeinterleaver: ...") for non-positive cells or depth.
  void configure(int cells, int depth);
  int cells() const { return n_; }
  int depth() const { return d_; }
  // Forgets the frames held; the next depth - 1 frames fill again.
  void reset() {
    filled_ = 0;
    fresh_ = false;
  }
  // After configure (its slots erased), the first multiplex frame comes with depth - 1 received
  // frames, the cells of the one missing erased (depth 3 and more).
  void allowEarlyFirstFrame(bool on) { earlyFirst_ = on; }
  // Stores one received frame of cells() cells; returns true when a multiplex frame is complete
  // in `out` (cells() cells), with the frame tag of its first transmission frame in `tag`.
  bool push(const MlcCell* frame, std::int64_t frameTag, MlcCell* out, std::int64_t& tag);

 private:
  int n_ = 0, d_ = 0, newest_ = 0, filled_ = 0;
  bool fresh_ = false, earlyFirst_ = false;
  std::vector<std::int32_t> perm_;
  std::vector<MlcCell> slots_;
  std::vector<std::int64_t> tags_;
  std::vector<std::size_t> slotStart_;  // per i % depth: where that cell's frame starts in slots_
};

}  // namespace drm::rx
