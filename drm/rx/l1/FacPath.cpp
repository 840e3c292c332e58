/*
 * Turns queued FAC cells into decoded blocks, passes each one to the host and to the controller,
 * and holds the newest for the step's output. The work runs on the shared Layer1Context: cells
 * come from its queues, while counters, coding parameters and controller commands go back into it.
 * decodeFrame takes one frame's cells and catchUp works through whole blocks still queued, both
 * sharing one decoder and its buffers. fill then moves the held block into the output and frees
 * the slot. configure needs a layout in the context and must come before any decoding.
 */
#include "drm/rx/l1/FacPath.h"

#include <algorithm>

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

FacPath::FacPath(Layer1Context& c) : c_(c) { facDec.useViterbiKernel(c.cfg.viterbiKernel); }

// The 128 entries are also a limit: decodeFrame and catchUp decode nothing when the decoder's
// output is longer than this buffer.
void FacPath::configure() {
  MlcParameters fp;
  fp.channel = kMlcChannelFac;
  fp.mode = c_.mode;
  facDec.configure(fp);
  facBits.assign(128, 0);
  facCells.reserve(static_cast<std::size_t>(c_.layout->facCellsPerFrame));
}

// Stored good blocks go too, so none from before the discard can stand in for a later failure.
// Position -1 lets catchUp stamp its next block, which it does only while the position is
// negative.
void FacPath::discard() {
  c_.pilotsLostSinceFac = false;
  c_.pilotsDippedSinceFac = false;
  inlineDelivered = facFailed = facRepeated = catchUpReady = false;
  for (auto& g : goodFacByIndex) g.clear();
  facPosition = -1;
}

// A catch-up block wins over an inline one. Clearing both flags at the end hands each block out
// once and reopens the slot that catchUp checks.
void FacPath::fill(Layer1Output& o) {
  o.facReady = inlineDelivered || catchUpReady;
  if (catchUpReady) {
    o.facBits = catchUpBlock;
    o.facOk = catchUpOk;
  } else if (inlineDelivered) {
    o.facBits = inlineBlock;
    o.facOk = !facFailed;
    o.facRepeated = facRepeated;
  }
  o.facPosition = facPosition;
  inlineDelivered = catchUpReady = false;
}

// Reads the pilot flags gathered since the previous FAC block, so callers build the event before
// clearing them.
FacEvent FacPath::facEvent(const FacBlockResult& r, std::uint8_t path) const {
  FacEvent e;
  e.path = path;
  e.verdict = r;
  e.pilotsLost = c_.pilotsLostSinceFac;
  e.pilotsDipped = c_.pilotsDippedSinceFac;
  e.referenceCoherence = c_.referenceCoherence;
  e.frameNumber = static_cast<std::int64_t>(c_.queues.frameSeq());
  e.queueFrameIndex = c_.queues.frameIndex();
  e.framesPerSuperframe = c_.layout ? c_.layout->framesPerSuperframe : 3;
  e.symbolSamples = c_.layout ? c_.layout->symbolSamples : 0;
  e.merDb = c_.st.merDb;
  e.inputPosition = c_.inputPositionAtTimeSync();
  e.appliedShiftTotal = c_.appliedShiftTotal();
  e.nowMs = c_.now;
  return e;
}

void FacPath::takeCoding(const FacBlockResult& r) {
  c_.mscPointsFac = r.mscPoints;
  // Zero points leave the previous SDC value standing.
  if (r.sdcPoints != 0) c_.sdcPoints = r.sdcPoints;
  c_.sdcRateFlag = r.sdcRateFlag;
  c_.shortInterleaving = r.shortInterleaving;
}

// Returns the flags from draining the controller's commands, or 0 when a full frame of cells could
// not be read or nothing was decoded.
int FacPath::decodeFrame() {
  const auto n = static_cast<std::size_t>(c_.layout->facCellsPerFrame);
  facCells.resize(n);
  if (!c_.queues.readFac(facCells.data(), n)) return 0;
  int flags = 0;
  const std::size_t L = facDec.configured() ? static_cast<std::size_t>(facDec.outputBits()) : 0;
  if (L > 0 && L <= facBits.size()) {
    if (facDec.decode(facCells.data(), n, 0.0, facBits.data(), L)) {
      const FacBlockResult r = c_.host ? c_.host->OnFacBlock(facBits.data(), L, 1) : FacBlockResult{};
      takeCoding(r);
      if (r.crcOk) {
        c_.queues.setFacFrameIndex(r.frameIndex);
        c_.onFrameIndex(r.frameIndex);
        c_.noteFrameFac(static_cast<std::int64_t>(c_.queues.frameSeq()), r.frameIndex);
      }
      c_.st.facBlocks++;
      if (r.crcOk) {
        c_.st.facBlocksGood++;
        c_.st.facIndicator = 1;
        facFailed = facRepeated = false;
        inlineBlock.assign(facBits.begin(), facBits.begin() + static_cast<std::ptrdiff_t>(L));
        inlineDelivered = true;
        facPosition = static_cast<std::int64_t>(c_.queues.frameSeq());
        if (r.frameIndex >= 0 && r.frameIndex < 4) goodFacByIndex[static_cast<std::size_t>(r.frameIndex)] = inlineBlock;
      } else {
        c_.st.facIndicator = 3;
        if (c_.mode != RobustnessMode::E && c_.cfg.deliverFailedFac) {
          inlineBlock.assign(facBits.begin(), facBits.begin() + static_cast<std::ptrdiff_t>(L));
          inlineDelivered = facFailed = true;
          facRepeated = false;
          facPosition = static_cast<std::int64_t>(c_.queues.frameSeq());
          const std::int32_t i = c_.queues.frameIndex();
          // The size test rejects an empty slot, since L is above 0 here, and a block of another
          // length. With queue frame index 2, only the block stored under index 2 can stand in.
          if (i >= 0 && i < 4 && goodFacByIndex[static_cast<std::size_t>(i)].size() == L) {
            // An older good block stands in. It is marked repeated and keeps the failed
            // verdict: it was not received now and is not counted as received.
            inlineBlock = goodFacByIndex[static_cast<std::size_t>(i)];
            facRepeated = true;
            c_.st.facRepeats++;
          }
        }
      }
      const FacEvent ev = facEvent(r, 1);
      // Tested before onFacInfo receives this verdict, so the streak does not yet include the
      // present failure.
      if (!r.crcOk && c_.ctrl.state() == 1 && c_.ctrl.facFailStreak() == 0) c_.markInputDisturbed();
      c_.pilotsLostSinceFac = false;
      c_.pilotsDippedSinceFac = false;
      c_.ctrl.onFacInfo(ev, c_.cmds);
      flags = c_.drain();
    }
  }
  // Leftover cells would shift the start of the next frame's block. One drop is counted however
  // many cells go.
  if (c_.queues.facCount() > 0) {
    c_.queues.skipFac(c_.queues.facCount());
    c_.st.facResidueDrops++;
  }
  return flags;
}

// FAC blocks whose cells were left in the queue when the symbol loop ended early.
void FacPath::catchUp() {
  if (!c_.layout) return;
  const std::size_t L = facDec.configured() ? static_cast<std::size_t>(facDec.outputBits()) : 0;
  const auto n = static_cast<std::size_t>(c_.layout->facCellsPerFrame);
  catchUpBlocks = 0;
  if (L == 0 || n == 0 || L > facBits.size()) return;
  if (inlineDelivered) return;  // the step's FAC slot is taken: the block waits for the next step
  // Each pass consumes n cells even when decoding fails, so the loop ends: 2n + 5 queued cells
  // give two passes and leave 5. Every decoded block is reported, but a later one overwrites
  // catchUpBlock, so only the last is output.
  while (c_.queues.facCount() >= n) {
    facCells.resize(n);
    c_.queues.readFac(facCells.data(), n);
    if (!facDec.decode(facCells.data(), n, 0.0, facBits.data(), L)) continue;
    catchUpBlock.assign(facBits.begin(), facBits.begin() + static_cast<std::ptrdiff_t>(L));
    catchUpReady = true;
    ++catchUpBlocks;
    if (facPosition < 0) facPosition = static_cast<std::int64_t>(c_.queues.frameSeq());
    const FacBlockResult r = c_.host ? c_.host->OnFacBlock(catchUpBlock.data(), L, 0) : FacBlockResult{};
    c_.st.facBlocks++;
    takeCoding(r);
    if (r.crcOk) {
      c_.st.facBlocksGood++;
      c_.st.facIndicator = 1;
      c_.noteFrameFac(static_cast<std::int64_t>(c_.queues.frameSeq()), r.frameIndex);
    } else {
      c_.st.facIndicator = 3;
    }
    catchUpOk = r.crcOk;
    const FacEvent ev = facEvent(r, 0);
    if (!r.crcOk && c_.ctrl.state() == 1 && c_.ctrl.facFailStreak() == 0) c_.markInputDisturbed();
    c_.pilotsLostSinceFac = false;
    c_.pilotsDippedSinceFac = false;
    c_.ctrl.onFacInfo(ev, c_.cmds);
    c_.drain();
    // Draining runs controller commands, after which the layout is checked again before another
    // pass.
    if (!c_.layout) return;
  }
}

}  // namespace drm::rx
