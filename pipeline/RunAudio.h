#pragma once
// The sound of one reception run: where the audio decoders and the AM and FM paths play (sound
// card, the run's WAV file, nowhere), the listener's volume and mute and the output device, the
// levels the decoders meter and the mono tap for the audio spectrum. The AM and FM paths' host.
//
// Threads: the setters run on any thread; the decoders are started and swapped on the
// supervisor's thread, the paths' outputs written on the worker's; the level and tap callbacks run
// on the decoders' threads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "drm/audio/PcmSink.h"
#include "drm/chain/DrmChain.h"
#include "pipeline/AmFmPaths.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/SpectrumTaps.h"

namespace mivo::pipeline {

class SoundCard;

// Where a decoder's output goes: its sink type and the device text (the sound card's index and
// latency class, the WAV file's path, NullAudioOutput::kHeardNowhere for the heard sound written
// nowhere; none for the discarding output of a service nobody hears).
struct AudioOutputSpec {
  drm::PcmSink::Type type = drm::PcmSink::kNull;
  std::string device;
};

class RunAudio final : public PathHost {
 public:
  RunAudio(ReceptionState& state, ReceiverControl& control, SpectrumTaps& taps, mivo::Clock& clock,
           drm::DrmChain& chain);
  RunAudio(const RunAudio&) = delete;
  RunAudio& operator=(const RunAudio&) = delete;
  ~RunAudio();

  // ---- the listener's choices (any thread) ----
  void SetSoundCard(std::shared_ptr<SoundCard> card) { sound_card_ = std::move(card); }
  void SetMode(drm::PcmSink::Type mode) { mode_.store(mode); }
  void SetPath(const std::string& path);
  void SetDeviceIndex(std::int32_t index) { device_index_.store(index < 0 ? -1 : index); }
  void NotifyDeviceChanged() { device_generation_.fetch_add(1); }
  void SetVolume(std::int32_t volume);  // clamped to 0..100
  void SetMuted(bool muted);
  std::int32_t Volume() const { return volume_.load(); }
  bool Muted() const { return muted_.load(); }
  std::int32_t SettingsGeneration() const { return settings_generation_.load(); }
  std::int32_t DeviceGeneration() const { return device_generation_.load(); }

  // ---- the run ----
  // The start: the run's WAV file (output mode WAV), a PortAudio reference for a run that plays
  // on the sound card, so service swaps do not initialise PortAudio anew every time. The
  // reference is taken on a thread of its own: PortAudio's set-up probes every ALSA and JACK
  // device (0.2 s on an idle machine, more under load), which held up the reception's start
  // while the first output needs the library seconds later (DRM: after the first FAC and SDC). An
  // output opened before the set-up ends waits for it in PortAudioAcquire. The set-up waits while
  // the sound card holds it back (SoundCard::HoldEarlySetUp).
  void StartRun();
  // Every output is closed: the run's WAV file gets its final header.
  void EndRun();
  // The PortAudio reference of the run goes (after its set-up ended).
  void ReleaseSoundCard();
  // Output mode WAV: opens the run's file unless it is open. False when the mode is another or the
  // file could not be made (said once a run).
  bool EnsureWavRunFile();
  AudioOutputSpec OutputSpec() const;

  // ---- the decoders ----
  // Makes and starts the decoder of a stream (a decoder already there is stopped first), its
  // output the run's when toSoundCard, else the discarding one; serviceSlot names its levels;
  // it reads the listener's service in the state (ReceptionState::service).
  void StartDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot, drm::DRMParameters* params);
  // The heard stream's decoder: its output becomes the run's, the tap feeds the audio spectrum.
  void PlayOn(drm::Layer4AudioDecoder& decoder, std::int32_t stream);
  // A service switch: the heard decoder's output, with the audio it still holds, goes on as the
  // new decoder's, so the new service follows without a gap. False when it cannot (no output, the
  // listener chose another output meanwhile, a rate the output cannot take): `from` then plays
  // into a discarding output and `to` needs PlayOn.
  bool HandOver(drm::Layer4AudioDecoder& from, drm::Layer4AudioDecoder& to, std::int32_t stream);
  // The listener picked another device: the heard decoder's output is reopened there.
  void ReopenDecoderOutput(drm::Layer4AudioDecoder& decoder, std::int32_t stream);
  // The playing decoders' levels into the state, by the slot each stream serves (worker pass).
  void PublishDecoderLevels(const std::array<std::atomic<std::int32_t>, 4>& streamToSlot);

  // ---- the AM and FM paths' outputs ----
  // Volume and mute for an output when the settings generation moved past *last.
  void ApplySettings(AudioOutput* output, std::int32_t* last);
  // Reopens an output on the sound card after the listener picked another device (the
  // discarding output when the sound card fails).
  void ReopenOutput(std::unique_ptr<AudioOutput>& output, std::int32_t* last);
  // Mono PCM of the playing output; any decoder thread.
  void FeedSpectrum(const float* samples, int count, int sampleRate) { taps_.FeedAudio(samples, count, sampleRate); }

  std::unique_ptr<AudioOutput> CreatePathOutput(const char* tag, std::int32_t* settingsApplied,
                                                std::int32_t* deviceApplied) override;
  AudioOutput* EnsurePathOutput(std::unique_ptr<AudioOutput>& output, const char* tag, std::int32_t* settingsApplied,
                                std::int32_t* deviceApplied) override;
  void WritePathAudio(AudioOutput* output, std::int32_t* settingsApplied, const float* left, const float* right,
                      std::size_t stride, std::size_t count, int sampleRate) override;
  void PushDisplaySamples(const std::complex<float>* samples, int count, int sampleRate) override {
    taps_.PushDisplaySamples(samples, count, sampleRate);
  }
  void ReleaseAudioSpectrum() override { taps_.ReleaseAudio(); }
  std::int64_t NowMs() const override;

 private:
  // The device text of the AM and FM paths' sound-card output: the chosen index, middle latency.
  std::string PathDeviceText() const;
  std::string Path() const;
  // A new volume or mute: its generation moves on and every decoder in a slot gets the pair.
  void SettingsChanged();
  void ApplyDecoderSettings(std::int32_t stream);

  // The level callback's user pointer: the output reports its stream, the target names the slot.
  struct LevelTarget {
    ReceptionState* state = nullptr;
    int slot = 0;
  };
  static void OnLevel(int id, float left, float right, void* user);
  static void OnMonoTap(const float* samples, int count, int sampleRate, void* user);

  ReceptionState& state_;
  ReceiverControl& control_;
  SpectrumTaps& taps_;
  mivo::Clock& clock_;
  drm::DrmChain& chain_;
  // Where the run's own outputs play (the owner's card); null: no sound card.
  std::shared_ptr<SoundCard> sound_card_;

  std::atomic<drm::PcmSink::Type> mode_{drm::PcmSink::kNull};
  mutable std::mutex path_mutex_;
  std::string path_;  // the WAV file of output mode WAV (under path_mutex_)
  std::int32_t latency_class_ = 100;
  std::atomic<std::int32_t> device_index_{-1}, device_generation_{0};
  std::atomic<std::int32_t> volume_{100};
  std::atomic<bool> muted_{false};
  std::atomic<std::int32_t> settings_generation_{0};
  // Holds the run's WAV file from start to stop, so swaps and restarts append.
  mutable std::mutex wav_mutex_;
  std::shared_ptr<WavRunFile> wav_file_;
  std::string wav_refused_path_;  // the run's file that could not be made (under wav_mutex_)
  // The run's PortAudio reference: taken by port_audio_start_, read after it was joined. The
  // thread waits while the sound card holds the early set-up back; the stop ends that wait (the
  // run ends without taking the reference).
  std::thread port_audio_start_;
  std::atomic<bool> holds_port_audio_{false};
  std::atomic<bool> stop_port_audio_start_{false};
  std::array<LevelTarget, 4> level_targets_{};
  // The paths' output block (worker thread).
  std::vector<double> path_left_, path_right_;
  std::vector<float> path_mono_;
};

}  // namespace mivo::pipeline
