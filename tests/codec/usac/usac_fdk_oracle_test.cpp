// Cross-checks against Debian's libfdk-aac2 as a black box: it accepts the writer's and the real
// configurations with the same core rate, frame length and channels, and decodes a written
// frame to the PCM that dequantisation and the inverse MDCT predict. The library is non-free and
// not installed by default: these tests skip by name when it cannot be loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "codec/usac/fdk_oracle.h"
#include "testkit/codec/usac/usac_fd_driver.h"
#include "codec/usac/usac_fd_streams.h"
#include "codec/usac/usac_tables.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_imdct.h"
#include "testkit/codec/usac/usac_lpd_writer.h"
#include "codec/usac/usac_test_data.h"
#include "testkit/codec/usac/usac_writer.h"
#include "support/TestData.h"
#include "usac/usac_swb_offsets_1024_128.h"

namespace usac_fdk_oracle_test {

namespace {

using usac_writer::BitWriter;
using usac_writer::ConfigFields;

#define SKIP_WITHOUT_FDK(fdk) \
  if (!(fdk).ok()) GTEST_SKIP() << "libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available"

std::vector<uint8_t> Bytes(const ConfigFields& s) {
  BitWriter w;
  usac_writer::WriteConfig(s, w);
  return w.bytes();
}

// The library accepts 4:1 SBR (frame length index 3) only with one core channel: mono, or MPS
// 2-1-2 over a mono downmix. It refuses a channel pair with 4:1 (stereoConfigIndex 0, 2 or 3),
// which the DRM configuration allows. Such a case is checked against the frame length table
// instead: 1,024 core samples to 4,096 output samples, the core at a quarter of the output rate.
bool LibraryRefuses(const UsacConfig& c) {
  return c.frame_length_index == 3 && c.audio_mode == 2 && c.stereo_config_index != 1;
}

void ExpectSameAsOurs(fdk_oracle::Fdk& fdk, const std::vector<uint8_t>& bytes) {
  UsacConfig c;
  ASSERT_EQ(drm_usac_parse_config(bytes.data(), static_cast<int32_t>(bytes.size()), &c), DecResult::kOk);
  const fdk_oracle::ConfigInfo info = fdk.Configure(bytes);
  if (!info.accepted && LibraryRefuses(c)) {
    EXPECT_EQ(c.core_frame_length, 1024);
    EXPECT_EQ(c.output_frame_length, 4096);
    EXPECT_EQ(static_cast<int64_t>(c.sample_rate) * c.core_frame_length / c.output_frame_length, c.sample_rate / 4);
    return;
  }
  ASSERT_TRUE(info.accepted);
  // Core rate: the output rate times core length over output length (the SBR ratio).
  EXPECT_EQ(info.core_rate, static_cast<int>(static_cast<int64_t>(c.sample_rate) * c.core_frame_length / c.output_frame_length));
  EXPECT_EQ(info.core_frame_length, c.core_frame_length);
  EXPECT_EQ(info.channels, c.audio_mode == 2 ? 2 : 1);
}

TEST(UsacFdkOracleTest, AcceptsWriterConfigurationsAlike) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  std::vector<ConfigFields> cases;
  for (int mode : {0, 2}) {
    for (int index = 0; index < 4; ++index) {
      ConfigFields s;
      s.audio_mode = mode;
      s.rate_code = index == 0 ? 4 : 6;
      s.frame_length_index = index;
      s.start_freq = 5;
      s.stop_freq = 8;
      s.ext = {{0, 0, false, 1, 0}};  // a fill element after the audio element, as on air
      cases.push_back(s);
    }
  }
  ConfigFields mps;
  mps.audio_mode = 2;
  mps.frame_length_index = 3;
  mps.rate_code = 7;
  mps.stereo_config_index = 1;
  mps.freq_res = 3;
  mps.phase_coding = 1;
  cases.push_back(mps);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameAsOurs(fdk, Bytes(cases[i]));
  }
}

TEST(UsacFdkOracleTest, AcceptsTheRealSdcEntitiesAlike) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  for (const char* name : usac_test_data::kSdcEntities) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> entity = usac_test_data::ReadEntity(name);
    ASSERT_EQ(entity.size(), 9u);
    ExpectSameAsOurs(fdk, std::vector<uint8_t>(entity.begin() + 2, entity.end()));
  }
}

// A written ONLY_LONG mono frame with a few escaped lines of both signs: the first frame's output
// is the first half of the windowed inverse MDCT (no overlap yet) of the dequantised lines
// sign(x) |x|^(4/3) 2^((global_gain - 100) / 4).
TEST(UsacFdkOracleTest, DecodesAWrittenFrameToThePredictedPcm) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  ConfigFields s;
  s.rate_code = 4;  // 24 kHz, frame length index 0: 1024 lines, no SBR
  const std::vector<uint8_t> config = Bytes(s);
  const int32_t* swb = usac_tables::usac_swb_offsets_1024_128_long_k24;
  const int max_sfb = 20;
  const int global_gain = 140;
  const std::vector<int64_t> q = usac_test_data::WrittenFrameLines();
  ASSERT_LT(90, swb[max_sfb]);
  BitWriter w;
  usac_writer::WriteMonoLongFrame(w, global_gain, max_sfb, swb, q);
  const auto pcm = fdk.Decode(config, {w.bytes()});
  ASSERT_EQ(pcm.size(), 1u);
  ASSERT_EQ(pcm[0].size(), 1024u);
  std::vector<double> x(1024);
  const double gain = std::pow(2.0, (global_gain - 100) / 4.0);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = (q[k] < 0 ? -1.0 : 1.0) * std::pow(std::fabs(static_cast<double>(q[k])), 4.0 / 3.0) * gain;
  std::vector<double> y(2048);
  ASSERT_EQ(usac_imdct_radix2(x.data(), y.data(), 1024), DecResult::kOk);
  int worst = 0;
  for (int i = 0; i < 1024; ++i) {
    const double win = std::sin(M_PI / 2048.0 * (i + 0.5));
    const long want = std::lround(std::clamp(y[static_cast<size_t>(i)] * win, -32768.0, 32767.0));
    worst = std::max(worst, static_cast<int>(std::labs(want - pcm[0][static_cast<size_t>(i)])));
  }
  EXPECT_LE(worst, 2);
}


// Multi-frame streams through the chaining driver against the library: our samples rounded to
// 16 bits agree within 2 LSB over every frame.
using usac_fd_streams::StreamFrame;

void CompareStream(fdk_oracle::Fdk* fdk, int rate_code, int rate, int channels, const std::vector<StreamFrame>& frames) {
  constexpr int kLen = 1024;
  ConfigFields s;
  s.rate_code = rate_code;
  s.audio_mode = channels == 2 ? 2 : 0;
  s.noise_filling = 1;
  const std::vector<uint8_t> config = Bytes(s);
  const auto units = usac_fd_streams::WriteStream(rate, channels, frames);
  usac_fd_driver::FdDriver driver(rate, kLen, channels, 1);
  if (fdk == nullptr) {
    // Without the library: the written stream decodes frame after frame to finite samples.
    for (size_t f = 0; f < units.size(); ++f) {
      SCOPED_TRACE(f);
      std::vector<std::vector<double>> ours;
      ASSERT_EQ(driver.Decode(units[f].data(), units[f].size() * 8, ours), DecResult::kOk);
      for (const auto& c : ours)
        for (double v : c) ASSERT_TRUE(std::isfinite(v));
    }
    return;
  }
  const auto pcm = fdk->Decode(config, units);
  ASSERT_EQ(pcm.size(), units.size());
  for (size_t f = 0; f < units.size(); ++f) {
    SCOPED_TRACE(f);
    std::vector<std::vector<double>> ours;
    ASSERT_EQ(driver.Decode(units[f].data(), units[f].size() * 8, ours), DecResult::kOk);
    ASSERT_EQ(pcm[f].size(), static_cast<size_t>(kLen * channels));
    int worst = 0;
    for (int i = 0; i < kLen; ++i) {
      for (int c = 0; c < channels; ++c) {
        const long want = std::lround(std::clamp(ours[static_cast<size_t>(c)][static_cast<size_t>(i)], -32768.0, 32767.0));
        worst = std::max(worst, static_cast<int>(std::labs(want - pcm[f][static_cast<size_t>(i * channels + c)])));
      }
    }
    EXPECT_LE(worst, 2);
  }
}

using usac_fd_streams::kMonoFrames;
using usac_fd_streams::kStereoFrames;

TEST(UsacFdkOracleTest, WrittenStreamsDecodeWithoutTheLibrary) {
  CompareStream(nullptr, 2, 16000, 1, kMonoFrames);
  CompareStream(nullptr, 4, 24000, 2, kStereoFrames);
}

TEST(UsacFdkOracleTest, MonoStreamThroughEveryWindowSequenceAgrees) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  CompareStream(&fdk, 2, 16000, 1, kMonoFrames);
  CompareStream(&fdk, 4, 24000, 1, kMonoFrames);
}

TEST(UsacFdkOracleTest, StereoStreamWithMsAndPredictionAgrees) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  CompareStream(&fdk, 4, 24000, 2, kStereoFrames);
}

// The LPD writer's access units as a raw-transport stream (AudioSpecificConfig of object type
// 42, 768- or 1024-sample core without SBR, which a DRM configuration cannot signal): ACELP-only
// first frames of every acelp_core_mode decode without error, and since the library checks that
// a raw unit is consumed exactly, the same unit with one byte added or cut is rejected.
TEST(UsacFdkOracleTest, DecodesWrittenAcelpUnitsAndRejectsWrongLengths) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  std::mt19937 rng(42);
  for (int index : {0, 1}) {
    const int ccfl = index == 0 ? 768 : 1024;
    BitWriter asc;
    usac_writer::WriteUsacAsc(asc, 16000, index, 1);
    for (int acelp_core_mode = 0; acelp_core_mode < 8; ++acelp_core_mode) {
      SCOPED_TRACE(testing::Message() << "ccfl " << ccfl << " acelp_core_mode " << acelp_core_mode);
      usac_writer::LpdFrameFields f;
      f.acelp_core_mode = acelp_core_mode;
      f.lpd_mode = 0;
      f.core_mode_last = 0;  // first frame: LPC0 is coded
      const std::vector<int> widths = usac_writer::IcbWidths(acelp_core_mode);
      for (int b = 0; b < 4; ++b) {
        usac_writer::AcelpBlockFields blk;
        blk.mean_energy = static_cast<int>(rng() & 3);
        for (int i = 0; i < 4; ++i) {
          auto& sub = blk.sub[i];
          sub.acb_index = static_cast<int>(rng() & (i == 0 || (ccfl == 1024 && i == 2) ? 511u : 63u));
          sub.ltp_filtering_flag = static_cast<int>(rng() & 1);
          for (size_t k = 0; k < widths.size(); ++k) sub.icb[k] = static_cast<int>(rng() & ((1u << widths[k]) - 1));
          sub.gains = static_cast<int>(rng() & 127);
        }
        f.acelp.push_back(blk);
      }
      for (int l = 0; l < 5; ++l) {
        f.lpc[l].index = static_cast<int>(rng() & 255);
        f.lpc[l].avq[0].qn = 2;  // (1, ..., 1)
      }
      f.lpc[1].mode = 1;  // mid-point
      std::vector<usac_writer::ArithEncoder> enc(1);
      BitWriter w;
      usac_writer::WriteLpdAccessUnit(w, true, {f}, ccfl, enc);
      std::vector<uint8_t> unit = w.bytes();
      const auto ok = fdk.Decode(asc.bytes(), {unit}, fdk_oracle::kTtMp4Raw);
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0].size(), static_cast<size_t>(ccfl));
      std::vector<uint8_t> longer = unit;
      longer.push_back(0);
      std::vector<uint8_t> shorter(unit.begin(), unit.end() - 1);
      for (const auto& bad : {longer, shorter}) {
        const auto out = fdk.Decode(asc.bytes(), {bad}, fdk_oracle::kTtMp4Raw);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].empty()) << bad.size() << " bytes for a unit of " << unit.size();
      }
    }
  }
}

}  // namespace

}  // namespace usac_fdk_oracle_test
