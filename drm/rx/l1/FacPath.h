#pragma once
// The FAC path of the Layer-1 engine: decodes the FAC cells of each frame (inline, as soon as a
// frame's cells are sorted) and those left over when the symbol loop ended early (catch-up),
// hands each block to the host and its verdict to the acquisition controller.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/MlcDecoder.h"
#include "drm/rx/l1/Layer1Context.h"

namespace drm::rx {

class FacPath {
 public:
  explicit FacPath(Layer1Context& c);

  // A new layout (mode, cells per frame): the decoder starts afresh.
  void configure();
  // A reconfiguration: what the step collected and the good blocks kept per frame index go.
  void discard();
  // Start of a step: the FAC slot of the output is free again.
  void beginStep() {
    inlineDelivered = facFailed = catchUpReady = false;
    catchUpBlocks = 0;
  }
  // The frame's FAC cells are complete in the queue: decodes them. Returns the command flags of
  // the controller's answer (see Layer1Context::drain).
  int decodeFrame();
  void catchUp();
  // The step's FAC slot is taken.
  bool delivered() const { return inlineDelivered; }
  // Writes the step's block into the output and frees the slot.
  void fill(Layer1Output& o);
  void setLevelHook(MlcLevelHook hook) { facDec.levelHook = std::move(hook); }

 private:
  FacEvent facEvent(const FacBlockResult& r, std::uint8_t path) const;
  void takeCoding(const FacBlockResult& r);

  Layer1Context& c_;
  MlcDecoder facDec;
  std::vector<MlcCell> facCells;
  std::vector<std::uint8_t> facBits;
  // The last good block of each frame index, standing in for a failed one.
  std::array<std::vector<std::uint8_t>, 4> goodFacByIndex;
  std::vector<std::uint8_t> inlineBlock, catchUpBlock;
  bool inlineDelivered = false, facFailed = false, facRepeated = false;
  bool catchUpReady = false, catchUpOk = false;
  int catchUpBlocks = 0;
  std::int64_t facPosition = -1;
};

}  // namespace drm::rx
