#include "pipeline/StreamHealth.h"

#include <cstring>

#include "common/Log.h"
#include "pipeline/SoundCard.h"
#include "pipeline/ReceptionState.h"

namespace mivo::pipeline {

namespace {
std::atomic<std::uint64_t> g_fileFailures{0};
}  // namespace

void InputOverflowCounter::Record(std::uint64_t samples, int sampleRate) {
  if (samples == 0) return;
  samples_.fetch_add(samples, std::memory_order_relaxed);
  if (events_.fetch_add(1, std::memory_order_relaxed) == 0)
    mivo::Warnf("ReceiverWorker", "IQ input overflow: %llu samples (%.2f s) dropped; later drops are only counted",
                static_cast<unsigned long long>(samples),
                sampleRate > 0 ? static_cast<double>(samples) / sampleRate : 0.0);
}

void NoteAudioFileFailure(const std::string& path, int error) {
  g_fileFailures.fetch_add(1, std::memory_order_relaxed);
  mivo::Errorf("audio file %s: write failed (%s); writing stopped, the file is closed with what was written\n",
               path.c_str(), error != 0 ? std::strerror(error) : "I/O error");
}

void NoteAudioFileRefused(const std::string& path, int error) {
  g_fileFailures.fetch_add(1, std::memory_order_relaxed);
  mivo::Errorf("audio file %s: cannot be written (%s); no audio goes to it\n", path.c_str(),
               error != 0 ? std::strerror(error) : "I/O error");
}

std::uint64_t AudioFileFailures() { return g_fileFailures.load(std::memory_order_relaxed); }

void RunLosses::StartRun(const InputOverflowCounter& input, const SoundCard* card) {
  base_.overflows = input.Events();
  base_.droppedSamples = input.Samples();
  base_.underruns = card ? card->Underruns() : 0;
  base_.dropouts = card ? card->Dropouts() : 0;
  base_.dropoutSeconds = card ? card->DropoutSeconds() : 0.0;
  base_.concealedSeconds = card ? card->ConcealedSeconds() : 0.0;
}

void RunLosses::Publish(ReceptionState& state, const InputOverflowCounter& input, const SoundCard* card,
                        std::int32_t rate) const {
  state.losses.inputOverflows.store(input.Events() - base_.overflows, std::memory_order_relaxed);
  // Layer 1's own count starts with the run (StatusPublisher::StartRun).
  const std::uint64_t dropped = input.Samples() - base_.droppedSamples + state.losses.layer1DroppedSamples.load();
  state.losses.inputDroppedSeconds.store(rate > 0 ? static_cast<double>(dropped) / rate : 0.0,
                                         std::memory_order_relaxed);
  state.losses.audioUnderruns.store(card ? card->Underruns() - base_.underruns : 0, std::memory_order_relaxed);
  state.losses.audioDropouts.store(card ? card->Dropouts() - base_.dropouts : 0, std::memory_order_relaxed);
  state.losses.audioDropoutSeconds.store(card ? card->DropoutSeconds() - base_.dropoutSeconds : 0.0,
                                  std::memory_order_relaxed);
  state.losses.audioConcealedSeconds.store(card ? card->ConcealedSeconds() - base_.concealedSeconds : 0.0,
                                    std::memory_order_relaxed);
  state.losses.audioFileFailures.store(AudioFileFailures() - base_.fileFailures, std::memory_order_relaxed);
}

}  // namespace mivo::pipeline
