#include "pipeline/StreamHealth.h"

#include <cstring>

#include "common/Log.h"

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

}  // namespace mivo::pipeline
