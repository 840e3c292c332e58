#pragma once
// FAC decoder layer: reads FAC blocks (bit-count framing) from the MDI processor's FAC stream on
// its own thread and applies them with ApplyFac through an arbiter of its own.
//
// The arbiter is enabled only for a chain fed from MDI input. With a live front end the Layer-1
// host applies every FAC; this layer then only reads and frames the blocks, and switches the
// parameters to robustness mode E when mode-E blocks arrive.
#include "drm/rx/FacArbiter.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3Decoder.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class Layer3FACDecoder : public Layer3Decoder {
 public:
  Layer3FACDecoder(ThreadSafeStream* input, DRMParameters* params);

  // One block: kOk handled, kEndOfStream, kProcessingError for a bit count other than 72, 116
  // or 120 (the block is skipped), kNotInitialized.
  LayerStatus Process() override;

  // Set by the owner before the thread starts: true only for a chain fed from MDI input. It is
  // the arbiter's enable flag; with it the layer also keeps the FAC status and counters.
  void SetMdiInput(bool mdi) { arbiter_.enabled = mdi; }
  bool MdiInput() const { return arbiter_.enabled; }

 private:
  rx::FacArbiter arbiter_;
};

}  // namespace drm
