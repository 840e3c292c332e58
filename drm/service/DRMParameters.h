#pragma once
// Channel and service state of one DRM receive chain.
//
// Every layer of the chain reads and writes this record: the Layer-1 front layer copies its
// measurements in, the FAC and SDC application write channel and service parameters, the Layer-4
// decoders read audio and data parameters, the service supervisor polls the changed flag.
//
// Locking: one recursive mutex (ParamsLock, Lock/Unlock) guards every public field that is not
// atomic, and every such field says so with MIVO_GUARDED_BY, so clang's thread-safety analysis
// checks each access in the product and the tests alike. Readers that want a consistent picture
// take a snapshot (FrontLayer, Channel, Services): a copy under a short hold of the lock. Functions
// that expect the lock held say so with MIVO_REQUIRES. Composite updates (ApplyFac, ApplySdc) hold
// it for a whole block and call the locking setters, hence recursive. Keep critical sections to
// copies. The attached SDC information sink has a mutex of its own and is never called while this
// mutex is held, except its Reset from ApplyFac and its SetClock (parameters first, sink second).
#include <array>
#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/ThreadSafety.h"
#include "drm/service/SdcInfoSink.h"
#include "drm/stream/DecodeState.h"

namespace drm::rx {
struct SuperframeLayout;
}

namespace drm {

// A service id is 24 bits wide, so this value marks a slot without a service.
inline constexpr std::uint32_t kEmptyServiceId = 0x2000000;
inline constexpr int kNumServiceSlots = 4;
inline constexpr int kNumStreams = 4;

// Robustness modes are indexed 0..4 for A..E.
inline constexpr std::uint8_t kModeA = 0;
inline constexpr std::uint8_t kModeC = 2;
inline constexpr std::uint8_t kModeD = 3;
inline constexpr std::uint8_t kModeE = 4;

// Audio parameters of one service (SDC entity 9).
struct StreamSlot {
  std::int32_t streamId = 5;        // MSC stream 0..3; 5: no audio parameters
  std::int32_t audioCoding = 4;     // 0 AAC, 3 xHE-AAC, 1/2 reserved codes; 4: none
  std::int32_t sbr = 0;             // kept only for AAC
  std::int32_t audioMode = 0;       // the SDC's 2-bit audio mode
  std::int32_t sampleRateCode = 4;  // 0..7: 9.6, 12, 16, 19.2, 24, 32, 38.4, 48 kHz
  std::uint8_t textFlag = 0;
  std::uint8_t enhancementFlag = 0;
  std::int32_t mpegSurroundMode = 0;
  std::vector<std::uint8_t> codecConfig;  // xHE-AAC configuration bytes of entity 9
  std::string textMessage;                // latest text message, owned by the audio decoder
  std::uint64_t sightingStamp = 0;        // audio sighting counter when last set

  // The fields that describe the audio stream (not the text message or the stamp).
  bool SameParameters(const StreamSlot& o) const {
    return streamId == o.streamId && audioCoding == o.audioCoding && sbr == o.sbr &&
           audioMode == o.audioMode && sampleRateCode == o.sampleRateCode &&
           textFlag == o.textFlag && enhancementFlag == o.enhancementFlag &&
           mpegSurroundMode == o.mpegSurroundMode && codecConfig == o.codecConfig;
  }
};

// One data component of a service (SDC entity 5).
struct DataComponent {
  std::uint64_t sightingStamp = 0;
  std::int32_t streamId = 5;
  std::int32_t packetId = 0;
  std::int32_t packetLength = 0;  // bytes
  std::int32_t userApplicationType = 0;
  std::int32_t applicationWord = 0;
  std::int32_t packetMode = 1;    // 0 synchronous stream, 1 packet mode
  std::int32_t dataUnitFlag = 0;
  std::int32_t domain = 0;        // 0 DRM, 1 DAB, 2 other

  bool SameContent(const DataComponent& o) const {
    return packetLength == o.packetLength && userApplicationType == o.userApplicationType &&
           applicationWord == o.applicationWord && packetMode == o.packetMode &&
           dataUnitFlag == o.dataUnitFlag && domain == o.domain;
  }
};

// Keyed by (stream id, packet id).
using DataComponentMap = std::map<std::pair<std::int32_t, std::int32_t>, DataComponent>;

// One service, indexed by its FAC/SDC short id.
struct ServiceSlot {
  std::uint32_t serviceId = kEmptyServiceId;
  std::int32_t audioNotScrambled = 1;
  std::int32_t dataNotScrambled = 1;
  std::int32_t language = 0;           // FAC 4-bit language code
  std::int32_t isDataService = 0;      // FAC audio/data flag
  std::int32_t serviceDescriptor = 0;  // programme type (audio) or application id (data)
  std::string countryCode;             // SDC entity 12, valid UTF-8
  std::string languageCode;            // SDC entity 12, valid UTF-8
  std::string label;                   // SDC entity 1, valid UTF-8
  StreamSlot audio;
  DataComponentMap dataComponents;

  bool HasService() const { return serviceId != kEmptyServiceId; }
};

// Configuration the SDC announced for the next reconfiguration.
struct NextConfiguration {
  bool multiplexValid = false;
  std::int64_t multiplexTimeMs = 0;
  std::int32_t protectionA = 0;
  std::int32_t protectionB = 0;
  std::int32_t protectionHier = 0;
  bool hierarchical = false;
  std::array<std::int32_t, kNumStreams> lengthA{};
  std::array<std::int32_t, kNumStreams> lengthB{};
  std::array<bool, kNumServiceSlots> audioStaged{};
  std::array<StreamSlot, kNumServiceSlots> audio{};
  std::array<bool, kNumServiceSlots> dataStaged{};
  std::array<DataComponent, kNumServiceSlots> data{};
  bool channelValid = false;
  std::optional<std::uint8_t> robustnessMode;
  std::int32_t spectrumOccupancy = 3;
  bool shortInterleaving = false;
  std::int32_t mscMode = 1;
  std::int32_t sdcMode = 0;  // 1 when the SDC's SDC-mode flag is 0
  std::int32_t servicesCode = 0;

  // The channel parameters back to none announced (the multiplex and services stay).
  void ClearChannel() {
    channelValid = false;
    robustnessMode.reset();
    spectrumOccupancy = 3;
    shortInterleaving = false;
    mscMode = 1;
    sdcMode = 0;
    servicesCode = 0;
  }
};

// SDC entity 6 entry as published to the emergency-warning monitor.
struct AnnouncementEntry {
  std::uint8_t shortIdFlags = 0;  // 4 bits
  std::uint8_t otherService = 0;  // the Same Multiplex/Other Service flag
  std::uint8_t id = 0;            // short id (same multiplex) or announcement id (other service)
  std::uint16_t supportFlags = 0;    // 10 bits; bit 3 Warning/Alarm
  std::uint16_t switchingFlags = 0;  // 10 bits; bit 3 Warning/Alarm
  std::uint8_t versionFlag = 0;

  bool operator==(const AnnouncementEntry&) const = default;
};

// How the last unit decoded, with unit counts.
struct DecodeStatus {
  DecodeState status = DecodeState::kNone;
  std::int32_t count = 0;
  std::int32_t goodCount = 0;
};

// What the front layer last measured and reported, as one value: a reader gets every figure from the
// same update.
struct FrontLayerSnapshot {
  double freqOffsetAcq = 0.0;  // fraction of the sample rate
  double freqOffsetTrk = 0.0;
  std::int32_t timingTracking = 0;
  double sampleRateOffset = 0.0;
  double snr = 0.0;
  double mer = 0.0;
  double merL1 = 0.0;
  double weightedMerMsc = 0.0;
  double weightedMerFac = 0.0;
  double weightedMerSdc = 0.0;
  double averagedMer = 0.0;
  double averagedWeightedMerMsc = 0.0;
  bool averagesValid = false;
  double dopplerEstimateHz = 0.0;
  double dopplerSpreadHz = 0.0;
  double signalLevelDbuv = 0.0;
  bool signalLevelValid = false;
  DecodeStatus frameSyncStatus;
  DecodeStatus trackingStatus;

  // The MER the page shows: the MSC's channel-weighted MER, smoothed once measured. On a flat
  // channel it equals the plain MER; on a fading one the plain MER follows the few cells in a
  // fade (the ones the decoder weights least) and dips by 5 to 15 dB from frame to frame (the
  // Kuwait recording), while the weighted one measures the noise the decoder works against.
  double DisplayMer() const { return averagesValid ? averagedWeightedMerMsc : weightedMerMsc; }
};

// The channel and multiplex as the FAC and SDC last configured them, as one value.
struct ChannelSnapshot {
  std::optional<std::uint8_t> robustnessMode;
  std::int32_t spectrumOccupancy = 3;
  std::int32_t sampleRate = 48000;
  std::shared_ptr<const rx::SuperframeLayout> cellLayout;
  bool shortInterleaving = false;
  std::int32_t mscMode = 2;
  std::int32_t sdc16Qam = 0;
  std::int32_t protectionA = 0;
  std::int32_t protectionB = 0;
  std::int32_t protectionHier = 0;
  std::array<std::int32_t, kNumStreams> lengthA{};
  std::array<std::int32_t, kNumStreams> lengthB{};
  DecodeStatus facStatus;
  DecodeStatus sdcStatus;
  std::array<std::uint32_t, kNumServiceSlots> serviceIds{};  // kEmptyServiceId: no service

  bool AnyService() const {
    for (const std::uint32_t id : serviceIds)
      if (id != kEmptyServiceId) return true;
    return false;
  }
};

// Optional occupancy correction for a robustness mode: modes C and D only know occupancies 3 and 5,
// mode E only 0.
std::int32_t FitOccupancyToMode(std::optional<std::uint8_t> mode, std::int32_t occupancy);

class DRMParameters {
 public:
  using LayoutPtr = std::shared_ptr<const rx::SuperframeLayout>;
  // Fetches the cell layout of (mode, occupancy, sample rate); null when there is none.
  using LayoutSource = std::function<LayoutPtr(int mode, int occupancy, int sampleRate)>;

  DRMParameters();
  ~DRMParameters();
  DRMParameters(const DRMParameters&) = delete;
  DRMParameters& operator=(const DRMParameters&) = delete;

  // The parameters' recursive mutex as a capability the thread-safety analysis knows; still a
  // std::recursive_mutex for std::lock_guard and std::unique_lock.
  class MIVO_CAPABILITY("mutex") RecursiveMutex : public std::recursive_mutex {
   public:
    void lock() MIVO_ACQUIRE() { std::recursive_mutex::lock(); }
    void unlock() MIVO_RELEASE() { std::recursive_mutex::unlock(); }
    bool try_lock() MIVO_TRY_ACQUIRE(true) { return std::recursive_mutex::try_lock(); }
  };

  // --- locking ---
  void Lock() MIVO_ACQUIRE(mutex_) { mutex_.lock(); }
  void Unlock() MIVO_RELEASE(mutex_) { mutex_.unlock(); }
  bool TryLock() MIVO_TRY_ACQUIRE(true, mutex_) { return mutex_.try_lock(); }
  RecursiveMutex& Mutex() const MIVO_RETURN_CAPABILITY(mutex_) { return mutex_; }

  // --- snapshots: copies taken under a short hold of the lock ---
  FrontLayerSnapshot FrontLayer() const;
  ChannelSnapshot Channel() const;
  std::array<ServiceSlot, kNumServiceSlots> Services() const;

  // --- time (steady-clock ms); tests replace the clock ---
  void SetClock(mivo::Clock& clock);
  std::int64_t NowMs() const;

  // --- channel parameters (lock themselves) ---
  std::optional<std::uint8_t> GetRobustnessMode();
  std::int32_t GetSpectrumOccupancy();
  std::int32_t GetSampleRate();
  double GetMER();
  double GetSNR();
  double GetDisplayMER();
  std::uint8_t GetAcquisitionState();
  void SetAcquisitionState(std::uint8_t state);
  void SetRobustnessMode(std::optional<std::uint8_t> mode);
  void SetSpectrumOccupancy(std::int32_t occupancy);
  void SetSampleRate(std::int32_t hz);
  void SetSNR(double db);
  void SetMER(double db);
  void SetMscMode(std::int32_t code);
  void SetSdcMode(std::int32_t sdc16Qam, std::int32_t modeESdcBit);
  void SetInterleaver(bool shortInterleaving);
  LayoutPtr GetCellLayout();
  // Replaces where layouts come from (default: the process-wide layout cache). Test seam.
  void SetLayoutSource(LayoutSource source);
  void UpdateCellLayout() MIVO_REQUIRES(mutex_);

  // --- services ---
  std::int32_t GetSelectedService() const { return selectedService.load(); }
  bool SetSelectedService(std::int32_t index);
  void SetServiceCounts(std::int32_t audio, std::int32_t data);
  void SetServiceIsData(std::int32_t slot, std::int32_t value);
  void ReplaceServiceSlot(std::uint32_t slot, std::uint32_t serviceId);
  void SetAudioParameters(std::int32_t slot, const StreamSlot& params);
  void ExpireGhostSlots(std::uint32_t limit);
  void ExpireStaleComponents();
  void CommitSdcReconfiguration();

  // --- reconfiguration ---
  // True when a reconfiguration was announced at most `windowMs` ago. Lock-free.
  bool IsRecent(std::int64_t windowMs) const;

  // --- change notification ---
  void NotifyChanged();
  bool TakeChanged() { return changed_.exchange(false); }

  // --- emergency warning ---
  std::vector<AnnouncementEntry> GetAnnouncementEntries();
  void SetEwfActive(bool active);

  // --- alternative-frequency information (own mutex) ---
  // Where the FAC and SDC application put the AF signalling: the data path's SDC information
  // store, attached by the chain's owner before the chain's threads start. Without one the
  // signalling is dropped.
  void AttachInfoSink(std::shared_ptr<SdcInfoSink> sink);
  SdcInfoSink& InfoSink();

  // ===== fields; guarded by the mutex unless marked atomic =====
  double freqOffsetAcq MIVO_GUARDED_BY(mutex_) = 0.0;  // fraction of the sample rate
  double freqOffsetTrk MIVO_GUARDED_BY(mutex_) = 0.0;

  // FAC frame bookkeeping
  std::int32_t framePosition MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t toggleFlag MIVO_GUARDED_BY(mutex_) = -1;
  std::int32_t reconfigurationIndex MIVO_GUARDED_BY(mutex_) = 0;
  std::atomic<std::int64_t> reconfigurationAnnouncedMs{-1};  // atomic: IsRecent reads it lock-free
  std::atomic<std::int64_t> reconfigurationTimeMs{0};        // atomic: read by other threads
  std::atomic<std::int32_t> transmissionStopCount{0};        // atomic
  std::int64_t transmissionStopMs MIVO_GUARDED_BY(mutex_) = -1;
  std::array<std::int64_t, 4> facReceptionMs MIVO_GUARDED_BY(mutex_){-1, -1, -1, -1};

  std::array<ServiceSlot, kNumServiceSlots> services MIVO_GUARDED_BY(mutex_){};
  std::atomic<std::int32_t> numAudioServices{0};  // atomic: SetSelectedService reads lock-free
  std::atomic<std::int32_t> numDataServices{0};
  bool acceptFailedFac MIVO_GUARDED_BY(mutex_) = false;

  // Layer-1 measurements
  std::int32_t timingTracking MIVO_GUARDED_BY(mutex_) = 0;
  double sampleRateOffset MIVO_GUARDED_BY(mutex_) = 0.0;
  double previousSampleRateOffset MIVO_GUARDED_BY(mutex_) = 0.0;
  std::vector<double> powerDelayProfile MIVO_GUARDED_BY(mutex_);
  double pdpFirstDelayMs MIVO_GUARDED_BY(mutex_) = 0.0;
  double pdpLastDelayMs MIVO_GUARDED_BY(mutex_) = 0.0;
  std::vector<double> powerSpectralDensity MIVO_GUARDED_BY(mutex_);
  std::vector<double> delayWindowPercent MIVO_GUARDED_BY(mutex_){90.0, 95.0, 99.0};
  std::vector<double> delayWindowValues MIVO_GUARDED_BY(mutex_);
  double dopplerEstimateHz MIVO_GUARDED_BY(mutex_) = 0.0;
  std::vector<std::complex<double>> gainPilotGrid MIVO_GUARDED_BY(mutex_);  // RSCI only
  std::int32_t gainPilotRows MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t gainPilotCols MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t mscMode MIVO_GUARDED_BY(mutex_) = 2;
  std::int32_t sdc16Qam MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t modeESdcBit MIVO_GUARDED_BY(mutex_) = 0;
  bool shortInterleaving MIVO_GUARDED_BY(mutex_) = false;
  double peakErrorToSignalDb MIVO_GUARDED_BY(mutex_) = 0.0;
  double peakErrorToMeanDb MIVO_GUARDED_BY(mutex_) = 0.0;
  double peakErrorFrequencyHz MIVO_GUARDED_BY(mutex_) = 0.0;
  double interferencePeak1 MIVO_GUARDED_BY(mutex_) = 0.0;
  double interferencePeak2 MIVO_GUARDED_BY(mutex_) = 0.0;
  double dopplerSpreadHz MIVO_GUARDED_BY(mutex_) = 0.0;
  // Mode E's channel estimator's reading of the largest Doppler frequency and the rms delay spread
  // (0: none; for the decoder tool's report, not the page).
  double dopplerMaxHz MIVO_GUARDED_BY(mutex_) = 0.0;
  double delaySpreadUs MIVO_GUARDED_BY(mutex_) = 0.0;
  double shortestDelayWindowMs MIVO_GUARDED_BY(mutex_) = 0.0;
  double longestDelayWindowMs MIVO_GUARDED_BY(mutex_) = 0.0;
  double merL1 MIVO_GUARDED_BY(mutex_) = 0.0;
  double weightedMerMsc MIVO_GUARDED_BY(mutex_) = 0.0;
  double weightedMerFac MIVO_GUARDED_BY(mutex_) = 0.0;
  double weightedMerSdc MIVO_GUARDED_BY(mutex_) = 0.0;
  double averagedMer MIVO_GUARDED_BY(mutex_) = 0.0;
  bool averagesValid MIVO_GUARDED_BY(mutex_) = false;
  double averagedWeightedMerMsc MIVO_GUARDED_BY(mutex_) = 0.0;
  bool delayStatsEnabled MIVO_GUARDED_BY(mutex_) = false;
  bool dopplerStatsEnabled MIVO_GUARDED_BY(mutex_) = false;
  bool extendedStatsEnabled MIVO_GUARDED_BY(mutex_) = false;

  // Decoding status
  DecodeStatus frameSyncStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus trackingStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus facStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus sdcStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus audioStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus audioStatus2 MIVO_GUARDED_BY(mutex_);
  std::array<DecodeStatus, kNumStreams> streamStatus MIVO_GUARDED_BY(mutex_){};
  std::array<DecodeStatus, kNumServiceSlots> serviceStatus MIVO_GUARDED_BY(mutex_){};

  std::string receiverName MIVO_GUARDED_BY(mutex_) = "HXR-400";
  std::int32_t tunedFrequencyKhz MIVO_GUARDED_BY(mutex_) = 0;

  // The front end's signal level: its owner's level callback writes it with TryLock (a stream
  // thread never waits on the decoder). The tuner's GPS fix is not kept here: the RSI recorder
  // reads it from its TunerGpsSource.
  double signalLevelDbuv MIVO_GUARDED_BY(mutex_) = 0.0;
  bool signalLevelValid MIVO_GUARDED_BY(mutex_) = false;

  // Audio frame statuses of the latest superframe
  std::vector<std::uint8_t> pendingAudioFrameStatus MIVO_GUARDED_BY(mutex_);
  std::vector<std::uint8_t> audioFrameStatus MIVO_GUARDED_BY(mutex_);

  // Current multiplex description
  std::int32_t protectionA MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t protectionB MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t protectionHier MIVO_GUARDED_BY(mutex_) = 0;
  std::array<std::int32_t, kNumStreams> lengthA MIVO_GUARDED_BY(mutex_){};
  std::array<std::int32_t, kNumStreams> lengthB MIVO_GUARDED_BY(mutex_){};

  NextConfiguration next MIVO_GUARDED_BY(mutex_);

  // FAC service bookkeeping
  std::uint32_t facApplyCount MIVO_GUARDED_BY(mutex_) = 0;
  std::array<std::uint32_t, kNumServiceSlots> slotLastAnnounced MIVO_GUARDED_BY(mutex_){};

  // SDC time and date
  std::int32_t year MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t month MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t day MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t hour MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t minute MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t localOffsetNegative MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t localOffsetHalfHours MIVO_GUARDED_BY(mutex_) = 0;
  bool localOffsetValid MIVO_GUARDED_BY(mutex_) = false;
  std::int32_t mjd MIVO_GUARDED_BY(mutex_) = 0;
  bool dateValid MIVO_GUARDED_BY(mutex_) = false;

  std::int32_t afsIndex MIVO_GUARDED_BY(mutex_) = -1;
  std::int32_t facIdentity MIVO_GUARDED_BY(mutex_) = -1;

  std::uint64_t audioSightings MIVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t dataSightings MIVO_GUARDED_BY(mutex_) = 0;

  // Channel parameters (use the setters: they keep the occupancy and layout consistent)
  std::optional<std::uint8_t> robustnessMode MIVO_GUARDED_BY(mutex_);
  std::int32_t spectrumOccupancy MIVO_GUARDED_BY(mutex_) = 3;
  std::int32_t sampleRate MIVO_GUARDED_BY(mutex_) = 48000;
  LayoutPtr cellLayout MIVO_GUARDED_BY(mutex_);
  std::uint8_t acquisitionState MIVO_GUARDED_BY(mutex_) = 0;

  double snr MIVO_GUARDED_BY(mutex_) = 0.0;
  double mer MIVO_GUARDED_BY(mutex_) = 0.0;

  std::atomic<std::int32_t> selectedService{0};  // atomic

  std::vector<AnnouncementEntry> announcements MIVO_GUARDED_BY(mutex_);           // published list
  std::vector<AnnouncementEntry> announcementsCollecting MIVO_GUARDED_BY(mutex_);  // of the SDC block in progress

  // Emergency-warning override: atomic, written by the EWF monitor, read lock-free.
  std::atomic<std::int32_t> ewfForcedShortId{-1};
  std::atomic<std::uint8_t> ewfActive{0};
  std::atomic<std::uint16_t> ewfShortIdMask{0};
  std::atomic<std::int64_t> ewfActiveTimeMs{0};

 private:
  static void ResetSlotContent(ServiceSlot& s);

  mutable RecursiveMutex mutex_;
  std::atomic<mivo::Clock*> clock_;
  LayoutSource layoutSource_ MIVO_GUARDED_BY(mutex_);
  std::shared_ptr<SdcInfoSink> infoSink_ MIVO_GUARDED_BY(mutex_);
  std::mutex notifyMutex_;
  std::condition_variable notifyCv_;
  std::atomic<bool> changed_{false};
};

// Holds the parameters' lock for a scope, visibly to the thread-safety analysis.
class MIVO_SCOPED_CAPABILITY ParamsLock {
 public:
  explicit ParamsLock(const DRMParameters& p) MIVO_ACQUIRE(p.Mutex()) : mutex_(p.Mutex()) { mutex_.lock(); }
  explicit ParamsLock(const DRMParameters* p) MIVO_ACQUIRE(p->Mutex()) : mutex_(p->Mutex()) { mutex_.lock(); }
  ~ParamsLock() MIVO_RELEASE() {
    if (held_) mutex_.unlock();
  }
  ParamsLock(const ParamsLock&) = delete;
  ParamsLock& operator=(const ParamsLock&) = delete;

  // Releases the lock before the end of the scope; the analysis sees the fields unguarded after it.
  void Unlock() MIVO_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  DRMParameters::RecursiveMutex& mutex_;
  bool held_ = true;
};

}  // namespace drm
