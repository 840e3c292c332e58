// Fuzz target of the emergency-broadcast table parsers: the first byte picks what reads the rest
// (0 index, 1 content, 2 authentication, 3 command list, 4 one command, 5 a text in the encoding
// given by the second byte, 6 a segment header, 7 the time formatter and the code readers). The
// parsers must stay inside the bytes (the sanitizers watch) and keep their documented shapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drm/data/EmergencySegmentAssembler.h"
#include "drm/data/EmergencyTables.h"

namespace {

bool HexOnly(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace e = drm::emergency;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] & 7) {
    case 0: {
      const e::EmergencyIndexTable t = e::ParseEmergencyIndexTable(bytes);
      if (t.trailer.size() > t.trailerLength) std::abort();
      for (const auto& x : t.entries) {
        if (!HexOnly(x.ebmId, 35)) std::abort();
        for (const auto& c : x.resourceCodes)
          if (!HexOnly(c, 23)) std::abort();
      }
      break;
    }
    case 1: {
      const e::EmergencyContent c = e::ParseEmergencyContent(bytes);
      if (c.items.size() > 15 || c.trailer.size() > c.trailerLength) std::abort();
      for (const auto& it : c.items)
        if (it.message.language.size() != 3 || it.blocks.size() > 15) std::abort();
      break;
    }
    case 2: {
      const e::EmergencyAuthTable t = e::ParseEmergencyAuthTable(bytes);
      if (t.longItems.size() > t.longItemCount || t.shortItems.size() > t.shortItemCount) std::abort();
      break;
    }
    case 3: {
      const auto list = e::ParseEmergencyConfigCommands(bytes);
      if (!bytes.empty() && list.size() > bytes[0]) std::abort();
      for (const auto& c : list)
        if (c.rawBytes.size() > bytes.size()) std::abort();
      break;
    }
    case 4: {
      const e::EmergencyConfigCommand c = e::ParseEmergencyConfigCommand(bytes);
      if (c.rawBytes.size() != bytes.size()) std::abort();
      break;
    }
    case 5:
      if (!bytes.empty()) e::DecodeEmergencyText(static_cast<std::uint8_t>(bytes[0] & 7), bytes.subspan(1));
      break;
    case 6: {
      drm::EmergencySegmentHeader h;
      if (drm::ParseEmergencySegmentHeader(bytes, h)) {
        if (h.payload.size() != h.payloadLength) std::abort();
        drm::MakeEmergencySegmentKey(h);
      }
      break;
    }
    default: {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) v = (v << 8) | bytes[i];
      e::FormatBcdMjdTime(v);
      std::size_t at = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 2);
      std::vector<std::string> codes;
      e::ReadResourceCodes(bytes, at, 255, codes);
      for (const auto& c : codes)
        if (c.size() != 23) std::abort();
      break;
    }
  }
  return 0;
}
