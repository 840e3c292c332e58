#pragma once
// The one control object between the user interface and reception: it keeps the front-end
// choice and every tuning, audio and device option, starts and stops a reception run (a
// ReceiverWorker fed by one front-end driver), and holds what the page reads of reception.
//
//   AppBackend backend(settings);                    // the program: the system's devices
//   backend.Start();                                 // returns at once; the run starts on its thread
//   backend.SetFrequency(6095);
//   backend.Stop();                                  // returns at once; the run ends on its thread
//
// Threads: the UI thread calls the operations; one start thread per Start (joined by the next
// Start, by the stop thread and by the destructor) and one stop thread per Stop; the worker's
// threads call back (PollTunerStatus, IsFrequencyValid, SetFrequency, SelectService); the
// drivers' streaming threads deliver IQ through OnDeviceIq.
//
// The worker and the device slots are shared references read with atomic loads: an operation in
// progress keeps its object alive while the stop thread lets go of it, and a later call finds
// none. The stop sequence waits for the start sequence to end, and the start sequence gives up
// when a stop cleared the running flag, so any order of Start and Stop ends idle with no device
// open.
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/DiagnosticSwitches.h"
#include "control/Settings.h"
#include "devices/ExternalIqSource.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "drm/data/AfsController.h"
#include "drm/data/AnnouncementSwitcher.h"
#include "drm/data/SdcInfoPublisher.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionState.h"

namespace drm {
class DRMParameters;
}

namespace mivo {

class AirspyDevice;
class RtlSdrDevice;
class SdrplayDevice;
class UsbBackend;
class VelmoraSDR;

namespace pipeline {
class ReceiverWorker;
struct ReceptionProcessState;
}  // namespace pipeline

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

// Why the last start failed or the device went away; empty when the last start was good.
struct FrontendProblem {
  std::string frontend;  // "airspy", "hxr410", "rtlsdr", "sdrplay"
  std::string reason;    // plain English, from the driver
};

// The tuner's GPS fix as the service supervisor reads it.
struct TunerStatusCopy {
  bool position_valid = false, time_valid = false, altitude_valid = false;
  double latitude = 0.0, longitude = 0.0, altitude = 0.0;
  std::int32_t satellites = 0, fix = 0;
  std::int32_t hour = 0, minute = 0, second = 0, year = 0, month = 0, day = 0;
};

// The front-end id of a source kind (0 Airspy HF+, 1 the maker's tuner, 5 RTL-SDR, 6 SDRplay);
// empty for another kind.
const char* FrontendId(std::int32_t sourceKind);

// The Airspy HF+ rate for a wanted rate: the wanted one when listed, else the smallest listed rate
// of at least 192000 Hz, else the last listed; 0 for an empty list.
std::uint32_t ChooseAirspyRate(std::int32_t wanted, const std::vector<std::uint32_t>& rates);

class AppBackend final : public pipeline::ReceiverControl {
 public:
  static constexpr double kAirspyDefaultKhz = 6095.0;
  static constexpr double kRtlSdrDefaultKhz = 98000.0;
  static constexpr double kSdrplayDefaultKhz = 6000.0;

  explicit AppBackend(Settings& settings, FrontEndEnvironment env = {});
  ~AppBackend() override;
  AppBackend(const AppBackend&) = delete;
  AppBackend& operator=(const AppBackend&) = delete;

  // ---- a reception run ----
  void Start();
  void Stop();
  bool IsRunning() const { return running_.load(); }
  // True while a stop sequence runs.
  bool IsStopping() const { return stopping_.load(); }
  // Waits until no start or stop sequence runs (tests, program teardown).
  void WaitIdle();

  // ---- tuning ----
  bool SetFrequency(double khz) override;
  bool IsFrequencyValid(double khz) const override;
  double GetFrequency() const { return frequency_khz_.load(); }
  TuningRange GetTuningRange();
  std::int32_t GetSpectrumOccupancyHint() const;
  std::int32_t GetMfChannelSpacing() const;
  void SetMfChannelSpacing(std::int32_t khz);

  // ---- service and mode ----
  void SelectService(int index) override;
  // The supervisor saw the transmission end as its SDC announced: the AF controller is told.
  void NotifyTransmissionDiscontinued() override;
  std::int32_t GetSelectedService() const { return selected_service_.load(); }
  // 0 DRM, 1 AM, 2 FM, 3 CDR (no decoder); other values are refused.
  void SetReceptionMode(std::int32_t mode);
  std::int32_t GetReceptionMode() const { return reception_mode_.load(); }
  void SetDrmMode(std::int32_t mode);
  std::int32_t GetDrmMode() const { return drm_mode_.load(); }
  void SetInputSource(std::int32_t kind);
  std::int32_t GetInputSource() const { return source_kind_.load(); }
  std::int32_t GetSampleRate() const { return sample_rate_.load(); }

  // ---- options ----
  void SetAmBandwidth(std::int32_t index);  // 0..3, others ignored
  void SetAmNoiseReduction(std::int32_t level);
  void SetAmSubMode(std::int32_t mode);
  void SetFmStereoMode(std::int32_t mode);
  void SetVolume(std::int32_t volume);
  void SetMute(bool muted);
  void SetAudioOutputMode(std::int32_t mode);
  void SetAudioOutputPath(std::string path);
  std::string GetAudioOutputPath() const;
  void SetAudioDeviceName(std::string name);
  std::string GetAudioDeviceName() const;
  void SetRtlGain(std::int32_t tenthsDb);
  void SetRtlPpm(std::int32_t ppm);
  void SetSdrplayBiasT(bool on);
  void SetSdrplayNotch(bool on);
  void SetSdrplayPort(const std::string& port);
  void SetSdrplayAttenuation(std::int32_t db);

  std::int32_t GetAmBandwidth() const { return am_bandwidth_.load(); }
  std::int32_t GetAmNoiseReduction() const { return am_noise_reduction_.load(); }
  std::int32_t GetAmSubMode() const { return am_sub_mode_.load(); }
  std::int32_t GetFmStereoMode() const { return fm_stereo_mode_.load(); }
  std::int32_t GetVolume() const { return volume_.load(); }
  bool GetMute() const { return muted_.load(); }
  std::int32_t GetRtlGain() const { return rtl_gain_.load(); }
  std::int32_t GetRtlPpm() const { return rtl_ppm_.load(); }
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
  std::string GetTunerModelName() const;
  std::vector<std::int32_t> GetRtlGainSteps() const;
  std::string GetRtlTunerType() const;

  // ---- settings ----
  void LoadSettings();
  void SaveSettings();

  // ---- front ends ----
  void EnumerateDevices();
  std::vector<std::string> GetDeviceLabels() const;
  void SetSelectedDeviceIndex(std::int32_t index) { device_index_.store(index); }
  std::int32_t GetSelectedDeviceIndex() const { return device_index_.load(); }
  void StartAirspyInput();
  void StartHXR410Input();
  void StartRtlSdrInput();
  void StartSdrplayInput();
  void StopHardware();
  void PollTunerStatus() override;
  TunerStatusCopy GetTunerStatus() const;
  FrontendProblem GetFrontendProblem() const;
  // The id of the front end whose open driver lost its device ("" when none); the first report
  // of a loss records it as the problem and logs it. Called on the UI tick.
  std::string CheckDevices();
  // Device lists of the maker's tuner that GetTuningRange made (tests of its throttle).
  int TunerScanCount() const { return tuner_scans_.load(); }

  // ---- what the worker reads (ReceiverControl) ----
  pipeline::StartOptions Options() const override;
  pipeline::TunerHandle* Tuner() override;
  int SelectedServiceIndex() const override { return selected_service_.load(); }
  double CurrentFrequencyKhz() const override { return frequency_khz_.load(); }
  drm::ReceiverPosition Position() const override;
  pipeline::ServiceFollowingTargets Following() override {
    return {&af_snapshot_, &afs_controller_, &announcement_switcher_};
  }

  // ---- what reception publishes, read by the page ----
  pipeline::ReceptionState& State() { return state_; }
  drm::AfsController& Afs() { return afs_controller_; }
  drm::AnnouncementSwitcher& Announcements() { return announcement_switcher_; }
  drm::AfSnapshotHolder& AfSnapshot() { return af_snapshot_; }
  // The run's worker and parameters (empty while idle); a held reference keeps them alive.
  std::shared_ptr<pipeline::ReceiverWorker> Worker() const { return worker_.load(); }
  std::shared_ptr<drm::DRMParameters> Parameters() const { return drm_params_.load(); }
  // The open driver of each kind, empty when none (tests and the front-end manager).
  std::shared_ptr<AirspyDevice> Airspy() const { return airspy_.load(); }
  std::shared_ptr<VelmoraSDR> TunerDevice() const { return tuner_.load(); }
  std::shared_ptr<RtlSdrDevice> RtlSdr() const { return rtlsdr_.load(); }
  std::shared_ptr<SdrplayDevice> Sdrplay() const { return sdrplay_.load(); }

  // The IQ sink of every driver: one flag test (the backend's running flag) and one call to the
  // run's worker, which outlives the streaming.
  static std::int32_t OnDeviceIq(const std::atomic<bool>& running, pipeline::ReceiverWorker* worker,
                                 const std::complex<float>* samples, std::size_t count);
  void OnDeviceLog(const char* line);

 private:
  class AfsTuner;
  class TunerRate;

  void RunStartSequence();
  void RunStopSequence();
  // The end of a start that failed or was given up: devices, worker and parameters released.
  void EndFailedStart();
  void SetProblem(const char* frontend, std::string reason);
  void ClearProblem();
  bool RangeCheck(std::int32_t kind, double khz, double* stored) const;
  std::uint64_t DeviceHz(double khz) const;
  // The synchronisation flags, status words, MER and signal-held flags (a stop, a mode change).
  void ClearSyncAndStatus();
  // ClearSyncAndStatus, the mode words and the DRM display blocks (a reception-mode change).
  void ResetLiveValues();
  // The pass-through configuration of the worker's IQ adapter at sample_rate_.
  void ConfigurePassThrough(pipeline::ReceiverWorker* worker);
  std::int32_t PickIndex(std::size_t listed) const;

  Settings& settings_;
  FrontEndEnvironment env_;
  Clock& clock_;

  pipeline::ReceptionState state_;
  std::unique_ptr<pipeline::ReceptionProcessState> process_;
  TunerStatusCopy tuner_status_;
  mutable std::mutex tuner_status_mutex_;

  drm::AfSnapshotHolder af_snapshot_;
  drm::AfsController afs_controller_;
  drm::AnnouncementSwitcher announcement_switcher_;

  std::atomic<bool> running_{false}, stopping_{false};
  std::atomic<std::int32_t> selected_service_{0};
  std::unique_ptr<AfsTuner> afs_tuner_;
  std::unique_ptr<TunerRate> tuner_rate_;

  // Settings mirrors (atomics: the worker reads them while the page writes).
  std::atomic<std::int32_t> source_kind_{1};
  std::atomic<std::int32_t> input_format_{0};
  std::atomic<std::int32_t> sample_rate_{48000}, sample_format_{0};
  std::atomic<double> frequency_khz_{0.0};
  std::atomic<std::int32_t> drm_mode_{0}, iq_correction_{0}, reception_mode_{0};
  std::atomic<std::int32_t> am_sub_mode_{1}, am_bandwidth_{1}, am_noise_reduction_{2}, am_agc_mode_{1};
  std::atomic<std::int32_t> fm_deemphasis_us_{50}, fm_stereo_mode_{0};
  std::atomic<std::int32_t> audio_output_mode_{1};
  std::atomic<std::int32_t> volume_{100};
  std::atomic<bool> muted_{false};
  mutable std::mutex text_mutex_;  // the text mirrors below
  std::string audio_output_path_, audio_device_name_;
  std::string sdrplay_port_ = "a";

  mutable std::mutex labels_mutex_;
  std::vector<std::string> device_labels_;
  std::atomic<std::int32_t> device_index_{-1};

  SharedSlot<AirspyDevice> airspy_;
  SharedSlot<RtlSdrDevice> rtlsdr_;
  std::atomic<std::int32_t> rtl_gain_{-1}, rtl_ppm_{0};
  std::vector<std::int32_t> rtl_gain_steps_;  // under text_mutex_
  std::string rtl_tuner_type_;                // under text_mutex_
  SharedSlot<SdrplayDevice> sdrplay_;
  std::atomic<std::int32_t> sdrplay_atten_{-1};
  std::atomic<bool> sdrplay_biast_{false}, sdrplay_notch_{false};
  std::atomic<std::int32_t> sdrplay_model_{0};
  SharedSlot<VelmoraSDR> tuner_;
  std::atomic<bool> vhf_tuner_present_{false};
  Clock::TimePoint vhf_scan_time_{};
  bool vhf_scanned_ = false;
  std::mutex vhf_scan_mutex_;
  std::atomic<int> tuner_scans_{0};
  std::atomic<std::int32_t> airspy_attenuation_{0};
  std::atomic<bool> airspy_agc_{true}, airspy_lna_{false};

  mutable std::mutex problem_mutex_;
  FrontendProblem problem_;
  bool loss_reported_ = false;  // under problem_mutex_

  SharedSlot<drm::DRMParameters> drm_params_;
  SharedSlot<pipeline::ReceiverWorker> worker_;
  std::thread start_thread_, stop_thread_;
  std::mutex start_stop_mutex_;
};

}  // namespace mivo
