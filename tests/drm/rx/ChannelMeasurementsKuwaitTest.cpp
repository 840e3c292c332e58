// The channel measurements on a real off-air recording (Radio Kuwait, 15110 kHz, mode B) against
// what an established receiver reported for the same file over RSCI (ETSI TS 102 349 "rmer",
// "rwmm" and "rdop": MER, MSC weighted MER and Doppler spread per transmission frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Layer1Run.h"
#include "drm/rx/ChannelStatistics.h"
#include "support/TestData.h"
#include "tools/iqfile/IqFile.h"

namespace drm::rx {
namespace {

struct Figures {
  std::vector<double> mer, wmer, doppler;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The per-frame measurement TAG items of the reference receiver's RSCI record file: records of a
// 4-byte big-endian length and one AF packet (ETSI TS 102 821) holding TAG items; MER and weighted
// MER in signed 1/256 dB, the Doppler spread in unsigned 1/256 Hz.
Figures ReferenceFigures() {
  Figures out;
  constexpr const char* kRsci = "drm/kuwait-15110khz-reference.rsci";
  if (!mivo::test::HaveTestData(kRsci)) return out;
  std::ifstream f(mivo::test::TestDataPath(kRsci), std::ios::binary);
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto be32 = [&](std::size_t p) {
    return (std::uint32_t{d[p]} << 24) | (std::uint32_t{d[p + 1]} << 16) | (std::uint32_t{d[p + 2]} << 8) | d[p + 3];
  };
  auto be16 = [&](std::size_t p) { return static_cast<std::uint16_t>((d[p] << 8) | d[p + 1]); };
  std::size_t pos = 0;
  while (pos + 4 <= d.size()) {
    const std::size_t len = be32(pos);
    pos += 4;
    if (pos + len > d.size() || len < 12) break;
    const std::size_t payload = pos + 10, payloadLen = be32(pos + 2);
    for (std::size_t t = payload; t + 8 <= payload + payloadLen && t + 8 <= pos + len;) {
      const std::string name(reinterpret_cast<const char*>(&d[t]), 4);
      const std::size_t bytes = be32(t + 4) / 8;
      if (t + 8 + bytes > d.size()) break;
      if (bytes >= 2) {
        const std::uint16_t v = be16(t + 8);
        if (name == "rmer") out.mer.push_back(static_cast<std::int16_t>(v) / 256.0);
        if (name == "rwmm") out.wmer.push_back(static_cast<std::int16_t>(v) / 256.0);
        if (name == "rdop") out.doppler.push_back(v / 256.0);
      }
      t += 8 + bytes;
    }
    pos += len;
  }
  return out;
}

// The engine over the recording, collecting the statistics block's frame figures while tracking.
Figures OurFigures(const std::vector<std::complex<float>>& iq) {
  Figures out;
  tools::DecodeHost host;
  const Layer1Config cfg = test::FrontLayerConfig();
  Layer1Receiver rx(cfg, &host);
  rx.start(0);
  Layer1Output o;
  std::vector<double> buf;
  std::uint64_t seen = 0;
  const auto kBlock = static_cast<std::size_t>(cfg.inputSampleRate / 10);
  for (std::size_t pos = 0; pos < iq.size(); pos += kBlock) {
    const std::size_t n = std::min(kBlock, iq.size() - pos);
    buf.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      buf[2 * i] = iq[pos + i].real() * 32768.0;
      buf[2 * i + 1] = iq[pos + i].imag() * 32768.0;
    }
    rx.pushIq(buf.data(), n);
    const auto nowMs = static_cast<std::int64_t>(1000.0 * static_cast<double>(pos + n) / cfg.inputSampleRate);
    for (bool more = true; more;) {
      more = rx.process(nowMs, o);
      const ChannelStatistics* st = rx.channelStatistics();
      if (!st || st->frameStatsSeq == seen) continue;
      seen = st->frameStatsSeq;
      if (rx.status().state != 1) continue;
      out.mer.push_back(st->merDb);
      out.wmer.push_back(st->wmerMscDb);
      out.doppler.push_back(st->dopplerHz);
    }
  }
  return out;
}

// Medians over the tracked frames: the MSC weighted MER within 1 dB of the established receiver's,
// the unweighted MER no more than 1 dB below it nor 2 dB above it (a quieter channel estimate may
// read higher, not far higher), and the Doppler spread of this slowly fading short-wave channel
// within 0.15 Hz of the reference's 0.4 Hz. The delay figures are not compared: the reference
// reports percentiles of the delay power, the statistics block the delay window's length.
TEST(ChannelMeasurementsKuwaitTest, FrameFiguresMatchTheEstablishedReceiver) {
  constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording not present: " << kRecording;
  const Figures ref = ReferenceFigures();
  if (ref.mer.empty() || ref.wmer.empty() || ref.doppler.empty()) GTEST_SKIP() << "reference figures not present";
  const auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
  const Figures ours = OurFigures(mivo::iq::ResampleIq(rec.samples, rec.sampleRate, 48000.0));
  ASSERT_GE(ours.mer.size(), 120u);
  const double mer = Median(ours.mer), wmer = Median(ours.wmer), dop = Median(ours.doppler);
  const double refMer = Median(ref.mer), refWmer = Median(ref.wmer), refDop = Median(ref.doppler);
  std::printf("[          ] Kuwait medians over %zu frames: MER %.2f dB (reference %.2f), weighted MER %.2f dB "
              "(%.2f), Doppler %.2f Hz (%.2f)\n",
              ours.mer.size(), mer, refMer, wmer, refWmer, dop, refDop);
  EXPECT_NEAR(wmer, refWmer, 1.0);
  EXPECT_GE(mer, refMer - 1.0);
  EXPECT_LE(mer, refMer + 2.0);
  EXPECT_NEAR(dop, refDop, 0.15);
}

}  // namespace
}  // namespace drm::rx
