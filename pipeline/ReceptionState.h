#pragma once
// What a reception publishes for the user interface: the live status block, the audio levels,
// the status text, the service list and the display snapshots. The reception's threads write it,
// the user interface reads it at any time. It also carries the two choices of the user interface
// the runs read: the listener's service (its one owner) and the display work wanted.
//
// Single values are atomics (relaxed order is enough: each is read on its own); every
// multi-field snapshot is a Guarded<T> with its own mutex, copied in and out whole and never
// locked together with another one.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RobustnessMode.h"
#include "drm/data/EmergencyBroadcastManager.h"
#include "drm/data/SpiProgrammeInfo.h"
#include "drm/data/StationLogo.h"
#include "pipeline/ListenerService.h"
#include "pipeline/dsp/DemodDiagnostics.h"

namespace mivo::pipeline {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  void Set(T v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(v);
  }
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Clear() { Set(T{}); }
  // Runs fn(T&) under the lock; fn must not take another snapshot's lock.
  template <class Fn>
  void Update(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// What the service list says of one service, derived from the FAC and SDC state.
struct ServiceInfo {
  std::string label;
  bool isAudio = false;
  std::string codec = "--";
  std::string dataApplications;
  double audioBitrateKbps = 0.0;
  double dataBitrateKbps = 0.0;
  std::uint32_t serviceId = 0;
  int audioStream = -1;
  int firstDataStream = -1;
  int facLanguage = 0;
  std::string languageText;
  std::string countryText;
  int programmeType = 0;
};

// One entry of the service list; -1 in a flag means unknown.
struct ServiceEntry {
  ServiceInfo info;
  bool valid = false;  // the slot is in use
  int hasText = -1;
  int hasJournaline = -1;
  int hasSlideshow = -1;
  int audioCa = 0;
  int dataCa = 0;
  int audioMode = -1;  // 0 mono, 1 parametric stereo, 2 stereo
  std::string textMessage;
};

struct IqSpectrumSnapshot {
  std::vector<float> smoothed;  // dB, 4096 bins, 0 Hz (the tuned frequency) at bin 2048
  int bins = 0;
  std::vector<float> raw;  // the average before smoothing
  bool valid = false;
  int sampleRate = 0;  // the width the bins cover
};

struct AudioSpectrumSnapshot {
  std::vector<float> levels;  // dB
  std::vector<float> frequencies;  // Hz
  int bins = 0;
  float level = 0.0f;
};

struct CcdfSnapshot {
  std::vector<float> x;  // dB above the mean power
  std::vector<float> y;  // probability of exceeding it
};

struct ConstellationSnapshot {
  std::vector<float> i, q;
};

struct DelayProfileSnapshot {
  std::vector<double> delays, levels;
};

struct ChannelResponseSnapshot {
  std::vector<double> power, phase;
  std::vector<std::int32_t> carriers;
};

struct CarrierMerSnapshot {
  std::vector<double> mer;
  std::vector<std::int32_t> carriers;
};

// Ten days of one value a second, seven series; the pages are mapped lazily (calloc), so an
// unused history costs no memory.
class SignalHistory {
 public:
  static constexpr int kSeries = 7;
  static constexpr std::size_t kLength = 864000;

  // Appends one sample of every series; startTicks is stored when the history was empty.
  void Append(const std::array<float, kSeries>& values, bool levelValid, std::int64_t nowTicks);
  void Clear();
  std::size_t Fill() const;
  std::size_t WriteIndex() const;
  std::int64_t StartTicks() const;
  bool LevelValid() const;
  // Value of a series at an absolute index (tests and the display).
  float At(int series, std::size_t index) const;

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  mutable std::mutex mutex_;
  std::array<std::unique_ptr<float[], Free>, kSeries> series_;
  std::size_t write_ = 0, fill_ = 0;
  std::int64_t startTicks_ = 0;
  bool levelValid_ = false;
};

// An analogue path holds its signal from this SNR up: below it the audio is mostly noise.
inline constexpr float kAmFmHeldSnrDb = 10.0f;

// What the AM path reports: whether it runs, and the demodulator's diagnostics of the latest
// block; zero and false while it does not run.
struct AmStatus {
  // The signal is held (what the page shows as the lock): the path runs, its carrier is locked and
  // the SNR reaches kAmFmHeldSnrDb; from one reading of the two.
  static bool Held(bool active, const dsp::AmDiagnostics& d) {
    return active && d.locked && d.snrDb >= kAmFmHeldSnrDb;
  }
  std::atomic<bool> active{false};
  Guarded<dsp::AmDiagnostics> diagnostics;
  void Clear() {
    active.store(false);
    diagnostics.Clear();
  }
};

// What the FM path reports: valid once it has demodulated a block, and the demodulator's
// diagnostics of the latest block; levels in dB re 75 kHz deviation. Every field is zero while it
// does not run, the levels too (the demodulator's own start is -120 dB).
struct FmStatus {
  static dsp::FmDiagnostics Idle() {
    dsp::FmDiagnostics d;
    d.pilotLevelDb = 0.0f;
    d.mpxLevelDb = 0.0f;
    return d;
  }
  // The signal is held (what the page shows as the lock): the path has demodulated and the SNR
  // reaches kAmFmHeldSnrDb; from one reading of the two.
  static bool Held(bool valid, const dsp::FmDiagnostics& d) { return valid && d.snrDb >= kAmFmHeldSnrDb; }
  std::atomic<bool> valid{false};
  Guarded<dsp::FmDiagnostics> diagnostics{Idle()};
  void Clear() {
    valid.store(false);
    diagnostics.Set(Idle());
  }
};

// One MOT slideshow image as broadcast.
struct SlideImage {
  std::vector<std::uint8_t> body;
  std::string mimeType;
  std::string contentName;
};

// The slide of the selected service; fresh until the page has taken it.
struct CurrentSlide {
  SlideImage image;
  bool fresh = false;
};

// One programme of the guide.
// The programmes of each service, by start, as the SPI schedules give them.
using ProgrammeGuide = std::map<std::uint32_t, std::vector<drm::SpiProgramme>>;

// The Journaline page of the selected service.
struct JournalineSnapshot {
  std::int32_t objectId = 0;
  std::string title;
  std::vector<std::string> itemTexts;
  std::vector<std::int32_t> itemLinks;
};

// The warning state: the EWF of the SDC and the emergency broadcasts of the data streams.
struct EmergencySnapshot {
  bool ewfActive = false;
  std::int32_t ewfShortId = -1;
  std::int32_t ewfServiceMask = 0;
  bool hasData = false;
  std::uint64_t stateRevision = 0;
  std::vector<drm::EmergencyAlertTexts> alerts;
  std::vector<std::string> indexLines;
  std::vector<std::string> recentCommands;
  drm::EmergencyControlState controlState;  // when a manager had one
};

// What the listener hears of the selected DRM service (ReceptionState::drmAudioState): nothing of
// it yet, its decoded audio, or silence or concealment after its audio had been heard (a fault
// in the signal while the lock may still hold).
inline constexpr std::int32_t kHeardAudioNone = 0, kHeardAudioPlaying = 1, kHeardAudioInterrupted = 2;

// The display snapshots a run makes only on demand (ReceptionState::displaysWanted).
enum DisplayWork : std::uint32_t {
  kDisplayIqSpectrum = 1u << 0,     // the IQ spectrum; in AM and FM the path's display spectrum
  kDisplayCcdf = 1u << 1,           // the CCDF of the IQ input
  kDisplayConstellation = 1u << 2,  // the MSC constellation and the channel readouts (delay
                                    // profile, channel response, carrier MER)
  kDisplayAudioSpectrum = 1u << 3,  // the spectrum of the audio that plays
};

// The DRM channel as the FAC and SDC give it: the robustness mode, the spectrum occupancy, the
// occupied bandwidth, the interleaver, the MSC and SDC constellations, the service counts and the
// MSC's protection levels.
struct ChannelFigures {
  std::atomic<RobustnessMode> robustnessMode{RobustnessMode::None};
  std::atomic<std::int32_t> spectrumOccupancy{0}, occupiedBandwidthHz{0};
  std::atomic<std::int32_t> interleaver{0}, mscMode{0}, sdcMode{0}, numAudioServices{0}, numDataServices{0};
  std::atomic<std::int32_t> protectionA{0}, protectionB{0};
  std::atomic<bool> protectedPartA{false};
};

// The run's frame counts: transmission frames and FAC blocks (counted while tracking), when the
// first FAC passed, tracking lost and regained, and the heard decoder's audio frames.
struct FrameCounts {
  std::atomic<std::int64_t> frameCount{0}, facGoodCount{0}, facFailedCount{0};
  // Input time (s, counted from the start of the run or the last retune) at the end of the
  // 100 ms block of input in which Layer 1 first passed a FAC block; -1 before that. Unlike
  // facGoodCount it does not wait for tracking.
  std::atomic<double> firstGoodFacSeconds{-1.0};
  std::atomic<std::int64_t> trackingLostCount{0}, trackingRecoveredCount{0};
  std::atomic<std::int64_t> decodedFrames{0}, goodFrames{0};
};

// What the run lost on its way, counted from its start, for the page's diagnostics: gaps in
// the sound card's output (callbacks that found the ring short or that the host flagged as an
// underflow), IQ input the worker threw away because it fell behind (blocks, and their length),
// and failures of the run's audio file (a write that failed, or a file that could not be made).
// The worker publishes them every pass and at the stop; they keep the last run's until the next.
// The silences the listener heard (SoundCard::Dropouts: the ring run dry, the decoder standing
// in for lost audio with silence), each once, and their length; the decoder's stand-ins still
// heard (a fade, a concealed frame) apart; inputDroppedSeconds holds every input sample lost,
// the worker's and Layer 1's.
struct LossFigures {
  std::atomic<std::uint64_t> audioUnderruns{0}, inputOverflows{0}, audioFileFailures{0}, audioDropouts{0};
  std::atomic<double> inputDroppedSeconds{0.0}, audioDropoutSeconds{0.0}, audioConcealedSeconds{0.0};
  // Input samples Layer 1 could not take (its staging full), over the run, published each second.
  std::atomic<std::uint64_t> layer1DroppedSamples{0};
};

// The status block and the snapshots.
struct ReceptionState {
  // Status words 0..5: 0 time sync good, 1 reception (1 FAC good with services, 3 otherwise),
  // 2 SDC (1 good, 2 not good), 3..5 reserved for the supervisor.
  std::array<std::atomic<std::int32_t>, 6> statusWords{};
  std::atomic<bool> timeSync{false}, freqSync{false}, facLock{false};
  // The front layer's SNR and MER as every reader on another thread takes them (the page, the
  // supervisor, the diagnostic line, mivo-rx): published together by the worker, 0 while the audio
  // cannot be decoded, cleared together. The front layer's own record is behind the DRM
  // parameters' lock, which the page's and the supervisor's threads do not take.
  std::atomic<double> snrDb{0.0}, merDb{0.0};
  std::atomic<double> facMerDb{0.0}, mscMerDb{0.0}, thirdStatistic{0.0};
  std::atomic<double> dopplerEstimate{0.0}, secondStatistic{0.0};
  std::atomic<double> level{-100.0};  // dBuV from the tuner while levelIsDbuv, else dBFS
  std::atomic<bool> levelIsDbuv{false};
  ChannelFigures channel;
  std::atomic<double> frequencyOffsetHz{0.0}, residualOffset{0.0};
  FrameCounts counts;
  std::atomic<double> deliveryRatePercent{0.0};
  std::atomic<std::int32_t> healthFlags{0};
  std::atomic<bool> signalPresent5s{false}, signalPresent60s{false};
  std::atomic<std::int64_t> progress{0};
  std::atomic<std::int32_t> frameStatusLevel{0}, audioQualityLevel{0}, dataQualityLevel{0};
  std::atomic<std::int32_t> txStopState{0};
  std::atomic<std::int64_t> txStopDeadlineMs{0};
  // kHeardAudio*: what the listener hears of the selected service, or with a data service chosen
  // of the audio service heard instead (audioHeardInstead).
  std::atomic<std::int32_t> drmAudioState{0};
  // A data service chosen: the slot of the audio service heard instead (the one chosen before,
  // playing on); -1 otherwise.
  std::atomic<std::int32_t> audioHeardInstead{-1};

  // (left, right) peak of service slots 0..3, then the update counter.
  std::array<std::atomic<float>, 8> levels{};
  std::atomic<std::int32_t> levelUpdates{0};
  std::atomic<std::uint64_t> amFmSampleCount{0};
  AmStatus am;
  FmStatus fm;

  // Whoever shows display snapshots raises their bits (DisplayWork) while it shows them: the
  // page the IQ spectrum while its spectrum view is open, a tool those its report names. What
  // no bit asks for the run leaves unmade: the display work costs a quarter of an FM path's CPU,
  // the audio spectrum an eighth of a decoder thread's, and the constellation a copy of 1024
  // cells in every Layer-1 step.
  std::atomic<std::uint32_t> displaysWanted{0};
  bool DisplayWanted(std::uint32_t work) const { return (displaysWanted.load(std::memory_order_relaxed) & work) != 0; }

  // The listener's service, held here alone for every run of the owner (ListenerService.h).
  ListenerService service;

  // What the run lost (LossFigures).
  LossFigures losses;

  Guarded<std::string> statusText;
  // Text messages of the service being heard, distinct, oldest first (at most 64).
  Guarded<std::vector<std::string>> textHistory;
  Guarded<std::vector<ServiceEntry>> services;
  Guarded<IqSpectrumSnapshot> iqSpectrum;
  Guarded<AudioSpectrumSnapshot> audioSpectrum;
  Guarded<CcdfSnapshot> ccdf;
  Guarded<ConstellationSnapshot> constellation;
  Guarded<DelayProfileSnapshot> delayProfile;
  Guarded<ChannelResponseSnapshot> channelResponse;
  Guarded<CarrierMerSnapshot> carrierMer;
  SignalHistory history;

  // Data services; they outlive a run (slides, logos and the guide stay until replaced).
  Guarded<std::map<std::uint32_t, SlideImage>> slides;  // by service id
  Guarded<CurrentSlide> currentSlide;
  Guarded<drm::StationLogoMap> stationLogos;
  Guarded<ProgrammeGuide> programmeGuide;
  std::atomic<std::int32_t> guideRevision{0};
  // SPI objects dropped: damaged or empty, or of a content type SPI does not use here.
  std::atomic<std::uint64_t> spiObjectsSkipped{0};
  Guarded<JournalineSnapshot> journaline;
  Guarded<EmergencySnapshot> emergency;

  void ClearLevels() {
    for (auto& l : levels) l.store(0.0f, std::memory_order_relaxed);
  }
  // The synchronisation flags and the values measured while synchronised (a retune or a lost
  // signal makes them meaningless at once).
  void ClearSyncValues() {
    timeSync.store(false);
    freqSync.store(false);
    facLock.store(false);
    snrDb.store(0.0);
    merDb.store(0.0);
    dopplerEstimate.store(0.0);
    secondStatistic.store(0.0);
    drmAudioState.store(0);
  }
};

}  // namespace mivo::pipeline
