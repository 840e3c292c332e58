// DRM+ (mode E) with its carrier off the tuned frequency, as a front end whose crystal is 20-60 ppm
// off at 200 MHz puts it (4-12 kHz): drm-decode finds it, its first audio within 3 s, and decodes
// at least 99.5 % of the audio frames the centred signal gives. The search for whole carriers
// once ended 3.5 kHz off: 4 kHz and beyond gave no signal at all. The full sweep in 1 kHz steps
// is DrmDecodeCarrierSweepTest (slow).
#include <gtest/gtest.h>

#include "tests/tools/CarrierOffsetRun.h"
#include "testkit/TempDir.h"

namespace {

using mivo::test::DecodeAtCarrierOffset;

TEST(DrmDecodeCarrierOffsetTest, ModeEFoundOffTheTunedFrequency) {
  const mivo::test::TempDir tmp("drm-decode-offset");
  constexpr int kSeconds = 6;
  const auto centred = DecodeAtCarrierOffset(tmp.path, "E", 0, kSeconds);
  ASSERT_EQ(centred.mode, "E");
  ASSERT_GT(centred.decoded, 80);  // 6 s of 40 ms frames, less acquisition and the interleaver's fill
  for (const int offsetHz : {-12000, -7000, -4000, 5000, 12000}) {
    SCOPED_TRACE(offsetHz);
    const auto r = DecodeAtCarrierOffset(tmp.path, "E", offsetHz, kSeconds);
    EXPECT_EQ(r.mode, "E");
    EXPECT_GE(r.firstAudioS, 0.0);
    EXPECT_LE(r.firstAudioS, 3.0);
    EXPECT_GE(r.decoded * 200, centred.decoded * 199);
  }
}

}  // namespace
