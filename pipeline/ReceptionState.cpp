#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

void SignalHistory::Append(const std::array<float, kSeries>& values, bool levelValid, std::int64_t nowTicks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!series_[0]) {
    for (auto& s : series_) {
      s.reset(static_cast<float*>(std::calloc(kLength, sizeof(float))));
      if (!s) return;  // no memory: the history stays empty
    }
  }
  if (fill_ == 0) startTicks_ = nowTicks;
  for (int k = 0; k < kSeries; ++k) series_[static_cast<std::size_t>(k)][write_] = values[static_cast<std::size_t>(k)];
  levelValid_ = levelValid;
  write_ = (write_ + 1) % kLength;
  if (fill_ < kLength) ++fill_;
}

void SignalHistory::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Freeing gives the pages back; the next Append maps fresh zero pages.
  for (auto& s : series_) s.reset();
  write_ = fill_ = 0;
  startTicks_ = 0;
  levelValid_ = false;
}

std::size_t SignalHistory::Fill() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fill_;
}

std::size_t SignalHistory::WriteIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_;
}

std::int64_t SignalHistory::StartTicks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startTicks_;
}

bool SignalHistory::LevelValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return levelValid_;
}

float SignalHistory::At(int series, std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (series < 0 || series >= kSeries || index >= kLength || !series_[0]) return 0.0f;
  return series_[static_cast<std::size_t>(series)][index];
}

}  // namespace mivo::pipeline
