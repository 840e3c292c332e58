#include "drm/service/Layer3Decoder.h"

#include <utility>

#include "common/Log.h"

namespace drm {

Layer3Decoder::Layer3Decoder(std::string name, const char* logTag, ThreadSafeStream* input,
                             DRMParameters* params, std::uint32_t blockBits)
    : LayerBase(std::move(name)), params_(params), input_(input), logTag_(logTag), blockBits_(blockBits) {}

LayerStatus Layer3Decoder::Initialize() {
  if (input_ == nullptr || params_ == nullptr || input_->IsFinished()) {
    last_error_ = "ThreadSafeStream is not available or finished";
    return LayerStatus::kInitFailed;
  }
  bits_.assign(blockBits_, 0);
  initialized_ = true;
  return LayerStatus::kOk;
}

void Layer3Decoder::Run() {
  if (Initialize() != LayerStatus::kOk) return;
  while (!stop_requested_.load()) {
    const LayerStatus s = Process();
    if (s == LayerStatus::kEndOfStream) break;
    if (s == LayerStatus::kNotInitialized) {
      mivo::WarnLine(logTag_, "Invalid state: " + last_error_);
      break;
    }
    if (s == LayerStatus::kProcessingError) {
      mivo::WarnLine(logTag_, "Processing error: " + last_error_);
    }
  }
}

BitFrameStatus Layer3Decoder::ReadBlock(std::uint32_t maxBits, std::uint32_t& bitCount) {
  return ReadBitFrame(*input_, maxBits, bitCount, packed_);
}

void Layer3Decoder::UnpackBits(std::uint32_t count) {
  bits_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) bits_[i] = (packed_[i >> 3] >> (7 - (i & 7))) & 1;
}

void Layer3Decoder::CountBlock(DecodeStatus DRMParameters::*which, DecodeState state) {
  ParamsLock lock(params_);
  DecodeStatus& s = params_->*which;
  ++s.count;
  if (state == DecodeState::kGood) ++s.goodCount;
  s.status = state;
}

}  // namespace drm
