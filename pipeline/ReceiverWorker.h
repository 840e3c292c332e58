#pragma once
// One reception run: takes the IQ blocks a front end delivers, drives the DRM layer chain (or,
// in later stages, the AM and FM paths) and publishes status, levels, spectra and the service
// list into a ReceptionState.
//
//   ReceiverWorker w(state, control, processState, chain);
//   w.Configure(settings);                  // optional; the defaults below otherwise
//   w.SetParameters(params);                // optional; else the run makes its own
//   w.ConfigureIqAdapter({false, false, rate, rate, true});
//   w.SetInputFormat(rate, 1);
//   w.Start();
//   driver thread:  w.PushIQ(samples, n);   // never blocks for long, never allocates
//   w.Stop();                               // joins every thread, returns within a few 10 ms
//
// Threads: the worker thread (a pass every 50 ms in AM and FM, every 100 ms in DRM: requests,
// IQ intake, Layer 1, status, the playing decoders' levels), the DRM chain's MDI, FAC and SDC
// threads, and with SPI on the station-logo cache writer (idle until a cycle hands it the file).
// Setters may run on any thread: values meant for the Layer-1 stage are handed to the worker
// thread, which alone touches it while the run goes on.
//
// The worker is the facade of a run's parts, each with one job: the IQ intake (IqIntake), the
// device-log ring (DeviceLogRing), the spectra (SpectrumTaps), the status and metrics publisher
// (StatusPublisher), the end-of-transmission follower (TxStopTracker); the DRM chain with its
// Layer-1 stage and the audio decoders and outputs stay here (ReceiverWorker.cpp), the service
// supervisor with its data half in ReceiverWorkerSupervisor.cpp and ReceiverWorkerData.cpp; the
// AM and FM paths (AmPath, FmPath) with the worker as their host in ReceiverWorkerAmFm.cpp.
#include <array>
#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BackgroundFileWriter.h"
#include "common/Clock.h"
#include "common/StallSpec.h"
#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/chain/DrmChainBuilder.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/data/SpiProgrammeInfo.h"
#include "drm/data/SpiServiceDirectory.h"
#include "drm/data/StationLogo.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3FACDecoder.h"
#include "drm/service/Layer3SDCDecoder.h"
#include "drm/stream/ThreadSafeStream.h"
#include "pipeline/AmFmPaths.h"
#include "pipeline/AudioOutput.h"
#include "pipeline/DeviceLogRing.h"
#include "pipeline/IQInputAdapter.h"
#include "pipeline/IqIntake.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionProcessState.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/SpectrumTaps.h"
#include "pipeline/StatusPublisher.h"
#include "pipeline/TxStopTracker.h"

namespace mivo::pipeline {

enum class ReceiveMode : std::int32_t { kDrm = 0, kAm = 1, kFm = 2 };

// What the owner decides for a run before it starts (Configure); the two alert switches may also
// change while it runs (SetEmergencyAlerts).
struct ReceiverWorkerSettings {
  std::uint16_t drmModeRequest = 0;  // low byte 1 DRM30, 4 DRM+; high byte 1: set
  bool permissive = false;           // the chain goes on with FAC blocks that fail their check
  bool iqSwap = false;               // exchange I and Q ahead of the front layer (in the input adapter)
  bool ewfEnabled = true;            // the SDC's emergency warnings reach the page
  bool gbEmergencyEnabled = true;    // the emergency broadcasts' alerts reach the page
  std::string logoCachePath;         // the station-logo cache file; empty: LogoCachePath()
  // The run's first SPI cycle adds the stored station logos of the cache file (the programs; a
  // test that wants them); off, the file is only written.
  bool loadLogoCache = false;
  // Where the run's own outputs (the AM and FM paths, a reopened DRM output) play on the sound
  // card: the owner's, the same card its chain options play on; null: no sound card (those
  // outputs do not open).
  std::shared_ptr<SoundCard> soundCard;
};

struct AudioOutputSpec {
  int type = 0;  // 0 discarding output, 1 sound card, 2 the run's WAV file
  std::string device;
};

class ReceiverWorker : private PathHost {
 public:
  static constexpr std::size_t kPendingCapacity = 1048576;
  static constexpr int kDeviceLogLines = DeviceLogRing::kLines;
  static constexpr std::uint64_t kStreamCapacity = drm::ThreadSafeStream::kDefaultCapacity;

  // chain: what the DRM layers decode and play with (the programs pass PlayingChainOptions;
  // tests their doubles).
  ReceiverWorker(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                 drm::DrmChainOptions chain, mivo::Clock& clock = mivo::Clock::System());
  ~ReceiverWorker() override;
  ReceiverWorker(const ReceiverWorker&) = delete;
  ReceiverWorker& operator=(const ReceiverWorker&) = delete;

  // ---- configuration (before Start unless noted) ----
  void Configure(const ReceiverWorkerSettings& settings);
  // The emergency-warning and emergency-broadcast switches; also while running.
  void SetEmergencyAlerts(bool ewf, bool gbEmergency);
  // What Configure was last given (the alert switches as they were then).
  const ReceiverWorkerSettings& Settings() const { return settings_; }
  void SetParameters(std::shared_ptr<drm::DRMParameters> params);
  void SetInputFormat(std::int32_t rate, std::int32_t format);
  void SetOccupancyHint(std::int32_t hint);      // also while running
  void SetDcCorrectionMode(std::int32_t mode);   // also while running
  void SetIqImbalanceMode(std::int32_t mode);    // also while running
  void SetAudioOutputMode(std::int32_t mode);
  void SetAudioOutputPath(const std::string& path);
  void SetVolume(std::int32_t volume);           // also while running; clamped to 0..100
  void SetMuted(bool muted);                     // also while running
  void SetPlayingService(std::int32_t slot);     // also while running
  void SelectService(std::int32_t slot);         // also while running
  void SetReceiveMode(ReceiveMode mode);
  void RequestReceiveMode(ReceiveMode mode);     // also while running
  void SetAmBandwidth(std::int32_t index);       // also while running
  void SetAmNoiseReduction(std::int32_t level);  // also while running; clamped to 0..3
  // The AM detector 0..3 (any other value 1), handed to the AM demodulator on its next block.
  void SetAmDetectorMode(std::int32_t mode);      // also while running
  // The FM stereo option 0 automatic, 1 stereo, 2 mono (any other value 0), handed to the FM
  // demodulator on its next block.
  void SetFmStereoMode(std::int32_t mode);        // also while running
  // Whether the layer chain is fed recorded MDI rather than IQ: the FAC and SDC layers then
  // apply their blocks themselves (with IQ the front layer does). Taken at the next start.
  void SetMdiInputMode(bool mdi);
  // Whether the start builds the whole DRM stream and decoder chain; every owner asks for it,
  // and a start in DRM builds it whatever the flag says (one in AM or FM at the switch to DRM).
  void SetFullPipeline(bool full);
  // Creates the adapter or hands it the configuration. Throws std::invalid_argument or
  // std::runtime_error (see IQInputAdapter).
  void ConfigureIqAdapter(const IQInputAdapter::Config& config);

  // ---- audio output ----
  // Device index for the sound card (-1: the preferred name or the default device).
  void SetAudioDeviceIndex(std::int32_t index);

  // ---- life ----
  void Start();
  void Stop();

  // ---- input from device threads ----
  void PushIQ(const std::complex<float>* samples, std::int32_t count) { intake_.Push(samples, count); }
  void NotifyStreamRestart();
  void NotifyRetune(std::int32_t value);
  // Raised by the owner when the listener picked another output device.
  void NotifyAudioDeviceChanged() { output_device_generation_.fetch_add(1); }
  void PushDeviceLog(const char* text) { device_log_.Push(text); }

  // ---- audio decoders (the service supervisor's calls) ----
  // Makes and starts the decoder of a stream; a decoder already there is stopped first (its
  // reader woken through the stream, so two never read one stream).
  void StartAudioDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot);
  AudioOutputSpec GetAudioOutputSpec() const;
  // Volume and mute of the worker onto one stream's decoder.
  void ApplyDecoderAudioSettings(std::int32_t stream);
  // The key a stream's decoder is started with: a change means a restart.
  std::uint64_t AudioDecoderKey(std::int32_t slot, std::int32_t stream) const;
  // One service-supervisor cycle on the caller's thread (tests: the supervisor thread must not
  // run, so StartWithoutThreads).
  void RunSupervisorCycle();
  std::int32_t PlayingStream() const { return playing_stream_.load(); }
  std::int32_t StreamSlot(int stream) const { return stream_to_slot_[static_cast<std::size_t>(stream & 3)].load(); }
  bool AudioDecoderRunning(int stream);
  // The MSC stream the MDI processor writes stream 0..3 into (null before the first build).
  drm::ThreadSafeStream* MscStream(std::int32_t stream) { return msc_streams_[static_cast<std::size_t>(stream & 3)].get(); }
  // The heard stream's decoder runs and its output took frames from intact data within the last
  // 2 s: what the page shows as playing (supervisor thread).
  bool HeardAudioFlows(std::int32_t stream);
  bool DataDecoderExists(int stream);
  const TxStopTracker& TxStop() const { return tx_stop_; }
  void SetStreamSlot(int stream, int slot) { stream_to_slot_[static_cast<std::size_t>(stream & 3)].store(slot); }
  // Volume and mute for an AM or FM output when the settings generation moved past *last.
  void ApplyAudioSettings(AudioOutput* output, std::int32_t* last);
  // Reopens an AM or FM output on the sound card after the listener picked another device
  // (the discarding output when the sound card fails).
  void ReopenAudioOutput(std::unique_ptr<AudioOutput>& output, std::int32_t* last);
  // Mono PCM of the playing output; any decoder thread.
  void FeedAudioSpectrum(const float* samples, int count, int sampleRate);
  // Frees the audio spectrum's FFT buffer (the AM path's stop).
  void ReleaseAudioSpectrum() override { taps_.ReleaseAudio(); }
  // Display samples of the AM and FM paths (worker thread).
  void PushDisplaySamples(const std::complex<float>* samples, int count, int sampleRate) override {
    taps_.PushDisplaySamples(samples, count, sampleRate);
  }

  // ---- inspection ----
  bool Running() const { return running_.load(); }
  ReceiveMode CurrentMode() const { return current_mode_.load(); }
  std::size_t PendingCount() const { return intake_.PendingCount(); }
  // Pending samples discarded on overflow or a stream restart.
  std::uint64_t DroppedSamples() const { return intake_.DroppedSamples(); }
  // Overflows of the IQ intake (each a dropped block) and the samples they dropped.
  const InputOverflowCounter& InputOverflows() const { return intake_.Overflows(); }
  // Samples PushIQ took in (the front end's delivery, counted before any drop).
  std::uint64_t PushedSamples() const { return intake_.PushedSamples(); }
  std::int32_t Volume() const { return volume_.load(); }
  bool Muted() const { return muted_.load(); }
  std::int32_t AudioSettingsGeneration() const { return audio_settings_generation_.load(); }
  std::int32_t AmNoiseReduction() const { return am_.NoiseReduction(); }
  std::int32_t AmDetectorMode() const { return am_.DetectorMode(); }
  std::int32_t FmStereoMode() const { return fm_.StereoMode(); }
  bool MdiInputMode() const { return mdi_input_.load(); }
  bool FullPipeline() const { return full_pipeline_.load(); }
  // The FAC layer's MDI-input flag of the chain built last (false without a chain).
  bool FacLayerMdiInput() const;
  const IQInputAdapter* IqAdapter() const { return iq_adapter_.get(); }
  std::int32_t OccupancyHint() const { return occupancy_hint_.load(); }
  bool ServiceChanged() const { return service_changed_.load(); }
  bool ModeSwitchRequested() const { return mode_switch_requested_.load(); }
  bool DiscontinuityPending() { return intake_.DiscontinuityPending(); }
  std::uint64_t TrackingLost() const { return status_.TrackingLost(); }
  bool PipelineBuilt() const { return pipeline_built_.load(); }
  bool HasLayer1() const { return layer1_ != nullptr; }
  std::size_t DisplaySamplesHeld() { return taps_.DisplaySamplesHeld(); }
  std::uint64_t DeviceLogLinesLost() const { return device_log_.LinesLost(); }
  // Everything Start does except starting the worker thread (tests, with RunOnePass).
  void StartWithoutThreads();
  bool RetuneRequested() const { return retune_requested_.load(); }
  // One worker pass without the sleep, on the caller's thread (tests; the worker thread must
  // not run).
  void RunOnePass();
  // Called by the worker pass; public for tests.
  void UpdateIqSpectrum() { taps_.UpdateDisplay(); }
  void ResetSpectrumTap() { taps_.ResetDisplay(); }
  void FlushDeviceLog() { device_log_.Flush(); }

 private:
  struct Pending {
    std::int32_t value = 0;
    std::atomic<bool> set{false};
  };

  void StartRun(bool threads);
  // Hands volume_ and muted_ to every audio decoder in a slot (under the slot lock).
  void PushAudioSettingsToDecoders();
  void WorkerThreadMain();
  // The playing decoders' levels into the state (worker pass).
  void PublishDecoderLevels();
  // What the run lost so far into the state (ReceptionState::audioUnderruns ...): every pass
  // and at the stop.
  void PublishLosses();
  void Pass();
  void ApplyLayer1Settings();
  void ApplyRetune();
  void ClearSnapshots();
  void SwitchMode();
  void ProcessInput();
  void Layer1Loop(bool reporting);
  // The worker's own figures for the diagnostic line: its pass timing and the decoders' state.
  std::string WorkerDiagText();
  bool InterruptibleSleep(std::chrono::milliseconds d);
  std::int64_t NowMs() const override;
  std::int64_t NowNs() const;

  // The chain's streams, made or opened again empty.
  void OpenDrmStreams();
  void BuildDrmPipeline();
  void TeardownDrmPipeline();

  // The service supervisor (ReceiverWorkerSupervisor.cpp).
  void ServiceSupervisorThread();
  void ResetSupervisorRun();
  // Output mode 2: opens the run's WAV file unless it is open (start, or an AM/FM path before it).
  // False when the mode is another or the file could not be made (said once a run).
  bool EnsureWavRunFile();
  // The device text of the AM and FM paths' sound-card output: the chosen index, middle latency.
  std::string PathDeviceText() const;
  void SupervisorWatchdog();
  // Steps 2-3: the stream map G, stream_to_slot_, the heard slot and its stream.
  std::array<std::int32_t, 4> SupervisorStreamMap(drm::DRMParameters* p);
  void SupervisorAudioDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g, std::int32_t newStream);
  void SupervisorSwap(std::int32_t heardSlot, std::int32_t newStream);
  void SupervisorDeviceChange();
  void SupervisorTexts(const std::array<std::int32_t, 4>& g, std::int32_t heardSlot, bool serviceChanged);
  void SupervisorDataDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g);
  void SupervisorQuality(drm::DRMParameters* p, std::int32_t measuredStream);
  void SupervisorTxStop(drm::DRMParameters* p);
  // The data half (ReceiverWorkerData.cpp).
  void SupervisorJournaline(drm::DRMParameters* p);
  void SupervisorSlides(drm::DRMParameters* p);
  void SupervisorSpi(drm::DRMParameters* p);
  void PublishProgrammeGuide();
  void SupervisorEmergency(drm::DRMParameters* p);
  void SupervisorServiceFollowing(drm::DRMParameters* p);
  // Stops a stream's audio decoder: wakes its reader through the stream, joins it, reopens the
  // stream; the decoder is out of its slot when this returns.
  std::unique_ptr<drm::Layer4AudioDecoder> TakeAudioDecoder(std::int32_t stream);
  // Drops a stopped decoder's output while the decoder is still in its slot.
  void RetireAudioOutput(drm::Layer4AudioDecoder& stopped);
  drm::Layer4AudioDecoder* AudioDecoderAt(std::int32_t stream);
  drm::Layer4DataDecoder* DataDecoderAt(std::int32_t stream);
  bool CreateLayer1(std::int32_t rate, bool forcedAndHint);
  std::int32_t Layer1Rate() const;
  bool DeviceRateChanged() const;

  // The AM and FM paths (AmFmPaths.h) with the settings of the moment; the worker is their host
  // (ReceiverWorkerAmFm.cpp): it owns the run's outputs, levels and spectra.
  void StartAmDemod();
  void StopAmDemod() { am_.Stop(); }
  void StartFmDemod();
  void StopFmDemod() { fm_.Stop(); }
  std::unique_ptr<AudioOutput> CreatePathOutput(const char* tag, std::int32_t* settingsApplied,
                                                     std::int32_t* deviceApplied) override;
  AudioOutput* EnsurePathOutput(std::unique_ptr<AudioOutput>& output, const char* tag,
                                     std::int32_t* settingsApplied, std::int32_t* deviceApplied) override;
  void WritePathAudio(AudioOutput* output, std::int32_t* settingsApplied, const float* left, const float* right,
                      std::size_t stride, std::size_t count, int sampleRate) override;

  // The level callback's user pointer: the output reports its stream, the target names the slot.
  struct LevelTarget {
    ReceptionState* state = nullptr;
    int slot = 0;
  };
  static void OnLevel(int id, float left, float right, void* user);
  static void OnMonoTap(const float* samples, int count, int sampleRate, void* user);

  ReceptionState& state_;
  ReceiverControl& control_;
  ReceptionProcessState& process_;
  mivo::Clock& clock_;

  // Configure's record. The alert switches and the device generation are atomics: the
  // supervisor reads them while the owner's calls change them.
  ReceiverWorkerSettings settings_;
  std::atomic<bool> ewf_enabled_{true}, gb_emergency_enabled_{true};
  std::atomic<std::int32_t> output_device_generation_{0};

  // The run's parts.
  IqIntake intake_{kPendingCapacity};
  DeviceLogRing device_log_;
  SpectrumTaps taps_;
  StatusPublisher status_;
  // Layer-1 input samples written since the start or the last retune, and whether a FAC block
  // has passed since then (firstGoodFacSeconds).
  std::int64_t layer1_written_ = 0;
  bool first_fac_seen_ = false;
  std::int32_t fac_good_origin_ = 0;  // the parameters' good FAC count at that start
  void FeedLayer1(std::size_t values);
  void ResetFirstFac(std::int32_t goodFacOrigin);
  void NoteFirstFac();

  std::thread worker_thread_;
  std::atomic<bool> running_{false};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;

  // DRM state. params_ is replaced only while no worker thread runs; params_mutex_ covers the
  // setters that read it from other threads.
  std::shared_ptr<drm::DRMParameters> given_params_, params_;
  mutable std::mutex params_mutex_;
  std::unique_ptr<drm::Layer1IQToMDI> layer1_, retired_layer1_;
  std::unique_ptr<IQInputAdapter> iq_adapter_;
  std::int32_t layer1_rate_ = 0;  // the input rate the Layer-1 stage was built for

  // Configuration.
  std::atomic<std::int32_t> iq_sample_rate_{48000};
  std::atomic<std::int32_t> iq_format_{0};
  std::atomic<std::int32_t> occupancy_hint_{-1};
  std::atomic<std::int32_t> dc_correction_mode_{0}, iq_imbalance_mode_{0};
  std::atomic<bool> layer1_settings_changed_{false}, occupancy_changed_{false};
  std::atomic<std::int32_t> audio_mode_{0};
  std::string audio_output_path_;  // under params_mutex_
  std::int32_t audio_latency_class_ = 100;
  std::atomic<std::int32_t> volume_{100};
  std::atomic<bool> muted_{false};
  std::atomic<std::int32_t> audio_settings_generation_{0};

  // Requests.
  std::atomic<ReceiveMode> current_mode_{ReceiveMode::kDrm}, requested_mode_{ReceiveMode::kDrm};
  std::atomic<bool> mode_switch_requested_{false}, retune_requested_{false}, clear_status_requested_{false};
  std::atomic<std::int32_t> retune_value_{-2};
  std::atomic<std::int64_t> retune_time_ms_{0};
  std::atomic<std::int32_t> selected_service_{-1};
  std::atomic<bool> service_changed_{false};
  std::atomic<bool> mdi_input_{false}, full_pipeline_{true};

  // Drained IQ and its conversion for the Layer-1 stage (worker thread).
  std::vector<std::complex<float>> drained_;
  std::atomic<double> iq_level_dbfs_{-100.0};
  std::vector<double> layer1_input_;

  // Pass timing (worker thread) and its published maxima.
  std::int64_t pass_prev_start_ns_ = 0, window_start_ns_ = 0;
  std::uint32_t period_max_us_ = 0, work_max_us_ = 0;
  std::atomic<std::uint32_t> worker_period_max_us_{0}, worker_work_max_us_{0};
  StallSpec stall_;
  std::int64_t stall_next_ms_ = 0;

  // DRM chain: every layer is made by the builder.
  const drm::DrmChainBuilder chain_;
  std::unique_ptr<drm::ThreadSafeStream> mdi_stream_, fac_stream_, sdc_stream_;
  std::array<std::unique_ptr<drm::ThreadSafeStream>, 4> msc_streams_;
  std::unique_ptr<drm::MdiProcessor> mdi_processor_;
  std::unique_ptr<drm::Layer3FACDecoder> fac_decoder_;
  std::unique_ptr<drm::Layer3SDCDecoder> sdc_decoder_;
  // The SDC information store, its AF publisher and the EWF monitor, run after every good block.
  std::unique_ptr<drm::SdcInfoChain> sdc_info_;
  std::thread mdi_thread_, fac_thread_, sdc_thread_;
  std::atomic<bool> pipeline_built_{false};
  std::atomic<bool> supervisor_running_{false};
  bool supervisor_thread_wanted_ = false;  // StartRun with threads
  // Serialises whatever starts, replaces or stops decoders (the supervisor's cycle,
  // StartAudioDecoder, the teardown): a stream is aborted, its reader joined and the stream
  // reopened as one step, never interleaved with another thread's reopen of it.
  std::recursive_mutex decoder_control_mutex_;
  // A PortAudio reference held for a run that plays on the sound card, so service swaps do not
  // initialise PortAudio anew every time.
  bool holds_port_audio_ = false;
  std::thread supervisor_thread_;
  std::mutex supervisor_sleep_mutex_;
  std::condition_variable supervisor_sleep_cv_;
  // Per supervisor run: the last text of every slot and its history (distinct, oldest first).
  std::array<std::string, 4> last_text_;
  std::array<std::vector<std::string>, 4> text_history_;
  std::int32_t audio_device_generation_seen_ = 0;
  bool stream_map_fresh_ = false;  // this cycle's DRMParameters named an audio stream
  double tx_stop_frequency_ = -1.0;
  std::int32_t tx_stop_retunes_seen_ = 0;
  // Data services of this run (the supervisor thread's alone).
  std::atomic<std::int32_t> journaline_object_id_{0};
  bool journaline_id_fixed_ = false;
  // The latest service-information document of each stream: a multiplex may carry several SPI
  // streams, each listing only its own services, and one stream's document must not make the
  // logos of another's services unreachable.
  std::array<drm::SpiServiceDirectory, 4> spi_directories_;
  drm::SpiProgrammeInfo spi_programme_info_;
  std::map<std::string, drm::StationLogo> spi_images_;  // by MOT ContentName
  std::int32_t spi_published_revision_ = 0;
  bool logo_cache_loaded_ = false;
  std::uint64_t slide_reports_ = 0;  // slide-show diagnostic passes (supervisor thread)
  // Writes the station-logo cache file off the supervisor's cycle, whose deadline its flushes to
  // disk (milliseconds, tens of them on a busy disk) would eat; Stop waits for it, so a run's
  // logos are on disk when the run ends.
  mivo::BackgroundFileWriter logo_cache_writer_{"SPI", "station-logo cache not written"};
  TxStopTracker tx_stop_;
  std::atomic<std::int32_t> retune_count_{0};
  // 1 tracking, 0 not, -1 no Layer-1 stage; the worker thread publishes it every pass.
  std::atomic<std::int32_t> layer1_tracking_{-1};
  std::atomic<std::int32_t> audio_device_index_{-1};
  // Holds the run's WAV file (output mode 2) from start to stop, so swaps and restarts append.
  mutable std::mutex wav_run_mutex_;
  std::shared_ptr<WavRunFile> wav_run_file_;
  std::string wav_refused_path_;  // the run's file that could not be made (under wav_run_mutex_)
  // The counters behind ReceptionState's losses as they stood at the start (the audio file's at
  // the end of the last run, or the worker's making).
  struct LossesBase {
    std::uint64_t overflows = 0, droppedSamples = 0, underruns = 0, fileFailures = 0;
  };
  LossesBase losses_base_;
  // Decoder slots: the worker pass reads them while the supervisor replaces them, so every
  // access to the array holds decoders_mutex_ (never while a decoder thread is joined).
  std::mutex decoders_mutex_;
  std::array<std::unique_ptr<drm::Layer4AudioDecoder>, 4> audio_decoders_;
  std::array<std::unique_ptr<drm::Layer4DataDecoder>, 4> data_decoders_;
  std::atomic<std::int32_t> playing_stream_{-1};
  // The heard decoder's played-frame count and when it last grew (HeardAudioFlows).
  struct HeardFlow {
    const drm::Layer4AudioDecoder* decoder = nullptr;
    std::uint64_t played = 0;
    std::int64_t lastMs = -1;
  };
  HeardFlow heard_flow_;
  // Written by the worker's retune as well: atomics.
  std::array<std::atomic<std::uint64_t>, 4> audio_decoder_keys_{};
  std::array<std::uint64_t, 4> data_decoder_keys_{};
  std::array<std::atomic<std::int32_t>, 4> stream_to_slot_{};
  std::array<LevelTarget, 4> level_targets_{};

  // The AM and FM paths, and the output block they share (worker thread).
  AmPath am_;
  FmPath fm_;
  std::vector<double> path_left_, path_right_;
  std::vector<float> path_mono_;
};

}  // namespace mivo::pipeline
