#include "pipeline/IqIntake.h"

#include <cstring>

namespace mivo::pipeline {

IqIntake::IqIntake(std::size_t capacity) : capacity_(capacity), pending_(capacity) {}

void IqIntake::Push(const std::complex<float>* samples, std::int32_t count) {
  if (samples == nullptr || count <= 0 || !accepting_.load()) return;
  pushed_samples_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = capacity_;
  std::size_t c = pending_count_.load();
  auto k = static_cast<std::size_t>(count);
  if (n - c < k) {
    dropped_samples_.fetch_add(c + (k > n ? k - n : 0), std::memory_order_relaxed);
    overflows_.Record(c + (k > n ? k - n : 0), sample_rate_.load());
    c = 0;
    discontinuity_ = true;
    if (k > n) {
      samples += k - n;
      k = n;
    }
  }
  std::memcpy(pending_.data() + c, samples, k * sizeof(std::complex<float>));
  pending_count_.store(c + k);
}

void IqIntake::NotifyStreamRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_samples_.fetch_add(pending_count_.load(), std::memory_order_relaxed);
  pending_count_.store(0);
  discontinuity_ = true;
}

void IqIntake::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_count_.store(0);
  discontinuity_ = false;
}

void IqIntake::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_count_.store(0);
}

bool IqIntake::Drain(std::vector<std::complex<float>>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = pending_count_.load();
  out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_count_.store(0);
  const bool discontinuity = discontinuity_;
  discontinuity_ = false;
  return discontinuity;
}

bool IqIntake::DiscontinuityPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return discontinuity_;
}

}  // namespace mivo::pipeline
