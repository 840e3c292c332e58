#pragma once
// Event log for rare decoder anomalies: the last 512 events in memory and, when made with a file
// (for example "flight.log" in the diagnostic folder, drm/mdi/DiagnosticFile.h), one line per event
// there. Whoever builds the receive chain makes one and hands it to the layers that record
// (DrmChainOptions::flightRecorder); there is no process-wide recorder.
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

class FlightRecorder {
 public:
  static constexpr std::size_t kRingSize = 512;

  // logFd: a file descriptor the recorder takes over, or -1 for the memory ring only.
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
