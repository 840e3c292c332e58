// The decoder tool end to end on signals of an independent, established DRM transmitter
// (noiseless, DRM reference carrier at 0 Hz): every audio frame after the de-interleaver has
// filled must decode, and the superframes written with --out must give the same PCM in our
// AAC decoder as in Debian's DRM build of libfaad2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/drm_aac_frame.h"
#include "codec/aac/faad_oracle.h"
#include "support/Command.h"
#include "support/TestData.h"
#include "testkit/TempDir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using mivo::test::RunCommand;

// The superframes of an --out stream dump: 32-bit big-endian bit count, then the bytes.
std::vector<Bytes> ReadSuperframes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos + 4 <= bytes.size();) {
    const std::uint32_t bits = (std::uint32_t{bytes[pos]} << 24) | (std::uint32_t{bytes[pos + 1]} << 16) |
                               (std::uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
    const std::size_t n = (bits + 7) / 8;
    if (pos + 4 + n > bytes.size()) break;
    out.emplace_back(bytes.begin() + static_cast<long>(pos + 4), bytes.begin() + static_cast<long>(pos + 4 + n));
    pos += 4 + n;
  }
  return out;
}

struct PcmSink {
  std::vector<int> pcm;
  int good = 0;
  DrmAacDecoder* dec = nullptr;
  static int Cb(void* user, const std::int16_t* s, std::uint32_t bytes) {
    auto* self = static_cast<PcmSink*>(user);
    self->pcm.insert(self->pcm.end(), s, s + bytes / 2);
    self->good += drm_aac_dec_frame_ok(self->dec);
    return 0;
  }
};

struct Recording {
  const char* file;
  const char* label;
  int sampleRate;
  int framesPerSuperframe;
  int minDecoded;  // audio frames: all after the de-interleaver has filled
  const char* text;
};

void PrintTo(const Recording& r, std::ostream* os) { *os << r.file; }

class DrmDecodeIndependentTxTest : public ::testing::TestWithParam<Recording> {};

TEST_P(DrmDecodeIndependentTxTest, DecodesEveryAudioFrameAsTheIndependentDecoderDoes) {
  const Recording& r = GetParam();
  const std::string rel = std::string("drm/") + r.file;
  if (!mivo::test::HaveTestData(rel)) GTEST_SKIP() << "recording absent";
  const mivo::test::TempDir tmp("independent");
  const auto& dir = tmp.path;
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --out " + dir.string() + " " +
                                     mivo::test::TestDataPath(rel).string() + " 2>/dev/null");
  const auto brace = out.rfind("\n{");
  const auto j = nlohmann::json::parse(out.substr(brace == std::string::npos ? 0 : brace + 1));
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  EXPECT_EQ(s["label"], r.label);
  EXPECT_EQ(s["audio"]["sample_rate"], r.sampleRate);
  EXPECT_GE(s["decoded_frames"].get<int>(), r.minDecoded) << "of " << s["audio_frames"]["total"];
  EXPECT_EQ(s["audio_frames"]["crc_ok"], s["decoded_frames"]);
  // Every MDI frame's superframe reached the audio output, the last ones at the end of the file too.
  EXPECT_EQ(s["audio_frames"]["total"].get<int>(), j["mdi_frames"].get<int>() * r.framesPerSuperframe);
  EXPECT_EQ(s["text"], r.text);

  const std::vector<Bytes> superframes = ReadSuperframes(dir / "stream0.msc");
  ASSERT_GE(superframes.size() * static_cast<std::size_t>(r.framesPerSuperframe),
            static_cast<std::size_t>(r.minDecoded));
  faad_oracle::Faad faad;
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 not installed";
  // Our decoder on the whole stream; the independent one frame by frame (CRC byte first).
  const std::uint8_t config[2] = {static_cast<std::uint8_t>(r.sampleRate == 24000 ? 3 : 1), 0};
  PcmSink sink;
  sink.dec = drm_aac_dec_open(config, 2, static_cast<int>(superframes[0].size()), mivo::RobustnessMode::B, &PcmSink::Cb, &sink);
  ASSERT_NE(sink.dec, nullptr);
  std::vector<Bytes> frames;
  for (const Bytes& sf : superframes) {
    ASSERT_EQ(drm_aac_dec_put_input(sink.dec, sf.data(), static_cast<int>(sf.size())), DecResult::kOk);
    AacSuperFrameHeader h;
    ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), static_cast<std::int32_t>(sf.size()), r.framesPerSuperframe, &h), DecResult::kOk);
    const std::uint8_t* q = h.payload;
    for (int i = 0; i < r.framesPerSuperframe; ++i) {
      Bytes fr{h.crc[i]};
      if (h.valid) fr.insert(fr.end(), q, q + h.lengths[i]);
      q += h.valid ? h.lengths[i] : 0;
      frames.push_back(fr);
    }
  }
  drm_aac_dec_close(sink.dec);
  EXPECT_EQ(sink.good, static_cast<int>(frames.size()));
  const auto ref = faad.Decode(frames, r.sampleRate);
  std::vector<int> theirs;
  std::size_t refFrames = 0;
  for (const auto& f : ref) {
    theirs.insert(theirs.end(), f.begin(), f.end());
    refFrames += f.empty() ? 0 : 1;
  }
  EXPECT_GE(refFrames + 1, frames.size());  // it holds back its first frame
  // The two decoders' outputs line up after a delay of zero to two frames.
  long best = -1;
  for (std::size_t shift = 0; shift <= 1920; shift += 960) {
    long err = 0;
    for (std::size_t n = 0; n < theirs.size() && n + shift < sink.pcm.size(); ++n)
      err = std::max<long>(err, std::abs(theirs[n] - sink.pcm[n + shift]));
    if (best < 0 || err < best) best = err;
  }
  EXPECT_LE(best, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, DrmDecodeIndependentTxTest,
    ::testing::Values(Recording{"modeB-so3-16qam-short-aac24-independent-tx.iq.wav", "H12 B SO3 short", 24000, 10, 900, ""},
                      Recording{"modeC-so3-16qam-independent-tx.iq.wav", "H12 C SO3", 12000, 5, 440,
                                "H12 test 3: mode C, SO 3, 16-QAM MSC, 4-QAM SDC"}),
    [](const ::testing::TestParamInfo<Recording>& i) { return i.param.sampleRate == 24000 ? "ModeBAac24" : "ModeCAac12"; });

}  // namespace
