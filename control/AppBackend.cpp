#include "control/AppBackend.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/Log.h"
#include "control/Khz.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/service/DRMParameters.h"
#include "pipeline/FrontEndFeedback.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo {

namespace {

// The stream's default floating format, as the range messages print the refused value.
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

// The alternative-frequency controller's view of the tuner.
class AppBackend::AfsTuner final : public drm::AfsTunerInterface {
 public:
  explicit AfsTuner(AppBackend& backend) : backend_(backend) {}
  std::int32_t CurrentFrequencyKhz() override {
    const double khz = backend_.frequency_khz_.load();
    return PlausibleKhz(khz) ? static_cast<std::int32_t>(khz + 0.5) : 0;
  }
  bool Retune(std::uint32_t kHz) override {
    const double khz = static_cast<double>(kHz);
    if (!backend_.IsFrequencyValid(khz)) return false;
    return backend_.SetFrequency(khz);
  }
  bool CanScanInBackground() override { return false; }

 private:
  AppBackend& backend_;
};

AppBackend::AppBackend(Settings& settings, FrontEndEnvironment env)
    : settings_(settings),
      env_(std::move(env)),
      clock_(env_.clock != nullptr ? *env_.clock : Clock::System()),
      process_(std::make_unique<pipeline::ReceptionProcessState>()),
      devices_(settings_, env_, clock_, running_, [this](const char* line) { OnDeviceLog(line); }),
      listening_(settings_, worker_, [this] { SaveSettings(); }, env_.soundCard) {
  // Once for the backend's life: the superframe dump, when asked for, is one file for every run.
  env_.drmChain = drm::WithDiagnostics(std::move(env_.drmChain), env_.diagnostics);
  state_.channel.robustnessMode.store(RobustnessMode::None);
  state_.channel.spectrumOccupancy.store(-1);
  // The program starts on the first service (a run starts on it again: MakeWorker).
  state_.service.Hear(0);
  LoadSettings();
  drm::AfsSettings afs;
  afs.autoSwitch = settings_.GetBool("afs.auto_switch", false) ? 1 : 0;
  afs.degradedSnrDb = settings_.GetDouble("afs.degraded_snr", 8.0);
  afs.recoveredSnrDb = settings_.GetDouble("afs.recovered_snr", 12.0);
  afs.badEvaluations = 8;
  afs.verificationAttempts = 20;
  afs.minimumIntervalMs = 15000;
  afs.allowAltProgramme = settings_.GetBool("afs.allow_alt_programme", false) ? 1 : 0;
  if (afs.degradedSnrDb >= afs.recoveredSnrDb) afs.recoveredSnrDb = afs.degradedSnrDb + 2.0;
  afs_controller_.SetSettings(afs);
  announcement_switcher_.SetSettings(settings_.GetBool("afs.ann_traffic", false),
                                     settings_.GetBool("afs.ann_news", false),
                                     settings_.GetBool("afs.ann_weather", false), false);
  afs_tuner_ = std::make_unique<AfsTuner>(*this);
  afs_controller_.SetTuner(afs_tuner_.get());
  devices_.EnumerateDevices();
}

AppBackend::~AppBackend() {
  SaveSettings();
  std::thread startThread;
  {
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    running_.store(false);
    startThread = std::move(start_thread_);
  }
  // The stop thread may itself wait for an earlier start thread; then any start still going on
  // gives up at its next check of the running flag.
  if (stop_thread_.joinable()) stop_thread_.join();
  if (startThread.joinable()) startThread.join();
  stopping_.store(true);
  // Devices first: once they stopped, no callback reaches the worker.
  devices_.StopAll();
  if (auto w = worker_.exchange(nullptr)) w->Stop();
  afs_controller_.SetTuner(nullptr);
}

// ---------------------------------------------------------------- start and stop

void AppBackend::Start() {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  if (stop_thread_.joinable()) stop_thread_.join();
  if (running_.load() || stopping_.load()) return;
  // A start that failed may still be releasing what it made.
  if (start_thread_.joinable()) start_thread_.join();
  running_.store(true);
  start_thread_ = std::thread([this] { RunStartSequence(); });
}

void AppBackend::Stop() {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  if (!running_.load() || stopping_.load()) return;
  stopping_.store(true);
  running_.store(false);
  if (stop_thread_.joinable()) stop_thread_.join();
  stop_thread_ = std::thread([this, starting = std::move(start_thread_)]() mutable {
    // The start sequence ends before anything it made is stopped.
    if (starting.joinable()) starting.join();
    RunStopSequence();
  });
}

void AppBackend::WaitIdle() {
  std::lock_guard<std::mutex> lock(start_stop_mutex_);
  if (stop_thread_.joinable()) stop_thread_.join();
  if (start_thread_.joinable()) start_thread_.join();
}

std::shared_ptr<pipeline::ReceiverWorker> AppBackend::MakeWorker(pipeline::ReceiverWorkerSettings& run) {
  auto worker = std::make_shared<pipeline::ReceiverWorker>(state_, *this, *process_, env_.drmChain, clock_);
  worker_.store(worker);
  // A run starts on the first service.
  worker->SelectService(0);
  worker->SetParameters(drm_params_.load());
  worker->SetMdiInputMode(input_format_.load() == 1);
  worker->SetFullPipeline(true);
  run.permissive = settings_.GetBool("permissive", false);
  run.ewfEnabled = settings_.GetBool("ewf.enabled", true);
  run.gbEmergencyEnabled = settings_.GetBool("gb_emergency.enabled", true);
  run.iqSwap = settings_.GetBool("iq_swap", false);
  run.soundCard = env_.soundCard;
  run.loadLogoCache = env_.loadLogoCache;
  worker->Configure(run);
  worker->SetDcCorrectionMode(settings_.GetInt("dc_filter", 0));
  worker->SetIqImbalanceMode(settings_.GetInt("iq_filter", 0));
  worker->SetOccupancyHint(GetSpectrumOccupancyHint());
  return worker;
}

void AppBackend::RunStartSequence() {
  auto params = std::make_shared<drm::DRMParameters>();
  drm_params_.store(params);
  pipeline::ReceiverWorkerSettings run;
  auto worker = MakeWorker(run);

  if (!running_.load()) return EndFailedStart();
  if (env_.external) devices_.TakeExternalRate();
  FrontEndOpenRequest request;
  request.frequencyKhz = &frequency_khz_;
  const ReceptionMode mode = mode_.load();
  request.mode = mode;
  request.feedback = pipeline::MakeFrontEndFeedback(params);
  const bool open = devices_.Open(request);
  if (open) {
    const std::int32_t rate = devices_.SampleRate();
    worker->ConfigureIqAdapter({false, false, rate, rate, true});
    Logf("AppBackend", "IQInputAdapter configured (%s): rate=%d (pass-through)", FrontendId(devices_.SourceKind()),
         rate);
    if (!env_.external && devices_.SourceKind() == FrontEndKind::kTuner) state_.levelIsDbuv.store(true);
  }
  if (!open || !running_.load()) return EndFailedStart();
  // A DRM run on a rate DRM reception does not take would search for ever: refused with the
  // reason (a recording's rate; the devices deliver rates it takes).
  if (const std::string why =
          pipeline::IsDrm(mode) ? drm::Layer1IQToMDI::InputRateProblem(devices_.SampleRate()) : std::string();
      !why.empty()) {
    Warnf("AppBackend", "%s", why.c_str());
    if (env_.external)
      devices_.SetRecordingProblem(why);
    else
      devices_.SetProblem(devices_.SourceKind(), why);
    return EndFailedStart();
  }

  const std::int32_t format = sample_format_.load();
  worker->SetInputFormat(devices_.SampleRate(), format == 1 || format == 2 ? format : 0);
  // The DRM variant the listener chose, or with the variant left open (and for AM and FM, should
  // the listener switch to DRM) the one of the frequency the front end was opened on: the rule the
  // front end's rate followed.
  run.drmVariant = pipeline::DrmVariantFor(mode, frequency_khz_.load());
  worker->Configure(run);
  listening_.ApplyTo(*worker);
  worker->SetDcCorrectionMode(iq_correction_.load());
  worker->SetIqImbalanceMode(iq_correction_.load());
  if (!pipeline::IsDrm(mode)) worker->SetReceiveMode(mode);
  worker->Start();
  if (!running_.load()) return EndFailedStart();
  // Cleared before the devices stream: a source that fails at once (a recording gone since the
  // last run) reports for this run, and its report is not wiped after it.
  devices_.ClearProblem();
  if (!StartStreaming(worker.get())) return EndFailedStart();
}

bool AppBackend::StartStreaming(pipeline::ReceiverWorker* w) {
  // Every sink captures this run's worker: the devices stop before the worker does.
  auto sink = [this, w](const std::complex<float>* samples, std::size_t count, std::uint64_t) {
    return OnDeviceIq(running_, w, samples, count);
  };
  auto onGap = [this, w](double) {
    if (running_.load()) w->NotifyStreamRestart();
  };
  std::string error;
  if (devices_.StartStreaming(sink, onGap, &error)) return true;
  devices_.SetProblem(devices_.SourceKind(), error.empty() ? "Streaming could not be started" : error);
  return false;
}

void AppBackend::EndFailedStart() {
  devices_.StopAll();
  if (auto w = worker_.exchange(nullptr)) w->Stop();
  drm_params_.store(nullptr);
  running_.store(false);
}

void AppBackend::RunStopSequence() {
  Logf("Stop", "begin");
  Logf("Stop", "StopHardware...");
  devices_.StopAll();
  Logf("Stop", "StopHardware done");
  if (auto w = worker_.exchange(nullptr)) {
    Logf("Stop", "worker Stop...");
    w->Stop();
    Logf("Stop", "worker stopped");
  }
  drm_params_.store(nullptr);
  state_.services.Clear();
  stopping_.store(false);
  Logf("Stop", "done");
  ClearSyncAndStatus();
  state_.counts.decodedFrames.store(0);
  state_.counts.goodFrames.store(0);
  state_.ClearLevels();
  state_.history.Clear();
  state_.iqSpectrum.Update([](pipeline::IqSpectrumSnapshot& s) { s.valid = false; });
}

std::int32_t AppBackend::OnDeviceIq(const std::atomic<bool>& running, pipeline::ReceiverWorker* worker,
                                    const std::complex<float>* samples, std::size_t count) {
  if (running.load(std::memory_order_relaxed))
    worker->PushIQ(samples, static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX)));
  return 0;
}

void AppBackend::OnDeviceLog(const char* line) {
  if (auto w = worker_.load())
    w->PushDeviceLog(line);
  else
    LogTaggedLine(line);
}

// ---------------------------------------------------------------- tuning

bool AppBackend::IsFrequencyValid(double khz) const {
  double stored = 0.0;
  return devices_.CheckFrequency(khz, &stored);
}

bool AppBackend::SetFrequency(double khz) {
  const bool same = khz == frequency_khz_.load();
  const FrontEndKind kind = devices_.SourceKind();
  double value = khz;
  if (!devices_.CheckFrequency(khz, &value)) {
    const char* what = kind == FrontEndKind::kAirspy    ? " kHz out of Airspy range, ignored"
                       : kind == FrontEndKind::kRtlSdr  ? " kHz out of RTL-SDR range, ignored"
                       : kind == FrontEndKind::kSdrplay ? " kHz out of SDRplay range, ignored"
                                                        : " kHz out of range, ignored";
    const double shown = kind == FrontEndKind::kTuner && std::isfinite(khz) ? std::round(khz) : khz;
    Logf("AppBackend", "Frequency %s%s", Num(shown).c_str(), what);
    return false;
  }
  frequency_khz_.store(value);
  if (!running_.load()) return true;
  if (!same) devices_.Retune(value);
  if (auto w = worker_.load()) w->NotifyRetune(GetSpectrumOccupancyHint());
  return true;
}

std::int32_t AppBackend::GetSpectrumOccupancyHint() const {
  const double khz = frequency_khz_.load();
  if (khz > 0.0 && khz <= 1710.0) return GetMfChannelSpacing() == 10 ? 3 : 2;
  return -1;
}

std::int32_t AppBackend::GetMfChannelSpacing() const {
  return settings_.GetInt("mf_channel_spacing_khz", 9) == 10 ? 10 : 9;
}

void AppBackend::SetMfChannelSpacing(std::int32_t khz) {
  settings_.SetInt("mf_channel_spacing_khz", khz == 10 ? 10 : 9);
  settings_.Save();
}

// ---------------------------------------------------------------- service and mode

void AppBackend::SelectService(int index) {
  if (auto w = worker_.load())
    w->SelectService(index);
  else
    state_.service.Hear(index);
}

std::int32_t AppBackend::GetSelectedService() const { return state_.service.Heard(); }

void AppBackend::ClearSyncAndStatus() {
  state_.ClearSyncValues();
  for (auto& word : state_.statusWords) word.store(0);
  state_.signalPresent5s.store(false);
  state_.signalPresent60s.store(false);
}

void AppBackend::ResetLiveValues() {
  ClearSyncAndStatus();
  state_.channel.robustnessMode.store(RobustnessMode::None);
  state_.channel.spectrumOccupancy.store(-1);
  state_.services.Clear();
  state_.constellation.Clear();
  state_.delayProfile.Clear();
  state_.carrierMer.Clear();
  state_.channelResponse.Clear();
  state_.ccdf.Clear();
  state_.history.Clear();
}

void AppBackend::SetMode(ReceptionMode mode) {
  const ReceptionMode old = mode_.exchange(mode);
  if (!pipeline::SameKind(mode, old)) {
    // Back to DRM the DRM displays stay as they were; any other change empties them.
    if (!pipeline::IsDrm(mode)) ResetLiveValues();
    if (mode != ReceptionMode::kAm) state_.am.active.store(false);
    if (running_.load())
      if (auto w = worker_.load()) w->RequestReceiveMode(mode);
  }
  SaveSettings();
}

void AppBackend::SetInputSource(FrontEndKind kind) {
  devices_.SetSourceKind(kind);
  SaveSettings();
}

// ---------------------------------------------------------------- what the worker reads

drm::ReceiverPosition AppBackend::Position() const {
  const mivo::TunerGpsFix status = devices_.GetTunerStatus();
  drm::ReceiverPosition p;
  p.valid = status.Has(mivo::TunerGpsFix::kPosition) ? 1 : 0;
  p.latitude = status.latitude;
  p.longitude = status.longitude;
  return p;
}

pipeline::StartOptions AppBackend::Options() const {
  pipeline::StartOptions o;
  o.sourceIsTuner = devices_.SourceKind() == FrontEndKind::kTuner && !env_.external;
  o.frequencyKhz = frequency_khz_.load();
  listening_.FillStartOptions(o);
  return o;
}

// ---------------------------------------------------------------- settings

void AppBackend::LoadSettings() {
  devices_.LoadSettings();
  frequency_khz_.store(settings_.GetDouble("last_frequency_khz", settings_.GetDouble("io.frequency_khz", 0.0)));
  settings_.LoadIntInRange("io.iq_correction", 0, 0, 3, iq_correction_);
  listening_.LoadSettings();
}

void AppBackend::SaveSettings() {
  devices_.StoreSettings();
  settings_.SetInt("io.iq_correction", iq_correction_.load());
  listening_.StoreSettings();
  settings_.SetDouble("io.frequency_khz", frequency_khz_.load());
  settings_.SetDouble("last_frequency_khz", frequency_khz_.load());
  settings_.Save();
}

}  // namespace mivo
