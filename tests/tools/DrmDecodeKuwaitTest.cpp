// The decoder tool end to end on the Radio Kuwait off-air recording (12001 Hz .au read directly):
// front layer, service layers, HE-AAC v2 audio. Figures of an established receiver: first good
// FAC at about 2.0 s and none lost after it, label "DRM_radio_kuwait", HE-AAC v2, about 163
// frames of which an AAC decoder accepted about 94 % of the audio frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/TestData.h"

namespace {

std::string RunCommand(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(DrmDecodeKuwaitTest, DecodesLabelAudioAndFrames) {
  const std::string rel = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const auto wav = std::filesystem::path(::testing::TempDir()) / ("kuwait-" + std::to_string(::getpid()) + ".wav");
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --audio " + wav.string() + " " +
                              mivo::test::TestDataPath(rel).string() + " 2>/dev/null");
  const auto brace = out.rfind("\n{");
  const auto j = nlohmann::json::parse(out.substr(brace == std::string::npos ? 0 : brace + 1));
  EXPECT_EQ(j["mode"], "B");
  EXPECT_EQ(j["label"], "DRM_radio_kuwait");
  EXPECT_LE(j["acquired_after_s"].get<double>(), 3.0);
  EXPECT_LE(j["fac_fail_after_first"].get<int>(), 3);
  EXPECT_GE(j["sdc_ok"].get<int>(), 40);
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  EXPECT_EQ(s["audio"]["codec"], "AAC");
  EXPECT_TRUE(s["audio"]["sbr"].get<bool>());
  EXPECT_TRUE(s["audio"]["ps"].get<bool>());
  EXPECT_EQ(s["audio"]["sample_rate"], 24000);
  EXPECT_GE(s["audio_frames"]["crc_ok"].get<int>(), 1400);
  EXPECT_GE(s["decoded_frames"].get<int>(), 1400);
  // About a minute of stereo 48 kHz audio.
  EXPECT_GT(std::filesystem::file_size(wav), 48000u * 4 * 55);
  std::filesystem::remove(wav);
}

}  // namespace
