// Tone audio content of the test transmitter. Its superframes are cut by the receiver's
// superframe splitter and decoded by an independent AAC decoder (Debian's DRM build of libfaad2)
// in every layout the writer offers; a signal with tone content goes end to end through
// drm-decode with every audio frame intact. The tone is found in the decoded audio by a DFT of
// the PCM: the energy sits at the coded MDCT line's frequency, (line + 0.5) * rate / 1920
// (ISO/IEC 14496-3, 960-line frames), whatever path the bytes took.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/aac/faad_oracle.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/drm_usac_splitter.h"
#include "codec/usac/fdk_oracle.h"
#include "drm/audio/AudioFrameSplitter.h"
#include "support/Command.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/ToneAudio.h"
#include "support/Command.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/TempDir.h"

namespace drm::testtx {
namespace {

// Share of the signal's energy within `width` Hz of `hz`: DFT bins of the whole block against
// Parseval's total.
template <typename T>
double EnergyShareNear(const std::vector<T>& x, double rate, double hz, double width) {
  const std::size_t n = x.size();
  double total = 0;
  for (const T& v : x) total += double(v) * double(v);
  if (n == 0 || total == 0) return 0;
  double near = 0;
  const double binHz = rate / static_cast<double>(n);
  for (long k = std::lround((hz - width) / binHz); k <= std::lround((hz + width) / binHz); ++k) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < n; ++i)
      acc += double(x[i]) * std::polar(1.0, -2 * M_PI * static_cast<double>(k) * static_cast<double>(i) / static_cast<double>(n));
    near += 2 * std::norm(acc);  // the bin and its mirror
  }
  return near / (static_cast<double>(n) * total);
}

AudioParams Audio(int rateCode, bool sbr, int audioMode, bool text = false) {
  AudioParams a;
  a.sampleRateCode = rateCode;
  a.sbr = sbr;
  a.audioMode = audioMode;
  a.textFlag = text;
  return a;
}

TEST(ToneAudioTest, EveryLayoutSplitsAndDecodesToTheToneInAnIndependentDecoder) {
  struct Case {
    const char* name;
    int mode;  // 0..4 = A..E
    AudioParams audio;
    int partA, partB;
    int drmChannels;  // the oracle's DRM channel code: 1 mono, 2 stereo, 3 SBR mono, 4 SBR stereo, 5 SBR+PS
  };
  const Case cases[] = {
      {"B 24k SBR+PS, equal protection", 1, Audio(3, true, 1), 0, 1048, 5},
      {"B 24k SBR mono, unequal protection", 1, Audio(3, true, 0), 210, 790, 3},
      {"B 24k SBR stereo, text", 1, Audio(3, true, 2, true), 0, 900, 4},
      {"A 12k AAC mono", 0, Audio(1, false, 0), 0, 300, 1},
      {"C 12k SBR mono, unequal protection", 2, Audio(1, true, 0), 40, 400, 3},
      {"B 24k AAC stereo, text", 1, Audio(3, false, 2, true), 60, 700, 2},
      {"E 48k AAC mono", 4, Audio(5, false, 0), 0, 500, 1},
      {"E 24k SBR+PS, text", 4, Audio(3, true, 1, true), 0, 400, 5},
  };
  faad_oracle::Faad faad;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToneAudio tone(c.audio, c.mode, c.partA, c.partB);
    const int k = c.mode == 4 ? 2 : 1;
    const int text = c.audio.textFlag ? 4 : 0;
    // The superframe as a receiver assembles it: the stream bytes of its multiplex frames
    // without their text bytes, then cut by the geometry the SDC lengths give.
    std::vector<std::uint8_t> sf;
    for (int f = 0; f < k; ++f) {
      std::vector<std::uint8_t> stream(static_cast<std::size_t>(c.partA + c.partB), 0xEE);
      tone.Fill(f, stream);
      if (text) {
        for (int i = 0; i < text; ++i) EXPECT_EQ(stream[stream.size() - 1 - static_cast<std::size_t>(i)], 0);
      }
      sf.insert(sf.end(), stream.begin(), stream.end() - text);
    }
    const auto g = drm::makeSuperframeGeometry(drm::AudioCoding::Aac, drm::rx::ModeFromCode(c.mode),
                                                   tone.CoreRate(), c.partA, c.partB, c.audio.textFlag);
    drm::AacSplitter split(g.audioFrames, g.higherProtectedLength, g.lowerProtectedLength, g.fits, g.sampleRate,
                               c.audio.audioMode == 2);
    ASSERT_TRUE(split.split(sf, static_cast<std::uint32_t>(8 * sf.size())));
    ASSERT_EQ(split.frameCount(), static_cast<std::uint64_t>(tone.AudioFramesPerSuperframe()));
    std::vector<std::vector<std::uint8_t>> frames;
    for (int rep = 0; rep < 3; ++rep) {
      for (std::size_t i = 0; i < split.frameCount(); ++i) {
        EXPECT_TRUE(split.frameCrcOk(i)) << "frame " << i;
        std::vector<std::uint8_t> fr{split.frameCrc(i)};
        fr.insert(fr.end(), split.frame(i).begin(), split.frame(i).end());
        frames.push_back(fr);
      }
    }
    if (!faad.ok()) continue;
    const auto pcm = faad.Decode(frames, tone.CoreRate(), c.drmChannels);
    ASSERT_EQ(pcm.size(), frames.size());
    // Everything after the decoder's first frame, which it holds back.
    for (std::size_t i = 1; i < pcm.size(); ++i) EXPECT_FALSE(pcm[i].empty()) << "frame " << i;
    const std::vector<int>& last = pcm.back();
    const double outRate = c.audio.sbr ? 2.0 * tone.CoreRate() : tone.CoreRate();
    ASSERT_EQ(last.size(), static_cast<std::size_t>(c.audio.sbr ? 1920 : 960));
    EXPECT_GT(EnergyShareNear(last, outRate, tone.ToneHz(), 60.0), 0.6);
  }
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 absent: superframes split, not decoded";
}

TEST(ToneAudioTest, RefusesWhatTheWriterCannotExpress) {
  struct Case {
    const char* name;
    int mode;
    AudioParams audio;
    int partA, partB;
  };
  const auto usac = [](int rateCode, bool sbr, int audioMode) {
    AudioParams a = Audio(rateCode, sbr, audioMode);
    a.coding = 3;
    return a;
  };
  const Case cases[] = {
      {"xHE-AAC with the SBR flag", 1, usac(4, true, 0), 0, 1000},
      {"xHE-AAC at 38.4 kHz (15 units a superframe)", 1, usac(6, false, 0), 0, 1000},
      {"xHE-AAC parametric stereo mode", 1, usac(4, false, 1), 0, 1000},
      {"xHE-AAC stream too small for the units", 1, usac(4, false, 2), 0, 100},
      {"coding 2", 1, [] { AudioParams a = Audio(3, false, 0); a.coding = 2; return a; }(), 0, 1000},
      {"16 kHz core", 1, Audio(2, false, 0), 0, 1000},
      {"48 kHz core in mode B (20 frames)", 1, Audio(5, false, 0), 0, 1000},
      {"12 kHz core in mode E (2.5 frames)", 4, Audio(1, false, 0), 0, 1000},
      {"SBR at 48 kHz", 4, Audio(5, true, 0), 0, 1000},
      {"stream too small for the frames", 1, Audio(3, true, 1), 0, 200},
      {"part A too small for header and CRCs", 1, Audio(3, false, 0), 20, 900},
      {"mode E with unequal protection", 4, Audio(3, false, 0), 100, 400},
      {"text without part B room", 1, Audio(3, false, 0, true), 600, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ToneAudio(c.audio, c.mode, c.partA, c.partB), std::invalid_argument);
  }
  EXPECT_THROW(ParseTxJob(R"({"services":[{"audio":{"content":"noise"}}]})"), std::invalid_argument);
  // A description the tone cannot fill is refused while parsing (xHE-AAC with the default SBR flag).
  EXPECT_THROW(ParseTxJob(R"({"services":[{"audio":{"coding":3,"content":"tone"}}]})"), std::invalid_argument);
}

// xHE-AAC tone superframes through the receiver's xHE-AAC decoder (and libfdk-aac when it is
// installed): after the first unit, which only starts the chain, every unit decodes intact, at
// the pace the superframes announce, to the tone.
TEST(ToneAudioTest, XheAacToneSuperframesDecodeToTheToneAtTheirPace) {
  struct Case {
    const char* name;
    int mode, rateCode, audioMode, bytes;
  };
  const Case cases[] = {
      {"mode B, 24 kHz mono", 1, 4, 0, 600},
      {"mode B, 24 kHz stereo", 1, 4, 2, 900},
      {"mode A, 12 kHz mono", 0, 1, 0, 250},
      {"mode E, 48 kHz stereo", 4, 7, 2, 1200},
  };
  fdk_oracle::Fdk fdk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioParams a = Audio(c.rateCode, false, c.audioMode);
    a.coding = 3;
    const ToneAudio tone(a, c.mode, 0, c.bytes);
    std::vector<std::uint8_t> config = {static_cast<std::uint8_t>(0xC0 | c.audioMode << 3 | c.rateCode), 0};
    config.insert(config.end(), tone.UsacConfigTail().begin(), tone.UsacConfigTail().end());
    const int k = c.mode == 4 ? 2 : 1;
    struct Sink {
      DrmUsacDecoder* dec = nullptr;
      std::vector<std::int16_t> pcm;
      int frames = 0, good = 0;
      static int Take(void* user, const std::int16_t* s, std::uint32_t bytes) {
        auto* self = static_cast<Sink*>(user);
        self->pcm.insert(self->pcm.end(), s, s + bytes / 2);
        ++self->frames;
        self->good += drm_usac_dec_frame_ok(self->dec);
        return static_cast<int>(bytes);
      }
    } sink;
    DrmUsacDecoder* d = drm_usac_dec_open(config.data(), static_cast<int>(config.size()), k * c.bytes, &Sink::Take, &sink);
    ASSERT_NE(d, nullptr);
    sink.dec = d;
    const int superframes = 40;
    for (int s = 0; s < superframes; ++s) {
      const auto& sf = tone.UsacSuperframe(s);
      ASSERT_EQ(sf.size(), static_cast<std::size_t>(k * c.bytes));
      // The same bytes as the stream carries frame by frame.
      std::vector<std::uint8_t> stream;
      for (int h = 0; h < k; ++h) {
        std::vector<std::uint8_t> part(static_cast<std::size_t>(c.bytes));
        tone.Fill(static_cast<std::int64_t>(s) * k + h, part);
        stream.insert(stream.end(), part.begin(), part.end());
      }
      ASSERT_EQ(stream, sf) << s;
      drm_usac_dec_put_input(d, sf.data(), static_cast<int>(sf.size()));
    }
    drm_usac_dec_close(d);
    const int rate = tone.CoreRate();
    const double expected = superframes * 0.4 / k * rate / 1024.0;
    EXPECT_NEAR(sink.frames, expected, 2.0);
    EXPECT_EQ(sink.good, sink.frames);
    const int ch = c.audioMode == 2 ? 2 : 1;
    std::vector<double> left;
    for (std::size_t i = sink.pcm.size() / 2 / ch * ch; i + ch <= sink.pcm.size(); i += static_cast<std::size_t>(ch))
      left.push_back(sink.pcm[i]);
    double rms = 0;
    for (double v : left) rms += v * v;
    EXPECT_GT(std::sqrt(rms / static_cast<double>(left.size())), 300.0);  // a tone, not near silence
    left.resize(std::min<std::size_t>(left.size(), 8192));
    EXPECT_GT(EnergyShareNear(left, rate, tone.ToneHz(), 60.0), 0.8);

    if (fdk.ok()) {  // the independent decoder on the units the receiver's splitter cut out
      std::vector<std::vector<std::uint8_t>> units;
      UsacSuperFrameSplitter sp;
      drm_usac_splitter_reset(&sp);
      const auto take = [](void* user, const std::uint8_t* au, std::int32_t n) {
        static_cast<std::vector<std::vector<std::uint8_t>>*>(user)->emplace_back(au, au + n - 2);
        return 0;
      };
      for (int s = 0; s < superframes; ++s)
        drm_usac_split_superframe(&sp, tone.UsacSuperframe(s).data(), k * c.bytes, take, &units);
      for (const auto& pcm : fdk.Decode(config, units)) EXPECT_EQ(pcm.size(), static_cast<std::size_t>(1024 * ch));
    }
  }
}

using mivo::test::RunCommand;

TEST(ToneAudioTest, DrmDecodePlaysEveryFrameOfAToneSignal) {
  // The bundled sample's signal: mode B, 64-QAM, short interleaving, HE-AAC with parametric
  // stereo at a 24 kHz core, through a channel with noise and a frequency offset.
  const TxJob job = ParseTxJob(R"({
    "mode": "B", "occupancy": 3, "msc_qam": 64, "sdc_qam": 16, "interleaving": "short",
    "protection_b": 1, "seconds": 3.2, "skip_samples": 1000,
    "services": [ { "id": "0xE01234", "label": "Tone", "stream": 0,
                    "audio": { "coding": 0, "sbr": true, "audio_mode": 1, "sample_rate_code": 3,
                               "content": "tone" } } ],
    "channel": { "snr_db": 25, "frequency_offset_hz": 4.0, "seed": 7 } })");
  const mivo::test::TempDir tmp("drmtx-tone");
  const auto& dir = tmp.path;
  const auto iq = dir / "tone.wav", wav = dir / "audio.wav";
  WriteTxJob(job, iq.string());
  const std::string out = RunCommand(std::string(MIVO_BIN_DIR) + "/drm-decode --json --audio " + wav.string() + " " +
                                     iq.string() + " 2>/dev/null");
  ASSERT_NE(out.find("\"services\""), std::string::npos) << out;
  const auto brace = out.rfind("\n{");
  const auto j = nlohmann::json::parse(out.substr(brace == std::string::npos ? 0 : brace + 1));
  ASSERT_EQ(j["services"].size(), 1u);
  const auto& s = j["services"][0];
  const int total = s["audio_frames"]["total"].get<int>();
  EXPECT_GE(total, 10);
  EXPECT_EQ(s["audio_frames"]["crc_ok"].get<int>(), total);
  EXPECT_EQ(s["decoded_frames"].get<int>(), total);
  EXPECT_EQ(s["concealed_frames"].get<int>(), 0);
  EXPECT_EQ(s["failed_superframes"].get<int>(), 0);

  // The programme audio (48 kHz stereo) carries the tone on both channels.
  const auto rec = mivo::iq::ReadIqFile(wav.string());
  ASSERT_EQ(rec.sampleRate, 48000.0);
  ASSERT_GE(rec.samples.size(), 9600u);
  std::vector<float> left, right;
  for (std::size_t i = rec.samples.size() - 9600; i < rec.samples.size(); ++i) {
    left.push_back(rec.samples[i].real());
    right.push_back(rec.samples[i].imag());
  }
  const double toneHz = ToneAudio(job.tx.services[0].audio, job.tx.mode, 0, 1048).ToneHz();
  EXPECT_GT(EnergyShareNear(left, 48000, toneHz, 60.0), 0.6);
  EXPECT_GT(EnergyShareNear(right, 48000, toneHz, 60.0), 0.6);
}

}  // namespace
}  // namespace drm::testtx
