#pragma once
// The size of a broadcast picture from its header, to pick the best of several station logos.
#include <cstddef>
#include <cstdint>

namespace mivo::pipeline {

// Width x height of a PNG (IHDR) or baseline/progressive JPEG (SOF0..SOF3) image; 0 when it is
// neither or the header cannot be found. Computed in 64 bits and saturated at the int32 maximum,
// so huge declared sizes still compare as the largest.
std::int32_t ImagePixelCount(const std::uint8_t* bytes, std::size_t n);

}  // namespace mivo::pipeline
