/*
 * Builds FAC blocks bit by bit, writes them with their bit count to a ThreadSafeStream and lets
 * Layer3FACDecoder read one per Process call. With MDI input switched on, a block goes on through
 * parsing into the shared parameters; otherwise its services and its CRC result are left alone.
 * The last tests call ApplyFac directly, without a stream, on a block that is too short and on
 * blocks from a recording.
 */
#include "drm/data/SdcInfoChain.h"
#include "drm/service/Layer3FACDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "SdcTestEncoder.h"
#include "drm/mdi/MdiFrame.h"
#include "drm/service/FacApplication.h"
#include "drm/stream/BitFrame.h"
#include "support/RsciRecords.h"
#include "support/TestData.h"

namespace drm {
namespace {

using namespace std::chrono_literals;

// Test-side FAC encoder from ETSI ES 201 980 clause 6.3 (channel parameters, one service
// parameter block, CRC-8 over the 64 data bits).
struct FacFields {
  int identity = 1, occupancy = 3, shortIl = 0, msc = 0, sdc = 0, services = 4;  // 1 audio
  int reconfig = 0, toggle = 0;
  std::uint32_t serviceId = 0x10A0B0;
  int shortId = 0, audioCa = 0, language = 5, isData = 0, descriptor = 10, dataCa = 0;
};

// The channel parameters take 20 bits and the service block 44, together the 64 data bits; the CRC
// makes it 72. A changed field width has to keep that sum, since the packing below reads exactly
// 64 bits.
std::vector<std::uint8_t> FacBlock(const FacFields& f) {
  test::BitWriter w;
  w.Put(0, 1);
  w.Put(f.identity, 2);
  w.Put(f.occupancy, 4);
  w.Put(f.shortIl, 1);
  w.Put(f.msc, 2);
  w.Put(f.sdc, 1);
  w.Put(f.services, 4);
  w.Put(f.reconfig, 3);
  w.Put(f.toggle, 1);
  w.Put(0, 1);
  w.Put(f.serviceId, 24);
  w.Put(f.shortId, 2);
  w.Put(f.audioCa, 1);
  w.Put(f.language, 4);
  w.Put(f.isData, 1);
  w.Put(f.descriptor, 5);
  w.Put(f.dataCa, 1);
  w.Put(0, 6);
  std::uint8_t bytes[8] = {};
  // The CRC works on bytes, so the bits are packed first, the earliest into the highest bit of
  // each byte.
  for (int i = 0; i < 64; ++i) bytes[i / 8] |= static_cast<std::uint8_t>(w.Bits()[i] << (7 - i % 8));
  w.Put(rx::crc8(bytes, 8), 8);
  return w.Bits();
}

// Packs the first count bits into whole bytes, 72 into 9 and 100 into 13. Missing bits stay zero
// and surplus ones are dropped. It returns void because a fatal assertion needs that, and such a
// failure leaves only this helper, not the calling test.
void WriteBits(ThreadSafeStream& s, const std::vector<std::uint8_t>& bits, std::uint32_t count) {
  std::vector<std::uint8_t> packed((count + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size() && i < count; ++i) {
    if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  ASSERT_TRUE(WriteBitFrame(s, count, packed));
}

class Layer3FACDecoderTest : public ::testing::Test {
 protected:
  Layer3FACDecoderTest() : stream_(1 << 16), layer_(&stream_, &p_) {
    clock_.Advance(50s);
    p_.SetClock(clock_);
  }
  mivo::FakeClock clock_;
  DRMParameters p_;
  SdcInfoChain info_{p_};
  // Stands before layer_, which keeps pointers to it and to p_: members are built in this order
  // and destroyed in reverse.
  ThreadSafeStream stream_;
  Layer3FACDecoder layer_;
};

TEST_F(Layer3FACDecoderTest, FrontEndModeOnlyReadsTheBlocks) {
  ParamsLock lock(p_);
  ASSERT_EQ(layer_.Initialize(), LayerStatus::kOk);
  WriteBits(stream_, FacBlock({}), 72);
  EXPECT_EQ(layer_.Process(), LayerStatus::kOk);
  EXPECT_FALSE(p_.services[0].HasService());
  // Even the block counter stays at 0, although the block has a good CRC.
  EXPECT_EQ(p_.facStatus.count, 0);
  EXPECT_EQ(p_.facApplyCount, 0u);
}

TEST_F(Layer3FACDecoderTest, MdiInputAppliesServicesAndCountsBlocks) {
  ParamsLock lock(p_);
  layer_.SetMdiInput(true);
  ASSERT_EQ(layer_.Initialize(), LayerStatus::kOk);
  p_.SetRobustnessMode(rx::RobustnessMode::B);
  FacFields f;
  f.occupancy = 3;
  f.msc = 0;  // 64-QAM
  f.services = 4;
  WriteBits(stream_, FacBlock(f), 72);
  EXPECT_EQ(layer_.Process(), LayerStatus::kOk);
  EXPECT_EQ(p_.services[0].serviceId, 0x10A0B0u);
  EXPECT_EQ(p_.services[0].language, 5);
  EXPECT_EQ(p_.services[0].serviceDescriptor, 10);
  EXPECT_EQ(p_.numAudioServices.load(), 1);
  EXPECT_EQ(p_.numDataServices.load(), 0);
  // The coded value 0 is stored as 2, so the field does not hold the raw FAC bits.
  EXPECT_EQ(p_.channel.mscMode, 2);
  EXPECT_EQ(p_.facStatus.status, DecodeState::kGood);
  EXPECT_EQ(p_.facStatus.goodCount, 1);

  auto bad = FacBlock(f);
  // Bit 30 lies in the service id, which covers bits 20 to 43. A CRC detects every single flipped
  // bit.
  bad[30] ^= 1;
  WriteBits(stream_, bad, 72);
  // A failed CRC is ordinary bad reception: the layer reports kOk and shows the failure only in
  // facStatus, where it raises the total but not the good count.
  EXPECT_EQ(layer_.Process(), LayerStatus::kOk);
  EXPECT_EQ(p_.facStatus.status, DecodeState::kFailed);
  EXPECT_EQ(p_.facStatus.count, 2);
  EXPECT_EQ(p_.facStatus.goodCount, 1);
}

TEST_F(Layer3FACDecoderTest, ReconfigurationCountdownFromFacBlocks) {
  layer_.SetMdiInput(true);
  ASSERT_EQ(layer_.Initialize(), LayerStatus::kOk);
  p_.SetRobustnessMode(rx::RobustnessMode::B);
  info_.Store().NoteAfsIndex(0);
  FacFields f;
  // A block without a reconfiguration comes first, so the 3 that follows is seen as a new
  // announcement.
  WriteBits(stream_, FacBlock(f), 72);
  ASSERT_EQ(layer_.Process(), LayerStatus::kOk);
  f.reconfig = 3;
  WriteBits(stream_, FacBlock(f), 72);
  ASSERT_EQ(layer_.Process(), LayerStatus::kOk);
  const std::int64_t now = p_.NowMs();
  // Mode B has superframes of 1200 ms, and three of them make 3600.
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), now + 3600);
  EXPECT_EQ(p_.reconfigurationAnnouncedMs.load(), now);
  clock_.Advance(3600ms);
  f.reconfig = 0;
  WriteBits(stream_, FacBlock(f), 72);
  ASSERT_EQ(layer_.Process(), LayerStatus::kOk);
  // The same number as before, but now it is the time at which the end was seen; it matches the
  // forecast because the clock moved by exactly 3600 ms.
  EXPECT_EQ(p_.reconfigurationTimeMs.load(), now + 3600);
  EXPECT_EQ(info_.Store().Copy().context.counters.reconfigurations, 1);
}

TEST_F(Layer3FACDecoderTest, ModeEBlocksSwitchTheModeAndOddLengthsAreRejected) {
  ASSERT_EQ(layer_.Initialize(), LayerStatus::kOk);
  p_.SetRobustnessMode(RobustnessMode::C);
  // The block holds nothing but zeros: its length of 120 makes the layer switch to mode E, even
  // without MDI input.
  WriteBits(stream_, std::vector<std::uint8_t>(120, 0), 120);
  EXPECT_EQ(layer_.Process(), LayerStatus::kOk);
  EXPECT_EQ(p_.GetRobustnessMode(), RobustnessMode::E);
  EXPECT_EQ(p_.GetSpectrumOccupancy(), 0);

  WriteBits(stream_, std::vector<std::uint8_t>(100, 1), 100);
  EXPECT_EQ(layer_.Process(), LayerStatus::kProcessingError);
  EXPECT_EQ(layer_.LastError(), "Invalid FAC bit count: expected 72, 116 or 120, got 100");
  // The rejected block was still read to its end, so the next read starts at a block boundary.
  WriteBits(stream_, FacBlock({}), 72);  // the stream stays in step
  EXPECT_EQ(layer_.Process(), LayerStatus::kOk);
}

TEST_F(Layer3FACDecoderTest, ThreadEndsWithItsStream) {
  layer_.SetMdiInput(true);
  // Run is enough by itself here; the test makes no Initialize call before it.
  std::thread t([&] { layer_.Run(); });
  for (int i = 0; i < 30; ++i) {
    WriteBits(stream_, FacBlock({}), 72);
    (void)p_.numAudioServices.load();
    (void)p_.IsRecent(1000);
  }
  // Finish stops further input but lets the thread read what is already queued, hence all 30
  // blocks are counted after the join.
  stream_.Finish();
  t.join();
  EXPECT_EQ(p_.Channel().facStatus.goodCount, 30);
}

TEST(ApplyFacTest, ShortInputIsZeroFilled) {
  DRMParameters p;
  p.SetRobustnessMode(RobustnessMode::E);
  rx::FacArbiter arbiter;
  EXPECT_FALSE(ApplyFac(arbiter, std::vector<std::uint8_t>(72, 1), p));  // padded to 116: bad CRC
  EXPECT_FALSE(arbiter.lastCrcGood);
  ParamsLock lock(p);
  // Still the starting value: a block that fails its CRC leaves the parameters as they were.
  EXPECT_EQ(p.toggleFlag, -1);
}

// The FAC blocks an established receiver decoded from the Radio Kuwait recording.
TEST(ApplyFacTest, KuwaitReferenceBlocks) {
  const char* ref = "drm/kuwait-15110khz-reference.rsci";
  if (!mivo::test::HaveTestData(ref)) GTEST_SKIP() << "no " << ref;
  DRMParameters p;
  p.SetRobustnessMode(rx::RobustnessMode::B);  // mode B
  // One arbiter serves the whole recording, because it carries state from block to block.
  rx::FacArbiter arbiter;
  int good = 0, total = 0;
  mivo::test::ForEachRsciRecord(mivo::test::TestDataPath(ref), [&](const std::uint8_t* af, std::size_t len) {
    MdiPacketContents c;
    if (ParseAfPacket(af, len, c) == 0 && c.fac.present) {
      std::vector<std::uint8_t> bits(c.fac.bitCount);
      // Unpacks from the highest bit down: bit 9, for example, is bit 6 of byte 1.
      for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (c.fac.value[i / 8] >> (7 - i % 8)) & 1;
      ++total;
      good += ApplyFac(arbiter, bits, p) ? 1 : 0;
    }
  });
  // Keeps an empty or barely readable recording from passing, as the next check alone would accept
  // 0 of 0.
  EXPECT_GT(total, 150);
  EXPECT_GE(good, total - 15);
  const ServiceSlot first = p.Services()[0];
  EXPECT_TRUE(first.HasService());
  EXPECT_EQ(first.isDataService, 0);
  EXPECT_EQ(p.numAudioServices.load(), 1);
  EXPECT_EQ(p.numDataServices.load(), 0);
  EXPECT_EQ(p.GetSpectrumOccupancy(), 3);
}

}  // namespace
}  // namespace drm
