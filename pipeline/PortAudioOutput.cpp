#include "pipeline/PortAudioOutput.h"

#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Log.h"
#include "pipeline/DeviceClockWatch.h"
#include "pipeline/DropoutAccount.h"
#include "pipeline/PlaybackDelay.h"

namespace mivo::pipeline {

struct PortAudioOutput::StreamState {
  PortAudioOutput* owner = nullptr;
  std::unique_ptr<AudioStream> stream;
  int sampleRate = 0;
  int channels = 0;    // of the ring and the stream: 1 or 2
  int deviceRate = 0;  // the stream's; the ring holds audio at this rate
  int deviceIndex = -1;
  int latencyMode = 1;
  std::vector<float> ring;
  std::uint64_t mask = 0;
  // Positions only grow: the fill is write - read. The producer publishes write with release
  // after copying, the callback read likewise.
  std::atomic<std::uint64_t> writePos{0}, readPos{0};
  // Set by PlayInstead: the callback moves readPos up to here (what was queued before it goes).
  std::atomic<std::uint64_t> skipTo{0};
  std::atomic<bool> active{false};
  std::atomic<bool> started{false};
  std::atomic<int> volume{100};
  std::atomic<bool> muted{false};
  std::atomic<std::uint64_t> samplesIn{0}, queued{0}, callbacks{0}, samplesOut{0}, writes{0};
  // Raised by the callback when it found too little; the next Write queues a lead-in first.
  std::atomic<bool> ranDry{false};
  // Close plays out the ring: its running dry at the end is the end, not a gap.
  std::atomic<bool> playingOut{false};
  // The listener's time in device frames: every frame the callbacks were asked for, and the
  // stalls the device played silence through without asking (DeviceClockWatch; written by the
  // callback only). A block queued now is heard when the ring's fill has been played.
  std::atomic<std::uint64_t> heardFrames{0};
  // What the listener missed on that time, counted on the card.
  DropoutAccount dropouts;

  // Producer side only.
  SRC_STATE_tag* src = nullptr;
  std::vector<float> interleaved, converted, silence;
  std::int64_t deviceBufferMs = 0;  // the stream's own buffer, filled from the ring at its start
  // The delay the output keeps from the blocks' arrivals to their sound, and the input's timeline.
  PlaybackDelay delay;

  // The device's clock against the wall clock (callback side): stalls, suspensions, the start's
  // lead-in played longer.
  const mivo::Clock* clock = nullptr;
  DeviceClockWatch watch;

  // Close waits for a Write in progress to leave before the stream goes.
  std::mutex waitMutex;
  std::condition_variable waitCv;
  bool inWrite = false;
  bool closing = false;
};

std::int64_t PortAudioOutput::QueuedFrom(const StreamState& s) {
  const std::uint64_t queued = s.writePos.load() - s.readPos.load();
  return static_cast<std::int64_t>(s.heardFrames.load() + queued / static_cast<std::uint64_t>(std::max(s.channels, 1)));
}

PortAudioOutput::PortAudioOutput(std::shared_ptr<SoundCard> card, mivo::Clock& clock)
    : AudioOutput(card), card_(std::move(card)), clock_(clock), s_(std::make_unique<StreamState>()) {
  s_->owner = this;
  s_->clock = &clock_;
  s_->dropouts.Attach(card_.get());
  s_->delay.Attach(card_.get());
  s_->watch.Attach(card_.get());
}

PortAudioOutput::~PortAudioOutput() {
  Close();
  if (s_->src != nullptr) src_delete(s_->src);
}

void PortAudioOutput::SetVolume(int volume) { s_->volume.store(std::clamp(volume, 0, 100)); }
int PortAudioOutput::GetVolume() const { return s_->volume.load(); }
void PortAudioOutput::SetMuted(bool muted) { s_->muted.store(muted); }
bool PortAudioOutput::IsMuted() const { return s_->muted.load(); }
int PortAudioOutput::DeviceIndex() const { return s_->deviceIndex; }
int PortAudioOutput::LatencyMode() const { return s_->latencyMode; }

double PortAudioOutput::BufferedSeconds() const {
  const StreamState& s = *s_;
  if (s.channels <= 0 || s.deviceRate <= 0) return 0.0;
  const std::uint64_t queued = s.writePos.load() - std::max(s.readPos.load(), s.skipTo.load());
  return static_cast<double>(queued) / (s.channels * static_cast<double>(s.deviceRate)) +
         static_cast<double>(s.deviceBufferMs) / 1000.0;
}

PortAudioOutput::Stats PortAudioOutput::GetStats() const {
  Stats st;
  st.writes = s_->writes.load();
  st.samplesIn = s_->samplesIn.load();
  st.queued = s_->queued.load();
  st.callbacks = s_->callbacks.load();
  st.samplesOut = s_->samplesOut.load();
  st.underruns = s_->dropouts.Underruns();
  st.hostUnderflows = s_->dropouts.HostUnderflows();
  st.residual = s_->writePos.load() - s_->readPos.load();
  st.sampleRate = s_->sampleRate;
  st.deviceRate = s_->deviceRate;
  st.channels = s_->channels;
  st.active = s_->active.load();
  st.started = s_->started.load();
  return st;
}

bool PortAudioOutput::Initialize(int sampleRate, int channels, const std::string& device) {
  if (s_->stream) {
    mivo::Logf("PortAudio", "Initialize on an open output");
    return false;
  }
  if (sampleRate <= 0 || channels < 1) {
    mivo::Warnf("PortAudio", "Initialize: unusable format %d Hz x %d channels", sampleRate, channels);
    return false;
  }
  if (!card_ || !card_->Host()) return false;
  s_->sampleRate = sampleRate;
  // The ring and the stream carry stereo, or mono for a one-channel output.
  s_->channels = channels == 1 ? 1 : 2;
  const DeviceSpec spec = ParseDeviceString(device, s_->deviceIndex);
  s_->deviceIndex = spec.index;
  s_->latencyMode = spec.latencyMode;
  AudioStreamRequest req;
  req.deviceIndex = spec.index;
  req.deviceName = card_->PreferredDevice();
  req.latencyMode = spec.latencyMode;
  req.channels = s_->channels;
  req.sampleRate = std::max(sampleRate, kLeastStreamRate);
  int opened = req.sampleRate;
  std::unique_ptr<AudioStream> stream = card_->Host()->Open(req, &PortAudioOutput::StreamCallback, s_.get(), &opened);
  if (!stream) {
    card_->NoteOutputLost();
    return false;
  }
  if (opened <= 0) opened = req.sampleRate;
  s_->deviceRate = opened;
  s_->dropouts.SetFormat(opened, s_->channels);
  if (s_->src != nullptr) {
    src_delete(s_->src);
    s_->src = nullptr;
  }
  if (opened != sampleRate) {
    int err = 0;
    s_->src = src_new(SRC_SINC_FASTEST, s_->channels, &err);
    if (s_->src == nullptr) {
      mivo::Logf("PortAudio", "rate converter: %s", src_strerror(err));
      stream->Close();
      return false;
    }
  }
  // A second of audio; two in the high class, whose lead-in and device buffer take a second
  // before a superframe joins them.
  const std::uint64_t seconds = s_->latencyMode == 2 ? 2 : 1;
  std::uint64_t capacity = 1;
  while (capacity < static_cast<std::uint64_t>(s_->channels) * static_cast<std::uint64_t>(opened) * seconds)
    capacity <<= 1;
  s_->ring.assign(capacity, 0.0f);
  s_->mask = capacity - 1;
  s_->silence.assign(capacity / 2, 0.0f);
  s_->writePos.store(0);
  s_->readPos.store(0);
  s_->skipTo.store(0);
  s_->ranDry.store(false);
  s_->deviceBufferMs = std::clamp<std::int64_t>(std::llround(1000.0 * stream->LatencySeconds()), 0, 1000);
  s_->watch.Reset(opened, s_->deviceBufferMs);
  s_->delay.Reset(opened, s_->deviceBufferMs, s_->latencyMode);
  s_->started.store(false);
  {
    std::lock_guard<std::mutex> lock(s_->waitMutex);
    s_->stream = std::move(stream);
    s_->closing = false;
  }
  s_->active.store(true);
  return true;
}

bool PortAudioOutput::ChangeInputRate(int sampleRate) {
  StreamState& s = *s_;
  if (!s.stream || sampleRate <= 0 || sampleRate > s.deviceRate) return false;
  if (sampleRate == s.sampleRate) return true;
  SRC_STATE_tag* src = nullptr;
  if (sampleRate != s.deviceRate) {
    int err = 0;
    src = src_new(SRC_SINC_FASTEST, s.channels, &err);
    if (src == nullptr) {
      mivo::Logf("PortAudio", "rate converter: %s", src_strerror(err));
      return false;
    }
  }
  if (s.src != nullptr) src_delete(s.src);
  s.src = src;
  s.sampleRate = sampleRate;
  return true;
}

bool PortAudioOutput::PlayInstead(const std::vector<double>& left, const std::vector<double>& right) {
  StreamState& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.waitMutex);
    if (!s.stream || s.closing || !s.active.load() || !s.started.load()) return false;
  }
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0 || s.skipTo.load() != 0) return false;
  const std::size_t count = Convert(left, right, n);
  const std::uint64_t w = s.writePos.load(std::memory_order_relaxed);
  const std::uint64_t held = w - s.readPos.load(std::memory_order_acquire);
  const std::uint64_t room = s.mask + 1 - held;
  const std::uint64_t ch = static_cast<std::uint64_t>(s.channels);
  // As long as what is held (the latency stays), as much as the block has and the ring can take
  // beside it, in whole frames.
  const std::uint64_t take = std::min<std::uint64_t>({held, count, room}) / ch * ch;
  if (take == 0) return false;
  const float* data = (s.src != nullptr ? s.converted.data() : s.interleaved.data()) + (count - take);
  s.samplesIn.fetch_add(take);
  if (!Queue(data, static_cast<std::size_t>(take))) return false;
  s.skipTo.store(w, std::memory_order_release);
  s.delay.NewProducer();
  return true;
}

std::size_t PortAudioOutput::Convert(const std::vector<double>& left, const std::vector<double>& right, std::size_t n) {
  StreamState& s = *s_;
  const auto clean = [](double x) { return std::isfinite(x) ? std::clamp(x, -1.0, 1.0) : 0.0; };
  const std::size_t ch = static_cast<std::size_t>(s.channels);
  s.interleaved.resize(n * ch);
  if (ch == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      s.interleaved[2 * i] = static_cast<float>(clean(left[i]));
      s.interleaved[2 * i + 1] = static_cast<float>(clean(right[i]));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) s.interleaved[i] = static_cast<float>(0.5 * (clean(left[i]) + clean(right[i])));
  }
  if (s.src == nullptr) return s.interleaved.size();
  const double ratio = static_cast<double>(s.deviceRate) / s.sampleRate;
  const std::size_t outFrames = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio)) + 64;
  s.converted.resize(outFrames * ch);
  SRC_DATA d{};
  d.data_in = s.interleaved.data();
  d.input_frames = static_cast<long>(n);
  d.data_out = s.converted.data();
  d.output_frames = static_cast<long>(outFrames);
  d.src_ratio = ratio;
  d.end_of_input = 0;
  if (src_process(s.src, &d) != 0) return 0;
  return static_cast<std::size_t>(d.output_frames_gen) * ch;
}

void PortAudioOutput::Disable(const char* why) {
  mivo::Logf("PortAudio", "%s", why);
  StreamState& s = *s_;
  s.active.store(false);
  // What the ring still held goes unheard with every block after it.
  const std::uint64_t held = s.writePos.load() - s.readPos.load();
  if (card_ != nullptr) {
    card_->NoteOutputLost();
    if (s.deviceRate > 0 && s.channels > 0)
      card_->CountUnheard(static_cast<double>(held) / (static_cast<double>(s.deviceRate) * s.channels));
  }
}

bool PortAudioOutput::Queue(const float* data, std::size_t count) {
  StreamState& s = *s_;
  const std::uint64_t capacity = s.mask + 1;
  std::size_t done = 0;
  int waitedMs = 0;
  while (done < count && s.active.load()) {
    const std::uint64_t w = s.writePos.load(std::memory_order_relaxed);
    const std::uint64_t r = s.readPos.load(std::memory_order_acquire);
    const std::uint64_t space = capacity - (w - r);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, space));
    if (k > 0) {
      const std::size_t at = static_cast<std::size_t>(w & s.mask);
      const std::size_t first = std::min<std::size_t>(k, static_cast<std::size_t>(capacity) - at);
      std::memcpy(s.ring.data() + at, data + done, first * sizeof(float));
      std::memcpy(s.ring.data(), data + done + first, (k - first) * sizeof(float));
      s.writePos.store(w + k, std::memory_order_release);
      s.queued.fetch_add(k);
      done += k;
      waitedMs = 0;
    }
    if (done >= count) break;
    // A full ring before the start (a block longer than the ring) starts the stream early.
    if (!s.started.load()) {
      std::string error;
      if (!s.stream->Start(error)) {
        Disable(("Failed to start stream: " + error + " \xE2\x80\x94 disabling output").c_str());
        return false;
      }
      s.started.store(true);
      if (card_ != nullptr) card_->NoteOutputBack();
    }
    // The ring is full: over a second of sound waits before this block. Wait about as long as
    // the card takes to play the room the block still needs, and no less than 20 ms (the card
    // takes in pieces of its buffer, not sample by sample): a ring that stays full (a sound
    // server slow to start takes a second while the producer goes on) would otherwise wake the
    // writer every few milliseconds for as long as the run lasts.
    const std::uint64_t perMs = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(s.deviceRate) * static_cast<std::uint64_t>(s.channels) / 1000, 1);
    const int waitMs = static_cast<int>(std::clamp<std::uint64_t>((count - done) / perMs, 20, 50));
    {
      std::unique_lock<std::mutex> lock(s.waitMutex);
      if (s.waitCv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return s.closing; })) return false;
    }
    waitedMs += waitMs;
    if (!s.stream->IsActive() || waitedMs >= kDrainLimitMs) {
      Disable("Output stream stopped draining (device removed?) \xE2\x80\x94 disabling output");
      return false;
    }
  }
  return s.active.load();
}

void PortAudioOutput::SetInputTime(double seconds) { s_->delay.SetInputTime(seconds); }

void PortAudioOutput::SetDeliverySeconds(double seconds) { s_->delay.SetDeliverySeconds(seconds, s_->sampleRate); }

void PortAudioOutput::SetDeliveryWanderSeconds(double seconds) { s_->delay.SetDeliveryWanderSeconds(seconds); }

std::size_t PortAudioOutput::QueueLeadIn() {
  StreamState& s = *s_;
  const std::int64_t ms = s.delay.LeadInMs(s.sampleRate);
  const std::uint64_t floats = static_cast<std::uint64_t>(s.deviceRate) * static_cast<std::uint64_t>(s.channels) *
                               static_cast<std::uint64_t>(ms) / 1000;
  return QueueSilence(static_cast<std::size_t>(floats));
}

std::size_t PortAudioOutput::QueueSilence(std::size_t floats) {
  StreamState& s = *s_;
  // At most half the ring, so the block after it always fits beside it.
  const std::size_t n = std::min(floats, s.silence.size()) / static_cast<std::size_t>(s.channels) *
                        static_cast<std::size_t>(s.channels);
  s.samplesIn.fetch_add(n);
  Queue(s.silence.data(), n);
  return n;
}

bool PortAudioOutput::QueueBefore(std::int64_t from, std::size_t frames, const std::vector<float>& heldLate,
                                  bool heldLateLost) {
  StreamState& s = *s_;
  const std::size_t ch = static_cast<std::size_t>(s.channels);
  std::int64_t at = from;
  // The blocks held back as late are heard first, in the silence this block opens: they came
  // after their time only because the ring ran dry before them (the decoder's last frames
  // before a fault, held up while it searched), and left out they made the silence longer
  // by as much.
  if (const std::size_t put = std::min(heldLate.size() / ch, frames); put > 0) {
    s.dropouts.NoteBlock(QueuedFrom(s), heldLate.data(), put, heldLateLost);
    if (!Queue(heldLate.data(), put * ch)) return false;
    at += static_cast<std::int64_t>(put);
    frames -= put;
  }
  while (frames > 0) {
    const std::size_t put = QueueSilence(frames * ch) / ch;
    if (put == 0) break;
    if (s.dropouts.SoundQueued()) s.dropouts.NotePutInSilence(at, static_cast<std::int64_t>(put));
    at += static_cast<std::int64_t>(put);
    frames -= std::min(frames, put);
  }
  return true;
}

bool PortAudioOutput::Write(const std::vector<double>& left, const std::vector<double>& right) {
  StreamState& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.waitMutex);
    if (!s.stream || s.closing || left.empty()) return false;
    s.inWrite = true;
  }
  struct Leave {
    StreamState& s;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(s.waitMutex);
        s.inWrite = false;
      }
      s.waitCv.notify_all();
    }
  } leave{s};

  TapAndMeter(left, right);
  // Every producer hands full scale 1.0; a shorter right channel bounds the block.
  const std::size_t n = std::min(left.size(), right.size());
  const std::size_t count = Convert(left, right, n);
  s.samplesIn.fetch_add(count);
  s.writes.fetch_add(1);
  if (!s.active.load()) {
    // The output was lost: the producer goes on, its sound goes nowhere and is counted.
    if (card_ != nullptr && s.sampleRate > 0) card_->CountUnheard(static_cast<double>(n) / s.sampleRate);
    return true;
  }

  const mivo::Clock::TimePoint now = clock_.Now();
  if (!s.started.load() && card_ != nullptr && card_->SoundHeld(now)) {
    // The owner holds the sound back (its window does not show yet): this block is not heard and
    // leaves no trace in the timing, so the first block after the hold starts the stream as a
    // first block does.
    if (s.sampleRate > 0) card_->CountHeldBack(static_cast<double>(n) / s.sampleRate);
    return true;
  }

  // Lateness of this block against the earliest arrival pattern seen: the jitter the lead-in
  // has to cover.
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const double deliveredBefore = s.delay.NoteArrival(nowNs, n, s.sampleRate);

  const std::size_t ch = static_cast<std::size_t>(s.channels);
  const double inputTime = s.delay.TakeInputTime();
  const bool timed = std::isfinite(inputTime);
  const float* const block = s.src != nullptr ? s.converted.data() : s.interleaved.data();
  // What was held back as late goes with the timed block that follows it, or not at all.
  std::vector<float> heldLate;
  const bool heldLateLost = s.delay.TakeHeldLate(heldLate);
  // Device frames of the block's start left out: it came after its time on the listener's.
  std::size_t late = 0;
  // Frames the block is made shorter (positive) or longer by, to hold the delay.
  int correction = 0;
  s.delay.TakeExtraLeadIn(s.watch.ExtraLeadIn());
  if (s.started.load() && timed && s.delay.Anchored()) {
    if (s.ranDry.exchange(false)) s.delay.StartCutting();
    const std::int64_t from = QueuedFrom(s);
    const PlaybackDelay::Placement p = s.delay.Place(from, inputTime, count / ch);
    if (p.kind == PlaybackDelay::Placement::kEarly) {
      if (!QueueBefore(from, p.silence, heldLate, heldLateLost)) return false;
    } else if (p.kind == PlaybackDelay::Placement::kLate) {
      late = p.late;
      // Left out whole: kept for the silence a later block may open (at most half the ring).
      if (late * ch == count) s.delay.HoldLate(heldLate, block, count, s.silence.size(), heldLateLost || LostAudio());
    }
    correction = p.correction;
    s.delay.NoteMoved(p.residual);
  } else if (!s.started.load()) {
    s.delay.SetStartDelay(static_cast<double>(QueueLeadIn() / ch) / s.deviceRate);
    s.watch.MarkLeadInEnd(s.writePos.load());
  } else if (s.ranDry.exchange(false)) {
    const double fill = static_cast<double>(s.writePos.load() - s.readPos.load()) / static_cast<double>(ch) /
                        s.deviceRate;
    const double gap = s.delay.RestartAfterDry(nowNs, deliveredBefore, n, s.sampleRate, fill);
    if (gap > 0.0) {
      const std::int64_t from = QueuedFrom(s);
      const auto frames = static_cast<std::size_t>(std::llround(gap * s.deviceRate));
      s.dropouts.NoteSilence(from, static_cast<std::int64_t>(QueueSilence(frames * ch) / ch));
    }
  }
  s.delay.Delivered(n);
  const float* data = block + late * ch;
  std::size_t heard = count - late * ch;
  if (correction != 0 && heard / ch > 2 * static_cast<std::size_t>(std::abs(correction))) {
    const std::vector<float>& corrected = s.delay.Corrected(data, heard / ch, ch, correction);
    data = corrected.data();
    heard = corrected.size();
    s.samplesIn.fetch_add(heard);
    s.samplesIn.fetch_sub(count - late * ch);
  }
  if (timed && !s.delay.Anchored() && s.active.load()) s.delay.Anchor(QueuedFrom(s), inputTime);
  // A block after sound, heard once what the ring holds is played.
  if (heard > 0) s.dropouts.NoteBlock(QueuedFrom(s), data, heard / ch, LostAudio());
  else s.dropouts.NoteEmptyBlock(LostAudio());
  const std::uint64_t queuedBefore = s.queued.load();
  if (heard > 0 && !Queue(data, heard)) {
    // Lost while it waited for room: the part of the block the ring did not take is unheard
    // (what it took was counted with the ring at the loss).
    const std::uint64_t taken = s.queued.load() - queuedBefore;
    if (!s.active.load() && card_ != nullptr && s.deviceRate > 0 && heard > taken)
      card_->CountUnheard(static_cast<double>(heard - taken) / (static_cast<double>(s.deviceRate) * static_cast<double>(ch)));
    return false;
  }
  if (!s.started.load() && s.active.load()) {
    std::string error;
    if (!s.stream->Start(error)) {
      Disable(("Failed to start stream: " + error + " \xE2\x80\x94 disabling output").c_str());
      return false;
    }
    s.started.store(true);
    if (card_ != nullptr) card_->NoteOutputBack();
    mivo::Logf("PortAudio", "sound starts (%.1f s held back before it)", card_ != nullptr ? card_->HeldBackSeconds() : 0.0);
  }
  return true;
}

void PortAudioOutput::PlayOut() {
  StreamState& s = *s_;
  std::uint64_t lastRead = s.readPos.load();
  auto lastMove = std::chrono::steady_clock::now();
  while (s.writePos.load() > s.readPos.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t r = s.readPos.load();
    const auto now = std::chrono::steady_clock::now();
    if (r != lastRead) {
      lastRead = r;
      lastMove = now;
    } else if (now - lastMove >= std::chrono::milliseconds(kPlayOutStallMs + s.deviceBufferMs)) {
      mivo::Logf("PortAudio", "stream stopped taking; %llu samples not played",
                 static_cast<unsigned long long>(s.writePos.load() - r));
      return;
    }
  }
  // The device's own buffer holds the last callbacks' samples that much longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20 + s.deviceBufferMs));
}

void PortAudioOutput::Close() {
  StreamState& s = *s_;
  std::unique_ptr<AudioStream> stream;
  {
    std::unique_lock<std::mutex> lock(s.waitMutex);
    if (!s.stream) return;
    // The end of what was queued is heard: the stream plays out before it goes, unless a
    // Write still waits (closing from another thread, which must not wait behind it).
    if (!s.inWrite && !s.closing && s.started.load() && s.active.load() && s.stream->IsActive()) {
      s.closing = true;
      s.playingOut.store(true);
      lock.unlock();
      PlayOut();
      lock.lock();
      if (!s.stream) return;  // another Close took it meanwhile
    }
    s.closing = true;
    s.active.store(false);
    s.waitCv.notify_all();
    s.waitCv.wait(lock, [&] { return !s.inWrite; });
    stream = std::move(s.stream);
  }
  stream->Close();
  stream.reset();
  s.started.store(false);
  s.playingOut.store(false);
  const Stats st = GetStats();
  mivo::Logf("PortAudio", "Summary: writes=%llu samplesIn=%llu queued=%llu dropped=%llu callbacks=%llu samplesOut=%llu "
               "underruns=%llu hostUnderflows=%llu residual=%llu rate=%dx%d",
               static_cast<unsigned long long>(st.writes), static_cast<unsigned long long>(st.samplesIn),
               static_cast<unsigned long long>(st.queued),
               static_cast<unsigned long long>(st.samplesIn > st.queued ? st.samplesIn - st.queued : 0),
               static_cast<unsigned long long>(st.callbacks), static_cast<unsigned long long>(st.samplesOut),
               static_cast<unsigned long long>(st.underruns), static_cast<unsigned long long>(st.hostUnderflows),
               static_cast<unsigned long long>(st.residual),
               st.deviceRate, st.channels);
  std::lock_guard<std::mutex> lock(s.waitMutex);
  s.closing = false;
}

int PortAudioOutput::StreamCallback(float* out, unsigned long frames, unsigned flags, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const std::size_t ch = static_cast<std::size_t>(s->channels);
  const std::size_t n = static_cast<std::size_t>(frames) * ch;
  if (!s->active.load(std::memory_order_acquire)) {
    std::fill(out, out + n, 0.0f);
    return 1;
  }
  std::uint64_t r = s->readPos.load(std::memory_order_relaxed);
  // What PlayInstead replaced is not played; its replacement is queued behind it.
  if (s->skipTo.load(std::memory_order_relaxed) != 0) r = std::max(r, s->skipTo.exchange(0, std::memory_order_acquire));
  const std::int64_t nowNs =
      s->clock != nullptr
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(s->clock->Now().time_since_epoch()).count()
          : 0;
  std::uint64_t heard = s->heardFrames.load(std::memory_order_relaxed);
  // The start's lead-in is still playing and the device takes more than its buffer ahead of the
  // wall clock (a sound server that filled 0.25 s more than the buffer it gave at its start): the
  // excess is played as more lead-in, so the ring keeps the margin the lead-in left it.
  std::size_t extra = 0;
  if (s->clock != nullptr) extra = static_cast<std::size_t>(s->watch.LeadInExcess(r, nowNs, heard, frames)) * ch;
  std::fill(out, out + extra, 0.0f);
  float* const dst = out + extra;
  const std::size_t want = n - extra;
  const std::uint64_t w = s->writePos.load(std::memory_order_acquire);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, w - r));
  const std::size_t capacity = static_cast<std::size_t>(s->mask + 1);
  const std::size_t at = static_cast<std::size_t>(r & s->mask);
  const std::size_t first = std::min(take, capacity - at);
  std::memcpy(dst, s->ring.data() + at, first * sizeof(float));
  std::memcpy(dst + first, s->ring.data(), (take - first) * sizeof(float));
  s->readPos.store(r + take, std::memory_order_release);
  s->callbacks.fetch_add(1, std::memory_order_relaxed);
  s->samplesOut.fetch_add(take, std::memory_order_relaxed);
  const bool hostUnderflow = (flags & kHostUnderflow) != 0;
  const bool shortRing = take < want && !s->playingOut.load(std::memory_order_relaxed);
  if (take < want) std::fill(dst + take, out + n, 0.0f);
  s->dropouts.CountPull(shortRing, hostUnderflow);
  if (shortRing) s->ranDry.store(true);
  if (s->clock != nullptr) s->watch.Track(nowNs, frames, heard, hostUnderflow, r, s->dropouts);
  s->heardFrames.store(heard + frames);
  s->dropouts.NotePulled(heard, n, want, take, shortRing, hostUnderflow);
  if (take > 0 && s->owner != nullptr) {
    float pl = 0.0f, pr = 0.0f;
    if (ch == 2) {
      for (std::size_t i = 0; i + 1 < take; i += 2) {
        pl = std::max(pl, std::fabs(dst[i]));
        pr = std::max(pr, std::fabs(dst[i + 1]));
      }
    } else {
      for (std::size_t i = 0; i < take; ++i) pl = std::max(pl, std::fabs(dst[i]));
      pr = pl;
    }
    s->owner->ReportPlayedLevels(pl, pr);
  }
  if (s->muted.load(std::memory_order_relaxed)) {
    std::fill(out, out + n, 0.0f);
  } else {
    const int v = s->volume.load(std::memory_order_relaxed);
    if (v < 100) {
      const float g = static_cast<float>(v) * 0.01f;
      for (std::size_t i = 0; i < take; ++i) dst[i] *= g;
    }
  }
  return 0;
}

}  // namespace mivo::pipeline
