#pragma once
// The Layer-1 engine as the front layer drives it. The production engine (rx::Layer1Receiver)
// sits behind MakeLayer1Engine; tests and benchmarks put a scripted engine in its place through
// Layer1IQToMDI::SetEngineFactory.
//
// The adapter over rx::Layer1Receiver also turns the engine's status changes into the host's
// acquisition notifications: a new restart becomes Layer1ReceiverHost::SetInStartMode (with the
// restart reason), entering tracking becomes Layer1ReceiverHost::OnTrackingAcquired.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "drm/rx/Layer1Receiver.h"
#include "drm/rx/MlcDecoder.h"

namespace drm {

class Layer1ReceiverHost;

class Layer1Engine {
 public:
  virtual ~Layer1Engine() = default;

  virtual void start(std::int64_t nowMs) = 0;
  // One processing step; clears `out` first.
  virtual void process(std::int64_t nowMs, rx::Layer1Output& out) = 0;
  virtual const rx::Layer1Status& status() const = 0;

  // Interleaved (I, Q) doubles at the engine's input rate; returns the pairs accepted.
  virtual std::size_t pushIq(const double* iq, std::size_t pairs) = 0;
  // Enough input for a step.
  virtual bool isReady() const = 0;
  virtual std::int64_t bufferedSamples() const = 0;
  virtual std::int64_t freeInputSpace() const = 0;
  // Input position of the next sample: pairs accepted minus pairs dropped.
  virtual std::int64_t unconsumedSamples() const = 0;

  // Empties the input and restarts acquisition; returns the samples dropped.
  virtual std::int64_t flushInput(std::int64_t nowMs) = 0;
  virtual void requestRestart(std::int64_t nowMs) = 0;
  virtual void restartWithOccupancyHint(std::int64_t nowMs, std::int32_t occupancy) = 0;
  virtual void setSlipDetection(bool on) = 0;
  virtual void reportTimingJump(std::int64_t /*position*/, std::int32_t /*shift*/) {}
  // False when the engine takes no level hooks.
  virtual bool setFacLevelHook(rx::MlcLevelHook /*hook*/) { return false; }
  virtual bool setSdcLevelHook(rx::MlcLevelHook /*hook*/) { return false; }
  virtual rx::InputAlignment alignInputToSuperframe(std::int64_t /*pending*/, double /*minSeconds*/,
                                                    std::int64_t /*nowMs*/) {
    return {};
  }
  // Constellation points of the last MSC frame (I, Q pairs); 0 when none are kept.
  virtual std::size_t constellation(float* /*points*/, std::size_t /*capacity*/) { return 0; }
};

using Layer1EngineFactory =
    std::function<std::unique_ptr<Layer1Engine>(const rx::Layer1Config&, Layer1ReceiverHost*)>;

// The production engine. Throws what rx::Layer1Receiver throws for a configuration it cannot run.
std::unique_ptr<Layer1Engine> MakeLayer1Engine(const rx::Layer1Config& config, Layer1ReceiverHost* host);

}  // namespace drm
