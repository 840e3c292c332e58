#pragma once
// Power CCDF of the received IQ: how often the instantaneous power exceeds the mean by 0 to 15 dB
// (100 bins of 0.15 dB). Every tap block adds to the histogram; every 100th block (counted over
// the process) publishes it, once 10000 samples are in, and then fades it by 7/8 so old blocks
// lose weight.
#include <complex>
#include <cstdint>
#include <vector>

#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

class IqCcdf {
 public:
  static constexpr int kBins = 100;
  // Blocks of fewer than 256 samples and blocks without power are ignored. `calls` is the
  // process-wide block counter that sets the publication phase.
  void Add(const std::vector<std::complex<float>>& tap, int& calls, Guarded<CcdfSnapshot>& out);
  void Reset();
  std::uint64_t Total() const { return total_; }
  const std::vector<std::uint32_t>& Bins() const { return bins_; }

 private:
  std::vector<std::uint32_t> bins_;
  std::uint64_t total_ = 0;
};

}  // namespace mivo::pipeline
