// The independent mode C recording through the tuner's sample path: brought to the HXR410's
// 81250 Hz as int16 in the tuner's (Q, I) word order, passed through the sample path to 48 kHz
// and decoded by the Layer-1 engine, it must decode as well as the file itself. A swapped or
// mirrored path loses the signal entirely.
#include <gtest/gtest.h>

#include <cmath>

#include "devices/tuner/TunerSamplePath.h"
#include "drm/rx/Layer1Receiver.h"
#include "support/TestData.h"
#include "tools/drm-decode/DecodeHost.h"
#include "devices/iqfile/IqFile.h"

namespace mivo {
namespace {

struct Decoded {
  int good = 0, badAfter = 0, sdcGood = 0;
};

Decoded Decode(const std::vector<std::complex<float>>& samples) {
  drm::tools::DecodeHost host;
  drm::rx::Layer1Config cfg;
  cfg.deliverFailedFac = true;
  drm::rx::Layer1Receiver rx(cfg, &host);
  rx.start(0);
  std::vector<double> buf;
  drm::rx::Layer1Output out;
  Decoded d;
  for (std::size_t pos = 0; pos < samples.size(); pos += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, samples.size() - pos);
    buf.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      buf[2 * i] = samples[pos + i].real() * 32768.0;
      buf[2 * i + 1] = samples[pos + i].imag() * 32768.0;
    }
    rx.pushIq(buf.data(), n);
    for (bool more = true; more;) {
      more = rx.process(static_cast<std::int64_t>((pos + n) / 48), out);
      if (out.facReady && out.facOk) ++d.good;
      if (out.facReady && !out.facOk && d.good > 0) ++d.badAfter;
      d.sdcGood += out.sdcReady && out.sdcOk;
    }
  }
  return d;
}

TEST(TunerRecordingTest, ModeCThroughTheSamplePathDecodesLikeTheFile) {
  constexpr const char* kFile = "drm/modeC-so3-16qam-independent-tx.iq.wav";
  ASSERT_TRUE(test::HaveTestData(kFile)) << "recording not present: " << kFile;
  const auto rec = iq::ReadIqFile(test::TestDataPath(kFile).string());
  const auto native = iq::ResampleIq(rec.samples, rec.sampleRate, 81250.0);
  std::vector<std::int16_t> words(2 * native.size());
  for (std::size_t n = 0; n < native.size(); ++n) {
    words[2 * n] = static_cast<std::int16_t>(std::lround(std::clamp(native[n].imag() * 32768.0f, -32768.0f, 32767.0f)));
    words[2 * n + 1] = static_cast<std::int16_t>(std::lround(std::clamp(native[n].real() * 32768.0f, -32768.0f, 32767.0f)));
  }
  TunerSamplePath path(81250, false);
  std::vector<std::complex<float>> out;
  ASSERT_TRUE(path.Start([&out](const std::complex<float>* s, std::size_t n, std::uint64_t) {
    out.insert(out.end(), s, s + n);
    return 0;
  }));
  for (std::size_t at = 0; at < native.size(); at += 8192) {
    path.Process(words.data() + 2 * at, std::min<std::size_t>(8192, native.size() - at));
  }
  const Decoded file = Decode(rec.samples);
  const Decoded tuner = Decode(out);
  std::printf("[          ] file: %d good FAC, %d SDC; through the tuner path: %d good FAC, %d SDC\n", file.good,
              file.sdcGood, tuner.good, tuner.sdcGood);
  // The path starts 0.3 s later (priming and start discard): at most one frame fewer.
  EXPECT_GE(tuner.good, file.good - 1);
  EXPECT_EQ(tuner.badAfter, 0);
  EXPECT_GE(tuner.sdcGood, file.sdcGood - 1);
}

}  // namespace
}  // namespace mivo
