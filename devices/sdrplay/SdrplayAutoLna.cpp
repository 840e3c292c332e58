/*
 * Decides from overload reports and elapsed quiet time whether the LNA state moves by one. It
 * calls no hardware: the caller applies the returned state and passes it in again as `s` next
 * time.
 */
#include "devices/sdrplay/SdrplayAutoLna.h"

#include <algorithm>

namespace mivo {

void SdrplayAutoLna::Reset() {
  lastUp_.reset();
  lastOverload_.reset();
  lastDown_.reset();
  quietStart_.reset();
  quiet_ = false;
  raisedTo_ = floor_ = -1;
}

std::int32_t SdrplayAutoLna::Pass(Clock::TimePoint now, bool overloadEvent, std::int32_t s, std::int32_t n,
                                  std::int32_t g, bool overloaded) {
  auto since = [&](const std::optional<Clock::TimePoint>& t, Clock::Duration d) { return !t || now - *t >= d; };
  if (overloadEvent) {
    lastOverload_ = now;
    quiet_ = false;
    if (s + 1 < n && since(lastUp_, kStepUpEvery)) {
      raisedTo_ = s + 1;
      lastUp_ = now;
      // An overload soon after coming back down: that state is not to be left again.
      if (lastDown_ && now - *lastDown_ < kFloorWindow) floor_ = std::max(floor_, s + 1);
      return s + 1;
    }
    return -1;
  }
  if (s <= 0 || g < 0 || overloaded || g > kIfGainReductionLimitDb) {
    quiet_ = false;
    return -1;
  }
  if (!quiet_) {
    quiet_ = true;
    quietStart_ = now;
    return -1;
  }
  // Within 60 s of an overload that raised the state to 4, state 4 may not fall to 3.
  const bool held = !since(lastOverload_, kOverloadHold) && s - 1 < raisedTo_;
  if (!held && s - 1 >= floor_ && since(quietStart_, kQuietPeriod)) {
    // Restarting the quiet period makes a further step down wait another 20 s.
    quietStart_ = now;
    lastDown_ = now;
    return s - 1;
  }
  return -1;
}

}  // namespace mivo
