// The real decoder modules behind the codec back end: an AAC superframe decodes to audio; an
// xHE-AAC configuration without SBR and one with eSBR open, an unframeable AAC configuration is
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/DrmCodecModules.h"
#include "support/TestData.h"

namespace {

TEST(DrmCodecModulesTest, FillsEveryEntryAndRefusesWhatCannotBeDecoded) {
  const drm::CodecModuleApi api = drm::RealCodecModules();
  ASSERT_TRUE(api.aacOpen && api.aacPut && api.aacClose && api.aacFrameOk && api.usacOpen && api.usacPut &&
              api.usacClose && api.usacFrameOk);
  const std::uint8_t usac[] = {0xC3, 0x00, 0x10, 0x20};  // xHE-AAC, mono, 19.2 kHz, 1024 samples, no SBR
  DrmUsacDecoder* u = api.usacOpen(usac, 4, 500, nullptr, nullptr);
  EXPECT_NE(u, nullptr);
  EXPECT_EQ(api.usacFrameOk(u), 0);  // only asked inside the PCM callback
  api.usacClose(u);
  const std::uint8_t esbr[] = {0xC6, 0x00, 0xE3, 0x22, 0xEA, 0x00, 0x00};  // 4:1 eSBR, as on air
  DrmUsacDecoder* e = api.usacOpen(esbr, 7, 400, nullptr, nullptr);
  EXPECT_NE(e, nullptr);
  api.usacClose(e);
  const std::uint8_t aac12k[] = {0x01, 0x00};  // AAC, mono, 12 kHz
  EXPECT_EQ(api.aacOpen(aac12k, 2, 300, 4, nullptr, nullptr), nullptr);  // mode E: two frames
  DrmAacDecoder* d = api.aacOpen(aac12k, 2, 300, 1, nullptr, nullptr);
  EXPECT_NE(d, nullptr);
  api.aacClose(d);
}

TEST(DrmCodecModulesTest, CodecBackEndDecodesARealSuperframe) {
  if (!mivo::test::HaveTestData("aac")) GTEST_SKIP() << "no test data";
  std::ifstream in(mivo::test::TestDataPath("aac/ktestchirp50h5k2ssquaremono_1044_chopped.aac"), std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(all.size(), 44u);
  const std::vector<std::uint8_t> sf(all.begin() + 44, all.end());
  drm::DrmAacCodec codec(nullptr, drm::RealCodecModules());
  drm::rx::AudioCodecConfig cfg;
  cfg.sampleRate = 24000;
  cfg.configBytes = {0x03, 0x00};  // AAC, no SBR, mono, 24 kHz
  std::int32_t rate = 0;
  ASSERT_TRUE(codec.open(cfg, rate));
  EXPECT_EQ(rate, 24000);
  codec.feedSuperframe(sf.data(), sf.size(), 10, 1, false);
  double energy = 0;
  for (int k = 0; k < 10; ++k) {
    drm::rx::DecodedFrame f;
    codec.NextFrame(nullptr, 0, 0, f);
    ASSERT_EQ(f.left.size(), 960u);
    for (double x : f.left) energy += x * x;
  }
  EXPECT_GT(std::sqrt(energy / 9600), 0.01);  // the chirp, not silence
}

}  // namespace
