#include "codec/aac/dec_runtime.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "codec/aac/dec_scratch.h"

namespace dec_runtime_test {

namespace {

TEST(DecRuntimeTest, AllocReturnsZeroedAlignedAreas) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{100000}}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(dec_alloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0xAB, size);  // the whole area is ours to write
  }
}

// Two decoders' contexts: each bound one has its own record and block list, nesting restores the
// outer one, and closing a context releases exactly its own blocks.
TEST(DecRuntimeTest, EachContextHasItsOwnScratchAndReleasesItsOwnBlocks) {
  const uint64_t start = dec_alloc_live_blocks();
  DecScratch* own = dec_scratch();
  DecContext* a = dec_context_open();
  DecContext* b = dec_context_open();
  EXPECT_EQ(dec_context_enter(a), nullptr);
  DecScratch* in_a = dec_scratch();
  EXPECT_NE(in_a, own);
  EXPECT_EQ(in_a->fft, nullptr);  // a new context starts zero
  in_a->upper = dec_alloc(10);
  dec_alloc(20);
  EXPECT_EQ(dec_context_enter(b), a);
  DecScratch* in_b = dec_scratch();
  EXPECT_NE(in_b, in_a);
  EXPECT_EQ(in_b->upper, nullptr);
  dec_alloc(30);
  dec_context_leave(a);
  EXPECT_EQ(dec_scratch(), in_a);
  dec_context_leave(nullptr);
  EXPECT_EQ(dec_scratch(), own);
  EXPECT_EQ(dec_alloc_live_blocks(), start + 3);
  dec_context_close(a);
  EXPECT_EQ(dec_alloc_live_blocks(), start + 1);
  dec_context_close(b);
  EXPECT_EQ(dec_alloc_live_blocks(), start);
  dec_context_close(nullptr);
}

int g_builds = 0;
void CountBuild() { ++g_builds; }

TEST(DecRuntimeTest, CallOnceRunsTheBuilderOnce) {
  static DecOnce once;
  EXPECT_EQ(dec_call_once(&once, CountBuild), DecResult::kOk);
  EXPECT_EQ(dec_call_once(&once, CountBuild), DecResult::kOk);
  EXPECT_EQ(g_builds, 1);
}

TEST(DecRuntimeTest, MutexLocksAndUnlocks) {
  static DecMutex lock;
  EXPECT_EQ(dec_mutex_lock(&lock), 0);
  EXPECT_FALSE(lock.m.try_lock());
  EXPECT_EQ(dec_mutex_unlock(&lock), 0);
  EXPECT_TRUE(lock.m.try_lock());
  lock.m.unlock();
}

// A read-only page in the middle proves that chunks which are already zero are never written:
// a write there would fault.
TEST(DecRuntimeTest, ZeroChunkedClearsOnlyChunksThatNeedIt) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page % 4096, 0);
  auto* base = static_cast<unsigned char*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  std::memset(base + 5, 0x11, page - 5);
  std::memset(base + 2 * page, 0x22, page - 7);
  ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
  dec_zero_chunked(base + 3, 3 * page - 10);
  for (long i = 0; i < 3 * page; ++i) ASSERT_EQ(base[i], 0) << i;  // outside the range: zero already
  munmap(base, 3 * page);

  unsigned char small[10];
  std::memset(small, 0x5A, sizeof small);
  dec_zero_chunked(small + 2, 0);
  EXPECT_EQ(small[2], 0x5A);
  dec_zero_chunked(small + 2, 6);
  EXPECT_EQ(small[1], 0x5A);
  EXPECT_EQ(small[2], 0);
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(small[8], 0x5A);
}

TEST(DecRuntimeTest, OutsideADecoderTheThreadsOwnContextServes) {
  DecScratch* s = dec_scratch();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s, dec_scratch());
}

}  // namespace

}  // namespace dec_runtime_test
