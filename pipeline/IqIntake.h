#pragma once
// The worker's IQ intake: a bounded buffer the front end's thread fills (PushIQ) and the worker
// thread drains once a pass. A push that does not fit throws away what was waiting (a stream
// that falls behind is resynchronised, not queued without bound) and marks a discontinuity, so
// the Layer-1 stage starts its input afresh.
//
// Push may run on any thread and never allocates; Drain runs on the worker thread.
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/StreamHealth.h"

namespace mivo::pipeline {

class IqIntake {
 public:
  explicit IqIntake(std::size_t capacity);

  // Takes count samples unless intake is closed; counts what it takes and what it drops.
  void Push(const std::complex<float>* samples, std::int32_t count);
  // The device restarted its stream: what waits belongs to the old one.
  void NotifyStreamRestart();
  // Opens or closes the intake (a closed one ignores pushes).
  void SetAccepting(bool accepting) { accepting_.store(accepting); }
  // The input's sample rate, for the length the first overflow is logged with.
  void SetSampleRate(int rate) { sample_rate_.store(rate); }
  // Forgets what waits and the discontinuity mark (start and stop of a run).
  void Clear();
  // Forgets what waits, keeping the mark (DRM input without a Layer-1 stage).
  void Discard();
  // Moves what waits into out (replacing its content) and returns whether a discontinuity came
  // before it; clears the mark.
  bool Drain(std::vector<std::complex<float>>& out);

  std::size_t Capacity() const { return capacity_; }
  std::size_t PendingCount() const { return pending_count_.load(); }
  bool DiscontinuityPending();
  // Pending samples discarded on overflow or a stream restart.
  std::uint64_t DroppedSamples() const { return dropped_samples_.load(); }
  // Samples Push took in (the front end's delivery, counted before any drop).
  std::uint64_t PushedSamples() const { return pushed_samples_.load(); }
  // Overflows (each a dropped block) and the samples they dropped.
  const InputOverflowCounter& Overflows() const { return overflows_; }

 private:
  const std::size_t capacity_;
  std::atomic<bool> accepting_{false};
  std::mutex mutex_;
  std::vector<std::complex<float>> pending_;  // capacity_ long; the first pending_count_ count
  std::atomic<std::size_t> pending_count_{0};
  bool discontinuity_ = false;  // under mutex_
  std::atomic<std::uint64_t> dropped_samples_{0}, pushed_samples_{0};
  std::atomic<int> sample_rate_{0};
  InputOverflowCounter overflows_;
};

}  // namespace mivo::pipeline
