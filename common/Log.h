#pragma once
// One line per event on stderr, led by the writer's bracketed tag ("[Layer1] ...").
// Lines are written whole with a single write so threads never interleave inside a line.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

// Writes "[tag] message\n" to stderr.
void LogLine(std::string_view tag, std::string_view message);

// printf-style variant; the compiler checks the arguments against the format.
void Logf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when the environment variable is set to something other than "", "0", "false" or "off".
// Verbose diagnostics are only ever switched on this way.
bool EnvFlag(const char* name);

// Rate limiter for a repeated warning: the first `burst` events are logged, after that only
// every event whose count is a power of two, so a flood costs a few lines. The caller passes
// Count() into the line so the reader sees how often it happened.
class RepeatCounter {
 public:
  explicit RepeatCounter(std::uint64_t burst = 5) : burst_(burst) {}
  // Counts one event; returns true when this one should be logged.
  bool Tick() {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return n <= burst_ || (n & (n - 1)) == 0;
  }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  void Reset() { count_.store(0, std::memory_order_relaxed); }

 private:
  std::uint64_t burst_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace mivo
