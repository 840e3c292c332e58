// Bytes from the tuner's control port: the frame parser over the whole input, the NOTIFY decoder
// over every frame it completes and over the raw input as one payload.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "devices/tuner/TunerProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivo::tuner;
  FrameParser parser;
  for (std::size_t i = 0; i < size; ++i) {
    if (!parser.Feed(data[i])) continue;
    const Frame& f = parser.frame();
    if (f.payload.size() > 255) std::abort();
    if (f.crcOk && f.type == kNotify) DecodeNotify(f.payload);
  }
  const NotifyData d = DecodeNotify(std::span<const std::uint8_t>(data, size));
  if (d.hasGps && d.gps.mask != 0 && (!std::isfinite(d.gps.latitude) || std::fabs(d.gps.latitude) > 90.0)) std::abort();
  return 0;
}
