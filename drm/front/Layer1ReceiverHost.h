#pragma once
// The Layer-1 engine's host: applies every FAC and SDC block the engine decodes to the
// DRMParameters of the chain (ApplyFac, ApplySdc), answers the engine's channel-coding query,
// writes the channel parameters of every new acquisition, keeps the FAC watchdog counters,
// measures the input level and prints why acquisition restarted.
//
// The engine calls it through rx::Layer1Host: every FAC and SDC block, every restart
// (SetInStartMode with the restart reason word), tracking acquired, occupancy changes and the
// timing-jump detector's configuration.
//
// The front layer (Layer1IQToMDI) creates one per Initialize, keeps it across engine rebuilds,
// gives it the time before every step and runs its per-sample level and capture tracking. All
// calls happen on the thread that steps the front layer.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drm/mdi/DiagnosticFile.h"
#include "drm/rx/FacArbiter.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/TimingJumpDetector.h"

namespace drm {

class DRMParameters;

// Restart reason word of SetInStartMode: low byte the rx::RestartReason, high byte its flag.
constexpr std::uint16_t RestartReasonWord(std::uint8_t reason, std::uint8_t flag = 0) {
  return static_cast<std::uint16_t>(reason | (flag << 8));
}

// Every SDC block's bits, for offline analysis: per block the bit count as a little-endian 32-bit
// value, then the bits packed MSB first, into a file of the private diagnostics folder
// (drm/mdi/DiagnosticFile.h) opened at the first block. The chain's owner makes one when asked
// for (mivo::DiagnosticSwitches::sdcBlockDump); any thread may write.
class SdcBlockDump {
 public:
  // name: the file's name (of a path only the last part counts).
  explicit SdcBlockDump(std::string name);
  ~SdcBlockDump();
  SdcBlockDump(const SdcBlockDump&) = delete;
  SdcBlockDump& operator=(const SdcBlockDump&) = delete;

  void Write(const std::uint8_t* bits, std::size_t n);

 private:
  DiagnosticDump dump_;  // tried again at the next block until it opens
};

class Layer1ReceiverHost : public rx::Layer1Host {
 public:
  static constexpr int kCaptureSamples = 28800;  // 0.6 s at 48 kHz

  // forcedMode: the mode asked for, None when the engine searches.
  Layer1ReceiverHost(DRMParameters* params, std::int32_t inputRate, rx::RobustnessMode forcedMode);
  ~Layer1ReceiverHost() override;

  // --- the engine's interface ---
  rx::ChannelCodingInfo GetChannelCoding() override;
  rx::FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int path) override;
  rx::SdcBlockResult OnSdcBlock(const std::uint8_t* bits, std::size_t count) override;

  // --- acquisition notifications ---
  bool GetModeCorrelations(double* fourValues) override;
  bool GetModeAndOccupancy(rx::RobustnessMode& mode, std::int32_t& occupancy) override;
  // Always 0.0: every acquisition starts from a sample-rate offset of 0 Hz.
  double SetInStartMode(const rx::StartModeRequest& request, std::uint16_t reasonWord, std::int64_t nowMs) override;
  void OnTrackingAcquired(rx::RobustnessMode mode) override;
  void InitsForSpectrumOccup(rx::RobustnessMode mode, std::int32_t occupancy) override;
  void ConfigureTimingJumpDetector(std::int32_t useful, std::int32_t guard) override;
  void ClearChannelParameters() override;
  double GetNominalBandwidth(rx::RobustnessMode mode, std::int32_t occupancy, std::int32_t pilotColumns = 0) override;

  // --- the front layer's side ---
  // The acquisition and tracking lines ("L1-DIAG"; mivo::DiagnosticSwitches::layer1).
  void SetDiagnostics(bool on) { diagnostics_ = on; }
  // Where every SDC block goes (null: nowhere).
  void SetSdcBlockDump(std::shared_ptr<SdcBlockDump> dump) { sdcDump_ = std::move(dump); }
  void SetMlcIterations(std::int32_t cap) { mlcIterations_ = cap; }
  std::int32_t MlcIterations() const { return mlcIterations_; }
  void SetTrackingAcquiredCallback(std::function<void()> cb) { trackingCallback_ = std::move(cb); }
  void SetReacquisitionHook(std::function<void()> hook) { reacquisitionHook_ = std::move(hook); }
  void SetNow(std::int64_t ms) { nowMs_ = ms; }
  void NoteOccupancy(std::int32_t occupancy);

  // Per-sample chain.
  bool CaptureOn() const { return captureOn_; }
  void Capture(float i, float q) {
    capture_[static_cast<std::size_t>(capturePos_)] = {i, q};
    capturePos_ = (capturePos_ + 1) % kCaptureSamples;
    if (captured_ < static_cast<std::uint64_t>(kCaptureSamples)) ++captured_;
  }
  // Tracks the peak of |I| and |Q|; publishes the level every 100 ms of input.
  void TrackLevel(double i, double q) {
    const double a = i < 0 ? -i : i, b = q < 0 ? -q : q;
    if (a > peak_) peak_ = a;
    if (b > peak_) peak_ = b;
    if (++levelCount_ >= levelPeriod_) UpdateSignalLevel();
  }
  // TrackLevel over n samples (the same peaks and the same publications, a run at a time).
  void TrackLevels(const std::complex<double>* s, std::size_t n);
  void UpdateSignalLevel();
  rx::TimingJumpDetector& JumpDetector() { return jumpDetector_; }
  void SetLastTimingJump(std::int32_t samples) { lastTimingJump_ = samples; }
  std::int32_t LastTimingJump() const { return lastTimingJump_; }
  // For the diagnostic lines of failed FAC blocks: whether the engine has seen a FAC lock since
  // its last search, and the sample-rate offset the front layer reported before the last change.
  void NoteAcquisitionState(std::uint8_t state) { acquisitionState_ = state; }
  void NotePreviousSampleRateOffset(double hz) { previousSampleRateOffset_ = hz; }

  bool Tracking() const { return tracking_; }
  bool AcquiredSinceRebuild() const { return acquiredSinceRebuild_; }
  void ClearAcquiredSinceRebuild() { acquiredSinceRebuild_ = false; }
  std::int32_t FacFailStreak() const { return streak_; }
  std::int32_t LevelPeriod() const { return levelPeriod_; }
  double PeakLevel() const { return peak_; }
  std::uint64_t StartModeCount() const { return startModeCount_; }
  std::uint64_t TrackingAcquiredCount() const { return trackingCount_; }
  std::uint64_t SpectrumOccupancyInits() const { return initsCount_; }
  std::uint64_t FacGoodTracking() const { return facGoodTrk_; }
  std::uint64_t FacFailTracking() const { return facFailTrk_; }
  std::uint64_t FacGoodAcquisition() const { return facGoodAcq_; }
  std::uint64_t FacFailAcquisition() const { return facFailAcq_; }

 private:
  void LogRestartReason(const rx::StartModeRequest& r, std::uint8_t reason, std::uint8_t flag,
                        rx::RobustnessMode modeBefore, std::int32_t occupancyBefore);
  void FailedFac();

  std::uint64_t facGoodTrk_ = 0, facFailTrk_ = 0, facGoodAcq_ = 0, facFailAcq_ = 0;
  DRMParameters* params_;
  std::int32_t inputRate_;
  rx::RobustnessMode forcedMode_ = rx::RobustnessMode::None;
  rx::FacArbiter arbiter_;
  std::int32_t mlcIterations_ = 4;
  bool diagnostics_ = false;
  std::shared_ptr<SdcBlockDump> sdcDump_;
  bool sdcApply_ = true;
  std::function<void()> trackingCallback_;
  std::function<void()> reacquisitionHook_;
  std::int64_t nowMs_ = 0;
  bool tracking_ = false;
  bool acquiredSinceRebuild_ = false;
  rx::RobustnessMode lastMode_ = rx::RobustnessMode::None;
  std::int32_t lastOccupancy_ = -1;
  std::uint64_t startModeCount_ = 0, facLogCount_ = 0;
  std::uint64_t trackingCount_ = 0, initsCount_ = 0;
  std::int64_t lastFacMs_ = 0;
  std::int32_t streak_ = 0;
  std::int64_t streakReportNs_ = 0;
  std::int32_t streakAtReport_ = 0;
  std::int32_t goodCount_ = 0;
  double lockedLevel_ = 0.0;
  std::int32_t lastTimingJump_ = 0;
  std::uint8_t acquisitionState_ = 0;
  double previousSampleRateOffset_ = 0.0;
  bool facPath_ = true;
  std::array<double, 4> modeCorrelations_{};
  double peak_ = 0.0;
  std::int32_t levelCount_ = 0;
  std::int32_t levelPeriod_ = 4800;
  bool captureOn_ = false;
  std::vector<std::array<float, 2>> capture_;
  std::int64_t capturePos_ = 0;
  std::uint64_t captured_ = 0;
  rx::TimingJumpDetector jumpDetector_;
};

}  // namespace drm
