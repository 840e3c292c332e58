// FAC parser and arbitration on hostile blocks: arbitrary bits, lengths and committed states,
// several blocks in a row through one arbiter so its state machine sees odd sequences.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/FacArbiter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  drm::rx::FacParseContext ctx;
  ctx.modeE = data[0] & 1;
  ctx.parseFailedCrc = data[0] & 2;
  ctx.facMerDb = (data[0] & 4) ? 15.0 : 3.0;
  ctx.occupancy = data[1] % 8;
  ctx.shortInterleaving = data[1] & 8;
  ctx.mscModeCode = static_cast<std::int8_t>(data[2]);
  ctx.sdcModeBit = data[2] & 1;
  ctx.modeESdcRateBit = data[3] & 1;
  ctx.audioServices = data[3] % 7;
  ctx.dataServices = (data[3] >> 3) % 7;
  for (int i = 0; i < 4; ++i) ctx.slots[i] = {((data[4] >> i) & 1) != 0, data[5] * 65536 + i, (data[4] >> (4 + i)) & 1};
  ctx.reconfigurationIndex = data[6] % 8;
  drm::rx::FacArbiter arb;
  arb.reset(data[7] % 3);
  arb.acceptAtOnce = data[7] & 0x80;
  drm::rx::FacParseResult r;
  std::size_t pos = 8;
  while (pos < size) {
    // Each block: a length byte, then bits taken one per input byte (any value counts as set
    // when non-zero), repeated so the arbiter sees the same block twice at times.
    const std::size_t len = data[pos++] % 130;
    std::vector<std::uint8_t> bits(len);
    for (std::size_t i = 0; i < len && pos < size; ++i) bits[i] = data[pos++];
    arb.parseBlock(r, bits, ctx);
    arb.parseBlock(r, bits, ctx);
    std::int32_t a, b, c, d, e;
    arb.takePending(a, b, c, d, e);
    if (r.parsed && r.services.size() > 2) __builtin_trap();
  }
  return 0;
}
