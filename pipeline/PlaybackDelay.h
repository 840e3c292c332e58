#pragma once
// The playback delay a sound-card output keeps, producer side: the lead-in its start queues
// against the jitter of the blocks' arrivals, the delay that start set (from a block's due
// arrival to its first sound), the silence after the ring ran dry that puts the sound back at
// that delay, and the input's timeline followed (SetInputTime): a block that lies off where the
// listener's time would play it is moved there, and the two clocks' drift is taken up a few
// frames a block while the delay holds. The ring itself is the output's: this part says how many
// frames of silence go before a block, how many of its start are left out, and how many frames
// shorter or longer it is made.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace mivo::pipeline {

class SoundCard;

class PlaybackDelay {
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

  // Where a timed block goes on the listener's time (Place).
  struct Placement {
    enum Kind { kRestart, kEarly, kLate, kWithin };
    Kind kind = kWithin;
    std::size_t silence = 0;  // kEarly: frames of silence (or of blocks held back as late) before it
    std::size_t late = 0;     // kLate: frames of its start left out
    int correction = 0;       // kWithin: frames it is made shorter (positive) or longer by
    double residual = 0.0;    // what is left of its error once queued (NoteMoved)
  };

  // card: where the delay's movement is said (null: nowhere). Set before the stream opens.
  void Attach(SoundCard* card) { card_ = card; }
  // A stream opens at deviceRate with a device buffer of bufferMs in a latency class: the
  // arrival pattern, the delay and the timeline start anew.
  void Reset(int deviceRate, std::int64_t bufferMs, int latencyMode);
  // A new producer (PlayInstead) keeps its own pace and its own input time: its blocks start anew.
  void NewProducer() {
    timing_ = false;
    anchored_ = false;
  }

  // The input time of the next block (NaN: not given); taken by the block.
  void SetInputTime(double seconds) { inputTime_ = seconds; }
  double TakeInputTime();
  // The delivery the next block opens (seconds; at the producer's rate), and how far the
  // producer's deliveries wander against the input's time (at most kDeliveryWanderLimitS).
  void SetDeliverySeconds(double seconds, int sampleRate);
  void SetDeliveryWanderSeconds(double seconds);

  // A block of n frames at sampleRate arrives at nowNs: its lateness against the earliest
  // arrival pattern seen is the jitter the lead-in has to cover. Returns the seconds delivered
  // before it on the pattern.
  double NoteArrival(std::int64_t nowNs, std::size_t n, int sampleRate);
  // The block of n frames is queued: the delivery under way has that much less to come.
  void Delivered(std::size_t n);

  // The lead-in of a start (milliseconds): the largest lateness seen or the class's, less the
  // delivery the first block opens, down to the floor; the device buffer and the wander on top.
  std::int64_t LeadInMs(int sampleRate) const;
  // The start queued `seconds` of lead-in: the delay it sets.
  void SetStartDelay(double seconds) { setDelayS_ = seconds; }
  // The device played `extra` frames as lead-in beyond the start's so far (DeviceClockWatch):
  // everything queued is heard that much later, and that is the delay the start set.
  void TakeExtraLeadIn(std::uint64_t extra);
  // The first block of n frames at sampleRate after the ring ran dry, arriving at nowNs with
  // deliveredBefore seconds before it on the pattern and fillS seconds in the ring: the silence
  // (seconds, none when not positive) that puts it at the delay the start set.
  double RestartAfterDry(std::int64_t nowNs, double deliveredBefore, std::size_t n, int sampleRate, double fillS);

  // The first timed block after the start is queued from `from` on the listener's time: input
  // time 0 lies there.
  bool Anchored() const { return anchored_; }
  void Anchor(std::int64_t from, double inputTime);
  // The ring ran dry since the timed block before: the lateness of the next blocks is left out.
  void StartCutting() { cutting_ = true; }
  // A timed block of `frames` at inputTime, to be queued from `from`.
  Placement Place(std::int64_t from, double inputTime, std::size_t frames);
  // After the placement is carried out: how far the delay moved, said on the card.
  void NoteMoved(double residual);

  // Whole blocks left out as late since the last block queued, taken by the next timed block
  // (the vector swapped out); returns whether any stood for lost audio.
  bool TakeHeldLate(std::vector<float>& into);
  // A block of `floats` left out whole is kept (with those taken before, in `held`) while the
  // whole fits in `limit` floats, for the silence a later block may open.
  void HoldLate(std::vector<float>& held, const float* block, std::size_t floats, std::size_t limit, bool lost);

  // The block's `frames` of ch channels made `correction` frames shorter (positive) or longer:
  // single frames left out or played twice, evenly apart and never at the block's ends.
  const std::vector<float>& Corrected(const float* data, std::size_t frames, std::size_t ch, int correction);

 private:
  SoundCard* card_ = nullptr;
  int deviceRate_ = 0;
  std::int64_t bufferMs_ = 0;  // the stream's own buffer, filled from the ring at its start
  int latencyMode_ = 1;
  bool timing_ = false;
  std::int64_t baseNs_ = 0;  // arrival time of the audio's start, as the earliest block implies
  double deliveredS_ = 0.0;
  std::int64_t maxLateMs_ = 0;
  std::int64_t deliveryFrames_ = 0;  // of the delivery under way, not yet written (input rate)
  double deliveryWanderS_ = 0.0;     // SetDeliveryWanderSeconds
  // The playback delay to hold: from a block's due arrival (the pattern) to its first sound, as
  // the start set it (its lead-in, and how late the first block came against those after it).
  double setDelayS_ = 0.0;
  // The pattern is the start's: a block earlier than it says the first came late, so the delay
  // the start set is that much longer. After an outage the pattern starts at the block back.
  bool patternFromStart_ = true;
  // The input time of the next block (SetInputTime; NaN: not given), and where input time 0 is
  // heard on the listener's time, as the first timed block after the start set it.
  double inputTime_ = std::numeric_limits<double>::quiet_NaN();
  bool anchored_ = false;
  // The ring ran dry since the timed block before (the listener heard that silence), or a
  // lateness was longer than the block it was cut from: the next blocks' lateness is left out of
  // their sound until it is worked off, however small; it is never followed into the delay.
  bool cutting_ = false;
  // Whole blocks left out as late since the last block queued (device-rate floats, the earliest
  // first; whether any stood for lost audio): they went unheard only because the listener's time
  // passed theirs, and the silence a later block opens before it has room for them.
  std::vector<float> heldLate_;
  bool heldLateLost_ = false;
  double anchorFrames_ = 0.0;
  double firstAnchorFrames_ = 0.0;  // as the first timed block after the start set it
  std::uint64_t extraLeadInTaken_ = 0;  // of the device's extra lead-in, what the timing took in
  std::vector<float> corrected_;  // a block a few frames shorter or longer (the clocks' drift)
};

}  // namespace mivo::pipeline
