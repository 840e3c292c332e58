#pragma once
// One reception run: takes the IQ blocks a front end delivers, drives the DRM layer chain or the
// AM and FM paths, and publishes status, levels, spectra and the service list into a
// ReceptionState.
//
//   ReceiverWorker w(state, control, processState, chain);
//   w.Configure(settings);                  // optional; the defaults below otherwise
//   w.SetParameters(params);                // optional; else the run makes its own
//   w.ConfigureIqAdapter({false, false, rate, rate, true});
//   w.SetInputFormat(rate, 1);
//   w.Start();
//   driver thread:  w.PushIQ(samples, n);   // never blocks for long, never allocates
//   or a recording: w.PushIQWaiting(samples, n);  // waits for room, drops nothing
//   w.WaitInputWorked(timeout);             // a recording's end: every sample through Layer 1
//   w.Stop();                               // joins every thread, returns within a few 10 ms
//
// Threads: the worker thread (a pass once a tenth of a second of input waits in DRM, a twentieth
// in AM and FM, at a request, or at the latest every 250 or 50 ms: requests, IQ intake, Layer 1,
// status, the playing decoders' levels), the running DRM chain's threads
// (drm::DrmChain: MDI, FAC, SDC and the decoders), the service supervisor's, and with SPI on the
// station-logo cache writer (idle until a cycle hands it the file). Setters may run on any
// thread: values meant for the Layer-1 stage are handed to the worker thread, which alone touches
// it while the run goes on.
//
// The worker is the facade of a run's parts, each with its own state and one job: the IQ intake
// (IqIntake), the device-log ring (DeviceLogRing), the spectra (SpectrumTaps), the status and
// metrics publisher (StatusPublisher), the Layer-1 stage (Layer1Stage), the running DRM chain
// (drm::DrmChain), the run's sound (RunAudio, also the AM and FM paths' host), the service
// supervisor (ServiceSupervisor) and the AM and FM paths (AmPath, FmPath). The worker itself
// holds the run's life (start, stop, mode switches, retunes) and the pass (ReceiverWorkerPass.cpp).
// Tests reach the parts through ReceiverWorkerProbe.
#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "drm/chain/DrmChain.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/ThreadSafeStream.h"
#include "pipeline/AmFmPaths.h"
#include "pipeline/DeviceLogRing.h"
#include "pipeline/IQInputAdapter.h"
#include "pipeline/IqIntake.h"
#include "pipeline/Layer1Stage.h"
#include "pipeline/PassTiming.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionChoice.h"
#include "pipeline/ReceptionProcessState.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/RunAudio.h"
#include "pipeline/ServiceSupervisor.h"
#include "pipeline/SpectrumTaps.h"
#include "pipeline/StatusPublisher.h"
#include "pipeline/StreamHealth.h"

namespace mivo::pipeline {

// What the owner decides for a run before it starts (Configure); the two alert switches may also
// change while it runs (SetEmergencyAlerts).
struct ReceiverWorkerSettings {
  // The DRM variant the front layer is held to from the start: kDrm30 (modes A to D only),
  // kDrmPlus (robustness mode E), or none (kDrm, or any other mode: on input faster than 48 kHz it
  // tries both).
  ReceptionMode drmVariant = ReceptionMode::kDrm;
  bool permissive = false;           // the chain goes on with FAC blocks that fail their check
  bool iqSwap = false;               // exchange I and Q ahead of the front layer (in the input adapter)
  bool ewfEnabled = true;            // the SDC's emergency warnings reach the page
  bool gbEmergencyEnabled = true;    // the emergency broadcasts' alerts reach the page
  std::string logoCachePath;         // the station-logo cache file; empty: LogoCachePath()
  // The run's first SPI cycle adds the stored station logos of the cache file (the programs; a
  // test that wants them); off, the file is only written.
  bool loadLogoCache = false;
  // A pause of more than 1.5 s between input blocks is input lost (a device that stalled), and
  // Layer 1 acquires afresh after it. Off for a recording fed as fast as the receiver takes it:
  // there a pause is the feeder or the worker kept from the processor, every sample still comes,
  // and a restart would lose frames that a run on an idle machine decodes. (Never for a tuner.)
  bool inputPausesAreGaps = true;
  // Where the run's own outputs (the AM and FM paths, a reopened DRM output) play on the sound
  // card: the owner's, the same card its chain options play on; null: no sound card (those
  // outputs do not open).
  std::shared_ptr<SoundCard> soundCard;
};

class ReceiverWorkerProbe;

class ReceiverWorker {
 public:
  static constexpr std::size_t kPendingCapacity = 1048576;

  // chain: what the DRM layers decode and play with (the programs pass PlayingChainOptions;
  // tests their doubles).
  ReceiverWorker(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                 drm::DrmChainOptions chain, mivo::Clock& clock = mivo::Clock::System());
  ~ReceiverWorker();
  ReceiverWorker(const ReceiverWorker&) = delete;
  ReceiverWorker& operator=(const ReceiverWorker&) = delete;

  // ---- configuration (before Start unless noted) ----
  void Configure(const ReceiverWorkerSettings& settings);
  // The emergency-warning and emergency-broadcast switches; also while running.
  void SetEmergencyAlerts(bool ewf, bool gbEmergency) { supervisor_.SetEmergencyAlerts(ewf, gbEmergency); }
  // What Configure was last given (the alert switches as they were then).
  const ReceiverWorkerSettings& Settings() const { return settings_; }
  void SetParameters(std::shared_ptr<drm::DRMParameters> params);
  void SetInputFormat(std::int32_t rate, std::int32_t format);
  void SetOccupancyHint(std::int32_t hint) { layer1_.SetOccupancyHint(hint); }        // also while running
  void SetDcCorrectionMode(std::int32_t mode) { layer1_.SetDcCorrectionMode(mode); }  // also while running
  void SetIqImbalanceMode(std::int32_t mode) { layer1_.SetIqImbalanceMode(mode); }    // also while running
  void SetAudioOutputMode(drm::PcmSink::Type mode) { audio_.SetMode(mode); }
  void SetAudioOutputPath(const std::string& path) { audio_.SetPath(path); }
  void SetVolume(std::int32_t volume) { audio_.SetVolume(volume); }  // also while running; clamped to 0..100
  void SetMuted(bool muted) { audio_.SetMuted(muted); }              // also while running
  void SetPlayingService(std::int32_t slot) { supervisor_.SetPlayingService(slot); }  // also while running
  // The listener's service: the slot heard and the one the stages read (ServiceSupervisor::
  // SelectService); also while running.
  void SelectService(std::int32_t slot);
  // What the run demodulates, before Start; RequestReceiveMode also while running, where only a
  // change between DRM, AM and FM switches (the DRM variant is the run's: drmVariant).
  void SetReceiveMode(ReceptionMode mode);
  void RequestReceiveMode(ReceptionMode mode);                                // also while running
  void SetAmBandwidth(std::int32_t index) { am_.SetBandwidth(index); }        // also while running
  void SetAmNoiseReduction(std::int32_t level) { am_.SetNoiseReduction(level); }  // also while running; 0..3
  // The AM detector 0..3 (any other value 1), handed to the AM demodulator on its next block.
  void SetAmDetectorMode(std::int32_t mode) { am_.SetDetectorMode(mode); }  // also while running
  // The FM stereo option 0 automatic, 1 stereo, 2 mono (any other value 0), handed to the FM
  // demodulator on its next block.
  void SetFmStereoMode(std::int32_t mode) { fm_.SetStereoMode(mode); }  // also while running
  // Whether the layer chain is fed recorded MDI rather than IQ: the FAC and SDC layers then
  // apply their blocks themselves (with IQ the front layer does). Taken at the next start.
  void SetMdiInputMode(bool mdi) { mdi_input_.store(mdi); }
  // Whether the start builds the whole DRM stream and decoder chain; every owner asks for it,
  // and a start in DRM builds it whatever the flag says (one in AM or FM at the switch to DRM).
  void SetFullPipeline(bool full) { full_pipeline_.store(full); }
  // Creates the adapter or hands it the configuration. Throws std::invalid_argument or
  // std::runtime_error (see IQInputAdapter).
  void ConfigureIqAdapter(const IQInputAdapter::Config& config) { layer1_.ConfigureAdapter(config, settings_.iqSwap); }
  // Device index for the sound card (-1: the preferred name or the default device).
  void SetAudioDeviceIndex(std::int32_t index) { audio_.SetDeviceIndex(index); }

  // ---- life ----
  void Start() { StartRun(true); }
  void Stop();

  // ---- input from device threads ----
  void PushIQ(const std::complex<float>* samples, std::int32_t count) { intake_.Push(samples, count); }
  // A recording fed as fast as the receiver takes it: waits while a quarter second of input (or
  // the block, if longer) waits for the worker, drops nothing. Returns the samples taken: fewer
  // than count only when the run stops or ReleasePushers is called meanwhile.
  std::size_t PushIQWaiting(const std::complex<float>* samples, std::int32_t count);
  // A waiting PushIQWaiting, WaitInputWorked or WaitChainCaughtUp returns now and later ones do
  // not wait, until the next start (any thread; a stop signal of the feeding program).
  void ReleaseWaits();
  // Waits until the worker has passed every sample pushed before the call through the Layer-1
  // stage (or the AM and FM paths) and Layer 1 has no input left; false when `timeout` passed
  // first or the run is not running (or runs without its worker thread, as tests drive it).
  bool WaitInputWorked(std::chrono::milliseconds timeout);
  // Then, in DRM: waits until the chain has worked off what Layer 1 gave it (every layer of it
  // waiting on an empty stream, drm::DrmChain::CaughtUp: every frame decoded and written) and a
  // supervisor cycle has published the decoders' counts and texts (again if that cycle started a
  // decoder); false when `timeout` passed first, the run is not running or the waits were
  // released.
  bool WaitChainCaughtUp(std::chrono::milliseconds timeout);
  // In DRM: a supervisor cycle now, waited for. An owner that feeds faster than real time asks
  // for one every 250 ms of input, so decoders start, texts are taken and counts published at
  // the same point of the signal as at real-time pace. False as CycleNow, or outside DRM.
  bool CycleSupervisorNow(std::chrono::milliseconds timeout);
  void NotifyStreamRestart() { intake_.NotifyStreamRestart(); }
  void NotifyRetune(std::int32_t value);
  // Raised by the owner when the listener picked another output device.
  void NotifyAudioDeviceChanged() { audio_.NotifyDeviceChanged(); }
  void PushDeviceLog(const char* text) { device_log_.Push(text); }

  // ---- inspection ----
  bool Running() const { return running_.load(); }
  // The listener's service heard (-1 until the owner chose one): the state's (ReceptionState::
  // service), which the worker does not keep.
  std::int32_t SelectedService() const { return state_.service.Heard(); }
  ReceptionMode CurrentMode() const { return current_mode_.load(); }
  std::size_t PendingCount() const { return intake_.PendingCount(); }
  // Pending samples discarded on overflow or a stream restart.
  std::uint64_t DroppedSamples() const { return intake_.DroppedSamples(); }
  // Overflows of the IQ intake (each a dropped block) and the samples they dropped.
  const InputOverflowCounter& InputOverflows() const { return intake_.Overflows(); }
  // Samples PushIQ took in (the front end's delivery, counted before any drop).
  std::uint64_t PushedSamples() const { return intake_.PushedSamples(); }
  std::int32_t Volume() const { return audio_.Volume(); }
  bool Muted() const { return audio_.Muted(); }

 private:
  friend class ReceiverWorkerProbe;

  void StartRun(bool threads);
  void BuildDrmPipeline();
  void TeardownDrmPipeline();
  bool CreateLayer1(std::int32_t rate, bool forcedAndHint);
  std::int64_t NowNs() const;
  void StartAmDemod();
  void StartFmDemod();

  // The pass (ReceiverWorkerPass.cpp).
  void WorkerThreadMain();
  bool InterruptibleSleep(std::chrono::milliseconds d);
  // Between passes: at once while Layer 1 has input left, else until the next pass's share of
  // input waits or the pass period is over.
  void WaitForInput();
  void Pass();
  void ApplyRetune();
  void ClearSnapshots();
  void SwitchMode();
  void ProcessInput();
  // The input level into the state: the tuner's dBuV from the parameters, else the drained IQ's.
  void PublishInputLevel();
  // The worker's own figures for the diagnostic line: its pass timing and the decoders' state.
  std::string WorkerDiagText();

  ReceptionState& state_;
  ReceiverControl& control_;
  ReceptionProcessState& process_;
  mivo::Clock& clock_;
  ReceiverWorkerSettings settings_;  // Configure's record

  // The run's parts.
  IqIntake intake_{kPendingCapacity};
  DeviceLogRing device_log_;
  SpectrumTaps taps_;
  StatusPublisher status_;
  Layer1Stage layer1_;
  drm::DrmChain chain_;  // every layer made by its builder
  RunAudio audio_;
  ServiceSupervisor supervisor_;
  AmPath am_;
  FmPath fm_;
  PassTiming timing_;

  std::thread worker_thread_;
  std::atomic<bool> running_{false};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  // Under pass_mutex_: passes begun, and the number of the last one that ended with the intake
  // empty and Layer 1 idle (WaitInputWorked's handshake).
  std::mutex pass_mutex_;
  std::condition_variable pass_cv_;
  std::uint64_t passes_begun_ = 0, last_idle_pass_ = 0;
  std::atomic<bool> waits_released_{false};
  bool supervisor_thread_wanted_ = false;  // StartRun with threads

  // DRM state. params_ is replaced only while no worker thread runs; params_mutex_ covers the
  // setters that read it from other threads.
  std::shared_ptr<drm::DRMParameters> given_params_, params_;
  mutable std::mutex params_mutex_;

  std::atomic<std::int32_t> iq_sample_rate_{48000};
  std::atomic<std::int32_t> iq_format_{0};
  // Requests, taken by the next pass.
  std::atomic<ReceptionMode> current_mode_{ReceptionMode::kDrm}, requested_mode_{ReceptionMode::kDrm};
  std::atomic<bool> mode_switch_requested_{false}, retune_requested_{false}, clear_status_requested_{false};
  std::atomic<std::int32_t> retune_value_{-2};
  std::atomic<std::int64_t> retune_time_ms_{0};
  std::atomic<bool> mdi_input_{false}, full_pipeline_{true};
  // Drained IQ (worker thread).
  std::vector<std::complex<float>> drained_;
  // What the run lost so far, into the state every pass and at the stop.
  RunLosses losses_;
};

}  // namespace mivo::pipeline
