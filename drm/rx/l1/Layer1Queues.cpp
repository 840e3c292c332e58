#include "drm/rx/l1/Layer1Queues.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/Numeric.h"

namespace drm::rx {
namespace {

using mivo::math::finiteOr0;

// Non-negative remainder.
std::int32_t wrap(std::int64_t v, std::int32_t m) {
  const std::int64_t r = v % m;
  return static_cast<std::int32_t>(r < 0 ? r + m : r);
}

}  // namespace

Layer1Queues::Layer1Queues(const Layer1QueuesOptions& options)
    : adoptFacIndexAtOnce_(options.immediateFrameIndex), mscAlignment_(options.mscRealignAfterIndexChange) {}

bool Layer1Queues::modeE() const { return layout_ && layout_->mode == kModeE; }

void Layer1Queues::setPendingLayout(std::shared_ptr<const SuperframeLayout> layout) {
  pendingLayout_ = std::move(layout);
  pending_ = true;
}

void Layer1Queues::commitPendingLayout() {
  if (pending_) applyPendingLayout();
}

void Layer1Queues::applyPendingLayout() {
  layout_ = std::move(pendingLayout_);
  pendingLayout_.reset();
  pending_ = false;
  symbolIndex_ = 0;
  frameIndex_ = 0;
  mscTaken_ = 0;
  facTaken_ = 0;
  facPartial_ = false;
  sdcTaken_ = 0;
  mscSkip_ = 0;
  firstFullMscFrame_ = 0;
  alignPending_ = false;
  facIndexFresh_ = false;
  facIndex_ = 0;
  agreeCount_ = 0;
  lastGoodFac_ = -1;
  candidate_ = -1;
  nextFrameSeq_ = 0;
  frameSeq_ = 0;
  if (!layout_) return;  // no layout: sorting stops, the queues keep their size
  const SuperframeLayout& L = *layout_;
  const auto atLeast1 = [](std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(v, 1)); };
  std::int32_t maxSdcPerSymbol = 0;
  for (std::int32_t v : L.sdcCellsPerSymbol) maxSdcPerSymbol = std::max(maxSdcPerSymbol, v);
  // Four MSC frames plus one symbol: the engine reads whole frames, the constellation peeks.
  msc_.setCapacity(atLeast1(4 * std::int64_t{L.mscCellsPerFrame} + L.maxMscCellsPerSymbol));
  fac_.setCapacity(atLeast1(4 * std::int64_t{L.facCellsPerFrame}));
  sdc_.setCapacity(atLeast1(2 * std::int64_t{L.sdcCellsPerSuperframe} + maxSdcPerSymbol));
  seq_.setCapacity(8);
}

void Layer1Queues::setFacFrameIndex(std::int32_t index) {
  facIndexFresh_ = true;
  facIndex_ = index;
}

void Layer1Queues::extractSymbolCells(std::span<const EqualisedCell> cells, std::int32_t symbolIndexInFrame,
                                      std::uint64_t goodFac, CellExtractResult& result) {
  commitPendingLayout();
  result = CellExtractResult{};
  if (!layout_ || layout_->symbolsPerFrame < 1 || layout_->framesPerSuperframe < 1) {
    result.frameSeq = frameSeq_;
    result.frameIndex = frameIndex_;
    result.symbolIndex = symbolIndex_;
    return;
  }
  const SuperframeLayout& L = *layout_;
  const std::int32_t nsym = L.symbolsPerFrame;

  if (symbolIndex_ == 0) frameSeq_ = nextFrameSeq_++;
  result.frameSeq = frameSeq_;

  // Position in the superframe by the queues' own count.
  const std::int32_t s = nsym * frameIndex_ + symbolIndex_;
  const std::int32_t K = L.carrierCount;
  const std::uint8_t* types = L.cellTypes.data() + static_cast<std::size_t>(s) * static_cast<std::size_t>(K);
  // The last symbol of a superframe carries fewer: the dropped MSC cells never enter the queue.
  std::int32_t mscLeft = L.mscCellsPerSymbol[static_cast<std::size_t>(s)];
  const std::uint32_t tagBase = static_cast<std::uint32_t>(symbolsSorted_ * 1024u);
  bool mscDropped = false, facDropped = false, sdcDropped = false;
  for (std::int32_t k = 0; k < K; ++k) {
    const std::uint8_t t = types[k];
    if ((t & CellType::DataMask) == 0) continue;
    QueuedCell c{0.0, 0.0, 0.0};
    if (static_cast<std::size_t>(k) < cells.size()) {
      const EqualisedCell& e = cells[static_cast<std::size_t>(k)];
      c = QueuedCell{finiteOr0(e.re), finiteOr0(e.im), finiteOr0(e.weight)};
    }
    if ((t & CellType::Msc) && mscLeft >= 1) {
      if (mscSkip_ > 0) {
        --mscSkip_;
      } else {
        mscDropped |= msc_.push(QueuedMscCell{c.re, c.im, c.weight, tagBase + static_cast<std::uint32_t>(k)});
      }
      ++mscTaken_;
      --mscLeft;
    }
    if (t & CellType::Fac) {
      facDropped |= fac_.push(c);
      ++facTaken_;
    }
    if (t & CellType::Sdc) {
      sdcDropped |= sdc_.push(c);
      ++sdcTaken_;
    }
  }
  ++symbolsSorted_;
  if (mscDropped) msc_.countOverflow();
  if (facDropped) fac_.countOverflow();
  if (sdcDropped) sdc_.countOverflow();
  result.processed = true;

  const std::int32_t expected = wrap(std::int64_t{symbolIndexInFrame} + 1, nsym);
  symbolIndex_ = (symbolIndex_ + 1) % nsym;
  bool resync = false;
  if (expected != symbolIndex_) {
    // A symbol was lost or repeated: nothing queued can be trusted to sit where it belongs.
    resync = true;
    ++resyncs_;
    symbolIndex_ = expected;
    agreeCount_ = 0;
    candidate_ = -1;
    msc_.clear();
    fac_.clear();
    seq_.clear();
    if (!modeE()) {
      sdc_.clear();
      sdcTaken_ = 0;
    }
    mscTaken_ = 0;
    mscSkip_ = 0;
    facTaken_ = 0;
    facPartial_ = true;
    alignPending_ = mscAlignment_ && !modeE();
    result.symbolResync = true;
    result.queuesInvalidated = true;
  }

  if (symbolIndex_ == 0) {
    startFrame(goodFac, resync, result);
    result.frameStart = true;
  }

  if (alignPending_) {
    alignPending_ = false;
    const std::int64_t R = L.mscCellsPerFrame;
    if (R >= 1 && msc_.empty()) {
      // Cells the multiplex carried before this point of the superframe.
      const std::int32_t pos = nsym * frameIndex_ + symbolIndex_;
      std::int64_t V = 0;
      for (std::int32_t i = 0; i < pos; ++i) V += L.mscCellsPerSymbol[static_cast<std::size_t>(i)];
      mscTaken_ = V;
      mscSkip_ = (R - V % R) % R;
      firstFullMscFrame_ = static_cast<std::int32_t>((V + mscSkip_) / R);
    }
  }

  result.frameIndex = frameIndex_;
  result.symbolIndex = symbolIndex_;
}

void Layer1Queues::startFrame(std::uint64_t goodFac, bool resync, CellExtractResult& result) {
  const SuperframeLayout& L = *layout_;
  const std::int32_t d = L.framesPerSuperframe;
  const bool skipSeq = !frameIndexUnknown_ && frameIndex_ >= 0 && frameIndex_ < firstFullMscFrame_;

  const auto facCells = static_cast<std::uint64_t>(std::max(L.facCellsPerFrame, 0));
  if (facTaken_ != facCells) {
    // The frame the position was found in (or moved to) was entered part-way. When most of its
    // FAC cells came, the first ones it missed go in as erasures (no weight): the block decodes a
    // frame sooner, which after a fault is a frame less without FAC. The CRC judges it as any.
    const bool mostly = facPartial_ && !modeE() && facTaken_ < facCells && 4 * facTaken_ >= 3 * facCells &&
                        fac_.size() == facTaken_;
    if (!mostly || !fac_.prepend(static_cast<std::size_t>(facCells - facTaken_), QueuedCell{0.0, 0.0, 0.0}))
      fac_.clear();
  }
  facTaken_ = 0;
  facPartial_ = false;

  const std::int64_t previous = lastGoodFac_;
  lastGoodFac_ = static_cast<std::int64_t>(goodFac);
  const std::int32_t predicted = wrap(std::int64_t{facIndex_} + 1, d);

  if (!frameIndexUnknown_) frameIndex_ = (frameIndex_ + 1) % d;
  frameIndexUnknown_ = false;

  // Mode E: only identities that predict frame 0 or 1 are trusted.
  const bool trust = facIndexFresh_ && !(modeE() && predicted > 1);
  facIndexFresh_ = false;

  if (static_cast<std::int64_t>(goodFac) == previous) {
    // No FAC block passed its CRC during the frame: the count stands alone.
    agreeCount_ = 0;
    candidate_ = -1;
  } else if (trust) {
    if (frameIndex_ == predicted) {
      agreeCount_ = std::min(agreeCount_ + 1, 3);
      candidate_ = -1;
    } else if (adoptFacIndexAtOnce_ || modeE() || agreeCount_ < 3 || predicted == candidate_) {
      ++resyncs_;
      frameIndex_ = predicted;
      agreeCount_ = 0;
      candidate_ = -1;
      msc_.clear();
      if (!modeE()) {
        sdc_.clear();
        sdcTaken_ = 0;
      }
      mscTaken_ = 0;
      mscSkip_ = 0;
      alignPending_ = mscAlignment_ && !modeE();
      result.frameIndexResync = true;
      resync = true;
    } else {
      // A single disagreement against a well-confirmed count: remember what it predicts for
      // the next boundary and adopt only when it repeats.
      candidate_ = (predicted + 1) % d;
    }
  }

  if (frameIndex_ == 0) {
    if (mscTaken_ != std::int64_t{d} * L.mscCellsPerFrame) {
      msc_.clear();
      resync = true;
    }
    if (sdcTaken_ != static_cast<std::uint64_t>(std::max(L.sdcCellsPerSuperframe, 0))) sdc_.clear();
    mscTaken_ = 0;
    sdcTaken_ = 0;
    mscSkip_ = 0;
    firstFullMscFrame_ = 0;
  }

  if (resync) {
    seq_.clear();
    result.queuesInvalidated = true;
  } else if (!skipSeq) {
    if (seq_.push(frameSeq_)) seq_.countOverflow();
  }
}

std::size_t Layer1Queues::peekNewestMsc(QueuedCell* dst, std::size_t n) const {
  const std::size_t count = std::min(n, msc_.size());
  const std::size_t first = msc_.size() - count;
  for (std::size_t i = 0; i < count; ++i) {
    const QueuedMscCell& c = msc_.at(first + i);
    dst[i] = QueuedCell{c.re, c.im, c.weight};
  }
  return count;
}

std::int64_t Layer1Queues::popFrameSeq() {
  if (seq_.empty()) return -1;
  const std::uint64_t v = seq_.at(0);
  seq_.skip(1);
  return static_cast<std::int64_t>(v);
}

void Layer1Queues::clearAll() {
  msc_.clear();
  fac_.clear();
  sdc_.clear();
  seq_.clear();
}

std::uint64_t Layer1Queues::overflowEvents() const {
  return msc_.overflowEvents() + fac_.overflowEvents() + sdc_.overflowEvents() + seq_.overflowEvents();
}

}  // namespace drm::rx
