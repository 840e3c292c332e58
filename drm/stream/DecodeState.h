#pragma once
// How the receive chain's layers say how their last unit (a frame, a FAC or SDC block, an audio
// frame) decoded: one scale for every layer, so the status words, the RSCI status and the page
// read any layer alike. The numeric values are the ones those outputs carry.
#include <cstdint>

namespace drm {

enum class DecodeState : std::int32_t {
  kNone = 0,     // nothing decoded yet, or the chain starts over
  kFailed = 1,   // the unit failed its CRC, or one more bad audio frame
  kDamaged = 2,  // a good CRC over content that could not be used, or the first bad audio frame
  kGood = 3,
};

}  // namespace drm
