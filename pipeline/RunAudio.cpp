// The run's sound: the decoders' outputs (sound card, WAV file, none), their volume and mute, the
// levels they meter, and the AM and FM paths' outputs.
#include "pipeline/RunAudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/Log.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioHost.h"
#include "pipeline/SoundCard.h"

namespace mivo::pipeline {

RunAudio::RunAudio(ReceptionState& state, ReceiverControl& control, SpectrumTaps& taps, mivo::Clock& clock,
                   drm::DrmChain& chain)
    : state_(state), control_(control), taps_(taps), clock_(clock), chain_(chain) {
  for (int i = 0; i < 4; ++i) level_targets_[static_cast<std::size_t>(i)] = {&state_, i};
}

RunAudio::~RunAudio() { ReleaseSoundCard(); }

std::int64_t RunAudio::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

void RunAudio::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(path_mutex_);
  path_ = path;
}

std::string RunAudio::Path() const {
  std::lock_guard<std::mutex> lock(path_mutex_);
  return path_;
}

void RunAudio::SetVolume(std::int32_t volume) {
  volume_.store(std::clamp(volume, 0, 100));
  SettingsChanged();
}

void RunAudio::SetMuted(bool muted) {
  muted_.store(muted);
  SettingsChanged();
}

void RunAudio::SettingsChanged() {
  settings_generation_.fetch_add(1);
  // The values are read under the slot lock, so of two racing setters the later locker hands
  // every decoder the newest pair; a decoder inserted meanwhile got it from StartDecoder.
  chain_.WithAudioDecoders([this](std::int32_t, drm::Layer4AudioDecoder& d) {
    d.SetVolume(volume_.load());
    d.SetMuted(muted_.load());
  });
}

void RunAudio::StartRun() {
  EnsureWavRunFile();
  if (mode_.load() == drm::PcmSink::kSoundCard && sound_card_ && sound_card_->OnPortAudio() &&
      !port_audio_start_.joinable() && !holds_port_audio_.load())
    port_audio_start_ = std::thread([this, card = sound_card_] {
      card->WaitForEarlySetUp(stop_port_audio_start_);
      if (!stop_port_audio_start_.load()) holds_port_audio_.store(PortAudioAcquire());
    });
}

void RunAudio::EndRun() {
  std::lock_guard<std::mutex> lock(wav_mutex_);
  wav_file_.reset();
  wav_refused_path_.clear();
}

void RunAudio::ReleaseSoundCard() {
  if (port_audio_start_.joinable()) {
    stop_port_audio_start_.store(true);
    if (sound_card_) sound_card_->WakeEarlySetUp();
    port_audio_start_.join();
    stop_port_audio_start_.store(false);
  }
  if (holds_port_audio_.exchange(false)) PortAudioRelease();
}

bool RunAudio::EnsureWavRunFile() {
  if (mode_.load() != drm::PcmSink::kWavFile) return false;
  const std::string path = Path();
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(wav_mutex_);
  // A file that could not be made is said once a run, not at every output the run opens; those
  // outputs discard.
  if (path == wav_refused_path_) return false;
  if (!wav_file_ || WavRunFile::Find(path) != wav_file_) wav_file_ = WavRunFile::Open(path);
  if (!wav_file_) wav_refused_path_ = path;
  return wav_file_ != nullptr;
}

std::string RunAudio::PathDeviceText() const {
  const std::int32_t index = device_index_.load();
  return index >= 0 ? std::to_string(index) + ":1" : std::string(":1");
}

AudioOutputSpec RunAudio::OutputSpec() const {
  // The heard sound written nowhere (no output asked for, a file that could not be made) is
  // still the listener's: its silences are counted (NullAudioOutput).
  const AudioOutputSpec nowhere{drm::PcmSink::kNull, NullAudioOutput::kHeardNowhere};
  const drm::PcmSink::Type mode = mode_.load();
  if (mode == drm::PcmSink::kWavFile) {
    {
      std::lock_guard<std::mutex> lock(wav_mutex_);
      if (!wav_refused_path_.empty()) return nowhere;
    }
    std::string path = Path();
    if (!path.empty()) return {drm::PcmSink::kWavFile, std::move(path)};
    return nowhere;
  }
  if (mode != drm::PcmSink::kSoundCard) return nowhere;
  // Formatted into a buffer: GCC 12 at -O3 misreads the inlined string concatenation as an
  // overlapping copy (-Wrestrict).
  char device[32];
  const std::int32_t index = device_index_.load();
  if (index >= 0)
    std::snprintf(device, sizeof device, "%d:%d", static_cast<int>(index), static_cast<int>(latency_class_));
  else
    std::snprintf(device, sizeof device, ":%d", static_cast<int>(latency_class_));
  return {drm::PcmSink::kSoundCard, device};
}

void RunAudio::ApplyDecoderSettings(std::int32_t stream) {
  chain_.WithAudioDecoder(stream, [this](drm::Layer4AudioDecoder& d) {
    d.SetVolume(volume_.load());
    d.SetMuted(muted_.load());
  });
}

void RunAudio::StartDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot,
                            drm::DRMParameters* params) {
  std::lock_guard<std::recursive_mutex> control(chain_.DecoderControl());
  // A decoder already on the stream may sit in a blocking read of it: it is woken, joined and
  // gone before the new one reads, so one reader owns the stream at any time.
  chain_.TakeAudioDecoder(stream).reset();
  auto dec = chain_.Builder().MakeAudioDecoder(chain_.Msc(stream), params, stream);
  // The outputs Initialize makes start with the current settings; they are handed over again
  // below, under the slot lock, for a setter that runs meanwhile.
  dec->SetVolume(volume_.load());
  dec->SetMuted(muted_.load());
  if (serviceSlot >= 0) dec->SetStreamService(serviceSlot);
  dec->SetServiceChoice(&state_.service);
  const AudioOutputSpec spec = toSoundCard ? OutputSpec() : AudioOutputSpec{};
  dec->ResetAudioOutput(spec.type, spec.device);
  // Level callback and tap are kept by the decoder for every output it makes, also after an
  // Initialize that fails now and succeeds in a later cycle.
  if (serviceSlot >= 0 && serviceSlot <= 3)
    dec->SetLevelCallback(&OnLevel, &level_targets_[static_cast<std::size_t>(serviceSlot)]);
  const bool ok = dec->Initialize() == drm::LayerStatus::kOk;
  if (toSoundCard) {
    const int rate = dec->OutputRate() > 0 ? dec->OutputRate() : 48000;
    dec->SetPCMTap(&OnMonoTap, rate, this);
  }
  // Under the slot lock, like the setters: the decoder hands these to every output it makes.
  chain_.PutAudioDecoder(stream, std::move(dec), ok, [this](drm::Layer4AudioDecoder& d) {
    d.SetVolume(volume_.load());
    d.SetMuted(muted_.load());
  });
}

void RunAudio::PlayOn(drm::Layer4AudioDecoder& dec, std::int32_t stream) {
  const AudioOutputSpec spec = OutputSpec();
  Logf("AudioSwap", "swap new_stream=%d out_type=%d running=%d", stream, static_cast<int>(spec.type),
       dec.Running() ? 1 : 0);
  dec.SwapAudioOutput(spec.type, spec.device);
  ApplyDecoderSettings(stream);
  const int rate = dec.OutputRate() > 0 ? dec.OutputRate() : 48000;
  dec.SetPCMTap(&OnMonoTap, rate, this);
  Logf("AudioSwap", "PCM tap attached to stream %d, ao=%s", stream, dec.HasOutput() ? "ok" : "null");
}

bool RunAudio::HandOver(drm::Layer4AudioDecoder& from, drm::Layer4AudioDecoder& to, std::int32_t stream) {
  const AudioOutputSpec spec = OutputSpec();
  drm::Layer4AudioDecoder::HandedOutput handed = from.TakeOutput();
  const bool same = handed.sink && handed.type == spec.type && handed.device == spec.device;
  if (!same || !to.AdoptOutput(handed)) {
    // What the old output holds is played out as a swap to the discarding output would.
    if (handed.sink) handed.sink->Close();
    return false;
  }
  Logf("AudioSwap", "output handed over to stream %d, its queued audio kept", stream);
  ApplyDecoderSettings(stream);
  const int rate = to.OutputRate() > 0 ? to.OutputRate() : 48000;
  to.SetPCMTap(&OnMonoTap, rate, this);
  return true;
}

void RunAudio::ReopenDecoderOutput(drm::Layer4AudioDecoder& dec, std::int32_t stream) {
  const AudioOutputSpec spec = OutputSpec();
  if (spec.type != drm::PcmSink::kSoundCard) return;
  Logf("AudioSwap", "output device changed, reopen stream %d", stream);
  dec.SwapAudioOutput(spec.type, spec.device);
  ApplyDecoderSettings(stream);
}

void RunAudio::OnLevel(int, float left, float right, void* user) {
  if (user == nullptr) return;
  const auto* target = static_cast<const LevelTarget*>(user);
  const int slot = target->slot;
  ReceptionState* s = target->state;
  s->levels[static_cast<std::size_t>(2 * slot)].store(left, std::memory_order_relaxed);
  s->levels[static_cast<std::size_t>(2 * slot + 1)].store(right, std::memory_order_relaxed);
  s->levelUpdates.fetch_add(1, std::memory_order_relaxed);
}

void RunAudio::OnMonoTap(const float* samples, int count, int sampleRate, void* user) {
  if (user != nullptr) static_cast<RunAudio*>(user)->FeedSpectrum(samples, count, sampleRate);
}

void RunAudio::PublishDecoderLevels(const std::array<std::atomic<std::int32_t>, 4>& streamToSlot) {
  chain_.WithAudioDecoders([&](std::int32_t i, drm::Layer4AudioDecoder& d) {
    const std::int32_t s = streamToSlot[static_cast<std::size_t>(i)].load();
    if (s < 0 || s > 3 || !d.Running()) return;
    float l = 0.0f, r = 0.0f;
    d.GetLevels(l, r);
    state_.levels[static_cast<std::size_t>(2 * s)].store(l, std::memory_order_relaxed);
    state_.levels[static_cast<std::size_t>(2 * s + 1)].store(r, std::memory_order_relaxed);
  });
}

void RunAudio::ApplySettings(AudioOutput* output, std::int32_t* last) {
  if (output == nullptr || last == nullptr) return;
  const std::int32_t generation = settings_generation_.load();
  if (generation == *last) return;
  output->SetVolume(volume_.load());
  output->SetMuted(muted_.load());
  *last = generation;
}

void RunAudio::ReopenOutput(std::unique_ptr<AudioOutput>& output, std::int32_t* last) {
  if (last == nullptr) return;
  const std::int32_t generation = device_generation_.load();
  if (generation == *last) return;
  *last = generation;
  const bool soundCard = control_.Options().soundCard;
  // An output that does not play on the sound card stays; a missing one is made anew, so a
  // device change resumes a path whose output had failed.
  if (output && !soundCard) return;
  if (output) {
    output->Close();
    output.reset();
  }
  if (soundCard) {
    output = MakeAudioOutput(drm::PcmSink::kSoundCard, sound_card_);
    if (output && !output->Initialize(48000, 2, PathDeviceText())) output.reset();
  }
  if (!output) {
    output = MakeAudioOutput(drm::PcmSink::kNull, nullptr);
    if (output && !output->Initialize(48000, 2, "")) output.reset();
  }
  if (output) {
    output->SetVolume(volume_.load());
    output->SetMuted(muted_.load());
  }
}

std::unique_ptr<AudioOutput> RunAudio::CreatePathOutput(const char* tag, std::int32_t* settingsApplied,
                                                        std::int32_t* deviceApplied) {
  const bool am = std::string(tag) == "AM";
  const drm::PcmSink::Type mode = mode_.load();
  const std::string path = Path();
  drm::PcmSink::Type kind = drm::PcmSink::kNull;
  if (mode == drm::PcmSink::kWavFile && !path.empty()) {
    // A path started before the run (SetReceiveMode) opens the run's file itself; a file that
    // could not be made leaves the path the discarding output.
    if (EnsureWavRunFile()) kind = drm::PcmSink::kWavFile;
  } else if (mode != drm::PcmSink::kNull) {
    kind = drm::PcmSink::kSoundCard;
  }
  std::unique_ptr<AudioOutput> out = MakeAudioOutput(kind, sound_card_);
  if (!out) {
    Warnf(tag, "no audio output could be created");
  } else if (out->Initialize(kAmFmPathRate, 2, kind == drm::PcmSink::kWavFile ? path : PathDeviceText())) {
    Logf(tag, "%s output open (48 kHz stereo)", kind == drm::PcmSink::kWavFile ? "WAV file" : am ? "sound card" : "audio");
  } else {
    Warnf(tag, "audio output did not open");
    out.reset();
  }
  if (!out) {
    // Without an output the path would stop publishing altogether: the discarding output keeps
    // demodulation, status, levels and spectra going until a device change reopens a real one.
    out = MakeAudioOutput(drm::PcmSink::kNull, nullptr);
    if (out && !out->Initialize(kAmFmPathRate, 2, "")) out.reset();
    if (out) Logf(tag, "falling back to the null audio output");
  }
  if (out) {
    *settingsApplied = settings_generation_.load();
    *deviceApplied = device_generation_.load();
    out->SetVolume(volume_.load());
    out->SetMuted(muted_.load());
  }
  return out;
}

AudioOutput* RunAudio::EnsurePathOutput(std::unique_ptr<AudioOutput>& output, const char* tag,
                                        std::int32_t* settingsApplied, std::int32_t* deviceApplied) {
  ReopenOutput(output, deviceApplied);
  if (!output) {
    output = MakeAudioOutput(drm::PcmSink::kNull, nullptr);
    if (output && !output->Initialize(kAmFmPathRate, 2, "")) output.reset();
    if (output) {
      Logf(tag, "no audio output: the null output takes the audio");
      *settingsApplied = -1;  // volume and mute follow with the first block
    }
  }
  return output.get();
}

void RunAudio::WritePathAudio(AudioOutput* output, std::int32_t* settingsApplied, const float* left,
                              const float* right, std::size_t stride, std::size_t count, int sampleRate) {
  path_left_.resize(count);
  path_right_.resize(count);
  path_mono_.resize(count);
  float peakLeft = 0.0f, peakRight = 0.0f;
  for (std::size_t k = 0; k < count; ++k) {
    const float l = left[k * stride], r = right[k * stride];
    // The outputs take -1..1 and scale to their own sample format.
    path_left_[k] = l;
    path_right_[k] = r;
    path_mono_[k] = 0.5f * (l + r);
    peakLeft = std::max(peakLeft, std::fabs(l));
    peakRight = std::max(peakRight, std::fabs(r));
  }
  ApplySettings(output, settingsApplied);
  output->Write(path_left_, path_right_);
  state_.amFmSampleCount.fetch_add(count);
  state_.levels[0].store(peakLeft, std::memory_order_relaxed);
  state_.levels[1].store(peakRight, std::memory_order_relaxed);
  FeedSpectrum(path_mono_.data(), static_cast<int>(count), sampleRate);
}

}  // namespace mivo::pipeline
