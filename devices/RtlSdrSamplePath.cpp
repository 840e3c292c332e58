#include "devices/RtlSdrSamplePath.h"

namespace mivo {

RtlSdrSamplePath::RtlSdrSamplePath()
    : core_({.sampleRate = 1920000, .passHz = 100000, .stopHz = 280000, .factor = 5, .attenuationDb = 60},
            {.sampleRate = 384000, .passHz = 85000, .stopHz = 107000, .factor = 2, .attenuationDb = 60},
            kBufferBytes / 2) {}

void RtlSdrSamplePath::Reset() { core_.Reset(); }

std::span<const std::complex<float>> RtlSdrSamplePath::Process(const std::uint8_t* buf, std::size_t len) {
  if (buf == nullptr) return {};
  const std::size_t n = len / 2;
  core_.Reserve(n);
  // Shifted up by a quarter rate: the wanted signal sits that far below the dongle's centre.
  for (std::size_t k = 0; k < n; ++k)
    core_.Put(k, (static_cast<float>(buf[2 * k]) - 127.5f) / 128.0f, (static_cast<float>(buf[2 * k + 1]) - 127.5f) / 128.0f,
              false);
  return core_.Finish(n);
}

}  // namespace mivo
