#pragma once
// Channel and service state of one DRM receive chain: what one stage writes and another reads.
//
// The Layer-1 front layer writes its figures (`front`, `measurements`), the FAC and SDC application
// the channel and service parameters, the Layer-4 decoders their statuses; the decoders, the
// status publisher and the service supervisor read them and poll the changed flag. Each field has
// one writing stage, named in HACKING.md ("The DRM parameters"); a value one stage alone needs is
// that stage's own, and the listener's service is its owner's (ServiceChoice.h). The records and
// snapshots are in ParameterRecords.h.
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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/ThreadSafety.h"
#include "drm/service/ParameterRecords.h"
#include "drm/service/SdcInfoSink.h"
#include "drm/stream/DecodeState.h"

namespace drm::rx {
struct SuperframeLayout;
}

namespace drm {

class DRMParameters {
 public:
  using LayoutPtr = std::shared_ptr<const rx::SuperframeLayout>;
  // Fetches the cell layout of (mode, occupancy, sample rate); null when there is none.
  using LayoutSource = std::function<LayoutPtr(RobustnessMode mode, int occupancy, int sampleRate)>;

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
  MultiplexLengths Multiplex() const;

  // --- time (steady-clock ms); tests replace the clock ---
  void SetClock(mivo::Clock& clock);
  std::int64_t NowMs() const;

  // --- channel parameters (lock themselves) ---
  RobustnessMode GetRobustnessMode();
  std::int32_t GetSpectrumOccupancy();
  std::int32_t GetSampleRate();
  void SetRobustnessMode(RobustnessMode mode);
  void SetSpectrumOccupancy(std::int32_t occupancy);
  void SetSampleRate(std::int32_t hz);
  void SetMscMode(std::int32_t code);
  void SetSdcMode(std::int32_t sdc16Qam, std::int32_t modeESdcBit);
  void SetInterleaver(bool shortInterleaving);
  LayoutPtr GetCellLayout();
  // Replaces where layouts come from (default: the process-wide layout cache). Test seam.
  void SetLayoutSource(LayoutSource source);
  void UpdateCellLayout() MIVO_REQUIRES(mutex_);

  // --- services ---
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

  // --- alternative-frequency information (own mutex) ---
  // Where the FAC and SDC application put the AF signalling: the data path's SDC information
  // store, attached by the chain's owner before the chain's threads start. Without one the
  // signalling is dropped.
  void AttachInfoSink(std::shared_ptr<SdcInfoSink> sink);
  SdcInfoSink& InfoSink();

  // ===== fields; guarded by the mutex unless marked atomic =====

  // What the front layer measured and reported (the front layer writes it; the tuner's level
  // callback writes the signal level with TryLock, so a stream thread never waits on the decoder).
  // Readers copy it whole (FrontLayer).
  FrontLayerSnapshot front MIVO_GUARDED_BY(mutex_);
  // The front layer's measurements for the RSI recorder and the decoder tool's report.
  ChannelMeasurements measurements MIVO_GUARDED_BY(mutex_);

  // FAC frame bookkeeping
  std::int32_t framePosition MIVO_GUARDED_BY(mutex_) = 0;
  std::int32_t toggleFlag MIVO_GUARDED_BY(mutex_) = -1;
  std::int32_t reconfigurationIndex MIVO_GUARDED_BY(mutex_) = 0;
  std::atomic<std::int64_t> reconfigurationAnnouncedMs{-1};  // atomic: IsRecent reads it lock-free
  std::atomic<std::int64_t> reconfigurationTimeMs{0};        // atomic: read by other threads
  std::atomic<std::int32_t> transmissionStopCount{0};        // atomic
  // Where the MDI frames written come from in the input: the input time (s, on the input's clock)
  // of logical frame count 0, so that frame n came from n frame lengths after it. Moves when
  // frames were lost over a stretch that was not a whole number of frames long (dropped samples,
  // a burst put in), which the lost frames filled in behind do not show. NaN: not known (no
  // input position, an MDI input). Atomic: the audio decoders read it.
  std::atomic<double> frameInputOffsetS{std::numeric_limits<double>::quiet_NaN()};
  std::int64_t transmissionStopMs MIVO_GUARDED_BY(mutex_) = -1;
  std::array<std::int64_t, 4> facReceptionMs MIVO_GUARDED_BY(mutex_){-1, -1, -1, -1};

  std::array<ServiceSlot, kNumServiceSlots> services MIVO_GUARDED_BY(mutex_){};
  std::atomic<std::int32_t> numAudioServices{0};  // atomic: the service supervisor reads them lock-free
  std::atomic<std::int32_t> numDataServices{0};
  bool acceptFailedFac MIVO_GUARDED_BY(mutex_) = false;

  // The RSI profile's requests (the MDI control writes them)
  RsiStatsRequests rsiRequests MIVO_GUARDED_BY(mutex_);

  // Decoding status
  DecodeStatus facStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus sdcStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus audioStatus MIVO_GUARDED_BY(mutex_);
  DecodeStatus audioStatus2 MIVO_GUARDED_BY(mutex_);
  std::array<DecodeStatus, kNumServiceSlots> serviceStatus MIVO_GUARDED_BY(mutex_){};

  // Audio frame statuses of the latest superframe
  std::vector<std::uint8_t> pendingAudioFrameStatus MIVO_GUARDED_BY(mutex_);

  // Current multiplex description
  MultiplexLengths multiplex MIVO_GUARDED_BY(mutex_);

  NextConfiguration next MIVO_GUARDED_BY(mutex_);

  // FAC service bookkeeping
  std::uint32_t facApplyCount MIVO_GUARDED_BY(mutex_) = 0;
  std::array<std::uint32_t, kNumServiceSlots> slotLastAnnounced MIVO_GUARDED_BY(mutex_){};

  std::int32_t afsIndex MIVO_GUARDED_BY(mutex_) = -1;
  std::int32_t facIdentity MIVO_GUARDED_BY(mutex_) = -1;

  std::uint64_t audioSightings MIVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t dataSightings MIVO_GUARDED_BY(mutex_) = 0;

  // Channel parameters (use the setters: they keep the occupancy and layout consistent)
  RobustnessMode robustnessMode MIVO_GUARDED_BY(mutex_) = RobustnessMode::None;
  ChannelConfiguration channel MIVO_GUARDED_BY(mutex_);

  std::vector<AnnouncementEntry> announcements MIVO_GUARDED_BY(mutex_);           // published list
  std::vector<AnnouncementEntry> announcementsCollecting MIVO_GUARDED_BY(mutex_);  // of the SDC block in progress

  // Emergency-warning override: atomic, written by the EWF monitor, read lock-free.
  std::atomic<std::int32_t> ewfForcedShortId{-1};
  std::atomic<std::uint8_t> ewfActive{0};
  std::atomic<std::uint16_t> ewfShortIdMask{0};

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
