#include "pipeline/AmFmPaths.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "common/Log.h"

namespace mivo::pipeline {

namespace {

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

// ---- AM ------------------------------------------------------------------------------------

AmPath::~AmPath() { FreeConverters(); }

void AmPath::FreeConverters() {
  if (src_i_ != nullptr) src_delete(src_i_);
  if (src_q_ != nullptr) src_delete(src_q_);
  src_i_ = src_q_ = nullptr;
}

void AmPath::SetNoiseReduction(std::int32_t level) { noise_reduction_.store(std::clamp(level, 0, 3)); }

void AmPath::SetDetectorMode(std::int32_t mode) {
  detector_mode_.store(mode >= 0 && mode <= 3 ? mode : 1);
  detector_pending_.store(true);
}

void AmPath::Start(const AmPathSettings& settings) {
  if (running_) return;
  const int in = settings.inputRate;
  int work = std::min(in, kAmFmPathRate);
  ratio_ = static_cast<double>(work) / static_cast<double>(in);
  if (in > kAmFmPathRate && in % kAmFmPathRate == 0) {
    // 9 kHz of channel and the carrier search's margin lie well inside 0.4 x 48 kHz.
    dsp::IqDecimatorConfig config;
    config.factor = in / kAmFmPathRate;
    decimator_ = std::make_unique<dsp::IqDecimator>(config);
  } else if (in > kAmFmPathRate) {
    int error = 0;
    src_i_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    src_q_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    if (src_i_ == nullptr || src_q_ == nullptr)
      Logf("AM", "rate converter did not start; demodulating at the input rate");
  }
  if (!decimator_ && (src_i_ == nullptr || src_q_ == nullptr)) {
    FreeConverters();
    work = in;
  }
  work_rate_ = work;
  try {
    demod_ = dsp::AmDemodulator::Create(work, kAmFmPathRate);
    chain_ = std::make_unique<dsp::AmAudioChain>(kAmFmPathRate, settings.skipStages);
  } catch (const std::exception& e) {
    Warnf("AM", "start failed: %s", e.what());
    demod_.reset();
    chain_.reset();
  }
  Logf("ReceiverWorker", "AM demod started (input=%dHz \xE2\x86\x92 work=%dHz, ratio=%g)", in, work, ratio_);
  bandwidth_.store(settings.bandwidthIndex);
  SetDetectorMode(settings.detectorMode);
  output_ = host_.CreatePathOutput("AM", &settings_applied_, &device_applied_);
  if (chain_) {
    chain_->SetLevel(settings.noiseReduction);
    chain_->SetAgcSpeed(settings.agcMode);
    // The level's impulse blanking happens on the IQ, before the channel filter spreads it.
    if (demod_) demod_->SetImpulseBlanker(chain_->IqBlankerFactor());
  }
  skips_ = 0;
  diag_last_ms_ = -1;
  state_.am.active.store(true);
  running_ = true;
  Logf("ReceiverWorker", "AM demod started (input=%dHz)", in);
}

void AmPath::Stop() {
  if (!running_) return;
  if (output_) output_->Close();
  output_.reset();
  demod_.reset();
  chain_.reset();
  decimator_.reset();
  FreeConverters();
  host_.ReleaseAudioSpectrum();
  state_.am.Clear();
  running_ = false;
  Logf("ReceiverWorker", "AM demod stopped");
}

void AmPath::Process(const std::complex<float>* iq, std::size_t count) {
  AudioOutput* output = host_.EnsurePathOutput(output_, "AM", &settings_applied_, &device_applied_);
  if (!demod_ || output == nullptr || iq == nullptr || count == 0) {
    if (skips_++ % 100 == 0)
      Logf("AM", "ProcessAMSamples SKIP: demod=%s audio=%s count=%zu", demod_ ? "ok" : "null",
           output != nullptr ? "ok" : "null", count);
    return;
  }
  const std::int32_t bandwidth = bandwidth_.exchange(-1);
  if (bandwidth >= 0) demod_->SetBandwidthKHz(dsp::AmDemodulator::BandwidthForIndex(bandwidth));
  if (detector_pending_.exchange(false)) demod_->SetDetectorMode(detector_mode_.load());
  const std::int32_t level = noise_reduction_.exchange(-1);
  if (level >= 0 && chain_) {
    chain_->SetLevel(level);
    demod_->SetImpulseBlanker(chain_->IqBlankerFactor());
  }

  if (decimator_) {
    decimated_.resize(decimator_->MaxOutputCount(count));
    const std::size_t n = decimator_->Process(std::span<const std::complex<float>>(iq, count), decimated_);
    iq16_.resize(2 * n);
    display_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::int16_t i = ToInt16(decimated_[k].real()), q = ToInt16(decimated_[k].imag());
      iq16_[2 * k] = i;
      iq16_[2 * k + 1] = q;
      display_[k] = {static_cast<float>(i) * (1.0f / 32768.0f), static_cast<float>(q) * (1.0f / 32768.0f)};
    }
    Demodulate(output, n);
    return;
  }
  const float* srcI = nullptr;
  const float* srcQ = nullptr;
  std::size_t n = count;
  i_.resize(count);
  q_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    i_[k] = iq[k].real();
    q_[k] = iq[k].imag();
  }
  srcI = i_.data();
  srcQ = q_.data();
  if (src_i_ != nullptr && src_q_ != nullptr && ratio_ < 1.0) {
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(count) * ratio_) + 16;
    ri_.resize(room);
    rq_.resize(room);
    auto run = [&](SRC_STATE* src, const std::vector<float>& x, std::vector<float>& y) -> std::size_t {
      SRC_DATA d{};
      d.data_in = x.data();
      d.input_frames = static_cast<long>(count);
      d.data_out = y.data();
      d.output_frames = static_cast<long>(room);
      d.end_of_input = 0;
      d.src_ratio = ratio_;
      if (src_process(src, &d) != 0) return 0;
      return static_cast<std::size_t>(d.output_frames_gen);
    };
    n = std::min(run(src_i_, i_, ri_), run(src_q_, q_, rq_));
    srcI = ri_.data();
    srcQ = rq_.data();
  }
  iq16_.resize(2 * n);
  display_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int16_t i = ToInt16(srcI[k]), q = ToInt16(srcQ[k]);
    iq16_[2 * k] = i;
    iq16_[2 * k + 1] = q;
    display_[k] = {static_cast<float>(i) * (1.0f / 32768.0f), static_cast<float>(q) * (1.0f / 32768.0f)};
  }
  Demodulate(output, n);
}

void AmPath::Demodulate(AudioOutput* output, std::size_t n) {
  host_.PushDisplaySamples(display_.data(), static_cast<int>(n), work_rate_);

  audio_.resize(std::max(n + 64, demod_->MaxOutputSamples(n)));
  const std::size_t m = demod_->Process(std::span<const std::int16_t>(iq16_.data(), 2 * n), audio_);
  const dsp::AmDiagnostics d = demod_->Diagnostics();
  if (m > 0) {
    if (chain_) chain_->Process(std::span<float>(audio_.data(), m), d.snrDb, d.locked);
    host_.WritePathAudio(output, &settings_applied_, audio_.data(), audio_.data(), 1, m, demod_->SampleRate());
  }
  state_.am.diagnostics.Set(d);
  if (DiagDue(diag_last_ms_, host_.NowMs()))
    Logf("AM-DIAG", "lock=%d snr=%.1fdB dF=%+.1fHz mod=%.0f%% thd=%.1f%% bw=%.0fHz", d.locked ? 1 : 0,
         static_cast<double>(d.snrDb), static_cast<double>(d.carrierOffsetHz), static_cast<double>(d.modulationDepth),
         static_cast<double>(d.thd), static_cast<double>(d.audioBandwidthHz));
}

// ---- FM ------------------------------------------------------------------------------------

void FmPath::SetStereoMode(std::int32_t mode) {
  stereo_mode_.store(mode >= 0 && mode <= 2 ? mode : 0);
  stereo_pending_.store(true);
}

void FmPath::Start(const FmPathSettings& settings) {
  if (running_) return;
  const int in = settings.inputRate;
  try {
    decimator_ = std::make_unique<dsp::FmDecimator>(in);
    demod_ = dsp::FmDemod::Create(decimator_->workRate(), kAmFmPathRate);
  } catch (const std::exception& e) {
    Warnf("FM", "start failed: %s", e.what());
    decimator_.reset();
    demod_.reset();
  }
  if (demod_) {
    demod_->SetDeemphasisUs(static_cast<float>(settings.deemphasisUs));
    demod_->SetStereoMode(settings.stereoMode);
  }
  output_ = host_.CreatePathOutput("FM", &settings_applied_, &device_applied_);
  diag_last_ms_ = -1;
  running_ = true;
  const int decimation = decimator_ ? decimator_->decimation() : 1;
  const int work = decimator_ ? decimator_->workRate() : in;
  Logf("ReceiverWorker", "FM demod started (input=%dHz, decim=%d \xE2\x86\x92 work=%dHz \xE2\x86\x92 48000Hz stereo)", in,
       decimation, work);
  if (work < dsp::FmDecimator::kMinWorkRate)
    Logf("FM", "work rate %d Hz is below 192 kHz: the MPX band and RDS are incomplete", work);
}

void FmPath::Stop() {
  if (!running_) return;
  if (output_) output_->Close();
  output_.reset();
  demod_.reset();
  state_.fm.Clear();
  running_ = false;
  Logf("ReceiverWorker", "FM demod stopped");
}

void FmPath::Process(const std::complex<float>* iq, std::size_t count) {
  AudioOutput* output = host_.EnsurePathOutput(output_, "FM", &settings_applied_, &device_applied_);
  if (!demod_ || !decimator_ || output == nullptr || iq == nullptr || count == 0) return;
  if (stereo_pending_.exchange(false)) demod_->SetStereoMode(stereo_mode_.load());
  // Decimation (its phase carried over between blocks) and the 16-bit conversion.
  iq16_.resize(2 * decimator_->MaxOutputFrames(count));
  const std::size_t n = decimator_->Process(std::span<const std::complex<float>>(iq, count), iq16_);
  display_.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    display_[k] = {static_cast<float>(iq16_[2 * k]) * (1.0f / 32768.0f),
                   static_cast<float>(iq16_[2 * k + 1]) * (1.0f / 32768.0f)};
  host_.PushDisplaySamples(display_.data(), static_cast<int>(n), decimator_->workRate());

  audio_.resize(2 * std::max(n + 64, demod_->MaxOutputFrames(n)));
  const std::size_t m = demod_->Process(std::span<const std::int16_t>(iq16_.data(), 2 * n), audio_);
  if (m > 0) host_.WritePathAudio(output, &settings_applied_, audio_.data(), audio_.data() + 1, 2, m, kAmFmPathRate);
  const dsp::FmDiagnostics d = demod_->Diagnostics();
  state_.fm.diagnostics.Set(d);
  state_.fm.valid.store(true);
  if (DiagDue(diag_last_ms_, host_.NowMs()))
    Logf("FM-DIAG", "pilot=%d snr=%.1fdB blend=%.2f pilotLv=%.4f mpxRms=%.4f dF=%+.1fHz", d.pilotLocked ? 1 : 0,
         static_cast<double>(d.snrDb), static_cast<double>(d.blend), static_cast<double>(d.pilotLevelDb),
         static_cast<double>(d.mpxLevelDb), static_cast<double>(d.pilotOffsetHz));
}

}  // namespace mivo::pipeline
