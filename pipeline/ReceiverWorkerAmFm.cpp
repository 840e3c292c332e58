// The AM and FM paths of the reception worker: in these modes the drained IQ does not go to the
// DRM chain but through a demodulator to the path's own audio output, with levels, spectra and
// the AM or FM status published after every block.
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "common/Log.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo::pipeline {

namespace {

constexpr int kPathRate = 48000;
constexpr std::int64_t kDiagPeriodMs = 5000;

// Both paths hand 16-bit IQ to their demodulators: x 32767, limited to full scale, truncated
// towards zero.
std::int16_t ToInt16(float x) {
  const float v = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
  return std::isfinite(v) ? static_cast<std::int16_t>(v) : std::int16_t{0};
}

// At most one diagnostic line per period, the first a period after the first block.
bool DiagDue(std::int64_t& last, std::int64_t now) {
  if (last < 0) last = now;
  if (now - last < kDiagPeriodMs) return false;
  last = now;
  return true;
}

}  // namespace

std::unique_ptr<drm::AudioOutput> ReceiverWorker::CreatePathOutput(const char* tag, std::int32_t* settingsApplied,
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
    kind = drm::PcmSink::kWavFile;
    // A path started before the run (SetReceiveMode) opens the run's file itself.
    EnsureWavRunFile();
  }
  else if (mode != 0)
    kind = drm::PcmSink::kSoundCard;
  std::unique_ptr<drm::AudioOutput> out = drm::MakeAudioOutput(kind);
  if (!out) {
    Warnf(tag, "no audio output could be created");
  } else if (out->Initialize(kPathRate, 2, kind == drm::PcmSink::kWavFile ? path : PathDeviceText())) {
    Logf(tag, "%s output open (48 kHz stereo)", kind == drm::PcmSink::kWavFile ? "WAV file" : am ? "sound card" : "audio");
  } else {
    Warnf(tag, "audio output did not open");
    out.reset();
  }
  if (!out) {
    // Without an output the path would stop publishing altogether: the discarding output keeps
    // demodulation, status, levels and spectra going until a device change reopens a real one.
    out = drm::MakeAudioOutput(drm::PcmSink::kNull);
    if (out && !out->Initialize(kPathRate, 2, "")) out.reset();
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

drm::AudioOutput* ReceiverWorker::EnsurePathOutput(std::unique_ptr<drm::AudioOutput>& output, const char* tag,
                                                   std::int32_t* settingsApplied, std::int32_t* deviceApplied) {
  ReopenAudioOutput(output, deviceApplied);
  if (!output) {
    output = drm::MakeAudioOutput(drm::PcmSink::kNull);
    if (output && !output->Initialize(kPathRate, 2, "")) output.reset();
    if (output) {
      Logf(tag, "no audio output: the null output takes the audio");
      *settingsApplied = -1;  // volume and mute follow with the first block
    }
  }
  return output.get();
}

void ReceiverWorker::WritePathAudio(drm::AudioOutput* output, std::int32_t* settingsApplied, const float* left,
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

// ---- AM ------------------------------------------------------------------------------------

void ReceiverWorker::StartAmDemod() {
  if (am_running_) return;
  const int in = iq_sample_rate_.load();
  int work = std::min(in, kPathRate);
  am_ratio_ = static_cast<double>(work) / static_cast<double>(in);
  if (in > kPathRate) {
    int error = 0;
    am_src_i_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    am_src_q_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (am_src_i_ == nullptr || am_src_q_ == nullptr)
      Logf("AM", "rate converter did not start; demodulating at the input rate");
  }
  if (am_src_i_ == nullptr || am_src_q_ == nullptr) {
    if (am_src_i_ != nullptr) src_delete(am_src_i_);
    if (am_src_q_ != nullptr) src_delete(am_src_q_);
    am_src_i_ = am_src_q_ = nullptr;
    work = in;
  }
  am_work_rate_ = work;
  try {
    am_demod_ = drm::AmDemodulator::Create(work, kPathRate);
    am_chain_ = std::make_unique<drm::AmAudioChain>(kPathRate);
  } catch (const std::exception& e) {
    Warnf("AM", "start failed: %s", e.what());
    am_demod_.reset();
    am_chain_.reset();
  }
  Logf("ReceiverWorker", "AM demod started (input=%dHz \xE2\x86\x92 work=%dHz, ratio=%g)", in, work, am_ratio_);
  const StartOptions o = control_.Options();
  am_bandwidth_.store(o.amBandwidth);
  SetAmDetectorMode(o.amDetectorMode);
  am_output_ = CreatePathOutput("AM", &am_settings_applied_, &am_device_applied_);
  if (am_chain_) {
    am_chain_->SetLevel(o.amNoiseReduction);
    am_chain_->SetAgcSpeed(o.amAgcMode);
    // The level's impulse blanking happens on the IQ, before the channel filter spreads it.
    if (am_demod_) am_demod_->SetImpulseBlanker(am_chain_->IqBlankerFactor());
  }
  am_skips_ = 0;
  am_diag_last_ms_ = -1;
  state_.am.active.store(true);
  am_running_ = true;
  Logf("ReceiverWorker", "AM demod started (input=%dHz)", in);
}

void ReceiverWorker::StopAmDemod() {
  if (!am_running_) return;
  if (am_output_) am_output_->Close();
  am_output_.reset();
  am_demod_.reset();
  am_chain_.reset();
  if (am_src_i_ != nullptr) src_delete(am_src_i_);
  if (am_src_q_ != nullptr) src_delete(am_src_q_);
  am_src_i_ = am_src_q_ = nullptr;
  ReleaseAudioSpectrum();
  state_.am.Clear();
  am_running_ = false;
  Logf("ReceiverWorker", "AM demod stopped");
}

void ReceiverWorker::ProcessAMSamples(const std::complex<float>* iq, std::size_t count) {
  drm::AudioOutput* output = EnsurePathOutput(am_output_, "AM", &am_settings_applied_, &am_device_applied_);
  if (!am_demod_ || output == nullptr || iq == nullptr || count == 0) {
    if (am_skips_++ % 100 == 0)
      Logf("AM", "ProcessAMSamples SKIP: demod=%s audio=%s count=%zu", am_demod_ ? "ok" : "null",
                   output != nullptr ? "ok" : "null", count);
    return;
  }
  const std::int32_t bandwidth = am_bandwidth_.exchange(-1);
  if (bandwidth >= 0) am_demod_->SetBandwidthKHz(drm::AmDemodulator::BandwidthForIndex(bandwidth));
  if (am_detector_pending_.exchange(false)) am_demod_->SetDetectorMode(am_detector_mode_.load());
  const std::int32_t level = am_noise_reduction_.exchange(-1);
  if (level >= 0 && am_chain_) {
    am_chain_->SetLevel(level);
    am_demod_->SetImpulseBlanker(am_chain_->IqBlankerFactor());
  }

  const float* srcI = nullptr;
  const float* srcQ = nullptr;
  std::size_t n = count;
  am_i_.resize(count);
  am_q_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    am_i_[k] = iq[k].real();
    am_q_[k] = iq[k].imag();
  }
  srcI = am_i_.data();
  srcQ = am_q_.data();
  if (am_src_i_ != nullptr && am_src_q_ != nullptr && am_ratio_ < 1.0) {
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(count) * am_ratio_) + 16;
    am_ri_.resize(room);
    am_rq_.resize(room);
    auto run = [&](SRC_STATE* src, const std::vector<float>& x, std::vector<float>& y) -> std::size_t {
      SRC_DATA d{};
      d.data_in = x.data();
      d.input_frames = static_cast<long>(count);
      d.data_out = y.data();
      d.output_frames = static_cast<long>(room);
      d.end_of_input = 0;
      d.src_ratio = am_ratio_;
      if (src_process(src, &d) != 0) return 0;
      return static_cast<std::size_t>(d.output_frames_gen);
    };
    n = std::min(run(am_src_i_, am_i_, am_ri_), run(am_src_q_, am_q_, am_rq_));
    srcI = am_ri_.data();
    srcQ = am_rq_.data();
  }
  am_iq16_.resize(2 * n);
  path_display_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int16_t i = ToInt16(srcI[k]), q = ToInt16(srcQ[k]);
    am_iq16_[2 * k] = i;
    am_iq16_[2 * k + 1] = q;
    path_display_[k] = {static_cast<float>(i) * (1.0f / 32768.0f), static_cast<float>(q) * (1.0f / 32768.0f)};
  }
  PushDisplaySamples(path_display_.data(), static_cast<int>(n), am_work_rate_);

  am_audio_.resize(std::max(n + 64, am_demod_->MaxOutputSamples(n)));
  const std::size_t m = am_demod_->Process(std::span<const std::int16_t>(am_iq16_.data(), 2 * n), am_audio_);
  const drm::AmDiagnostics d = am_demod_->Diagnostics();
  if (m > 0) {
    if (am_chain_) am_chain_->Process(std::span<float>(am_audio_.data(), m), d.snrDb, d.locked);
    WritePathAudio(output, &am_settings_applied_, am_audio_.data(), am_audio_.data(), 1, m, am_demod_->SampleRate());
  }
  state_.am.snrDb.store(d.snrDb);
  state_.am.carrierOffsetHz.store(d.carrierOffsetHz);
  state_.am.locked.store(d.locked);
  state_.am.modulationDepth.store(d.modulationDepth);
  state_.am.thd.store(d.thd);
  state_.am.audioBandwidthHz.store(d.audioBandwidthHz);
  state_.am.fadingDepthDb.store(d.fadingDepthDb);
  if (DiagDue(am_diag_last_ms_, NowMs()))
    Logf("AM-DIAG", "lock=%d snr=%.1fdB dF=%+.1fHz mod=%.0f%% thd=%.1f%% bw=%.0fHz", d.locked ? 1 : 0,
                 static_cast<double>(d.snrDb), static_cast<double>(d.carrierOffsetHz),
                 static_cast<double>(d.modulationDepth), static_cast<double>(d.thd),
                 static_cast<double>(d.audioBandwidthHz));
}

// ---- FM ------------------------------------------------------------------------------------

void ReceiverWorker::StartFmDemod() {
  if (fm_running_) return;
  const int in = iq_sample_rate_.load();
  try {
    fm_decimator_ = std::make_unique<drm::FmDecimator>(in);
    fm_demod_ = drm::FmDemod::Create(fm_decimator_->workRate(), kPathRate);
  } catch (const std::exception& e) {
    Warnf("FM", "start failed: %s", e.what());
    fm_decimator_.reset();
    fm_demod_.reset();
  }
  const StartOptions o = control_.Options();
  if (fm_demod_) {
    fm_demod_->SetDeemphasisUs(static_cast<float>(o.fmDeemphasisUs));
    fm_demod_->SetStereoMode(o.fmStereoMode);
  }
  fm_output_ = CreatePathOutput("FM", &fm_settings_applied_, &fm_device_applied_);
  fm_diag_last_ms_ = -1;
  fm_running_ = true;
  const int decimation = fm_decimator_ ? fm_decimator_->decimation() : 1;
  const int work = fm_decimator_ ? fm_decimator_->workRate() : in;
  Logf("ReceiverWorker", "FM demod started (input=%dHz, decim=%d \xE2\x86\x92 work=%dHz \xE2\x86\x92 48000Hz stereo)",
               in, decimation, work);
  if (work < drm::FmDecimator::kMinWorkRate)
    Logf("FM", "work rate %d Hz is below 192 kHz: the MPX band and RDS are incomplete", work);
}

void ReceiverWorker::StopFmDemod() {
  if (!fm_running_) return;
  if (fm_output_) fm_output_->Close();
  fm_output_.reset();
  fm_demod_.reset();
  state_.fm.Clear();
  fm_running_ = false;
  Logf("ReceiverWorker", "FM demod stopped");
}

void ReceiverWorker::ProcessFMSamples(const std::complex<float>* iq, std::size_t count) {
  drm::AudioOutput* output = EnsurePathOutput(fm_output_, "FM", &fm_settings_applied_, &fm_device_applied_);
  if (!fm_demod_ || !fm_decimator_ || output == nullptr || iq == nullptr || count == 0) return;
  if (fm_stereo_pending_.exchange(false)) fm_demod_->SetStereoMode(fm_stereo_mode_.load());
  // Decimation (its phase carried over between blocks) and the 16-bit conversion.
  fm_iq16_.resize(2 * fm_decimator_->MaxOutputFrames(count));
  const std::size_t n = fm_decimator_->Process(std::span<const std::complex<float>>(iq, count), fm_iq16_);
  path_display_.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    path_display_[k] = {static_cast<float>(fm_iq16_[2 * k]) * (1.0f / 32768.0f),
                        static_cast<float>(fm_iq16_[2 * k + 1]) * (1.0f / 32768.0f)};
  PushDisplaySamples(path_display_.data(), static_cast<int>(n), fm_decimator_->workRate());

  fm_audio_.resize(2 * std::max(n + 64, fm_demod_->MaxOutputFrames(n)));
  const std::size_t m = fm_demod_->Process(std::span<const std::int16_t>(fm_iq16_.data(), 2 * n), fm_audio_);
  if (m > 0) WritePathAudio(output, &fm_settings_applied_, fm_audio_.data(), fm_audio_.data() + 1, 2, m, kPathRate);
  const drm::FmDiagnostics d = fm_demod_->Diagnostics();
  state_.fm.pilotLocked.store(d.pilotLocked != 0);
  state_.fm.snrDb.store(d.snrDb);
  state_.fm.pilotOffsetHz.store(d.pilotOffsetHz);
  state_.fm.blend.store(d.blend);
  state_.fm.pilotLevelDb.store(d.pilotLevelDb);
  state_.fm.mpxLevelDb.store(d.mpxLevelDb);
  state_.fm.valid.store(true);
  if (DiagDue(fm_diag_last_ms_, NowMs()))
    Logf("FM-DIAG", "pilot=%d snr=%.1fdB blend=%.2f pilotLv=%.4f mpxRms=%.4f dF=%+.1fHz",
                 d.pilotLocked ? 1 : 0, static_cast<double>(d.snrDb), static_cast<double>(d.blend),
                 static_cast<double>(d.pilotLevelDb), static_cast<double>(d.mpxLevelDb),
                 static_cast<double>(d.pilotOffsetHz));
}

}  // namespace mivo::pipeline
