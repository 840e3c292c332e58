// Multilevel decoder configuration from arbitrary requests, and decoding of arbitrary cells when
// the request is valid and small: configure must refuse what the standard does not define and
// decode must never overrun, whatever the cells hold (NaN, infinities, huge weights).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "drm/rx/MlcDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  drm::rx::MlcParameters p;
  p.channel = static_cast<std::int8_t>(data[0]) % 4;
  p.mode = drm::rx::ModeFromCode(data[1] % 6);
  p.sdcMode = static_cast<std::int8_t>(data[2]) % 3;
  const std::uint32_t qams[] = {4, 16, 64, 32, 0};
  p.qam = qams[data[3] % 5];
  p.protection.protectionA = static_cast<std::int8_t>(data[4]) % 5;
  p.protection.protectionB = static_cast<std::int8_t>(data[5]) % 5;
  p.protection.partABytes = static_cast<std::int16_t>(data[6] | (data[7] << 8));
  p.cells = static_cast<std::int16_t>(data[8] | (data[9] << 8)) * (data[10] & 1 ? 4 : 1);
  p.mscIterations = data[11] % 10;
  p.sdcIterations = data[12] % 10;
  p.weightingMode = data[13] % 5;
  drm::rx::MlcDecoder dec;
  if (!dec.configure(p)) return 0;
  const auto& c = dec.coding();
  const std::size_t cells = static_cast<std::size_t>(c.cellsA + c.cellsB);
  if (cells > 3000) return 0;  // keep runs short
  std::vector<drm::rx::MlcCell> in(cells);
  std::vector<std::uint32_t> tags(cells);
  const double specials[] = {0.0, 1.0, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 1e-300, 0.3};
  std::size_t pos = 14;
  for (std::size_t k = 0; k < cells; ++k) {
    const std::uint8_t b = pos < size ? data[pos++] : static_cast<std::uint8_t>(k * 37);
    in[k] = {b & 0x40 ? specials[b & 7] : (b - 128) / 64.0, ((b * 7) & 0xFF) / 100.0 - 1.2,
             b & 0x80 ? specials[(b >> 3) & 7] : 1.0};
    tags[k] = static_cast<std::uint32_t>((k / 50) * 1024 + k % 50) ^ (b & 0x20 ? 0xFFFFFC00u : 0u);
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dec.outputBits()));
  dec.decode(in.data(), tags.data(), cells, data[15] / 8.0, out.data(), out.size());
  for (std::uint8_t v : out)
    if (v > 1) __builtin_trap();
  return 0;
}
