#pragma once
// First layer of the DRM receive chain: complex baseband samples in, one MDI frame per
// transmission frame out (into a ThreadSafeStream the MDI processor reads).
//
//   drm::Layer1IQToMDI l1(192000, &mdiStream, &params);
//   l1.SetDcCorrectionMode(drm::kCorrectionAutoInitial);
//   if (l1.Initialize() != drm::LayerStatus::kOk) fail(l1.LastError());
//   for each block:                                   // doubles I, Q, ... full scale 32768
//     l1.WriteIq(iq.data(), n);
//     for (int k = 0; k < 50 && l1.HasPendingInput(); ++k) l1.Process();
//
// It owns the engine, the engine's host (Layer1ReceiverHost), the two rate converters the engine
// uses for a device rate other than 48 kHz (to 48 kHz for DRM30, to 192 kHz for mode E), the IQ
// corrector, and the MDI frame assembly. It has no
// thread of its own: signal work runs on the thread that calls Process. WriteIq may come from
// another thread (a staging buffer under its own mutex separates the two); the request setters
// (resync, occupancy hints, correction modes, slip guess, gap switch) only post atomic slots that
// the next Process applies, and the status getters read atomics that each step refreshes.
#include <array>
#include <atomic>
#include <complex>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/DiagnosticSwitches.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1SelfDecoder.h"
#include "drm/mdi/DiagnosticFile.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/stream/LayerBase.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class DRMParameters;
class RsiRecorder;
class SdcBlockDump;

// The fed input of the front layers that share it, for offline analysis: 16-bit little-endian
// I, Q pairs before any correction, in a file of the private diagnostics folder, with a ".rate"
// file holding the input rate of the first layer to write. The file is tried once, at the first
// write. The chain's owner makes one when asked for (mivo::DiagnosticSwitches::layer1IqDump).
class FrontLayerIqDump {
 public:
  // name: the file's name (of a path only the last part counts).
  explicit FrontLayerIqDump(std::string name);
  ~FrontLayerIqDump();
  FrontLayerIqDump(const FrontLayerIqDump&) = delete;
  FrontLayerIqDump& operator=(const FrontLayerIqDump&) = delete;

  void Write(const std::complex<double>* s, std::size_t n, std::int32_t inputRate);

 private:
  DiagnosticDump dump_;  // tried once
};

// The developer's diagnostics of a front layer; none in what ships.
struct FrontLayerDiagnostics {
  // The switches the layer honours: layer1 (the "L1-DIAG" lines), fastReacquisition,
  // noGainNormalisation, mlcIterations and the self decoder's.
  mivo::DiagnosticSwitches switches;
  std::shared_ptr<SdcBlockDump> sdcBlocks;  // where every SDC block goes; null: nowhere
  std::shared_ptr<FrontLayerIqDump> iq;     // where the fed input goes; null: nowhere
  SelfDecodeDumps selfDecode;               // the self decoder's dumps; null: none
};

class Layer1IQToMDI : public LayerBase {
 public:
  // The engine's own input capacity; the staging in front of it holds at least as much, and a
  // quarter second of input at high rates, so a tenth of a second written at once is never cut.
  static constexpr std::int64_t kEngineInputCapacity = 262144;
  // The input rates DRM reception takes, which the DRM programs check at open
  // (InputRateProblem): below the narrowest DRM channel (4.5 kHz) no signal fits; above 20 MS/s
  // the staging stops growing at a quarter second of 20 MS/s (80 MB) and a tenth of a second
  // written at once no longer fits (measured: the Kuwait recording decodes every FAC block from
  // 8 kHz to 20 MS/s). The layer itself runs at any rate (an AM or FM run keeps one idle).
  static constexpr std::int32_t kMinInputRate = 4500;
  static constexpr std::int32_t kMaxInputRate = 20000000;
  // Why DRM reception refuses `rate` ("input sample rate 1000 Hz is outside what DRM reception
  // takes (4500 Hz to 20 MHz)"); empty for a rate it takes.
  static std::string InputRateProblem(std::int32_t rate);

  Layer1IQToMDI(std::int32_t inputRate, ThreadSafeStream* output, DRMParameters* params,
                mivo::Clock& clock = mivo::Clock::System(), FrontLayerDiagnostics diagnostics = {});
  ~Layer1IQToMDI() override;

  // 0 (kOk) or 4 (kInitFailed) with LastError. A second call while initialized does nothing.
  LayerStatus Initialize() override;
  // One step: 0, 2 (kProcessingError: LastError says why; the layer stays usable) or 3.
  LayerStatus Process() override;
  void Stop() override;

  // Stages interleaved doubles (I, Q, ...); returns the doubles accepted (even). What does not
  // fit the staging is dropped and counted (GetDroppedSampleCount).
  std::int32_t WriteIq(const double* values, std::int32_t count);
  // Drops staged and buffered input and restarts acquisition; returns the samples dropped.
  std::int32_t ResetInput();
  // Samples WriteIq takes now without dropping any.
  std::int32_t GetFreeInputSpace() const;
  bool HasPendingInput() const;
  // Input written and not yet taken by a step (staged and in the engine's buffer): a step that
  // leaves it as it was found too little for a symbol (HasPendingInput may still be true).
  std::int64_t UntakenInput() const;
  bool IsTracking() const { return tracking_.load(std::memory_order_relaxed); }
  std::int32_t GetFacFailStreak() const { return facFailStreak_.load(std::memory_order_relaxed); }
  // Acquisition state of the engine: 0 acquiring, 1 tracking; 4 (no decoding possible) before
  // Initialize and after Stop.
  std::int32_t GetSyncState() const { return syncState_.load(std::memory_order_relaxed); }
  // Input samples lost to a full input buffer since this layer was created (wraps at 2^31).
  std::int32_t GetDroppedSampleCount() const {
    return static_cast<std::int32_t>(droppedSamples_.load(std::memory_order_relaxed) & 0x7fffffff);
  }
  // Timing realignments confirmed plus frame-position moves, over every engine of this layer.
  std::int32_t GetRealignmentCount() const;

  // Requests taken by the next Process (any thread).
  bool RequestResync();
  bool RequestStreamResync();
  void SetOccupancyHint(std::int32_t occupancy);
  void RetuneWithOccupancyHint(std::int32_t occupancy);
  std::int32_t SetDcCorrectionMode(std::int32_t mode);
  std::int32_t SetIqImbalanceMode(std::int32_t mode);
  void SetSlipGuess(bool on);
  void SetSlipRealign(bool on);
  void SetAnnouncedModeSwitch(bool on);
  void SetGapResyncEnabled(bool on);

  // Before Initialize (worker thread).
  void SetForcedMode(rx::RobustnessMode mode);  // None: the engine searches
  void SetTrackingAcquiredCallback(std::function<void()> cb);
  // The stream the MDI frames go to (the chain's MDI stream, which the owner keeps alive).
  void SetOutputStream(ThreadSafeStream* stream);
  // Attaches an RSCI recorder (empty: detach) that gets every MDI frame written, with the pilot
  // grid and the power delay profile kept in DRMParameters while it is attached. Before
  // Initialize it takes effect at once, afterwards at the next Process; an enabled recorder's
  // profile letter sets the statistics switches of DRMParameters (ApplyModeLetter).
  void SetRsiOutput(std::shared_ptr<RsiRecorder> recorder);
  // Engine factory (default MakeLayer1Engine); takes effect at the next engine build.
  void SetEngineFactory(Layer1EngineFactory factory);

  // Cuts the pending input (staged + the engine's + `pending` of the caller's) at superframe
  // boundaries once it spans minSeconds; 48 kHz input only. The engine's own result: all 0
  // unless an engine runs on 48 kHz input.
  rx::InputAlignment AlignToSuperframe(std::int32_t pending, double minSeconds);
  // Display data from the engine's estimators. Constellation: up to n points of the last MSC
  // frame. Delay profile: delays (ms) and levels (dB). Carrier MER and channel response (power,
  // phase): per carrier, numbered from the layout's lowest carrier; false without a layout in
  // DRMParameters. The arrays are left untouched when false is returned.
  std::int32_t GetConstellation(std::vector<std::array<float, 2>>& points, std::int32_t n);
  bool GetDelayProfile(std::vector<double>& delays, std::vector<double>& levels);
  bool GetCarrierMer(std::vector<double>& mer, std::vector<std::int32_t>& carriers);
  bool GetChannelResponse(std::vector<double>& a, std::vector<double>& b, std::vector<std::int32_t>& carriers);

  // Inspection for tests and the decoder tool.
  struct Counters {
    std::int32_t fullDrops = 0;
    std::int32_t partialWrites = 0;
    std::int32_t feedOverflows = 0;
    std::int32_t rebuilds = 0;
    std::int32_t mlcIterations = 4;
    std::int32_t occupancyHint = -1;
    std::int32_t occupancyPreset = -1;
    std::int64_t staged = 0;
    std::int32_t framesWritten = 0;
    std::int32_t framesSkipped = 0;
    // Frames written without a good FAC block of their own (MdiFrameAssembly::WrittenWithoutOwnFac).
    std::int32_t framesWithoutOwnFac = 0;
    std::string levelHooks;
    std::string correction;
  };
  Counters GetCounters() const;
  const rx::Layer1Config& EngineConfig() const;

  class Impl;

 private:
  DRMParameters* params_;
  const FrontLayerDiagnostics diagnostics_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> tracking_{false};
  std::atomic<std::int32_t> facFailStreak_{0};
  std::atomic<std::int32_t> syncState_{4};
  std::atomic<std::int64_t> droppedSamples_{0};
};

}  // namespace drm
