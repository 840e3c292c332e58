#pragma once
// A sound-card output's device clock, followed against the wall clock from the stream's
// callback: the silence a device played without asking for sound (a stall the host reported as
// an underflow, or a suspension it did not report) is taken into the listener's time, and a
// device that takes more than its buffer ahead of the wall clock while the start's lead-in plays
// has the excess played as more lead-in. Callback side, never locks; the producer reads the
// lead-in played beyond the start's (ExtraLeadIn) and marks where that lead-in ends.
#include <atomic>
#include <cstdint>
#include <limits>

namespace mivo::pipeline {

class DropoutAccount;
class SoundCard;

class DeviceClockWatch {
 public:
  // A device that takes more than its buffer ahead of the wall clock while the lead-in plays (a
  // sound server that took 0.25 s more than the 0.5 s it gave, in some starts and not in others)
  // would leave the ring that much less of the lead-in's margin for the rest of the run: the
  // decoder's superframes that came up to 200 ms late after a fault then ran it dry every second
  // or two. Beyond this tolerance (a callback a little early against the wall clock) the excess
  // is played as more lead-in; every millisecond of it kept is a millisecond of margin less (with
  // 50 ms, a start whose device took 116 ms more still ran dry once after a fault).
  static constexpr double kLeadInExcessToleranceS = 0.02;
  static constexpr double kLeadInExcessLimitS = 1.0;
  // A device that ran dry (the host says so) may play silence it never asked for: a sound
  // server's recovery from an underrun held the stream for 1.3 and 1.9 s in a 40-minute run (and
  // 2.1 s after the process stood still for 1.5 s), and every sound after it came that much later
  // than the output's time (counted in the frames the callbacks asked for) said, for the rest of
  // the run. The wall clock less that time, at its least over each kStallWindowS of callbacks (a late
  // callback alone raises it for a moment only), rising by more than kStallToleranceS from one
  // window to the next around an underflow is such a stall: the listener's time moves on by it, so
  // the sound after it is put back at its delay (its start left out) rather than heard late for
  // the rest of the run.
  static constexpr double kStallWindowS = 1.0;
  static constexpr double kStallToleranceS = 0.02;
  static constexpr double kStallSpan = 3.0;  // windows after an underflow a rise belongs to its stall
  // A callback that comes more than this after the device's buffer and the callback before ran
  // out, without the host flagging an underflow, is a suspension: the process (or the machine)
  // stood still, and the sound server played silence meanwhile (a laptop's lid closed, a
  // SIGSTOP: 3 s of silence no count held). That silence is a dropout and a stall.
  static constexpr double kSuspendToleranceS = 0.1;

  // card: where stalls and the device's lag are said (null: nowhere). Set before the stream opens.
  void Attach(SoundCard* card) { card_ = card; }
  // A stream opens at deviceRate with a device buffer of bufferMs: the watch starts anew (the
  // listener's time goes on).
  void Reset(int deviceRate, std::int64_t bufferMs);

  // The callback's watch for stalls (kStallWindowS) and suspensions (kSuspendToleranceS): moves
  // `heard`, the listener's time at the callback's start, on by a stall found, counting its
  // silence in `dropouts`; `frames` the callback's, `nowNs` its wall time, `readPos` the ring's
  // read position (floats) at its start.
  void Track(std::int64_t nowNs, std::uint64_t frames, std::uint64_t& heard, bool underflow, std::uint64_t readPos,
             DropoutAccount& dropouts);
  // The callback, before it takes from the ring at readPos (floats): the frames of this callback
  // to play as more lead-in, because the device takes more than its buffer ahead of the wall
  // clock while the start's lead-in plays.
  std::uint64_t LeadInExcess(std::uint64_t readPos, std::int64_t nowNs, std::uint64_t heard, std::uint64_t frames);

  // Producer side: the start's lead-in ends at writePos in the ring (floats).
  void MarkLeadInEnd(std::uint64_t writePos) { leadInEnd_.store(writePos, std::memory_order_release); }
  // The frames played as lead-in beyond the start's so far.
  std::uint64_t ExtraLeadIn() const { return extraLeadIn_.load(std::memory_order_acquire); }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  SoundCard* card_ = nullptr;
  int rate_ = 0;
  std::int64_t bufferMs_ = 0;
  // Where the start's lead-in ends in the ring (floats; 0: none), the frames the callback played
  // as lead-in beyond it (the device took more than its buffer), and the first callback's wall
  // time (callback only).
  std::atomic<std::uint64_t> leadInEnd_{0}, extraLeadIn_{0};
  std::int64_t firstCallbackNs_ = kNone;
  std::uint64_t firstCallbackHeard_ = 0;
  // The wall clock less the listener's time, in device frames, at its least in the window under
  // way and the one before.
  bool lagWindowOpen_ = false, lagFloorKnown_ = false;
  std::int64_t lagWindowStartNs_ = 0;
  double lagWindowMin_ = 0.0, lagFloor_ = 0.0, firstLagFloor_ = 0.0;
  // The last underflow the host reported (its wall time; none: kNone), the listener's time at
  // the first of its run, and how much of a stall after it was taken in so far.
  std::int64_t underflowNs_ = kNone;
  std::uint64_t underflowAt_ = 0, stallTaken_ = 0;
  // The callback before (its wall time, none: kNone, and its frames): a gap the device's buffer
  // did not cover is a suspension (kSuspendToleranceS).
  std::int64_t lastCallbackNs_ = kNone;
  std::uint64_t lastCallbackFrames_ = 0;
};

}  // namespace mivo::pipeline
