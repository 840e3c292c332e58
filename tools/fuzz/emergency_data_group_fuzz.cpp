// Fuzz target of the emergency-broadcast transport: the input is a sequence of data units for one
// manager, each led by a 2-byte header of 13 bits of length and 3 flag bits. Unless flag 1 is set
// the bytes become the data field of a well-formed data group (type 0, segment, user-access and
// transport-id fields, valid CRC), so most units reach the segment assembler; flag 2 gives the
// field the sequence number that follows the previous one, so segments build up across units;
// flag 4 starts the field's bytes with a sync pair "IY". After every unit the manager keeps its
// limits, and at the end every getter runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "drm/data/EmergencyBroadcastManager.h"
#include "tools/fuzz/FuzzGroups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drm::EmergencyBroadcastManager manager;
  std::size_t pos = 0;
  std::vector<std::uint8_t> g, unit;
  unsigned flags = 0;
  std::uint16_t seq = 0;
  while (mivo::fuzz::NextGroup(data, size, pos, g, flags)) {
    if (flags & 1) {
      unit = g;
    } else {
      if ((flags & 4) && g.size() >= 2) {
        g[0] = 'I';
        g[1] = 'Y';
      }
      unit = {0x70, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01};
      if (flags & 2) {
        ++seq;
        unit.push_back(static_cast<std::uint8_t>(seq >> 8));
        unit.push_back(static_cast<std::uint8_t>(seq));
      }
      unit.insert(unit.end(), g.begin(), g.end());
      unit.insert(unit.end(), {0, 0});
      mivo::fuzz::SetGroupCrc(unit);
    }
    manager.OnDataGroup(unit);
    if (manager.GetAlerts().size() > drm::EmergencyBroadcastManager::kMaxAlerts) std::abort();
  }
  std::map<int, int> perType;
  for (const auto& r : manager.GetRecentCommands(0))
    if (++perType[r.command.type] > static_cast<int>(drm::EmergencyBroadcastManager::kMaxCommandsPerType)) std::abort();
  manager.GetIndexEntries();
  manager.GetControlState();
  manager.GetRecentCommands(3);
  manager.HasData();
  return 0;
}
