#pragma once
// What the listener of a sound-card output missed, counted on its card: the silences heard
// (DropoutTimeline's rule, on the listener's time in device frames) from the blocks the producer
// queues and from the device's pulls (the ring ran dry, the host's own underflows, a stall), the
// sound the device took, and the pulls that found the ring short. The producer's and the
// callback's silences join each other; the blocks are the producer's.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pipeline/AudioOutput.h"

namespace mivo::pipeline {

class SoundCard;

class DropoutAccount {
 public:
  // card: where the silences are counted (null: nowhere). Set before the stream opens.
  void Attach(SoundCard* card) { card_ = card; }
  // The stream's rate and channels (the ring's), set while no stream runs.
  void SetFormat(int deviceRate, int channels) {
    rate_ = deviceRate;
    channels_ = channels;
  }

  // Any thread: a silence of `frames` from `from` on the listener's time, a dropout of its own or
  // joined to the one before.
  void NoteSilence(std::int64_t from, std::int64_t frames);
  // Producer side: a silence of `frames` from `from` put in to hold the delay (DropoutTimeline).
  void NotePutInSilence(std::int64_t from, std::int64_t frames);

  // Producer side: `frames` of the ring's interleaved floats queued from `from` on the listener's
  // time, standing for `lost` audio or not: its silences and concealed audio by DropoutTimeline's
  // rule, once a block of sound was queued before it (a dropout needs sound before it).
  void NoteBlock(std::int64_t from, const float* data, std::size_t frames, bool lost);
  // A block that queued nothing still says whether sound came.
  void NoteEmptyBlock(bool lost) { soundQueued_ = soundQueued_ || !lost; }
  bool SoundQueued() const { return soundQueued_; }

  // The callback: one pull, before the watch of the device's clock ran. shortRing: the ring had
  // less than asked (not while the end plays out); hostUnderflow: the host flagged the pull.
  void CountPull(bool shortRing, bool hostUnderflow) {
    if (hostUnderflow) hostUnderflows_.fetch_add(1, std::memory_order_relaxed);
    if (shortRing) underruns_.fetch_add(1, std::memory_order_relaxed);
  }
  // The callback, after the watch: `heard` the listener's time at the pull's start, `floats` what
  // it asked for, `want` of them from the ring (the rest played as lead-in), `take` what the ring
  // gave. The sound played is counted, and a short ring or a host underflow as one gap whose
  // silence is the pull's missing part (about one pull for an underflow with a full ring).
  void NotePulled(std::uint64_t heard, std::size_t floats, std::size_t want, std::size_t take, bool shortRing,
                  bool hostUnderflow);

  std::uint64_t Underruns() const { return underruns_.load(std::memory_order_relaxed); }
  std::uint64_t HostUnderflows() const { return hostUnderflows_.load(std::memory_order_relaxed); }

 private:
  SoundCard* card_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  // The silences heard on the listener's time. The callback notes its own (the ring ran dry, a
  // stall), which join the producer's as the producer's join each other; the blocks are the
  // producer's.
  DropoutTimeline dropouts_;
  // Producer side: a block of sound was queued (a dropout needs sound before it).
  bool soundQueued_ = false;
  // underruns: pulls that found the ring short; hostUnderflows: pulls the host flagged (the
  // device ran dry before the pull came).
  std::atomic<std::uint64_t> underruns_{0}, hostUnderflows_{0};
};

}  // namespace mivo::pipeline
