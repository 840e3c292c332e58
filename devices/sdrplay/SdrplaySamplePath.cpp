#include "devices/sdrplay/SdrplaySamplePath.h"

namespace mivo {

// The stages must chain: 2304000 / 4 = 576000 is the second stage's input rate, and 576000 / 3 =
// 192000.
SdrplaySamplePath::SdrplaySamplePath()
    : core_({.sampleRate = 2304000, .passHz = 100000, .stopHz = 476000, .factor = 4, .attenuationDb = 70},
            {.sampleRate = 576000, .passHz = 85000, .stopHz = 107000, .factor = 3, .attenuationDb = 60},
            kInitialBlock) {}

void SdrplaySamplePath::Reset() { core_.Reset(); }

std::span<const std::complex<float>> SdrplaySamplePath::Process(const std::int16_t* xi, const std::int16_t* xq,
                                                                std::size_t n, int side) {
  if (xi == nullptr || xq == nullptr || n == 0) return {};
  core_.Reserve(n);
  // Maps -32768 to exactly -1.0.
  constexpr float kScale = 1.0f / 32768.0f;
  // LO above (side +1): the wanted frequency sits a quarter rate below 0 Hz and is shifted up.
  const bool down = side < 0;
  for (std::size_t k = 0; k < n; ++k)
    core_.Put(k, static_cast<float>(xi[k]) * kScale, static_cast<float>(xq[k]) * kScale, down);
  return core_.Finish(n);
}

}  // namespace mivo
