#pragma once
// SDC decoder layer: reads SDC blocks (bit-count framing) from the MDI processor's SDC stream on
// its own thread, applies them with ApplySdc when the chain is fed from MDI input, and after every
// good block runs its good-block handler (the data path's emergency-warning monitor and
// alternative-frequency publisher, see drm/data/SdcInfoChain.h).
//
// With a live front end the Layer-1 host applies the SDC; this layer then only parses the same
// blocks to decide when to run the monitor and the publisher (apply flag false).
#include <cstdint>
#include <functional>

#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3Decoder.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class Layer3SDCDecoder : public Layer3Decoder {
 public:
  // Bit counts outside this range cannot be an SDC block and are dropped.
  static constexpr std::uint32_t kMinBits = 100;
  static constexpr std::uint32_t kMaxBits = 10000;

  Layer3SDCDecoder(ThreadSafeStream* input, DRMParameters* params);

  // One block: kOk when a block was read (good, bad or dropped), kEndOfStream, kNotInitialized,
  // kProcessingError when the framing is damaged.
  LayerStatus Process() override;

  // Set by the owner before the thread starts: true only for a chain fed from MDI input.
  void SetApplyFlag(bool apply) { apply_ = apply; }
  bool ApplyFlag() const { return apply_; }
  // Runs on the decoder thread after every good block; set by the owner before the thread starts.
  void SetGoodBlockHandler(std::function<void()> handler) { onGoodBlock_ = std::move(handler); }

 private:
  bool apply_ = true;
  std::function<void()> onGoodBlock_;
};

}  // namespace drm
