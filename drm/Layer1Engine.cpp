/*
 * Adapts rx::Layer1Receiver to the Layer1Engine interface and turns changes in its status into
 * calls on the host. The operations that start, step, restart, flush or align the receiver end in
 * Notify, which compares the status with the values it saw last. Samples enter through pushIq,
 * which takes nothing before start and no more than the free input space. The counts of accepted
 * and dropped pairs together give the input position.
 */
#include "drm/Layer1Engine.h"

#include <algorithm>

#include "drm/Layer1ReceiverHost.h"

namespace drm {

namespace {

// Input ring of the engine in samples (the 48 kHz path holds one real value per sample).
constexpr std::int64_t kInputCapacity = 262144;

class ReceiverEngine final : public Layer1Engine {
 public:
  ReceiverEngine(const rx::Layer1Config& config, Layer1ReceiverHost* host)
      : host_(host), rx_(config, host), modeEForced_(config.forcedMode == 4) {}

  void start(std::int64_t nowMs) override {
    rx_.start(nowMs);
    more_ = true;
    Notify(nowMs);
  }
  void process(std::int64_t nowMs, rx::Layer1Output& out) override {
    // A false result keeps isReady false until pushIq or start sets the flag again, even though
    // some input may still be pending.
    more_ = rx_.process(nowMs, out);
    Notify(nowMs);
  }
  const rx::Layer1Status& status() const override { return rx_.status(); }

  std::size_t pushIq(const double* iq, std::size_t pairs) override {
    if (iq == nullptr || !rx_.started()) return 0;
    const auto space = static_cast<std::size_t>(std::max<std::int64_t>(freeInputSpace(), 0));
    // Takes what fits and leaves the rest to the caller: with 262000 samples pending, a push of
    // 1000 accepts 144.
    const std::size_t n = std::min(pairs, space);
    if (n == 0) return 0;
    rx_.pushIq(iq, n);
    accepted_ += static_cast<std::int64_t>(n);
    more_ = true;
    return n;
  }
  bool isReady() const override { return rx_.started() && more_ && rx_.pendingInput() > 0; }
  std::int64_t bufferedSamples() const override { return static_cast<std::int64_t>(rx_.pendingInput()); }
  std::int64_t freeInputSpace() const override {
    return std::max<std::int64_t>(kInputCapacity - static_cast<std::int64_t>(rx_.pendingInput()), 0);
  }
  std::int64_t unconsumedSamples() const override { return accepted_ - dropped_; }

  std::int64_t flushInput(std::int64_t nowMs) override {
    if (!rx_.started()) return 0;
    // Must be read before the flush, which empties the input this count describes.
    const auto n = static_cast<std::int64_t>(rx_.pendingInput());
    rx_.flushInput(nowMs);
    dropped_ += n;
    Notify(nowMs);
    return n;
  }
  void requestRestart(std::int64_t nowMs) override {
    rx_.requestRestart(nowMs);
    Notify(nowMs);
  }
  void restartWithOccupancyHint(std::int64_t nowMs, std::int32_t occupancy) override {
    rx_.restartWithOccupancyHint(nowMs, occupancy);
    Notify(nowMs);
  }
  void setSlipDetection(bool on) override { rx_.setSlipDetection(on); }
  rx::InputAlignment alignInputToSuperframe(std::int64_t pending, double minSeconds, std::int64_t nowMs) override {
    const std::size_t before = rx_.pendingInput();
    const rx::InputAlignment a = rx_.alignInputToSuperframe(pending, minSeconds, nowMs);
    const std::size_t after = rx_.pendingInput();
    // The alignment may discard input, so the difference is booked as dropped to keep
    // unconsumedSamples right.
    if (after < before) dropped_ += static_cast<std::int64_t>(before - after);
    Notify(nowMs);
    return a;
  }

 private:
  // Restarts and tracking entries since the last call become host notifications.
  void Notify(std::int64_t nowMs) {
    const rx::Layer1Status& st = rx_.status();
    // Several restarts between two calls produce one notification. If more than one reason counter
    // moved, the highest index is reported.
    if (st.restarts != restarts_) {
      RestartWord word;
      for (int r = 0; r < rx::kRestartReasonCount; ++r)
        if (st.restartsByReason[static_cast<std::size_t>(r)] != byReason_[static_cast<std::size_t>(r)])
          word.reason = static_cast<std::uint8_t>(r);
      byReason_ = st.restartsByReason;
      restarts_ = st.restarts;
      StartModeRequest q;
      q.modeE = st.modeE;
      q.mode = st.mode;
      q.occupancy = st.occupancy;
      if (st.modeE) {
        q.mscPoints = 16;
        q.sdcPoints = 4;
      }
      q.keepFrequency = modeEForced_;
      // Cleared so that a receiver already tracking again by this call is still announced as a new
      // acquisition below.
      wasTracking_ = false;
      host_->SetInStartMode(q, word, nowMs);
      // Recording the mode and occupancy here keeps the next check from reporting the same values
      // a second time.
      lastMode_ = st.mode;
      lastOccupancy_ = st.occupancy;
    }
    // The mode and occupancy the acquisition settled on (the DRM30 FAC does not carry the mode).
    if (st.mode != lastMode_ || st.occupancy != lastOccupancy_) {
      lastMode_ = st.mode;
      lastOccupancy_ = st.occupancy;
      host_->InitsForSpectrumOccup(static_cast<std::uint32_t>(st.mode), st.occupancy);
    }
    const bool tracking = st.state == 1;
    if (tracking && !wasTracking_) host_->OnTrackingAcquired();
    wasTracking_ = tracking;
  }

  Layer1ReceiverHost* host_;
  rx::Layer1Receiver rx_;
  bool modeEForced_;
  bool more_ = false;
  std::int64_t accepted_ = 0, dropped_ = 0;
  std::uint64_t restarts_ = 0;
  std::array<std::uint64_t, rx::kRestartReasonCount> byReason_{};
  bool wasTracking_ = false;
  std::int32_t lastMode_ = -1, lastOccupancy_ = -1;
};

}  // namespace

// The engine keeps `host` as a plain pointer and calls it from start onwards, so it must be
// non-null and outlive the engine.
std::unique_ptr<Layer1Engine> MakeLayer1Engine(const rx::Layer1Config& config, Layer1ReceiverHost* host) {
  return std::make_unique<ReceiverEngine>(config, host);
}

}  // namespace drm
