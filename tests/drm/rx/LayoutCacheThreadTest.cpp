#include "drm/rx/SuperframeLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace drm::rx {
namespace {

// Many threads asking for one key at once get one object; once all release it, the next
// request builds a new, equal one.
TEST(LayoutCacheThreadTest, ConcurrentRequestsShareOneLayout) {
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<const SuperframeLayout>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[static_cast<std::size_t>(t)] = getSuperframeLayout(RobustnessMode::A, 5, 48000);
      // Other keys in between must not disturb the shared one.
      auto other = getSuperframeLayout(t % 2 ? RobustnessMode::E : RobustnessMode::D, t % 2 ? t % 6 : 3, t % 2 ? 192000 : 48000);
      EXPECT_NE(other, nullptr);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());

  const std::vector<std::uint8_t> cells = got[0]->cellTypes;
  const int msc = got[0]->mscCellsPerFrame;
  std::weak_ptr<const SuperframeLayout> watch = got[0];
  got.clear();
  EXPECT_TRUE(watch.expired());

  // Released by all: the next requests, again from several threads, share a fresh build.
  std::vector<std::shared_ptr<const SuperframeLayout>> again(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { again[static_cast<std::size_t>(t)] = getSuperframeLayout(RobustnessMode::A, 5, 48000); });
  for (auto& th : threads) th.join();
  ASSERT_NE(again[0], nullptr);
  for (const auto& p : again) EXPECT_EQ(p.get(), again[0].get());
  EXPECT_EQ(again[0]->cellTypes, cells);
  EXPECT_EQ(again[0]->mscCellsPerFrame, msc);
}

}  // namespace
}  // namespace drm::rx
