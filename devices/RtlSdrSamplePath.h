#pragma once
// The RTL-SDR sample path on the read thread: unsigned 8-bit I/Q pairs at 1920000 Hz, a
// quarter-rate shift that moves the wanted signal (480 kHz below the dongle's centre) to 0 Hz,
// and two decimating stages down to 192000 Hz. Kept apart from the driver so it runs and is
// measured without a library.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "devices/QuarterShiftDecimator.h"

namespace mivo {

class RtlSdrSamplePath {
 public:
  static constexpr std::uint32_t kCaptureRate = 1920000;
  static constexpr std::uint32_t kOutputRate = 192000;
  // The library's read buffer: 131072 bytes, 65536 pairs (about 34.1 ms).
  static constexpr std::size_t kBufferBytes = 131072;

  RtlSdrSamplePath();
  // Converts one buffer; the result stays valid until the next call. An odd trailing byte is
  // dropped (the library hands out whole pairs). Allocates only for buffers longer than any
  // before (the scratch is made for kBufferBytes up front).
  std::span<const std::complex<float>> Process(const std::uint8_t* buf, std::size_t len);
  void Reset();

 private:
  QuarterShiftDecimator core_;
};

}  // namespace mivo
