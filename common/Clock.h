#pragma once
// Time source for periodic loops and time-outs. Production code takes a Clock& so tests can
// drive time with FakeClock instead of sleeping through real time-outs.
#include <chrono>
#include <mutex>
#include <thread>

namespace mivo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual void SleepFor(Duration d) = 0;
  // The process's steady clock.
  static Clock& System();
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

inline Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

// Manually driven clock; SleepFor advances time instead of blocking. Thread-safe.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void SleepFor(Duration d) override { Advance(d); }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
};

}  // namespace mivo
