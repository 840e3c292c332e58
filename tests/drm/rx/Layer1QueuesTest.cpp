// Cell queues fed with symbols whose cells carry their own identity: the cell of transmitted
// symbol g (counted from the start of the feed) and carrier position k holds re = g, im = k and
// weight = the number of symbols fed before it. The oracle is the layout's cell-type map read
// directly: which (symbol, carrier) positions carry FAC, SDC and MSC, in transmission order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/Layer1Queues.h"

namespace drm::rx {
namespace {

int EngineRate(RobustnessMode mode) { return mode == RobustnessMode::E ? 192000 : 48000; }

std::shared_ptr<const SuperframeLayout> Layout(RobustnessMode mode, int so) {
  auto l = getSuperframeLayout(mode, mode == RobustnessMode::E ? 0 : so, EngineRate(mode));
  if (!l) throw std::runtime_error("no layout");
  return l;
}

using Pos = std::pair<int, int>;  // (superframe symbol, carrier position)

// Positions of each channel in transmission order, from the cell-type map alone.
struct Oracle {
  std::vector<std::vector<Pos>> fac;  // per frame
  std::vector<Pos> sdc;
  std::vector<Pos> msc;               // the cells that fill the multiplex frames
  std::map<Pos, int> mscIndex;
  std::vector<int> mscUsedPerSymbol;  // MSC cells of msc[] in each superframe symbol

  explicit Oracle(const SuperframeLayout& L) {
    const int nsym = L.symbolsPerFrame, K = L.carrierCount;
    fac.resize(static_cast<std::size_t>(L.framesPerSuperframe));
    mscUsedPerSymbol.assign(static_cast<std::size_t>(L.symbolsPerSuperframe()), 0);
    const std::size_t mscUsed = static_cast<std::size_t>(L.framesPerSuperframe) * L.mscCellsPerFrame;
    for (int s = 0; s < L.symbolsPerSuperframe(); ++s) {
      for (int k = 0; k < K; ++k) {
        const std::uint8_t t = L.cellTypes[static_cast<std::size_t>(s * K + k)];
        if (t == CellType::Fac) fac[static_cast<std::size_t>(s / nsym)].push_back({s, k});
        if (t == CellType::Sdc) sdc.push_back({s, k});
        if (t == CellType::Msc && msc.size() < mscUsed) {
          mscIndex[{s, k}] = static_cast<int>(msc.size());
          msc.push_back({s, k});
          ++mscUsedPerSymbol[static_cast<std::size_t>(s)];
        }
      }
    }
  }
};

struct MscRead {
  long superframe = -1;  // transmitted superframe of the cells
  int index = -1;        // multiplex frame within it, -1 when not one whole aligned frame
  std::int64_t seq = -1;
  bool tagsOk = false;
};

// The engine's use of the queues: sort a symbol, then read whole FAC blocks (and report their
// frame identity), SDC blocks and MSC frames with their sequence numbers.
struct Rig {
  std::shared_ptr<const SuperframeLayout> layout;
  Oracle oracle;
  Layer1Queues q;
  int nsym, d, nsf;
  std::uint64_t goodFac = 0;
  std::uint64_t fed = 0;
  bool readMsc = true, readSdc = true, readFac = true;
  // Frame identity reported for a FAC block of transmitted frame f of superframe m; a negative
  // value reports none (as for a block that failed its CRC).
  std::function<int(long m, int f)> facIdentity = [](long, int f) { return f; };

  std::vector<std::pair<long, int>> facReads;  // (superframe, frame); frame -1 when wrong
  std::vector<long> sdcReads;                  // superframe; -1 when wrong
  std::vector<MscRead> mscReads;
  std::vector<CellExtractResult> results;
  std::vector<EqualisedCell> cells;

  Rig(RobustnessMode mode, int so, Layer1QueuesOptions opt = {true, true})
      : layout(Layout(mode, so)), oracle(*layout), q(opt) {
    nsym = layout->symbolsPerFrame;
    d = layout->framesPerSuperframe;
    nsf = layout->symbolsPerSuperframe();
    cells.resize(static_cast<std::size_t>(layout->carrierCount));
    q.setPendingLayout(layout);
  }

  // Feeds transmitted symbol g with the in-frame index the frame synchroniser would report.
  CellExtractResult Feed(long g) {
    for (std::size_t k = 0; k < cells.size(); ++k)
      cells[k] = EqualisedCell{static_cast<double>(g), static_cast<double>(k), static_cast<double>(fed)};
    ++fed;
    CellExtractResult r;
    q.extractSymbolCells(cells, static_cast<std::int32_t>((g % nsf) % nsym), goodFac, r);
    results.push_back(r);
    Drain();
    return r;
  }
  void FeedRange(long from, long to) {
    for (long g = from; g < to; ++g) Feed(g);
  }

  // Superframe and superframe symbol of a queued cell.
  long SfOf(double re) const { return static_cast<long>(re) / nsf; }
  int SymOf(double re) const { return static_cast<int>(static_cast<long>(re) % nsf); }

  void Drain() {
    const auto F = static_cast<std::size_t>(layout->facCellsPerFrame);
    std::vector<QueuedCell> buf;
    while (readFac && q.facCount() >= F) {
      buf.resize(F);
      ASSERT_TRUE(q.readFac(buf.data(), F));
      const long m = SfOf(buf[0].re);
      const int f = SymOf(buf[0].re) / nsym;
      bool ok = true;
      for (std::size_t i = 0; i < F; ++i)
        ok = ok && SfOf(buf[i].re) == m && Pos{SymOf(buf[i].re), static_cast<int>(buf[i].im)} == oracle.fac[f][i];
      facReads.push_back({m, ok ? f : -1});
      const int id = facIdentity(m, f);
      if (id >= 0) {
        q.setFacFrameIndex(id);
        ++goodFac;
      }
    }
    const auto S = static_cast<std::size_t>(layout->sdcCellsPerSuperframe);
    while (readSdc && q.sdcCount() >= S) {
      buf.resize(S);
      ASSERT_TRUE(q.readSdc(buf.data(), S));
      const long m = SfOf(buf[0].re);
      bool ok = true;
      for (std::size_t i = 0; i < S; ++i)
        ok = ok && SfOf(buf[i].re) == m && Pos{SymOf(buf[i].re), static_cast<int>(buf[i].im)} == oracle.sdc[i];
      sdcReads.push_back(ok ? m : -1);
    }
    const auto R = static_cast<std::size_t>(layout->mscCellsPerFrame);
    std::vector<QueuedMscCell> msc(R);
    while (readMsc && q.mscCount() >= R) {
      ASSERT_TRUE(q.readMsc(msc.data(), R));
      MscRead rd;
      rd.seq = q.popFrameSeq();
      rd.superframe = SfOf(msc[0].re);
      const auto first = oracle.mscIndex.find({SymOf(msc[0].re), static_cast<int>(msc[0].im)});
      bool aligned = first != oracle.mscIndex.end() && first->second % static_cast<int>(R) == 0;
      rd.tagsOk = true;
      for (std::size_t i = 0; i < R && aligned; ++i) {
        const Pos want = oracle.msc[static_cast<std::size_t>(first->second) + i];
        aligned = SfOf(msc[i].re) == rd.superframe && Pos{SymOf(msc[i].re), static_cast<int>(msc[i].im)} == want;
        const auto tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(msc[i].weight) * 1024u +
                                                    static_cast<std::uint64_t>(msc[i].im));
        rd.tagsOk = rd.tagsOk && msc[i].tag == tag;
      }
      if (aligned) rd.index = first->second / static_cast<int>(R);
      mscReads.push_back(rd);
    }
  }
};

// Every block read is exactly one channel's cells of one frame or superframe, in layout order;
// from the second superframe on every block arrives, each MSC frame with the sequence number
// of the transmission frame of its index, and the tags name symbol and carrier.
TEST(Layer1QueuesTest, SortsEveryChannelInLayoutOrder) {
  const std::pair<RobustnessMode, int> cases[] = {{RobustnessMode::A, 0}, {RobustnessMode::B, 3}, {RobustnessMode::C, 3}, {RobustnessMode::D, 5}, {RobustnessMode::E, 0}};
  for (const auto& [mode, so] : cases) {
    for (const bool optionsOn : {true, false}) {
      SCOPED_TRACE(std::string(1, RobustnessModeLetter(mode)) + "/" + std::to_string(so) + (optionsOn ? " options on" : " options off"));
      Rig rig(mode, so, {optionsOn, optionsOn});
      const long superframes = 4;
      rig.FeedRange(0, superframes * rig.nsf);

      // The frame identity of the first FAC disagrees with the unadvanced first boundary: the
      // only resynchronisation.
      EXPECT_EQ(rig.q.resyncCount(), 1u);
      for (std::size_t i = 0; i < rig.facReads.size(); ++i) {
        EXPECT_EQ(rig.facReads[i].first, static_cast<long>(i) / rig.d);
        EXPECT_EQ(rig.facReads[i].second, static_cast<int>(i) % rig.d);
      }
      EXPECT_EQ(rig.facReads.size(), static_cast<std::size_t>(superframes * rig.d));
      ASSERT_GE(rig.sdcReads.size(), static_cast<std::size_t>(superframes - 1));
      for (std::size_t i = 0; i < rig.sdcReads.size(); ++i)
        EXPECT_EQ(rig.sdcReads[i], superframes - static_cast<long>(rig.sdcReads.size() - i));

      std::vector<MscRead> steady;
      for (const MscRead& r : rig.mscReads) {
        // Mode E never realigns: its first superframe is lost either way.
        if ((optionsOn && mode != RobustnessMode::E) || r.superframe >= 1) {
          EXPECT_GE(r.index, 0) << "misaligned MSC frame in superframe " << r.superframe;
          EXPECT_TRUE(r.tagsOk);
        }
        if (r.superframe >= 1) steady.push_back(r);
      }
      ASSERT_EQ(steady.size(), static_cast<std::size_t>((superframes - 1) * rig.d));
      for (std::size_t i = 0; i < steady.size(); ++i) {
        EXPECT_EQ(steady[i].superframe, 1 + static_cast<long>(i) / rig.d);
        EXPECT_EQ(steady[i].index, static_cast<int>(i) % rig.d);
        EXPECT_EQ(steady[i].seq, steady[i].superframe * rig.d + steady[i].index);
      }
      // With realignment the multiplex frames after the first boundary are not lost.
      if (optionsOn && mode != RobustnessMode::E) {
        EXPECT_GT(rig.mscReads.size(), steady.size());
      }
      // One number per frame, handed out with the MSC frames; none left over.
      EXPECT_EQ(rig.q.frameSeqCount(), 0u);
      EXPECT_EQ(rig.q.overflowEvents(), 0u);
      EXPECT_EQ(rig.q.frameSeq(), static_cast<std::uint64_t>(superframes * rig.d - 1));
    }
  }
}

TEST(Layer1QueuesTest, CapacitiesFollowTheLayout) {
  for (const auto& [mode, so] : {std::pair{RobustnessMode::B, 0}, std::pair{RobustnessMode::A, 5}, std::pair{RobustnessMode::E, 0}}) {
    const auto L = Layout(mode, so);
    Layer1Queues q;
    EXPECT_EQ(q.mscCapacity(), 0u);
    q.setPendingLayout(L);
    EXPECT_TRUE(q.layoutPending());
    q.commitPendingLayout();
    const Oracle o(*L);
    int maxMsc = 0, maxSdc = 0;
    std::vector<int> sdcPerSymbol(static_cast<std::size_t>(L->symbolsPerSuperframe()), 0);
    for (const Pos& p : o.sdc) ++sdcPerSymbol[static_cast<std::size_t>(p.first)];
    for (int v : sdcPerSymbol) maxSdc = std::max(maxSdc, v);
    for (int s = 0; s < L->symbolsPerSuperframe(); ++s) {
      int n = 0;
      for (int k = 0; k < L->carrierCount; ++k) n += L->cellTypes[static_cast<std::size_t>(s * L->carrierCount + k)] == CellType::Msc;
      maxMsc = std::max(maxMsc, n);
    }
    EXPECT_EQ(q.mscCapacity(), static_cast<std::size_t>(4 * L->mscCellsPerFrame + maxMsc));
    EXPECT_EQ(q.facCapacity(), static_cast<std::size_t>(4 * o.fac[0].size()));
    EXPECT_EQ(q.sdcCapacity(), 2 * o.sdc.size() + static_cast<std::size_t>(maxSdc));
    EXPECT_EQ(q.frameSeqCapacity(), 8u);
  }
}

// An engine that stops reading: the MSC queue keeps the newest four MSC frames plus a symbol,
// and every further symbol pushes out the oldest cells, one overflow event per ring and symbol.
TEST(Layer1QueuesTest, FullQueuesDropTheOldestAndCountOncePerSymbol) {
  Rig rig(RobustnessMode::B, 3);
  rig.readMsc = rig.readSdc = false;
  rig.FeedRange(0, 3 * rig.nsf);
  const std::uint64_t before = rig.q.overflowEvents();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(rig.q.mscCount(), rig.q.mscCapacity());
  EXPECT_EQ(rig.q.frameSeqCount(), 8u);

  // Superframe 3: every symbol carrying used MSC cells, every symbol with SDC cells once the
  // SDC queue is full, and every frame boundary (eight numbers queued) counts one event.
  std::vector<int> sdcPerSymbol(static_cast<std::size_t>(rig.nsf), 0);
  for (const Pos& p : rig.oracle.sdc) ++sdcPerSymbol[static_cast<std::size_t>(p.first)];
  std::uint64_t expected = 0;
  std::size_t sdcQueued = rig.q.sdcCount();
  for (int s = 0; s < rig.nsf; ++s) {
    expected += rig.oracle.mscUsedPerSymbol[static_cast<std::size_t>(s)] > 0;
    const std::size_t n = static_cast<std::size_t>(sdcPerSymbol[static_cast<std::size_t>(s)]);
    if (n > 0 && sdcQueued + n > rig.q.sdcCapacity()) ++expected;
    sdcQueued = std::min(rig.q.sdcCapacity(), sdcQueued + n);
    expected += (s + 1) % rig.nsym == 0;
  }
  rig.FeedRange(3 * rig.nsf, 4 * rig.nsf);
  EXPECT_EQ(rig.q.overflowEvents() - before, expected);

  // What stays is the newest cells in order.
  std::vector<QueuedCell> newest(1024);
  ASSERT_EQ(rig.q.peekNewestMsc(newest.data(), newest.size()), 1024u);
  const std::size_t usedTotal = rig.oracle.msc.size();
  for (std::size_t i = 0; i < newest.size(); ++i) {
    const Pos want = rig.oracle.msc[usedTotal - newest.size() + i];
    ASSERT_EQ(rig.SymOf(newest[i].re), want.first);
    ASSERT_EQ(static_cast<int>(newest[i].im), want.second);
    ASSERT_EQ(rig.SfOf(newest[i].re), 3);
  }
  EXPECT_EQ(rig.q.mscCount(), rig.q.mscCapacity());  // peeking removes nothing
  // Frame numbers: the newest eight frames.
  for (std::int64_t f = 4 * rig.d - 8; f < 4 * rig.d; ++f) EXPECT_EQ(rig.q.popFrameSeq(), f);
  EXPECT_EQ(rig.q.popFrameSeq(), -1);
}

// A lost or repeated symbol empties the queues (the symbol that revealed it included). With
// realignment the MSC queue restarts at the next multiplex frame boundary, and frames before
// the first complete multiplex frame get no sequence number.
TEST(Layer1QueuesTest, SymbolIndexMismatchResynchronises) {
  struct Case {
    RobustnessMode mode;
    int frame, symbol;
    bool repeat, align;
  };
  const Case cases[] = {
      {RobustnessMode::B, 0, 9, false, true}, {RobustnessMode::B, 1, 3, false, true},  {RobustnessMode::B, 1, 3, true, true},
      {RobustnessMode::B, 2, 7, false, false}, {RobustnessMode::E, 1, 20, false, true}, {RobustnessMode::E, 0, 30, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, RobustnessModeLetter(c.mode)) + " frame " + std::to_string(c.frame) + " symbol " +
                 std::to_string(c.symbol) + (c.repeat ? " repeated" : " lost") + (c.align ? " align" : ""));
    Rig rig(c.mode, 3, {true, c.align});
    const long g0 = rig.nsf + c.frame * rig.nsym + c.symbol;  // in superframe 1
    rig.FeedRange(0, g0);
    const std::size_t mscBefore = rig.mscReads.size();
    const std::size_t sdcBefore = rig.sdcReads.size();
    const std::uint64_t resyncs = rig.q.resyncCount();
    const std::size_t sdcQueued = rig.q.sdcCount();
    rig.readMsc = rig.readFac = rig.readSdc = false;
    CellExtractResult r = rig.Feed(c.repeat ? g0 - 1 : g0 + 1);
    EXPECT_TRUE(r.symbolResync);
    EXPECT_TRUE(r.queuesInvalidated);
    EXPECT_EQ(rig.q.resyncCount(), resyncs + 1);
    EXPECT_EQ(rig.q.mscCount(), 0u);
    EXPECT_EQ(rig.q.facCount(), 0u);
    EXPECT_EQ(rig.q.frameSeqCount(), 0u);
    if (c.mode == RobustnessMode::E) {
      EXPECT_GE(rig.q.sdcCount(), sdcQueued);  // mode E keeps its SDC cells
    } else {
      EXPECT_EQ(rig.q.sdcCount(), 0u);
    }
    const int expected = (c.symbol + (c.repeat ? 0 : 2)) % rig.nsym;
    EXPECT_EQ(r.symbolIndex, expected);
    EXPECT_EQ(rig.q.symbolIndex(), expected);
    EXPECT_EQ(r.frameStart, expected == 0);

    rig.readMsc = rig.readFac = rig.readSdc = true;
    rig.FeedRange(c.repeat ? g0 : g0 + 2, 4 * rig.nsf);
    // No further resynchronisation; every MSC frame after the gap is aligned when realigning,
    // and from the next superframe on in any case, each with the number of its frame.
    EXPECT_EQ(rig.q.resyncCount(), resyncs + 1);
    const bool realigned = c.align && c.mode != RobustnessMode::E;
    long alignedInGapSuperframe = 0;
    for (std::size_t i = mscBefore; i < rig.mscReads.size(); ++i) {
      const MscRead& m = rig.mscReads[i];
      if (realigned || m.superframe >= 2) {
        ASSERT_GE(m.index, 0) << "read " << i;
        EXPECT_EQ(m.seq, m.superframe * rig.d + m.index);
      }
      alignedInGapSuperframe += m.superframe == 1 && m.index >= 0;
    }
    // Realignment recovers every multiplex frame that starts after the gap.
    if (realigned) {
      // MSC cells the multiplex carried before the symbol the queues expect next.
      long gapCell = 0;
      for (int s = 0; s < c.frame * rig.nsym + expected; ++s)
        gapCell += rig.oracle.mscUsedPerSymbol[static_cast<std::size_t>(s)];
      const long R = rig.layout->mscCellsPerFrame;
      const long firstAfter = (gapCell + R - 1) / R;  // multiplex frames starting after the gap
      EXPECT_EQ(alignedInGapSuperframe, rig.d - firstAfter);
    }
    // SDC blocks of later superframes all arrive (mode E keeps the one across the gap).
    for (std::size_t i = sdcBefore; i < rig.sdcReads.size(); ++i) EXPECT_GE(rig.sdcReads[i], 1);
    EXPECT_GE(rig.sdcReads.size(), sdcBefore + 2);
  }
}

// Entered part-way (the first symbol handed in is not the one the count expects), a frame that
// still brought at least three quarters of its FAC cells gives a whole block: the cells it missed
// lead as erasures (all zero, weight 0), the rest in their places. With fewer the cells go, and
// the next frame's block is whole as ever.
TEST(Layer1QueuesTest, AFrameEnteredPartWayGivesItsFacBlockWithErasures) {
  Rig rig(RobustnessMode::B, 3);
  const auto F = static_cast<std::size_t>(rig.layout->facCellsPerFrame);
  const auto& fac0 = rig.oracle.fac[0];
  // FAC cells of frame 0 after symbol j: the symbol the resynchronisation happens on is dropped.
  const auto after = [&](int j) {
    return static_cast<std::size_t>(std::count_if(fac0.begin(), fac0.end(), [&](const Pos& p) { return p.first > j; }));
  };
  int many = -1, few = -1;
  for (int j = 1; j < rig.nsym; ++j) {
    const std::size_t n = after(j);
    if (n < F && 4 * n >= 3 * F && many < 0) many = j;
    if (n > 0 && 4 * n < 3 * F) few = j;
  }
  ASSERT_GE(many, 1);
  ASSERT_GE(few, 1);
  for (const int j : {many, few}) {
    SCOPED_TRACE(j);
    Rig r(RobustnessMode::B, 3);
    r.readFac = false;
    r.FeedRange(j, r.nsym);  // the rest of frame 0: the first symbol resynchronises
    const std::size_t taken = after(j);
    if (j == few) {
      EXPECT_EQ(r.q.facCount(), 0u);
    } else {
      ASSERT_EQ(r.q.facCount(), F);
      std::vector<QueuedCell> block(F);
      ASSERT_TRUE(r.q.readFac(block.data(), F));
      for (std::size_t i = 0; i < F; ++i) {
        if (i < F - taken) {
          EXPECT_EQ(block[i].re, 0.0);
          EXPECT_EQ(block[i].im, 0.0);
          EXPECT_EQ(block[i].weight, 0.0);
        } else {
          EXPECT_EQ((Pos{r.SymOf(block[i].re), static_cast<int>(block[i].im)}), fac0[i]) << i;
          EXPECT_GT(block[i].weight, 0.0);
        }
      }
    }
    // The next frame's block is whole and in place.
    r.FeedRange(r.nsym, 2 * r.nsym);
    ASSERT_EQ(r.q.facCount(), F);
    std::vector<QueuedCell> next(F);
    ASSERT_TRUE(r.q.readFac(next.data(), F));
    for (std::size_t i = 0; i < F; ++i)
      EXPECT_EQ((Pos{r.SymOf(next[i].re), static_cast<int>(next[i].im)}), r.oracle.fac[1][i]) << i;
  }
}

// After a jump onto a frame's start (or the first symbol of a layout there), with the frame's
// place in the superframe not known (the queues count from frame 0), the frame is taken: once its
// FAC block names it, the first multiplex frame read is the first one that begins in it, whole
// and with the frame's sequence number, and the reads go on frame by frame. Symbols before the
// one the feed starts with (up to two) enter as erasures; a feed that starts with the last two
// symbols of the frame before (a frame search that decided late in it) loses those.
TEST(Layer1QueuesTest, AFrameEnteredAtItsStartIsTakenOnceItsFacNamesIt) {
  for (const RobustnessMode mode : {RobustnessMode::A, RobustnessMode::B}) {
    for (int f = 0; f < 3; ++f) {
      for (const int lead : {-2, 0, 2}) {
        SCOPED_TRACE(std::string(1, RobustnessModeLetter(mode)) + " frame " + std::to_string(f) + " lead " + std::to_string(lead));
        Rig rig(mode, 3, {true, true, true});
        const auto R = static_cast<std::int64_t>(rig.layout->mscCellsPerFrame);
        const long m = 1;
        const long start = m * rig.nsf + static_cast<long>(f) * rig.nsym;
        std::int64_t before = 0;  // multiplex cells before the frame in its superframe
        for (int s = 0; s < f * rig.nsym; ++s) before += rig.oracle.mscUsedPerSymbol[static_cast<std::size_t>(s)];
        const long first = m * rig.d + static_cast<long>((before + R - 1) / R);
        int erased = 0;  // MSC cells in the symbols the feed leaves out
        for (int s = f * rig.nsym; s < f * rig.nsym + lead; ++s)
          erased += rig.oracle.mscUsedPerSymbol[static_cast<std::size_t>(s)];
        rig.FeedRange(start + lead, start + 3L * rig.nsf);
        ASSERT_GE(rig.mscReads.size(), 6u);
        for (std::size_t k = 0; k < rig.mscReads.size(); ++k) {
          SCOPED_TRACE(k);
          const MscRead& rd = rig.mscReads[k];
          // The frame before, when some of it was fed, took the first sequence number.
          EXPECT_EQ(rd.seq, static_cast<std::int64_t>(k) + (lead < 0 ? 1 : 0));
          if (k == 0 && erased > 0) {
            EXPECT_EQ(rd.index, -1);  // its first cells are erasures, not the frame's
          } else {
            EXPECT_EQ(rd.superframe * rig.d + rd.index, first + static_cast<long>(k));
            EXPECT_TRUE(rd.tagsOk);
          }
        }
      }
    }
  }
}

// The frame identity of the FAC against the queues' own frame count.
TEST(Layer1QueuesTest, FacFrameIdentityCorrectsTheFrameCount) {
  struct Case {
    RobustnessMode mode;
    bool immediate;
    int wrongFrames;   // consecutive FAC blocks reporting the shifted identity
    bool adopted;      // the queues take the shifted count
    int adoptAfter;    // boundaries after the first wrong block at which it is taken
    bool cleanReads;   // no MSC frame is read while the count is wrong
  };
  const Case cases[] = {
      {RobustnessMode::B, true, 1, true, 1, true},     // adopted at the next boundary
      {RobustnessMode::B, false, 1, false, 0, true},   // a single disagreement after three confirmations stays
      {RobustnessMode::B, false, 3, true, 2, false},   // taken when the next boundary predicts the same sequence
      {RobustnessMode::E, false, 1, true, 1, false},   // mode E adopts at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, RobustnessModeLetter(c.mode)) + (c.immediate ? " immediate" : " confirmed") + " wrong " +
                 std::to_string(c.wrongFrames));
    Rig rig(c.mode, 3, {c.immediate, true});
    // Superframe 2, frame 0: the shifted blocks report the identity of the frame before.
    // (In mode E that predicts frame 0 for frame 0 of a superframe: trusted.)
    const long firstWrong = 2L * rig.d;  // transmitted frame number
    rig.facIdentity = [&](long m, int f) {
      const long n = m * rig.d + f;
      if (n >= firstWrong && n < firstWrong + c.wrongFrames) return (f + rig.d - 1) % rig.d;
      return f;
    };
    rig.FeedRange(0, firstWrong * rig.nsym);
    const std::uint64_t resyncs = rig.q.resyncCount();
    int adoptedAt = -1, boundary = 0;
    for (long g = firstWrong * rig.nsym; g < 5L * rig.nsf; ++g) {
      const CellExtractResult r = rig.Feed(g);
      if (!r.frameStart) continue;
      ++boundary;
      if (r.frameIndexResync && adoptedAt < 0) adoptedAt = boundary;
      // Between resynchronisations the count is the transmitted frame that begins.
      if (adoptedAt < 0 || boundary < adoptedAt) {
        EXPECT_EQ(r.frameIndex, ((g + 1) / rig.nsym) % rig.d) << "boundary " << boundary;
      }
    }
    if (c.adopted) {
      EXPECT_EQ(adoptedAt, c.adoptAfter);
      // The wrong count resynchronises again once the true identity returns.
      EXPECT_EQ(rig.q.resyncCount(), resyncs + 2);
    } else {
      EXPECT_EQ(adoptedAt, -1);
      EXPECT_EQ(rig.q.resyncCount(), resyncs);
    }
    // Once the true identities are back, the MSC frames read are whole frames with their own
    // numbers; while a wrong count is taken over, cells out of place may be read.
    for (const MscRead& m : rig.mscReads) {
      if (!c.cleanReads && m.superframe < 4) continue;
      EXPECT_GE(m.index, 0) << "superframe " << m.superframe;
      if (m.index >= 0) {
        EXPECT_EQ(m.seq, m.superframe * rig.d + m.index);
      }
    }
  }
}

// Identities that do not arrive leave the count alone; in mode E only identities predicting
// frame 0 or 1 are used.
TEST(Layer1QueuesTest, FrameCountWithoutUsableFacIdentities) {
  {
    // No good FAC at all: the first boundary does not advance, later ones count on.
    Rig rig(RobustnessMode::B, 3, {true, true});
    rig.facIdentity = [](long, int) { return -1; };
    std::vector<int> indices;
    for (long g = 0; g < 5L * rig.nsym; ++g) {
      const CellExtractResult r = rig.Feed(g);
      if (r.frameStart) indices.push_back(r.frameIndex);
    }
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_EQ(rig.q.resyncCount(), 0u);
  }
  {
    // Mode E: identities 2 and 3 are disregarded even when they disagree.
    Rig rig(RobustnessMode::E, 0, {true, true});
    rig.FeedRange(0, rig.nsf);
    const std::uint64_t resyncs = rig.q.resyncCount();
    rig.facIdentity = [](long, int f) { return f >= 2 ? f - 1 : f; };  // predict 2 and 3 wrongly
    rig.FeedRange(rig.nsf, 3L * rig.nsf);
    EXPECT_EQ(rig.q.resyncCount(), resyncs);
    rig.facIdentity = [](long, int f) { return f == 0 ? 3 : f; };  // predicts 0 at frame 1
    rig.FeedRange(3L * rig.nsf, 3L * rig.nsf + rig.nsym);
    EXPECT_EQ(rig.q.resyncCount(), resyncs + 1);
    EXPECT_EQ(rig.q.frameIndex(), 0);
  }
}

// A layout staged in the middle of a frame takes effect at the next symbol: counts and frame
// numbers start again, the capacities follow the new layout, and what is still queued keeps its
// newest entries in order.
TEST(Layer1QueuesTest, StagedLayoutTakesEffectAtTheNextSymbol) {
  Rig rig(RobustnessMode::B, 3);
  rig.readMsc = false;
  rig.FeedRange(0, 2L * rig.nsf + 5);
  ASSERT_GT(rig.q.frameSeq(), 0u);
  const std::size_t queued = rig.q.mscCount();
  std::vector<QueuedCell> newestBefore(64);
  rig.q.peekNewestMsc(newestBefore.data(), newestBefore.size());
  const std::uint64_t overflows = rig.q.overflowEvents();

  // Smaller layout, queues not emptied first: the newest cells survive the resize.
  const auto small = Layout(RobustnessMode::B, 0);
  rig.q.setPendingLayout(small);
  EXPECT_EQ(rig.q.layout(), rig.layout);  // only staged
  rig.q.commitPendingLayout();
  EXPECT_EQ(rig.q.layout(), small);
  EXPECT_FALSE(rig.q.layoutPending());
  EXPECT_EQ(rig.q.symbolIndex(), 0);
  EXPECT_EQ(rig.q.frameIndex(), 0);
  EXPECT_EQ(rig.q.frameSeq(), 0u);
  const std::size_t cap = static_cast<std::size_t>(4 * small->mscCellsPerFrame + small->maxMscCellsPerSymbol);
  ASSERT_EQ(rig.q.mscCapacity(), cap);
  ASSERT_GT(queued, cap);
  EXPECT_EQ(rig.q.mscCount(), cap);
  EXPECT_EQ(rig.q.overflowEvents(), overflows + 1);
  std::vector<QueuedCell> newestAfter(64);
  rig.q.peekNewestMsc(newestAfter.data(), newestAfter.size());
  for (std::size_t i = 0; i < newestAfter.size(); ++i) {
    EXPECT_EQ(newestAfter[i].re, newestBefore[i].re);
    EXPECT_EQ(newestAfter[i].im, newestBefore[i].im);
  }

  // Staged through the sort itself, mid-frame, after emptying: the next symbol is sorted with
  // the new layout from position 0, and its first frame gets number 0 again.
  Rig e(RobustnessMode::B, 3);
  e.FeedRange(0, e.nsf + 7);
  e.q.clearAll();
  const auto modeE = Layout(RobustnessMode::E, 0);
  e.q.setPendingLayout(modeE);
  std::vector<EqualisedCell> cells(static_cast<std::size_t>(modeE->carrierCount));
  CellExtractResult r;
  e.q.extractSymbolCells(cells, 0, e.goodFac, r);
  EXPECT_TRUE(r.processed);
  EXPECT_EQ(r.frameSeq, 0u);
  EXPECT_EQ(r.symbolIndex, 1);
  EXPECT_EQ(r.frameIndex, 0);
  EXPECT_EQ(e.q.layout(), modeE);
  EXPECT_EQ(e.q.facCapacity(), static_cast<std::size_t>(4 * modeE->facCellsPerFrame));
  // The symbol was sorted by the mode E map.
  std::size_t fac = 0, sdc = 0;
  for (int k = 0; k < modeE->carrierCount; ++k) {
    fac += modeE->cellTypes[static_cast<std::size_t>(k)] == CellType::Fac;
    sdc += modeE->cellTypes[static_cast<std::size_t>(k)] == CellType::Sdc;
  }
  EXPECT_EQ(e.q.facCount(), fac);
  EXPECT_EQ(e.q.sdcCount(), sdc);
}

TEST(Layer1QueuesTest, ReadsAreWholeBlocksOrNothing) {
  Rig rig(RobustnessMode::B, 3);
  rig.readMsc = rig.readFac = rig.readSdc = false;
  // Frame 0 up to its last symbol (the first boundary empties an MSC queue that did not see a
  // whole superframe).
  rig.FeedRange(0, rig.nsym - 1);
  const std::size_t n = rig.q.mscCount();
  ASSERT_GT(n, 6u);
  std::vector<QueuedMscCell> buf(n + 1);
  EXPECT_TRUE(rig.q.readMsc(buf.data(), 0));
  EXPECT_FALSE(rig.q.readMsc(buf.data(), n + 1));
  EXPECT_EQ(rig.q.mscCount(), n);
  EXPECT_TRUE(rig.q.readMsc(std::span(buf.data(), 2)));
  EXPECT_EQ(rig.q.skipMsc(3), 3u);
  EXPECT_TRUE(rig.q.readMsc(buf.data() + 2, 1));
  // Oldest first, and skip removed exactly the three between.
  for (int i : {0, 1}) EXPECT_EQ(Pos(rig.SymOf(buf[i].re), static_cast<int>(buf[i].im)), rig.oracle.msc[i]);
  EXPECT_EQ(Pos(rig.SymOf(buf[2].re), static_cast<int>(buf[2].im)), rig.oracle.msc[5]);
  EXPECT_EQ(rig.q.skipMsc(100000), n - 6);
  EXPECT_EQ(rig.q.mscCount(), 0u);
  std::size_t facQueued = 0;
  for (const Pos& p : rig.oracle.fac[0]) facQueued += p.first < rig.nsym - 1;
  EXPECT_EQ(rig.q.skipFac(100000), facQueued);
  std::vector<QueuedCell> none(1);
  EXPECT_EQ(rig.q.peekNewestMsc(none.data(), 1), 0u);

  // Emptying keeps capacities and counts.
  rig.FeedRange(rig.nsym - 1, 2L * rig.nsf);
  const std::size_t cap = rig.q.mscCapacity();
  const std::uint64_t overflows = rig.q.overflowEvents();
  rig.q.clearAll();
  EXPECT_EQ(rig.q.mscCount() + rig.q.facCount() + rig.q.sdcCount() + rig.q.frameSeqCount(), 0u);
  EXPECT_EQ(rig.q.mscCapacity(), cap);
  EXPECT_EQ(rig.q.overflowEvents(), overflows);
  EXPECT_EQ(rig.q.popFrameSeq(), -1);
}

TEST(Layer1QueuesTest, NothingHappensWithoutALayout) {
  Layer1Queues q;
  std::vector<EqualisedCell> cells(300);
  CellExtractResult r;
  r.processed = true;
  q.extractSymbolCells(cells, 0, 0, r);
  EXPECT_FALSE(r.processed);
  EXPECT_EQ(q.mscCount() + q.facCount() + q.sdcCount(), 0u);
  EXPECT_EQ(q.symbolsSorted(), 0u);
  EXPECT_EQ(q.popFrameSeq(), -1);
}

// Hostile symbol indices, frame identities, short symbols and reads in any order never break
// the invariants.
TEST(Layer1QueuesTest, ArbitraryInputKeepsInvariants) {
  std::mt19937 rng(7);
  const std::shared_ptr<const SuperframeLayout> layouts[] = {Layout(RobustnessMode::A, 2), Layout(RobustnessMode::D, 3), Layout(RobustnessMode::E, 0)};
  Layer1Queues q({false, true});
  std::vector<EqualisedCell> cells(500, EqualisedCell{1.0, -1.0, 0.5});
  cells[3] = EqualisedCell{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0};
  std::vector<QueuedMscCell> msc(8000);
  std::vector<QueuedCell> cell(8000);
  std::uint64_t goodFac = 0;
  for (int i = 0; i < 20000; ++i) {
    const int op = static_cast<int>(rng() % 100);
    if (op == 0) {
      q.clearAll();
      q.setPendingLayout(layouts[rng() % 3]);
    } else if (op < 5) {
      const std::int32_t ids[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                  -1, 0, 1, 2, 3, 7, static_cast<std::int32_t>(rng())};
      q.setFacFrameIndex(ids[rng() % 9]);
      goodFac += rng() % 2;
    } else if (op < 10) {
      q.readMsc(msc.data(), rng() % 8000);
      q.popFrameSeq();
      q.readFac(cell.data(), rng() % 300);
      q.readSdc(cell.data(), rng() % 3000);
      q.peekNewestMsc(cell.data(), rng() % 2000);
    } else {
      const std::int32_t a = op < 15 ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(i % 40);
      CellExtractResult r;
      q.extractSymbolCells(std::span(cells.data(), rng() % 20 == 0 ? rng() % 500 : cells.size()), a, goodFac, r);
      const auto& L = q.layout();
      if (L) {
        ASSERT_TRUE(r.processed);
        ASSERT_GE(r.frameIndex, 0);
        ASSERT_LT(r.frameIndex, L->framesPerSuperframe);
        ASSERT_GE(r.symbolIndex, 0);
        ASSERT_LT(r.symbolIndex, L->symbolsPerFrame);
      }
    }
    ASSERT_LE(q.mscCount(), q.mscCapacity());
    ASSERT_LE(q.facCount(), q.facCapacity());
    ASSERT_LE(q.sdcCount(), q.sdcCapacity());
    ASSERT_LE(q.frameSeqCount(), q.frameSeqCapacity());
  }
  std::vector<QueuedCell> all(q.mscCount());
  q.peekNewestMsc(all.data(), all.size());
  for (const QueuedCell& c : all) ASSERT_TRUE(std::isfinite(c.re) && std::isfinite(c.im) && std::isfinite(c.weight));
}

}  // namespace
}  // namespace drm::rx
