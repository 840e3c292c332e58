#pragma once
// The state of the Chinese emergency-broadcast data application on one packet id: the latest
// index, the alerts (one per EBM whose content arrived), the recent configuration commands, the
// control state they set and the latest authentication table, with a revision that rises with
// every table handled. The data decoder feeds it on its thread; the service supervisor reads it
// through the copying getters.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "drm/data/EmergencySegmentAssembler.h"
#include "drm/data/EmergencyTables.h"

namespace drm {

struct EmergencyAlert {
  emergency::EmergencyContent content;
  std::int64_t receivedAt = 0;  // seconds since 1970
};

// What the listener is shown of one content item: its words and how many blocks came with it.
struct EmergencyAlertText {
  emergency::EmergencyMessage message;
  std::int32_t blocks = 0;
};

// What the listener is shown of one alert, without the bytes of its blocks: the reception's
// snapshot holds it as it is, republished every second.
struct EmergencyAlertTexts {
  std::string ebmId;
  std::vector<EmergencyAlertText> texts;
};

struct EmergencyCommandRecord {
  emergency::EmergencyConfigCommand command;
  std::int64_t receivedAt = 0;
};

struct EmergencyControlState {
  bool clockValid = false;
  std::int64_t broadcastTime = 0;  // seconds since 1970; the broadcast clock runs on UTC+8
  std::int64_t clockReceivedAt = 0;
  std::int64_t clockOffset = 0;  // broadcastTime - clockReceivedAt
  bool lockValid = false;
  std::uint32_t lockFrequency = 0;
  bool rebackValid = false;
  std::uint8_t rebackType = 0;
  std::string rebackAddress;
  bool rebackPeriodValid = false;
  std::uint32_t rebackPeriod = 0;
  bool volumeValid = false;
  std::uint8_t defaultVolume = 0;
  std::vector<std::string> resourceCodes;
};

class EmergencyBroadcastManager {
 public:
  static constexpr std::size_t kMaxAlerts = 64;
  static constexpr std::size_t kMaxCommandsPerType = 5;
  // The broadcast clock runs on Beijing time.
  static constexpr std::int64_t kBroadcastUtcOffsetSeconds = 8 * 3600;

  // diagnostics: the tables taken and dropped, and a summary at the end, are written as "[EMG] "
  // diagnostic lines (the data decoder's owner decides).
  explicit EmergencyBroadcastManager(bool diagnostics = false);
  // Writes the summary line with diagnostics on once some data group arrived.
  ~EmergencyBroadcastManager();
  EmergencyBroadcastManager(const EmergencyBroadcastManager&) = delete;
  EmergencyBroadcastManager& operator=(const EmergencyBroadcastManager&) = delete;

  // One data unit of the packet id, on the data-decoder thread.
  void OnDataGroup(std::span<const std::uint8_t> unit);
  // Empties the segment assembler (the data decoder's reconfiguration); the tables stay.
  void ResetAssembler() { assembler_.Reset(); }

  bool HasData();
  std::uint64_t GetStateRevision();
  std::vector<EmergencyAlert> GetAlerts();  // ascending ebmId
  // The alerts' texts alone, ascending ebmId; appended to `out`.
  void AppendAlertTexts(std::vector<EmergencyAlertTexts>& out);
  emergency::EmergencyIndexTable GetIndexEntries();
  // The last n records, oldest first, when 0 < n < the history's size; otherwise all.
  std::vector<EmergencyCommandRecord> GetRecentCommands(std::size_t n);
  EmergencyControlState GetControlState();

  // The handlers the assembler calls (public so that tests can drive the manager without the
  // transport).
  void HandleIndexTable(emergency::EmergencyIndexTable table);
  void HandleContentTable(emergency::EmergencyContent content);
  void HandleAuthTable(emergency::EmergencyAuthTable table);
  void HandleConfigCommands(std::vector<emergency::EmergencyConfigCommand> commands);

  // The seconds-since-1970 clock of the handlers; tests pin it. Set before data arrives.
  void SetClockForTest(std::int64_t (*now)()) { now_ = now; }

 private:
  void ApplyConfigCommand(const EmergencyCommandRecord& record, std::int64_t now);  // under mutex_

  const bool diagnostics_;
  std::mutex mutex_;
  EmergencySegmentAssembler assembler_;
  emergency::EmergencyIndexTable indexTable_;
  std::map<std::string, EmergencyAlert> alerts_;
  std::vector<EmergencyCommandRecord> commandHistory_;
  EmergencyControlState controlState_;
  emergency::EmergencyAuthTable lastAuthTable_;
  bool hasData_ = false;
  std::uint64_t stateRevision_ = 0;
  std::int64_t (*now_)();
};

}  // namespace drm
