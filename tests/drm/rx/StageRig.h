#pragma once
// A small rig for the unit tests of the engine's FAC, SDC and MSC paths: the shared context
// without the engine (commands are counted, never executed), a host whose verdicts the test
// scripts, and a feeder that sorts the cells of encoded blocks into the cell queues symbol by
// symbol at the places the layout gives them, as the symbol stage does.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "drm/rx/ChannelStatistics.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/Layer1Context.h"
#include "testkit/drmtx/Coding.h"

namespace drm::rx::test {

using Bits = std::vector<std::uint8_t>;

inline Bits RandomBits(std::size_t n, std::mt19937& rng) {
  Bits b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() & 1);
  return b;
}

// The host: FAC and SDC verdicts come from the queues the test fills (empty: CRC failed, not
// accepted); every block handed over is kept.
class ScriptedHost : public Layer1Host {
 public:
  struct FacCall {
    Bits bits;
    int path = -1;
  };
  FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int path) override {
    facCalls.push_back({Bits(bits, bits + count), path});
    if (facVerdicts.empty()) return {};
    const FacBlockResult r = facVerdicts.front();
    facVerdicts.pop_front();
    return r;
  }
  SdcBlockResult OnSdcBlock(const std::uint8_t* bits, std::size_t count) override {
    sdcCalls.emplace_back(bits, bits + count);
    return SdcBlockResult{sdcAccept, false};
  }
  ChannelCodingInfo GetChannelCoding() override { return coding; }

  std::deque<FacBlockResult> facVerdicts;
  std::vector<FacCall> facCalls;
  bool sdcAccept = true;
  std::vector<Bits> sdcCalls;
  ChannelCodingInfo coding;
};

// The context the engine would share, for mode `mode` (0..3) and occupancy `occupancy` at 48 kHz.
class StageContext : public Layer1Context {
 public:
  StageContext(const Layer1Config& cfg, Layer1Host* h, int mode, int occupancy) : Layer1Context(cfg, h) {
    this->mode = ModeFromCode(mode);
    this->occupancy = occupancy;
    layout = getSuperframeLayout(this->mode, occupancy, mode == 4 ? 192000 : 48000);
    if (!layout) throw std::runtime_error("StageContext: no layout");
    queues.clearAll();
    queues.setPendingLayout(layout);
    // The queues count their very first frame twice (its index is not known yet): a lead-in
    // frame of 0 cells takes that, so that the next frame sorted is frame 0 of a superframe.
    const std::vector<EqualisedCell> zeros(static_cast<std::size_t>(layout->carrierCount));
    for (int s = 0; s < layout->symbolsPerFrame; ++s) {
      CellExtractResult r;
      queues.extractSymbolCells(zeros, s, 0, r);
    }
    queues.clearAll();
  }
  int drain() override {
    commandsDrained += cmds.size();
    cmds.clear();
    return 0;
  }
  std::int64_t inputPositionAtTimeSync() const override { return 0; }
  std::int32_t appliedShiftTotal() const override { return 0; }
  void onFrameIndex(std::int32_t frameIndex) override { frameIndices.push_back(frameIndex); }
  void markInputDisturbed() override { ++disturbances; }
  int disturbances = 0;

  std::size_t commandsDrained = 0;
  std::vector<std::int32_t> frameIndices;
};

// Sorts whole transmission frames into the context's queues. Each cell type takes its cells from
// its own stream in transmission order; a stream that runs out fills with 0 cells, and so do the
// MSC cells at the end of a superframe that no multiplex frame uses.
class CellFeeder {
 public:
  explicit CellFeeder(StageContext& c) : c_(c) {}

  void addFac(const std::vector<testtx::Cell>& cells) { fac_.insert(fac_.end(), cells.begin(), cells.end()); }
  void addSdc(const std::vector<testtx::Cell>& cells) { sdc_.insert(sdc_.end(), cells.begin(), cells.end()); }
  void addMsc(const std::vector<testtx::Cell>& cells) { msc_.insert(msc_.end(), cells.begin(), cells.end()); }

  // Sorts the next `frames` transmission frames.
  void frames(int frames) { symbols(frames * c_.layout->symbolsPerFrame); }
  // Sorts symbols until the FAC cells of the current frame are complete in the queue, as the
  // engine decodes them (mid-frame, before the frame count moves on).
  void untilFacComplete() {
    const auto n = static_cast<std::size_t>(c_.layout->facCellsPerFrame);
    while (c_.queues.facCount() < n) symbols(1);
  }
  // Sorts the rest of the current frame.
  void restOfFrame() {
    const int nsym = c_.layout->symbolsPerFrame;
    symbols((nsym - symbol_ % nsym) % nsym);
  }

  void symbols(int count) {
    const SuperframeLayout& L = *c_.layout;
    std::vector<EqualisedCell> symbol(static_cast<std::size_t>(L.carrierCount));
    for (int i = 0; i < count; ++i) {
      const int sfSymbol = symbol_ % L.symbolsPerSuperframe();
      if (sfSymbol == 0) mscLeft_ = L.framesPerSuperframe * L.mscCellsPerFrame;
      for (int k = L.kMin; k <= L.kMax; ++k) {
        const std::uint8_t t = L.cellType(sfSymbol, k);
        std::deque<testtx::Cell>* from = t == CellType::Fac                        ? &fac_
                                         : t == CellType::Sdc                      ? &sdc_
                                         : t == CellType::Msc && mscLeft_-- > 0 ? &msc_
                                                                                  : nullptr;
        testtx::Cell v(0.0f, 0.0f);
        if (from && !from->empty()) {
          v = from->front();
          from->pop_front();
        }
        symbol[static_cast<std::size_t>(k - L.kMin)] = EqualisedCell{v.real(), v.imag(), 1.0};
      }
      CellExtractResult r;
      c_.queues.extractSymbolCells(symbol, sfSymbol % L.symbolsPerFrame, c_.st.facBlocksGood, r);
      ++symbol_;
    }
  }

 private:
  StageContext& c_;
  std::deque<testtx::Cell> fac_, sdc_, msc_;
  int symbol_ = 0;
  int mscLeft_ = 0;
};

}  // namespace drm::rx::test
