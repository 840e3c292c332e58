#pragma once
// The SDRplay sample path on the API's stream thread: int16 I/Q at 2304000 Hz from a zero-IF
// tuner whose LO sits 576 kHz beside the wanted frequency, a quarter-rate rotation (up when the
// LO is above, down when below) that brings the wanted frequency to 0 Hz, and two decimating
// stages down to 192000 Hz. Kept apart from the driver so it runs and is measured alone.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "devices/QuarterShiftDecimator.h"

namespace mivo {

class SdrplaySamplePath {
 public:
  static constexpr double kInputRate = 2304000;
  static constexpr double kOutputRate = 192000;
  // Scratch made up front for blocks of this many samples; larger ones grow it once.
  static constexpr std::size_t kInitialBlock = 8192;

  SdrplaySamplePath();
  // Converts one block; `side` is +1 when the LO is above the wanted frequency, -1 below. The
  // result stays valid until the next call. Never allocates for blocks no larger than any before.
  std::span<const std::complex<float>> Process(const std::int16_t* xi, const std::int16_t* xq, std::size_t n,
                                               int side);
  // Rotation back to phase 0, filter histories cleared.
  void Reset();

 private:
  QuarterShiftDecimator core_;
};

}  // namespace mivo
