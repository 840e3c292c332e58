/*
 * Adapts rx::Layer1Receiver to the Layer1Engine interface, so the front layer can swap engines
 * without knowing the receiver's type. An adapter in the unnamed namespace holds the receiver by
 * value and passes calls straight through, adding no state, locking or buffering of its own.
 * Callers reach it through the factory function at the end, which returns it as a pointer to the
 * interface. The receiver keeps working with the host and converters it was given, so the caller
 * has to destroy this engine before them.
 */
#include "drm/front/Layer1Engine.h"

#include "drm/front/Layer1ReceiverHost.h"

namespace drm {

namespace {

class ReceiverEngine final : public Layer1Engine {
 public:
  // The pointers are passed on without taking ownership. An exception from the receiver's
  // constructor leaves through here and so through MakeLayer1Engine.
  ReceiverEngine(const rx::Layer1Config& config, Layer1ReceiverHost* host, rx::IqRateConverter* decimator,
                 rx::IqRateConverter* modeE)
      : rx_(config, host, decimator, modeE) {}

  void start(std::int64_t nowMs) override { rx_.start(nowMs); }
  void process(std::int64_t nowMs, rx::Layer1Output& out) override { rx_.process(nowMs, out); }
  const rx::Layer1Status& status() const override { return rx_.status(); }

  std::size_t pushIq(const double* iq, std::size_t pairs) override { return rx_.pushIq(iq, pairs); }
  bool isReady() const override { return rx_.isReady(); }
  // The casts give signed counts, so callers can subtract them and clamp at 0 without unsigned
  // wrap-around.
  std::int64_t bufferedSamples() const override { return static_cast<std::int64_t>(rx_.bufferedSamples()); }
  std::int64_t freeInputSpace() const override { return static_cast<std::int64_t>(rx_.freeInputSpace()); }
  std::int64_t unconsumedSamples() const override { return rx_.unconsumedSamples(); }

  std::int64_t flushInput(std::int64_t nowMs) override { return rx_.flushInput(nowMs); }
  void requestRestart(std::int64_t nowMs) override { rx_.requestRestart(nowMs); }
  void restartWithOccupancyHint(std::int64_t nowMs, std::int32_t occupancy) override {
    rx_.restartWithOccupancyHint(nowMs, occupancy);
  }
  void setSlipDetection(bool on) override { rx_.setSlipDetection(on); }
  bool reportTimingJump(std::int64_t position, std::int32_t shift) override {
    return rx_.reportTimingJump(position, shift);
  }
  void setExtendedChannelStats(bool on) override { rx_.setExtendedChannelStats(on); }
  // Returns true to tell the installer that the hook was taken; the interface's default returns
  // false. The hook is moved into the receiver.
  bool setFacLevelHook(rx::MlcLevelHook hook) override {
    rx_.setFacLevelHook(std::move(hook));
    return true;
  }
  bool setSdcLevelHook(rx::MlcLevelHook hook) override {
    rx_.setSdcLevelHook(std::move(hook));
    return true;
  }
  rx::InputAlignment alignInputToSuperframe(std::int64_t pending, double minSeconds, std::int64_t nowMs) override {
    return rx_.alignInputToSuperframe(pending, minSeconds, nowMs);
  }

  std::size_t constellation(float* points, std::size_t capacity) const override {
    return rx_.constellation(points, capacity);
  }
  const rx::ChannelStatistics* channelStatistics() const override { return rx_.channelStatistics(); }
  int carrierMerDb(std::int32_t* carriers, double* values, int capacity) const override {
    return rx_.carrierMerDb(carriers, values, capacity);
  }
  int channelResponse(double* power, double* phase, int capacity) const override {
    return rx_.channelResponse(power, phase, capacity);
  }
  int delayProfile(double* delaysMs, double* levels, int capacity) const override {
    return rx_.delayProfile(delaysMs, levels, capacity);
  }
  bool delayWindow(double& ms90, double& ms95, double& ms99) const override {
    return rx_.delayWindow(ms90, ms95, ms99);
  }
  bool dopplerHz(double& hz) const override { return rx_.dopplerHz(hz); }

 private:
  // Held by value: receiver and adapter live and die together.
  rx::Layer1Receiver rx_;
};

}  // namespace

std::unique_ptr<Layer1Engine> MakeLayer1Engine(const rx::Layer1Config& config, Layer1ReceiverHost* host,
                                               rx::IqRateConverter* decimator, rx::IqRateConverter* modeE) {
  return std::make_unique<ReceiverEngine>(config, host, decimator, modeE);
}

}  // namespace drm
