// The Layer-1 engine on a real off-air recording: Radio Kuwait, 15110 kHz, mode B.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Layer1Run.h"
#include "support/BitsLess.h"
#include "support/TestData.h"
#include "devices/iqfile/IqFile.h"

namespace drm::rx {
namespace {

// The "str0" TAG items (stream 0 bytes) of the reference receiver's RSCI record file: records of
// a 4-byte big-endian length and one AF packet (ETSI TS 102 821) holding TAG items.
constexpr const char* kReferenceRsci = "drm/kuwait-15110khz-reference.rsci";

std::set<std::vector<std::uint8_t>, mivo::test::BitsLess> ReferenceStreams() {
  std::set<std::vector<std::uint8_t>, mivo::test::BitsLess> out;
  std::ifstream f(mivo::test::TestDataPath(kReferenceRsci), std::ios::binary);
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto be32 = [&](std::size_t p) {
    return (std::uint32_t{d[p]} << 24) | (std::uint32_t{d[p + 1]} << 16) | (std::uint32_t{d[p + 2]} << 8) | d[p + 3];
  };
  std::size_t pos = 0;
  while (pos + 4 <= d.size()) {
    const std::size_t len = be32(pos);
    pos += 4;
    if (pos + len > d.size() || len < 12) break;
    const std::size_t payload = pos + 10, payloadLen = be32(pos + 2);
    std::size_t t = payload;
    while (t + 8 <= payload + payloadLen && t + 8 <= pos + len) {
      const std::string name(reinterpret_cast<const char*>(&d[t]), 4);
      const std::size_t bytes = be32(t + 4) / 8;
      if (t + 8 + bytes > d.size()) break;
      if (name == "str0") out.insert(std::vector<std::uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(t + 8),
                                                               d.begin() + static_cast<std::ptrdiff_t>(t + 8 + bytes)));
      t += 8 + bytes;
    }
    pos += len;
  }
  return out;
}

TEST(Layer1ReceiverKuwaitTest, RealRecordingDecodes) {
  constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording not present: " << kRecording;
  const auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
  const auto iq = mivo::iq::ResampleIq(rec.samples, rec.sampleRate, 48000.0);
  const test::RunResult r = test::RunEngine(iq);
  std::printf("[          ] Kuwait: %d FAC delivered, %d good, first good at %.2f s, %d failed after it, "
              "SDC %d of %d good, %zu MSC frames, MER %.1f dB\n",
              r.facDelivered, r.facGood, r.firstGoodSeconds, r.facBadAfterFirstGood, r.sdcGood, r.sdcBlocks,
              r.msc.size(), r.status.merDb);
  EXPECT_EQ(r.status.mode, RobustnessMode::B);
  EXPECT_GE(r.firstGoodSeconds, 0.0);
  EXPECT_LE(r.firstGoodSeconds, 3.0);
  EXPECT_LE(r.facBadAfterFirstGood, 3);
  EXPECT_GE(r.facGood, 155);
  EXPECT_GE(r.sdcGood, 45);
  ASSERT_GE(r.msc.size(), 100u);
  // Stream 0 of every MSC frame against what the established receiver decoded.
  if (!mivo::test::HaveTestData(kReferenceRsci))
    GTEST_SKIP() << "reference record not present, MSC frames not compared: " << kReferenceRsci;
  const auto ref = ReferenceStreams();
  ASSERT_FALSE(ref.empty()) << "no stream 0 items read from " << kReferenceRsci;
  int matched = 0;
  for (const auto& m : r.msc) {
    if (m.size() < 873 * 8) continue;
    std::vector<std::uint8_t> bytes(873);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      for (int b = 0; b < 8; ++b) bytes[i] = static_cast<std::uint8_t>((bytes[i] << 1) | m[8 * i + static_cast<std::size_t>(b)]);
    matched += ref.count(bytes) ? 1 : 0;
  }
  std::printf("[          ] Kuwait: %d of %zu MSC frames carry stream 0 exactly as the reference\n", matched,
              r.msc.size());
  EXPECT_GE(matched, static_cast<int>(r.msc.size()) * 9 / 10);
}

// The Viterbi kernels on real soft bits: the first 25 s of the recording through the whole
// engine once with each kernel (every decoder of the chain made with it). FAC, SDC and MSC are
// Viterbi output of the real demapped cells, and later iterations and the reweighting depend on
// earlier decisions, so any kernel deciding one bit differently from the plain loop shows here.
TEST(Layer1ReceiverKuwaitTest, EveryViterbiKernelDecodesTheRecordingLikeThePlainLoop) {
  constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording not present: " << kRecording;
  const auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
  auto iq = mivo::iq::ResampleIq(rec.samples, rec.sampleRate, 48000.0);
  iq.resize(std::min<std::size_t>(iq.size(), 25 * 48000));
  const auto withKernel = [](ViterbiDecoder::Kernel k) {
    Layer1Config cfg = test::FrontLayerConfig();
    cfg.viterbiKernel = k;
    return cfg;
  };
  const test::RunResult plain = test::RunEngine(iq, withKernel(ViterbiDecoder::Kernel::kScalar));
  ASSERT_GE(plain.facGood, 50);  // a decode worth comparing
  ASSERT_GE(plain.sdcGood, 10);
  ASSERT_GE(plain.msc.size(), 40u);
  int compared = 0;
  for (auto k : {ViterbiDecoder::Kernel::kSse2, ViterbiDecoder::Kernel::kAvx2}) {
    if (!ViterbiDecoder::kernelAvailable(k)) continue;  // not on this machine
    SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(k)));
    const test::RunResult r = test::RunEngine(iq, withKernel(k));
    EXPECT_EQ(r.facDelivered, plain.facDelivered);
    EXPECT_EQ(r.facGood, plain.facGood);
    EXPECT_EQ(r.sdcBlocks, plain.sdcBlocks);
    EXPECT_TRUE(r.fac == plain.fac);
    EXPECT_TRUE(r.sdc == plain.sdc);
    EXPECT_TRUE(r.msc == plain.msc);
    ++compared;
  }
#if defined(__x86_64__)
  EXPECT_GE(compared, 1);  // SSE2 is always there
#endif
}

// A mode C signal from an independent transmitter (not this project's): the established
// receiver had a good FAC in every frame from lock (2-3 s) and 31 good SDC blocks.
TEST(Layer1ReceiverIndependentTxTest, ModeCFromAnotherTransmitterDecodes) {
  constexpr const char* kFile = "drm/modeC-so3-16qam-independent-tx.iq.wav";
  if (!mivo::test::HaveTestData(kFile)) GTEST_SKIP() << "recording not present: " << kFile;
  const auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kFile).string());
  ASSERT_EQ(rec.sampleRate, 48000.0);
  tools::DecodeHost host;
  Layer1Config cfg;
  cfg.deliverFailedFac = true;
  Layer1Receiver rx(cfg, &host);
  rx.start(0);
  std::vector<double> buf;
  Layer1Output out;
  int good = 0, badAfter = 0, sdcGood = 0, msc = 0;
  double first = -1;
  for (std::size_t pos = 0; pos < rec.samples.size(); pos += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, rec.samples.size() - pos);
    buf.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      buf[2 * i] = rec.samples[pos + i].real() * 32768.0;
      buf[2 * i + 1] = rec.samples[pos + i].imag() * 32768.0;
    }
    rx.pushIq(buf.data(), n);
    bool more = true;
    while (more) {
      more = rx.process(static_cast<std::int64_t>((pos + n) / 48), out);
      if (out.facReady && out.facOk && ++good == 1) first = static_cast<double>(pos + n) / 48000.0;
      if (out.facReady && !out.facOk && first >= 0) ++badAfter;
      sdcGood += out.sdcReady && out.sdcOk;
      if (out.mscReady) {
        ++msc;
        EXPECT_GE(out.mscBits.size(), 459u * 8);
      }
    }
  }
  std::printf("[          ] independent mode C: %d good FAC from %.2f s, %d failed after, %d good SDC, %d MSC frames\n",
              good, first, badAfter, sdcGood, msc);
  EXPECT_EQ(rx.status().mode, RobustnessMode::C);
  EXPECT_LE(first, 3.0);
  EXPECT_EQ(badAfter, 0);
  EXPECT_GE(good, 94);
  EXPECT_GE(sdcGood, 30);
  EXPECT_GE(msc, 80);
  EXPECT_EQ(host.label, "H12 C SO3");
}

}  // namespace
}  // namespace drm::rx
