#pragma once
// What a run lost on its way: IQ input the worker had to throw away because it fell behind, and
// audio files whose writing failed. Neither may pass unseen: both are counted, the first of each
// is said in one line, and the programs report the counts.
#include <atomic>
#include <cstdint>
#include <string>

namespace mivo::pipeline {

class SoundCard;
struct ReceptionState;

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

// What one run lost, counted from its start into the state (ReceptionState::inputOverflows,
// audioUnderruns ...): the intake's overflows and the samples they dropped, the sound card's
// underruns, dropouts and concealed time, and the audio files' failures since the end of the
// last run (or the making), as a path set up before a start opens its file then.
class RunLosses {
 public:
  RunLosses() { base_.fileFailures = AudioFileFailures(); }
  // The input's and the sound card's counters as they stand now are the run's zero.
  void StartRun(const InputOverflowCounter& input, const SoundCard* card);
  // After the last publication of a run: the audio files count from here.
  void EndRun() { base_.fileFailures = AudioFileFailures(); }
  // The losses since the start into the state; `rate` turns dropped samples into seconds, with
  // the front layer's own drops (ReceptionState::layer1DroppedSamples) added.
  void Publish(ReceptionState& state, const InputOverflowCounter& input, const SoundCard* card,
               std::int32_t rate) const;

 private:
  struct Base {
    std::uint64_t overflows = 0, droppedSamples = 0, underruns = 0, fileFailures = 0, dropouts = 0;
    double dropoutSeconds = 0.0, concealedSeconds = 0.0;
  };
  Base base_;
};

}  // namespace mivo::pipeline
