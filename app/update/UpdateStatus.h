#pragma once
// What the update checker reports: a plain record of its own, so that the page reads it without
// depending on the checker.
#include <cstdint>
#include <string>

namespace mivo::update {

struct UpdateStatus {
  bool configured = false;
  std::string reason;
  std::string channel = "stable";
  bool automaticCheck = true;
  std::string status = "idle";  // "idle", "checking", "latest", "found", "error", "cancelled"
  std::int64_t lastCheck = -1;  // Unix seconds; -1 never
};

}  // namespace mivo::update
