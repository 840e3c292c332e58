// ApplyFac: the FAC parser and arbiter of the physical layer, glued to the FAC application.
#include <array>
#include <mutex>
#include <span>
#include <vector>

#include "drm/rx/FacArbiter.h"
#include "drm/service/FacApplication.h"

namespace drm {

bool ApplyFac(rx::FacArbiter& arbiter, std::span<const std::uint8_t> bits, DRMParameters& params) {
  ParamsLock lock(params);
  const rx::FacParseContext context = MakeFacParseContext(params);
  // Exactly one block's length: zero-filled when short, cut when long.
  std::array<std::uint8_t, kFacBitsModeE> storage{};
  const std::span<std::uint8_t> block(storage.data(), context.modeE ? kFacBitsModeE : kFacBits);
  for (std::size_t i = 0; i < block.size() && i < bits.size(); ++i) block[i] = bits[i] != 0 ? 1 : 0;

  // Per thread and kept: its service list keeps its capacity, so a FAC block allocates nothing.
  thread_local rx::FacParseResult result;
  arbiter.parseBlock(result, block, context);
  arbiter.lastCrcGood = result.crcGood;
  return ApplyFacUpdate(result, arbiter.enabled, context.reconfigurationIndex, params);
}

}  // namespace drm
