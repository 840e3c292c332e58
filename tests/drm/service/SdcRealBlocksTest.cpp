// The SDC blocks an established receiver decoded from the Radio Kuwait recording (its RSCI
// output, read in place), applied to the parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "drm/mdi/MdiFrame.h"
#include "drm/service/SdcApplication.h"
#include "drm/service/SdcBlockParser.h"
#include "support/RsciRecords.h"
#include "support/TestData.h"

namespace drm {
namespace {

constexpr const char* kReference = "drm/kuwait-15110khz-reference.rsci";

// Every "sdc_" item of the recording, one byte per bit.
std::vector<std::vector<std::uint8_t>> ReferenceSdcBlocks() {
  std::vector<std::vector<std::uint8_t>> blocks;
  mivo::test::ForEachRsciRecord(mivo::test::TestDataPath(kReference), [&](const std::uint8_t* af, std::size_t len) {
    MdiPacketContents c;
    if (ParseAfPacket(af, len, c) == 0 && c.sdc.present) {
      std::vector<std::uint8_t> bits(c.sdc.bitCount);
      for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (c.sdc.value[i / 8] >> (7 - i % 8)) & 1;
      blocks.push_back(std::move(bits));
    }
  });
  return blocks;
}

TEST(SdcRealBlocksTest, KuwaitBlocksGiveLabelAndHeAacV2Parameters) {
  if (!mivo::test::HaveTestData(kReference)) GTEST_SKIP() << "no " << kReference;
  const auto blocks = ReferenceSdcBlocks();
  ASSERT_GT(blocks.size(), 40u);
  DRMParameters p;
  ParamsLock lock(p);
  bool apply = true;
  std::size_t good = 0;
  for (const auto& b : blocks) good += ApplySdc(&apply, b, p) == DecodeState::kGood ? 1 : 0;
  // The reference receiver also reports the undecodable blocks of its acquisition (random bits):
  // only those fail the CRC here.
  EXPECT_GE(good, blocks.size() - 5);
  EXPECT_EQ(p.services[0].label, "DRM_radio_kuwait");
  const StreamSlot& a = p.services[0].audio;
  EXPECT_EQ(a.streamId, 0);
  EXPECT_EQ(a.audioCoding, 0);      // AAC
  EXPECT_EQ(a.sbr, 1);              // SBR
  EXPECT_EQ(a.audioMode, 1);        // parametric stereo
  EXPECT_EQ(a.sampleRateCode, 4);   // 24 kHz core
  EXPECT_EQ(p.multiplex.lengthA[0] + p.multiplex.lengthB[0], 873);
  // The blocks carry the time and date.
  bool dated = false;
  for (const auto& b : blocks)
    for (const SdcEntity& e : SdcBlockParser::Parse(b, SdcParseContext{}).events)
      dated = dated || (e.kind == SdcEvent::kTime && e.time.timeValid == 1);
  EXPECT_TRUE(dated);
}

}  // namespace
}  // namespace drm
