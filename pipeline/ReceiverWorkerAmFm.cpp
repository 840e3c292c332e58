// The worker's side of the AM and FM paths (AmFmPaths.h): their outputs, levels and spectra, and
// the settings each path starts with.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/Log.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/dsp/AmAudioChain.h"

namespace mivo::pipeline {

std::unique_ptr<AudioOutput> ReceiverWorker::CreatePathOutput(const char* tag, std::int32_t* settingsApplied,
                                                                   std::int32_t* deviceApplied) {
  const bool am = std::string(tag) == "AM";
  const std::int32_t mode = audio_mode_.load();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    path = audio_output_path_;
  }
  int kind = drm::PcmSink::kNull;
  if (mode == drm::PcmSink::kWavFile && !path.empty()) {
    // A path started before the run (SetReceiveMode) opens the run's file itself; a file that
    // could not be made leaves the path the discarding output.
    if (EnsureWavRunFile()) kind = drm::PcmSink::kWavFile;
  }
  else if (mode != 0)
    kind = drm::PcmSink::kSoundCard;
  std::unique_ptr<AudioOutput> out = MakeAudioOutput(kind, settings_.soundCard);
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
    *settingsApplied = audio_settings_generation_.load();
    *deviceApplied = output_device_generation_.load();
    out->SetVolume(volume_.load());
    out->SetMuted(muted_.load());
  }
  return out;
}

AudioOutput* ReceiverWorker::EnsurePathOutput(std::unique_ptr<AudioOutput>& output, const char* tag,
                                                   std::int32_t* settingsApplied, std::int32_t* deviceApplied) {
  ReopenAudioOutput(output, deviceApplied);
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

void ReceiverWorker::WritePathAudio(AudioOutput* output, std::int32_t* settingsApplied, const float* left,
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
  ApplyAudioSettings(output, settingsApplied);
  output->Write(path_left_, path_right_);
  state_.amFmSampleCount.fetch_add(count);
  state_.levels[0].store(peakLeft, std::memory_order_relaxed);
  state_.levels[1].store(peakRight, std::memory_order_relaxed);
  FeedAudioSpectrum(path_mono_.data(), static_cast<int>(count), sampleRate);
}

// ---- the paths' settings ----------------------------------------------------------------------

void ReceiverWorker::StartAmDemod() {
  const StartOptions o = control_.Options();
  am_.Start({iq_sample_rate_.load(), o.amBandwidth, o.amNoiseReduction, o.amAgcMode, o.amDetectorMode,
             dsp::AmAudioChain::SkipFlagsFrom(chain_.Options().diagnostics.amSkip)});
}

void ReceiverWorker::StartFmDemod() {
  const StartOptions o = control_.Options();
  fm_.Start({iq_sample_rate_.load(), o.fmDeemphasisUs, o.fmStereoMode});
}

}  // namespace mivo::pipeline
