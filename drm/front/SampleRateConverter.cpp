#include "drm/front/SampleRateConverter.h"

#include <samplerate.h>

#include <limits>

#include "common/Log.h"

namespace drm {

SampleRateConverter::SampleRateConverter(const char* name) : name_(name ? name : "resampler") {
  int error = 0;
  state_ = src_new(SRC_SINC_FASTEST, 2, &error);
  if (state_ == nullptr) {
    mivo::Warnf("Layer1", "%s resampler init failed: %s", name_, src_strerror(error));
  }
}

SampleRateConverter::~SampleRateConverter() {
  if (state_ != nullptr) src_delete(state_);
}

std::size_t SampleRateConverter::Process(const float* in, std::size_t inCount, double ratio, float* out,
                                        std::size_t outCapacity) {
  if (state_ == nullptr || out == nullptr || outCapacity == 0 || !(ratio > 0.0)) return 0;
  if (in == nullptr) inCount = 0;
  // libsamplerate counts frames in a long.
  constexpr std::size_t kMaxFrames = static_cast<std::size_t>(std::numeric_limits<long>::max() / 2);
  if (inCount > kMaxFrames) inCount = kMaxFrames;
  if (outCapacity > kMaxFrames) outCapacity = kMaxFrames;

  const float* src = in;
  std::size_t srcCount = inCount;
  if (!carry_.empty()) {
    scratch_.assign(carry_.begin(), carry_.end());
    if (inCount > 0) scratch_.insert(scratch_.end(), in, in + 2 * inCount);
    src = scratch_.data();
    srcCount = scratch_.size() / 2;
  }

  SRC_DATA data{};
  data.data_in = src;
  data.input_frames = static_cast<long>(srcCount);
  data.data_out = out;
  data.output_frames = static_cast<long>(outCapacity);
  data.end_of_input = 0;
  data.src_ratio = ratio;
  const int error = src_process(state_, &data);
  if (error != 0) {
    if (!errorReported_) {
      errorReported_ = true;
      mivo::Warnf("Layer1", "%s resample error: %s", name_, src_strerror(error));
    }
    carry_.clear();
    return 0;
  }
  const std::size_t used = data.input_frames_used > 0 ? static_cast<std::size_t>(data.input_frames_used) : 0;
  if (used >= srcCount) {
    carry_.clear();
  } else {
    // src may point into carry_ (through scratch_): build the tail in fresh storage first.
    std::vector<float> tail(src + 2 * used, src + 2 * srcCount);
    carry_.swap(tail);
  }
  return data.output_frames_gen > 0 ? static_cast<std::size_t>(data.output_frames_gen) : 0;
}

}  // namespace drm
