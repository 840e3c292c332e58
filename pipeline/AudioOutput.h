#pragma once
// Audio sinks of a reception. Every producer (a DRM audio decoder, the AM or FM path) owns one
// output and hands it stereo blocks. All outputs run the same preamble first: peak meters, the
// level callback and a mono PCM tap that drives the audio spectrum.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drm/audio/PcmSink.h"

struct SRC_STATE_tag;  // libsamplerate

namespace mivo::pipeline {

class SoundCard;

// Sound shorter than this between two silences does not part them: the listener hears one
// dropout (a frame decoded in the middle of a fault, measured on a signal with 1.5 s of zeros put
// in: 80 ms lost, 40 ms decoded, 2.56 s lost; a callback the ring half filled). Less than a
// transmission superframe (400 ms) of sound.
inline constexpr double kDropoutJoinSeconds = 0.3;

// What the listener takes for silence: a 10 ms block whose level (RMS of both channels, full
// scale 1.0) is below -52 dBFS. Audio the decoder stood in for lost frames with is measured so:
// a fade or a concealed frame still heard is not a silence, and is counted apart.
inline constexpr double kSilenceDbfs = -52.0;
inline constexpr double kSilenceBlockSeconds = 0.01;

// The silences an output's listener hears, on the output's timeline in frames (a device's: the
// listener's time; a file's: the frames written). Every output counts its dropouts by this one
// rule:
// - the silent part of lost audio after sound is a silence; its part still heard (a fade, a
//   concealed frame) is concealed audio;
// - a silence in the good audio that follows lost audio or a silence by less than
//   kDropoutJoinSeconds of sound is part of that dropout: the decoder's gain follows its frames
//   one frame late, so the first good frame after a loss still carries the loss's gain (silent,
//   or the start of its way back from silence) though it is flagged good. The broadcast's own
//   pauses further from a loss are not gaps;
// - a silence that starts less than kDropoutJoinSeconds after the last one's end lengthens that
//   dropout (by what lies beyond silences already counted); further on it starts a new one;
// - a silence an output put in to hold its delay (the sound that follows came later on the
//   input's time than the ring would play it) is heard and counted, but the good audio after it
//   carries no loss's gain: its own silences join a loss only (whose reach moves on by the
//   silence put in within it), as they do in a file written without one.
// Lost audio before any sound is the output's start, not a dropout: its caller begins a block
// only after sound.
class DropoutTimeline {
 public:
  struct Verdict {
    enum Kind { kHeard, kConcealed, kSilence };
    Kind kind = kHeard;
    bool starts = false;      // a silence that starts a dropout
    std::int64_t frames = 0;  // of concealed audio, or of silence the dropout grows by
  };
  // Frames of sound at `rate` that do not part two silences.
  static std::int64_t JoinFrames(int rate) { return std::llround(kDropoutJoinSeconds * rate); }

  // Any thread (a device's callback: the ring ran dry): `frames` of silence from `from` on.
  Verdict NoteSilence(std::int64_t from, std::int64_t frames, int rate) {
    Raise(reachEnd_, from + frames);
    return Count(from, frames, rate);
  }
  // Producer thread: `frames` of silence put in from `from` on to hold the delay.
  Verdict NotePutInSilence(std::int64_t from, std::int64_t frames, int rate) {
    if (lossEnd_ >= 0 && from <= lossEnd_ + JoinFrames(rate)) lossEnd_ += frames;
    return Count(from, frames, rate);
  }

  // Producer thread: a block from `from` on, `lost` or good. False when none of it can be other
  // than heard (good audio kDropoutJoinSeconds or more after the last loss or silence); else its
  // runs of alike 10 ms blocks (ForSilenceRuns) follow in order through Run, each a silence,
  // concealed audio or heard.
  bool BeginBlock(std::int64_t from, bool lost, int rate) {
    blockLost_ = lost;
    reach_ = JoinFrames(rate);
    rate_ = rate;
    lastEnd_ = std::max(lossEnd_, reachEnd_.load());
    return lost || (lastEnd_ >= 0 && from < lastEnd_ + reach_);
  }
  Verdict Run(std::int64_t start, std::int64_t frames, bool silent) {
    if (silent && (blockLost_ || start < lastEnd_ + reach_)) {
      lastEnd_ = start + frames;
      return NoteSilence(start, frames, rate_);
    }
    if (blockLost_ && !silent) return {Verdict::kConcealed, false, frames};
    return {};
  }
  // Producer thread: lost audio after sound ends at `end`.
  void NoteLossEnd(std::int64_t end) { lossEnd_ = end; }
  // Producer thread: the timeline goes on at `toRate`; returns where `now` lies at that rate.
  // What ended before lies as far back in time as it did, in whole frames: sound that did not
  // part two silences before does not part them after.
  std::int64_t ChangeRate(std::int64_t now, int fromRate, int toRate) {
    if (fromRate <= 0 || fromRate == toRate) return now;
    const std::int64_t at = now * toRate / fromRate;
    const auto back = [&](std::int64_t end) -> std::int64_t {
      return end < 0 ? end : at - (now - end) * toRate / fromRate;
    };
    lossEnd_ = back(lossEnd_);
    silenceEnd_.store(back(silenceEnd_.load()));
    reachEnd_.store(back(reachEnd_.load()));
    return at;
  }

 private:
  static std::int64_t Raise(std::atomic<std::int64_t>& end, std::int64_t to) {
    std::int64_t before = end.load();
    while (!end.compare_exchange_weak(before, std::max(before, to))) {
    }
    return before;
  }
  Verdict Count(std::int64_t from, std::int64_t frames, int rate) {
    const std::int64_t end = from + frames;
    const std::int64_t before = Raise(silenceEnd_, end);
    Verdict v{Verdict::kSilence, before < 0 || from >= before + JoinFrames(rate), frames};
    if (!v.starts) v.frames = std::max<std::int64_t>(0, end - std::max(before, from));
    return v;
  }
  // Where the last silence counted ends (-1: none yet); the callback's silences as the producer's.
  std::atomic<std::int64_t> silenceEnd_{-1};
  // Where the last silence that the good audio's own silences join ends: every one but those put
  // in to hold the delay.
  std::atomic<std::int64_t> reachEnd_{-1};
  // Producer side: where the last lost block after sound ends (-1: none yet), and the block under
  // way: lost or not, the end of the loss or silence before it, and the rate's join distance.
  std::int64_t lossEnd_ = -1;
  bool blockLost_ = false;
  std::int64_t lastEnd_ = -1, reach_ = 0;
  int rate_ = 0;
};

// Counts a verdict's silence or concealed audio on `card`, in seconds at `rate`.
void CountDropout(SoundCard& card, const DropoutTimeline::Verdict& v, int rate);

// Calls run(offset, frames, silent) for each run of alike 10 ms blocks of n frames at `rate`
// (the last block may be shorter); meanSquare(i) is frame i's mean square over its channels.
template <typename MeanSquare, typename Run>
void ForSilenceRuns(std::size_t n, int rate, MeanSquare meanSquare, Run run) {
  if (n == 0 || rate <= 0) return;
  const std::size_t block = std::max<std::size_t>(1, static_cast<std::size_t>(rate * kSilenceBlockSeconds + 0.5));
  // -52 dBFS as a mean square: 10^(-5.2).
  constexpr double kLimit = 6.309573444801929e-06;
  std::size_t runStart = 0;
  bool runSilent = false;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t len = std::min(block, n - at);
    double sum = 0.0;
    for (std::size_t i = at; i < at + len; ++i) sum += meanSquare(i);
    const bool silent = sum < kLimit * static_cast<double>(len);
    if (at == 0) {
      runSilent = silent;
    } else if (silent != runSilent) {
      run(runStart, at - runStart, runSilent);
      runStart = at;
      runSilent = silent;
    }
  }
  run(runStart, n - runStart, runSilent);
}

// The audio path's PCM sink with meters, taps and volume.
class AudioOutput : public drm::PcmSink {
 public:
  // card: the program's audio outputs' shared record, which counts the silences the listener
  // hears in their sound (SoundCard::Dropouts); null: not counted.
  explicit AudioOutput(std::shared_ptr<SoundCard> card = nullptr) : dropoutCard_(std::move(card)) {}
  virtual int GetType() const = 0;
  void SetLostAudio(bool lost) final { lostAudio_ = lost; }
  virtual int GetVolume() const = 0;
  virtual bool IsMuted() const = 0;

  void SetLevelCallback(LevelCallback fn, int id, void* user) final;
  void SetPCMTap(PcmTap fn, int sampleRate, void* user) final;
  void SetStereoTap(StereoTap fn, void* user) final;

  float PeakLeft() const { return peakLeft_.load(std::memory_order_relaxed); }
  float PeakRight() const { return peakRight_.load(std::memory_order_relaxed); }

 protected:
  // Meters and taps; every Write runs it first, on the unscaled samples.
  void TapAndMeter(const std::vector<double>& left, const std::vector<double>& right);
  // Producer thread: the next block stands for lost audio (SetLostAudio). Lost blocks before
  // any sound on an output are its start, not a dropout.
  bool LostAudio() const { return lostAudio_; }
  // Producer thread, for an output not played in real time (a file, nowhere): a block of n
  // frames at `rate` written, counted by DropoutTimeline's rule on the frames written.
  void CountWrittenBlock(const std::vector<double>& left, const std::vector<double>& right, std::size_t n, int rate);
  // Peaks of what a device played, from its callback thread: stored, and handed to the level
  // callback unless a setter holds the callback fields at this moment (a device callback never
  // waits).
  void ReportPlayedLevels(float left, float right);

 private:
  const std::shared_ptr<SoundCard> dropoutCard_;
  // Producer thread only: the frames written, at the rate of the last block, are the timeline.
  bool lostAudio_ = false, soundWritten_ = false;
  DropoutTimeline dropouts_;
  std::int64_t written_ = 0;
  int writtenRate_ = 0;
  std::atomic<float> peakLeft_{0.0f};
  std::atomic<float> peakRight_{0.0f};
  std::mutex tapMutex_;  // guards the callback and tap pointers only; never held while calling
  LevelCallback level_ = nullptr;
  int levelId_ = -1;
  void* levelUser_ = nullptr;
  PcmTap tap_ = nullptr;
  int tapRate_ = 0;
  void* tapUser_ = nullptr;
  StereoTap stereoTap_ = nullptr;
  void* stereoUser_ = nullptr;
  std::vector<float> monoBuffer_;
  std::vector<float> stereoBuffer_;
};

// Writes nowhere. Whose sound it takes is said by the device text Initialize is given: a run
// that plays nowhere names the heard service's output (any text: kHeardNowhere), which counts
// that sound's silences as a file would; the decoders of the services nobody hears are given none,
// and their silences are nobody's. (Counted, they stood in the listener's count: a news service's
// pauses near its losses, 0.63 s in 30 minutes, in the count of the music beside it heard, whose
// sound held 0.02 s of silence; every loss twice, once for each service.)
class NullAudioOutput final : public AudioOutput {
 public:
  static constexpr const char* kHeardNowhere = "heard";
  explicit NullAudioOutput(std::shared_ptr<SoundCard> card = nullptr) : AudioOutput(std::move(card)) {}
  bool Initialize(int sampleRate, int, const std::string& device) override {
    rate_ = sampleRate;
    heard_ = !device.empty();
    return true;
  }
  bool Write(const std::vector<double>& left, const std::vector<double>& right) override {
    TapAndMeter(left, right);
    if (heard_) CountWrittenBlock(left, right, std::min(left.size(), right.size()), rate_);
    return true;
  }
  void Close() override {}
  int GetType() const override { return kNull; }
  void SetVolume(int) override {}
  int GetVolume() const override { return 100; }
  void SetMuted(bool) override {}
  bool IsMuted() const override { return false; }

 private:
  int rate_ = 0;
  bool heard_ = false;
};

// One 48 kHz 16-bit stereo WAV file that the outputs of a whole run append to in turn: the heard
// service of a reception goes on in the same file across service swaps and decoder restarts.
// The header's sizes are brought up to date every second of sound and when the last holder lets go.
class WavRunFile {
 public:
  static constexpr int kRate = 48000;
  // Creates (truncates) path and registers it: every WAV output initialised on this path while
  // a holder of the result lives appends here. Null with a message when the file cannot be made.
  static std::shared_ptr<WavRunFile> Open(const std::string& path);
  // The registered file of path, when one is held.
  static std::shared_ptr<WavRunFile> Find(const std::string& path);
  ~WavRunFile();
  WavRunFile(const WavRunFile&) = delete;
  WavRunFile& operator=(const WavRunFile&) = delete;

  // False once a write failed: the failure is said once, the file is finalised with what reached
  // it and nothing more is written.
  bool Append(const std::int16_t* interleaved, std::size_t frames);
  std::uint64_t Frames() const;
  bool Failed() const;

 private:
  WavRunFile(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  void WriteHeaderLocked();
  void FailLocked(int error);
  mutable std::mutex mutex_;
  std::FILE* f_;
  std::string path_;
  std::uint64_t frames_ = 0, framesAtHeader_ = 0;
  bool failed_ = false;
};

// Writes 16-bit stereo WAV. On its own (the decoder tool's --audio output) it writes one file at
// the rate Initialize gives, its header brought up to date every second of sound and completed at
// Close; on a path a WavRunFile holds, it converts to 48 kHz and appends there.
class WavFileAudioOutput final : public AudioOutput {
 public:
  explicit WavFileAudioOutput(std::shared_ptr<SoundCard> card = nullptr) : AudioOutput(std::move(card)) {}
  ~WavFileAudioOutput() override { Close(); }
  // device: the file path.
  bool Initialize(int sampleRate, int channels, const std::string& path) override;
  bool Write(const std::vector<double>& left, const std::vector<double>& right) override;
  void Close() override;
  int GetType() const override { return kWavFile; }
  void SetVolume(int v) override { volume_.store(v < 0 ? 0 : v > 100 ? 100 : v); }
  int GetVolume() const override { return volume_.load(); }
  void SetMuted(bool m) override { muted_.store(m); }
  bool IsMuted() const override { return muted_.load(); }
  std::uint64_t FramesWritten() const { return frames_; }

 private:
  void WriteHeader();
  // A write failed: said once, the file finalised with what reached it, no more writing.
  void Fail(int error);
  // Appends the block to run_, converted to the file's rate.
  bool AppendToRun(const std::vector<double>& left, const std::vector<double>& right, std::size_t n, double gain);
  std::FILE* f_ = nullptr;
  std::string path_;
  bool failed_ = false;
  std::shared_ptr<WavRunFile> run_;
  SRC_STATE_tag* src_ = nullptr;
  std::vector<float> in_, out_;
  int rate_ = 0;
  std::uint64_t frames_ = 0, framesAtHeader_ = 0;
  std::atomic<int> volume_{100};
  std::atomic<bool> muted_{false};
  std::vector<std::int16_t> buf_;
};

}  // namespace mivo::pipeline
