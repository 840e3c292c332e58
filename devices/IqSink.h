#pragma once
// The callback by which every front-end driver delivers samples: complex float32 at full scale
// 1.0, the number of samples, and the number of samples the device dropped just before this
// block. It runs on the driver's streaming thread and returns 0 to keep the stream running
// (the Airspy HF+ driver hands the value back to its library, where non-zero ends the stream).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mivo {

using IqSink = std::function<std::int32_t(const std::complex<float>* samples, std::size_t count,
                                          std::uint64_t dropped)>;

}  // namespace mivo
