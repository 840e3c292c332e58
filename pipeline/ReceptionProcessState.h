#pragma once
// What a reception keeps from one run to the next: the owner holds one and hands it to every
// worker, one run at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace mivo::pipeline {

// Values the service supervisor keeps from one reception to the next (held with the
// ReceptionProcessState).
struct SupervisorProcessState {
  std::array<std::int32_t, 4> lastAudioStreamMap{-1, -1, -1, -1};  // slot -> MSC stream
  std::int64_t lastProgress = -1;  // the worker's progress counter at the last cycle
  std::int32_t stalls = 0;         // cycles it has not moved
  std::uint64_t swapAttempts = 0;  // swaps to a stream without a decoder yet
  std::uint64_t initFailures[4] = {0, 0, 0, 0};
};

// Values that continue from one run to the next (the history's once-a-second clock, the CCDF
// publication phase, the last constellation frame, the smoothed spectra). The owner keeps one and
// hands it to every worker, one run at a time; tests make a fresh one.
struct ReceptionProcessState {
  std::int64_t historyLastMs = -1;  // -1: the clock has not started
  int ccdfCalls = 0;
  std::uint64_t constellationFrames = ~std::uint64_t{0};
  std::vector<float> drmSmoothed, displaySmoothed;
  std::atomic<int> audioSpectrumPrints{0};
  SupervisorProcessState supervisor;
};

}  // namespace mivo::pipeline
