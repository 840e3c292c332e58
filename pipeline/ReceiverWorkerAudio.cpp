// The worker's sound: the decoders' outputs (sound card, WAV file, none), their volume and mute,
// the levels they meter and what the run has lost on the way out.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/Log.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo::pipeline {

void ReceiverWorker::SetAudioDeviceIndex(std::int32_t index) { audio_device_index_.store(index < 0 ? -1 : index); }

bool ReceiverWorker::EnsureWavRunFile() {
  if (audio_mode_.load() != drm::PcmSink::kWavFile) return false;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    path = audio_output_path_;
  }
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(wav_run_mutex_);
  // A file that could not be made is said once a run, not at every output the run opens; those
  // outputs discard.
  if (path == wav_refused_path_) return false;
  if (!wav_run_file_ || WavRunFile::Find(path) != wav_run_file_) wav_run_file_ = WavRunFile::Open(path);
  if (!wav_run_file_) wav_refused_path_ = path;
  return wav_run_file_ != nullptr;
}

void ReceiverWorker::PublishLosses() {
  const InputOverflowCounter& o = intake_.Overflows();
  state_.inputOverflows.store(o.Events() - losses_base_.overflows, std::memory_order_relaxed);
  const std::int32_t rate = iq_sample_rate_.load();
  const std::uint64_t dropped = o.Samples() - losses_base_.droppedSamples;
  state_.inputDroppedSeconds.store(rate > 0 ? static_cast<double>(dropped) / rate : 0.0, std::memory_order_relaxed);
  state_.audioUnderruns.store(settings_.soundCard ? settings_.soundCard->Underruns() - losses_base_.underruns : 0,
                             std::memory_order_relaxed);
  state_.audioFileFailures.store(AudioFileFailures() - losses_base_.fileFailures, std::memory_order_relaxed);
}

std::string ReceiverWorker::PathDeviceText() const {
  const std::int32_t index = audio_device_index_.load();
  return index >= 0 ? std::to_string(index) + ":1" : std::string(":1");
}

AudioOutputSpec ReceiverWorker::GetAudioOutputSpec() const {
  const std::int32_t mode = audio_mode_.load();
  if (mode == drm::PcmSink::kWavFile) {
    {
      std::lock_guard<std::mutex> lock(wav_run_mutex_);
      if (!wav_refused_path_.empty()) return {0, ""};
    }
    std::lock_guard<std::mutex> lock(params_mutex_);
    if (!audio_output_path_.empty()) return {drm::PcmSink::kWavFile, audio_output_path_};
    return {0, ""};
  }
  if (mode != 1) return {0, ""};
  // Formatted into a buffer: GCC 12 at -O3 misreads the inlined string concatenation as an
  // overlapping copy (-Wrestrict).
  char device[32];
  const std::int32_t index = audio_device_index_.load();
  if (index >= 0)
    std::snprintf(device, sizeof device, "%d:%d", static_cast<int>(index), static_cast<int>(audio_latency_class_));
  else
    std::snprintf(device, sizeof device, ":%d", static_cast<int>(audio_latency_class_));
  return {1, device};
}

void ReceiverWorker::ApplyDecoderAudioSettings(std::int32_t stream) {
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  auto& d = audio_decoders_[static_cast<std::size_t>(stream & 3)];
  if (!d) return;
  d->SetVolume(volume_.load());
  d->SetMuted(muted_.load());
}

void ReceiverWorker::StartAudioDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot) {
  if (stream < 0 || stream > 3 || !pipeline_built_.load()) return;
  std::lock_guard<std::recursive_mutex> control(decoder_control_mutex_);
  const auto i = static_cast<std::size_t>(stream);
  // A decoder already on the stream may sit in a blocking read of it: it is woken, joined and
  // gone before the new one reads, so one reader owns the stream at any time.
  TakeAudioDecoder(stream).reset();
  auto dec = chain_.MakeAudioDecoder(msc_streams_[i].get(), params_.get(), stream);
  // The outputs Initialize makes start with the current settings; they are handed over again
  // below, under the slot lock, for a setter that runs meanwhile.
  dec->SetVolume(volume_.load());
  dec->SetMuted(muted_.load());
  if (serviceSlot >= 0) dec->SetServiceHint(serviceSlot);
  const AudioOutputSpec spec = toSoundCard ? GetAudioOutputSpec() : AudioOutputSpec{};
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
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  // Under the slot lock, like the setters: the decoder hands these to every output it makes.
  dec->SetVolume(volume_.load());
  dec->SetMuted(muted_.load());
  audio_decoders_[i] = std::move(dec);
  if (ok) audio_decoders_[i]->StartThread();
}

std::unique_ptr<drm::Layer4AudioDecoder> ReceiverWorker::TakeAudioDecoder(std::int32_t stream) {
  const auto i = static_cast<std::size_t>(stream & 3);
  drm::Layer4AudioDecoder* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    old = audio_decoders_[i].get();
  }
  if (old == nullptr) return nullptr;
  drm::ThreadSafeStream* s = msc_streams_[i].get();
  if (s) s->Abort();
  old->StopThread();
  old->JoinThread();
  if (s) s->Reopen();
  RetireAudioOutput(*old);
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  return std::move(audio_decoders_[i]);
}

void ReceiverWorker::RetireAudioOutput(drm::Layer4AudioDecoder& stopped) {
  // The decoder stays in its slot until its output is gone: a volume or mute set while it stops
  // still reaches that output, and no output outlives the setters' reach with an older value.
  stopped.ResetAudioOutput(drm::PcmSink::kNull, "");
}

void ReceiverWorker::OnLevel(int, float left, float right, void* user) {
  if (user == nullptr) return;
  const auto* target = static_cast<const LevelTarget*>(user);
  const int slot = target->slot;
  ReceptionState* s = target->state;
  s->levels[static_cast<std::size_t>(2 * slot)].store(left, std::memory_order_relaxed);
  s->levels[static_cast<std::size_t>(2 * slot + 1)].store(right, std::memory_order_relaxed);
  s->levelUpdates.fetch_add(1, std::memory_order_relaxed);
}

void ReceiverWorker::ApplyAudioSettings(AudioOutput* output, std::int32_t* last) {
  if (output == nullptr || last == nullptr) return;
  const std::int32_t generation = audio_settings_generation_.load();
  if (generation == *last) return;
  output->SetVolume(volume_.load());
  output->SetMuted(muted_.load());
  *last = generation;
}

void ReceiverWorker::ReopenAudioOutput(std::unique_ptr<AudioOutput>& output, std::int32_t* last) {
  if (last == nullptr) return;
  const std::int32_t generation = output_device_generation_.load();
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
    output = MakeAudioOutput(drm::PcmSink::kSoundCard, settings_.soundCard);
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

void ReceiverWorker::OnMonoTap(const float* samples, int count, int sampleRate, void* user) {
  if (user != nullptr) static_cast<ReceiverWorker*>(user)->FeedAudioSpectrum(samples, count, sampleRate);
}

void ReceiverWorker::FeedAudioSpectrum(const float* samples, int count, int sampleRate) {
  taps_.FeedAudio(samples, count, sampleRate);
}

void ReceiverWorker::PublishDecoderLevels() {
  // The AM and FM paths publish their levels with their audio; the decoders' exist in DRM only.
  if (current_mode_.load() != ReceiveMode::kDrm) return;
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int32_t s = stream_to_slot_[i].load();
    const auto& d = audio_decoders_[i];
    if (s < 0 || s > 3 || !d || !d->Running()) continue;
    float l = 0.0f, r = 0.0f;
    d->GetLevels(l, r);
    state_.levels[static_cast<std::size_t>(2 * s)].store(l, std::memory_order_relaxed);
    state_.levels[static_cast<std::size_t>(2 * s + 1)].store(r, std::memory_order_relaxed);
  }
}

// ---- IQ intake -----------------------------------------------------------------------------

}  // namespace mivo::pipeline
