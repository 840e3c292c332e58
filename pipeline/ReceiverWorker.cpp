// The worker's run: configuration, start and stop, the DRM chain's build and teardown.
#include "pipeline/ReceiverWorker.h"

#include <chrono>
#include <exception>

#include "common/Log.h"
#include "pipeline/SoundCard.h"
#include "pipeline/StreamHealth.h"
#include "pipeline/dsp/AmAudioChain.h"

namespace mivo::pipeline {

ReceiverWorker::ReceiverWorker(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                               drm::DrmChainOptions chain, mivo::Clock& clock)
    : state_(state),
      control_(control),
      process_(process),
      clock_(clock),
      taps_(state, process, clock),
      status_(state, process, clock),
      layer1_(state, status_, clock),
      chain_(drm::DrmChainBuilder(std::move(chain))),
      audio_(state, control, taps_, clock, chain_),
      supervisor_(state, control, process, clock, chain_, audio_),
      am_(state, audio_),
      fm_(state, audio_),
      timing_(chain_.Builder().Options().diagnostics.workerStall) {
  drained_.reserve(kPendingCapacity);
}

ReceiverWorker::~ReceiverWorker() { Stop(); }

std::int64_t ReceiverWorker::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

// ---- configuration -------------------------------------------------------------------------

void ReceiverWorker::Configure(const ReceiverWorkerSettings& settings) {
  settings_ = settings;
  audio_.SetSoundCard(settings.soundCard);
  supervisor_.SetLogoCache(settings.logoCachePath, settings.loadLogoCache);
  SetEmergencyAlerts(settings.ewfEnabled, settings.gbEmergencyEnabled);
}

void ReceiverWorker::SetParameters(std::shared_ptr<drm::DRMParameters> params) {
  std::lock_guard<std::mutex> lock(params_mutex_);
  if (params != given_params_) state_.service.ForgetChosen();
  given_params_ = std::move(params);
}

void ReceiverWorker::SetInputFormat(std::int32_t rate, std::int32_t format) {
  iq_sample_rate_.store(rate);
  intake_.SetSampleRate(rate);
  iq_format_.store(format);
}

void ReceiverWorker::SelectService(std::int32_t slot) {
  std::shared_ptr<drm::DRMParameters> p;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    p = params_;
  }
  supervisor_.SelectService(p.get(), slot);
}

void ReceiverWorker::SetReceiveMode(ReceptionMode mode) {
  current_mode_.exchange(mode);
  if (mode == ReceptionMode::kAm) StartAmDemod();
  if (mode == ReceptionMode::kFm) StartFmDemod();
}

void ReceiverWorker::RequestReceiveMode(ReceptionMode mode) {
  if (SameKind(mode, current_mode_.load())) return;
  requested_mode_.store(mode);
  mode_switch_requested_.store(true);
  intake_.WakeWorker();
}

void ReceiverWorker::StartAmDemod() {
  const StartOptions o = control_.Options();
  am_.Start({iq_sample_rate_.load(), o.amBandwidth, o.amNoiseReduction, o.amAgcMode, o.amDetectorMode,
             dsp::AmAudioChain::SkipFlagsFrom(chain_.Builder().Options().diagnostics.amSkip)});
}

void ReceiverWorker::StartFmDemod() {
  const StartOptions o = control_.Options();
  fm_.Start({iq_sample_rate_.load(), o.fmDeemphasisUs, o.fmStereoMode});
}

// ---- life ----------------------------------------------------------------------------------

bool ReceiverWorker::CreateLayer1(std::int32_t rate, bool forcedAndHint) {
  Layer1Make make;
  make.rate = rate;
  make.mdi = chain_.Mdi();
  make.params = params_.get();
  make.forcedAndHint = forcedAndHint;
  // A forced mode B holds the front layer to DRM30 (modes A-D are still found by the search), mode
  // E to DRM+.
  if (settings_.drmVariant == ReceptionMode::kDrm30) make.forcedMode = drm::rx::RobustnessMode::B;
  if (settings_.drmVariant == ReceptionMode::kDrmPlus) make.forcedMode = drm::rx::RobustnessMode::E;
  make.gapResync = settings_.inputPausesAreGaps && !control_.Options().sourceIsTuner;
  return layer1_.Create(chain_.Builder(), make);
}

void ReceiverWorker::StartRun(bool threads) {
  if (running_.load()) return;
  supervisor_thread_wanted_ = threads;
  // The input and the sound count their losses from here; the audio file from the end of the
  // last run, as a path set up before the start opens it.
  losses_.StartRun(intake_.Overflows(), settings_.soundCard.get());
  audio_.StartRun();
  losses_.Publish(state_, intake_.Overflows(), settings_.soundCard.get(), iq_sample_rate_.load());
  // 1. Input state and counters.
  intake_.Clear();
  taps_.StartRun();
  status_.StartRun();
  layer1_.ResetFirstFac(0);
  // 2. Parameters.
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params_ = given_params_ ? given_params_ : std::make_shared<drm::DRMParameters>();
    // The choice was made for the parameters it was checked against.
    if (!given_params_) state_.service.ForgetChosen();
  }
  params_->SetClock(clock_);
  {
    drm::ParamsLock lock(*params_);
    params_->acceptFailedFac = settings_.permissive;
  }
  // 3.-10. Adapter, pipeline, Layer 1.
  bool ok = false;
  try {
    layer1_.RenewAdapter();
    // An AM or FM run starts as a switch into AM or FM leaves the worker: Layer 1 and the streams
    // are there, the DRM chain's threads and the service supervisor are not (a switch to DRM
    // builds them). The supervisor would wake four times a second to find nothing to do, and at
    // real-time pace every wake costs its wakeup and its working set brought back into the
    // cache: about 0.3 ms of CPU a second, a twentieth of the AM path's.
    if (IsDrm(current_mode_.load()))
      BuildDrmPipeline();
    else
      chain_.OpenStreams();
    ok = CreateLayer1(layer1_.Rate(iq_sample_rate_.load()), true);
    if (!ok) TeardownDrmPipeline();
  } catch (const std::exception& e) {
    Warnf("ReceiverWorker", "Init exception: %s", e.what());
    state_.statusText.Set(std::string("Init exception: ") + e.what());
    layer1_.Reset();
    TeardownDrmPipeline();
    ok = false;
  }
  // Layer 1 gates DRM only: an AM or FM run goes on without it.
  if (!ok && IsDrm(current_mode_.load())) return;
  if (ok) state_.statusText.Set("Pipeline initialized (IQ mode)");
  waits_released_.store(false);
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
  device_log_.Flush();
  am_.Stop();
  fm_.Stop();
  // The stage has no thread of its own; its engine is freed with the worker (or by the next
  // Start), which keeps Stop quick: freeing the engine's buffers is the slowest part of a stop.
  layer1_.Retire();
  TeardownDrmPipeline();
  supervisor_.EndRun();
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params_.reset();
  }
  intake_.Clear();
  taps_.EndRun();
  // Every output is closed now: the run's WAV file gets its final header.
  audio_.EndRun();
  losses_.Publish(state_, intake_.Overflows(), settings_.soundCard.get(), iq_sample_rate_.load());
  losses_.EndRun();
  audio_.ReleaseSoundCard();
  for (auto& w : state_.statusWords) w.store(0);
  state_.ClearLevels();
  state_.drmAudioState.store(0);
  state_.statusText.Set("Stopped");
}

// ---- DRM chain -----------------------------------------------------------------------------

void ReceiverWorker::BuildDrmPipeline() {
  chain_.OpenStreams();
  // Fed from IQ, the front layer applies FAC and SDC itself and the Layer-3 threads only frame
  // the blocks (the SDC one runs its good-block handler); fed recorded MDI, they apply them.
  drm::DrmChainStart start;
  start.params = params_.get();
  start.mdiInput = mdi_input_.load();
  chain_.Start(start);
  // The service supervisor starts the audio and data decoders; tests run its cycles by hand.
  supervisor_.Begin(params_.get(), supervisor_thread_wanted_);
}

void ReceiverWorker::TeardownDrmPipeline() {
  // The supervisor starts and swaps decoders: it is gone before they are stopped.
  supervisor_.End();
  if (params_) params_->NotifyChanged();
  chain_.Stop();
}

void ReceiverWorker::NotifyRetune(std::int32_t value) {
  if (!running_.load()) return;
  supervisor_.NoteRetune();
  retune_value_.store(value);
  retune_time_ms_.store(NowNs() / 1000000);
  retune_requested_.store(true);
  intake_.WakeWorker();
  for (auto& w : state_.statusWords) w.store(0);
  state_.ClearSyncValues();
  state_.ClearLevels();
  clear_status_requested_.store(true);
}

}  // namespace mivo::pipeline
