// The control object's front ends: listing, opening and feeding each kind of device, their own
// settings (gain, correction, ports), tuning them, and the tuner's status.
#include "control/FrontEndDevices.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "common/Log.h"
#include "control/Khz.h"
#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/platform/UsbBackend.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayDevice.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/tuner/VelmoraSDR.h"
#include "pipeline/FrontEndFeedback.h"

namespace mivo {

// Keeps one front end at a time open for a reception run and answers the page's questions about
// it. SetSourceKind picks the kind and a default rate, Open fills the slot of that kind,
// StartStreaming connects the slot to the sink, and StopAll empties it. An external source in the
// environment takes the place of all devices and bypasses the slots. Slots and options are
// atomics, while texts, labels, tuner status and the last problem each sit behind a mutex, so the
// page can read during a run. Problems are recorded for the page, and CheckDevices finds a device
// lost while streaming.
std::optional<FrontEndKind> FrontEndKindFromNumber(std::int32_t number) {
  switch (number) {
    case 0: return FrontEndKind::kAirspy;
    case 1: return FrontEndKind::kTuner;
    case 5: return FrontEndKind::kRtlSdr;
    case 6: return FrontEndKind::kSdrplay;
    // Numbers come from stored settings, so any value can arrive here; 2, 3 and 4, for example,
    // have no kind.
    default: return std::nullopt;
  }
}

// These identifiers are matched by SourceKindOf and stored with each problem, so a changed text
// must suit the readers of both.
const char* FrontendId(FrontEndKind kind) {
  switch (kind) {
    case FrontEndKind::kAirspy: return "airspy";
    case FrontEndKind::kTuner: return "hxr410";
    case FrontEndKind::kRtlSdr: return "rtlsdr";
    case FrontEndKind::kSdrplay: return "sdrplay";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "";
}

// The reverse of FrontendId: it compares against that function's own results, so the two cannot
// drift apart. A new kind must be added to this list to be found.
std::optional<FrontEndKind> SourceKindOf(std::string_view id) {
  for (FrontEndKind kind : {FrontEndKind::kTuner, FrontEndKind::kAirspy, FrontEndKind::kRtlSdr, FrontEndKind::kSdrplay})
    if (id == FrontendId(kind)) return kind;
  return std::nullopt;
}

// Takes the wanted rate if the device lists it, else the smallest listed rate of at least 192000,
// else the last one listed. For a wish of 48000 and the rates 912000, 456000 and 228000 the result
// is 228000. Returns 0 only if the list is empty or its last entry is itself 0.
std::uint32_t ChooseAirspyRate(std::int32_t wanted, const std::vector<std::uint32_t>& rates) {
  if (rates.empty()) return 0;
  if (wanted > 0 && std::find(rates.begin(), rates.end(), static_cast<std::uint32_t>(wanted)) != rates.end())
    return static_cast<std::uint32_t>(wanted);
  std::uint32_t best = 0;
  for (std::uint32_t r : rates)
    if (r >= 192000 && (best == 0 || r < best)) best = r;
  return best != 0 ? best : rates.back();
}

// The worker's handle on the open tuner's output rate; always alive, finds the driver by an
// atomic load at each call.
class FrontEndDevices::TunerRateHandle final : public pipeline::TunerHandle {
 public:
  explicit TunerRateHandle(FrontEndDevices& devices) : devices_(devices) {}
  std::uint32_t OutputRate() const override {
    // The local reference keeps the driver alive over both calls to SamplePath. Zero means that no
    // tuner is open or it has no sample path.
    auto t = devices_.tuner_.load();
    return t && t->SamplePath() ? t->SamplePath()->OutputRate() : 0;
  }
  void SetOutputRate(std::uint32_t hz) override {
    if (auto t = devices_.tuner_.load(); t && t->SamplePath()) t->SamplePath()->SetOutputRate(hz);
    // The stored rate follows even when no tuner took the command, so both agree once one is open
    // with this rate.
    devices_.sample_rate_.store(static_cast<std::int32_t>(hz));
  }

 private:
  FrontEndDevices& devices_;
};

// `running` is the owner's flag, held by reference because an atomic cannot be copied; it must
// outlive this object, as must the settings and the clock. The rate handle only keeps a reference
// to this object, so it can be made during construction.
FrontEndDevices::FrontEndDevices(Settings& settings, const FrontEndEnvironment& env, Clock& clock,
                                 const std::atomic<bool>& running, std::function<void(const char*)> deviceLog)
    : settings_(settings),
      env_(env),
      clock_(clock),
      running_(running),
      device_log_(std::move(deviceLog)),
      tuner_rate_(std::make_unique<TunerRateHandle>(*this)) {}

// Defined here because the unique pointer's deleter needs the complete TunerRateHandle, which is
// known only in this source.
FrontEndDevices::~FrontEndDevices() = default;

// Sets the kind and the rate that goes with it, without touching an open device. The tuner's 48000
// is a starting value that OpenTuner replaces according to mode and frequency.
void FrontEndDevices::SetSourceKind(FrontEndKind kind) {
  source_kind_.store(kind);
  switch (kind) {
    case FrontEndKind::kAirspy: sample_rate_.store(settings_.GetInt("io.airspy_sample_rate", 192000)); break;
    case FrontEndKind::kTuner: sample_rate_.store(48000); break;
    case FrontEndKind::kRtlSdr:
    case FrontEndKind::kSdrplay: sample_rate_.store(192000); break;
  }
}

// The caller must make sure that an external source exists; the pointer is used unchecked.
void FrontEndDevices::TakeExternalRate() { sample_rate_.store(env_.external->SampleRate()); }

// Null tells the worker that there is no tuner whose rate it could change. The handle itself stays
// valid after the tuner closes and then reports a rate of 0.
pipeline::TunerHandle* FrontEndDevices::TunerRate() { return tuner_.load() ? tuner_rate_.get() : nullptr; }

// Returns true only when a device is open and in its slot, or an external source stands in for it;
// the failures inside the Open routines record their reason.
bool FrontEndDevices::Open(const FrontEndOpenRequest& request) {
  if (env_.external) return true;
  switch (source_kind_.load()) {
    case FrontEndKind::kAirspy: return OpenAirspy(request);
    case FrontEndKind::kTuner: return OpenTuner(request);
    case FrontEndKind::kRtlSdr: return OpenRtlSdr(request);
    case FrontEndKind::kSdrplay: return OpenSdrplay(request);
  }
  return false;
}

// Starts whichever source is present, the external one first. `error` must point to a string and
// is written when a source refuses to start; if no slot is filled, the result is false and the
// string is unchanged. `onGap` reaches the tuner only.
bool FrontEndDevices::StartStreaming(IqSink sink, std::function<void(double)> onGap, std::string* error) {
  bool streaming = false;
  if (env_.external) {
    streaming = env_.external->StartStreaming(sink);
    // CheckDevices looks at the source's end only while this flag is set.
    external_streaming_.store(streaming);
    if (!streaming) *error = env_.external->GetLastError();
  } else if (auto d = airspy_.load()) {
    streaming = d->StartStreaming(sink);
    if (!streaming) {
      Warnf("AppBackend", "Failed to start Airspy streaming");
      *error = d->GetLastError();
    }
  } else if (auto t = tuner_.load()) {
    if (t->SamplePath() != nullptr) t->SamplePath()->SetNativeTap([](const std::complex<float>*, std::size_t, int) {});
    // Both callbacks are installed before streaming starts, so the first gap is reported too.
    t->SetGapCallback(std::move(onGap));
    t->SetLogCallback(device_log_);
    streaming = t->StartStreaming(sink);
    if (!streaming) {
      Warnf("AppBackend", "Failed to start HXR410 streaming");
      *error = t->GetLastError();
    }
  } else if (auto r = rtlsdr_.load()) {
    streaming = r->StartStreaming(sink);
    if (!streaming) {
      Warnf("AppBackend", "Failed to start RTL-SDR streaming");
      *error = r->GetLastError();
    }
  } else if (auto s = sdrplay_.load()) {
    streaming = s->StartStreaming(sink);
    if (!streaming) {
      *error = s->GetLastError();
      Logf("AppBackend", "SDRplay: %s", error->c_str());
    }
  }
  return streaming;
}

// The tuner takes whole kilohertz and the others take hertz: 6095 is sent as 6095 to the tuner and
// as 6095000 to an Airspy. The cast drops fractions, which is harmless for a value rounded by
// CheckFrequency. Empty slots are passed over, so calling this while idle does nothing.
void FrontEndDevices::Retune(double khz) {
  if (auto a = airspy_.load()) a->SetFrequency(static_cast<std::uint32_t>(ToHz(khz)));
  if (auto t = tuner_.load()) t->SetFrequency(static_cast<std::uint32_t>(khz));
  if (auto r = rtlsdr_.load()) r->SetFrequency(ToHz(khz));
  if (auto s = sdrplay_.load()) s->SetFrequency(ToHz(khz));
}
// ---------------------------------------------------------------- front-end settings

void FrontEndDevices::SetRtlGain(std::int32_t tenthsDb) {
  // Negative requests all become -1, and 0 remains a real gain.
  const std::int32_t gain = tenthsDb < 0 ? -1 : tenthsDb;
  {
    // Holds the store, the driver call and the read-back together against a second caller; the
    // settings are written after the lock is released.
    std::lock_guard<std::mutex> lock(options_mutex_);
    rtl_gain_.store(gain);
    if (auto r = rtlsdr_.load(); r && running_.load()) {
      r->SetGain(gain);
      // Shows the page the gain in effect, as the driver may settle on a neighbouring step. The
      // saved setting stays the one the listener asked for.
      if (gain >= 0) rtl_gain_.store(r->GetGain());
    }
  }
  settings_.SetInt("rtlsdr.gain", gain);
  settings_.Save();
}

void FrontEndDevices::SetRtlPpm(std::int32_t ppm) {
  // Anything beyond 200 in either direction is cut to it, so -500 becomes -200 everywhere,
  // including the settings.
  ppm = std::clamp(ppm, -200, 200);
  {
    std::lock_guard<std::mutex> lock(options_mutex_);
    rtl_ppm_.store(ppm);
    if (auto r = rtlsdr_.load(); r && running_.load()) r->SetPpmCorrection(ppm);
  }
  settings_.SetInt("rtlsdr.ppm", ppm);
  settings_.Save();
}

void FrontEndDevices::SetSdrplayBiasT(bool on) {
  sdrplay_biast_.store(on);
  // With no device open only the member and the settings change; OpenSdrplay applies the member to
  // the next device.
  if (auto s = sdrplay_.load()) s->SetBiasT(on);
  settings_.SetBool("sdrplay.biast", on);
  settings_.Save();
}

void FrontEndDevices::SetSdrplayNotch(bool on) {
  // This records the wish. Whether the notch really works at the moment is answered by
  // IsSdrplayNotchActive.
  sdrplay_notch_.store(on);
  if (auto s = sdrplay_.load()) s->SetNotch(on);
  settings_.SetBool("sdrplay.notch", on);
  settings_.Save();
}

void FrontEndDevices::SetSdrplayPort(const std::string& port) {
  // An unknown name is refused before any state changes, so member, device and settings keep the
  // last good port.
  const auto parsed = ParseSdrplayPort(port);
  if (!parsed) {
    Warnf("AppBackend", "SDRplay port \"%s\" is not known, ignored", port.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    sdrplay_port_ = port;
  }
  if (auto s = sdrplay_.load()) s->SetPort(*parsed);
  settings_.SetString("sdrplay.port", port);
  settings_.Save();
}

void FrontEndDevices::SetSdrplayAttenuation(std::int32_t db) {
  // The result lies in -1..100: -20 becomes -1 and 250 becomes 100.
  db = db < 0 ? -1 : std::min(db, 100);
  sdrplay_atten_.store(db);
  if (auto s = sdrplay_.load()) s->SetAttenuation(db);
  settings_.SetInt("sdrplay.atten", db);
  settings_.Save();
}

std::string FrontEndDevices::GetSdrplayPort() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return sdrplay_port_;
}

// Answers from the model remembered at the last successful open, which StopAll does not reset.
// Before that the number is not positive and the name is empty.
std::string FrontEndDevices::GetSdrplayModelName() const {
  const std::int32_t model = sdrplay_model_.load();
  return model <= 0 ? std::string() : SdrplayModelName(model);
}

std::vector<std::string> FrontEndDevices::GetSdrplayPorts() const {
  std::vector<std::string> names;
  for (std::int32_t port : SdrplayPortsForModel(sdrplay_model_.load())) names.push_back(SdrplayPortName(port));
  return names;
}

// Asks the driver, as the switch in `sdrplay_notch_` is only a request; false without a device.
bool FrontEndDevices::IsSdrplayNotchActive() const {
  auto s = sdrplay_.load();
  return s && s->IsNotchActive();
}

// -1 stands for no open device, which keeps it apart from state 0.
std::int32_t FrontEndDevices::GetSdrplayLnaState() const {
  auto s = sdrplay_.load();
  return s ? s->GetLnaState() : -1;
}

std::vector<std::int32_t> FrontEndDevices::GetSdrplayLnaSteps() const {
  auto s = sdrplay_.load();
  return s ? s->GetLnaSteps() : std::vector<std::int32_t>{};
}

// Empty means that no tuner is open, while "Unknown" means that one is open with a model not
// listed here.
std::string FrontEndDevices::GetTunerModelName() const {
  auto t = tuner_.load();
  if (!t) return {};
  switch (t->GetModel()) {
    case TunerModel::kHxr410: return "HXR410";
    case TunerModel::kHxr420: return "HXR420";
    default: return "Unknown";
  }
}

// Returns the list OpenRtlSdr copied from the device. It stays available after the device is
// closed.
std::vector<std::int32_t> FrontEndDevices::GetRtlGainSteps() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return rtl_gain_steps_;
}

std::string FrontEndDevices::GetRtlTunerType() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return rtl_tuner_type_;
}

// ---------------------------------------------------------------- front ends

std::int32_t FrontEndDevices::PickIndex(std::size_t listed) const {
  const std::int32_t i = device_index_.load();
  return i < 0 || static_cast<std::size_t>(i) >= listed ? 0 : i;
}

// Scans for devices of the current kind and replaces the label list in one step. The scan runs
// without the lock, so GetDeviceLabels does not wait for the hardware.
void FrontEndDevices::EnumerateDevices() {
  std::vector<std::string> labels;
  switch (source_kind_.load()) {
    case FrontEndKind::kAirspy:
      for (std::uint64_t serial : AirspyDevice::ListSerials()) {
        char text[40];
        std::snprintf(text, sizeof text, "Airspy %" PRIX64, serial);
        labels.emplace_back(text);
      }
      break;
    case FrontEndKind::kTuner:
      for (const auto& d : VelmoraSDR::ListDevices(env_.sysfsRoot, env_.devRoot))
        labels.push_back((d.model_name.empty() ? std::string("HXR") : d.model_name) + " " + d.serial);
      break;
    case FrontEndKind::kRtlSdr: {
      const auto list = RtlSdrDevice::ListDevices(*env_.rtlsdr);
      for (const auto& d : list) labels.push_back(d.serial.empty() ? d.name : d.name + " " + d.serial);
      break;
    }
    // No labels are made for this kind, so the list ends empty and the index keeps its value.
    case FrontEndKind::kSdrplay: break;
  }
  // Picks the first device only if no choice exists yet; a choice past the end is left for
  // PickIndex.
  if (!labels.empty() && device_index_.load() < 0) device_index_.store(0);
  std::lock_guard<std::mutex> lock(labels_mutex_);
  device_labels_ = std::move(labels);
}

std::vector<std::string> FrontEndDevices::GetDeviceLabels() const {
  std::lock_guard<std::mutex> lock(labels_mutex_);
  return device_labels_;
}

// Opens the chosen Airspy, settles the rate, then the frequency, then the gain options, and
// publishes the device last. On failure the device is released on return and the reason is
// recorded.
bool FrontEndDevices::OpenAirspy(const FrontEndOpenRequest& request) {
  const auto serials = AirspyDevice::ListSerials();
  if (serials.empty()) {
    Warnf("AppBackend", "No Airspy HF+ devices found");
    SetProblem(FrontEndKind::kAirspy, "No Airspy HF+ devices found");
    return false;
  }
  const std::uint64_t serial = serials[static_cast<std::size_t>(PickIndex(serials.size()))];
  // Drops the earlier device before opening, as it could otherwise still hold the same hardware.
  airspy_.store(nullptr);
  auto device = std::make_shared<AirspyDevice>();
  if (!device->Open(serial)) {
    Warnf("AppBackend", "Failed to open Airspy HF+");
    SetProblem(FrontEndKind::kAirspy, device->GetLastError());
    return false;
  }
  const std::uint32_t rate = ChooseAirspyRate(sample_rate_.load(), device->GetSampleRates());
  // With an empty rate list SetSampleRate is not called at all. Either way `sample_rate_` ends as
  // the rate the device runs at, since later stages rely on it.
  if (rate == 0 || !device->SetSampleRate(rate)) {
    Warnf("AppBackend", "Requested sample rate %u not supported, using device rate: %u", rate,
                 device->GetSampleRate());
    sample_rate_.store(static_cast<std::int32_t>(device->GetSampleRate()));
  } else {
    sample_rate_.store(static_cast<std::int32_t>(rate));
  }
  // The caller's frequency is used by reference: if the device cannot tune it, the default is
  // written back, so caller, page and device agree.
  std::atomic<double>& frequency = *request.frequencyKhz;
  const double khz = frequency.load();
  if (!PlausibleKhz(khz) || khz < 0.5 || !AirspyDevice::IsFrequencyValid(ToHz(khz))) {
    frequency.store(kAirspyDefaultKhz);
    Warnf("AppBackend", "Frequency out of range, defaulting to %g kHz", kAirspyDefaultKhz);
  }
  device->SetFrequency(static_cast<std::uint32_t>(ToHz(frequency.load())));
  device->SetAttenuation(static_cast<float>(airspy_attenuation_.load()));
  device->SetHwAgc(airspy_agc_.load());
  device->SetLna(airspy_lna_.load());
  airspy_.store(device);
  return true;
}

// Opens the chosen tuner, fixes its output rate, connects the feedback, publishes the device and
// sends the first commands. Failed commands are logged and retried once but do not make the open
// fail, so true means that the device is open, not that it took every command.
bool FrontEndDevices::OpenTuner(const FrontEndOpenRequest& request) {
  Logf("AppBackend", "StartHXR410Input: scanning for devices...");
  const auto list = VelmoraSDR::ListDevices(env_.sysfsRoot, env_.devRoot);
  Logf("AppBackend", "Found %zu HXR410 device(s)", list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    Logf("AppBackend", "  [%zu] port=%s serial=%s", i, list[i].port_path.c_str(), list[i].serial.c_str());
  if (list.empty()) {
    Warnf("AppBackend", "No HXR410 devices found");
    SetProblem(FrontEndKind::kTuner, "No HXR410 devices found");
    return false;
  }
  const std::int32_t index = PickIndex(list.size());
  // A reference into the local list, which must therefore live until Open has used it.
  const TunerDeviceInfo& info = list[static_cast<std::size_t>(index)];
  Logf("AppBackend", "Opening device idx=%d serial=%s", index, info.serial.c_str());
  tuner_.store(nullptr);
  auto device = std::make_shared<VelmoraSDR>(clock_, env_.usb ? env_.usb() : nullptr);
  device->SetDiscoveryRoots(env_.sysfsRoot, env_.devRoot);
  // Connected before Open so that messages from opening reach the log.
  device->SetLogCallback(device_log_);
  device->SetDiagnostics(env_.diagnostics);
  if (!device->Open(info)) {
    const std::string error = device->GetLastError();
    Warnf("AppBackend", "Failed to open HXR410: %s", error.c_str());
    SetProblem(FrontEndKind::kTuner, error);
    return false;
  }
  const double khz = request.frequencyKhz->load();
  // The rate depends on mode and frequency, so both must be settled before the open. It is set on
  // the sample path here, ahead of streaming.
  const std::int32_t rate = pipeline::InputRateFor(request.mode, khz);
  sample_rate_.store(rate);
  if (device->SamplePath() != nullptr) device->SamplePath()->SetOutputRate(static_cast<std::uint32_t>(rate));
  Logf("AppBackend", "Output sample rate: %d Hz (%s path)", rate,
       request.mode == pipeline::ReceptionMode::kFm ? "FM"
       : rate == pipeline::kWideInputRate             ? "DRM+"
                                                      : "DRM30");
  // Feedback is optional: without it the tuner runs with no level report and no rate correction
  // from here. The lambdas hold their own copy of `feedback`.
  if (auto feedback = request.feedback) {
    feedback->MarkLevelValid();
    // The driver knows nothing of the receiver: the level goes to the run and the rate offset
    // comes from it, wired before anyone else can reach the device.
    device->SetLevelCallback([feedback](double dbuv) { feedback->ReportLevelDbuv(dbuv); });
    device->SetRateOffsetSource([feedback](double& hz) { return feedback->SampleRateOffsetHz(hz); });
  }
  // Published before the first command, so the worker's mode switch finds it.
  tuner_.store(device);
  SendTunerInitCommands(*device, khz);
  return true;
}

// Sends tuning, mode and AGC, in the same order again on a retry. An implausible frequency is sent
// as 0, since casting such a double to an unsigned integer could be undefined.
void FrontEndDevices::SendTunerInitCommands(VelmoraSDR& device, double khz) {
  const auto tuneKhz = static_cast<std::uint32_t>(PlausibleKhz(khz) ? khz : 0.0);
  const std::int32_t agc = airspy_agc_.load() ? 2 : 0;
  bool t = device.SetFrequency(tuneKhz);
  bool m = device.SetMode(true);
  bool a = device.SetAgc(agc);
  Logf("AppBackend", "Init cmds: TUNE=%d MODE=%d AGC=%d", t, m, a);
  // Only tuning and mode are worth a retry; a failed AGC command alone is just logged. The running
  // flag keeps a start that was given up from sleeping here while the stop waits for it.
  if ((!t || !m) && running_.load()) {
    // The tuner signals nothing when it is ready for commands again: one retry after a pause.
    clock_.SleepFor(std::chrono::milliseconds(200));
    t = device.SetFrequency(tuneKhz);
    m = device.SetMode(true);
    a = device.SetAgc(agc);
    Logf("AppBackend", "Init cmds retry: TUNE=%d MODE=%d AGC=%d", t, m, a);
  }
}

bool FrontEndDevices::OpenRtlSdr(const FrontEndOpenRequest& request) {
  RtlSdrBinding& binding = *env_.rtlsdr;
  // The library is bound at run time; if it is absent, only this front end fails, with the
  // loader's message as the reason.
  if (!binding.Load(RtlSdrSearch::FromEnvironment())) {
    const std::string error = binding.GetLoadError();
    Logf("AppBackend", "RTL-SDR: %s", error.c_str());
    SetProblem(FrontEndKind::kRtlSdr, error);
    return false;
  }
  const auto list = RtlSdrDevice::ListDevices(binding);
  if (list.empty()) {
    Warnf("AppBackend", "No RTL-SDR devices found");
    SetProblem(FrontEndKind::kRtlSdr, "No RTL-SDR devices found");
    return false;
  }
  const RtlSdrDeviceInfo& info = list[static_cast<std::size_t>(PickIndex(list.size()))];
  // Set from the chosen stick before the frequency test, which depends on it. CheckFrequency and
  // GetTuningRange read the same flag later.
  binding.SetHfCapable(info.IsBlogV4());
  rtlsdr_.store(nullptr);
  auto device = std::make_shared<RtlSdrDevice>(binding);
  // The driver gets gain, correction and frequency before Open, so reception does not begin with
  // other values.
  device->SetGain(rtl_gain_.load());
  device->SetPpmCorrection(rtl_ppm_.load());
  std::atomic<double>& frequency = *request.frequencyKhz;
  const double khz = frequency.load();
  if (!PlausibleKhz(khz) || khz < 0.5 || !RtlSdrDevice::IsFrequencyValid(ToHz(khz), binding.HfCapable())) {
    frequency.store(kRtlSdrDefaultKhz);
    Warnf("AppBackend", "RTL-SDR: frequency out of range, defaulting to %g kHz", kRtlSdrDefaultKhz);
  }
  device->SetFrequency(ToHz(frequency.load()));
  if (!device->Open(info.index)) {
    const std::string error = device->GetLastError();
    Logf("AppBackend", "RTL-SDR: %s", error.c_str());
    SetProblem(FrontEndKind::kRtlSdr, error);
    return false;
  }
  {
    // Copied under the text lock because the page may ask for them at any moment.
    std::lock_guard<std::mutex> lock(text_mutex_);
    rtl_gain_steps_ = device->GetGainSteps();
    rtl_tuner_type_ = device->GetTunerType();
  }
  Logf("AppBackend", "RTL-SDR opened: %s tuner=%s gain=%d ppm=%d out=192000 Hz", info.name.c_str(),
               device->GetTunerType().c_str(), device->GetGain(), rtl_ppm_.load());
  // The rate is stored before the device is published, so whoever finds the device also finds its
  // rate.
  sample_rate_.store(192000);
  rtlsdr_.store(device);
  return true;
}

// Chooses a device by its serial, applies all options, opens it and publishes it last. The model
// number is kept for GetSdrplayModelName and GetSdrplayPorts.
bool FrontEndDevices::OpenSdrplay(const FrontEndOpenRequest& request) {
  SdrplayApi& api = *env_.sdrplay;
  const SdrplayDeviceList list = api.QueryDevices();
  if (list.status != SdrplayListStatus::kValid) {
    Logf("AppBackend", "SDRplay: %s (%s)", list.text.c_str(), SdrplayListStatusText(list.status));
    SetProblem(FrontEndKind::kSdrplay, list.text);
    return false;
  }
  std::string serial;
  const std::int32_t index = device_index_.load();
  // The checks run from left to right, so the entry is read only when the index lies inside the
  // list.
  if (index >= 0 && static_cast<std::size_t>(index) < list.entries.size() &&
      list.entries[static_cast<std::size_t>(index)].usable)
    serial = list.entries[static_cast<std::size_t>(index)].serial;
  // Falls back to the first usable entry with a serial when the choice gave none. For index 5 in a
  // list of two, the first usable of the two is opened.
  if (serial.empty())
    for (const auto& e : list.entries)
      if (e.usable && !e.serial.empty()) {
        serial = e.serial;
        break;
      }
  if (serial.empty()) {
    Warnf("AppBackend", "No usable SDRplay device");
    SetProblem(FrontEndKind::kSdrplay, "No usable SDRplay device");
    return false;
  }
  auto device = std::make_shared<SdrplayDevice>(api, clock_);
  device->SetAttenuation(sdrplay_atten_.load());
  const std::string port = GetSdrplayPort();
  if (const auto p = ParseSdrplayPort(port)) device->SetPort(*p);
  device->SetBiasT(sdrplay_biast_.load());
  device->SetNotch(sdrplay_notch_.load());
  std::atomic<double>& frequency = *request.frequencyKhz;
  const double khz = frequency.load();
  if (!PlausibleKhz(khz) || khz < 0.5 || !SdrplayDevice::IsFrequencyValid(ToHz(khz))) {
    frequency.store(kSdrplayDefaultKhz);
    Warnf("AppBackend", "SDRplay: frequency out of range, defaulting to %g kHz", kSdrplayDefaultKhz);
  }
  device->SetFrequency(ToHz(frequency.load()));
  if (!device->Open(serial)) {
    const std::string error = device->GetLastError();
    Logf("AppBackend", "SDRplay: %s", error.c_str());
    SetProblem(FrontEndKind::kSdrplay, error);
    return false;
  }
  sdrplay_model_.store(device->GetModel());
  Logf("AppBackend", "SDRplay opened: %s %s API %g atten=%d port=%s biasT=%d notch=%d out=192000 Hz",
               SdrplayModelName(device->GetModel()).c_str(), device->GetSerial().c_str(),
               static_cast<double>(list.apiVersion), sdrplay_atten_.load(), port.c_str(), sdrplay_biast_.load() ? 1 : 0,
               sdrplay_notch_.load() ? 1 : 0);
  sample_rate_.store(192000);
  sdrplay_.exchange(device);
  return true;
}

// Empties every slot and stops what was in it; calling it again finds empty slots and touches no
// device twice. A reference held elsewhere keeps its device object alive until it is released.
void FrontEndDevices::StopAll() {
  // Cleared before the source is stopped, so an end caused by the stop is not taken for a loss by
  // CheckDevices.
  external_streaming_.store(false);
  if (env_.external) env_.external->StopStreaming();
  if (auto a = airspy_.exchange(nullptr)) a->StopStreaming();
  if (auto t = tuner_.exchange(nullptr)) t->StopStreaming();
  if (auto r = rtlsdr_.exchange(nullptr)) r->StopStreaming();
  if (auto s = sdrplay_.exchange(nullptr)) s->Close();
}

// Copies the tuner's fix for the page, and keeps the last one when no tuner is open. The driver is
// asked outside the lock, so GetTunerStatus waits only for a copy.
void FrontEndDevices::PollTunerStatus() {
  auto t = tuner_.load();
  if (!t) return;
  mivo::TunerGpsFix fix;
  t->Snapshot(fix);
  std::lock_guard<std::mutex> lock(tuner_status_mutex_);
  tuner_status_ = fix;
}

mivo::TunerGpsFix FrontEndDevices::GetTunerStatus() const {
  std::lock_guard<std::mutex> lock(tuner_status_mutex_);
  return tuner_status_;
}

void FrontEndDevices::SetProblem(FrontEndKind kind, std::string reason) {
  RecordProblem(FrontendId(kind), std::move(reason));
}

void FrontEndDevices::SetRecordingProblem(std::string reason) { RecordProblem(kRecordingInputId, std::move(reason)); }

void FrontEndDevices::RecordProblem(const char* frontend, std::string reason) {
  // Logged before the reason is moved away below, and outside the lock.
  Logf("AppBackend", "Front end %s: %s", frontend, reason.c_str());
  std::lock_guard<std::mutex> lock(problem_mutex_);
  // The newest problem replaces the one before; there is no queue.
  problem_ = {frontend, std::move(reason)};
}

// Also rearms the loss report: without resetting the flag, a device lost in the next run would not
// be recorded.
void FrontEndDevices::ClearProblem() {
  std::lock_guard<std::mutex> lock(problem_mutex_);
  problem_ = {};
  loss_reported_ = false;
}

FrontendProblem FrontEndDevices::GetFrontendProblem() const {
  std::lock_guard<std::mutex> lock(problem_mutex_);
  return problem_;
}

// Looks for a lost source and returns it on every call while the loss lasts, but records the
// problem only once until ClearProblem. The caller can therefore poll without filling the log or
// overwriting the first reason.
FrontEndDevices::Loss FrontEndDevices::CheckDevices() {
  Loss loss;
  std::string reason;
  // The source's end counts while it streams for this run: the last run's end (a deleted
  // recording) must not stop a start again before the source was asked to stream.
  if (env_.external && external_streaming_.load() && env_.external->Ended()) {
    loss.recording = true;
    reason = env_.external->GetLastError();
  } else if (auto a = airspy_.load(); a && a->IsLost()) {
    loss.device = FrontEndKind::kAirspy;
    reason = a->GetLastError();
  } else if (auto t = tuner_.load(); t && t->IsLost()) {
    loss.device = FrontEndKind::kTuner;
    reason = t->GetLastError();
  } else if (auto r = rtlsdr_.load(); r && r->IsLost()) {
    loss.device = FrontEndKind::kRtlSdr;
    reason = r->GetLastError();
  } else if (auto s = sdrplay_.load(); s && s->IsLost()) {
    loss.device = FrontEndKind::kSdrplay;
    reason = s->GetLastError();
  }
  // Nothing is lost: the reported flag stays as it is.
  if (!loss) return loss;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(problem_mutex_);
    // Test and set happen under one lock, so of two callers at the same time only one records.
    first = !loss_reported_;
    loss_reported_ = true;
  }
  // Outside the block above on purpose: RecordProblem takes the same mutex, which is not
  // recursive, so calling it with the lock held would deadlock. An empty reason is replaced by a
  // general text.
  if (first)
    RecordProblem(loss.device ? FrontendId(*loss.device) : kRecordingInputId, reason.empty() ? "Device lost" : reason);
  return loss;
}

// ---------------------------------------------------------------- tuning

bool FrontEndDevices::CheckFrequency(double khz, double* stored) const {
  if (!PlausibleKhz(khz)) return false;
  switch (source_kind_.load()) {
    case FrontEndKind::kAirspy: *stored = khz; return AirspyDevice::IsFrequencyValid(ToHz(khz));
    case FrontEndKind::kTuner: {
      // The tuner works in whole kilohertz, so the rounded value is the one tested: 143.6 becomes
      // 144 and passes, 143.4 becomes 143 and fails the idle test below.
      const double rounded = std::round(khz);
      *stored = rounded;
      const auto k = static_cast<std::uint32_t>(rounded);
      // An open tuner knows its own limits. Without one the widest range, 144 to 108000, is
      // accepted.
      if (auto t = tuner_.load()) return t->IsFrequencyValid(k);
      return k >= 144 && k <= 108000;
    }
    case FrontEndKind::kRtlSdr: *stored = khz; return RtlSdrDevice::IsFrequencyValid(ToHz(khz), env_.rtlsdr->HfCapable());
    case FrontEndKind::kSdrplay: *stored = khz; return SdrplayDevice::IsFrequencyValid(ToHz(khz));
  }
  return false;
}

// Describes for the page what the current kind can receive. `min_khz` and `max_khz` are only the
// outer limits; `ranges` lists the parts really covered.
TuningRange FrontEndDevices::GetTuningRange() {
  TuningRange r;
  r.am = r.fm = r.drm = true;
  switch (source_kind_.load()) {
    case FrontEndKind::kAirspy:
      r.min_khz = 1;
      r.max_khz = 260000;
      // Between 31000 and 60000 kHz there is a gap, so 45000 lies within the outer limits but in
      // neither range.
      r.ranges = {{1, 31000}, {60000, 260000}};
      break;
    case FrontEndKind::kTuner: {
      bool vhf = false;
      // An open HXR420 settles the question. In any other case, even with an HXR410 open, the
      // connected devices are scanned.
      if (auto t = tuner_.load(); t && t->GetModel() == TunerModel::kHxr420) {
        vhf = true;
      } else {
        std::lock_guard<std::mutex> lock(vhf_scan_mutex_);
        const auto now = clock_.Now();
        // The page may ask often and a scan is costly, so its result is reused for one second. The
        // separate flag forces the first scan, when no time has been stored yet.
        if (!vhf_scanned_ || now - vhf_scan_time_ >= std::chrono::seconds(1)) {
          bool found = false;
          for (const auto& d : VelmoraSDR::ListDevices(env_.sysfsRoot, env_.devRoot))
            if (d.product_id == VelmoraSDR::kProductHxr420) found = true;
          vhf_tuner_present_.store(found);
          vhf_scan_time_ = now;
          vhf_scanned_ = true;
        }
        vhf = vhf_tuner_present_.load();
      }
      r.vhf_tuner = vhf;
      // FM and the upper limit go together: 108000 kHz with a VHF model present, 27000 kHz
      // without.
      r.fm = vhf;
      r.min_khz = 144;
      r.max_khz = vhf ? 108000 : 27000;
      r.ranges = {{144, r.max_khz}};
      break;
    }
    case FrontEndKind::kRtlSdr:
      // Without HF the range starts at 30000 kHz, above the AM broadcast bands, so AM is switched
      // off as well.
      if (env_.rtlsdr->HfCapable()) {
        r.min_khz = 500;
      } else {
        r.am = false;
        r.min_khz = 30000;
      }
      r.max_khz = 1766000;
      r.ranges = {{r.min_khz, r.max_khz}};
      break;
    case FrontEndKind::kSdrplay:
      r.min_khz = 10;
      r.max_khz = 260000;
      r.ranges = {{10, 260000}};
      break;
  }
  return r;
}

// ---------------------------------------------------------------- settings

void FrontEndDevices::LoadSettings() {
  // A stored SDRplay starts as the maker's tuner, as does an unknown number.
  const std::optional<FrontEndKind> kind = FrontEndKindFromNumber(settings_.GetInt("io.input_source", 1));
  // Sets the default rate along with the kind, so 6 and 3 both start as the tuner at 48000.
  SetSourceKind(kind && *kind != FrontEndKind::kSdrplay ? *kind : FrontEndKind::kTuner);
  rtl_gain_.store(settings_.GetInt("rtlsdr.gain", -1));
  rtl_ppm_.store(settings_.GetInt("rtlsdr.ppm", 0));
  sdrplay_atten_.store(settings_.GetInt("sdrplay.atten", -1));
  {
    // Read before the lock is taken, so `text_mutex_` is not held during the settings call. An
    // unknown stored port falls back to "a".
    const std::string port = settings_.GetString("sdrplay.port", "a");
    std::lock_guard<std::mutex> lock(text_mutex_);
    sdrplay_port_ = port == "b" || port == "c" || port == "hiz" ? port : "a";
  }
  sdrplay_biast_.store(settings_.GetBool("sdrplay.biast", false));
  sdrplay_notch_.store(settings_.GetBool("sdrplay.notch", false));
  airspy_attenuation_.store(settings_.GetInt("io.attenuation", 0));
  airspy_agc_.store(settings_.GetBool("io.agc_enabled", true));
  airspy_lna_.store(settings_.GetBool("io.lna_enabled", false));
}

// Only hands the values to the settings; there is no Save here, unlike in the setters above. The
// RTL-SDR and SDRplay options are missing because their setters store them at once.
void FrontEndDevices::StoreSettings() {
  settings_.SetInt("io.input_source", ToNumber(source_kind_.load()));
  // Written for an Airspy only, as `sample_rate_` belongs to the current kind: the tuner's 48000
  // would otherwise replace the listener's Airspy rate.
  if (source_kind_.load() == FrontEndKind::kAirspy) settings_.SetInt("io.airspy_sample_rate", sample_rate_.load());
  settings_.SetInt("io.attenuation", airspy_attenuation_.load());
  settings_.SetBool("io.agc_enabled", airspy_agc_.load());
  settings_.SetBool("io.lna_enabled", airspy_lna_.load());
}

}  // namespace mivo
