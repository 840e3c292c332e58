// drm-decode over the Radio Kuwait recording brought to other sample rates (sox resamples it and
// pipes raw I/Q in): every rate is decoded, every FAC block of it, or refused at open in one line
// with a non-zero exit. Above 2.6 MS/s a tenth of a second of input is more than Layer 1's engine
// holds at once; none of it may be lost.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

constexpr const char* kRatesKuwait = "drm/kuwait-15110khz-12k.iq.au";

struct Decoded {
  int exitCode = -1;
  std::string out, err;
};

// The recording at `rate`, its first `seconds` (0: all), through drm-decode --json.
Decoded DecodeAt(int rate, double seconds) {
  mivo::test::TempDir dir;
  const std::string err = (dir.path / "err.txt").string(), rc = (dir.path / "rc.txt").string();
  const std::string trim = seconds > 0 ? " trim 0 " + std::to_string(seconds) : "";
  Decoded r;
  r.out = mivo::test::RunCommand("sox -q -t au " + mivo::test::TestDataPath(kRatesKuwait).string() +
                                 " -t raw -r " + std::to_string(rate) + " -e signed -b 16 -L -" + trim + " 2>/dev/null | " +
                                 std::string(MIVO_BIN_DIR) + "/drm-decode --json --rate " + std::to_string(rate) +
                                 " - 2>" + err + "; echo $? >" + rc);
  r.err = mivo::test::RunCommand("cat " + err);
  r.exitCode = std::stoi(mivo::test::RunCommand("cat " + rc));
  return r;
}

TEST(DrmDecodeRatesTest, EveryRateIsDecodedWholeOrRefusedAtOpen) {
  if (!mivo::test::HaveTestData(kRatesKuwait)) GTEST_SKIP() << "recording absent";
  struct Case {
    int rate;
    double seconds;
    bool decoded;
  } cases[] = {
      {1000, 8, false},       // narrower than any DRM channel
      {4000, 8, false},
      {8000, 12, true},
      {48000, 12, true},
      {2880000, 12, true},    // the first rates whose tenth of a second exceeds the engine's input
      {3200000, 0, true},     // the whole recording: every FAC block
      {10000000, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const Decoded r = DecodeAt(c.rate, c.seconds);
    if (!c.decoded) {
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(r.err, "drm-decode: input sample rate " + std::to_string(c.rate) +
                           " Hz is outside what DRM reception takes (4500 Hz to 20 MHz)\n");
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["input_rate"], c.rate);
    EXPECT_EQ(j["mode"], "B");
    // A transmission frame is 0.4 s; the first good FAC block comes about 1.5 s in.
    const int frames = j["frames"].get<int>();
    EXPECT_GE(frames, c.seconds > 0 ? static_cast<int>(c.seconds / 0.4) - 5 : 160);
    EXPECT_EQ(j["fac_ok"].get<int>(), frames);
    EXPECT_EQ(j["input_dropped_samples"], 0);
  }
}

}  // namespace
