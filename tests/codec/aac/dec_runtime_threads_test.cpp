#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"
#include "codec/aac/fft_mixed_radix.h"

namespace dec_runtime_threads_test {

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
      if (dec_call_once(&once, SlowBuilder) == DecResult::kOk && g_built_value == 42) seen_built.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_builds.load(), 1);
  EXPECT_EQ(seen_built.load(), 8);
}

// A decoder's context goes with the decoder, not with the thread that happens to run it: the
// buffers one thread made in it serve the next thread that binds it.
TEST(DecRuntimeThreadsTest, AContextFollowsItsDecoderAcrossThreads) {
  DecContext* context = dec_context_open();
  DecScratch* first = nullptr;
  std::thread a([&] {
    DecContext* previous = dec_context_enter(context);
    double re[4] = {1, 2, 3, 4};
    double im[4] = {};
    EXPECT_EQ(fft_mixed_radix(re, im, 4, -1), DecResult::kOk);
    first = dec_scratch();
    dec_context_leave(previous);
  });
  a.join();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->fft, nullptr);
  std::thread b([&] {
    DecContext* previous = dec_context_enter(context);
    EXPECT_EQ(dec_scratch(), first);
    dec_context_leave(previous);
    EXPECT_NE(dec_scratch(), first);  // outside it, the thread's own
  });
  b.join();
  dec_context_close(context);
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
  ASSERT_EQ(fft_mixed_radix(re, im, 4, -1), DecResult::kOk);  // gives this thread its FFT buffers
  DecScratch* mine = dec_scratch();
  ASSERT_NE(mine->fft, nullptr);
  DecScratch* other = nullptr;
  bool other_zero = false;
  std::thread t([&] {
    other = dec_scratch();
    other_zero = other->fft == nullptr;
  });
  t.join();
  EXPECT_NE(other, mine);
  EXPECT_TRUE(other_zero);
}

}  // namespace

}  // namespace dec_runtime_threads_test
