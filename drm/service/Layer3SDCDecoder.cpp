#include "drm/service/Layer3SDCDecoder.h"

#include <string>

#include "common/Log.h"
#include "drm/service/SdcApplication.h"
#include "drm/stream/BitFrame.h"

namespace drm {

Layer3SDCDecoder::Layer3SDCDecoder(ThreadSafeStream* input, DRMParameters* params)
    : LayerBase("Layer3SDCDecoder"), params_(params), input_(input) {}

Layer3SDCDecoder::~Layer3SDCDecoder() { initialized_ = false; }

LayerStatus Layer3SDCDecoder::Initialize() {
  if (input_ == nullptr || params_ == nullptr || input_->IsFinished()) {
    last_error_ = "ThreadSafeStream is not available or finished";
    return LayerStatus::kInitFailed;
  }
  bits_.assign(2048, 0);
  initialized_ = true;
  return LayerStatus::kOk;
}

LayerStatus Layer3SDCDecoder::Process() {
  if (!initialized_) {
    last_error_ = "Layer not initialized";
    return LayerStatus::kNotInitialized;
  }
  std::uint32_t n = 0;
  switch (ReadBitFrame(*input_, kMaxBits, n, packed_)) {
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
  bits_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) bits_[i] = (packed_[i >> 3] >> (7 - (i & 7))) & 1;

  const SdcStatus status = ApplySdc(&apply_, bits_, *params_);
  if (apply_) {
    ParamsLock lock(params_);
    DecodeStatus& s = params_->sdcStatus;
    ++s.count;
    if (status == SdcStatus::kGood) {
      ++s.goodCount;
      s.status = 3;
    } else {
      s.status = status == SdcStatus::kMalformed ? 2 : 1;
    }
  }
  if (status == SdcStatus::kGood && onGoodBlock_) onGoodBlock_();
  return LayerStatus::kOk;
}

void Layer3SDCDecoder::Run() {
  if (Initialize() != LayerStatus::kOk) return;
  while (!stop_requested_.load()) {
    const LayerStatus s = Process();
    if (s == LayerStatus::kEndOfStream) break;
    if (s == LayerStatus::kNotInitialized) {
      mivo::LogLine("SDC Decoder", "Invalid state: " + last_error_);
      break;
    }
    if (s == LayerStatus::kProcessingError) {
      mivo::LogLine("SDC Decoder", "Processing error: " + last_error_);
    }
  }
}

}  // namespace drm
