#pragma once
// One line per event, led by the writer's bracketed tag ("[Layer1] ...").
// Lines are written whole with a single write so threads never interleave inside a line. What a
// line holds beyond its breaks and tabs is shown as PrintableText (common/Utf8.h) shows it: a file
// name or a label with an escape sequence or a direction override in it cannot drive the terminal.
//
// Two kinds of line: diagnostics (LogLine, Logf), which go nowhere until the program asks for them
// (SetDiagnosticFd: stderr for --verbose, a file for --log or the desktop program's own log), and
// warnings and errors (WarnLine, Warnf), which always reach stderr, and the diagnostic file too
// when there is one. A program run as it normally is prints warnings and errors only.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

// Writes the diagnostic line "[tag] message\n".
void LogLine(std::string_view tag, std::string_view message);

// printf-style variant; the compiler checks the arguments against the format.
void Logf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes a diagnostic line that leads with its own "[tag]" (text handed over by a device driver);
// a line without one is tagged "device".
void LogTaggedLine(std::string_view line);

// Writes "[tag] message\n" as a warning or error.
void WarnLine(std::string_view tag, std::string_view message);
void Warnf(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A program's own message to its user (a bad argument, a window that does not open), written as
// the format gives it, without a tag: it always reaches stderr, and the diagnostic file too.
void Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A progress or status text for the person at the terminal, written as given to stderr only
// (never to the diagnostic file); callers show it only on a terminal or when asked for.
void TerminalText(std::string_view text);

// Where diagnostic lines go: a descriptor the caller keeps open, or -1 for nowhere (the default).
// Set it before the threads that log start.
void SetDiagnosticFd(int fd);

// Diagnostics to the file at `path`, emptied first and kept open for the rest of the process.
// False, with errno set, when it cannot be opened; the destination is then unchanged.
bool SetDiagnosticFile(const std::string& path);

// The command-line programs' --verbose and --log FILE: the file when one is given, else stderr when
// verbose, else nowhere. A file that cannot be opened is reported under `program`; false then.
bool SetUpDiagnostics(const char* program, bool verbose, const std::string& logPath);

// The errno of the first write to the file of SetDiagnosticFile that failed (a full disk); 0 while
// every write landed. A program that took --log FILE reports it as a failed output at its end.
int DiagnosticFileError();

// While on, a line for stderr first clears the terminal line, so a progress line the program
// keeps overwriting there does not run into it.
void SetClearLineOnStderr(bool on);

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
