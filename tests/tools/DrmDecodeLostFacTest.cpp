// A DRM+ signal whose FAC blocks fail now and then (drm-tx sends them with their CRC inverted;
// the MSC of their frames is intact): drm-decode decodes the frames of the failed blocks where the
// good blocks around them say the same, and counts them in "mdi_frames_without_own_fac"; while a
// reconfiguration is announced it does not, and each such frame costs its five audio frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/Command.h"
#include "support/JsonOutput.h"
#include "testkit/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mivo::test::RunCommand;
using nlohmann::json;

// drm-decode's summary of drm-tx's 10 s mode E signal at 30 dB with a tone service.
json Decode(const fs::path& dir, int reconfigurationIndex, const std::string& failedFacFrames) {
  const std::string bin = MIVO_BIN_DIR;
  const fs::path signal = dir / "signal.wav";
  const std::string tx = R"({"mode": "E", "msc_qam": 16, "protection_b": 2, "seconds": 10, )"
                         R"("services": [{"audio": {"content": "tone"}}], "channel": {"snr_db": 30}, )"
                         R"("reconfiguration_index": )" +
                         std::to_string(reconfigurationIndex) + R"(, "fac_crc_errors": )" + failedFacFrames + "}";
  fs::remove(signal);
  RunCommand(bin + "/drm-tx --json '" + tx + "' " + signal.string() + " 2>&1");
  EXPECT_TRUE(fs::exists(signal));
  return mivo::test::LastJson(RunCommand(bin + "/drm-decode --json " + signal.string() + " 2>/dev/null"));
}

int DecodedAudioFrames(const json& j) {
  if (j["services"].size() != 1u) return -1;
  return j["services"][0]["decoded_frames"].get<int>();
}

TEST(DrmDecodeLostFacTest, FramesOfFailedFacBlocksDecodeWhereTheirNeighboursAgree) {
  const mivo::test::TempDir tmp("drm-decode-lost-fac");
  // One block alone, two in a row, one more; frame 30 is the first of its superframe.
  const std::string failed = "[30, 41, 42, 55]";
  struct Case {
    int reconfigurationIndex;
    int bridged;     // frames expected out without their own block
    int lostFrames;  // multiplex frames expected lost
  };
  for (const Case c : {Case{0, 4, 0}, Case{1, 0, 4}}) {
    SCOPED_TRACE(c.reconfigurationIndex);
    const json clean = Decode(tmp.path, c.reconfigurationIndex, "[]");
    const json faulty = Decode(tmp.path, c.reconfigurationIndex, failed);
    EXPECT_EQ(clean["fac_ok"].get<int>() - faulty["fac_ok"].get<int>(), 4);
    EXPECT_EQ(clean["mdi_frames_without_own_fac"], 0);
    EXPECT_EQ(faulty["mdi_frames_without_own_fac"], c.bridged);
    EXPECT_EQ(clean["mdi_frames"].get<int>() - faulty["mdi_frames"].get<int>(), c.lostFrames);
    // A mode E multiplex frame carries five of the tone service's audio frames.
    ASSERT_GT(DecodedAudioFrames(clean), 150);
    EXPECT_EQ(DecodedAudioFrames(clean) - DecodedAudioFrames(faulty), 5 * c.lostFrames);
  }
}

}  // namespace
