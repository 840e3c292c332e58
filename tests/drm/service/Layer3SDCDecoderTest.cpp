/*
 * Feeds SDC blocks through a ThreadSafeStream to Layer3SDCDecoder and checks both outcomes: the
 * labels, counters and AFS index in DRMParameters, and the revision of the publisher in
 * SdcInfoChain. Applying and publishing are separate, so a block can be published without being
 * applied here, while a failed CRC prevents both. The last two tests run the layer in its own
 * thread and end it by finishing the stream or by a stop request with an abort.
 */
#include "drm/service/Layer3SDCDecoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "SdcTestEncoder.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/stream/BitFrame.h"
#include "support/WaitFor.h"

namespace drm {
namespace {

// Packs the bits with the first in the highest bit of each byte and zeros in the unused end of the
// last one; the exact bit count travels with them.
void WriteBlock(ThreadSafeStream& s, std::vector<std::uint8_t> bits) {
  std::vector<std::uint8_t> packed((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  ASSERT_TRUE(WriteBitFrame(s, static_cast<std::uint32_t>(bits.size()), packed));
}

std::vector<std::uint8_t> Sized(std::size_t bits) {
  // A good block of exactly `bits` bits when bits - 20 is a multiple of 8.
  auto b = test::SdcBlock(0, {test::LabelEntity(0, "Label")}, (bits - 20) / 8);
  // Fills up what whole bytes cannot reach. For 100 bits, 10 bytes and the 20 other bits fit
  // exactly; for 10000, 1247 bytes give 9996 and 4 zeros follow, so the test below checks that
  // such a block is counted, not that it is good.
  b.resize(bits, 0);
  return b;
}

TEST(Layer3SDCDecoderTest, NeedsAnOpenStream) {
  DRMParameters p;
  Layer3SDCDecoder none(nullptr, &p);
  // Process does not initialize on demand, so it refuses before the missing stream matters.
  EXPECT_EQ(none.Process(), LayerStatus::kNotInitialized);
  EXPECT_EQ(none.Initialize(), LayerStatus::kInitFailed);
  EXPECT_EQ(none.LastError(), "ThreadSafeStream is not available or finished");
}

TEST(Layer3SDCDecoderTest, BlocksOfImpossibleLengthAreDropped) {
  struct Case { std::size_t bits; bool counted; };
  // Both limits are inclusive: 100 and 10000 bits are taken, one bit less or more is not.
  const Case cases[] = {{99, false}, {100, true}, {10000, true}, {10001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    DRMParameters p;
    ThreadSafeStream s(1 << 16);
    Layer3SDCDecoder layer(&s, &p);
    ASSERT_EQ(layer.Initialize(), LayerStatus::kOk);
    WriteBlock(s, Sized(c.bits));
    // A dropped block is no error to the caller. Only LastError tells of it, and sdcStatus does
    // not count it at all, not even as a failure.
    EXPECT_EQ(layer.Process(), LayerStatus::kOk);
    ParamsLock lock(p);
    EXPECT_EQ(p.sdcStatus.count, c.counted ? 1 : 0);
    if (!c.counted) {
      EXPECT_EQ(layer.LastError(), "Invalid SDC bit count: " + std::to_string(c.bits));
      // The block carried index 0, so -1 shows that nothing of it was applied.
      EXPECT_EQ(p.afsIndex, -1);
    }
  }
}

TEST(Layer3SDCDecoderTest, FrontEndModeParsesWithoutApplyingButStillPublishes) {
  DRMParameters p;
  ThreadSafeStream s(1 << 16);
  Layer3SDCDecoder layer(&s, &p);
  SdcInfoChain info(p);
  // Connects the publisher to the layer; the revision checked at the end depends on it.
  info.Attach(layer);
  layer.SetApplyFlag(false);
  ASSERT_EQ(layer.Initialize(), LayerStatus::kOk);
  info.Store().NoteAfsIndex(2);  // what the Layer-1 host would have applied
  WriteBlock(s, test::SdcBlock(2, {test::LabelEntity(0, "X")}, 12));
  EXPECT_EQ(layer.Process(), LayerStatus::kOk);
  EXPECT_TRUE(p.Services()[0].label.empty());
  EXPECT_EQ(p.Channel().sdcStatus.count, 0);
  EXPECT_EQ(info.Publisher().GetRevision(), 1u);
}

TEST(Layer3SDCDecoderTest, CrcErrorCountsButRunsNeitherMonitorNorPublisher) {
  DRMParameters p;
  ThreadSafeStream s(1 << 16);
  Layer3SDCDecoder layer(&s, &p);
  SdcInfoChain info(p);
  info.Attach(layer);
  ASSERT_EQ(layer.Initialize(), LayerStatus::kOk);
  auto corrupt = test::SdcBlock(0, {test::LabelEntity(0, "Label"), test::LabelEntity(1, "Other")});
  // One flipped bit is enough, as a CRC detects every single-bit error.
  corrupt[40] ^= 1;
  WriteBlock(s, corrupt);
  EXPECT_EQ(layer.Process(), LayerStatus::kOk);
  const DecodeStatus bad = p.Channel().sdcStatus;
  EXPECT_EQ(bad.status, DecodeState::kFailed);
  EXPECT_EQ(bad.count, 1);
  EXPECT_EQ(bad.goodCount, 0);
  // The revision moves only with the good block further down, which makes it 1.
  EXPECT_EQ(info.Publisher().GetRevision(), 0u);

  WriteBlock(s, test::SdcBlock(0, {test::LabelEntity(0, "Label"), test::LabelEntity(1, "Other")}));
  EXPECT_EQ(layer.Process(), LayerStatus::kOk);
  const DecodeStatus good = p.Channel().sdcStatus;
  EXPECT_EQ(good.status, DecodeState::kGood);
  EXPECT_EQ(good.goodCount, 1);
  EXPECT_EQ(p.Services()[1].label, "Other");
  EXPECT_EQ(info.Publisher().GetRevision(), 1u);
}

TEST(Layer3SDCDecoderTest, ThreadDrainsTheStreamAndEndsAtItsEnd) {
  DRMParameters p;
  ThreadSafeStream s(1 << 20);
  Layer3SDCDecoder layer(&s, &p);
  std::thread t([&] { layer.Run(); });
  for (int i = 0; i < 50; ++i) {
    WriteBlock(s, test::SdcBlock(i % 4, {test::LabelEntity(i % 4, "Svc" + std::to_string(i)),
                                         test::AnnouncementEntity(0, 1, 0, i % 4, 8, 8)}));
    (void)p.GetAnnouncementEntries();  // the supervisor reads while the layer writes
    (void)p.ewfActive.load();
  }
  // Blocks still queued are read before the thread ends, so all 50 are counted.
  s.Finish();
  t.join();
  EXPECT_EQ(p.Channel().sdcStatus.goodCount, 50);
  // Slot 1 gets the blocks with i % 4 == 1, of which 49 is the last; its label shows that the
  // blocks were applied in order.
  EXPECT_EQ(p.Services()[1].label, "Svc49");
}

// The thread has applied one block and waits in its read for the next: a stop request and the
// stream's abort end it.
TEST(Layer3SDCDecoderTest, RequestStopEndsABlockedThread) {
  DRMParameters p;
  ThreadSafeStream s(1 << 16);
  Layer3SDCDecoder layer(&s, &p);
  mivo::test::Handshake applied, ended;
  // Called after a good block, which lets the test wait for the first block to be applied before
  // it stops the thread.
  layer.SetGoodBlockHandler([&] { applied.Signal(); });
  std::thread t([&] {
    layer.Run();
    ended.Signal();
  });
  WriteBlock(s, test::SdcBlock(0, {test::LabelEntity(0, "First"), test::AnnouncementEntity(0, 1, 0, 0, 8, 8)}));
  EXPECT_TRUE(applied.WaitFor(1)) << "the block is applied";
  // Set before the abort wakes the read, so the thread finds the request already there when it
  // comes back.
  layer.RequestStop();
  s.Abort();
  EXPECT_TRUE(ended.WaitFor(1)) << "the blocked thread ends";
  t.join();
  // The aborted read does not count as another good block.
  EXPECT_EQ(applied.Count(), 1);
  EXPECT_EQ(p.Channel().sdcStatus.goodCount, 1);
  EXPECT_EQ(p.Services()[0].label, "First");
}

}  // namespace
}  // namespace drm
