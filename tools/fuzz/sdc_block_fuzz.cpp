// Fuzz target for the SDC path: entity parser, application into DRMParameters and the
// alternative-frequency store, EWF monitor and snapshot publisher. Input: the first byte picks
// the parse context and whether the CRC is made valid (otherwise random blocks would almost never
// reach the entity parsers); every further byte gives 8 block bits, most significant first.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/data/SdcInfoChain.h"
#include "drm/rx/Crc.h"
#include "drm/service/SdcApplication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bits;
  bits.reserve((size - 1) * 8);
  for (std::size_t i = 1; i < size; ++i) {
    for (int b = 7; b >= 0; --b) bits.push_back((data[i] >> b) & 1);
  }
  // Drop a few bits so the block length is not always a whole number of bytes.
  bits.resize(bits.size() - std::min<std::size_t>(bits.size(), (mode >> 5) & 7));
  if ((mode & 1) && bits.size() >= 24) {
    const std::size_t n = (bits.size() - 20) / 8;
    std::vector<std::uint8_t> bytes(n + 1, 0);
    for (std::size_t i = 4; i < 8 + 8 * n; ++i) bytes[i / 8] |= static_cast<std::uint8_t>(bits[i] << (7 - i % 8));
    const std::uint16_t crc = drm::rx::crc16(bytes.data(), bytes.size());
    for (int b = 0; b < 16; ++b) bits[8 * n + 8 + static_cast<std::size_t>(b)] = (crc >> (15 - b)) & 1;
  }

  drm::DRMParameters params;
  drm::SdcInfoChain info(params);
  {
    drm::ParamsLock lock(params);
    params.channel.mscMode = (mode >> 1) & 7;
    params.next.channelValid = (mode & 0x10) != 0;
    params.next.channel.mscMode = (mode >> 2) & 3;
    params.next.multiplexValid = (mode & 0x10) != 0;
    params.next.multiplexTimeMs = params.NowMs();
  }
  for (int s = 0; s < 4; ++s) params.ReplaceServiceSlot(static_cast<std::uint32_t>(s), 0x100000u + static_cast<std::uint32_t>(s));
  bool apply = true;
  for (int pass = 0; pass < 2; ++pass) {  // twice: the second pass meets the stored state
    if (drm::ApplySdc(&apply, bits, params) == drm::DecodeState::kGood) info.AfterGoodBlock();
  }
  (void)info.Publisher().GetSnapshot();
  return 0;
}
