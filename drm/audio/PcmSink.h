#pragma once
// Where the audio path's decoded PCM goes. The Layer-4 audio decoder owns one sink per stream and
// hands it stereo blocks; the reception pipeline's audio outputs (sound card, WAV file, null)
// implement it. The decoder makes its sinks through a factory handed to it by whoever builds the
// chain, so the audio path never depends on the pipeline.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drm {

class PcmSink {
 public:
  using LevelCallback = void (*)(int id, float peakLeft, float peakRight, void* user);
  using PcmTap = void (*)(const float* samples, int frames, int sampleRate, void* user);
  // Interleaved stereo floats of one block.
  using StereoTap = void (*)(const float* interleaved, int frames, void* user);

  // Sink types the factory knows: null (meters and taps only), sound card, WAV file.
  enum Type : int { kNull = 0, kSoundCard = 1, kWavFile = 2 };

  virtual ~PcmSink() = default;
  virtual bool Initialize(int sampleRate, int channels, const std::string& device) = 0;
  virtual bool Write(const std::vector<double>& left, const std::vector<double>& right) = 0;
  virtual void Close() = 0;
  // Producer thread: how long the audio handed over and not yet heard lasts (queued and in the
  // device's buffer); 0 for sinks that do not play in real time.
  virtual double BufferedSeconds() const { return 0.0; }
  // Producer thread, before Write: whether the blocks written from now stand in for audio the
  // receiver lost (concealed or muted frames) or are the sound again. A stretch of them after
  // sound is a silence the listener hears, which an output that counts dropouts counts.
  virtual void SetLostAudio(bool /*lost*/) {}
  // Producer thread, before the writes of one delivery: the audio, in seconds, that the blocks
  // written next bring at once (a decoder's superframe, decoded in one go). An output that starts
  // behind a lead-in against the next delivery's lateness counts what this one brings as part of
  // the wait.
  virtual void SetDeliverySeconds(double /*seconds*/) {}
  // Producer thread, before a delivery's writes: how far the lateness of the deliveries against
  // the input time of their audio wanders beyond the producer's own processing (an xHE-AAC
  // superframe brings the access units that end in it, each held in the bit reservoir for a time
  // that moves with the units' sizes). An output that starts behind a lead-in queues that much
  // more of it, as the first delivery may be the earliest.
  virtual void SetDeliveryWanderSeconds(double /*seconds*/) {}
  // Producer thread, before a Write: the input time (s, on the input's own clock) the block's
  // first sample came from. An output played in real time holds each block to the delay it set
  // against that time: after a fault that made the input shorter or longer (samples lost, noise
  // put in) its sound still comes the same time after the input it came from. NaN: not known.
  virtual void SetInputTime(double /*seconds*/) {}
  // The producer's rate changes while the sink plays on (a sink handed to the decoder of another
  // service); producer thread, between writes. False: the sink cannot follow, a new one is needed.
  virtual bool ChangeInputRate(int sampleRate) { (void)sampleRate; return false; }
  // A sink handed to the decoder of another service: the audio it holds and has not yet given to
  // the device is dropped, and as much of the newest audio of the block (that decoder's recent
  // sound, ending where its next write begins) is played in its place, so the new service is
  // heard at once without the sink's latency changing. Producer thread; false: the sink keeps
  // what it holds.
  virtual bool PlayInstead(const std::vector<double>& left, const std::vector<double>& right) {
    (void)left;
    (void)right;
    return false;
  }

  // Playback gain the sink applies to what it plays (meters and taps see the unscaled samples):
  // volume 0..100, mute on top of it.
  virtual void SetVolume(int volume) = 0;
  virtual void SetMuted(bool muted) = 0;

  // Volume, mute, callbacks and taps may be changed from another thread while the producer writes.
  virtual void SetLevelCallback(LevelCallback fn, int id, void* user) = 0;
  virtual void SetPCMTap(PcmTap fn, int sampleRate, void* user) = 0;
  virtual void SetStereoTap(StereoTap fn, void* user) = 0;
};

// Makes a sink of one Type; null when it cannot. An empty factory makes none: a decoder given
// one decodes and counts but writes nowhere.
using PcmSinkFactory = std::function<std::unique_ptr<PcmSink>(PcmSink::Type type)>;

}  // namespace drm
