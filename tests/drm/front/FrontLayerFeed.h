#pragma once
// The front layer as the signal tests drive it: fed IQ in 100 ms blocks as the reception worker
// makes them, the fake clock following the signal, and optionally given the channel simulator's
// true channel and noise in place of its own estimate (the perfect-channel receiver).
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm::test {

// Builds the front layer's engine with `truth` for its channel and noise when `perfect`, and keeps
// a pointer to the engine made last in `engine` (the front layer owns it).
inline void UseTruthEngine(Layer1IQToMDI& l1, std::shared_ptr<const rx::ChannelTruth> truth, bool perfect,
                           Layer1Engine*& engine) {
  l1.SetEngineFactory([truth, perfect, &engine](const rx::Layer1Config& cfg, Layer1ReceiverHost* h,
                                                rx::IqRateConverter* d, rx::IqRateConverter* e) {
    rx::Layer1Config with = cfg;
    with.perfect = {truth, perfect, perfect};
    auto made = MakeLayer1Engine(with, h, d, e);
    engine = made.get();
    return made;
  });
}

// Feeds `iq` (at `rate`) to the front layer in blocks of `blocksPerSecond`-ths of a second (100 ms
// unless told), processing each, the clock and `now` (seconds of input) advanced by it;
// `afterBlock()` runs after every block.
template <typename AfterBlock>
void FeedIqBlocks(Layer1IQToMDI& l1, mivo::FakeClock& clock, const std::vector<std::complex<float>>& iq, int rate,
                  double& now, AfterBlock&& afterBlock, int blocksPerSecond = 10) {
  const std::size_t block = static_cast<std::size_t>(rate / blocksPerSecond);
  std::vector<double> buf;
  for (std::size_t pos = 0; pos < iq.size(); pos += block) {
    const std::size_t n = std::min(block, iq.size() - pos);
    buf.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      buf[2 * k] = iq[pos + k].real() * 32768.0;
      buf[2 * k + 1] = iq[pos + k].imag() * 32768.0;
    }
    EXPECT_EQ(l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n)), static_cast<std::int32_t>(2 * n));
    for (int k = 0; k < 50 && l1.HasPendingInput(); ++k) l1.Process();
    clock.Advance(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 / rate));
    now += static_cast<double>(n) / rate;
    afterBlock();
  }
}

// The front layer on a fake clock writing its MDI to `mdi`. Made plain, it is not initialised, so
// that a test can force a mode or give its own engine first; made with `truth`, its engine is given
// the channel and noise when `perfect`, and it is initialised at construction.
struct FakeClockFrontLayer {
  explicit FakeClockFrontLayer(int rate) : l1(rate, &mdi, &params, clock) {}
  FakeClockFrontLayer(int rate, std::shared_ptr<const rx::ChannelTruth> truth, bool perfect)
      : FakeClockFrontLayer(rate) {
    UseTruthEngine(l1, std::move(truth), perfect, engine);
    EXPECT_EQ(l1.Initialize(), LayerStatus::kOk) << l1.LastError();
  }
  FakeClockFrontLayer(const FakeClockFrontLayer&) = delete;
  FakeClockFrontLayer& operator=(const FakeClockFrontLayer&) = delete;

  mivo::FakeClock clock;
  DRMParameters params;
  bool clockSet = (params.SetClock(clock), true);  // before the front layer is made on them
  ThreadSafeStream mdi;
  Layer1IQToMDI l1;
  Layer1Engine* engine = nullptr;
};

}  // namespace drm::test
