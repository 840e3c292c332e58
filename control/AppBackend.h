#pragma once
// The one control object between the user interface and reception: it starts and stops a
// reception run (a ReceiverWorker fed by one front-end driver), keeps the tuning and the mode,
// and holds what the page reads of reception. Its parts keep their own state: the front ends and
// their options (`Devices()`, control/FrontEndDevices.h) and the listener's AM, FM and sound
// options (`Listening()`, control/ListeningOptions.h).
//
//   AppBackend backend(settings);                    // the program: the system's devices
//   backend.Start();                                 // returns at once; the run starts on its thread
//   backend.SetFrequency(6095);
//   backend.Listening().SetVolume(80);
//   backend.Stop();                                  // returns at once; the run ends on its thread
//
// Threads: the UI thread calls the operations; one start thread per Start (joined by the next
// Start, by the stop thread and by the destructor) and one stop thread per Stop; the worker's
// threads call back through every method of pipeline::ReceiverControl (the run's options, the
// tuner, its status and position, the frequency, service following and the end of transmission);
// the drivers' streaming threads deliver IQ through OnDeviceIq.
//
// The worker and the device slots are shared references read with atomic loads: an operation in
// progress keeps its object alive while the stop thread lets go of it, and a later call finds
// none. The stop sequence waits for the start sequence to end, and the start sequence gives up
// when a stop cleared the running flag, so any order of Start and Stop ends idle with no device
// open.
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/Clock.h"
#include "control/FrontEndDevices.h"
#include "control/LaunchOptions.h"
#include "control/ListeningOptions.h"
#include "control/Settings.h"
#include "drm/data/AfsController.h"
#include "drm/data/AnnouncementSwitcher.h"
#include "drm/data/SdcInfoPublisher.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionChoice.h"
#include "pipeline/ReceptionState.h"

namespace drm {
class DRMParameters;
}

namespace mivo {

namespace pipeline {
class ReceiverWorker;
struct ReceiverWorkerSettings;
struct ReceptionProcessState;
}  // namespace pipeline

class AppBackend final : public pipeline::ReceiverControl {
 public:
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
  // Waits until no start or stop sequence runs (program teardown, a tool's end).
  void WaitIdle();

  // ---- the parts ----
  FrontEndDevices& Devices() { return devices_; }
  const FrontEndDevices& Devices() const { return devices_; }
  ListeningOptions& Listening() { return listening_; }
  const ListeningOptions& Listening() const { return listening_; }

  // ---- tuning ----
  bool SetFrequency(double khz) override;
  bool IsFrequencyValid(double khz) const override;
  double GetFrequency() const { return frequency_khz_.load(); }
  std::int32_t GetSpectrumOccupancyHint() const;
  std::int32_t GetMfChannelSpacing() const;
  void SetMfChannelSpacing(std::int32_t khz);

  // ---- service and mode ----
  // The listener's service: held in the reception state (ReceptionState::service, its one owner),
  // chosen through the run's worker while one runs (ReceiverWorker::SelectService: the stages
  // follow it) and directly while idle. The program starts on the first service, and so does
  // every run.
  void SelectService(int index);
  // The supervisor saw the transmission end as its SDC announced: the AF controller is told.
  void NotifyTransmissionDiscontinued() override { afs_controller_.NotifyTransmissionDiscontinued(); }
  std::int32_t GetSelectedService() const;
  // The reception mode: held here alone, for the whole program (the page reads it here). A change
  // between DRM, AM and FM reaches a running worker; one between the DRM variants waits for the
  // next run (the front-end manager restarts one where the device's rate follows the variant).
  void SetMode(ReceptionMode mode);
  ReceptionMode Mode() const { return mode_.load(); }
  // The front end's kind; its default rate comes with it and the settings are saved.
  void SetInputSource(FrontEndKind kind);

  // ---- what the worker reads (ReceiverControl) ----
  pipeline::StartOptions Options() const override;
  pipeline::TunerHandle* Tuner() override { return devices_.TunerRate(); }
  double CurrentFrequencyKhz() const override { return frequency_khz_.load(); }
  drm::ReceiverPosition Position() const override;
  pipeline::ServiceFollowingTargets Following() override {
    return {&af_snapshot_, &afs_controller_, &announcement_switcher_};
  }
  void PollTunerStatus() override { devices_.PollTunerStatus(); }

  // ---- what reception publishes, read by the page ----
  pipeline::ReceptionState& State() { return state_; }
  drm::AfsController& Afs() { return afs_controller_; }
  drm::AfSnapshotHolder& AfSnapshot() { return af_snapshot_; }
  // The run's worker and parameters (empty while idle); a held reference keeps them alive.
  std::shared_ptr<pipeline::ReceiverWorker> Worker() const { return worker_.load(); }
  std::shared_ptr<drm::DRMParameters> Parameters() const { return drm_params_.load(); }

  // The IQ sink of every driver: one flag test (the backend's running flag) and one call to the
  // run's worker, which outlives the streaming.
  static std::int32_t OnDeviceIq(const std::atomic<bool>& running, pipeline::ReceiverWorker* worker,
                                 const std::complex<float>* samples, std::size_t count);
  // The log sink of every driver: the run's worker writes the line with its own, else it goes to
  // the diagnostic log at once.
  void OnDeviceLog(const char* line);

 private:
  class AfsTuner;

  // The run's worker, made and configured for the chosen front end.
  std::shared_ptr<pipeline::ReceiverWorker> MakeWorker(pipeline::ReceiverWorkerSettings& run);
  void RunStartSequence();
  // The open front end's stream into the worker; false with the problem recorded.
  bool StartStreaming(pipeline::ReceiverWorker* worker);
  void RunStopSequence();
  // The end of a start that failed or was given up: devices, worker and parameters released.
  void EndFailedStart();
  // The synchronisation flags, status words, MER and signal-held flags (a stop, a mode change).
  void ClearSyncAndStatus();
  // ClearSyncAndStatus, the mode words and the DRM display blocks (a reception-mode change).
  void ResetLiveValues();
  void LoadSettings();
  void SaveSettings();

  Settings& settings_;
  FrontEndEnvironment env_;
  Clock& clock_;

  pipeline::ReceptionState state_;
  std::unique_ptr<pipeline::ReceptionProcessState> process_;

  drm::AfSnapshotHolder af_snapshot_;
  drm::AfsController afs_controller_;
  drm::AnnouncementSwitcher announcement_switcher_;
  std::unique_ptr<AfsTuner> afs_tuner_;

  std::atomic<bool> running_{false}, stopping_{false};

  // Settings mirrors (atomics: the worker reads them while the page writes).
  std::atomic<std::int32_t> input_format_{0}, sample_format_{0};
  std::atomic<double> frequency_khz_{0.0};
  std::atomic<std::int32_t> iq_correction_{0};
  // DRM with its variant open until the owner hands a mode (the program: its start-up choice).
  std::atomic<ReceptionMode> mode_{ReceptionMode::kDrm};

  SharedSlot<drm::DRMParameters> drm_params_;
  SharedSlot<pipeline::ReceiverWorker> worker_;
  FrontEndDevices devices_;
  ListeningOptions listening_;
  std::thread start_thread_, stop_thread_;
  std::mutex start_stop_mutex_;
};

}  // namespace mivo
