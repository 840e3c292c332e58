#pragma once
// The engine's cell queues: every equalised symbol is sorted by the active superframe layout
// into FAC, SDC and MSC queues (each cell with its channel-state weight), while the position of
// the symbol in its frame and of the frame in its superframe is tracked and cross-checked
// against the symbol indices handed in and the frame identity the decoded FAC reports. When the
// position turns out wrong the affected queues are emptied, and the MSC queue is realigned to
// the next MSC frame boundary of the multiplex. A fourth queue holds one sequence number per
// complete transmission frame, so that every MSC frame read can be tagged with its frame.
//
//   Layer1Queues q({.immediateFrameIndex = true, .mscRealignAfterIndexChange = true});
//   q.clearAll();
//   q.setPendingLayout(getSuperframeLayout(RobustnessMode::B, 3, 48000));  // takes effect at the next symbol
//   CellExtractResult r;
//   q.extractSymbolCells(cells, symbolIndexInFrame, facBlocksGood, r);
//   if (q.facCount() >= fac) q.readFac(buf, fac);
//   if (q.readMsc(mscBuf, mscCellsPerFrame)) frame = q.popFrameSeq();
//
// Storage is sized only when a layout is applied; sorting a symbol is one pass over its carriers
// with constant-time pushes and no allocation. Single-threaded: every call on the engine's
// processing thread. The layout is shared read-only with other holders.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/MlcDecoder.h"
#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

// One queued FAC or SDC cell: real part, imaginary part, channel-state weight. The same record
// the multilevel decoder takes, so blocks are decoded straight from the read buffer.
using QueuedCell = MlcCell;

// One queued MSC cell: the cell followed by its tag = (symbols sorted since creation) * 1024 +
// carrier position within the symbol (0..K-1), modulo 2^32. The multilevel decoder reads the
// symbol counter from bits 10.. and the carrier from bits 0..9.
struct QueuedMscCell {
  double re = 0.0;
  double im = 0.0;
  double weight = 0.0;
  std::uint32_t tag = 0;
};
static_assert(sizeof(QueuedMscCell) == 32, "MSC queue entries are 32 bytes");

// Fixed-capacity FIFO. A push onto a full ring drops the oldest entry first and reports it; the
// owner decides how drops turn into overflow events (the cell queues count at most one per ring
// and symbol). Storage changes only in setCapacity.
template <typename T>
class CellRing {
 public:
  std::size_t capacity() const { return storage_.size(); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t overflowEvents() const { return overflows_; }
  void countOverflow() { ++overflows_; }

  // New capacity: keeps the newest min(size, capacity) entries in order, the oldest at storage
  // position 0, and counts one overflow event when entries had to be dropped.
  void setCapacity(std::size_t capacity);

  // Appends v; returns true when the oldest entry had to be dropped to make room (or, with
  // capacity 0, when v itself was lost).
  bool push(const T& v) {
    const std::size_t cap = storage_.size();
    if (cap == 0) return true;
    if (count_ == cap) {
      storage_[head_] = v;
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      return true;
    }
    std::size_t tail = head_ + count_;
    if (tail >= cap) tail -= cap;
    storage_[tail] = v;
    ++count_;
    return false;
  }

  // i-th oldest entry, i < size().
  const T& at(std::size_t i) const {
    std::size_t p = head_ + i;
    if (p >= storage_.size()) p -= storage_.size();
    return storage_[p];
  }

  // Copies the n oldest entries into dst and removes them; false without effect when fewer
  // than n are queued.
  bool read(T* dst, std::size_t n) {
    if (n > count_) return false;
    for (std::size_t i = 0; i < n; ++i) dst[i] = at(i);
    skip(n);
    return true;
  }

  // Puts n copies of v before the oldest entry; false, without effect, when they do not fit.
  bool prepend(std::size_t n, const T& v) {
    const std::size_t cap = storage_.size();
    if (n > cap - count_) return false;
    for (std::size_t i = 0; i < n; ++i) {
      head_ = head_ == 0 ? cap - 1 : head_ - 1;
      storage_[head_] = v;
    }
    count_ += n;
    return true;
  }
  // Removes min(n, size()) oldest entries; returns how many.
  std::size_t skip(std::size_t n) {
    if (n > count_) n = count_;
    if (n == 0) return 0;
    head_ += n;
    if (head_ >= storage_.size()) head_ -= storage_.size();
    count_ -= n;
    if (count_ == 0) head_ = 0;
    return n;
  }

  // Empties the ring; keeps capacity and overflow count.
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::vector<T> storage_;
  std::size_t head_ = 0;   // index of the oldest entry
  std::size_t count_ = 0;  // queued entries
  std::uint64_t overflows_ = 0;
};

// Filled by every Layer1Queues::extractSymbolCells.
struct CellExtractResult {
  bool processed = false;          // a layout was active and the symbol was sorted
  bool symbolResync = false;       // the symbol index handed in disagreed with the count
  bool frameStart = false;         // this symbol completed a transmission frame
  bool frameIndexResync = false;   // a FAC frame identity replaced the frame count
  bool queuesInvalidated = false;  // queued cells or frame sequence numbers were discarded
  std::uint64_t frameSeq = 0;      // sequence number of the current frame
  std::int32_t frameIndex = 0;     // frame within the superframe after this symbol
  std::int32_t symbolIndex = 0;    // index expected for the next symbol
  // A frame entered part-way, its own FAC block failed, sorted now as the frame before the one
  // whose FAC block named it: its sequence number and frame index (-1: none).
  std::int64_t partwaySeq = -1;
  std::int32_t partwayIndex = -1;
};

struct Layer1QueuesOptions {
  // A FAC frame identity that disagrees with the frame count is adopted at the next frame
  // boundary. Off: adopted at once only in mode E, while the count has been confirmed by fewer
  // than three FAC blocks in a row, or when the same disagreement was seen one frame earlier.
  bool immediateFrameIndex = false;
  // After a resynchronisation (symbol or frame index) outside mode E, MSC cells are dropped up
  // to the next MSC frame boundary of the multiplex, so reading resumes frame-aligned.
  bool mscRealignAfterIndexChange = false;
  // A jump of the symbol index onto a frame's first symbol starts the queues over before that
  // symbol is sorted, and the frame's MSC cells wait for its FAC block to name the frame (outside
  // mode E): after a fault the first frame of the new timing is taken whole, a multiplex frame
  // sooner than from the next frame boundary. Needs mscRealignAfterIndexChange.
  bool keepFrameEnteredAtItsStart = false;
};

class Layer1Queues {
 public:
  explicit Layer1Queues(const Layer1QueuesOptions& options = {});

  // --- staging and sorting -------------------------------------------------------------------

  // Takes over `layout` as the staged one (releasing a previously staged one) and marks it
  // pending. Null stages "no layout": sorting then does nothing until another is staged.
  // Callers empty the queues first (clearAll) on every reconfiguration.
  void setPendingLayout(std::shared_ptr<const SuperframeLayout> layout);
  // Applies a staged layout now; no effect when none is pending.
  void commitPendingLayout();

  // Sorts one equalised symbol: `cells` are the K carriers of the symbol with index
  // `symbolIndexInFrame` within its frame, `goodFac` the engine's running count of FAC blocks
  // that passed their CRC. Carriers missing from a short span count as zero cells; extra ones
  // are ignored; non-finite values enter the queues as 0.
  void extractSymbolCells(std::span<const EqualisedCell> cells, std::int32_t symbolIndexInFrame,
                          std::uint64_t goodFac, CellExtractResult& result);

  // The frame identity (frame index within the superframe) of a FAC block that passed its CRC.
  void setFacFrameIndex(std::int32_t index);

  // --- reading -------------------------------------------------------------------------------

  // When at least n entries are queued: copy the n oldest in order, remove them, true.
  // Otherwise nothing is copied and false is returned. n = 0 returns true.
  bool readFac(QueuedCell* dst, std::size_t n) { return fac_.read(dst, n); }
  bool readSdc(QueuedCell* dst, std::size_t n) { return sdc_.read(dst, n); }
  bool readMsc(QueuedMscCell* dst, std::size_t n) { return msc_.read(dst, n); }
  // Span forms read dst.size() entries.
  bool readFac(std::span<QueuedCell> dst) { return fac_.read(dst.data(), dst.size()); }
  bool readSdc(std::span<QueuedCell> dst) { return sdc_.read(dst.data(), dst.size()); }
  bool readMsc(std::span<QueuedMscCell> dst) { return msc_.read(dst.data(), dst.size()); }

  // Remove min(n, queued) oldest entries; return how many.
  std::size_t skipFac(std::size_t n) { return fac_.skip(n); }
  std::size_t skipMsc(std::size_t n) { return msc_.skip(n); }

  // Copies the min(n, queued) newest MSC cells, oldest of them first, without the tag and
  // without removing them; returns the count.
  std::size_t peekNewestMsc(QueuedCell* dst, std::size_t n) const;

  // Oldest frame sequence number, removed; -1 when none is queued.
  std::int64_t popFrameSeq();

  std::size_t facCount() const { return fac_.size(); }
  std::size_t sdcCount() const { return sdc_.size(); }
  std::size_t mscCount() const { return msc_.size(); }
  std::size_t frameSeqCount() const { return seq_.size(); }

  // Emptying keeps the capacities and the overflow counts.
  void clearMsc() { msc_.clear(); }
  void clearAll();

  // --- state ---------------------------------------------------------------------------------

  std::int32_t frameIndex() const { return frameIndex_; }
  std::int32_t symbolIndex() const { return symbolIndex_; }
  std::uint64_t frameSeq() const { return frameSeq_; }
  // Counts the restarts of the frame sequence numbers (each layout numbers its frames from 0):
  // a number names one frame only together with it.
  std::uint64_t numbering() const { return numbering_; }
  // The next layout's first frame may be entered up to kLateEntry symbols in (the frame a search
  // that keeps the mode began in), not only within the first few; later layouts as before. Such a
  // frame, its own FAC block failed, waits for the next frame's FAC block to name it (never the
  // count): it is sorted as the frame before that one, ahead of it, or left out when that block
  // fails too.
  void enterFirstFrameLate(bool on) { lateArmed_ = on; }
  // The frame `seq` of this numbering was taken part-way: entered more than a few symbols in, and
  // named by its own FAC block or the next frame's.
  bool partwayTaken(std::uint64_t seq) const { return partwayNamed_ && partwaySeq_ == seq; }
  std::int64_t mscTaken() const { return mscTaken_; }
  // Symbol-index and frame-index resynchronisations since creation.
  std::uint64_t resyncCount() const { return resyncs_; }
  // Overflow events of the four queues together (drops on full queues and on shrinking).
  std::uint64_t overflowEvents() const;
  // Symbols sorted since creation (the source of the MSC tags).
  std::uint64_t symbolsSorted() const { return symbolsSorted_; }

  const std::shared_ptr<const SuperframeLayout>& layout() const { return layout_; }
  bool layoutPending() const { return pending_; }

  // Capacities of the four queues (0 until a layout is applied).
  std::size_t facCapacity() const { return fac_.capacity(); }
  std::size_t sdcCapacity() const { return sdc_.capacity(); }
  std::size_t mscCapacity() const { return msc_.capacity(); }
  std::size_t frameSeqCapacity() const { return seq_.capacity(); }

 private:
  void applyPendingLayout();
  void startFrame(std::uint64_t goodFac, bool resync, CellExtractResult& result);
  bool startSuperframe(bool sdcToo);
  // The cells of one symbol into the queues (FAC and MSC as asked), `number` its count since creation.
  void sortSymbol(std::span<const EqualisedCell> cells, std::uint64_t number, bool withFac, bool withMsc);
  // Counts a resync and drops the MSC cells gathered (and, but in mode E, the SDC cells).
  void dropGathered();
  void resyncQueues(CellExtractResult& result);
  void alignMsc();
  // `withPartway`: the part-way frame held before it goes first, as index - 1.
  void sortHeldFrame(std::int32_t index, bool withPartway, CellExtractResult& result);
  bool modeE() const;

  std::shared_ptr<const SuperframeLayout> layout_;
  std::shared_ptr<const SuperframeLayout> pendingLayout_;
  bool pending_ = false;
  bool frameIndexUnknown_ = true;
  std::int32_t symbolIndex_ = 0;
  std::int32_t frameIndex_ = 0;
  std::uint64_t nextFrameSeq_ = 0;
  std::uint64_t frameSeq_ = 0;
  std::uint64_t numbering_ = 0;
  std::int64_t mscTaken_ = 0;
  std::uint64_t facTaken_ = 0;
  bool facPartial_ = false;  // the current frame was entered part-way (a symbol resync)
  std::uint64_t sdcTaken_ = 0;
  std::int64_t mscSkip_ = 0;
  std::int32_t firstFullMscFrame_ = 0;
  bool alignPending_ = false;
  std::int64_t lastGoodFac_ = -1;
  bool facIndexFresh_ = false;
  std::int32_t facIndex_ = 0;
  std::int32_t agreeCount_ = 0;
  std::int32_t candidate_ = -1;
  bool adoptFacIndexAtOnce_ = false;
  bool mscAlignment_ = false;
  bool keepFrameEntered_ = false;
  std::uint64_t symbolsSorted_ = 0;
  std::uint64_t resyncs_ = 0;
  // The symbols of a frame entered at its first symbol after a jump, until its FAC block names it.
  std::vector<EqualisedCell> held_;
  std::int32_t heldSymbols_ = 0;
  std::int64_t heldBase_ = 0;  // the number of the held frame's first symbol (tags)
  bool holding_ = false;
  // The held frame is a new layout's first, entered under enterFirstFrameLate.
  bool heldFirstLate_ = false;
  std::int32_t heldLead_ = 0;  // the symbols it missed at its start
  bool firstLate_ = false, lateArmed_ = false;  // this layout's; the next one's
  // A part-way frame whose FAC block failed, held until the next frame's block names it.
  std::vector<EqualisedCell> partway_;
  std::int64_t partwayBase_ = 0;
  std::uint64_t partwaySeq_ = 0;
  bool partwayHeld_ = false, partwayNamed_ = false;
  // Since the layout was applied: no frame's start sorted yet, and symbols sorted before one.
  bool entering_ = false, enteredLate_ = false;

  CellRing<QueuedMscCell> msc_;
  CellRing<QueuedCell> fac_;
  CellRing<QueuedCell> sdc_;
  CellRing<std::uint64_t> seq_;
};

template <typename T>
void CellRing<T>::setCapacity(std::size_t capacity) {
  // Linearise: the oldest entry moves to position 0.
  if (head_ != 0) {
    std::vector<T> tmp;  // only on a layout change
    tmp.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) tmp.push_back(at(i));
    for (std::size_t i = 0; i < count_; ++i) storage_[i] = tmp[i];
    head_ = 0;
  }
  if (count_ > capacity) {
    const std::size_t drop = count_ - capacity;
    for (std::size_t i = 0; i < capacity; ++i) storage_[i] = storage_[i + drop];
    count_ = capacity;
    ++overflows_;
  }
  storage_.resize(capacity);
  if (count_ == 0) head_ = 0;
}

}  // namespace drm::rx
