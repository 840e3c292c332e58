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
  // Received frames held (at most depth()).
  int held() const { return filled_; }
  // Forgets the newest `frames` received frames (cells taken inside a fault), their slots erased:
  // the frames before them stay. False, and everything forgotten, when no frame would stay.
  bool dropNewest(int frames);
  // The frames held so far stay across a re-found timing, and `missing` erased frames follow
  // them for the transmission frames not received: the next push gives a multiplex frame of the
  // cells before and after the gap. Until the push at which a fresh de-interleaver would give its
  // first (early) frame, the frames kept take part; at that push their cells count as erased, so
  // that from there on the output is that of a fresh start whatever the frames kept were. False,
  // and nothing kept, when no frame held would take part. `extraPushes` frames received before
  // the one a fresh start counts from (a frame entered part-way) put that push later.
  bool keepAcrossGap(int missing, int extraPushes = 0);
  // Stores one received frame of cells() cells; returns true when a multiplex frame is complete
  // in `out` (cells() cells), with the frame tag of its first transmission frame in `tag`.
  bool push(const MlcCell* frame, std::int64_t frameTag, MlcCell* out, std::int64_t& tag);

 private:
  int n_ = 0, d_ = 0, newest_ = 0, filled_ = 0;
  bool fresh_ = false, earlyFirst_ = false;
  int keptPushes_ = -1;           // pushes since keepAcrossGap, -1 when none is kept
  int keptLimit_ = 0;             // the push at which the cells kept count as erased
  std::vector<bool> kept_;        // per slot: holds cells kept from before the gap
  std::vector<std::int32_t> perm_;
  std::vector<MlcCell> slots_;
  std::vector<std::int64_t> tags_;
  std::vector<std::size_t> slotStart_;  // per i % depth: where that cell's frame starts in slots_
};

// How many transmission frames the first frame received after a gap lies after the last frame
// kept before it (1: the next one), from the input between them (`frames`, in frames), the part of
// it whose symbols showed no signal (`withoutSignal`, in frames) and the step of the FAC frame
// index from one to the other. 0: not known well enough, nothing to keep.
int FramesAcrossGap(double frames, double withoutSignal, int facStep);

}  // namespace drm::rx
