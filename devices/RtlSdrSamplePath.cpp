#include "devices/RtlSdrSamplePath.h"

namespace mivo {

RtlSdrSamplePath::RtlSdrSamplePath()
    : stage1_({.sampleRate = 1920000, .passHz = 100000, .stopHz = 280000, .factor = 5, .attenuationDb = 60}),
      stage2_({.sampleRate = 384000, .passHz = 85000, .stopHz = 107000, .factor = 2, .attenuationDb = 60}) {
  Reserve(kBufferBytes / 2);
}

void RtlSdrSamplePath::Reserve(std::size_t pairs) {
  if (converted_.size() >= pairs) return;
  converted_.resize(pairs);
  stage1_.Reserve(pairs);
  out1_.resize(stage1_.MaxOutput(pairs));
  stage2_.Reserve(out1_.size());
  out2_.resize(stage2_.MaxOutput(out1_.size()));
}

void RtlSdrSamplePath::Reset() {
  phase_ = 0;
  stage1_.Reset();
  stage2_.Reset();
}

std::span<const std::complex<float>> RtlSdrSamplePath::Process(const std::uint8_t* buf, std::size_t len) {
  if (buf == nullptr) return {};
  const std::size_t n = len / 2;
  Reserve(n);
  // Sample k is multiplied by j^((phase + k) mod 4): a shift by +fs/4 without multiplications.
  for (std::size_t k = 0; k < n; ++k) {
    const float i = (static_cast<float>(buf[2 * k]) - 127.5f) / 128.0f;
    const float q = (static_cast<float>(buf[2 * k + 1]) - 127.5f) / 128.0f;
    switch ((phase_ + k) & 3u) {
      case 0: converted_[k] = {i, q}; break;
      case 1: converted_[k] = {-q, i}; break;
      case 2: converted_[k] = {-i, -q}; break;
      default: converted_[k] = {q, -i}; break;
    }
  }
  phase_ = static_cast<unsigned>((phase_ + n) & 3u);
  const std::size_t n1 = stage1_.Process({converted_.data(), n}, out1_);
  const std::size_t n2 = stage2_.Process({out1_.data(), n1}, out2_);
  return {out2_.data(), n2};
}

}  // namespace mivo
