#pragma once
// The service supervisor's follower of an announced end of transmission, and the text-history
// helpers of its cycle.
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::pipeline {

// Follows the SDC's announcement that the transmission ends at the coming reconfiguration:
// "none" -> "announced" (two or more announcing SDC blocks while the FAC counts down) -> "ended"
// (no FAC frames after the deadline), back to "none" when frames keep coming.
struct TxStopInputs {
  std::int32_t blocks = 0;             // SDC blocks that announced the stop
  std::int64_t lastBlockMs = -1;       // steady ms of the latest one; -1 none
  std::int64_t flipMs = 0;             // when the announced reconfiguration takes effect
  std::int64_t thirdLastFacMs = -1;    // arrival of the FAC frame two before the latest
  bool pending = false;                // a reconfiguration was announced within 4 s
};

struct TxStopTracker {
  enum State : std::int32_t { kNone = 0, kAnnounced = 1, kEnded = 2 };
  std::int32_t state = kNone;
  std::int64_t deadlineMs = 0;
  std::int64_t endedAtMs = 0;
  std::int64_t acknowledgedBlockMs = -1;
  std::int64_t latestBlockMs = -1;

  static const char* Name(std::int32_t state);
  // A new run or tuning: every block seen so far counts as acknowledged.
  void Reset();
  // One supervisor cycle; returns the state before it.
  std::int32_t Step(const TxStopInputs& in, std::int64_t nowMs);
};

// Appends a text message to a service's history unless it is empty or already there; the oldest
// goes when the history then holds more than 64. True when it was added.
bool AddTextToHistory(std::vector<std::string>& history, const std::string& text);

// One line of the emergency index as the page lists it: the first 12 characters of the id, the
// type code, "L" and the level, start " ~ " end, two blanks between the fields.
std::string EmergencyIndexLine(const std::string& ebmId, const std::string& typeCode, std::int32_t level,
                               const std::string& startText, const std::string& endText);

}  // namespace mivo::pipeline
