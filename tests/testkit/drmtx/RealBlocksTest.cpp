// The FAC and SDC builders against blocks an established receiver decoded from an off-air
// recording (Radio Kuwait, mode B, SO 3): the same parameters must give the same bits,
// CRCs included. The reference file is read in place; the test skips without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/BitsLess.h"
#include "support/RsciRecords.h"
#include "support/TestData.h"
#include "testkit/drmtx/Content.h"

namespace drm::testtx {
namespace {

using Block = std::vector<std::uint8_t>;  // one bit per byte

// Every "fac_" and "sdc_" TAG item of the RSCI records, counted.
void ReadReference(const std::string& path, std::map<Block, int, mivo::test::BitsLess>& facs, std::map<Block, int, mivo::test::BitsLess>& sdcs) {
  for (const auto& rec : mivo::test::ReadRsciRecords(path)) {
    if (const auto it = rec.find("fac_"); it != rec.end() && it->second.bits > 0) facs[it->second.Bits()]++;
    if (const auto it = rec.find("sdc_"); it != rec.end() && it->second.bits > 0) sdcs[it->second.Bits()]++;
  }
}

TEST(DrmTxRealBlocksTest, FacAndSdcMatchTheBlocksOfARealBroadcast) {
  const std::string rel = "drm/kuwait-15110khz-reference.rsci";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "reference recording absent";
  std::map<Block, int, mivo::test::BitsLess> facs, sdcs;
  ReadReference(mivo::test::TestDataPath(rel).string(), facs, sdcs);
  ASSERT_FALSE(facs.empty());

  // What the station sends: mode B, SO 3, long interleaving, 64-QAM MSC, 4-QAM SDC, one audio
  // service 0x001001 on stream 0 of 873 bytes, HE-AAC v2 at 24 kHz, its label, time and date.
  TxConfig c;
  c.mode = 1;
  c.occupancy = 3;
  c.mscQam = 64;
  c.sdcQam = 4;
  ServiceConfig s;
  s.serviceId = 0x001001;
  s.label = "DRM_radio_kuwait";
  s.audio.coding = 0;
  s.audio.sbr = true;
  s.audio.audioMode = 1;
  s.audio.sampleRateCode = 3;
  c.services = {s};
  c.streams = {StreamConfig{0, 873, {}}};
  c = Normalised(c);

  // A good block is one the receiver reported many times (the rest were acquisition noise).
  for (int frame = 0; frame < 3; ++frame) {
    const Bits fac = BuildFacBits(c, frame, 0);
    auto it = facs.find(fac);
    EXPECT_TRUE(it != facs.end() && it->second > 10) << "FAC of frame " << frame << " not among the reference blocks";
  }

  std::vector<Bits> entities = {MultiplexEntity(c), AudioEntity(0, 0, s.audio), LabelEntity(0, s.label),
                                TimeDateEntity(TimeDate{58803, 12, 4, true, 6})};
  // The MDI form of an SDC block starts with four 0 bits, then the block (316 bits here).
  Bits sdc(4, 0);
  const Bits block = BuildSdcBits(0, entities, 316);
  sdc.insert(sdc.end(), block.begin(), block.end());
  auto it = sdcs.find(sdc);
  EXPECT_TRUE(it != sdcs.end() && it->second > 10) << "SDC block not among the reference blocks";
}

}  // namespace
}  // namespace drm::testtx
