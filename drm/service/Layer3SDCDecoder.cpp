#include "drm/service/Layer3SDCDecoder.h"

#include <string>

#include "drm/service/SdcApplication.h"
#include "drm/stream/BitFrame.h"

namespace drm {

Layer3SDCDecoder::Layer3SDCDecoder(ThreadSafeStream* input, DRMParameters* params)
    : Layer3Decoder("Layer3SDCDecoder", "SDC Decoder", input, params, 2048) {}

LayerStatus Layer3SDCDecoder::Process() {
  if (!initialized_) {
    last_error_ = "Layer not initialized";
    return LayerStatus::kNotInitialized;
  }
  std::uint32_t n = 0;
  switch (ReadBlock(kMaxBits, n)) {
    case BitFrameStatus::kOk:
      break;
    case BitFrameStatus::kEndOfStream:
      if (input_->IsFinished()) return LayerStatus::kEndOfStream;
      last_error_ = "Failed to read packed bits from thread-safe stream";
      return LayerStatus::kProcessingError;
    case BitFrameStatus::kTooLong:
      last_error_ = "Invalid SDC bit count: " + std::to_string(n);
      return LayerStatus::kOk;  // dropped without a message
    case BitFrameStatus::kDesync:
      last_error_ = "Invalid SDC bit count: " + std::to_string(n);
      return LayerStatus::kProcessingError;
  }
  if (n < kMinBits) {
    last_error_ = "Invalid SDC bit count: " + std::to_string(n);
    return LayerStatus::kOk;
  }
  UnpackBits(n);

  const DecodeState status = ApplySdc(&apply_, bits_, *params_);
  if (apply_) CountBlock(&DRMParameters::sdcStatus, status);
  if (status == DecodeState::kGood && onGoodBlock_) onGoodBlock_();
  return LayerStatus::kOk;
}

}  // namespace drm
