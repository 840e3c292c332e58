#include "devices/QuarterShiftDecimator.h"

namespace mivo {

QuarterShiftDecimator::QuarterShiftDecimator(const FirDecimatorConfig& stage1, const FirDecimatorConfig& stage2,
                                             std::size_t initialBlock)
    : stage1_(stage1), stage2_(stage2) {
  Reserve(initialBlock);
}

void QuarterShiftDecimator::Reserve(std::size_t n) {
  if (block_.size() >= n) return;
  block_.resize(n);
  stage1_.Reserve(n);
  out1_.resize(stage1_.MaxOutput(n));
  stage2_.Reserve(out1_.size());
  out2_.resize(stage2_.MaxOutput(out1_.size()));
}

void QuarterShiftDecimator::Reset() {
  phase_ = 0;
  stage1_.Reset();
  stage2_.Reset();
}

std::span<const std::complex<float>> QuarterShiftDecimator::Finish(std::size_t n) {
  phase_ = (phase_ + n) & 3u;
  const std::size_t n1 = stage1_.Process({block_.data(), n}, out1_);
  const std::size_t n2 = stage2_.Process({out1_.data(), n1}, out2_);
  return {out2_.data(), n2};
}

}  // namespace mivo
