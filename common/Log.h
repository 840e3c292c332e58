#pragma once
// One line per event, led by the writer's bracketed tag ("[Layer1] ...").
// Lines are written whole with a single write so threads never interleave inside a line.
//
// Two kinds of line: diagnostics (LogLine, Logf), which go to stderr unless the program sends them
// to a file or switches them off (SetDiagnosticFd), and warnings and errors (WarnLine, Warnf),
// which always reach stderr, and the diagnostic file too when there is one.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

// Writes the diagnostic line "[tag] message\n".
void LogLine(std::string_view tag, std::string_view message);

// printf-style variant; the compiler checks the arguments against the format.
void Logf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes "[tag] message\n" as a warning or error.
void WarnLine(std::string_view tag, std::string_view message);
void Warnf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Where diagnostic lines go: a descriptor the caller keeps open (stderr by default), or -1 for
// nowhere. Set it before the threads that log start.
void SetDiagnosticFd(int fd);

// While on, a line for stderr first clears the terminal line, so a progress line the program
// keeps overwriting there does not run into it.
void SetClearLineOnStderr(bool on);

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
