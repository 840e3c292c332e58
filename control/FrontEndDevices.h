#pragma once
// The front ends of the control object: which kind of front end reception uses, the open driver
// of each kind, their own options (gain, correction, ports, attenuation), the device lists, the
// problem of the last start and the tuner's GPS status.
//
//   FrontEndDevices devices(settings, env, clock, running, deviceLog);   // made by AppBackend
//   devices.SetSourceKind(FrontEndKind::kRtlSdr);
//   if (devices.Open(request)) devices.StartStreaming(sink, onGap, &error);
//   devices.Retune(98500.0);
//   devices.StopAll();
//
// Threads: the UI thread sets the options and reads the lists; the backend's start thread opens
// and starts the drivers, its stop thread stops them; the worker's threads ask for the tuner's
// rate (TunerHandle) and GPS status. The driver slots are shared references read with atomic
// loads: an operation in progress keeps its driver alive while the stop thread lets go of it.
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/DiagnosticSwitches.h"
#include "common/TunerGpsSource.h"
#include "control/Settings.h"
#include "devices/ExternalIqSource.h"
#include "devices/IqSink.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionChoice.h"
#include "pipeline/SoundCard.h"

namespace mivo {

class AirspyDevice;
class RtlSdrDevice;
class SdrplayDevice;
class UsbBackend;
class VelmoraSDR;

namespace pipeline {
class FrontEndFeedback;
}

// A shared reference that one thread replaces while others take copies: every load, store and
// exchange is atomic with respect to the others. (A short mutex rather than
// std::atomic<std::shared_ptr>, whose lock bit the thread sanitizer cannot see.)
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> v) { exchange(std::move(v)); }
  // The old reference is released by the caller, outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// Where the drivers find their devices. The program passes the defaults (the system); tests pass
// their fakes.
struct FrontEndEnvironment {
  Clock* clock = &Clock::System();
  std::string sysfsRoot = "/sys";
  std::string devRoot = "/dev";
  // The tuner's USB access; null: the system's libusb.
  std::function<std::unique_ptr<UsbBackend>()> usb;
  // The vendor libraries' bindings every run and scan of this environment uses: one each, made
  // with the environment (the program has one environment; each test its own).
  std::shared_ptr<SdrplayApi> sdrplay = std::make_shared<SdrplayApi>(SdrplaySearch::FromEnvironment());
  std::shared_ptr<RtlSdrBinding> rtlsdr = std::make_shared<RtlSdrBinding>();
  // Set: every run streams from this source in place of the chosen front end's device.
  std::shared_ptr<ExternalIqSource> external;
  // Where the runs play on the sound card and where the listener's device choice goes: by
  // default PortAudio, as the program plays; tests give a card without devices.
  std::shared_ptr<pipeline::SoundCard> soundCard = std::make_shared<pipeline::SoundCard>();
  // What every run's DRM chain decodes and plays with: by default the real codec modules and the
  // outputs on soundCard, as the program plays. The backend puts `diagnostics` in place in it.
  drm::DrmChainOptions drmChain = pipeline::PlayingChainOptions(soundCard);
  // The developer's diagnostic switches for the runs and the front ends (the program's main reads
  // them from the environment; tests leave them off).
  DiagnosticSwitches diagnostics;
  // Every run starts with the station logos stored by earlier runs (the program); tests leave it
  // off so the user's cache never reaches them.
  bool loadLogoCache = false;
};

// What a front end can receive.
struct TuningRange {
  bool am = false, fm = false, drm = false;
  bool vhf_tuner = false;  // the VHF-capable tuner model is open or attached
  std::int32_t min_khz = 0, max_khz = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
};

// Why the last start failed or the device went away; empty when the last start was good. The page
// shows it as it stands, so the front end is its id.
struct FrontendProblem {
  std::string frontend;  // FrontendId of the kind; kRecordingInputId for a recording
  std::string reason;    // plain English, from the driver
};

// The id a recording played in place of a front end goes by in the problem and on the page.
inline constexpr const char* kRecordingInputId = "iqfile";

// The tuner's GPS fix as the service supervisor reads it.
// The kinds of front end. The numbers are the settings' (io.input_source).
enum class FrontEndKind : std::int32_t { kAirspy = 0, kTuner = 1, kRtlSdr = 5, kSdrplay = 6 };

// The kind a settings number names; empty for another number.
std::optional<FrontEndKind> FrontEndKindFromNumber(std::int32_t number);
constexpr std::int32_t ToNumber(FrontEndKind kind) { return static_cast<std::int32_t>(kind); }
// The front-end id of a kind ("airspy", "hxr410", "rtlsdr", "sdrplay"), and the kind of an id
// (empty for another text).
const char* FrontendId(FrontEndKind kind);
std::optional<FrontEndKind> SourceKindOf(std::string_view id);

// The Airspy HF+ rate for a wanted rate: the wanted one when listed, else the smallest listed rate
// of at least 192000 Hz, else the last listed; 0 for an empty list.
std::uint32_t ChooseAirspyRate(std::int32_t wanted, const std::vector<std::uint32_t>& rates);

// What opening the chosen front end needs of the run.
struct FrontEndOpenRequest {
  // The run's frequency: read, and replaced by the front end's default when out of its range.
  std::atomic<double>* frequencyKhz = nullptr;
  pipeline::ReceptionMode mode = pipeline::ReceptionMode::kDrm;
  // The run's side of the tuner's level and rate-offset callbacks; null: not wired.
  std::shared_ptr<pipeline::FrontEndFeedback> feedback;
};

class FrontEndDevices {
 public:
  static constexpr double kAirspyDefaultKhz = 6095.0;
  static constexpr double kRtlSdrDefaultKhz = 98000.0;
  static constexpr double kSdrplayDefaultKhz = 6000.0;

  // `running` is the backend's run flag (options reach an open driver only during a run);
  // `deviceLog` takes a driver's log lines.
  FrontEndDevices(Settings& settings, const FrontEndEnvironment& env, Clock& clock, const std::atomic<bool>& running,
                  std::function<void(const char*)> deviceLog);
  ~FrontEndDevices();
  FrontEndDevices(const FrontEndDevices&) = delete;
  FrontEndDevices& operator=(const FrontEndDevices&) = delete;

  // ---- the kind of front end and its rate ----
  // Sets the kind and the rate it delivers by default (the maker's tuner 48000 Hz, RTL-SDR and
  // SDRplay 192000 Hz, the Airspy HF+ its stored rate).
  void SetSourceKind(FrontEndKind kind);
  FrontEndKind SourceKind() const { return source_kind_.load(); }
  std::int32_t SampleRate() const { return sample_rate_.load(); }
  // The external source's rate becomes the run's (a run on an external source).
  void TakeExternalRate();

  // ---- opening, streaming, stopping ----
  // Opens the driver of the chosen kind (or uses the external source); false with the problem
  // recorded when it could not.
  bool Open(const FrontEndOpenRequest& request);
  // Starts the open driver's stream into `sink`; the tuner's stream gaps go to `onGap`. False
  // with the driver's text in `error` (empty when it gave none).
  bool StartStreaming(IqSink sink, std::function<void(double)> onGap, std::string* error);
  void StopAll();
  // The tuner's output rate for the worker; null while no tuner is open.
  pipeline::TunerHandle* TunerRate();

  // ---- tuning ----
  // Whether the chosen kind can tune `khz`; `stored` gets the value it would tune (the tuner
  // rounds to whole kHz).
  bool CheckFrequency(double khz, double* stored) const;
  // Tunes every open driver.
  void Retune(double khz);
  TuningRange GetTuningRange();

  // ---- the devices of the chosen kind ----
  void EnumerateDevices();
  std::vector<std::string> GetDeviceLabels() const;
  void SetSelectedDeviceIndex(std::int32_t index) { device_index_.store(index); }
  std::int32_t GetSelectedDeviceIndex() const { return device_index_.load(); }
  // The open driver of each kind, empty when none.
  std::shared_ptr<AirspyDevice> Airspy() const { return airspy_.load(); }
  std::shared_ptr<VelmoraSDR> TunerDevice() const { return tuner_.load(); }
  std::shared_ptr<RtlSdrDevice> RtlSdr() const { return rtlsdr_.load(); }
  std::shared_ptr<SdrplayDevice> Sdrplay() const { return sdrplay_.load(); }

  // ---- problems ----
  // A front end's problem, and a recording's.
  void SetProblem(FrontEndKind kind, std::string reason);
  void SetRecordingProblem(std::string reason);
  void ClearProblem();
  FrontendProblem GetFrontendProblem() const;
  // What lost its input: a recording that stopped on its own (ExternalIqSource::Ended), else the
  // kind of front end whose open driver lost its device; false when nothing was lost.
  struct Loss {
    bool recording = false;
    std::optional<FrontEndKind> device;
    explicit operator bool() const { return recording || device.has_value(); }
  };
  // The first report of a loss records it as the problem and logs it. Called on the UI tick.
  Loss CheckDevices();

  // ---- the tuner's status ----
  void PollTunerStatus();
  mivo::TunerGpsFix GetTunerStatus() const;
  std::string GetTunerModelName() const;

  // ---- the drivers' own options (stored in the settings at once) ----
  void SetRtlGain(std::int32_t tenthsDb);
  void SetRtlPpm(std::int32_t ppm);
  void SetSdrplayBiasT(bool on);
  void SetSdrplayNotch(bool on);
  void SetSdrplayPort(const std::string& port);
  void SetSdrplayAttenuation(std::int32_t db);
  std::int32_t GetRtlGain() const { return rtl_gain_.load(); }
  std::int32_t GetRtlPpm() const { return rtl_ppm_.load(); }
  std::vector<std::int32_t> GetRtlGainSteps() const;
  std::string GetRtlTunerType() const;
  std::int32_t GetSdrplayAttenuation() const { return sdrplay_atten_.load(); }
  bool GetSdrplayBiasT() const { return sdrplay_biast_.load(); }
  bool GetSdrplayNotch() const { return sdrplay_notch_.load(); }
  std::string GetSdrplayPort() const;
  std::int32_t GetSdrplayModelCode() const { return sdrplay_model_.load(); }
  std::string GetSdrplayModelName() const;
  // The antenna port names ("a", "b", "c", "hiz") of the last opened model.
  std::vector<std::string> GetSdrplayPorts() const;
  bool IsSdrplayNotchActive() const;
  std::int32_t GetSdrplayLnaState() const;
  std::vector<std::int32_t> GetSdrplayLnaSteps() const;

  // ---- settings ----
  void LoadSettings();
  // Writes the front-end keys of the backend's full save (the caller saves the file).
  void StoreSettings();

 private:
  class TunerRateHandle;

  std::int32_t PickIndex(std::size_t listed) const;
  // Logs and keeps the problem shown under `frontend` (an id).
  void RecordProblem(const char* frontend, std::string reason);
  bool OpenAirspy(const FrontEndOpenRequest& request);
  bool OpenTuner(const FrontEndOpenRequest& request);
  bool OpenRtlSdr(const FrontEndOpenRequest& request);
  bool OpenSdrplay(const FrontEndOpenRequest& request);
  // The tuner's first commands, once more after a pause when the tuner did not take them.
  void SendTunerInitCommands(VelmoraSDR& device, double khz);

  Settings& settings_;
  const FrontEndEnvironment& env_;
  Clock& clock_;
  const std::atomic<bool>& running_;
  std::function<void(const char*)> device_log_;
  std::unique_ptr<TunerRateHandle> tuner_rate_;

  std::atomic<FrontEndKind> source_kind_{FrontEndKind::kTuner};
  std::atomic<std::int32_t> sample_rate_{48000};

  mutable std::mutex labels_mutex_;
  std::vector<std::string> device_labels_;
  std::atomic<std::int32_t> device_index_{-1};

  // Serialises an option's store with its hand-over to the open driver.
  std::mutex options_mutex_;
  mutable std::mutex text_mutex_;  // the text mirrors below
  SharedSlot<AirspyDevice> airspy_;
  std::atomic<std::int32_t> airspy_attenuation_{0};
  std::atomic<bool> airspy_agc_{true}, airspy_lna_{false};
  SharedSlot<RtlSdrDevice> rtlsdr_;
  std::atomic<std::int32_t> rtl_gain_{-1}, rtl_ppm_{0};
  std::vector<std::int32_t> rtl_gain_steps_;  // under text_mutex_
  std::string rtl_tuner_type_;                // under text_mutex_
  SharedSlot<SdrplayDevice> sdrplay_;
  std::atomic<std::int32_t> sdrplay_atten_{-1};
  std::atomic<bool> sdrplay_biast_{false}, sdrplay_notch_{false};
  std::atomic<std::int32_t> sdrplay_model_{0};
  std::string sdrplay_port_ = "a";  // under text_mutex_
  SharedSlot<VelmoraSDR> tuner_;
  std::atomic<bool> vhf_tuner_present_{false};
  Clock::TimePoint vhf_scan_time_{};
  bool vhf_scanned_ = false;
  std::mutex vhf_scan_mutex_;

  mivo::TunerGpsFix tuner_status_;
  mutable std::mutex tuner_status_mutex_;

  mutable std::mutex problem_mutex_;
  FrontendProblem problem_;
  bool loss_reported_ = false;  // under problem_mutex_
  std::atomic<bool> external_streaming_{false};  // the external source was started for this run
};

}  // namespace mivo
