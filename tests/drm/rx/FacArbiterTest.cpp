/*
 * Feeds FAC blocks from the test transmitter to the arbiter and checks what it reads, confirms and
 * accepts. Config() describes what is sent and Context() the committed receiver state that agrees
 * with it, so a test creates a mismatch by altering one of them. Fields are overwritten with
 * SetField and the CRC is then renewed with FixCrc, while a CRC failure is made by flipping a bit
 * and leaving the CRC as it was. The arbiter remembers earlier blocks, so the order and number of
 * parseBlock calls are part of each test.
 */
#include "drm/rx/FacArbiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "drm/rx/Crc.h"
#include "testkit/drmtx/Content.h"

namespace drm::rx {
namespace {

using Bits = std::vector<std::uint8_t>;

// One audio and one data service. Mode 4 stands for mode E and needs its own occupancy,
// constellations and sample rate; any change here has to be mirrored in Context(), or the tests
// that expect matching parameters fail.
testtx::TxConfig Config(int mode = 1) {
  testtx::TxConfig c;
  c.mode = mode;
  c.occupancy = mode == 4 ? 0 : 3;
  c.mscQam = mode == 4 ? 16 : 64;
  c.sdcQam = mode == 4 ? 4 : 16;
  c.sampleRate = mode == 4 ? 192000 : 48000;
  testtx::ServiceConfig audio;
  audio.serviceId = 0xABCDEF;
  audio.language = 5;
  audio.serviceDescriptor = 10;
  testtx::ServiceConfig data;
  data.serviceId = 0x123456;
  data.isData = true;
  data.serviceDescriptor = 3;
  data.dataCa = true;
  c.services = {audio, data};
  return testtx::Normalised(c);
}

// The committed state that matches Config().
FacParseContext Context(int mode = 1) {
  FacParseContext ctx;
  ctx.modeE = mode == 4;
  ctx.occupancy = mode == 4 ? 0 : 3;
  // These are codes and not constellation sizes: Config()'s 64-QAM is 2 here, and its 16-QAM in
  // mode E is 1.
  ctx.mscModeCode = mode == 4 ? 1 : 2;
  ctx.sdcModeBit = false;
  ctx.audioServices = 1;
  ctx.dataServices = 1;
  // The same identifiers and short ids as the blocks carry: audio under 0, data under 1.
  ctx.slots[0] = {true, 0xABCDEF, 0};
  ctx.slots[1] = {true, 0x123456, 1};
  return ctx;
}

// Writes the value highest bit first, one bit per element, so 5 in four bits becomes 0, 1, 0, 1.
// The range is not checked: pos + count must stay within the block.
void SetField(Bits& bits, std::size_t pos, int count, std::uint32_t value) {
  for (int i = 0; i < count; ++i) bits[pos + static_cast<std::size_t>(i)] = (value >> (count - 1 - i)) & 1u;
}

void FixCrc(Bits& bits, bool modeE) {
  // The 8-bit CRC follows directly: 64 + 8 = 72 bits in modes A to D, 108 + 8 = 116 in mode E.
  const std::size_t data = modeE ? 108 : 64;
  Crc crc(CrcKind::Crc8);
  for (std::size_t i = 0; i < data; ++i) crc.pushBit(bits[i] != 0);
  // Four zero bits fill 108 up to 112, a whole number of bytes. They enter the CRC only and are
  // not stored in the block.
  if (modeE) crc.pushBits(0, 4);
  SetField(bits, data, 8, crc.value());
}

TEST(FacArbiterTest, ServicesCodeTable) {
  // One audio and four data services make five, more than the code table covers, so there is no
  // code.
  EXPECT_EQ(servicesToFacCode(1, 4), -1);
  EXPECT_EQ(servicesToFacCode(0, 0), -1);
  // Code 0 is a real entry, so a missing code has to be tested as negative and not as zero.
  EXPECT_EQ(servicesToFacCode(4, 0), 0);
  EXPECT_EQ(servicesToFacCode(0, 4), 15);
  EXPECT_EQ(servicesToFacCode(5, 0), -1);
  std::int32_t a = -1, d = -1;
  EXPECT_FALSE(facCodeToServices(14, a, d));
  EXPECT_FALSE(facCodeToServices(11, a, d));
  EXPECT_FALSE(facCodeToServices(16, a, d));
  int codes = 0;
  for (int audio = 0; audio <= 4; ++audio) {
    for (int data = 0; data <= 4; ++data) {
      const std::int32_t code = servicesToFacCode(audio, data);
      EXPECT_EQ(code, testtx::ServicesCode(audio, data)) << audio << "," << data;
      if (code < 0) continue;
      ++codes;
      ASSERT_TRUE(facCodeToServices(code, a, d));
      EXPECT_EQ(a, audio);
      EXPECT_EQ(d, data);
    }
  }
  // One to four services in total give 2 + 3 + 4 + 5 = 14 pairs, which leaves 11 and 14 as the
  // codes without a meaning among the sixteen.
  EXPECT_EQ(codes, 14);
}

TEST(FacArbiterTest, BlocksOfKnownContentParseToThatContent) {
  for (int mode : {1, 4}) {
    SCOPED_TRACE(mode);
    const auto cfg = Config(mode);
    const auto ctx = Context(mode);
    FacArbiter arb;
    arb.reset(1);
    // One round of frame indices: 0 to 3 in mode E, 0 to 2 in the other modes.
    const int frames = mode == 4 ? 4 : 3;
    for (int frame = 0; frame < frames; ++frame) {
      const Bits bits = testtx::BuildFacBits(cfg, frame, 0);
      ASSERT_EQ(bits.size(), mode == 4 ? 116u : 72u);
      FacParseResult r;
      arb.parseBlock(r, bits, ctx);
      ASSERT_TRUE(r.crcGood);
      ASSERT_TRUE(r.parsed);
      EXPECT_FALSE(r.displayOnly);
      EXPECT_EQ(r.frameIndex, frame);
      EXPECT_TRUE(arb.matchesCommitted);
      EXPECT_EQ(r.channelUpdatePresent, frame > 0);  // policy 1: the second equal block
      // The channel parameters are compared only once an update is present; the first block alone
      // does not deliver one.
      if (frame > 0) {
        EXPECT_EQ(r.occupancy, ctx.occupancy);
        EXPECT_EQ(r.mscModeCode, ctx.mscModeCode);
        EXPECT_EQ(r.audioServices, 1);
        EXPECT_EQ(r.dataServices, 1);
        EXPECT_EQ(r.sdc4Qam, mode == 4);
      }
      // A mode E block describes both services, a block of the other modes just one, here the
      // audio service each time.
      ASSERT_EQ(r.services.size(), mode == 4 ? 2u : 1u);
      const FacServiceEntry& a = r.services[0];
      EXPECT_EQ(a.serviceId, 0xABCDEFu);
      EXPECT_EQ(a.shortId, 0u);
      EXPECT_EQ(a.language, 5u);
      EXPECT_EQ(a.descriptor, 10u);
      EXPECT_EQ(a.isData, 0u);
      EXPECT_TRUE(a.confirmed);
      if (mode == 4) {
        const FacServiceEntry& d = r.services[1];
        EXPECT_EQ(d.serviceId, 0x123456u);
        EXPECT_EQ(d.shortId, 1u);
        EXPECT_EQ(d.isData, 1u);
        EXPECT_EQ(d.dataCa, 1u);
        EXPECT_EQ(d.descriptor, 3u);
        EXPECT_GE(r.toggle, 0);
      } else {
        // Toggle values below zero are markers: -2 outside mode E, -1 for a mode E block whose CRC
        // failed. Zero and above is the bit as read.
        EXPECT_EQ(r.toggle, -2);
      }
    }
    EXPECT_TRUE(arb.isSettled());
  }
}

// Every MSC field (modes A to D) read as a code and committed as that code matches the block it
// came from: the committed parameters go back to the field the transmitter sends.
TEST(FacArbiterTest, EveryMscFieldRoundTripsThroughItsCommittedCode) {
  for (std::uint32_t field = 0; field < 4; ++field) {
    SCOPED_TRACE(field);
    Bits bits = testtx::BuildFacBits(Config(), 0, 0);
    SetField(bits, 8, 2, field);
    // Without a renewed CRC the altered block would be refused before its MSC field counted for
    // anything.
    FixCrc(bits, false);
    FacArbiter arb;
    arb.reset(1);
    FacParseResult r;
    arb.parseBlock(r, bits, Context());
    arb.parseBlock(r, bits, Context());  // acquisition: the second equal block is taken
    ASSERT_TRUE(r.channelUpdatePresent);
    ASSERT_TRUE(r.mscModePresent);
    FacParseContext ctx = Context();
    ctx.mscModeCode = r.mscModeCode;
    // If two field values shared one code, converting back could return only one of them, and the
    // block with the other would no longer match.
    arb.parseBlock(r, bits, ctx);
    EXPECT_TRUE(arb.matchesCommitted) << "code " << ctx.mscModeCode;
  }
}

TEST(FacArbiterTest, CrcFailureIsNeverReportedGood) {
  const auto ctx = Context();
  Bits bits = testtx::BuildFacBits(Config(), 0, 0);
  bits[30] ^= 1u;
  FacArbiter arb;
  arb.reset(1);
  FacParseResult r;
  arb.parseBlock(r, bits, ctx);
  EXPECT_FALSE(r.crcGood);
  EXPECT_FALSE(r.parsed);
  EXPECT_TRUE(r.services.empty());

  // Read on request: the fields for display, but no CRC-good, no update, no arbitration.
  FacParseContext lenient = ctx;
  // Asks for the fields despite the failed CRC. The result is marked as display only, and its
  // service stays unconfirmed.
  lenient.parseFailedCrc = true;
  arb.parseBlock(r, bits, lenient);
  EXPECT_FALSE(r.crcGood);
  EXPECT_TRUE(r.parsed);
  EXPECT_TRUE(r.displayOnly);
  EXPECT_FALSE(r.channelUpdatePresent);
  EXPECT_FALSE(r.servicesDelivered);
  ASSERT_EQ(r.services.size(), 1u);
  EXPECT_FALSE(r.services[0].confirmed);
  // The damaged block must leave no trace in the history; otherwise it could count as the first of
  // two equal blocks.
  EXPECT_FALSE(arb.seen);
  EXPECT_FALSE(arb.isSettled());
  // Mode E: toggle -1 on a failed CRC.
  Bits e = testtx::BuildFacBits(Config(4), 0, 0);
  e[40] ^= 1u;
  FacArbiter arbE;
  arbE.parseBlock(r, e, Context(4));
  EXPECT_EQ(r.toggle, -1);
}

TEST(FacArbiterTest, FrameIndexFromIdentity) {
  Bits bits = testtx::BuildFacBits(Config(), 0, 0);
  // Overwrites the two identity bits. Identity 3 has to be read as frame 0, so the identity cannot
  // be used directly as an index.
  SetField(bits, 1, 2, 3);
  FixCrc(bits, false);
  FacArbiter arb;
  FacParseResult r;
  arb.parseBlock(r, bits, Context());
  ASSERT_TRUE(r.crcGood);
  EXPECT_EQ(r.identity, 3);
  EXPECT_EQ(r.frameIndex, 0);

  Bits e = testtx::BuildFacBits(Config(4), 0, 0);
  SetField(e, 1, 2, 1);
  // In mode E the toggle bit takes part in the frame index as well: identity 1 with toggle 0 is
  // frame 2.
  SetField(e, 18, 1, 0);
  FixCrc(e, true);
  arb.parseBlock(r, e, Context(4));
  ASSERT_TRUE(r.crcGood);
  EXPECT_EQ(r.frameIndex, 2);
  EXPECT_EQ(r.toggle, 0);
}

TEST(FacArbiterTest, OutOfRangeOccupancyIsInvalid) {
  // Both values fit the four-bit field but lie outside the accepted range. With a valid CRC the
  // block is still not parsed, so crcGood alone does not mean that the fields can be used.
  for (std::uint32_t so : {6u, 7u}) {
    Bits bits = testtx::BuildFacBits(Config(), 0, 0);
    SetField(bits, 3, 4, so);
    FixCrc(bits, false);
    FacArbiter arb;
    arb.reset(1);
    FacParseResult r;
    arb.parseBlock(r, bits, Context());
    EXPECT_TRUE(r.crcGood);
    EXPECT_TRUE(r.invalidChannelParams);
    EXPECT_FALSE(r.parsed);
    EXPECT_TRUE(r.services.empty());
  }
  // A short block reads as zeros past its end and never overruns.
  FacArbiter arb;
  FacParseResult r;
  Bits empty;
  arb.parseBlock(r, empty, Context());
  EXPECT_FALSE(r.crcGood);
}

TEST(FacArbiterTest, AcquisitionNeedsTwoEqualBlocksInARow) {
  const auto ctx = Context();
  const Bits good = testtx::BuildFacBits(Config(), 0, 0);
  Bits bad = good;
  // The CRC is left as it was, so this block fails it. Between two good blocks it restarts the
  // count: good, bad, good is a run of one, and only the next good block completes a pair.
  bad[25] ^= 1u;
  FacArbiter arb;
  arb.reset(1);
  FacParseResult r;
  arb.parseBlock(r, good, ctx);
  EXPECT_FALSE(r.channelUpdatePresent);
  EXPECT_FALSE(arb.isSettled());
  arb.parseBlock(r, bad, ctx);  // breaks the run
  arb.parseBlock(r, good, ctx);
  EXPECT_FALSE(r.channelUpdatePresent);
  arb.parseBlock(r, good, ctx);
  EXPECT_TRUE(r.channelUpdatePresent);
  EXPECT_TRUE(arb.isSettled());
}

TEST(FacArbiterTest, TrackingAcceptsServiceChangesAndRequestsReacquisition) {
  FacArbiter arb;
  arb.reset(1);
  // Moves from acquisition to tracking. In this policy two equal blocks are enough for a new
  // number of services, while a new occupancy leads only to a request for re-acquisition.
  arb.reset(2);
  const auto ctx = Context();  // committed: 1 audio + 1 data
  auto moreServices = Config();
  moreServices.services.push_back(moreServices.services[0]);
  moreServices.services.back().serviceId = 0x777777;  // now 2 audio + 1 data
  const Bits changed = testtx::BuildFacBits(testtx::Normalised(moreServices), 0, 0);
  FacParseResult r;
  arb.parseBlock(r, changed, ctx);
  EXPECT_FALSE(r.channelUpdatePresent);
  arb.parseBlock(r, changed, ctx);
  EXPECT_TRUE(r.channelUpdatePresent);
  EXPECT_EQ(r.audioServices, 2);

  // Another occupancy: never accepted; the third equal block asks for re-acquisition.
  auto wider = Config();
  wider.occupancy = 5;
  const Bits so5 = testtx::BuildFacBits(testtx::Normalised(wider), 0, 0);
  std::int32_t o = -1, il = -1, msc = -1, sdc = -1, sc = -1;
  for (int i = 0; i < 3; ++i) {
    // Asked before each block, so the request is shown to be absent after one and after two equal
    // blocks and to appear with the third.
    EXPECT_FALSE(arb.takePending(o, il, msc, sdc, sc));
    arb.parseBlock(r, so5, ctx);
    EXPECT_FALSE(r.channelUpdatePresent);
  }
  EXPECT_TRUE(arb.reacquisitionPending);
  ASSERT_TRUE(arb.takePending(o, il, msc, sdc, sc));
  EXPECT_EQ(o, 5);
  // The pending parameters are handed out once. The flag checked next stays set after that and
  // keeps blocking updates.
  EXPECT_FALSE(arb.takePending(o, il, msc, sdc, sc));
  EXPECT_TRUE(arb.reacquisitionPending);
  // Until reset, nothing is accepted, not even the committed parameters.
  arb.parseBlock(r, testtx::BuildFacBits(Config(), 0, 0), ctx);
  EXPECT_FALSE(r.channelUpdatePresent);
}

TEST(FacArbiterTest, NewServiceIdentifierIsConfirmedBySecondBlockOrHighMer) {
  auto other = Config();
  other.services[0].serviceId = 0x424242;
  const Bits bits = testtx::BuildFacBits(testtx::Normalised(other), 0, 0);
  const Bits committed = testtx::BuildFacBits(Config(), 0, 0);
  FacArbiter arb;
  arb.reset(1);
  FacParseResult r;
  arb.parseBlock(r, committed, Context());  // the first block is confirmed at once (nothing seen)
  ASSERT_TRUE(r.services[0].confirmed);
  // The identifier differs from the one seen just before, so it waits for a repeat. This guards
  // against taking over a misread service on the strength of a single block.
  arb.parseBlock(r, bits, Context());
  EXPECT_FALSE(r.services[0].confirmed);
  arb.parseBlock(r, bits, Context());
  EXPECT_TRUE(r.services[0].confirmed);

  FacArbiter strong;
  strong.reset(1);
  strong.parseBlock(r, committed, Context());
  FacParseContext clear = Context();
  // A FAC MER of 12 dB is high enough to confirm the new identifier from its first block; with the
  // context's default the same block had to be repeated.
  clear.facMerDb = 12.0;
  strong.parseBlock(r, bits, clear);
  EXPECT_TRUE(r.services[0].confirmed);
}

TEST(FacArbiterTest, ReconfigurationAnnouncementAndEnd) {
  auto announced = Config();
  announced.reconfigurationIndex = 2;
  const Bits two = testtx::BuildFacBits(testtx::Normalised(announced), 0, 0);
  const Bits zero = testtx::BuildFacBits(Config(), 0, 0);
  FacArbiter arb;
  arb.reset(1);
  FacParseResult r;
  FacParseContext ctx = Context();
  // In the three blocks below the countdown follows the difference between block and context: 2
  // against 2 gives -1, 0 against 2 gives 0 and reports the end, and 2 against 0 gives 2.
  ctx.reconfigurationIndex = 2;
  arb.parseBlock(r, two, ctx);
  EXPECT_TRUE(r.reconfigurationAnnounced);
  EXPECT_EQ(r.reconfigurationIndex, 2);
  EXPECT_EQ(r.reconfigurationCountdown, -1);
  EXPECT_FALSE(r.reconfigurationEnded);
  arb.parseBlock(r, zero, ctx);
  EXPECT_FALSE(r.reconfigurationAnnounced);
  EXPECT_EQ(r.reconfigurationCountdown, 0);
  EXPECT_TRUE(r.reconfigurationEnded);
  ctx.reconfigurationIndex = 0;
  arb.parseBlock(r, two, ctx);
  EXPECT_EQ(r.reconfigurationCountdown, 2);
  // The arbiter also keeps the index of the latest block itself, apart from the result structure.
  EXPECT_EQ(arb.reconfigurationIndex, 2);
}

}  // namespace
}  // namespace drm::rx
