#include "drm/rx/l1/Layer1Queues.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/Numeric.h"

namespace drm::rx {
namespace {

using mivo::math::finiteOr0;

// Leading symbols of a frame that may be missing when a jump lands in it and it is still taken.
constexpr std::int32_t kLeadErased = 2;
// A new layout's first frame after a search that keeps the mode (enterFirstFrameLate) is taken
// when it missed at most this many symbols at its start, the missing ones as erasures: the frame
// the search began in after a fault that moved the input, 4 or more symbols after the fault's end
// before the frame position is decided (1.5 s of zeros put in on the recording: 7-9 symbols in).
// The last two symbols of a frame are still worth it: a fifth of the cells of their multiplex
// frames (own mode B 64-QAM signal, zeros put in: 4 AAC frames failed after the sound was back, 1).
constexpr std::int32_t kLateEntry = 13;

// Non-negative remainder.
std::int32_t wrap(std::int64_t v, std::int32_t m) {
  const std::int64_t r = v % m;
  return static_cast<std::int32_t>(r < 0 ? r + m : r);
}

}  // namespace

Layer1Queues::Layer1Queues(const Layer1QueuesOptions& options)
    : adoptFacIndexAtOnce_(options.immediateFrameIndex),
      mscAlignment_(options.mscRealignAfterIndexChange),
      keepFrameEntered_(options.keepFrameEnteredAtItsStart) {}

bool Layer1Queues::modeE() const { return layout_ && layout_->mode == RobustnessMode::E; }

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
  ++numbering_;
  firstLate_ = lateArmed_;
  lateArmed_ = false;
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
  held_.assign(static_cast<std::size_t>(std::max(L.symbolsPerFrame, 0)) *
                   static_cast<std::size_t>(std::max(L.carrierCount, 0)),
               EqualisedCell{});
  heldSymbols_ = 0;
  holding_ = false;
  heldFirstLate_ = false;
  partway_.assign(firstLate_ ? held_.size() : 0, EqualisedCell{});
  partwayHeld_ = partwayNamed_ = false;
  entering_ = keepFrameEntered_;
  enteredLate_ = false;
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

  // A jump that lands at a frame's start (on one of its first kLeadErased + 1 symbols), or the
  // first symbol of a new layout there: the queues start over at the frame's first symbol, the
  // symbols before the one handed in (gone by before the jump was seen) as erasures, so the frame
  // is taken nearly whole. A new layout's first frame start counts as entered even when the
  // frame search decided late in the frame before and handed in that frame's last symbols first:
  // they go when the frame starts.
  const std::int32_t lead = entering_ && firstLate_ ? kLateEntry : kLeadErased;
  const bool entering = entering_ && symbolIndexInFrame <= lead;
  if (entering) entering_ = false;
  const bool late = enteredLate_;
  if (entering_) enteredLate_ = true;  // a symbol before the frame's start came first
  if (keepFrameEntered_ && !modeE() && (entering || symbolIndexInFrame != symbolIndex_) &&
      symbolIndexInFrame <= lead && !held_.empty()) {
    partwayHeld_ = false;
    if (!entering || late) {  // a new layout starts with empty queues at a frame's start
      resyncQueues(result);
      symbolIndex_ = 0;
      startFrame(goodFac, true, result);
      alignMsc();
    }
    // Until a FAC block names the frame, its symbols are kept to be sorted again by that name.
    holding_ = true;
    heldFirstLate_ = entering && firstLate_ && !partway_.empty();
    heldLead_ = symbolIndexInFrame;
    heldSymbols_ = 0;
    // The erasures are numbered as the symbols they stand for (they were not handed in).
    heldBase_ = static_cast<std::int64_t>(symbolsSorted_) - symbolIndexInFrame;
    const auto K = static_cast<std::size_t>(L.carrierCount);
    for (std::int32_t j = 0; j < symbolIndexInFrame; ++j) {
      if (symbolIndex_ == 0) frameSeq_ = nextFrameSeq_++;
      auto* slot = held_.data() + static_cast<std::size_t>(j) * K;
      std::fill(slot, slot + K, EqualisedCell{});
      ++heldSymbols_;
      sortSymbol(std::span<const EqualisedCell>(slot, K), static_cast<std::uint64_t>(heldBase_ + j), true, false);
      symbolIndex_ = j + 1;
    }
  }

  if (symbolIndex_ == 0) frameSeq_ = nextFrameSeq_++;
  result.frameSeq = frameSeq_;

  if (holding_ && symbolIndex_ == heldSymbols_ && heldSymbols_ < nsym) {
    const auto K = static_cast<std::size_t>(L.carrierCount);
    const std::size_t n = std::min(K, cells.size());
    auto* dst = held_.data() + static_cast<std::size_t>(heldSymbols_) * K;
    std::copy(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n), dst);
    std::fill(dst + n, dst + K, EqualisedCell{});
    ++heldSymbols_;
  } else {
    holding_ = false;
  }
  // A frame kept back sorts its MSC cells once its place in the superframe is known.
  sortSymbol(cells, symbolsSorted_, true, !holding_);
  ++symbolsSorted_;
  result.processed = true;

  const std::int32_t expected = wrap(std::int64_t{symbolIndexInFrame} + 1, nsym);
  symbolIndex_ = (symbolIndex_ + 1) % nsym;
  bool resync = false;
  if (expected != symbolIndex_) {
    // A symbol was lost or repeated: nothing queued can be trusted to sit where it belongs.
    resync = true;
    resyncQueues(result);
    symbolIndex_ = expected;
    holding_ = false;
  }

  if (symbolIndex_ == 0) {
    startFrame(goodFac, resync, result);
    result.frameStart = true;
  }

  alignMsc();

  result.frameIndex = frameIndex_;
  result.symbolIndex = symbolIndex_;
}

void Layer1Queues::sortSymbol(std::span<const EqualisedCell> cells, std::uint64_t number, bool withFac, bool withMsc) {
  const SuperframeLayout& L = *layout_;
  // Position in the superframe by the queues' own count.
  const std::int32_t s = L.symbolsPerFrame * frameIndex_ + symbolIndex_;
  const std::int32_t K = L.carrierCount;
  const std::uint8_t* types = L.cellTypes.data() + static_cast<std::size_t>(s) * static_cast<std::size_t>(K);
  // The last symbol of a superframe carries fewer: the dropped MSC cells never enter the queue.
  std::int32_t mscLeft = L.mscCellsPerSymbol[static_cast<std::size_t>(s)];
  const std::uint32_t tagBase = static_cast<std::uint32_t>(number * 1024u);
  bool mscDropped = false, facDropped = false, sdcDropped = false;
  for (std::int32_t k = 0; k < K; ++k) {
    const std::uint8_t t = types[k];
    if ((t & CellType::DataMask) == 0) continue;
    QueuedCell c{0.0, 0.0, 0.0};
    if (static_cast<std::size_t>(k) < cells.size()) {
      const EqualisedCell& e = cells[static_cast<std::size_t>(k)];
      c = QueuedCell{finiteOr0(e.re), finiteOr0(e.im), finiteOr0(e.weight)};
    }
    if ((t & CellType::Msc) && mscLeft >= 1 && withMsc) {
      if (mscSkip_ > 0) {
        --mscSkip_;
      } else {
        mscDropped |= msc_.push(QueuedMscCell{c.re, c.im, c.weight, tagBase + static_cast<std::uint32_t>(k)});
      }
      ++mscTaken_;
      --mscLeft;
    }
    if ((t & CellType::Fac) && withFac) {
      facDropped |= fac_.push(c);
      ++facTaken_;
    }
    if (t & CellType::Sdc) {
      sdcDropped |= sdc_.push(c);
      ++sdcTaken_;
    }
  }
  if (mscDropped) msc_.countOverflow();
  if (facDropped) fac_.countOverflow();
  if (sdcDropped) sdc_.countOverflow();
}

void Layer1Queues::dropGathered() {
  ++resyncs_;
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
}

void Layer1Queues::resyncQueues(CellExtractResult& result) {
  dropGathered();
  fac_.clear();
  seq_.clear();
  facTaken_ = 0;
  facPartial_ = true;
  result.symbolResync = true;
  result.queuesInvalidated = true;
}

void Layer1Queues::alignMsc() {
  if (!alignPending_) return;
  alignPending_ = false;
  const SuperframeLayout& L = *layout_;
  const std::int64_t R = L.mscCellsPerFrame;
  if (R >= 1 && msc_.empty()) {
    // Cells the multiplex carried before this point of the superframe.
    const std::int32_t pos = L.symbolsPerFrame * frameIndex_ + symbolIndex_;
    std::int64_t V = 0;
    for (std::int32_t i = 0; i < pos; ++i) V += L.mscCellsPerSymbol[static_cast<std::size_t>(i)];
    mscTaken_ = V;
    mscSkip_ = (R - V % R) % R;
    firstFullMscFrame_ = static_cast<std::int32_t>((V + mscSkip_) / R);
  }
}

// A superframe starts (frame index 0): the MSC cells of one not taken whole, and with `sdcToo` the
// SDC cells of one not taken whole, are dropped, and the counts start again. False when the MSC
// cells were dropped.
bool Layer1Queues::startSuperframe(bool sdcToo) {
  const SuperframeLayout& L = *layout_;
  const bool mscWhole = mscTaken_ == std::int64_t{L.framesPerSuperframe} * L.mscCellsPerFrame;
  if (!mscWhole) msc_.clear();
  if (sdcToo && sdcTaken_ != static_cast<std::uint64_t>(std::max(L.sdcCellsPerSuperframe, 0))) sdc_.clear();
  mscTaken_ = 0;
  sdcTaken_ = 0;
  mscSkip_ = 0;
  firstFullMscFrame_ = 0;
  return mscWhole;
}

void Layer1Queues::startFrame(std::uint64_t goodFac, bool resync, CellExtractResult& result) {
  const SuperframeLayout& L = *layout_;
  const std::int32_t d = L.framesPerSuperframe;
  const bool skipSeq = !frameIndexUnknown_ && frameIndex_ >= 0 && frameIndex_ < firstFullMscFrame_;
  const std::int32_t completed = frameIndex_;  // the count the frame now complete was sorted by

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
  // A frame kept back is sorted by the name its FAC block gave it, else by the count.
  const std::int32_t heldIndex =
      trust && static_cast<std::int64_t>(goodFac) != previous ? wrap(std::int64_t{predicted} - 1, d) : completed;

  if (static_cast<std::int64_t>(goodFac) == previous) {
    // No FAC block passed its CRC during the frame: the count stands alone.
    agreeCount_ = 0;
    candidate_ = -1;
  } else if (trust) {
    if (frameIndex_ == predicted) {
      agreeCount_ = std::min(agreeCount_ + 1, 3);
      candidate_ = -1;
    } else if (adoptFacIndexAtOnce_ || modeE() || agreeCount_ < 3 || predicted == candidate_) {
      dropGathered();
      frameIndex_ = predicted;
      result.frameIndexResync = true;
      resync = true;
    } else {
      // A single disagreement against a well-confirmed count: remember what it predicts for
      // the next boundary and adopt only when it repeats.
      candidate_ = (predicted + 1) % d;
    }
  }

  if (frameIndex_ == 0 && !startSuperframe(true)) resync = true;

  if (resync) {
    seq_.clear();
    result.queuesInvalidated = true;
  } else if (!skipSeq) {
    if (seq_.push(frameSeq_)) seq_.countOverflow();
  }
  const bool heldWhole = holding_ && heldSymbols_ == L.symbolsPerFrame;
  const bool named = trust && static_cast<std::int64_t>(goodFac) != previous;
  if (!heldWhole) partwayHeld_ = false;  // the frame after the part-way one was not taken whole
  if (heldWhole && partwayHeld_) {
    // The frame after the part-way one: named by its FAC block, both go in, the part-way frame
    // as the one before; else the part-way frame is left out and this one sorted as before.
    partwayHeld_ = false;
    sortHeldFrame(heldIndex, named, result);
  } else if (heldWhole && heldFirstLate_ && !named) {
    // The first frame, entered part-way, its FAC block failed: a count that starts again with the
    // layout names it right in one frame phase of three, and a wrong name resyncs the queues at
    // the next frame's FAC block, that frame lost too. It waits for that block instead, the next
    // frame held as well.
    std::swap(held_, partway_);
    partwayBase_ = heldBase_;
    partwaySeq_ = frameSeq_;
    partwayHeld_ = true;
    heldFirstLate_ = false;
    heldSymbols_ = 0;
    heldBase_ = static_cast<std::int64_t>(symbolsSorted_);
    msc_.clear();
    seq_.clear();
  } else if (heldWhole) {
    // A first frame that missed more than the few symbols a frame entered at its start may miss
    // counts as part-way too, named by its own FAC block.
    if (heldFirstLate_ && heldLead_ > kLeadErased) {
      partwayNamed_ = true;
      partwaySeq_ = frameSeq_;
    }
    heldFirstLate_ = false;
    sortHeldFrame(heldIndex, false, result);
  }
}

// The frame just completed was entered at its first symbol after a jump, its MSC cells kept back
// until its place in the superframe was known: as `index` (named by its FAC block now, or the
// count it was sorted by), its MSC and SDC cells are sorted, from a multiplex frame boundary in
// it on. With `withPartway` the part-way frame held before it goes first, as frame index - 1,
// the multiplex frame boundary taken in that one.
void Layer1Queues::sortHeldFrame(std::int32_t index, bool withPartway, CellExtractResult& result) {
  const SuperframeLayout& L = *layout_;
  const std::int32_t d = L.framesPerSuperframe;
  const std::int32_t next = frameIndex_;
  holding_ = false;
  msc_.clear();
  sdc_.clear();
  seq_.clear();
  sdcTaken_ = 0;
  mscSkip_ = 0;
  symbolIndex_ = 0;
  alignPending_ = true;
  const auto K = static_cast<std::size_t>(L.carrierCount);
  const auto sortFrame = [&](const std::vector<EqualisedCell>& frame, std::int64_t base) {
    for (std::int32_t j = 0; j < L.symbolsPerFrame; ++j) {
      sortSymbol(std::span<const EqualisedCell>(frame.data() + static_cast<std::size_t>(j) * K, K),
                 static_cast<std::uint64_t>(base + j), false, true);
      symbolIndex_ = j + 1;
    }
  };
  if (withPartway) {
    frameIndex_ = wrap(std::int64_t{index} - 1, d);
    alignMsc();
    const bool wholeBefore = frameIndex_ >= firstFullMscFrame_;
    sortFrame(partway_, partwayBase_);
    result.partwaySeq = static_cast<std::int64_t>(partwaySeq_);
    result.partwayIndex = frameIndex_;
    partwayNamed_ = true;
    frameIndex_ = index;
    symbolIndex_ = 0;
    if (frameIndex_ == 0) startSuperframe(true);
    if (wholeBefore && !msc_.empty())
      if (seq_.push(partwaySeq_)) seq_.countOverflow();
  } else {
    frameIndex_ = index;
    alignMsc();
  }
  const bool whole = frameIndex_ >= firstFullMscFrame_;
  sortFrame(held_, heldBase_);
  frameIndex_ = next;
  symbolIndex_ = 0;
  if (frameIndex_ == 0) startSuperframe(false);
  if (whole && !msc_.empty())
    if (seq_.push(frameSeq_)) seq_.countOverflow();
  result.queuesInvalidated = true;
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
