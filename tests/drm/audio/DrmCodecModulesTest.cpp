// The real decoder modules behind the codec back end: an AAC superframe decodes to audio; an
// xHE-AAC configuration without SBR and one with eSBR open, an unframeable AAC configuration is
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec/usac/drm_usac_dec.h"
#include "drm/audio/AudioSuperframeDecoder.h"
#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/DrmCodecModules.h"
#include "support/RsciRecords.h"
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
  EXPECT_EQ(api.aacOpen(aac12k, 2, 300, mivo::RobustnessMode::E, nullptr, nullptr), nullptr);  // mode E: two frames
  DrmAacDecoder* d = api.aacOpen(aac12k, 2, 300, mivo::RobustnessMode::B, nullptr, nullptr);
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
  drm::AudioCodecConfig cfg;
  cfg.sampleRate = 24000;
  cfg.configBytes = {0x03, 0x00};  // AAC, no SBR, mono, 24 kHz
  std::int32_t rate = 0;
  ASSERT_TRUE(codec.open(cfg, rate));
  EXPECT_EQ(rate, 24000);
  codec.feedSuperframe(sf.data(), sf.size(), 10, mivo::RobustnessMode::B, false);
  double energy = 0;
  for (int k = 0; k < 10; ++k) {
    drm::DecodedFrame f;
    codec.NextFrame(nullptr, 0, 0, f);
    ASSERT_EQ(f.left.size(), 960u);
    for (double x : f.left) energy += x * x;
  }
  EXPECT_GT(std::sqrt(energy / 9600), 0.01);  // the chirp, not silence
}

// The records of a ".frames" file: a 4-byte big-endian length, then that many bytes.
std::vector<std::vector<std::uint8_t>> ReadFrames(const std::string& name) {
  std::ifstream f(mivo::test::TestDataPath(name), std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    const std::size_t n = (std::size_t{all[at]} << 24) | (std::size_t{all[at + 1]} << 16) | (std::size_t{all[at + 2]} << 8) | all[at + 3];
    at += 4;
    if (at + n > all.size()) break;
    frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
    at += n;
  }
  return frames;
}

// A real xHE-AAC service with damage the channel leaves: super frames whose header CRC fails,
// super frames with a damaged access unit, one with a damaged border directory. The chain (super
// frame decoder, codec back end, xHE-AAC decoder) must play as good frames exactly the units the
// decoder's own entry decodes from the same super frames: every unit whose CRC holds and whose
// borders arrived.
TEST(DrmCodecModulesTest, XheAacChainPlaysEveryUnitTheDecoderDecodes) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  auto frames = ReadFrames("usac/air-news-24x7.frames");
  ASSERT_EQ(frames.size(), 145u);
  for (std::size_t k = 12; k < frames.size(); ++k) {
    auto& sf = frames[k];
    if (k % 7 == 0) sf[1] ^= 0x10;             // header CRC fails
    if (k % 5 == 0) sf[100 + k % 50] ^= 0x24;  // one access unit's CRC fails
    if (k % 31 == 0) sf[sf.size() - 3] ^= 0x40;  // a border value damaged
  }
  const std::vector<std::uint8_t> config = {0xC6, 0x00, 0xE3, 0x22, 0xEA, 0x00, 0x00};

  // The decoder's own entry on the same super frames.
  struct Count {
    DrmUsacDecoder* d = nullptr;
    int frames = 0, good = 0;
    static int Pcm(void* user, const std::int16_t*, std::uint32_t bytes) {
      auto* c = static_cast<Count*>(user);
      ++c->frames;
      c->good += drm_usac_dec_frame_ok(c->d);
      return static_cast<int>(bytes);
    }
  } direct;
  const drm::CodecModuleApi api = drm::RealCodecModules();
  direct.d = api.usacOpen(config.data(), static_cast<int>(config.size()), 400, &Count::Pcm, &direct);
  ASSERT_NE(direct.d, nullptr);
  for (const auto& sf : frames)
    if (!sf.empty()) api.usacPut(direct.d, sf.data(), static_cast<int>(sf.size()));
  api.usacClose(direct.d);

  drm::AudioCodecConfig cfg;
  cfg.coding = drm::AudioCoding::Usac;
  cfg.sampleRate = 38400;
  cfg.configBytes = config;
  drm::CodecRegistry reg;
  reg.Add([](drm::AudioCoding c) { return c == drm::AudioCoding::Usac; },
          [] { return std::make_unique<drm::DrmAacCodec>(nullptr, drm::RealCodecModules()); });
  auto chain = drm::AudioSuperframeDecoder::Create(std::move(reg), true);
  drm::AudioStreamSetup setup;
  setup.isAudio = true;
  setup.streamValid = true;
  setup.config = cfg;
  setup.lowerProtectedLength = 400;
  setup.robustnessMode = drm::rx::RobustnessMode::A;
  ASSERT_EQ(chain->Configure(setup), drm::AudioSuperframeDecoder::kConfigured);
  int played = 0, good = 0;
  std::size_t samples = 0;
  for (const auto& sf : frames) {
    if (sf.empty()) continue;
    drm::SuperframeDecodeResult res;
    ASSERT_EQ(chain->Decode(sf.data(), static_cast<std::uint32_t>(sf.size() * 8), drm::DecodeOptions{}, res), 0);
    for (const auto& fr : res.frames) {
      ++played;
      good += fr.good ? 1 : 0;
      samples += fr.left.size();
    }
  }
  EXPECT_GT(direct.good, 400);
  EXPECT_EQ(good, direct.good);
  EXPECT_EQ(samples, static_cast<std::size_t>(direct.frames) * 4096);
  RecordProperty("direct_good", direct.good);
  RecordProperty("chain_good", good);
}

// Stream 0 of every transmission frame of the Radio Kuwait recording (HE-AAC v2, 873 bytes),
// once per frame count, as the established receiver sent it out.
std::vector<std::vector<std::uint8_t>> KuwaitStream0() {
  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::uint32_t> seen;
  for (const auto& rec : mivo::test::ReadRsciRecords(mivo::test::TestDataPath("drm/kuwait-15110khz-reference.rsci"))) {
    const auto fc = rec.find("dlfc");
    const auto s0 = rec.find("str0");
    if (fc == rec.end() || fc->second.value.size() != 4 || s0 == rec.end() || s0->second.value.size() != 873) continue;
    if (!seen.insert(mivo::test::RsciBe32(fc->second.value.data())).second) continue;
    const auto& v = s0->second.value;
    if (std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; })) continue;
    out.push_back(v);
  }
  return out;
}

// Super frames dropped from real stream frames, as the receiver loses them in a dropout, keep the
// audio as long as the signal: each lost super frame becomes concealment of its length (within
// one frame, the xHE-AAC units' pacing), a long loss fades to silence, and decoding goes on after
// it.
TEST(DrmCodecModulesTest, LostSuperFramesKeepTheFrameCount) {
  struct Case {
    const char* name;
    drm::AudioCoding coding;
    std::vector<std::uint8_t> config;
    std::uint32_t sampleRate;
    std::int32_t bytes;
    drm::rx::RobustnessMode mode;
  };
  const std::vector<std::uint8_t> xhe = {0xC6, 0x00, 0xE3, 0x22, 0xEA, 0x00, 0x00};
  const std::vector<Case> cases = {
      {"usac/air-news-24x7.frames", drm::AudioCoding::Usac, xhe, 38400, 400, drm::rx::RobustnessMode::A},
      {"usac/air-fm-rainbow.frames", drm::AudioCoding::Usac, xhe, 38400, 405, drm::rx::RobustnessMode::A},
      // AAC with SBR and parametric stereo at 24 kHz, as the recording's SDC says.
      {"drm/kuwait-15110khz-reference.rsci", drm::AudioCoding::Aac, {0x2B, 0x00}, 24000, 873, drm::rx::RobustnessMode::B},
  };
  // Lost: one super frame, two in a row, and five in a row (2 s).
  const std::set<std::size_t> lost = {30, 45, 46, 70, 71, 72, 73, 74};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string(c.name).substr(0, std::string(c.name).find('/'));
    if (!mivo::test::HaveTestData(folder)) GTEST_SKIP() << "no test data (../shared/testdata/" << folder << ")";
    auto frames = c.coding == drm::AudioCoding::Usac ? ReadFrames(c.name) : KuwaitStream0();
    // The intact frames after the recording's interleaver lead-in.
    if (c.coding == drm::AudioCoding::Usac) frames.erase(frames.begin(), frames.begin() + 10);
    ASSERT_GE(frames.size(), 100u);
    frames.resize(100);

    struct Run {
      std::size_t samples = 0, goodAfterLoss = 0;
      double peakBefore = 0, lastLostPeak = 0;
      double lostPeak = 0;  // the loudest loss against the programme just before it
    };
    const auto run = [&](bool drop) {
      drm::AudioCodecConfig cfg;
      cfg.coding = c.coding;
      cfg.sampleRate = c.sampleRate;
      cfg.sbr = c.coding == drm::AudioCoding::Aac;
      cfg.audioMode = c.coding == drm::AudioCoding::Aac ? 1 : 0;
      cfg.configBytes = c.config;
      drm::CodecRegistry reg;
      reg.Add([](drm::AudioCoding) { return true; },
              [] { return std::make_unique<drm::DrmAacCodec>(nullptr, drm::RealCodecModules()); });
      auto chain = drm::AudioSuperframeDecoder::Create(std::move(reg), true);
      drm::AudioStreamSetup setup;
      setup.isAudio = true;
      setup.streamValid = true;
      setup.config = cfg;
      setup.lowerProtectedLength = c.bytes;
      setup.robustnessMode = c.mode;
      Run r;
      EXPECT_EQ(chain->Configure(setup), drm::AudioSuperframeDecoder::kConfigured);
      double lastPeak = 0;
      for (std::size_t k = 0; k < frames.size(); ++k) {
        drm::SuperframeDecodeResult res;
        const bool gone = drop && lost.count(k) != 0;
        if (gone) {
          EXPECT_EQ(chain->DecodeLost(res), 0);
        } else {
          EXPECT_EQ(chain->Decode(frames[k].data(), static_cast<std::uint32_t>(frames[k].size() * 8), drm::DecodeOptions{}, res), 0);
        }
        double peak = 0;
        for (const auto& fr : res.frames) {
          r.samples += fr.left.size();
          if (gone) {
            EXPECT_FALSE(fr.good);
          }
          if (k > 74 && fr.good) ++r.goodAfterLoss;
          for (std::size_t i = 0; i < fr.left.size(); ++i)
            peak = std::max({peak, std::fabs(fr.left[i]), std::fabs(fr.right[i])});
        }
        // The loudest of the two super frames before each loss, against the loss's loudest.
        if (gone) {
          r.lostPeak = std::max(r.lostPeak, peak / std::max(r.peakBefore, 1e-3));
        } else {
          r.peakBefore = std::max(lastPeak, peak);
          lastPeak = peak;
        }
        if (k == 74) r.lastLostPeak = peak;
      }
      return r;
    };
    const Run clean = run(false), dropped = run(true);
    const std::size_t frame = c.coding == drm::AudioCoding::Usac ? 4096 : 1920;
    EXPECT_GT(clean.samples, 90u * 15360);
    EXPECT_LE(dropped.samples + frame, clean.samples + 2 * frame);
    EXPECT_GE(dropped.samples + frame, clean.samples);
    EXPECT_GT(dropped.goodAfterLoss, clean.goodAfterLoss * 9 / 10);
    // Concealment no louder than the programme before it (1 dB); the end of the long loss is
    // silent.
    EXPECT_LE(dropped.lostPeak, 1.122);
    EXPECT_EQ(dropped.lastLostPeak, 0.0);
    RecordProperty(std::string(c.name) + " clean_samples", static_cast<int>(clean.samples));
    RecordProperty(std::string(c.name) + " dropped_samples", static_cast<int>(dropped.samples));
  }
}

}  // namespace
