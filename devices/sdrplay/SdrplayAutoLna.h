#pragma once
// Automatic LNA control of an RSP: backs off one LNA state at once on an overload (at most one
// step a second), comes back one state per 20 quiet seconds while the API's own IF AGC reduces
// by no more than 25 dB, does not return below the state an overload forced within 60 s of it,
// and keeps a floor when an overload follows a step down within 20 s. Times are "never" until
// set, so the first step up is never delayed, whatever the clock's origin.
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/Clock.h"

namespace mivo {

class SdrplayAutoLna {
 public:
  static constexpr auto kStepUpEvery = std::chrono::seconds(1);
  static constexpr auto kQuietPeriod = std::chrono::seconds(20);
  static constexpr auto kFloorWindow = std::chrono::seconds(20);
  static constexpr auto kOverloadHold = std::chrono::seconds(60);
  static constexpr std::int32_t kIfGainReductionLimitDb = 25;

  // Forgets raised-to, floor, times and the quiet period.
  void Reset();
  // One pass at `now` with the applied LNA `state` of `steps` states; `overloadEvent` is a new
  // overload since the last pass, `ifGrDb` the IF gain reduction last reported (-1 none) and
  // `overloaded` whether the API says the overload persists. Returns the state to set, or -1.
  std::int32_t Pass(Clock::TimePoint now, bool overloadEvent, std::int32_t state, std::int32_t steps,
                    std::int32_t ifGrDb, bool overloaded);

  std::int32_t RaisedTo() const { return raisedTo_; }
  std::int32_t Floor() const { return floor_; }

 private:
  std::optional<Clock::TimePoint> lastUp_, lastOverload_, lastDown_, quietStart_;
  bool quiet_ = false;
  std::int32_t raisedTo_ = -1, floor_ = -1;
};

}  // namespace mivo
