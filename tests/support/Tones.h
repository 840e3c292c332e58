#pragma once
// Test tones for the audio processing tests.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace mivo::test {

// n samples of amplitude * sin(2 pi hz t) at the given rate, starting at phase 0.
inline std::vector<float> Sine(std::size_t n, double hz, double amplitude, double rate = 48000) {
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(k) / rate));
  }
  return x;
}

}  // namespace mivo::test
