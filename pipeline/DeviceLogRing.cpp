#include "pipeline/DeviceLogRing.h"

#include <cstdio>

#include "common/Log.h"

namespace mivo::pipeline {

void DeviceLogRing::Push(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ >= kLines) {
    ++lost_;
    ++lost_total_;
    return;
  }
  auto& line = lines_[static_cast<std::size_t>((start_ + count_) % kLines)];
  std::snprintf(line.data(), line.size(), "%s", text);
  ++count_;
  pending_.store(true);
}

std::uint64_t DeviceLogRing::LinesLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_total_;
}

void DeviceLogRing::Flush() {
  if (!pending_.load()) return;
  std::array<std::array<char, kLineLength>, kLines> lines;
  int n;
  std::uint64_t lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = count_;
    for (int i = 0; i < n; ++i)
      lines[static_cast<std::size_t>(i)] = lines_[static_cast<std::size_t>((start_ + i) % kLines)];
    start_ = (start_ + n) % kLines;
    count_ = 0;
    lost = lost_;
    lost_ = 0;
    pending_.store(false);
  }
  // Logged outside the lock: a driver thread pushing meanwhile never waits on the log's file.
  for (int i = 0; i < n; ++i) LogTaggedLine(lines[static_cast<std::size_t>(i)].data());
  if (lost > 0) Logf("RP2040", "device log queue full, %u lines lost", static_cast<unsigned>(lost));
}

}  // namespace mivo::pipeline
