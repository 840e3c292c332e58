#pragma once
// The Layer-1 engine as the front layer drives it. The production engine (rx::Layer1Receiver)
// sits behind MakeLayer1Engine and forwards every operation unchanged; the engine itself calls
// the host (restarts, tracking acquired, occupancy inits, FAC and SDC blocks) and converts the
// input rate with the converters it is given. Tests and benchmarks put a scripted engine in its
// place through Layer1IQToMDI::SetEngineFactory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "drm/rx/ChannelStatistics.h"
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

  // Interleaved (I, Q) doubles at the configured input rate; returns the pairs accepted.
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
  // A timing jump found by the host's detector at input position `position`
  // (unconsumedSamples() scale), `shift` samples. True when it started a fresh search: the input
  // the engine held is dropped.
  virtual bool reportTimingJump(std::int64_t /*position*/, std::int32_t /*shift*/) { return false; }
  virtual void setExtendedChannelStats(bool /*on*/) {}
  // False when the engine takes no level hooks.
  virtual bool setFacLevelHook(rx::MlcLevelHook /*hook*/) { return false; }
  virtual bool setSdcLevelHook(rx::MlcLevelHook /*hook*/) { return false; }
  virtual rx::InputAlignment alignInputToSuperframe(std::int64_t /*pending*/, double /*minSeconds*/,
                                                    std::int64_t /*nowMs*/) {
    return {};
  }

  // Measurements (as rx::Layer1Receiver): none by default.
  virtual std::size_t constellation(float* /*points*/, std::size_t /*capacity*/) const { return 0; }
  virtual const rx::ChannelStatistics* channelStatistics() const { return nullptr; }
  virtual int carrierMerDb(std::int32_t* /*carriers*/, double* /*values*/, int /*capacity*/) const { return 0; }
  virtual int channelResponse(double* /*power*/, double* /*phase*/, int /*capacity*/) const { return 0; }
  virtual int delayProfile(double* /*delaysMs*/, double* /*levels*/, int /*capacity*/) const { return 0; }
  virtual bool delayWindow(double& /*ms90*/, double& /*ms95*/, double& /*ms99*/) const { return false; }
  virtual bool dopplerHz(double& /*hz*/) const { return false; }
};

// Builds an engine for a configuration, its host and the two rate converters (null for 48 kHz
// input; both outlive the engine).
using Layer1EngineFactory = std::function<std::unique_ptr<Layer1Engine>(
    const rx::Layer1Config&, Layer1ReceiverHost*, rx::IqRateConverter* decimator, rx::IqRateConverter* modeE)>;

// The production engine. Throws what rx::Layer1Receiver throws for a configuration it cannot run.
std::unique_ptr<Layer1Engine> MakeLayer1Engine(const rx::Layer1Config& config, Layer1ReceiverHost* host,
                                               rx::IqRateConverter* decimator, rx::IqRateConverter* modeE);

}  // namespace drm
