#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/aac/fft_mixed_radix.h"

namespace {

std::atomic<int> g_builds{0};
int g_built_value = 0;  // plain: readers rely on dec_call_once for the ordering

void SlowBuilder() {
  g_builds.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // late arrivals must wait
  g_built_value = 42;
}

TEST(DecRuntimeThreadsTest, EightThreadsRacingCallOnceBuildOnce) {
  static DecOnce once;
  std::atomic<bool> go{false};
  std::atomic<int> seen_built{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (dec_call_once(&once, SlowBuilder) == 0 && g_built_value == 42) seen_built.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_builds.load(), 1);
  EXPECT_EQ(seen_built.load(), 8);
}

std::atomic<int> g_destroyed{0};
void CountDestroy(void* v) {
  EXPECT_NE(v, nullptr);
  g_destroyed.fetch_add(1);
}

// One test for the slot table as a whole: the block list takes one of the four slots.
TEST(DecRuntimeThreadsTest, SlotDestructorsRunAtThreadExitAndSlotsRunOut) {
  dec_alloc(16);  // makes sure the block list has its slot
  int32_t slot = -1;
  ASSERT_EQ(dec_tss_create(&slot, CountDestroy), 0);
  int value = 0;
  std::thread t([&] {
    EXPECT_EQ(dec_tss_get(slot), nullptr);  // every thread starts unset
    EXPECT_EQ(dec_tss_set(slot, &value), 0);
    EXPECT_EQ(dec_tss_get(slot), &value);
  });
  t.join();
  EXPECT_EQ(g_destroyed.load(), 1);
  std::thread idle([] {});  // never set: no destructor call
  idle.join();
  EXPECT_EQ(g_destroyed.load(), 1);

  int created = 2;
  int32_t extra = -1;
  while (dec_tss_create(&extra, CountDestroy) == 0) ++created;
  EXPECT_EQ(created, kDecTssSlots);
  EXPECT_EQ(dec_tss_create(&extra, CountDestroy), -1);
}

TEST(DecRuntimeThreadsTest, BlocksOfAJoinedThreadAreReleased) {
  // The leak checker of the sanitizer build checks the same at exit.
  const uint64_t before = dec_alloc_live_blocks();
  uint64_t during = 0;
  std::thread t([&] {
    for (int i = 0; i < 5; ++i) static_cast<unsigned char*>(dec_alloc(100000))[99999] = 1;
    during = dec_alloc_live_blocks();
  });
  t.join();
  EXPECT_EQ(during, before + 5);
  EXPECT_EQ(dec_alloc_live_blocks(), before);
}

TEST(DecRuntimeThreadsTest, EachThreadHasItsOwnZeroedScratch) {
  double re[4] = {1, 2, 3, 4};
  double im[4] = {};
  ASSERT_EQ(fft_mixed_radix(re, im, 4, -1), 0);  // gives this thread its FFT buffers
  DecThreadScratch* mine = dec_thread_scratch();
  ASSERT_NE(mine->fft, nullptr);
  DecThreadScratch* other = nullptr;
  bool other_zero = false;
  std::thread t([&] {
    other = dec_thread_scratch();
    other_zero = other->fft == nullptr;
  });
  t.join();
  EXPECT_NE(other, mine);
  EXPECT_TRUE(other_zero);
}

}  // namespace
