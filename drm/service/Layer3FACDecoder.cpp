#include "drm/service/Layer3FACDecoder.h"

#include <string>

#include "drm/service/FacApplication.h"
#include "drm/stream/BitFrame.h"

namespace drm {

namespace {
// An MDI frame carries the 116-bit mode-E FAC as 120 bits.
constexpr std::uint32_t kFacItemBitsModeE = 120;
}  // namespace

Layer3FACDecoder::Layer3FACDecoder(ThreadSafeStream* input, DRMParameters* params)
    : Layer3Decoder("Layer3FACDecoder", "FAC Decoder", input, params, kFacItemBitsModeE) {
  // Enabled only once the owner says the chain is fed from MDI input.
  arbiter_.enabled = false;
}

LayerStatus Layer3FACDecoder::Process() {
  if (!initialized_) {
    last_error_ = "Layer not initialized";
    return LayerStatus::kNotInitialized;
  }
  std::uint32_t n = 0;
  const BitFrameStatus read = ReadBlock(kFacItemBitsModeE, n);
  if (read == BitFrameStatus::kEndOfStream) {
    if (input_->IsFinished()) return LayerStatus::kEndOfStream;
    last_error_ = "Failed to read packed bits from thread-safe stream";
    return LayerStatus::kProcessingError;
  }
  std::size_t used = 0;
  if (read == BitFrameStatus::kOk && (n == kFacBitsModeE || n == kFacItemBitsModeE)) {
    if (params_->GetRobustnessMode() != RobustnessMode::E) {
      params_->SetSpectrumOccupancy(0);
      params_->SetRobustnessMode(RobustnessMode::E);
    }
    used = kFacBitsModeE;
  } else if (read == BitFrameStatus::kOk && n == kFacBits) {
    used = kFacBits;
  } else {
    last_error_ = "Invalid FAC bit count: expected 72, 116 or 120, got " + std::to_string(n);
    return LayerStatus::kProcessingError;
  }
  UnpackBits(static_cast<std::uint32_t>(used));

  const bool ok = ApplyFac(arbiter_, bits_, *params_);
  if (arbiter_.enabled) {
    CountBlock(&DRMParameters::facStatus, ok                     ? DecodeState::kGood
                                          : arbiter_.lastCrcGood ? DecodeState::kDamaged
                                                                 : DecodeState::kFailed);
  }
  return LayerStatus::kOk;
}

}  // namespace drm
