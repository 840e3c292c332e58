#include "pipeline/TxStopTracker.h"

#include <algorithm>

namespace mivo::pipeline {

namespace {

constexpr std::size_t kTextHistory = 64;

}  // namespace

bool AddTextToHistory(std::vector<std::string>& history, const std::string& text) {
  if (text.empty() || std::find(history.begin(), history.end(), text) != history.end()) return false;
  history.push_back(text);
  if (history.size() > kTextHistory) history.erase(history.begin());
  return true;
}

// ---- transmission stop ---------------------------------------------------------------------

const char* TxStopTracker::Name(std::int32_t state) {
  switch (state) {
    case kAnnounced:
      return "announced";
    case kEnded:
      return "ended";
    default:
      return "none";
  }
}

void TxStopTracker::Reset() {
  state = kNone;
  deadlineMs = 0;
  endedAtMs = 0;
  acknowledgedBlockMs = latestBlockMs;
}

std::int32_t TxStopTracker::Step(const TxStopInputs& in, std::int64_t nowMs) {
  const std::int32_t old = state;
  switch (old) {
    case kNone:
      if (in.blocks >= 2 && in.pending && acknowledgedBlockMs < in.lastBlockMs && nowMs - in.lastBlockMs < 30000) {
        state = kAnnounced;
        deadlineMs = in.flipMs;
      }
      break;
    case kAnnounced:
      if (in.blocks == 0) {
        state = kNone;
        break;
      }
      if (in.flipMs > 0) deadlineMs = in.flipMs;
      if (deadlineMs < 1) {
        if (in.lastBlockMs >= 0 && nowMs - in.lastBlockMs >= 30000) state = kNone;
      } else if (nowMs >= deadlineMs + 2000) {
        // FAC frames that kept coming after the deadline: the transmission goes on.
        if (deadlineMs + 500 < in.thirdLastFacMs) {
          state = kNone;
        } else {
          endedAtMs = nowMs;
          state = kEnded;
        }
      }
      break;
    case kEnded:
      if (endedAtMs < in.thirdLastFacMs) state = kNone;
      break;
    default:
      state = kNone;
      break;
  }
  latestBlockMs = std::max(latestBlockMs, in.lastBlockMs);
  if (state == kNone) {
    deadlineMs = 0;
    // The same announcement cannot start a second cycle.
    if (old != kNone) acknowledgedBlockMs = latestBlockMs;
  }
  return old;
}

std::string EmergencyIndexLine(const std::string& ebmId, const std::string& typeCode, std::int32_t level,
                               const std::string& startText, const std::string& endText) {
  return ebmId.substr(0, 12) + "  " + typeCode + "  L" + std::to_string(level) + "  " + startText + " ~ " + endText;
}

}  // namespace mivo::pipeline
