#pragma once
// Lines a front end's driver reports from its own threads (the tuner's firmware log), held in a
// fixed ring until the worker thread writes them to the log: a driver thread never waits on the
// log's file, and a flood of lines loses the newest ones, counted, instead of growing memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace mivo::pipeline {

class DeviceLogRing {
 public:
  static constexpr int kLines = 64;
  static constexpr std::size_t kLineLength = 256;

  // Any thread; a line longer than kLineLength - 1 is cut.
  void Push(const char* text);
  // Writes the waiting lines to the log and reports lines lost since the last flush (the
  // worker thread, or the stopping one).
  void Flush();
  // Lines lost over the ring's life.
  std::uint64_t LinesLost() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::array<char, kLineLength>, kLines> lines_{};
  int start_ = 0, count_ = 0;
  std::uint64_t lost_ = 0, lost_total_ = 0;
  std::atomic<bool> pending_{false};
};

}  // namespace mivo::pipeline
