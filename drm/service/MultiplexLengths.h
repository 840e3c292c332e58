#pragma once
// Multiplex description (SDC entity 0) of one transmission frame: protection levels and the
// part-A (higher-protected) and part-B (lower-protected) lengths in bytes of the four MSC streams
// (in a hierarchical MSC, stream 0 is the hierarchical one: its length in lengthB). The SDC's
// events, the next configuration, and DRMParameters and its channel snapshot (the current one)
// carry it whole.
#include <array>
#include <cstdint>

namespace drm {

struct MultiplexLengths {
  std::int32_t protectionA = 0;
  std::int32_t protectionB = 0;
  std::int32_t protectionHier = 0;
  std::array<std::int32_t, 4> lengthA{};
  std::array<std::int32_t, 4> lengthB{};

  bool operator==(const MultiplexLengths&) const = default;
};

}  // namespace drm
