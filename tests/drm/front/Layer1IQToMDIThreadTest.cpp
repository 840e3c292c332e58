// The front layer's staging between a sample-writing thread and the stepping thread, with
// requests posted from a third thread: every accepted sample reaches the engine once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/service/DRMParameters.h"

namespace drm {
namespace {

class CountingEngine : public Layer1Engine {
 public:
  explicit CountingEngine(std::vector<double>* seen) : seen_(seen) {}
  void start(std::int64_t) override {}
  void process(std::int64_t, rx::Layer1Output& out) override { out = {}; }
  const rx::Layer1Status& status() const override { return st_; }
  std::size_t pushIq(const double* iq, std::size_t pairs) override {
    for (std::size_t k = 0; k < pairs; ++k) seen_->push_back(iq[2 * k]);
    return pairs;
  }
  bool isReady() const override { return false; }
  std::int64_t bufferedSamples() const override { return 0; }
  // A constant large space, so the engine itself never appears full to the layer.
  std::int64_t freeInputSpace() const override { return 1 << 20; }
  std::int64_t unconsumedSamples() const override { return static_cast<std::int64_t>(seen_->size()); }
  std::int64_t flushInput(std::int64_t) override { return 0; }
  void requestRestart(std::int64_t) override {}
  void restartWithOccupancyHint(std::int64_t, std::int32_t) override {}
  void setSlipDetection(bool) override {}

 private:
  std::vector<double>* seen_;
  rx::Layer1Status st_;
};

TEST(FrontLayerThreadTest, WriterAndStepperShareTheStaging) {
  DRMParameters params;
  ThreadSafeStream out;
  std::vector<double> seen;
  Layer1IQToMDI l1(48000, &out, &params);
  l1.SetGapResyncEnabled(false);
  l1.SetEngineFactory([&seen](const rx::Layer1Config&, Layer1ReceiverHost*, rx::IqRateConverter*,
                              rx::IqRateConverter*) {
    return std::make_unique<CountingEngine>(&seen);
  });
  ASSERT_EQ(l1.Initialize(), LayerStatus::kOk);

  constexpr int kBlocks = 400, kBlock = 256;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> accepted{0};
  std::thread writer([&] {
    std::vector<double> buf(2 * kBlock);
    // Advances only by the pairs WriteIq took, so a refused tail is offered again with the same
    // values. After a write of 512 doubles that returns 200, the next block starts 100 higher, and
    // the accepted values run 0, 1, 2 and so on without a gap.
    double next = 0;
    for (int b = 0; b < kBlocks; ++b) {
      for (int k = 0; k < kBlock; ++k) {
        buf[2 * k] = next + k;
        buf[2 * k + 1] = 0;
      }
      const std::int32_t got = l1.WriteIq(buf.data(), 2 * kBlock);
      next += got / 2;
      accepted += got / 2;
      if (got == 0) std::this_thread::yield();
    }
    // Set after the last write. The stepping loop reads this flag before it asks for pending
    // input, so once it sees true no later write can refill the staging.
    done = true;
  });
  std::thread control([&] {
    for (int k = 0; !done.load(); ++k) {
      l1.SetDcCorrectionMode(kCorrectionOff);  // a mode that keeps the samples as they are
      if (k % 64 == 0) (void)l1.GetFreeInputSpace();
      l1.RequestStreamResync();
      (void)l1.IsTracking();
      (void)l1.GetFacFailStreak();
      std::this_thread::yield();
    }
  });
  while (!done.load() || l1.HasPendingInput()) l1.Process();
  writer.join();
  control.join();
  // One more step with both other threads joined, for whatever they posted after the loop's last
  // step.
  l1.Process();
  // The count catches a lost tail. The loop below catches a loss, repeat or swap further in,
  // because each value must equal its index.
  ASSERT_EQ(static_cast<std::int64_t>(seen.size()), accepted.load());
  for (std::size_t k = 0; k < seen.size(); ++k)
    if (seen[k] != static_cast<double>(k)) FAIL() << "sample " << k << " is " << seen[k];
}

}  // namespace
}  // namespace drm
