#pragma once
// The DRM run's Layer-1 stage: the IQ input adapter, the front layer (IQ to MDI) made for the
// adapter's output rate, the correction modes and the occupancy hint handed to it, the input fed
// in tenths of a second, and the date of the first good FAC block (firstGoodFacSeconds).
//
// Threads: made, fed and changed on the worker thread (or before the run); the setters run on
// any thread and hand their values over through atomics, taken at the next ApplySettings.
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Clock.h"
#include "drm/chain/DrmChainBuilder.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/DRMParameters.h"
#include "pipeline/IQInputAdapter.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/StatusPublisher.h"

namespace mivo::pipeline {

// What the front layer is made with.
struct Layer1Make {
  std::int32_t rate = 48000;
  drm::ThreadSafeStream* mdi = nullptr;
  drm::DRMParameters* params = nullptr;
  // The forced mode (None: the layer searches) and the occupancy hint are handed over only at
  // the run's start.
  bool forcedAndHint = false;
  drm::rx::RobustnessMode forcedMode = drm::rx::RobustnessMode::None;
  bool gapResync = true;  // off for a tuner, whose gaps are not lost input
};

class Layer1Stage {
 public:
  Layer1Stage(ReceptionState& state, StatusPublisher& status, mivo::Clock& clock) : state_(state), status_(status), clock_(clock) {}

  // Creates the adapter or hands it the configuration (iqSwap: I and Q exchanged as well). Throws
  // std::invalid_argument or std::runtime_error (see IQInputAdapter).
  void ConfigureAdapter(const IQInputAdapter::Config& config, bool iqSwap);
  const IQInputAdapter* Adapter() const { return adapter_.get(); }
  // A run starts with a fresh adapter of the same configuration.
  void RenewAdapter();
  // The device now delivers `rate`: the adapter follows it (input and output alike).
  void FollowDeviceRate(std::int32_t rate);
  // The rate the front layer takes: the adapter's output, else the device's.
  std::int32_t Rate(std::int32_t deviceRate) const;
  // The device delivers another rate than the stage was built for.
  bool DeviceRateChanged(std::int32_t deviceRate) const;

  // Makes the front layer; false (said in the state's status text) when it does not initialise.
  bool Create(const drm::DrmChainBuilder& builder, const Layer1Make& make);
  drm::Layer1IQToMDI* Get() const { return layer_.get(); }
  void Reset() { layer_.reset(); }
  // The stage has no thread of its own; its engine is freed later (the worker's end or the next
  // Create), which keeps a stop quick: freeing the engine's buffers is the slowest part of it.
  void Retire() { retired_ = std::move(layer_); }

  void SetDcCorrectionMode(std::int32_t mode);
  void SetIqImbalanceMode(std::int32_t mode);
  void SetOccupancyHint(std::int32_t hint);
  std::int32_t OccupancyHint() const { return occupancy_hint_.load(); }
  // The setters' values onto the front layer (worker thread).
  void ApplySettings();
  // A retune: value -2 a resync, -1..5 the occupancy hint of a preset (-1 none).
  void Retune(std::int32_t value);

  // Steps the front layer over its pending input (at most 50 steps); reporting: the status is
  // published as it goes and a step that reports trouble ends the loop.
  void Loop(bool reporting, drm::DRMParameters* params, const std::atomic<bool>& running);
  // The last loop stopped at its cap of steps with input left that its last step could take
  // from: the rest is worth a pass at once. (Input too short for a symbol is no work left.)
  bool WorkLeft() const { return layer_ && last_step_took_input_ && layer_->HasPendingInput(); }
  // Converts `count` drained samples through the adapter and feeds them; false when there is no
  // adapter or nothing came out.
  bool Feed(const std::complex<float>* samples, std::size_t count, std::int32_t deviceRate,
            drm::DRMParameters* params, const std::atomic<bool>& running);
  // Input counted from here; the parameters' good FAC count at this moment is the origin.
  void ResetFirstFac(std::int32_t goodFacOrigin);

 private:
  // block: samples in a tenth of a second of input.
  void NoteFirstFac(drm::DRMParameters* params, std::int64_t block);

  ReceptionState& state_;
  StatusPublisher& status_;
  mivo::Clock& clock_;
  std::unique_ptr<drm::Layer1IQToMDI> layer_, retired_;
  std::unique_ptr<IQInputAdapter> adapter_;
  std::int32_t rate_ = 0;  // the input rate the front layer was built for
  std::vector<double> input_;
  std::atomic<std::int32_t> occupancy_hint_{-1};
  std::atomic<std::int32_t> dc_correction_mode_{0}, iq_imbalance_mode_{0};
  std::atomic<bool> settings_changed_{false}, occupancy_changed_{false};
  // Input samples written since the start or the last retune, and whether a FAC block has passed
  // since then.
  std::int64_t written_ = 0;
  bool last_step_took_input_ = false;
  bool first_fac_seen_ = false;
  std::int32_t fac_good_origin_ = 0;
};

}  // namespace mivo::pipeline
