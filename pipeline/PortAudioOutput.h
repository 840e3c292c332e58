#pragma once
// The sound-card output. A producer thread hands it stereo blocks; a lock-free single-producer,
// single-consumer ring of at least one second decouples it from the device's pull callback. The
// stream is opened by Initialize and started once the first block (after a lead-in of silence) is
// queued.
//
// The stream itself sits behind a small seam (AudioStream.h): PortAudio in the receiver
// (PortAudioHost.h), or in tests a stream whose callback a thread or the test calls on a clock,
// so the real ring and callback run without a sound card.
//
// The output is the ring and the device glue; its timing and its counts are parts of their own,
// each testable without it: the playback delay it keeps and the input's timeline it follows
// (PlaybackDelay.h), the device's clock watched against the wall clock from the callback
// (DeviceClockWatch.h), and what the listener missed, counted on the card (DropoutAccount.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioStream.h"
#include "pipeline/PortAudioHost.h"
#include "pipeline/SoundCard.h"

struct SRC_STATE_tag;  // libsamplerate

namespace mivo::pipeline {

class PortAudioOutput final : public AudioOutput {
 public:
  // A started stream that takes nothing for this long is taken as gone. A sound server's own
  // recovery from an underrun can hold the stream for 2 s (see kMinLatencyS): that is a gap,
  // counted, not a lost device, and a device that is gone stops the stream anyway.
  static constexpr int kDrainLimitMs = 5000;
  // The least device latency asked for, by latency class (low, middle, high). The host's own
  // low defaults (around 20 ms through a sound server) leave no room for a callback delayed by a
  // busy machine, and every such delay is a gap, through a sound server's ALSA plugin one of up
  // to 2 s: the plugin reports the server's underrun, PortAudio recovers by preparing the device
  // anew, the plugin makes a new server stream, and a null sink, left without streams for that
  // moment, mixes a block at its 2 s idle latency that the new stream then waits behind. On a
  // machine loaded beyond its cores the callbacks came 100 to 300 ms late. A receiver does not need low latency: volume and mute act this much later,
  // and the lead-in grows by the device buffer, which the start fills from the ring.
  static constexpr double kMinLatencyS[3] = {0.1, 0.25, 0.5};
  // The least rate the stream opens at. A service switch hands the open output to the new
  // service's decoder, which converts up to the stream's rate but never down (that would cut its
  // band); a stream opened at a 12 kHz service's rate had to close and reopen for a 24 kHz one
  // (over a second of silence). No broadcast audio here runs faster, and it is what sound servers
  // mix at.
  static constexpr int kLeastStreamRate = 48000;
  // At Close, a stream that stops taking from the ring for this long beyond its device buffer
  // (its callbacks come that far apart) is not waited for.
  static constexpr int kPlayOutStallMs = 100;

  struct Stats {
    // underruns: callbacks that found the ring short; hostUnderflows: callbacks the host flagged
    // (the device ran dry before the callback came).
    std::uint64_t writes = 0, samplesIn = 0, queued = 0, callbacks = 0, samplesOut = 0, underruns = 0, residual = 0;
    std::uint64_t hostUnderflows = 0;
    int sampleRate = 0, deviceRate = 0, channels = 0;
    bool active = false, started = false;
  };

  // card: where the output plays (not null in the programs); null: no sound card, Initialize
  // fails as on a machine without an output device.
  explicit PortAudioOutput(std::shared_ptr<SoundCard> card, mivo::Clock& clock = mivo::Clock::System());
  ~PortAudioOutput() override;

  bool Initialize(int sampleRate, int channels, const std::string& device) override;
  bool Write(const std::vector<double>& left, const std::vector<double>& right) override;
  // Any thread: a Write waiting for ring space returns first, then the stream closes. Without a
  // Write in progress what the ring holds is played out first (bounded by the ring's length).
  void Close() override;
  int GetType() const override { return kSoundCard; }
  double BufferedSeconds() const override;
  // The stream plays on at its rate (kLeastStreamRate or more); a producer at a lower or equal
  // rate is converted to it. A higher one is refused: it would lose its band.
  bool ChangeInputRate(int sampleRate) override;
  // Queues the block's newest audio, as long as what the ring holds, and has the callback skip
  // what it held: the new producer is heard after the device's own buffer, at the same latency.
  bool PlayInstead(const std::vector<double>& left, const std::vector<double>& right) override;
  void SetDeliverySeconds(double seconds) override;
  // Taken into the lead-in of the next start, at most PlaybackDelay::kDeliveryWanderLimitS.
  void SetDeliveryWanderSeconds(double seconds) override;
  void SetInputTime(double seconds) override;
  void SetVolume(int volume) override;
  int GetVolume() const override;
  void SetMuted(bool muted) override;
  bool IsMuted() const override;

  Stats GetStats() const;
  // The device index the last Initialize parsed from its device text (-1: chosen by the host).
  int DeviceIndex() const;
  int LatencyMode() const;

  // The stream's pull (PortAudio's thread): copies from the ring, never locks or allocates.
  static int StreamCallback(float* out, unsigned long frames, unsigned flags, void* user);

 private:
  struct StreamState;
  // Converts the block to the ring's channel count and the device rate into converted_.
  std::size_t Convert(const std::vector<double>& left, const std::vector<double>& right, std::size_t n);
  // Queues count floats; false when the output got disabled or closed meanwhile.
  bool Queue(const float* data, std::size_t count);
  // Queues the lead-in's silence; the floats queued.
  std::size_t QueueLeadIn();
  // Queues up to `floats` of silence (at most half the ring, whole frames); the floats queued.
  std::size_t QueueSilence(std::size_t floats);
  // A timed block that lies `frames` after where the ring would play it (from `from` on the
  // listener's time): the blocks held back as late, then silence, fill that room before it. False
  // when the output got disabled or closed meanwhile.
  bool QueueBefore(std::int64_t from, std::size_t frames, const std::vector<float>& heldLate, bool heldLateLost);
  // Where a block queued now starts on the listener's time.
  static std::int64_t QueuedFrom(const StreamState& s);
  void Disable(const char* why);
  // Waits while the started stream takes what the ring holds; gives up when it stops taking.
  void PlayOut();

  std::shared_ptr<SoundCard> card_;
  mivo::Clock& clock_;
  std::unique_ptr<StreamState> s_;
};

}  // namespace mivo::pipeline
