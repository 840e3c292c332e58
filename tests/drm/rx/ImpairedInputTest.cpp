// The Layer-1 engine on real, imperfect input: the Radio Kuwait recording and test-transmitter
// signals through a channel, with what a receiver meets live added by the test-side impairment
// tool: another input rate (192 kHz), a frequency shift (into the band edge of the recording, or
// 9 kHz off the centre), a sample clock 100 ppm off, half a second of zeros from a stalled
// source, and noise only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Layer1Run.h"
#include "FrontConverter.h"
#include "support/TestData.h"
#include "testkit/drmtx/Impair.h"
#include "testkit/drmtx/JsonConfig.h"
#include "devices/iqfile/IqFile.h"

namespace drm::rx {
namespace {

constexpr const char* kKuwait = "drm/kuwait-15110khz-12k.iq.au";

struct ImpairedFigures {
  double firstGood = -1.0;     // input time of the first good FAC block
  double backAfterGap = -1.0;  // first good FAC block after the gap's end, from that end
  double mer = 0.0, wmer = 0.0;  // medians while tracking (from settleSeconds of input on)
  int facGood = 0, mscFrames = 0;
  bool everTracked = false;
};

// Runs the engine as the front layer configures it at the input's rate.
ImpairedFigures RunImpaired(const std::vector<std::complex<float>>& iq, double rate, double gapEnd = -1.0,
                    double settleSeconds = 0.0) {
  tools::DecodeHost host;
  Layer1Config cfg = test::FrontLayerConfig(static_cast<std::int32_t>(rate));
  test::FrontConverter decimator("decimator"), modeE("Mode E");
  Layer1Receiver rx(cfg, &host, &decimator, &modeE);
  rx.start(0);
  ImpairedFigures f;
  std::vector<double> mers, wmers;
  test::FeedEngine(rx, iq, cfg.inputSampleRate, [&](double t, const Layer1Output& out) {
    const Layer1Status& st = rx.status();
    if (st.state == 1) f.everTracked = true;
    if (out.mscReady) ++f.mscFrames;
    if (!out.facReady) return;
    if (st.state == 1 && t >= settleSeconds) {
      mers.push_back(st.merDb);
      wmers.push_back(st.wmerMscDb);
    }
    if (!out.facOk || out.facRepeated) return;
    ++f.facGood;
    if (f.firstGood < 0) f.firstGood = t;
    if (gapEnd >= 0 && f.backAfterGap < 0 && t > gapEnd) f.backAfterGap = t - gapEnd;
  });
  f.mer = test::Median(mers);
  f.wmer = test::Median(wmers);
  return f;
}

std::vector<std::complex<float>> KuwaitSeconds(double seconds, double& rate) {
  auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kKuwait).string());
  rec.samples.resize(std::min(rec.samples.size(), static_cast<std::size_t>(seconds * rec.sampleRate)));
  rate = rec.sampleRate;
  return std::move(rec.samples);
}

// Kuwait (mode B, occupancy 3) with one impairment each, against the clean recording at 48 kHz.
TEST(ImpairedInputTest, KuwaitRecording) {
  if (!mivo::test::HaveTestData(kKuwait)) GTEST_SKIP() << "recording not present: " << kKuwait;
  double inRate = 0.0;
  const auto rec = KuwaitSeconds(24.0, inRate);
  testtx::Impairment plain;
  plain.outputRate = 48000;
  const ImpairedFigures clean = RunImpaired(testtx::Impair(rec, inRate, plain), 48000);
  std::printf("[          ] clean 48 kHz: first good FAC %.1f s, MER %.1f dB, weighted MSC MER %.1f dB\n",
              clean.firstGood, clean.mer, clean.wmer);
  ASSERT_GT(clean.firstGood, 0.0);
  // A listener expects the programme's first good FAC block within 2 s (1.9 s since the coarse
  // frequency search takes a pattern found in consecutive searches before its average is long).
  EXPECT_LE(clean.firstGood, 2.0);

  struct Case {
    const char* name;
    testtx::Impairment imp;
    double maxFirstGood;      // s
    double maxMerLossDb;      // plain MER against the clean case; < 0: not judged
    double maxWmerLossDb;     // weighted MSC MER against the clean case; < 0: not judged
    double maxBackAfterGap;   // s after the gap's end; < 0: no gap
  };
  auto imp = [](double rate, double shift, bool atInput, double ppm, double gapAt) {
    testtx::Impairment i;
    i.outputRate = rate;
    i.shiftHz = shift;
    i.shiftAtInputRate = atInput;
    i.clockPpm = ppm;
    if (gapAt >= 0) {
      i.gapAtSec = gapAt;
      i.gapSec = 0.5;
    }
    return i;
  };
  const Case cases[] = {
      {"192 kHz", imp(192000, 0, false, 0, -1), 2.5, 1.5, 1.5, -1},
      {"44.1 kHz", imp(44100, 0, false, 0, -1), 2.0, 1.5, 1.5, -1},
      {"+250 Hz", imp(48000, 250, false, 0, -1), 2.0, 1.5, 1.5, -1},
      {"-250 Hz", imp(48000, -250, false, 0, -1), 2.0, 1.5, 1.5, -1},
      // The lowest carriers shifted past the recording's band edge: the plain MER counts them
      // lost, the weighted one hardly.
      {"band edge, -1200 Hz", imp(48000, -1200, true, 0, -1), 2.5, -1, 3.0, -1},
      {"9 kHz below the centre", imp(48000, -9000, false, 0, -1), 2.0, 1.5, 1.5, -1},
      {"+100 ppm", imp(48000, 0, false, 100, -1), 2.0, 1.0, 1.0, -1},
      {"0.5 s gap at 12 s", imp(48000, 0, false, 0, 12.0), 2.0, -1, -1, 2.0},
      {"0.5 s gap at 12 s, 192 kHz", imp(192000, 0, false, 0, 12.0), 2.5, -1, -1, 2.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const ImpairedFigures f = RunImpaired(testtx::Impair(rec, inRate, k.imp), k.imp.outputRate, k.maxBackAfterGap >= 0 ? 12.5 : -1.0);
    std::printf("[          ] %s: first good FAC %.1f s, MER %.1f dB, weighted MSC MER %.1f dB, FAC back %.1f s "
                "after the gap\n",
                k.name, f.firstGood, f.mer, f.wmer, f.backAfterGap);
    ASSERT_GT(f.firstGood, 0.0);
    EXPECT_LE(f.firstGood, k.maxFirstGood);
    if (k.maxMerLossDb >= 0) {
      EXPECT_GE(f.mer, clean.mer - k.maxMerLossDb);
    }
    if (k.maxWmerLossDb >= 0) {
      EXPECT_GE(f.wmer, clean.wmer - k.maxWmerLossDb);
    }
    if (k.maxBackAfterGap >= 0) {
      ASSERT_GT(f.backAfterGap, 0.0);
      EXPECT_LE(f.backAfterGap, k.maxBackAfterGap);
    }
  }
}

// Test-transmitter signals, modes A-D at occupancies 2 and 3, through two paths and noise.
TEST(ImpairedInputTest, TransmitterSignalsThroughAChannel) {
  struct Case {
    const char* mode;
    int occupancy;
    double ppm;
    int rate;
  };
  const Case cases[] = {{"A", 2, 0, 48000}, {"A", 3, 0, 48000}, {"B", 2, 0, 48000}, {"B", 3, 0, 48000},
                        {"C", 3, 0, 48000}, {"D", 3, 0, 48000}, {"A", 2, 0, 192000}, {"B", 3, 0, 192000}};
  auto signal = [](const Case& k, double ppm, double seconds = 10.0) {
    char json[512];
    std::snprintf(json, sizeof json,
                  R"({"mode": "%s", "occupancy": %d, "msc_qam": 16, "sdc_qam": 4, "seconds": %g,
                      "sample_rate": %d, "skip_samples": 7777,
                      "channel": {"snr_db": 22, "sample_rate_offset_ppm": %g,
                                  "paths": [{"delay_ms": 0, "gain": 1},
                                            {"delay_ms": 0.5, "gain": 0.5, "doppler_hz": 0.3}]}})",
                  k.mode, k.occupancy, seconds, k.rate, ppm);
    return testtx::RunTxJob(testtx::ParseTxJob(json));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.mode) + " " + std::to_string(k.occupancy) + " at " + std::to_string(k.rate));
    const ImpairedFigures f = RunImpaired(signal(k, 0), k.rate);
    std::printf("[          ] mode %s, occupancy %d, %d Hz: first good FAC %.1f s, MER %.1f dB\n", k.mode,
                k.occupancy, k.rate, f.firstGood, f.mer);
    ASSERT_GT(f.firstGood, 0.0);
    EXPECT_LE(f.firstGood, k.rate == 48000 ? 2.0 : 2.5);
  }
  // A sample clock 100 ppm off at mode A, occupancy 2, where the fading echo makes the channel's
  // delay waver (the band does not resolve it): a one-shot estimate two seconds after the lock
  // takes most of the error out, a least-squares fit of the delay's walk over a growing window
  // the rest. From 12 s on (9 s after the lock) the MER is within 1 dB of the clean signal's.
  const Case a2{"A", 2, 0, 48000};
  const ImpairedFigures clean = RunImpaired(signal(a2, 0, 30.0), 48000, -1.0, 12.0);
  for (double ppm : {100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    const ImpairedFigures f = RunImpaired(signal(a2, ppm, 30.0), 48000, -1.0, 12.0);
    std::printf("[          ] mode A, occupancy 2, %+g ppm: MER %.1f dB (clean %.1f), %d MSC frames (clean %d)\n",
                ppm, f.mer, clean.mer, f.mscFrames, clean.mscFrames);
    EXPECT_GE(f.mer, clean.mer - 1.0);
    EXPECT_GE(f.mscFrames, clean.mscFrames - 1);
  }
}

// Noise only at 192 kHz: FAC blocks that pass their CRC by chance never make a lock.
TEST(ImpairedInputTest, NoiseOnlyNeverLocks) {
  const auto noise = testtx::NoiseOnly(static_cast<std::size_t>(30 * 192000), 0.05, 7);
  const ImpairedFigures f = RunImpaired(noise, 192000);
  std::printf("[          ] 30 s of noise at 192 kHz: %d FAC blocks passed their CRC\n", f.facGood);
  EXPECT_FALSE(f.everTracked);
}

}  // namespace
}  // namespace drm::rx
