#pragma once
// The sound-card output. A producer thread hands it stereo blocks; a lock-free single-producer,
// single-consumer ring of at least one second decouples it from the device's pull callback. The
// stream is opened by Initialize and started once the first block (after a lead-in of silence) is
// queued.
//
// The stream itself sits behind a small seam (AudioStream.h): PortAudio in the receiver
// (PortAudioHost.h), or in tests a stream whose callback a thread or the test calls on a clock,
// so the real ring and callback run without a sound card.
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
  // Silence queued before the first block and after the ring ran dry, by latency class: a block
  // that arrives a little later than the first one would otherwise find the ring empty. DRM (the
  // high class) hands over a superframe (400 ms) at once, and the first one after a lock is
  // often partial (one 40 ms frame to nine): its lead-in covers a whole superframe beside the
  // jitter, or the next one, 400 ms on and a little late, finds the ring dry (a 0.7 s gap just
  // after the first sound, on a busy machine). Raised to the largest lateness measured, and the
  // device buffer added (the stream fills it from the ring as it starts). The delivery the block
  // opens (SetDeliverySeconds) is queued right behind it: it covers as much of that wait, down to
  // kLeadInFloorMs. Kuwait's first superframe after the lock came whole (ten 40 ms frames within
  // 4 ms), the next ones 290 to 495 ms apart, and the sound server's ALSA plugin took the ring in
  // pulls of about 125 ms, so the next superframe must come within the floor plus 375 ms of the
  // first: with 150 ms of lead-in behind a whole superframe the ring ran short in 3 of 13 starts
  // at load 4 to 5, with 250 ms in none of 30 at load 5 to 7 (and none with 350 or 550). Every
  // 100 ms of it is heard as 100 ms later sound at each start.
  // A producer whose deliveries wander against the input's time (SetDeliveryWanderSeconds) has
  // that much more of it: the first delivery may have come at its earliest.
  static constexpr int kLeadInMs[3] = {150, 150, 550};
  static constexpr int kLeadInFloorMs[3] = {150, 150, 250};
  static constexpr double kDeliveryWanderLimitS = 2.0;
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
  // A block whose input time (SetInputTime) puts it further than this from where the ring would
  // play it is moved there (silence put in before it, or its late start left out); closer,
  // kTimelineFollow of the difference is taken up a block, the block made that many frames shorter
  // or longer (the input's and the device's clocks drift apart, the frames' timing wanders by a
  // sample or a few) while the delay holds. Further than kTimelineRestartS
  // it is another timeline, held from there. The input times a decoder hands over say where its
  // sound lies in the input from the first block after a fault on (the receiver dates each frame
  // by where its symbols were found, not by when it finished them): the block that moved is where
  // it belongs, and what follows it is followed as any block is. Only that wander is followed:
  // after the ring ran dry (the listener heard the silence) the blocks' lateness is left out of
  // their sound however small, so an underrun never stays in the delay.
  static constexpr double kTimelineToleranceS = 0.02;
  static constexpr double kTimelineFollow = 0.05;
  // Within the tolerance the delay holds: a block is made at most this part of its length shorter
  // or longer (frames left out or played twice) to take up the drift (2500 ppm, a sound card
  // far off; a recording's clock was 12 ppm off).
  static constexpr double kTimelineCorrectMax = 0.0025;
  static constexpr double kTimelineRestartS = 5.0;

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
  // Taken into the lead-in of the next start, at most kDeliveryWanderLimitS.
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
