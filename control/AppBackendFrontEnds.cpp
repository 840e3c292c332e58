// The control object's front ends: listing, opening and feeding each kind of device into the
// worker, their own settings (gain, correction, ports), and the tuner's status.
#include <cinttypes>
#include <cstdio>

#include "control/AppBackend.h"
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
#include "drm/service/DRMParameters.h"
#include "pipeline/ReceiverWorker.h"

namespace mivo {

// Opens the chosen kind of front end, applies the stored options and the frequency to it, and
// leaves it in the shared slot for its kind. Each Start...Input routine settles `sample_rate_`
// before it configures the worker's IQ adapter, because the adapter takes its rates from there. A
// failure returns early with the slot empty and the reason given to SetProblem. The option setters
// keep their value in a member and in the settings, and also pass it to an open device, so a
// change counts both now and at the next open. StopHardware empties the slots again.
std::uint32_t ChooseAirspyRate(std::int32_t wanted, const std::vector<std::uint32_t>& rates) {
  if (rates.empty()) return 0;
  // The test for a positive value comes first, so the cast to unsigned does not turn a negative
  // wish into a huge rate.
  if (wanted > 0 && std::find(rates.begin(), rates.end(), static_cast<std::uint32_t>(wanted)) != rates.end())
    return static_cast<std::uint32_t>(wanted);
  // Without an exact match the smallest rate of at least 192000 wins: from 768000, 384000 and
  // 256000 it takes 256000. Zero marks that none has been found yet.
  std::uint32_t best = 0;
  for (std::uint32_t r : rates)
    if (r >= 192000 && (best == 0 || r < best)) best = r;
  // When all rates lie below 192000 the last listed one is taken, so 96000 and 48000 in that order
  // give 48000.
  return best != 0 ? best : rates.back();
}

// ---------------------------------------------------------------- front-end settings

void AppBackend::SetRtlGain(std::int32_t tenthsDb) {
  // Every negative gain becomes -1, so one value stands for the whole negative range in the
  // member, the driver and the settings.
  const std::int32_t gain = tenthsDb < 0 ? -1 : tenthsDb;
  {
    // The lock keeps the store, the driver call and the read-back together, so two callers cannot
    // mix their values.
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    rtl_gain_.store(gain);
    if (auto r = rtlsdr_.load(); r && running_.load()) {
      r->SetGain(gain);
      // The member takes the gain the driver reports, which may differ from the one asked for. The
      // settings below still get the requested value.
      if (gain >= 0) rtl_gain_.store(r->GetGain());
    }
  }
  settings_.SetInt("rtlsdr.gain", gain);
  settings_.Save();
}

// Limits the correction to -200..200 before it is used, so 350 is stored, applied and saved as
// 200. With no run on, the value waits in `rtl_ppm_` until StartRtlSdrInput hands it to the next
// device.
void AppBackend::SetRtlPpm(std::int32_t ppm) {
  ppm = std::clamp(ppm, -200, 200);
  {
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    rtl_ppm_.store(ppm);
    if (auto r = rtlsdr_.load(); r && running_.load()) r->SetPpmCorrection(ppm);
  }
  settings_.SetInt("rtlsdr.ppm", ppm);
  settings_.Save();
}

void AppBackend::SetSdrplayBiasT(bool on) {
  sdrplay_biast_.store(on);
  // The local reference keeps the device alive for this call even if StopHardware empties the slot
  // meanwhile.
  if (auto s = sdrplay_.load()) s->SetBiasT(on);
  settings_.SetBool("sdrplay.biast", on);
  settings_.Save();
}

void AppBackend::SetSdrplayNotch(bool on) {
  sdrplay_notch_.store(on);
  if (auto s = sdrplay_.load()) s->SetNotch(on);
  settings_.SetBool("sdrplay.notch", on);
  settings_.Save();
}

void AppBackend::SetSdrplayPort(const std::string& port) {
  // Parsed before anything is changed: an unknown name leaves the member, the device and the
  // settings as they were.
  const auto parsed = ParseSdrplayPort(port);
  if (!parsed) {
    Warnf("AppBackend", "SDRplay port \"%s\" is not known, ignored", port.c_str());
    return;
  }
  {
    // The port is a string and cannot be an atomic like the other options, so its readers and this
    // writer share `text_mutex_`. The lock ends before the driver call and the save.
    std::lock_guard<std::mutex> lock(text_mutex_);
    sdrplay_port_ = port;
  }
  if (auto s = sdrplay_.load()) s->SetPort(*parsed);
  settings_.SetString("sdrplay.port", port);
  settings_.Save();
}

void AppBackend::SetSdrplayAttenuation(std::int32_t db) {
  // Negative values become -1 and large ones stop at 100: -7 gives -1, 0 stays 0, 130 gives 100.
  db = db < 0 ? -1 : std::min(db, 100);
  sdrplay_atten_.store(db);
  if (auto s = sdrplay_.load()) s->SetAttenuation(db);
  settings_.SetInt("sdrplay.atten", db);
  settings_.Save();
}

std::string AppBackend::GetSdrplayPort() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return sdrplay_port_;
}

// The model number is set when an SDRplay opens and StopHardware leaves it alone, so the name of
// the last opened device stays readable after the run. It is empty while the number is zero or
// less.
std::string AppBackend::GetSdrplayModelName() const {
  const std::int32_t model = sdrplay_model_.load();
  return model <= 0 ? std::string() : SdrplayModelName(model);
}

std::vector<std::string> AppBackend::GetSdrplayPorts() const {
  std::vector<std::string> names;
  for (std::int32_t port : SdrplayPortsForModel(sdrplay_model_.load())) names.push_back(SdrplayPortName(port));
  return names;
}

// Asks the driver for the notch's state, which is not the same as the wish held in
// `sdrplay_notch_`. False when no device is open.
bool AppBackend::IsSdrplayNotchActive() const {
  auto s = sdrplay_.load();
  return s && s->IsNotchActive();
}

// Returns -1 when no SDRplay is open.
std::int32_t AppBackend::GetSdrplayLnaState() const {
  auto s = sdrplay_.load();
  return s ? s->GetLnaState() : -1;
}

std::vector<std::int32_t> AppBackend::GetSdrplayLnaSteps() const {
  auto s = sdrplay_.load();
  return s ? s->GetLnaSteps() : std::vector<std::int32_t>{};
}

std::string AppBackend::GetTunerModelName() const {
  auto t = tuner_.load();
  if (!t) return {};
  switch (t->GetModel()) {
    case TunerModel::kHxr410: return "HXR410";
    case TunerModel::kHxr420: return "HXR420";
    default: return "Unknown";
  }
}

// Returns the copy taken when the stick was opened, so the page needs no open device and does not
// call into the driver.
std::vector<std::int32_t> AppBackend::GetRtlGainSteps() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return rtl_gain_steps_;
}

std::string AppBackend::GetRtlTunerType() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return rtl_tuner_type_;
}

// ---------------------------------------------------------------- front ends

std::int32_t AppBackend::PickIndex(std::size_t listed) const {
  // The atomic is read once, so the value tested is the value returned. With two devices listed, 1
  // stays 1, while -1 and 2 both give 0. The caller must have ruled out an empty list, since 0 is
  // returned for that too.
  const std::int32_t i = device_index_.load();
  return i < 0 || static_cast<std::size_t>(i) >= listed ? 0 : i;
}

// Builds the labels in a local list and swaps them in under the lock at the end, so the page does
// not wait for the device scan. A kind without a case here ends with an empty list.
void AppBackend::EnumerateDevices() {
  std::vector<std::string> labels;
  switch (source_kind_.load()) {
    case 0:
      for (std::uint64_t serial : AirspyDevice::ListSerials()) {
        // Seven characters of prefix, at most 16 hex digits and the terminator make 24, so 40 is
        // enough.
        char text[40];
        std::snprintf(text, sizeof text, "Airspy %" PRIX64, serial);
        labels.emplace_back(text);
      }
      break;
    case 1:
      for (const auto& d : VelmoraSDR::ListDevices(env_.sysfsRoot, env_.devRoot))
        labels.push_back((d.model_name.empty() ? std::string("HXR") : d.model_name) + " " + d.serial);
      break;
    case 5: {
      const auto list = RtlSdrDevice::ListDevices(*env_.rtlsdr);
      for (const auto& d : list) labels.push_back(d.serial.empty() ? d.name : d.name + " " + d.serial);
      break;
    }
    default: break;
  }
  // The first device becomes the choice only when none was made; an index already set is kept,
  // even if it is past the end, and PickIndex deals with that when opening.
  if (!labels.empty() && device_index_.load() < 0) device_index_.store(0);
  std::lock_guard<std::mutex> lock(labels_mutex_);
  device_labels_ = std::move(labels);
}

std::vector<std::string> AppBackend::GetDeviceLabels() const {
  std::lock_guard<std::mutex> lock(labels_mutex_);
  return device_labels_;
}

// Input and output rate are the same number, so the adapter has no rate to convert. The caller
// must have stored the final `sample_rate_` first.
void AppBackend::ConfigurePassThrough(pipeline::ReceiverWorker* worker) {
  const std::int32_t rate = sample_rate_.load();
  worker->ConfigureIqAdapter({false, false, rate, rate, true});
}

void AppBackend::StartAirspyInput() {
  const auto serials = AirspyDevice::ListSerials();
  if (serials.empty()) {
    Warnf("AppBackend", "No Airspy HF+ devices found");
    SetProblem("airspy", "No Airspy HF+ devices found");
    return;
  }
  const std::uint64_t serial = serials[static_cast<std::size_t>(PickIndex(serials.size()))];
  // Gives up the slot's reference to an earlier device before a new one is opened, so that the old
  // handle does not keep the hardware busy if nobody else holds it.
  airspy_.store(nullptr);
  auto device = std::make_shared<AirspyDevice>();
  if (!device->Open(serial)) {
    Warnf("AppBackend", "Failed to open Airspy HF+");
    SetProblem("airspy", device->GetLastError());
    return;
  }
  const std::uint32_t rate = ChooseAirspyRate(sample_rate_.load(), device->GetSampleRates());
  // A rate of 0 means the device listed none. In that case, or when the driver refuses the rate,
  // the device's own current rate is adopted, so that `sample_rate_` matches what will be
  // delivered.
  if (rate == 0 || !device->SetSampleRate(rate)) {
    Warnf("AppBackend", "Requested sample rate %u not supported, using device rate: %u", rate,
                 device->GetSampleRate());
    sample_rate_.store(static_cast<std::int32_t>(device->GetSampleRate()));
  } else {
    sample_rate_.store(static_cast<std::int32_t>(rate));
  }
  const double khz = frequency_khz_.load();
  // A frequency this device cannot tune is replaced in `frequency_khz_` itself, so the page shows
  // the frequency really tuned. The plausibility test stands first because ToHz is applied to the
  // value after it.
  if (!PlausibleKhz(khz) || khz < 0.5 || !AirspyDevice::IsFrequencyValid(ToHz(khz))) {
    frequency_khz_.store(kAirspyDefaultKhz);
    Warnf("AppBackend", "Frequency out of range, defaulting to %g kHz", kAirspyDefaultKhz);
  }
  device->SetFrequency(static_cast<std::uint32_t>(ToHz(frequency_khz_.load())));
  device->SetAttenuation(static_cast<float>(airspy_attenuation_.load()));
  device->SetHwAgc(airspy_agc_.load());
  device->SetLna(airspy_lna_.load());
  // Published only after rate, frequency and gain options are set, so others who load the slot
  // find a configured device.
  airspy_.store(device);
  if (auto w = worker_.load()) {
    ConfigurePassThrough(w.get());
    Logf("AppBackend", "IQInputAdapter configured (Airspy): rate=%d (pass-through)",
                 sample_rate_.load());
  }
}

void AppBackend::StartHXR410Input() {
  Logf("AppBackend", "StartHXR410Input: scanning for devices...");
  const auto list = VelmoraSDR::ListDevices(env_.sysfsRoot, env_.devRoot);
  Logf("AppBackend", "Found %zu HXR410 device(s)", list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    Logf("AppBackend", "  [%zu] port=%s serial=%s", i, list[i].port_path.c_str(), list[i].serial.c_str());
  if (list.empty()) {
    Warnf("AppBackend", "No HXR410 devices found");
    SetProblem("hxr410", "No HXR410 devices found");
    return;
  }
  const std::int32_t index = PickIndex(list.size());
  const TunerDeviceInfo& info = list[static_cast<std::size_t>(index)];
  Logf("AppBackend", "Opening device idx=%d serial=%s", index, info.serial.c_str());
  tuner_.store(nullptr);
  // The USB backend comes from the environment's factory when one is set; otherwise the driver is
  // given null.
  auto device = std::make_shared<VelmoraSDR>(clock_, env_.usb ? env_.usb() : nullptr);
  device->SetDiscoveryRoots(env_.sysfsRoot, env_.devRoot);
  // Log and diagnostics are connected before Open, so lines written during opening are not lost.
  device->SetLogCallback([this](const char* line) { OnDeviceLog(line); });
  device->SetDiagnostics(env_.diagnostics);
  if (!device->Open(info)) {
    const std::string error = device->GetLastError();
    Warnf("AppBackend", "Failed to open HXR410: %s", error.c_str());
    SetProblem("hxr410", error);
    return;
  }
  const double khz = frequency_khz_.load();
  const std::int32_t mode = reception_mode_.load(), variant = drm_mode_.load();
  // FM and DRM variant 2 need the wide rate whatever the frequency. With variant 0 the frequency
  // decides: 6095 kHz gives 48000, 64000 kHz and above give 192000.
  const bool wide = mode == 2 || variant == 2 || (variant == 0 && khz >= 64000.0);
  const std::int32_t rate = wide ? 192000 : 48000;
  sample_rate_.store(rate);
  if (device->SamplePath() != nullptr) device->SamplePath()->SetOutputRate(static_cast<std::uint32_t>(rate));
  Logf("AppBackend", "Output sample rate: %d Hz (%s path)", rate,
               mode == 2 ? "FM" : rate == 192000 ? "DRM+" : "DRM30");
  // The two callbacks capture the shared pointer by value, so the parameters live at least as long
  // as the driver keeps the callbacks.
  if (auto params = drm_params_.load()) {
    {
      drm::ParamsLock lock(*params);
      params->signalLevelValid = true;
    }
    // The driver knows nothing of the receiver's parameters: the level goes in and the rate
    // offset comes out here, wired before anyone else can reach the device. TryLock, as the
    // stream's threads must never wait on the decoder.
    device->SetLevelCallback([params](double dbuv) {
      if (!params->TryLock()) return;  // busy: this level is skipped, the next one comes soon
      params->signalLevelDbuv = dbuv;
      params->signalLevelValid = true;
      params->Unlock();
    });
    device->SetRateOffsetSource([params](double& hz) {
      // False tells the driver that no offset was read; `hz` is then left untouched.
      if (!params->TryLock()) return false;
      hz = params->sampleRateOffset;
      params->Unlock();
      return true;
    });
  }
  // Published before the first command, so the worker's mode switch finds it.
  tuner_.store(device);
  if (auto w = worker_.load()) {
    ConfigurePassThrough(w.get());
    Logf("AppBackend", "IQInputAdapter configured (HXR410/420): rate=%d (pass-through, driver already "
                 "corrected I/Q)",
                 rate);
  }
  // An implausible frequency becomes 0 before the cast, as converting an out-of-range double to an
  // integer is undefined.
  const auto tuneKhz = static_cast<std::uint32_t>(PlausibleKhz(khz) ? khz : 0.0);
  const std::int32_t agc = airspy_agc_.load() ? 2 : 0;
  bool t = device->SetFrequency(tuneKhz);
  bool m = device->SetMode(true);
  bool a = device->SetAgc(agc);
  Logf("AppBackend", "Init cmds: TUNE=%d MODE=%d AGC=%d", t, m, a);
  // A failed AGC command alone does not cause a retry. The running flag is tested so that a stop
  // requested meanwhile does not have to wait for the pause.
  if ((!t || !m) && running_.load()) {
    // The tuner signals nothing when it is ready for commands again: one retry after a pause.
    clock_.SleepFor(std::chrono::milliseconds(200));
    t = device->SetFrequency(tuneKhz);
    m = device->SetMode(true);
    a = device->SetAgc(agc);
    Logf("AppBackend", "Init cmds retry: TUNE=%d MODE=%d AGC=%d", t, m, a);
  }
  // Tells the readers of the reception state that the level is in dBuV, the unit the level
  // callback above delivers.
  state_.levelIsDbuv.store(true);
}

void AppBackend::StartRtlSdrInput() {
  RtlSdrBinding& binding = *env_.rtlsdr;
  // The library is loaded at run time, so a system without it gets a problem message here and the
  // program goes on.
  if (!binding.Load(RtlSdrSearch::FromEnvironment())) {
    const std::string error = binding.GetLoadError();
    Logf("AppBackend", "RTL-SDR: %s", error.c_str());
    SetProblem("rtlsdr", error);
    return;
  }
  const auto list = RtlSdrDevice::ListDevices(binding);
  if (list.empty()) {
    Warnf("AppBackend", "No RTL-SDR devices found");
    SetProblem("rtlsdr", "No RTL-SDR devices found");
    return;
  }
  const RtlSdrDeviceInfo& info = list[static_cast<std::size_t>(PickIndex(list.size()))];
  // Must come before the frequency test below, which asks the binding whether HF can be received.
  binding.SetHfCapable(info.IsBlogV4());
  rtlsdr_.store(nullptr);
  auto device = std::make_shared<RtlSdrDevice>(binding);
  // Gain, correction and frequency are handed over before Open, so the device has them when it
  // opens.
  device->SetGain(rtl_gain_.load());
  device->SetPpmCorrection(rtl_ppm_.load());
  const double khz = frequency_khz_.load();
  if (!PlausibleKhz(khz) || khz < 0.5 || !RtlSdrDevice::IsFrequencyValid(ToHz(khz), binding.HfCapable())) {
    frequency_khz_.store(kRtlSdrDefaultKhz);
    Warnf("AppBackend", "RTL-SDR: frequency out of range, defaulting to %g kHz", kRtlSdrDefaultKhz);
  }
  device->SetFrequency(ToHz(frequency_khz_.load()));
  if (!device->Open(info.index)) {
    const std::string error = device->GetLastError();
    Logf("AppBackend", "RTL-SDR: %s", error.c_str());
    SetProblem("rtlsdr", error);
    return;
  }
  {
    // Gain steps and tuner type are known only after Open. They are copied here for
    // GetRtlGainSteps and GetRtlTunerType.
    std::lock_guard<std::mutex> lock(text_mutex_);
    rtl_gain_steps_ = device->GetGainSteps();
    rtl_tuner_type_ = device->GetTunerType();
  }
  Logf("AppBackend", "RTL-SDR opened: %s tuner=%s gain=%d ppm=%d out=192000 Hz", info.name.c_str(),
               device->GetTunerType().c_str(), device->GetGain(), rtl_ppm_.load());
  sample_rate_.store(192000);
  rtlsdr_.store(device);
  if (auto w = worker_.load()) ConfigurePassThrough(w.get());
}

void AppBackend::StartSdrplayInput() {
  SdrplayApi& api = *env_.sdrplay;
  const SdrplayDeviceList list = api.QueryDevices();
  // The query's own text serves as the reason shown to the listener.
  if (list.status != kSdrplayListValid) {
    Logf("AppBackend", "SDRplay: %s", list.text.c_str());
    SetProblem("sdrplay", list.text);
    return;
  }
  std::string serial;
  const std::int32_t index = device_index_.load();
  if (index >= 0 && static_cast<std::size_t>(index) < list.entries.size() &&
      list.entries[static_cast<std::size_t>(index)].usable)
    serial = list.entries[static_cast<std::size_t>(index)].serial;
  // The search also runs when the chosen entry is unusable or has no serial. With index 0 unusable
  // and entry 1 usable, the serial of entry 1 is taken.
  if (serial.empty())
    for (const auto& e : list.entries)
      if (e.usable && !e.serial.empty()) {
        serial = e.serial;
        break;
      }
  if (serial.empty()) {
    Warnf("AppBackend", "No usable SDRplay device");
    SetProblem("sdrplay", "No usable SDRplay device");
    return;
  }
  auto device = std::make_shared<SdrplayDevice>(api, clock_);
  device->SetAttenuation(sdrplay_atten_.load());
  const std::string port = GetSdrplayPort();
  if (const auto p = ParseSdrplayPort(port)) device->SetPort(*p);
  device->SetBiasT(sdrplay_biast_.load());
  device->SetNotch(sdrplay_notch_.load());
  const double khz = frequency_khz_.load();
  if (!PlausibleKhz(khz) || khz < 0.5 || !SdrplayDevice::IsFrequencyValid(ToHz(khz))) {
    frequency_khz_.store(kSdrplayDefaultKhz);
    Warnf("AppBackend", "SDRplay: frequency out of range, defaulting to %g kHz", kSdrplayDefaultKhz);
  }
  device->SetFrequency(ToHz(frequency_khz_.load()));
  if (!device->Open(serial)) {
    const std::string error = device->GetLastError();
    Logf("AppBackend", "SDRplay: %s", error.c_str());
    SetProblem("sdrplay", error);
    return;
  }
  sdrplay_model_.store(device->GetModel());
  Logf("AppBackend", "SDRplay opened: %s %s API %g atten=%d port=%s biasT=%d notch=%d out=192000 Hz",
               SdrplayModelName(device->GetModel()).c_str(), device->GetSerial().c_str(),
               static_cast<double>(list.apiVersion), sdrplay_atten_.load(), port.c_str(), sdrplay_biast_.load() ? 1 : 0,
               sdrplay_notch_.load() ? 1 : 0);
  sample_rate_.store(192000);
  if (auto w = worker_.load()) ConfigurePassThrough(w.get());
  sdrplay_.exchange(device);
}

void AppBackend::StopHardware() {
  // The external source is stopped in place, as it belongs to the environment and has no slot.
  if (env_.external) env_.external->StopStreaming();
  // Exchange empties the slot and hands over its reference in one step: later callers find no
  // device, while this one can still stop it.
  if (auto a = airspy_.exchange(nullptr)) a->StopStreaming();
  if (auto t = tuner_.exchange(nullptr)) t->StopStreaming();
  if (auto r = rtlsdr_.exchange(nullptr)) r->StopStreaming();
  if (auto s = sdrplay_.exchange(nullptr)) s->Close();
}

void AppBackend::PollTunerStatus() {
  auto t = tuner_.load();
  if (!t) return;
  mivo::TunerGpsFix fix;
  // The snapshot is taken into a local first, so the status lock is not held during the driver
  // call.
  t->Snapshot(fix);
  std::lock_guard<std::mutex> lock(tuner_status_mutex_);
  // Each flag comes from its own bit of the mask. The values below are copied either way, so a
  // reader must check the flag before using them.
  tuner_status_.position_valid = (fix.mask & mivo::TunerGpsFix::kPosition) != 0;
  tuner_status_.time_valid = (fix.mask & mivo::TunerGpsFix::kTime) != 0;
  tuner_status_.altitude_valid = (fix.mask & mivo::TunerGpsFix::kAltitude) != 0;
  tuner_status_.latitude = fix.latitude;
  tuner_status_.longitude = fix.longitude;
  tuner_status_.altitude = fix.altitude;
  tuner_status_.satellites = fix.satellites;
  tuner_status_.fix = fix.fixType;
  tuner_status_.hour = fix.hour;
  tuner_status_.minute = fix.minute;
  tuner_status_.second = fix.second;
  tuner_status_.year = fix.year;
  tuner_status_.month = fix.month;
  tuner_status_.day = fix.day;
}

TunerStatusCopy AppBackend::GetTunerStatus() const {
  std::lock_guard<std::mutex> lock(tuner_status_mutex_);
  return tuner_status_;
}

}  // namespace mivo
