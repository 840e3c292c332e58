#pragma once
// What a run lost on its way: IQ input the worker had to throw away because it fell behind, and
// audio files whose writing failed. Neither may pass unseen: both are counted, the first of each
// is said in one line, and the programs report the counts.
#include <atomic>
#include <cstdint>
#include <string>

namespace mivo::pipeline {

// Input blocks thrown away when the intake overflowed. Record is cheap and called under the
// intake's lock; only the first overflow of a counter is logged (with its length), the rest are
// counted.
class InputOverflowCounter {
 public:
  void Record(std::uint64_t samples, int sampleRate);
  std::uint64_t Events() const { return events_.load(std::memory_order_relaxed); }
  std::uint64_t Samples() const { return samples_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> events_{0}, samples_{0};
};

// Process-wide: an audio file whose write failed (disk full, I/O error). The first failure of a
// file is said in one line by its writer through this; the programs exit non-zero when any
// happened.
void NoteAudioFileFailure(const std::string& path, int error);
// An audio file that could not be made: counted with the failures, said in one line.
void NoteAudioFileRefused(const std::string& path, int error);
std::uint64_t AudioFileFailures();

}  // namespace mivo::pipeline
