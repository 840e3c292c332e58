// Every carrier offset within +-12 kHz of the tuned frequency in 1 kHz steps (60 ppm at 200 MHz),
// mode E for 20 s each: found, first audio within 3 s, at least 99.5 % of the audio frames the
// centred signal gives; and modes A and B at +-12 kHz, which their own search has reached all
// along (first audio at most two frames after the centred signal's, every audio frame from the
// lock on). Prints the table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/tools/CarrierOffsetRun.h"
#include "testkit/TempDir.h"

namespace {

using mivo::test::DecodeAtCarrierOffset;
using mivo::test::OffsetDecode;

void PrintOffsetRow(const std::string& mode, int offsetHz, const OffsetDecode& r) {
  std::printf("[          ] mode %s %+6d Hz: found %-1s, first audio %.1f s, %ld of %ld audio frames\n", mode.c_str(),
              offsetHz, r.mode.c_str(), r.firstAudioS, r.decoded, r.total);
}

TEST(DrmDecodeCarrierSweepTest, ModeEEveryKilohertzWithinTwelve) {
  const mivo::test::TempDir tmp("drm-decode-sweep");
  constexpr int kSeconds = 20;
  const auto centred = DecodeAtCarrierOffset(tmp.path, "E", 0, kSeconds);
  PrintOffsetRow("E", 0, centred);
  ASSERT_EQ(centred.mode, "E");
  ASSERT_GT(centred.decoded, 400);
  for (int offsetHz = -12000; offsetHz <= 12000; offsetHz += 1000) {
    if (offsetHz == 0) continue;
    SCOPED_TRACE(offsetHz);
    const auto r = DecodeAtCarrierOffset(tmp.path, "E", offsetHz, kSeconds);
    PrintOffsetRow("E", offsetHz, r);
    EXPECT_EQ(r.mode, "E");
    EXPECT_GE(r.firstAudioS, 0.0);
    EXPECT_LE(r.firstAudioS, 3.0);
    EXPECT_GE(r.decoded * 200, centred.decoded * 199);
  }
}

TEST(DrmDecodeCarrierSweepTest, ModesAAndBAtTwelveKilohertz) {
  const mivo::test::TempDir tmp("drm-decode-sweep30");
  for (const std::string mode : {"A", "B"}) {
    const auto centred = DecodeAtCarrierOffset(tmp.path, mode, 0, 12);
    PrintOffsetRow(mode, 0, centred);
    ASSERT_EQ(centred.mode, mode);
    for (const int offsetHz : {-12000, 12000}) {
      SCOPED_TRACE(mode + " " + std::to_string(offsetHz));
      const auto r = DecodeAtCarrierOffset(tmp.path, mode, offsetHz, 12);
      PrintOffsetRow(mode, offsetHz, r);
      EXPECT_EQ(r.mode, mode);
      EXPECT_GE(r.firstAudioS, 0.0);
      // Their long interleaving holds the first audio until 3.2-3.6 s centred; the search off
      // centre took a frame (0.4 s) longer on 2026-12-18.
      EXPECT_LE(r.firstAudioS, centred.firstAudioS + 0.8);
      EXPECT_GT(r.total, 200);
      EXPECT_EQ(r.decoded, r.total);
    }
  }
}

}  // namespace
