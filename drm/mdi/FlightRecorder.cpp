/*
 * Keeps recent events in a ring and mirrors them to an optional log file. Record stamps and
 * formats an event on the calling thread, stores it under ring_mutex_, then writes its line under
 * file_mutex_. The two locks are never held together, so a slow file write does not block
 * Snapshot. Stop ends the file output only; the ring goes on recording.
 */
#include "drm/mdi/FlightRecorder.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace drm {

namespace {

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace

std::string FormatFlightLine(const FlightEvent& e) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "[%3llu.%06llu T%05u %-5s] %s\n",
                              static_cast<unsigned long long>(e.timeUs / 1000000),
                              static_cast<unsigned long long>(e.timeUs % 1000000), e.thread, e.tag,
                              e.message);
  // snprintf returns the length it wanted, which may exceed the buffer, hence the clamp to 159.
  // With full tag and message the line needs at most 148 characters.
  return std::string(line, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1) : 0);
}

FlightRecorder::FlightRecorder(int logFd)
    : ring_(kRingSize), log_fd_(logFd), start_(std::chrono::steady_clock::now()) {
  WriteLine("=== Flight Recorder started ===\n");
}

FlightRecorder::~FlightRecorder() { Stop(); }

void FlightRecorder::WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (log_fd_ < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take only part of the line, so the rest is sent again; on an error the remainder
  // is dropped.
  while (left > 0) {
    const ssize_t w = ::write(log_fd_, p, left);
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void FlightRecorder::Record(const char* tag, const char* format, ...) {
  FlightEvent e;
  e.timeUs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start_)
                                            .count());
  e.thread = ThreadId();
  std::snprintf(e.tag, sizeof e.tag, "%s", tag != nullptr ? tag : "");
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(e.message, sizeof e.message, format, ap);  // cuts at 99 characters
  va_end(ap);
  {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    // Event 512 (counting from 0) lands in slot 0 again and replaces the oldest one.
    ring_[count_ % kRingSize] = e;
    ++count_;
  }
  // Checking first saves the formatting when there is no file. Stop may still come in between, so
  // WriteLine tests the descriptor again under the lock. Lines from different threads can reach
  // the file in another order than the ring.
  if (FileOpen()) WriteLine(FormatFlightLine(e));
}

void FlightRecorder::Stop() {
  // Read before file_mutex_ is taken, so that this lock never waits on the ring's.
  const std::uint64_t n = EventCount();
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (log_fd_ < 0) return;
  char line[96];
  const int k = std::snprintf(line, sizeof line, "=== Flight Recorder stopped (%llu events) ===\n",
                              static_cast<unsigned long long>(n));
  if (k > 0) {
    const ssize_t ignored = ::write(log_fd_, line, static_cast<std::size_t>(k));
    (void)ignored;
  }
  ::close(log_fd_);
  // Marks the file as gone, so a second Stop, such as the destructor's, does nothing.
  log_fd_ = -1;
}

std::uint64_t FlightRecorder::EventCount() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  return count_;
}

std::vector<FlightEvent> FlightRecorder::Snapshot() const {
  std::lock_guard<std::mutex> lock(ring_mutex_);
  const std::uint64_t kept = std::min<std::uint64_t>(count_, kRingSize);
  std::vector<FlightEvent> out;
  out.reserve(kept);
  // With 600 events recorded, 512 are kept: i runs from 88 to 599, reading slots 88 to 511 and
  // then 0 to 87.
  for (std::uint64_t i = count_ - kept; i < count_; ++i) out.push_back(ring_[i % kRingSize]);
  return out;
}

bool FlightRecorder::FileOpen() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return log_fd_ >= 0;
}

}  // namespace drm
