#pragma once
// The service supervisor of a DRM run: every 250 ms it keeps one audio decoder per audio stream
// in use and gives the run's output (sound card or WAV file) to the stream of the service being
// heard, keeps one data decoder per data stream, the text messages and their history, the
// quality levels and a watchdog over the worker's progress, publishes what the data decoders
// finished (ServiceSupervisorData.cpp), and follows the SDC's announcement that the transmission
// ends.
//
// Threads: its own (Begin with a thread .. End), or the owner's calls of RunCycle (tests); the
// setters run on any thread.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BackgroundFileWriter.h"
#include "common/Clock.h"
#include "drm/chain/DrmChain.h"
#include "drm/data/SpiProgrammeInfo.h"
#include "drm/data/SpiServiceDirectory.h"
#include "drm/data/StationLogo.h"
#include "drm/service/DRMParameters.h"
#include "pipeline/ReceiverControl.h"
#include "pipeline/ReceptionProcessState.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/RunAudio.h"
#include "pipeline/TxStopTracker.h"

namespace mivo::pipeline {

// The supervisor follows the listener's service (ReceptionState::service, its one owner): it
// plays the heard slot's stream and keeps the data of the chosen one.
class ServiceSupervisor final {
 public:
  ServiceSupervisor(ReceptionState& state, ReceiverControl& control, ReceptionProcessState& process,
                    mivo::Clock& clock, drm::DrmChain& chain, RunAudio& audio);
  ~ServiceSupervisor() { End(); }
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // The station-logo cache file (empty: LogoCachePath()) and whether the run's first SPI cycle
  // adds the logos stored there.
  void SetLogoCache(const std::string& path, bool load);
  // The emergency-warning and emergency-broadcast switches; also while running.
  void SetEmergencyAlerts(bool ewf, bool gbEmergency);
  // The slot the listener hears (a program's choice of what plays); the next cycle, at once,
  // follows it.
  void SetPlayingService(std::int32_t slot);
  // The listener's choice of a service: the slot heard, and with `params` the one the stages read
  // as far as the multiplex announced it (ListenerService::Choose; a change wakes the parameters'
  // readers). The owner's choice (ReceiverWorker::SelectService) and an announcement's end both
  // come here.
  void SelectService(drm::DRMParameters* params, std::int32_t slot);
  void NoteServiceChanged() { service_changed_.store(true); }
  // A retune of the owner: the end-of-transmission follower starts again.
  void NoteRetune() { retune_count_.fetch_add(1); }
  // The decoders start again after a retune: the next cycle restarts every audio decoder.
  void ForgetAudioKeys();
  // 1 tracking, 0 not, -1 no Layer-1 stage (the worker pass).
  void NoteTracking(std::int32_t tracking) { layer1_tracking_.store(tracking); }

  // The chain runs: the cycle state starts afresh; with `thread`, the supervisor's thread starts.
  void Begin(drm::DRMParameters* params, bool thread);
  // Stops and joins the supervisor's thread; the cycles end.
  void End();
  // The run is over: the last station-logo cache file goes to disk, no stream serves a slot.
  void EndRun();
  // One cycle on the caller's thread.
  void RunCycle();
  // Asks the supervisor's thread for a cycle now and waits until a cycle begun after the call has
  // ended (a recording's end: the decoders' counts and texts published); false when the thread
  // does not run or `timeout` passed first.
  bool CycleNow(std::chrono::milliseconds timeout);

  // Makes and starts the decoder of a stream (a decoder already there is stopped first).
  void StartAudioDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot);
  // The key a stream's decoder is started with: a change means a restart.
  std::uint64_t AudioDecoderKey(std::int32_t slot, std::int32_t stream) const;
  // What the listener hears of the heard stream (kHeardAudio*), timed at the listener: audio
  // from intact data plays from when the output has played what it held before it until the
  // output has played it out; a decoder that delivers nothing for longer than a superframe and
  // a cycle plays silence or concealment, not the broadcast.
  std::int32_t HeardAudioState(std::int32_t stream);
  // Audio superframes come every 400 ms (DRM30; 200 ms in DRM+) and the cycle looks every
  // 250 ms: two looks at a flowing decoder can be 500 ms apart.
  static constexpr std::int64_t kHeardFlowMs = 600;

  std::int32_t PlayingStream() const { return playing_stream_.load(); }
  const std::array<std::atomic<std::int32_t>, 4>& StreamSlots() const { return stream_to_slot_; }
  void SetStreamSlot(std::int32_t stream, std::int32_t slot) { stream_to_slot_[Index(stream)].store(slot); }
  bool ServiceChanged() const { return service_changed_.load(); }
  const TxStopTracker& TxStop() const { return tx_stop_; }
  bool Running() const { return running_.load(); }

 private:
  static std::size_t Index(std::int32_t stream) { return static_cast<std::size_t>(stream & 3); }
  void Thread();
  void ResetRun();
  std::int64_t NowMs() const;
  void Watchdog();
  // Steps 2-3: the stream map G, the stream slots, the heard slot and its stream.
  std::array<std::int32_t, 4> StreamMap(drm::DRMParameters* p);
  void AudioDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g, std::int32_t newStream);
  // heardCarriesNoAudio: the heard slot is a data service, whose choice leaves the audio as it is.
  void Swap(std::int32_t heardSlot, std::int32_t newStream, bool heardCarriesNoAudio);
  void Playing(std::int32_t stream, std::int32_t slot);
  // The listener's service changed: the texts start again and the cycle runs now.
  void WakeForService();
  static bool IsDataService(drm::DRMParameters* p, std::int32_t slot);
  void DeviceChange();
  void Texts(const std::array<std::int32_t, 4>& g, std::int32_t heardSlot, bool serviceChanged);
  void DataDecoders(drm::DRMParameters* p, const std::array<std::int32_t, 4>& g);
  void Quality(drm::DRMParameters* p, std::int32_t measuredStream);
  void TxStopStep(drm::DRMParameters* p);
  // The data half (ServiceSupervisorData.cpp).
  void Journaline(drm::DRMParameters* p);
  void Slides(drm::DRMParameters* p);
  void Spi(drm::DRMParameters* p);
  void PublishProgrammeGuide();
  void Emergency(drm::DRMParameters* p);
  void ServiceFollowing(drm::DRMParameters* p);

  ReceptionState& state_;
  ReceiverControl& control_;
  ReceptionProcessState& process_;
  mivo::Clock& clock_;
  drm::DrmChain& chain_;
  RunAudio& audio_;
  drm::DRMParameters* params_ = nullptr;  // the run's, from Begin

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_, cycle_done_cv_;
  // Under sleep_mutex_: cycles begun and ended by the thread, and an owner's call for one now.
  std::uint64_t cycles_begun_ = 0, cycles_done_ = 0;
  bool cycle_asked_ = false;

  // The owner's choices and the worker's notes.
  std::string logo_cache_path_;
  bool load_logo_cache_ = false;
  std::atomic<bool> ewf_enabled_{true}, gb_emergency_enabled_{true};
  std::atomic<bool> service_changed_{false};
  std::atomic<std::int32_t> retune_count_{0};
  std::atomic<std::int32_t> layer1_tracking_{-1};

  // The decoders: which stream serves which slot, the heard stream, the keys they started with
  // (written by the worker's retune as well: atomics).
  std::array<std::atomic<std::int32_t>, 4> stream_to_slot_{};
  std::atomic<std::int32_t> playing_stream_{-1};
  // The service slot whose audio playing_stream_ carries (supervisor thread): what is heard while
  // a data service is chosen.
  std::int32_t playing_slot_ = -1;
  std::array<std::atomic<std::uint64_t>, 4> audio_decoder_keys_{};
  std::array<std::uint64_t, 4> data_decoder_keys_{};
  // The heard decoder's played-frame count, when it last grew, and the stretch the listener
  // hears its audio (HeardAudioState): from audibleFromMs to audibleUntilMs.
  struct HeardFlow {
    const drm::Layer4AudioDecoder* decoder = nullptr;
    std::uint64_t played = 0;
    std::int64_t audioMs = 0;  // the decoder's PlayedAudioMs at that count
    std::int64_t lastMs = -1;
    std::int64_t audibleFromMs = -1, audibleUntilMs = -1;
    bool heard = false;  // the listener has heard this decoder's audio
  };
  HeardFlow heard_flow_;
  // When HeardAudioState changes next without new audio (clock ms: the sound starting or running
  // out), or -1: the thread publishes it then, not at the next cycle (up to 250 ms later).
  std::int64_t NextHeardEdgeMs() const;
  // Publishes HeardAudioState between cycles.
  void HeardStep();
  // The last swap state logged (heard slot, old and new stream): a swap that waits is said once.
  std::array<std::int32_t, 3> swap_noted_{-2, -2, -2};

  // Per run: the last text of every slot and its history (distinct, oldest first).
  std::array<std::string, 4> last_text_;
  std::array<std::vector<std::string>, 4> text_history_;
  std::int32_t device_generation_seen_ = 0;
  bool stream_map_fresh_ = false;  // this cycle's DRMParameters named an audio stream
  TxStopTracker tx_stop_;
  double tx_stop_frequency_ = -1.0;
  std::int32_t tx_stop_retunes_seen_ = 0;

  // Data services of this run (the supervisor thread's alone).
  std::int32_t journaline_object_id_ = 0;
  bool journaline_id_fixed_ = false;
  // The latest service-information document of each stream: a multiplex may carry several SPI
  // streams, each listing only its own services, and one stream's document must not make the
  // logos of another's services unreachable.
  std::array<drm::SpiServiceDirectory, 4> spi_directories_;
  drm::SpiProgrammeInfo spi_programme_info_;
  std::map<std::string, drm::StationLogo> spi_images_;  // by MOT ContentName
  std::int32_t spi_published_revision_ = 0;
  bool logo_cache_loaded_ = false;
  std::uint64_t slide_reports_ = 0;  // slide-show diagnostic passes
  // Writes the station-logo cache file off the cycle, whose deadline its flushes to disk
  // (milliseconds, tens of them on a busy disk) would eat; EndRun waits for it, so a run's logos
  // are on disk when the run ends.
  mivo::BackgroundFileWriter logo_cache_writer_{"SPI", "station-logo cache not written"};
};

}  // namespace mivo::pipeline
