#pragma once
// The front layer's state, shared by its two sources: Layer1IQToMDI.cpp does the work,
// Layer1IQToMDIReadouts.cpp reads the measurements the displays show. Not for use outside
// drm/front.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/front/MdiFrameAssembly.h"
#include "drm/front/SampleRateConverter.h"
#include "drm/mdi/CStreamOutput.h"
#include "drm/mdi/RsiRecorder.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/RsciSpectrum.h"
#include "drm/service/DRMParameters.h"

namespace drm {

namespace layer1_iq {
// An empty request slot (no occupancy hint, no retune waiting).
inline constexpr std::int32_t kEmptyHint = static_cast<std::int32_t>(0x80000000u);
// Input samples handed to the engines at a time.
inline constexpr std::size_t kChunk = 4096;
}  // namespace layer1_iq

class Layer1IQToMDI::Impl {
 public:
  Impl(Layer1IQToMDI* layer, DRMParameters* params, std::int32_t rate, ThreadSafeStream* out, mivo::Clock& clock)
      : layer_(layer),
        params_(params),
        inputRate_(rate),
        clock_(clock),
        outputStream_(out),
        assembly_(*params, MdiFrameWriter(), clock) {
    scratch_.reserve(2 * layer1_iq::kChunk);
  }

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }
  std::int64_t NowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  }

  // ---- lifecycle ----
  LayerStatus Initialize();
  LayerStatus Process();
  void Stop();
  void RebuildReceiver(std::int64_t t);
  void RebuildWithReason(std::int64_t t, const char* reason);
  void ApplyCorrectionModes();
  void ApplyPendingConfig(std::int64_t t);
  void DrainStaging(std::int64_t t);
  void FeedReceiver(const std::complex<double>* s, std::size_t n);
  void ReplayRecent(std::size_t count);
  void PushChunk();
  void AccumulateCounters();
  void AttachRsi(std::shared_ptr<RsiRecorder> recorder);
  void StoreSpectrum(rx::RsciSpectrum& spectrum);
  MdiFrameWriter FrameWriter();
  void SyncParameters(const rx::Layer1Status& st);
  void ReportSlipEvents(const rx::Layer1Status& st);
  void RefreshStatusCache();
  int EmitMdiFrame(const rx::Layer1Status& st);
  std::int32_t WriteIq(const double* p, std::int32_t c);

  Layer1IQToMDI* layer_;
  DRMParameters* params_;
  std::int32_t inputRate_;
  mivo::Clock& clock_;

  // Settings.
  std::string fileName_;
  ThreadSafeStream* outputStream_;
  rx::RobustnessMode forcedMode_ = rx::RobustnessMode::None;
  std::int32_t occupancyHint_ = -1;
  std::int32_t mlcCap_ = 4;
  bool slipRealign_ = true;
  bool announcedSwitch_ = true;
  bool gainNorm_ = true;
  std::function<void()> trackingCallback_;
  Layer1EngineFactory factory_ = MakeLayer1Engine;

  rx::Layer1Config config_;

  std::unique_ptr<Layer1ReceiverHost> host_;
  std::unique_ptr<SampleRateConverter> decimator_, modeEConverter_;
  std::unique_ptr<Layer1Engine> engine_;
  std::unique_ptr<CStreamOutput> writer_;
  std::shared_ptr<RsiRecorder> rsi_;
  std::unique_ptr<rx::RsciSpectrum> spectrum_;  // fed while a recorder is attached
  rx::RsciSpectrumResult spectrumResult_;
  bool rsiPending_ = false;  // under the staging mutex, with pendingRsi_
  std::shared_ptr<RsiRecorder> pendingRsi_;
  std::string rsiError_;  // set by the frame writer when the recorder failed

  IqCorrector corrector_;
  // The input the timing-jump detector saw in its newest evaluation (a ring, written at
  // recentPos_): a jump it confirms restarts the search a whole evaluation after the jump shows,
  // and the search takes that evaluation's input again, all of it at the new timing, instead of
  // missing a frame start that lay in it.
  std::vector<std::complex<double>> recent_;
  std::size_t recentPos_ = 0;
  std::string levelHooks_;

  // Staging: the input the readers hand on, waiting for room in the engine (under its mutex unless
  // atomic).
  struct Staging {
    mutable std::mutex mutex;
    std::vector<std::complex<double>> samples, spare;
    std::int64_t gapPos = -1;
    std::int64_t lastWriteNs = 0;
    bool haveLastWrite = false;
    std::atomic<bool> gapResync{true};
    std::atomic<std::int64_t> count{0};
    std::int32_t fullDrops = 0, partialWrites = 0;
  };
  Staging staging_;
  // What the staging holds at most: the engine's own input holds a twelfth of a second at
  // 3.2 MS/s, less than the tenth of a second the readers hand on at a time, so the staging keeps
  // a quarter second (at least the engine's capacity) and hands it on as the engine frees room.
  const std::int64_t stagingCapacity_ = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(inputRate_) / 4, Layer1IQToMDI::kEngineInputCapacity, Layer1IQToMDI::kMaxInputRate / 4);

  // Request slots: what other threads ask of the layer, taken by its next Process.
  struct Requests {
    std::atomic<bool> streamResync{false}, resync{false};
    std::atomic<std::int32_t> occupancy{layer1_iq::kEmptyHint}, retune{layer1_iq::kEmptyHint};
    std::atomic<std::int32_t> dc{-1}, iq{-1};
    std::atomic<std::int32_t> slipWanted{1};
    std::atomic<std::int32_t> slipRealign{-1}, announced{-1};
    std::atomic<bool> inputSeen{false};
  };
  Requests requests_;

  // Status cache.
  std::atomic<bool> initialized_{false}, ready_{false};
  std::atomic<std::int64_t> buffered_{0};

  // Event counters of the status, each plus its values in earlier engines of this layer.
  std::atomic<std::int64_t> realignmentsConfirmed_{0}, timingJumps_{0}, realignments_{0}, confirmedFrameMoves_{0},
      modeCorrelationSwitches_{0};

  bool slipGuess_ = false;
  // Rebuild accumulators: realignmentsConfirmed, timingJumps, realignments, confirmedFrameMoves,
  // modeCorrelationSwitches, mscRealignments.
  std::array<std::int64_t, 6> accumulated_{};
  // Event counts ReportSlipEvents saw last: realignments, mscRealignments, facResidueDrops,
  // noConverterBlocks, configFailures.
  std::array<std::uint64_t, 5> seenEvents_{};
  // Channel-statistics group counters SyncParameters saw last: SNR, Doppler, frame, extended,
  // SDC, averaged, grid.
  std::array<std::uint64_t, 7> seenGroups_{};
  std::uint64_t lastMerCounter_ = 0;
  std::string lastCodingPlan_;
  std::int32_t rebuilds_ = 0;

  rx::Layer1Output out_;
  MdiFrameAssembly assembly_;

  std::vector<double> scratch_;  // interleaved I, Q of one chunk
  std::vector<double> pdpDelays_, pdpLevels_;
  std::int32_t feedOverflows_ = 0;
  std::int64_t fedAccepted_ = 0;
  // Input samples offered to the engines since the layer was made (those an overflow dropped
  // too: the signal's time passed): the time base of the logical frame count.
  std::int64_t inputSamples_ = 0;
};

}  // namespace drm
