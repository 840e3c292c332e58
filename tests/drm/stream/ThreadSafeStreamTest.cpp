#include "drm/stream/ThreadSafeStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "drm/stream/BitFrame.h"
#include "support/WaitFor.h"

namespace drm {

// Damages guard words the way a stray heap write would.
struct ThreadSafeStreamTestPeer {
  static void DamagePre(ThreadSafeStream& s) { s.guard_pre_ = 0; }
  // True once a reader is blocked in the stream's wait (seen under the stream's lock, so it has
  // released the lock inside the wait and only a write or the end can wake it).
  static bool ReaderBlocked(ThreadSafeStream& s) {
    std::lock_guard<std::mutex> lock(s.mutex_);
    return s.waiting_readers_ > 0;
  }
};

namespace {

std::vector<std::uint8_t> Seq(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ThreadSafeStreamTest, RejectsZeroCapacity) {
  EXPECT_THROW(ThreadSafeStream(0), std::invalid_argument);
}

TEST(ThreadSafeStreamTest, PartialWriteKeepsLeadingBytesAndCountsTheRest) {
  ThreadSafeStream s(40);
  const auto fill = Seq(30, 100);
  ASSERT_EQ(s.Write(fill.data(), 30), 30u);
  int calls = 0;
  std::size_t seen = 0;
  s.SetWriteCallback([&](const std::uint8_t*, std::size_t n) { ++calls; seen = n; });
  const auto data = Seq(25);
  EXPECT_EQ(s.Write(data.data(), 25), 10u);  // 10 bytes free
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 10u);                      // the callback sees the accepted bytes only
  EXPECT_EQ(s.DroppedBytes(), 15u);
  EXPECT_EQ(s.Write(data.data(), 5), 0u);    // full
  EXPECT_EQ(s.Write(data.data(), 0), 0u);    // empty write
  EXPECT_EQ(calls, 1);
  std::vector<std::uint8_t> out(40);
  ASSERT_EQ(s.Read(out.data(), 40), 40u);
  EXPECT_TRUE(std::equal(out.begin() + 30, out.end(), data.begin()));
}

TEST(ThreadSafeStreamTest, FramedWriteIsAllOrNothing) {
  ThreadSafeStream s(20);
  const auto a = Seq(12);
  ASSERT_TRUE(s.WriteAll(a.data(), 12));
  const auto b = Seq(9, 50);
  EXPECT_FALSE(s.WriteAll(b.data(), 9));  // 8 free: nothing goes in
  EXPECT_EQ(s.Available(), 12u);
  EXPECT_EQ(s.DroppedWrites(), 1u);
  EXPECT_EQ(s.DroppedBytes(), 9u);
  EXPECT_TRUE(s.WriteAll(b.data(), 8));   // exactly fits
  EXPECT_EQ(s.FreeSpace(), 0u);
  s.Finish();
  EXPECT_FALSE(s.WriteAll(b.data(), 1));  // finished streams refuse
}

TEST(ThreadSafeStreamTest, WrapsAroundAndEndsExactlyAtBufferEnd) {
  ThreadSafeStream s(16);
  std::vector<std::uint8_t> out(16);
  const auto a = Seq(10);
  ASSERT_EQ(s.Write(a.data(), 10), 10u);
  ASSERT_EQ(s.Read(out.data(), 4), 4u);      // read position 4, 6 buffered
  const auto b = Seq(10, 200);                // fills to the end, then wraps 4 bytes
  ASSERT_EQ(s.Write(b.data(), 10), 10u);
  ASSERT_EQ(s.Read(out.data(), 16), 16u);
  const std::vector<std::uint8_t> want = {4, 5, 6, 7, 8, 9, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209};
  EXPECT_EQ(out, want);
  // Empty after the read: positions back at 0. A write ending exactly at the end then wraps
  // the write position to 0, so the next byte lands at the start.
  const auto c = Seq(16, 1);
  ASSERT_EQ(s.Write(c.data(), 16), 16u);
  ASSERT_EQ(s.Read(out.data(), 15), 15u);
  const std::uint8_t x = 99;
  ASSERT_EQ(s.Write(&x, 1), 1u);
  ASSERT_EQ(s.Read(out.data(), 16), 2u);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[1], 99);
}

TEST(ThreadSafeStreamTest, CompactionKeepsDataIntactAcrossLargeReads) {
  // Far enough into a large buffer that compaction moves the remainder to the front; the data
  // must come out unchanged whether or not it moved.
  ThreadSafeStream s(1 << 20);
  const auto data = Seq(200000);
  ASSERT_EQ(s.Write(data.data(), data.size()), data.size());
  std::vector<std::uint8_t> out(data.size());
  std::size_t got = 0;
  for (std::size_t chunk : {70000u, 60000u, 60000u, 5000u, 5000u}) {
    ASSERT_EQ(s.Read(out.data() + got, chunk), chunk);
    got += chunk;
    // More data after a compaction must continue the same byte sequence.
  }
  EXPECT_EQ(out, data);
  const auto more = Seq(3000, 7);
  ASSERT_EQ(s.Write(more.data(), more.size()), more.size());
  std::vector<std::uint8_t> tail(3000);
  ASSERT_TRUE(s.ReadExact(tail.data(), 3000));
  EXPECT_EQ(tail, more);
}

TEST(ThreadSafeStreamTest, CompactionAfterPartialReadPreservesOrder) {
  ThreadSafeStream s(1 << 18);
  const auto data = Seq(80000);
  ASSERT_EQ(s.Write(data.data(), data.size()), data.size());
  std::vector<std::uint8_t> out(80000);
  ASSERT_EQ(s.Read(out.data(), 70000), 70000u);  // 10000 left at 70000: compacted to 0
  const auto more = Seq(1000, 3);
  ASSERT_EQ(s.Write(more.data(), more.size()), 1000u);
  ASSERT_EQ(s.Read(out.data() + 70000, 10000), 10000u);
  EXPECT_EQ(out, data);
  std::vector<std::uint8_t> rest(1000);
  ASSERT_EQ(s.Read(rest.data(), 1000), 1000u);
  EXPECT_EQ(rest, more);
}

// The buffer grows with the fill while the ring has wrapped: the held bytes keep their order,
// the capacity still bounds the fill exactly, and an idle stream stays at its first buffer.
TEST(ThreadSafeStreamTest, BufferGrowsWithTheFillUpToTheCapacity) {
  const std::uint64_t start = ThreadSafeStream::kInitialBuffer;
  const std::uint64_t capacity = 4 * start + 100;  // not a power of two: the last step is cut
  ThreadSafeStream s(capacity);
  EXPECT_EQ(s.BufferSize(), start);
  std::vector<std::uint8_t> in, out;
  std::uint8_t next = 0;
  auto write = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = next++;
    in.insert(in.end(), v.begin(), v.end());
    return s.WriteAll(v.data(), v.size());
  };
  ASSERT_TRUE(write(start - 10));
  std::vector<std::uint8_t> chunk(start);
  ASSERT_EQ(s.Read(chunk.data(), start / 2), start / 2);  // read position mid-buffer
  out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(start / 2));
  ASSERT_TRUE(write(start / 2));                           // wraps inside the first buffer
  EXPECT_EQ(s.BufferSize(), start);
  ASSERT_TRUE(write(start));                               // held bytes outgrow it: doubled
  EXPECT_EQ(s.BufferSize(), 2 * start);
  const std::uint64_t held = s.Available();
  ASSERT_TRUE(write(capacity - held));                     // exactly full, the buffer at capacity
  EXPECT_EQ(s.BufferSize(), capacity);
  EXPECT_EQ(s.FreeSpace(), 0u);
  EXPECT_FALSE(write(1));                                  // full: refused and counted as before
  in.pop_back();
  EXPECT_EQ(s.DroppedWrites(), 1u);
  const std::uint8_t x = 7;
  EXPECT_EQ(s.Write(&x, 1), 0u);
  EXPECT_EQ(s.DroppedBytes(), 2u);
  while (s.Available() > 0) {
    const std::uint64_t k = s.Read(chunk.data(), chunk.size());
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(k));
  }
  EXPECT_EQ(out, in);

  ThreadSafeStream small(100);  // below the first buffer: the capacity is the buffer
  EXPECT_EQ(small.BufferSize(), 100u);
}

TEST(ThreadSafeStreamTest, ReadReturnsWhatIsBufferedWithoutWaiting) {
  ThreadSafeStream s(1024);
  const auto a = Seq(30);
  s.Write(a.data(), 30);
  std::vector<std::uint8_t> out(100);
  EXPECT_EQ(s.Read(out.data(), 100), 30u);
}

TEST(ThreadSafeStreamTest, FinishLetsReaderDrainThenReportsEnd) {
  ThreadSafeStream s(1024);
  const auto a = Seq(50);
  s.Write(a.data(), 50);
  s.Finish();
  EXPECT_FALSE(s.IsFinished());  // still 50 bytes to read
  std::vector<std::uint8_t> out(50);
  EXPECT_TRUE(s.ReadExact(out.data(), 50));
  EXPECT_TRUE(s.IsFinished());
  EXPECT_EQ(s.Read(out.data(), 1), 0u);
  EXPECT_FALSE(s.ReadExact(out.data(), 1));
  EXPECT_EQ(s.Write(a.data(), 1), 0u);
}

TEST(ThreadSafeStreamTest, ReadExactConsumesPartialDataWhenStreamEnds) {
  ThreadSafeStream s(1024);
  const auto a = Seq(4);
  s.Write(a.data(), 4);
  s.Finish();
  std::uint8_t out[8];
  EXPECT_FALSE(s.ReadExact(out, 8));
  EXPECT_EQ(s.Available(), 0u);
  EXPECT_TRUE(s.ReadExact(out, 0));
}

TEST(ThreadSafeStreamTest, ReopenAfterAbortStartsEmptyAndAcceptsWrites) {
  ThreadSafeStream s(64);
  const auto a = Seq(20);
  s.Write(a.data(), 20);
  s.Abort();
  EXPECT_TRUE(s.IsFinished());
  EXPECT_EQ(s.Available(), 0u);
  EXPECT_EQ(s.Write(a.data(), 5), 0u);
  s.Reopen();
  EXPECT_FALSE(s.IsFinished());
  EXPECT_EQ(s.FreeSpace(), 64u);
  EXPECT_EQ(s.Write(a.data(), 5), 5u);
  std::uint8_t out[5];
  EXPECT_TRUE(s.ReadExact(out, 5));
  EXPECT_EQ(std::memcmp(out, a.data(), 5), 0);
}

TEST(ThreadSafeStreamTest, DamagedGuardRefusesEveryWrite) {
  ThreadSafeStream s(64);
  ThreadSafeStreamTestPeer::DamagePre(s);
  EXPECT_FALSE(s.GuardsIntact());
  int calls = 0;
  s.SetWriteCallback([&](const std::uint8_t*, std::size_t) { ++calls; });
  const auto a = Seq(8);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.Write(a.data(), 8), 0u);
  EXPECT_FALSE(s.WriteAll(a.data(), 8));
  EXPECT_EQ(s.Available(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(ThreadSafeStreamTest, CallbackRemovedWithEmptyFunction) {
  ThreadSafeStream s(64);
  int calls = 0;
  s.SetWriteCallback([&](const std::uint8_t*, std::size_t) { ++calls; });
  const auto a = Seq(8);
  s.WriteAll({std::span<const std::uint8_t>(a.data(), 3), std::span<const std::uint8_t>(a.data() + 3, 5)});
  EXPECT_EQ(calls, 2);  // one call per piece
  s.SetWriteCallback({});
  s.Write(a.data(), 8);
  EXPECT_EQ(calls, 2);
}

// --- threads ---------------------------------------------------------------------------------

class BlockedReaderTest : public ::testing::TestWithParam<bool> {};

TEST_P(BlockedReaderTest, FinishOrAbortReleasesBlockedReader) {
  const bool abort = GetParam();
  ThreadSafeStream s(256);
  std::atomic<int> result{-1};
  std::thread reader([&] {
    std::uint8_t out[16];
    result = s.ReadExact(out, 16) ? 1 : 0;
  });
  const auto a = Seq(8);
  s.Write(a.data(), 8);  // half of what the reader wants: it takes those and waits for more
  EXPECT_TRUE(mivo::test::WaitFor([&] { return ThreadSafeStreamTestPeer::ReaderBlocked(s); }));
  EXPECT_EQ(result.load(), -1);
  if (abort) {
    s.Abort();
  } else {
    s.Finish();
  }
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(s.IsFinished());
}

INSTANTIATE_TEST_SUITE_P(EndKinds, BlockedReaderTest, ::testing::Bool());

TEST(ThreadSafeStreamThreadTest, FinishReleasesReaderWaitingOnEmptyStream) {
  auto s = std::make_unique<ThreadSafeStream>(64);
  std::thread reader([&] {
    std::uint8_t b;
    EXPECT_EQ(s->Read(&b, 1), 0u);
  });
  // Finish only once the reader waits: a Finish before it would let the read end without ever
  // blocking, and the wake-up would go untested.
  EXPECT_TRUE(mivo::test::WaitFor([&] { return ThreadSafeStreamTestPeer::ReaderBlocked(*s); }));
  s->Finish();
  reader.join();
  s.reset();
}

TEST(ThreadSafeStreamThreadTest, ProducerConsumerKeepsEveryFrameInOrder) {
  // Small ring so the writer hits a full stream, wraps constantly and compaction runs.
  ThreadSafeStream s(4096);
  constexpr std::uint32_t kFrames = 20000;
  auto frame = [](std::uint32_t i, std::uint32_t& bits) {
    bits = 1 + (i * 37) % 3000;
    std::vector<std::uint8_t> payload(BitFrameBytes(bits), static_cast<std::uint8_t>(i));
    payload.back() &= static_cast<std::uint8_t>(0xFF << ((8 - bits % 8) % 8));
    return payload;
  };
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kFrames && !failed.load(); ++i) {
      std::uint32_t bits = 0;
      const auto payload = frame(i, bits);
      while (!WriteBitFrame(s, bits, payload) && !failed.load()) std::this_thread::yield();
    }
    s.Finish();
  });
  std::uint32_t n = 0;
  std::uint32_t bits = 0;
  std::vector<std::uint8_t> packed;
  bool ok = true;
  while (ReadBitFrame(s, kMaxFramedBits, bits, packed) == BitFrameStatus::kOk) {
    std::uint32_t want = 0;
    if (frame(n, want) != packed || bits != want) {
      ok = false;
      failed = true;
      break;
    }
    ++n;
  }
  writer.join();
  EXPECT_TRUE(ok) << "frame " << n;
  EXPECT_EQ(n, kFrames);
  EXPECT_GT(s.DroppedWrites(), 0u);  // the writer did run into a full ring and retried
}

TEST(ThreadSafeStreamThreadTest, CallbackSwapDuringWritesIsSafe) {
  ThreadSafeStream s(1 << 16);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen{0};
  std::thread writer([&] {
    std::uint8_t b[64] = {};
    while (!stop.load()) {
      s.Write(b, sizeof b);
      s.Abort();
      s.Reopen();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    s.SetWriteCallback([&](const std::uint8_t*, std::size_t n) { seen += n; });
    s.SetWriteCallback({});
  }
  stop = true;
  writer.join();
  SUCCEED();
}

// --- bit-count framing -----------------------------------------------------------------------

TEST(BitFrameTest, FacBlockFramingBytes) {
  ThreadSafeStream s(64);
  std::vector<std::uint8_t> packed(9, 0xA5);
  ASSERT_TRUE(WriteBitFrame(s, 72, packed));
  std::uint8_t head[4];
  ASSERT_TRUE(s.ReadExact(head, 4));
  EXPECT_EQ(head[0], 0x00);
  EXPECT_EQ(head[1], 0x00);
  EXPECT_EQ(head[2], 0x00);
  EXPECT_EQ(head[3], 0x48);
  EXPECT_EQ(s.Available(), 9u);
  // A payload that does not match the count is refused.
  EXPECT_FALSE(WriteBitFrame(s, 72, std::vector<std::uint8_t>(8)));
}

TEST(BitFrameTest, ReaderChecksCountBeforePayload) {
  ThreadSafeStream s(1 << 16);
  std::vector<std::uint8_t> big(BitFrameBytes(20000), 1);
  ASSERT_TRUE(WriteBitFrame(s, 20000, big));
  std::vector<std::uint8_t> small = {0xC0};
  ASSERT_TRUE(WriteBitFrame(s, 2, small));
  // A count no writer of the chain produces: must not be read as 512 MiB.
  const std::uint8_t damaged[4] = {0xFF, 0xFF, 0xFF, 0xF0};
  ASSERT_TRUE(s.WriteAll(damaged, 4));
  std::uint32_t bits = 0;
  std::vector<std::uint8_t> packed;
  EXPECT_EQ(ReadBitFrame(s, 10000, bits, packed), BitFrameStatus::kTooLong);
  EXPECT_EQ(bits, 20000u);
  EXPECT_EQ(ReadBitFrame(s, 10000, bits, packed), BitFrameStatus::kOk);  // still in step
  EXPECT_EQ(bits, 2u);
  EXPECT_EQ(packed, small);
  EXPECT_EQ(ReadBitFrame(s, 10000, bits, packed), BitFrameStatus::kDesync);
  EXPECT_EQ(bits, 0xFFFFFFF0u);
  s.Finish();
  EXPECT_EQ(ReadBitFrame(s, 10000, bits, packed), BitFrameStatus::kEndOfStream);
}

}  // namespace
}  // namespace drm
