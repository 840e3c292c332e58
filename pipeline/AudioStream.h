#pragma once
// The seam between a sound output and the device it plays on: a host opens a stream that pulls
// its sound through a callback. PortAudio in the receiver (PortAudioHost), or in tests a stream
// whose callback a thread or the test calls on a clock, so an output runs without a sound card.
#include <memory>
#include <string>

namespace mivo::pipeline {

// Flags a host hands its pull: the device ran out of samples since the last call (the host's
// own underflow, e.g. a callback that came too late), whatever the ring held.
inline constexpr unsigned kHostUnderflow = 1;

// Fills frames x channels interleaved floats; returns 0 to go on, 1 when the stream is complete.
using AudioPull = int (*)(float* out, unsigned long frames, unsigned flags, void* user);

// One open output stream.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // False with the reason in error.
  virtual bool Start(std::string& error) = 0;
  // The started stream still calls its callback.
  virtual bool IsActive() = 0;
  // The device buffer the stream has (0 when unknown): it is filled from the ring at the start.
  virtual double LatencySeconds() const { return 0.0; }
  // Stops at once and releases the device; the callback is not called afterwards. Errors are
  // printed by the stream.
  virtual void Close() = 0;
};

struct AudioStreamRequest {
  int deviceIndex = -1;    // -1: chosen by the host
  std::string deviceName;  // with index -1, the device of this name when there is one
  int latencyMode = 1;   // 0 low, 1 middle, 2 high
  int channels = 2;
  int sampleRate = 48000;
};

// Opens output streams. Open prints its own failure line and returns null; *openedRate is the
// rate the stream runs at: the request's, or the device's own when the device refuses it.
class AudioStreamHost {
 public:
  virtual ~AudioStreamHost() = default;
  virtual std::unique_ptr<AudioStream> Open(const AudioStreamRequest& request, AudioPull pull, void* user,
                                            int* openedRate) = 0;
};

}  // namespace mivo::pipeline
