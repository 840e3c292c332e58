#include "pipeline/ReceiverWorker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/Log.h"
#include "drm/rx/SuperframeLayout.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ServiceInfo.h"

namespace mivo::pipeline {

namespace {

constexpr int kLayer1StepsPerLoop = 50;
// The pause between passes. At real-time pace every pass costs a wakeup and a working set to
// bring back into the cache, evicted by whatever ran meanwhile: with a pass every 20 ms the
// worker ran the same instructions as in a batch run (to within 3 %) for 1.3 to 2 times its CPU
// on a busy machine. So a pass works off as much input as the listener allows. AM and FM write
// their sound in the pass: blocks on time leave the ring its whole lead-in (150 ms and the
// device buffer) whatever their length, a pass that is late eats into it, so 50 ms. DRM hands
// Layer 1 its input in tenths of a second anyway and plays in whole audio superframes from the
// decoders' threads: a tenth of a second.
constexpr auto kPassSleepAmFm = std::chrono::milliseconds(50);
constexpr auto kPassSleepDrm = std::chrono::milliseconds(100);
// The raised priority of the worker thread: Linux lets an unprivileged thread lower its nice
// value only down to its RLIMIT_NICE, so failure is normal outside a tuned system.
constexpr int kWorkerNice = -10;

std::int32_t CorrectionMode(std::int32_t mode) { return mode >= 1 && mode <= 3 ? mode : 0; }

}  // namespace

ReceiverWorker::ReceiverWorker(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                               drm::DrmChainOptions chain, mivo::Clock& clock)
    : state_(state),
      control_(control),
      process_(process),
      clock_(clock),
      taps_(state, process, clock),
      status_(state, process, clock),
      chain_(std::move(chain)),
      am_(state, *this),
      fm_(state, *this) {
  drained_.reserve(kPendingCapacity);
  for (auto& s : stream_to_slot_) s.store(0);
  for (int i = 0; i < 4; ++i) level_targets_[static_cast<std::size_t>(i)] = {&state_, i};
  stall_ = chain_.Options().diagnostics.workerStall;
  losses_base_.fileFailures = AudioFileFailures();
}

ReceiverWorker::~ReceiverWorker() { Stop(); }

std::int64_t ReceiverWorker::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

std::int64_t ReceiverWorker::NowMs() const { return NowNs() / 1000000; }

// ---- configuration -------------------------------------------------------------------------

void ReceiverWorker::Configure(const ReceiverWorkerSettings& settings) {
  settings_ = settings;
  SetEmergencyAlerts(settings.ewfEnabled, settings.gbEmergencyEnabled);
}

void ReceiverWorker::SetEmergencyAlerts(bool ewf, bool gbEmergency) {
  ewf_enabled_.store(ewf);
  gb_emergency_enabled_.store(gbEmergency);
}

void ReceiverWorker::SetParameters(std::shared_ptr<drm::DRMParameters> params) {
  std::lock_guard<std::mutex> lock(params_mutex_);
  given_params_ = std::move(params);
}

void ReceiverWorker::SetInputFormat(std::int32_t rate, std::int32_t format) {
  iq_sample_rate_.store(rate);
  intake_.SetSampleRate(rate);
  iq_format_.store(format);
}

void ReceiverWorker::SetOccupancyHint(std::int32_t hint) {
  occupancy_hint_.store(hint);
  occupancy_changed_.store(true);
}

void ReceiverWorker::SetDcCorrectionMode(std::int32_t mode) {
  dc_correction_mode_.store(mode);
  layer1_settings_changed_.store(true);
}

void ReceiverWorker::SetIqImbalanceMode(std::int32_t mode) {
  iq_imbalance_mode_.store(mode);
  layer1_settings_changed_.store(true);
}

void ReceiverWorker::SetAudioOutputMode(std::int32_t mode) { audio_mode_.store(mode); }

void ReceiverWorker::SetAudioOutputPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(params_mutex_);
  audio_output_path_ = path;
}

void ReceiverWorker::SetVolume(std::int32_t volume) {
  volume_.store(std::clamp(volume, 0, 100));
  audio_settings_generation_.fetch_add(1);
  PushAudioSettingsToDecoders();
}

void ReceiverWorker::SetMuted(bool muted) {
  muted_.store(muted);
  audio_settings_generation_.fetch_add(1);
  PushAudioSettingsToDecoders();
}

void ReceiverWorker::PushAudioSettingsToDecoders() {
  // The values are read under the slot lock, so of two racing setters the later locker hands
  // every decoder the newest pair; a decoder inserted meanwhile got it from StartAudioDecoder.
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  for (auto& d : audio_decoders_)
    if (d) {
      d->SetVolume(volume_.load());
      d->SetMuted(muted_.load());
    }
}

void ReceiverWorker::SetPlayingService(std::int32_t slot) {
  selected_service_.store(slot);
  service_changed_.store(true);
}

void ReceiverWorker::SelectService(std::int32_t slot) {
  std::shared_ptr<drm::DRMParameters> p;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    p = params_;
  }
  if (p) p->SetSelectedService(slot);
  service_changed_.store(true);
}

void ReceiverWorker::SetReceiveMode(ReceiveMode mode) {
  current_mode_.exchange(mode);
  if (mode == ReceiveMode::kAm) StartAmDemod();
  if (mode == ReceiveMode::kFm) StartFmDemod();
}

void ReceiverWorker::RequestReceiveMode(ReceiveMode mode) {
  if (mode == current_mode_.load()) return;
  requested_mode_.store(mode);
  mode_switch_requested_.store(true);
}

void ReceiverWorker::SetAmBandwidth(std::int32_t index) { am_.SetBandwidth(index); }

void ReceiverWorker::SetAmNoiseReduction(std::int32_t level) { am_.SetNoiseReduction(level); }

void ReceiverWorker::SetAmDetectorMode(std::int32_t mode) { am_.SetDetectorMode(mode); }

void ReceiverWorker::SetFmStereoMode(std::int32_t mode) { fm_.SetStereoMode(mode); }

void ReceiverWorker::SetMdiInputMode(bool mdi) { mdi_input_.store(mdi); }

void ReceiverWorker::SetFullPipeline(bool full) { full_pipeline_.store(full); }

bool ReceiverWorker::FacLayerMdiInput() const { return fac_decoder_ && fac_decoder_->MdiInput(); }

void ReceiverWorker::ConfigureIqAdapter(const IQInputAdapter::Config& config) {
  IQInputAdapter::Config c = config;
  c.swap_iq = c.swap_iq || settings_.iqSwap;
  if (!iq_adapter_)
    iq_adapter_ = std::make_unique<IQInputAdapter>(c);
  else
    iq_adapter_->Reconfigure(c);
}

// ---- life ----------------------------------------------------------------------------------

std::int32_t ReceiverWorker::Layer1Rate() const {
  if (iq_adapter_ && iq_adapter_->GetConfig().output_rate >= 1) return iq_adapter_->GetConfig().output_rate;
  return iq_sample_rate_.load();
}

bool ReceiverWorker::DeviceRateChanged() const {
  const std::int32_t device = iq_sample_rate_.load();
  return iq_adapter_ ? iq_adapter_->GetConfig().input_rate != device : layer1_rate_ != device;
}

bool ReceiverWorker::CreateLayer1(std::int32_t rate, bool forcedAndHint) {
  layer1_.reset();
  retired_layer1_.reset();
  layer1_rate_ = rate;
  layer1_ = chain_.MakeFrontLayer(rate, mdi_stream_.get(), params_.get(), clock_);
  if (forcedAndHint && (settings_.drmModeRequest >> 8) != 0) layer1_->SetForcedMode(settings_.drmModeRequest);
  layer1_->SetDcCorrectionMode(CorrectionMode(dc_correction_mode_.load()));
  layer1_->SetIqImbalanceMode(CorrectionMode(iq_imbalance_mode_.load()));
  if (control_.Options().sourceIsTuner) layer1_->SetGapResyncEnabled(false);
  if (forcedAndHint) layer1_->SetOccupancyHint(occupancy_hint_.load());
  layer1_settings_changed_.store(false);
  occupancy_changed_.store(false);
  const drm::LayerStatus st = layer1_->Initialize();
  if (st == drm::LayerStatus::kOk) return true;
  const std::string why = layer1_->LastError();
  Warnf("ReceiverWorker", "Layer1 init failed: %d (%s)", static_cast<int>(st), why.c_str());
  state_.statusText.Set("Layer1 init failed: " + std::to_string(static_cast<int>(st)) + " " + why);
  layer1_.reset();
  return false;
}

void ReceiverWorker::Start() { StartRun(true); }

void ReceiverWorker::StartWithoutThreads() { StartRun(false); }

void ReceiverWorker::StartRun(bool threads) {
  if (running_.load()) return;
  supervisor_thread_wanted_ = threads;
  // The input and the sound count their losses from here; the audio file from the end of the
  // last run, as a path set up before the start opens it.
  losses_base_.overflows = intake_.Overflows().Events();
  losses_base_.droppedSamples = intake_.Overflows().Samples();
  losses_base_.underruns = settings_.soundCard ? settings_.soundCard->Underruns() : 0;
  EnsureWavRunFile();
  PublishLosses();
  if (audio_mode_.load() == drm::PcmSink::kSoundCard && settings_.soundCard && settings_.soundCard->OnPortAudio() &&
      !holds_port_audio_)
    holds_port_audio_ = PortAudioAcquire();
  // 1. Input state and counters.
  intake_.Clear();
  taps_.StartRun();
  status_.StartRun();
  ResetFirstFac(0);
  // 2. Parameters.
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params_ = given_params_ ? given_params_ : std::make_shared<drm::DRMParameters>();
  }
  params_->SetClock(clock_);
  {
    drm::ParamsLock lock(*params_);
    params_->acceptFailedFac = settings_.permissive;
  }
  // 3.-10. Adapter, pipeline, Layer 1.
  bool ok = false;
  try {
    if (iq_adapter_) iq_adapter_ = std::make_unique<IQInputAdapter>(iq_adapter_->GetConfig());
    // An AM or FM run starts as a switch into AM or FM leaves the worker: Layer 1 and the streams
    // are there, the DRM chain's threads and the service supervisor are not (a switch to DRM
    // builds them). The supervisor would wake four times a second to find nothing to do, and at
    // real-time pace every wake costs its wakeup and its working set brought back into the
    // cache: about 0.3 ms of CPU a second, a twentieth of the AM path's.
    if (current_mode_.load() == ReceiveMode::kDrm)
      BuildDrmPipeline();
    else
      OpenDrmStreams();
    ok = CreateLayer1(Layer1Rate(), true);
    if (!ok) TeardownDrmPipeline();
  } catch (const std::exception& e) {
    Warnf("ReceiverWorker", "Init exception: %s", e.what());
    state_.statusText.Set(std::string("Init exception: ") + e.what());
    layer1_.reset();
    TeardownDrmPipeline();
    ok = false;
  }
  // Layer 1 gates DRM only: an AM or FM run goes on without it.
  if (!ok && current_mode_.load() == ReceiveMode::kDrm) return;
  if (ok) state_.statusText.Set("Pipeline initialized (IQ mode)");
  intake_.SetAccepting(true);
  running_.store(true);
  if (!threads) return;
  worker_thread_ = std::thread([this] { WorkerThreadMain(); });
}

void ReceiverWorker::Stop() {
  intake_.SetAccepting(false);
  running_.store(false);
  {
    // Wakes the worker out of its sleep.
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    sleep_cv_.notify_all();
  }
  // The worker thread may be rebuilding the pipeline after a mode switch: it is joined before
  // anything it uses is torn down.
  if (worker_thread_.joinable()) worker_thread_.join();
  FlushDeviceLog();
  StopAmDemod();
  StopFmDemod();
  for (auto& s : stream_to_slot_) s.store(-1);
  // The stage has no thread of its own; its engine is freed with the worker (or by the next
  // Start), which keeps Stop quick: freeing the engine's buffers is the slowest part of a stop.
  if (layer1_) retired_layer1_ = std::move(layer1_);
  TeardownDrmPipeline();
  // The supervisor is joined: the last cache file it handed over goes to disk now.
  logo_cache_writer_.Stop();
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params_.reset();
  }
  intake_.Clear();
  taps_.EndRun();
  // Every output is closed now: the run's WAV file gets its final header.
  {
    std::lock_guard<std::mutex> lock(wav_run_mutex_);
    wav_run_file_.reset();
    wav_refused_path_.clear();
  }
  PublishLosses();
  losses_base_.fileFailures = AudioFileFailures();
  if (holds_port_audio_) PortAudioRelease();
  holds_port_audio_ = false;
  for (auto& w : state_.statusWords) w.store(0);
  state_.ClearLevels();
  state_.drmAudioState.store(0);
  state_.statusText.Set("Stopped");
}

bool ReceiverWorker::InterruptibleSleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  return !sleep_cv_.wait_for(lock, d, [this] { return !running_.load(); });
}

// ---- DRM chain -----------------------------------------------------------------------------

void ReceiverWorker::OpenDrmStreams() {
  // The streams of an earlier build are opened again: freeing and mapping 7 x 16 MiB on every
  // mode switch and stop costs more than the whole rest of a teardown.
  const auto open = [](std::unique_ptr<drm::ThreadSafeStream>& s) {
    if (s)
      s->Reopen();
    else
      s = std::make_unique<drm::ThreadSafeStream>(kStreamCapacity);
  };
  open(mdi_stream_);
  open(fac_stream_);
  open(sdc_stream_);
  for (auto& s : msc_streams_) open(s);
}

void ReceiverWorker::BuildDrmPipeline() {
  OpenDrmStreams();
  std::array<drm::ThreadSafeStream*, 4> msc{};
  for (std::size_t i = 0; i < 4; ++i) msc[i] = msc_streams_[i].get();
  mdi_processor_ = chain_.MakeMdiProcessor(mdi_stream_.get(), fac_stream_.get(), sdc_stream_.get(), msc);
  // Fed from IQ, the front layer applies FAC and SDC itself and the Layer-3 threads only frame
  // the blocks (the SDC one runs its good-block handler); fed recorded MDI, they apply them.
  const bool mdi = mdi_input_.load();
  fac_decoder_ = chain_.MakeFacLayer(fac_stream_.get(), params_.get(), mdi);
  sdc_decoder_ = chain_.MakeSdcLayer(sdc_stream_.get(), params_.get(), mdi);
  sdc_info_ = std::make_unique<drm::SdcInfoChain>(*params_, chain_.Options().diagnostics.ewf);
  sdc_info_->Attach(*sdc_decoder_);
  playing_stream_.store(-1);
  for (auto& k : audio_decoder_keys_) k.store(0);
  data_decoder_keys_ = {};
  supervisor_running_.store(true);
  pipeline_built_.store(true);
  mdi_thread_ = std::thread([p = mdi_processor_.get()] { p->Run(); });
  fac_thread_ = std::thread([d = fac_decoder_.get()] { d->Run(); });
  sdc_thread_ = std::thread([d = sdc_decoder_.get()] { d->Run(); });
  // The service supervisor starts the audio and data decoders; tests run its cycles by hand.
  ResetSupervisorRun();
  // The logo cache writer's thread starts with the run, not in the cycle that first saves: making
  // a thread in this process takes 0.5 to 1.5 ms, a good part of a cycle's budget.
  if (chain_.Options().spi) logo_cache_writer_.Start();
  if (supervisor_thread_wanted_) supervisor_thread_ = std::thread([this] { ServiceSupervisorThread(); });
}

void ReceiverWorker::TeardownDrmPipeline() {
  supervisor_running_.store(false);
  {
    std::lock_guard<std::mutex> lock(supervisor_sleep_mutex_);
    supervisor_sleep_cv_.notify_all();
  }
  // The supervisor starts and swaps decoders: it is gone before they are stopped.
  if (supervisor_thread_.joinable()) supervisor_thread_.join();
  if (params_) params_->NotifyChanged();
  if (mdi_processor_) mdi_processor_->RequestStop();
  if (fac_decoder_) fac_decoder_->RequestStop();
  if (sdc_decoder_) sdc_decoder_->RequestStop();
  for (auto* s : {mdi_stream_.get(), fac_stream_.get(), sdc_stream_.get()})
    if (s) s->Abort();
  for (auto& s : msc_streams_)
    if (s) s->Abort();
  std::lock_guard<std::recursive_mutex> control(decoder_control_mutex_);
  std::array<drm::Layer4AudioDecoder*, 4> stopping{};
  {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    for (std::size_t i = 0; i < 4; ++i) stopping[i] = audio_decoders_[i].get();
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (stopping[i] == nullptr) continue;
    stopping[i]->StopThread();
    RetireAudioOutput(*stopping[i]);
  }
  std::array<std::unique_ptr<drm::Layer4AudioDecoder>, 4> audio;
  std::array<std::unique_ptr<drm::Layer4DataDecoder>, 4> data;
  {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    audio.swap(audio_decoders_);
    data.swap(data_decoders_);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!audio[i]) continue;
    audio[i].reset();
  }
  playing_stream_.store(-1);
  for (auto& k : audio_decoder_keys_) k.store(0);
  for (auto* t : {&mdi_thread_, &fac_thread_, &sdc_thread_})
    if (t->joinable()) t->join();
  for (auto& d : data) {
    if (!d) continue;
    d->RequestStop();
    d->JoinThread();
    d.reset();
  }
  mdi_processor_.reset();
  fac_decoder_.reset();
  sdc_decoder_.reset();
  sdc_info_.reset();
  // The streams stay (aborted) for the next build and go with the worker.
  pipeline_built_.store(false);
}

void ReceiverWorker::NotifyStreamRestart() { intake_.NotifyStreamRestart(); }

void ReceiverWorker::NotifyRetune(std::int32_t value) {
  if (!running_.load()) return;
  retune_count_.fetch_add(1);
  retune_value_.store(value);
  retune_time_ms_.store(NowMs());
  retune_requested_.store(true);
  for (auto& w : state_.statusWords) w.store(0);
  state_.ClearSyncValues();
  state_.ClearLevels();
  clear_status_requested_.store(true);
}

// ---- worker pass ---------------------------------------------------------------------------

void ReceiverWorker::WorkerThreadMain() {
  if (!running_.load()) return;
  errno = 0;
  const int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  const int actual = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  Logf("Worker", "decoding thread nice %d (asked for %d%s)", actual, kWorkerNice, rc == 0 ? "" : ", refused");
  pass_prev_start_ns_ = window_start_ns_ = NowNs();
  if (stall_.stallMs > 0) {
    Logf("TEST", "HXR_TEST_WORKER_STALL: the decoding thread stalls %d ms every %d s", stall_.stallMs, stall_.periodS);
    stall_next_ms_ = NowMs() + stall_.periodS * 1000LL;
  }
  do {
    const std::int64_t start = NowNs();
    period_max_us_ = std::max(period_max_us_, static_cast<std::uint32_t>((start - pass_prev_start_ns_) / 1000));
    pass_prev_start_ns_ = start;
    if (stall_.stallMs > 0 && NowMs() >= stall_next_ms_) {
      Logf("TEST", "decoding thread stalls %d ms", stall_.stallMs);
      InterruptibleSleep(std::chrono::milliseconds(stall_.stallMs));
      stall_next_ms_ = start / 1000000 + stall_.periodS * 1000LL;
    }
    Pass();
    work_max_us_ = std::max(work_max_us_, static_cast<std::uint32_t>((NowNs() - start) / 1000));
    InterruptibleSleep(current_mode_.load() == ReceiveMode::kDrm ? kPassSleepDrm : kPassSleepAmFm);
    if (NowNs() - window_start_ns_ >= 10000000000LL) {
      worker_period_max_us_.store(period_max_us_);
      worker_work_max_us_.store(work_max_us_);
      period_max_us_ = work_max_us_ = 0;
      window_start_ns_ = NowNs();
    }
  } while (running_.load());
}

void ReceiverWorker::RunOnePass() { Pass(); }

void ReceiverWorker::Pass() {
  FlushDeviceLog();
  ApplyLayer1Settings();
  if (retune_requested_.load() && NowMs() - retune_time_ms_.load() >= 300) ApplyRetune();
  if (clear_status_requested_.exchange(false)) ClearSnapshots();
  if (mode_switch_requested_.exchange(false)) SwitchMode();
  // A stop waits for the pass: leave the rest of it once the run is over.
  if (!running_.load()) return;
  ProcessInput();
  layer1_tracking_.store(layer1_ ? (layer1_->IsTracking() ? 1 : 0) : -1);
  UpdateIqSpectrum();
  PublishDecoderLevels();
  status_.PublishPass(layer1_.get(), current_mode_.load() == ReceiveMode::kDrm);
  PublishLosses();
  if (status_.DiagDue(current_mode_.load() == ReceiveMode::kDrm))
    status_.DiagLine(layer1_.get(), params_.get(), WorkerDiagText());
}

std::string ReceiverWorker::WorkerDiagText() {
  char text[256];
  int n = std::snprintf(text, sizeof text, " wkrPeriod=%ums wkrWork=%ums", worker_period_max_us_.load() / 1000,
                        worker_work_max_us_.load() / 1000);
  std::lock_guard<std::mutex> lock(decoders_mutex_);
  for (std::size_t i = 0; i < 4 && n > 0 && n < static_cast<int>(sizeof text); ++i)
    if (audio_decoders_[i])
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " aud[%zu]=run:%d", i,
                         audio_decoders_[i]->Running() ? 1 : 0);
  return std::string(text, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0);
}

void ReceiverWorker::ApplyLayer1Settings() {
  if (!layer1_) return;
  if (layer1_settings_changed_.exchange(false)) {
    layer1_->SetDcCorrectionMode(CorrectionMode(dc_correction_mode_.load()));
    layer1_->SetIqImbalanceMode(CorrectionMode(iq_imbalance_mode_.load()));
  }
  if (occupancy_changed_.exchange(false)) layer1_->SetOccupancyHint(occupancy_hint_.load());
}

void ReceiverWorker::ApplyRetune() {
  retune_requested_.store(false);
  std::int32_t v = retune_value_.load();
  if (v > 5) v = -1;  // no occupancy of that number: a retune without a preset
  if (v >= -1) occupancy_hint_.store(v);
  if (layer1_) {
    if (v >= -1)
      layer1_->RetuneWithOccupancyHint(v);
    else
      layer1_->RequestResync();
  }
  state_.services.Update([](std::vector<ServiceEntry>& list) {
    for (auto& e : list) {
      e.label.clear();
      e.valid = false;
    }
  });
  status_.OnRetune(params_.get());
  if (params_) {
    drm::ParamsLock lock(*params_);
    ResetFirstFac(params_->facStatus.goodCount);
  } else {
    ResetFirstFac(0);
  }
  for (auto& s : msc_streams_)
    if (s) s->Abort();
  for (auto& k : audio_decoder_keys_) k.store(0);
}

void ReceiverWorker::ClearSnapshots() {
  state_.services.Clear();
  state_.iqSpectrum.Clear();
  state_.constellation.Clear();
  state_.carrierMer.Clear();
  state_.delayProfile.Clear();
  state_.channelResponse.Clear();
  state_.ccdf.Clear();
  state_.audioSpectrum.Clear();
  state_.history.Clear();
}

void ReceiverWorker::SwitchMode() {
  const ReceiveMode r = requested_mode_.load();
  const ReceiveMode c = current_mode_.load();
  if (r == c) return;
  if (r == ReceiveMode::kDrm || r == ReceiveMode::kAm) ResetSpectrumTap();
  if (c == ReceiveMode::kAm) StopAmDemod();
  if (c == ReceiveMode::kFm) StopFmDemod();
  const std::int32_t oldRate = iq_sample_rate_.load();
  if (TunerHandle* tuner = control_.Tuner()) {
    const StartOptions o = control_.Options();
    const bool wide = r == ReceiveMode::kFm || o.drmVariant == 2 || (o.drmVariant == 0 && o.frequencyKhz >= 64000.0);
    const std::int32_t want = wide ? 192000 : 48000;
    if (want != oldRate) {
      tuner->SetOutputRate(static_cast<std::uint32_t>(want));
      iq_sample_rate_.store(want);
      intake_.SetSampleRate(want);
      Logf("ReceiverWorker", "Mode switch: device output rate %d \xE2\x86\x92 %u Hz", oldRate,
                   static_cast<unsigned>(want));
    }
  }
  state_.drmAudioState.store(0);
  try {
    if (r == ReceiveMode::kAm || r == ReceiveMode::kFm) {
      TeardownDrmPipeline();
      if (r == ReceiveMode::kAm)
        StartAmDemod();
      else
        StartFmDemod();
    } else if (!layer1_ || DeviceRateChanged()) {
      // The device delivers another rate than the stage was built for (changed by this switch or
      // an earlier one to AM), or there is no Layer 1 since a failed start: a fresh stage for the
      // rate the device now delivers, with the adapter following it.
      const std::int32_t rate = iq_sample_rate_.load();
      Logf("ReceiverWorker", "Rate changed, rebuilding Layer1 @ %d Hz", rate);
      TeardownDrmPipeline();
      layer1_.reset();
      if (iq_adapter_ && iq_adapter_->GetConfig().input_rate != rate) {
        IQInputAdapter::Config cfg = iq_adapter_->GetConfig();
        cfg.input_rate = cfg.output_rate = rate;
        iq_adapter_->Reconfigure(cfg);
      }
      BuildDrmPipeline();
      if (params_ && !CreateLayer1(iq_adapter_ ? Layer1Rate() : rate, false))
        Warnf("ReceiverWorker", "Layer1 re-init failed");
    } else if (!pipeline_built_.load()) {
      BuildDrmPipeline();
      layer1_->SetOutputStream(mdi_stream_.get());
      Logf("ReceiverWorker", "DRM pipeline rebuilt after mode switch");
    }
  } catch (const std::exception& e) {
    // A thread or converter that cannot be made: DRM stays off until the next run.
    Warnf("ReceiverWorker", "Mode switch failed: %s", e.what());
    state_.statusText.Set(std::string("Mode switch failed: ") + e.what());
    TeardownDrmPipeline();
    layer1_.reset();
  }
  current_mode_.store(r);
}

void ReceiverWorker::Layer1Loop(bool reporting) {
  bool was = layer1_->IsTracking();
  for (int step = 0; step < kLayer1StepsPerLoop && layer1_->HasPendingInput() && running_.load(); ++step) {
    const drm::LayerStatus st = layer1_->Process();
    const bool t = layer1_->IsTracking();
    status_.UpdateFrameCounters(params_.get(), t, layer1_->GetSyncState());
    if (!t) status_.UpdateSignalPresence(false);
    status_.OnTrackingStep(was, t, reporting, params_.get());
    was = t;
    if (reporting) {
      if (params_ && t && (step == 0 || step % 10 == 0)) status_.PublishStatus(*params_);
      if (static_cast<std::int32_t>(st) > 1) break;
    }
  }
}

void ReceiverWorker::ProcessInput() {
  const ReceiveMode mode = current_mode_.load();
  if (mode != ReceiveMode::kDrm && intake_.PendingCount() == 0) return;
  if (!layer1_ && mode == ReceiveMode::kDrm) {
    // Without a Layer-1 stage DRM input has nowhere to go.
    intake_.Discard();
    return;
  }
  if (layer1_) Layer1Loop(true);
  const bool discontinuity = intake_.Drain(drained_);
  if (drained_.empty()) return;
  // Values of a driver gone wrong are silence, not NaN spectra and levels.
  for (auto& s : drained_)
    if (!std::isfinite(s.real()) || !std::isfinite(s.imag())) s = {0.0f, 0.0f};
  taps_.AddIq(drained_, mode != ReceiveMode::kAm, iq_sample_rate_.load());
  if (state_.levelIsDbuv.load()) {
    if (params_) {
      drm::ParamsLock lock(*params_);
      if (params_->signalLevelDbuv > -900.0 && params_->signalLevelValid) state_.level.store(params_->signalLevelDbuv);
    }
  } else {
    double sum = 0.0;
    for (const auto& s : drained_) sum += static_cast<double>(s.real()) * s.real() + static_cast<double>(s.imag()) * s.imag();
    const double rms = std::sqrt(sum / static_cast<double>(drained_.size()));
    const double db = std::clamp(20.0 * std::log10(rms + 1e-10), -100.0, 0.0);
    iq_level_dbfs_.store(db);
    state_.level.store(db);
  }
  switch (mode) {
    case ReceiveMode::kAm:
    case ReceiveMode::kFm:
      // The path takes what the pass drained in pieces of at most 20 ms of input: the AM audio
      // chain follows the demodulator's measurements once per call (its hi-cut and mute gate),
      // so pieces of that size keep its sound as it was with a pass every 20 ms, however long
      // the passes are. Its spectrum comes through the display path.
      for (std::size_t at = 0, piece = static_cast<std::size_t>(std::max(iq_sample_rate_.load() / 50, 1));
           at < drained_.size(); at += piece) {
        const std::size_t n = std::min(piece, drained_.size() - at);
        if (mode == ReceiveMode::kAm)
          am_.Process(drained_.data() + at, n);
        else
          fm_.Process(drained_.data() + at, n);
      }
      UpdateIqSpectrum();
      return;
    case ReceiveMode::kDrm:
      break;
  }
  if (discontinuity) {
    layer1_->ResetInput();
    status_.ResetCounters();
  }
  if (!iq_adapter_) {
    Logf("ReceiverWorker", "FeedSamples called without iq_adapter_ configured; dropping %zu samples",
                 drained_.size());
    return;
  }
  const int k = iq_adapter_->ProcessFloat(drained_.data(), static_cast<int>(drained_.size()), layer1_input_);
  if (k <= 0) return;
  FeedLayer1(static_cast<std::size_t>(2 * k));
  if (params_ && layer1_->IsTracking()) status_.PublishStatus(*params_);
  if (layer1_->IsTracking()) status_.PublishConstellation(layer1_.get(), mode == ReceiveMode::kAm);
}

// Layer 1 takes the input in pieces that end at whole tenths of a second of input, as the file
// decoder feeds it: however much input a pass drains, the first good FAC block is dated to the
// same block end as there (firstGoodFacSeconds), and no pass hands Layer 1 more than a tenth of a
// second before it works the input off.
void ReceiverWorker::FeedLayer1(std::size_t values) {
  const std::int64_t block = std::max<std::int64_t>(Layer1Rate() / 10, 1);
  std::size_t done = 0;
  while (done < values && layer1_) {
    const std::int64_t toBoundary = block - layer1_written_ % block;
    const std::size_t n = std::min<std::size_t>(values - done, static_cast<std::size_t>(2 * toBoundary));
    layer1_->WriteIq(layer1_input_.data() + done, static_cast<std::int32_t>(n));
    done += n;
    layer1_written_ += static_cast<std::int64_t>(n / 2);
    Layer1Loop(false);
    NoteFirstFac();
  }
}

void ReceiverWorker::ResetFirstFac(std::int32_t goodFacOrigin) {
  layer1_written_ = 0;
  first_fac_seen_ = false;
  fac_good_origin_ = goodFacOrigin;
  state_.firstGoodFacSeconds.store(-1.0);
}

void ReceiverWorker::NoteFirstFac() {
  if (first_fac_seen_ || !params_) return;
  {
    drm::ParamsLock lock(*params_);
    if (params_->facStatus.goodCount < fac_good_origin_) fac_good_origin_ = 0;  // the parameters were cleared
    if (params_->facStatus.goodCount <= fac_good_origin_) return;
  }
  first_fac_seen_ = true;
  // Dated to the end of the tenth of a second the input has reached.
  const std::int64_t block = std::max<std::int64_t>(Layer1Rate() / 10, 1);
  const std::int64_t end = (layer1_written_ + block - 1) / block * block;
  state_.firstGoodFacSeconds.store(static_cast<double>(end) / static_cast<double>(block * 10));
}

}  // namespace mivo::pipeline
