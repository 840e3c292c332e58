#pragma once
// Process-wide event log for rare decoder anomalies: the last 512 events in memory and,
// when file output is on, one line per event in "flight.log" in the diagnostic folder
// (drm/DiagnosticFile.h). File output is off unless EnableFile() is called before the first
// Instance() call, so tests and normal runs never create the file.
//
// Any thread may record; the ring is guarded by a short lock (events are rare), so Snapshot()
// from another thread never sees a half-written entry.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace drm {

struct FlightEvent {
  std::uint64_t timeUs = 0;  // since the recorder was constructed
  std::uint32_t thread = 0;  // kernel thread id of the recorder
  char tag[12] = {};         // at most 11 characters
  char message[100] = {};    // at most 99 characters
};

// "[%3llu.%06llu T%05u %-5s] %s\n": seconds and microseconds, thread, tag, message.
std::string FormatFlightLine(const FlightEvent& e);

// Process-wide switch of the periodic Layer-1 state lines and their state log file: on until the
// program's start-up turns it off for the whole run.
void SetLayer1StateLogEnabled(bool on);
bool Layer1StateLogEnabled();

class FlightRecorder {
 public:
  static constexpr std::size_t kRingSize = 512;

  // The process-wide instance, constructed on first use.
  static FlightRecorder& Instance();
  // Process-wide file-output flag, read when Instance() first constructs the recorder.
  static void DisableFile();
  static void EnableFile();

  // A recorder of its own (tools, tests): logFd is a file descriptor it takes over, or -1.
  explicit FlightRecorder(int logFd = -1);
  ~FlightRecorder();
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  void Record(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes the closing line when a file is open, then closes it.
  void Stop();

  std::uint64_t EventCount() const;
  // The kept events, oldest first.
  std::vector<FlightEvent> Snapshot() const;
  bool FileOpen() const;

 private:
  void WriteLine(const std::string& line);

  std::vector<FlightEvent> ring_;
  std::uint64_t count_ = 0;
  mutable std::mutex ring_mutex_;
  int log_fd_ = -1;
  mutable std::mutex file_mutex_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace drm
