// The decoder tool's FAC and SDC readers on hostile blocks (given a valid CRC so that the parsing
// behind it runs), then the Layer-1 engine on a short burst of arbitrary IQ values (NaN,
// infinities and extremes included).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "drm/rx/Crc.h"
#include "drm/rx/Layer1Receiver.h"
#include "tools/drm-decode/DecodeHost.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  drm::tools::DecodeHost host;
  std::vector<std::uint8_t> bits;
  for (std::size_t i = 1; i < size; ++i)
    for (int b = 7; b >= 0; --b) bits.push_back((data[i] >> b) & 1);
  // SDC: four alignment bits, the data cut so that the block with its CRC-16 is whole bytes.
  {
    std::vector<std::uint8_t> sdc(4, 0);
    sdc.insert(sdc.end(), bits.begin() + 4, bits.end());
    drm::rx::Crc crc(drm::rx::CrcKind::Crc16);
    for (auto b : sdc) crc.pushBit(b != 0);
    const std::uint32_t v = (data[0] & 2) ? crc.value() : crc.value() ^ 1u;  // good and bad CRCs
    for (int b = 15; b >= 0; --b) sdc.push_back((v >> b) & 1);
    host.OnSdcBlock(sdc.data(), sdc.size());
  }
  for (std::size_t n : {std::size_t{72}, std::size_t{116}}) {
    std::vector<std::uint8_t> fac(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(std::min(bits.size(), n - 8)));
    fac.resize(n - 8, 0);
    drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
    for (auto b : fac) crc.pushBit(b != 0);
    if (n == 116) crc.pushBits(0, 4);
    const std::uint32_t v = crc.value();
    for (int b = 7; b >= 0; --b) fac.push_back((v >> b) & 1);
    host.OnFacBlock(fac.data(), fac.size(), 1);
    host.GetChannelCoding();
  }
  // Engine: 48 kHz, 192 kHz or 96 kHz (no converter) input, a few thousand samples built from
  // the input bytes, with control operations in between.
  drm::rx::Layer1Config cfg;
  static constexpr std::int32_t kRates[4] = {48000, 192000, 96000, 48000};
  cfg.inputSampleRate = kRates[data[0] & 3];
  cfg.forcedMode = drm::rx::ModeFromCode(static_cast<std::int32_t>((data[0] >> 2) & 7) - 2);  // -2 .. 5: None included
  drm::rx::Layer1Receiver rx(cfg, &host);
  rx.start(0);
  std::vector<double> iq(2 * 4096);
  for (std::size_t i = 0; i < iq.size(); ++i) {
    const std::uint8_t b = data[1 + i % (size - 1)];
    switch (b % 16) {
      case 0: iq[i] = std::numeric_limits<double>::quiet_NaN(); break;
      case 1: iq[i] = std::numeric_limits<double>::infinity(); break;
      case 2: iq[i] = 1e300; break;
      default: iq[i] = (static_cast<double>(b) - 128.0) * 256.0;
    }
  }
  drm::rx::Layer1Output out;
  float points[64];
  for (int k = 0; k < 4; ++k) {
    rx.pushIq(iq.data(), iq.size() / 2);
    while (rx.process(k * 100, out)) {
    }
    const std::uint8_t op = data[(1 + k) % size];
    switch (op % 8) {
      case 0: rx.requestRestart(k * 100); break;
      case 1: rx.flushInput(k * 100); break;
      case 2: rx.restartWithOccupancyHint(k * 100, static_cast<int>(op) - 128); break;
      case 3: rx.reportTimingJump(static_cast<std::int64_t>(op) << 40, static_cast<std::int32_t>(op) * -1000); break;
      case 4: rx.alignInputToSuperframe(static_cast<std::int64_t>(op) * 1000, 0.01 * op, k * 100); break;
      case 5: rx.setSlipDetection((op & 16) != 0); break;
      default: break;
    }
    rx.constellation(points, 32);
  }
  return 0;
}
