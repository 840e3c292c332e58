#pragma once
// The shared core of the RTL-SDR and SDRplay sample paths: each converted sample is multiplied by
// j^d, d = (phase + k) or -(phase + k) mod 4 (a shift by a quarter of the capture rate, up or
// down, made of swaps and sign changes only), then two decimating stages run over the block.
// The phase carries over from block to block.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "devices/FirDecimator.h"

namespace mivo {

class QuarterShiftDecimator {
 public:
  // Both stages designed, scratch made for blocks of `initialBlock` samples.
  QuarterShiftDecimator(const FirDecimatorConfig& stage1, const FirDecimatorConfig& stage2, std::size_t initialBlock);

  // Room for blocks of `n` samples; allocates only when n is larger than any before.
  void Reserve(std::size_t n);
  // Phase 0, filter histories cleared.
  void Reset();

  // Sample k of the current block: (i, q) shifted up (`down` false) or down by a quarter rate.
  void Put(std::size_t k, float i, float q, bool down) {
    unsigned d = static_cast<unsigned>(phase_ + k);
    if (down) d = 0u - d;
    switch (d & 3u) {
      case 0: block_[k] = {i, q}; break;
      case 1: block_[k] = {-q, i}; break;
      case 2: block_[k] = {-i, -q}; break;
      default: block_[k] = {q, -i}; break;
    }
  }
  // Runs both stages over the first `n` samples put; the result stays valid until the next call.
  std::span<const std::complex<float>> Finish(std::size_t n);

 private:
  std::size_t phase_ = 0;
  FirDecimator stage1_, stage2_;
  std::vector<std::complex<float>> block_, out1_, out2_;
};

}  // namespace mivo
