#pragma once
// drm-decode's emergency-broadcast output: the state of every emergency manager (one per packet
// id) at the end of the input, as DIR/emergency.json with --out, and the counts of the JSON summary.
#include <cstdint>
#include <string>
#include <vector>

#include "drm/data/EmergencyBroadcastManager.h"

namespace drm::tools {

struct EmergencyPacketRecord {
  int stream = 0;
  int packetId = 0;
  bool hasData = false;
  std::uint64_t revision = 0;
  emergency::EmergencyIndexTable index;
  std::vector<EmergencyAlert> alerts;
  std::vector<EmergencyCommandRecord> recentCommands;  // the newest 20, as the receiver lists them
  EmergencyControlState control;
};

// What the manager holds now, through its copying getters.
EmergencyPacketRecord CollectEmergency(int stream, int packetId, EmergencyBroadcastManager& manager);

// {"packets": [{"stream", "packet_id", "has_data", "revision", "index": [...], "alerts": [...],
// "recent_commands": [names], "control": {...}}]}; texts pass through SanitizeUtf8. Returns
// false (with `error`) when the file cannot be written.
bool WriteEmergencyJson(const std::string& path, const std::vector<EmergencyPacketRecord>& packets, std::string& error);

}  // namespace drm::tools
