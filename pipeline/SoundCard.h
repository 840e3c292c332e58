#pragma once
// The record the sound outputs of one program share: their host, the listener's device, and the
// counts of what the listener heard and missed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "common/Clock.h"
#include "pipeline/AudioStream.h"
#include "pipeline/PortAudioHost.h"

namespace mivo::pipeline {

// What the sound-card outputs of one program share: the host their streams open on, the
// listener's output device, and the count of gaps in their sound. The program owns one and hands
// it to every output it makes (MakeAudioOutput, PlayingChainOptions, the worker's settings); a
// second one (another program in the process, a test) keeps its own device and count.
//   auto card = std::make_shared<mivo::pipeline::SoundCard>();   // PortAudio
//   card->SetPreferredDevice("pulse");                           // taken at the outputs' next Initialize
class SoundCard {
 public:
  explicit SoundCard(std::shared_ptr<AudioStreamHost> host = PortAudioHost());
  SoundCard(const SoundCard&) = delete;
  SoundCard& operator=(const SoundCard&) = delete;

  const std::shared_ptr<AudioStreamHost>& Host() const { return host_; }
  // The streams open on PortAudio: an owner may hold a PortAudio reference for a whole run.
  bool OnPortAudio() const;
  // The listener's output device by name; empty: the default. Any thread; taken at the next
  // Initialize of an output.
  std::string PreferredDevice() const;
  void SetPreferredDevice(const std::string& name);
  // Gaps in the sound of this card's outputs so far: callbacks that found the ring short plus
  // underflows the host reported, each callback counted once. Counted from the stream's callback
  // (never locks).
  std::uint64_t Underruns() const { return underruns_.load(std::memory_order_relaxed); }
  void CountUnderrun() { underruns_.fetch_add(1, std::memory_order_relaxed); }
  // The runs take their PortAudio reference early, on a thread of their own (RunAudio::StartRun):
  // the library's set-up loads and probes every ALSA and JACK device, about 0.1 s of loading that
  // slowed whatever else started beside it (the program's window came up 0.06 to 0.08 s later).
  // An owner starting something that should not share the machine with it holds that early
  // set-up back, for at most `limit`; a stream's open never waits for the hold (it sets the
  // library up itself if it must).
  void HoldEarlySetUp(std::chrono::milliseconds limit);
  void ReleaseEarlySetUp();
  // The early set-up's thread: returns once the hold is released or over, or when `stop` is true
  // (whoever sets it then calls WakeEarlySetUp).
  void WaitForEarlySetUp(const std::atomic<bool>& stop) const;
  void WakeEarlySetUp() const;
  // The owner's hold on the sound itself: while held, an output of this card that has not started
  // its stream starts none and lets the blocks it is handed go unheard (a stream already playing
  // goes on). The program holds it until its window shows the page, so nothing is heard before
  // the listener sees what plays; `until` (on the outputs' clocks) bounds it, so a page that never
  // comes cannot keep the listener in silence. Any thread; never locks.
  void HoldSound(mivo::Clock::TimePoint until) {
    soundHeldUntil_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ReleaseSound() { soundHeldUntil_.store(kNotHeld, std::memory_order_relaxed); }
  bool SoundHeld(mivo::Clock::TimePoint now) const {
    return now.time_since_epoch().count() < soundHeldUntil_.load(std::memory_order_relaxed);
  }
  // Sound handed to this card's outputs while it was held, left unheard.
  double HeldBackSeconds() const {
    return static_cast<double>(heldBackMicros_.load(std::memory_order_relaxed)) / 1e6;
  }
  void CountHeldBack(double seconds) {
    heldBackMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
  }
  // The silences the listener heard in the sound of the outputs made with this record (a sound
  // card's, a file's, or none's: MakeAudioOutput): the ring running dry, the silence put in before
  // the sound comes back, and the silent part (kSilenceDbfs) of the audio the decoder stood in for
  // what the receiver lost (muted frames) and of the audio just after it (the decoder's way back).
  // One silence is one dropout however it was made up and however many callbacks or blocks it
  // took; its length is what the listener missed. Counted from a stream's callback too (never
  // locks).
  std::uint64_t Dropouts() const { return dropouts_.load(std::memory_order_relaxed); }
  double DropoutSeconds() const { return static_cast<double>(dropoutMicros_.load(std::memory_order_relaxed)) / 1e6; }
  // `silentSeconds` more of silence; `starts` when a dropout begins with it.
  void CountSilence(bool starts, double silentSeconds) {
    if (starts) dropouts_.fetch_add(1, std::memory_order_relaxed);
    dropoutMicros_.fetch_add(static_cast<std::uint64_t>(silentSeconds * 1e6 + 0.5), std::memory_order_relaxed);
  }
  // Sound that did not play is a failure the owner reports, not "played". The sound output is
  // lost when an output of this card does not open or start, or its stream stops taking its
  // sound (a sound server gone); it is back when a stream starts again. Losses counts the times
  // it was lost. Any thread, never locks.
  void NoteOutputLost() {
    if (!lost_.exchange(true, std::memory_order_relaxed)) losses_.fetch_add(1, std::memory_order_relaxed);
  }
  void NoteOutputBack() { lost_.store(false, std::memory_order_relaxed); }
  bool OutputLost() const { return lost_.load(std::memory_order_relaxed); }
  std::uint64_t OutputLosses() const { return losses_.load(std::memory_order_relaxed); }
  // The sound the device took from the outputs (counted from the stream's callback), and the
  // sound handed to an output that went nowhere because the output was lost.
  double PlayedSeconds() const { return static_cast<double>(playedMicros_.load(std::memory_order_relaxed)) / 1e6; }
  double UnheardSeconds() const { return static_cast<double>(unheardMicros_.load(std::memory_order_relaxed)) / 1e6; }
  void CountPlayed(double seconds) {
    playedMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
  }
  void CountUnheard(double seconds) {
    unheardMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
  }
  // Audio the decoder stood in for lost frames with that is still heard (a fade, a concealed
  // frame): not a silence, but not the broadcast either.
  double ConcealedSeconds() const {
    return static_cast<double>(concealedMicros_.load(std::memory_order_relaxed)) / 1e6;
  }
  void CountConcealed(double seconds) {
    concealedMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6 + 0.5), std::memory_order_relaxed);
  }
  // The sound output's own view of its timeline, for the status line: how far the playback delay
  // it holds moved from where its start set it (what is left of a block's error against it), the
  // silence its device played without asking for sound (a stall the host reported as an
  // underflow), which the output takes into its timing, and what is left of the wall clock against
  // the device's time after that, against the first second of the stream (the device's clock
  // against the wall clock, a stall not seen, a start that filled the device in more than a
  // second). Seconds; any thread.
  double DelayMovedSeconds() const { return delayMovedMicros_.load(std::memory_order_relaxed) / 1e6; }
  void NoteDelayMoved(double seconds) {
    delayMovedMicros_.store(static_cast<std::int64_t>(std::llround(seconds * 1e6)), std::memory_order_relaxed);
  }
  double StallSeconds() const { return stallMicros_.load(std::memory_order_relaxed) / 1e6; }
  void CountStall(double seconds) {
    stallMicros_.fetch_add(static_cast<std::int64_t>(std::llround(seconds * 1e6)), std::memory_order_relaxed);
  }
  double DeviceLagSeconds() const { return deviceLagMicros_.load(std::memory_order_relaxed) / 1e6; }
  void NoteDeviceLag(double seconds) {
    deviceLagMicros_.store(static_cast<std::int64_t>(std::llround(seconds * 1e6)), std::memory_order_relaxed);
  }

 private:
  const std::shared_ptr<AudioStreamHost> host_;
  mutable std::mutex mutex_;
  std::string preferred_;
  mutable std::condition_variable early_;
  std::chrono::steady_clock::time_point early_held_until_{};  // the past: not held
  std::atomic<std::uint64_t> underruns_{0};
  static constexpr mivo::Clock::Duration::rep kNotHeld = std::numeric_limits<mivo::Clock::Duration::rep>::min();
  std::atomic<mivo::Clock::Duration::rep> soundHeldUntil_{kNotHeld};
  std::atomic<std::uint64_t> heldBackMicros_{0};
  std::atomic<std::uint64_t> dropouts_{0}, dropoutMicros_{0}, concealedMicros_{0};
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> losses_{0}, playedMicros_{0}, unheardMicros_{0};
  std::atomic<std::int64_t> delayMovedMicros_{0}, stallMicros_{0}, deviceLagMicros_{0};
};

}  // namespace mivo::pipeline
