#include "devices/sdrplay/SdrplaySamplePath.h"

namespace mivo {

SdrplaySamplePath::SdrplaySamplePath()
    : stage1_({.sampleRate = 2304000, .passHz = 100000, .stopHz = 476000, .factor = 4, .attenuationDb = 70}),
      stage2_({.sampleRate = 576000, .passHz = 85000, .stopHz = 107000, .factor = 3, .attenuationDb = 60}) {
  Reserve(kInitialBlock);
}

void SdrplaySamplePath::Reserve(std::size_t n) {
  if (converted_.size() >= n) return;
  converted_.resize(n);
  stage1_.Reserve(n);
  out1_.resize(stage1_.MaxOutput(n));
  stage2_.Reserve(out1_.size());
  out2_.resize(stage2_.MaxOutput(out1_.size()));
}

void SdrplaySamplePath::Reset() {
  phase_ = 0;
  stage1_.Reset();
  stage2_.Reset();
}

std::span<const std::complex<float>> SdrplaySamplePath::Process(const std::int16_t* xi, const std::int16_t* xq,
                                                                std::size_t n, int side) {
  if (xi == nullptr || xq == nullptr || n == 0) return {};
  Reserve(n);
  constexpr float kScale = 1.0f / 32768.0f;
  // Sample k is multiplied by j^d, d = +-(phase + k) mod 4: a shift by a quarter of the rate
  // made of swaps and sign changes only.
  const unsigned sign = side < 0 ? 3u : 1u;  // -1 == 3 (mod 4)
  for (std::size_t k = 0; k < n; ++k) {
    const float i = static_cast<float>(xi[k]) * kScale;
    const float q = static_cast<float>(xq[k]) * kScale;
    switch (((phase_ + static_cast<unsigned>(k)) * sign) & 3u) {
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
