// Reception figures of the FM demodulator on signals from the independent AM/FM generator:
// IQ at 192 kHz with the carrier 300 Hz off unless a case says otherwise.
#include <gtest/gtest.h>

#include <cstdio>

#include "pipeline/dsp/FmRun.h"
#include "testkit/amfm/AmFm.h"

namespace {

using namespace mivo::amfm;
using fmtest::Analyse;
using fmtest::RunFm;

FmConfig Mono(double toneHz, double deviationHz, double seconds = 1.5) {
  FmConfig c;
  c.seconds = seconds;
  c.pilotDeviationHz = 0;
  c.subcarrier = false;
  c.tones = {{Channel::Both, toneHz, deviationHz, 0.0}};
  return c;
}

TEST(FmDemodSignalTest, CleanMonoToneAndNoise) {
  const auto clean = Analyse(RunFm(GenerateFm(Mono(1000, 37500))).left, 1000);
  std::printf("clean mono 1 kHz at 50 %%: SNR %.1f dB, THD %.4f %%\n", clean.snrDb, 100 * clean.thd);
  EXPECT_GE(clean.snrDb, 65.0);
  EXPECT_LE(clean.thd, 0.001);

  for (double cnr : {10.0, 20.0, 30.0}) {
    FmConfig c = Mono(1000, 37500);
    c.cnrDb = cnr;
    const auto s = Analyse(RunFm(GenerateFm(c)).left, 1000);
    std::printf("CNR %.0f dB: mono SNR %.1f dB (CNR + %.1f)\n", cnr, s.snrDb, s.snrDb - cnr);
    EXPECT_GE(s.snrDb, cnr + 27.0) << cnr;
  }
}

TEST(FmDemodSignalTest, StereoSeparationAndPilotResidue) {
  for (double dev : {7500.0, 37500.0}) {
    for (double f : {1000.0, 5000.0, 10000.0}) {
      for (Channel ch : {Channel::Left, Channel::Right}) {
        FmConfig c;
        c.seconds = 2.0;
        c.preemphasisUs = 0;
        c.tones = {{ch, f, dev, 0.0}};
        const auto a = RunFm(GenerateFm(c));
        const bool left = ch == Channel::Left;
        const auto& on = left ? a.left : a.right;
        const auto& off = left ? a.right : a.left;
        const double want = Analyse(on, f).amplitude;
        const double leak = Analyse(off, f).amplitude;
        const double sep = 20 * std::log10(want / leak);
        const double pilot = 20 * std::log10(std::max(Analyse(on, 19000).amplitude, Analyse(off, 19000).amplitude) / want);
        std::printf("%s %5.0f Hz at %5.0f Hz deviation: separation %.1f dB, 19 kHz %.1f dB, blend %.2f\n",
                    left ? "L" : "R", f, dev, sep, pilot, a.diag.blend);
        EXPECT_EQ(a.diag.pilotLocked, 1);
        EXPECT_FLOAT_EQ(a.diag.blend, 1.0f);
        EXPECT_GE(sep, dev < 10000 ? 55.0 : 42.0) << f << " Hz, " << dev << " Hz";
        EXPECT_LE(pilot, -70.0);
      }
    }
  }
}

// Time from the start of the pilot to lock, or from its stop to unlock (s; -1 when never).
double Switch(const FmConfig& c, double from, bool toLocked) {
  fmtest::FmRunOptions o;
  o.block = 192;  // 1 ms resolution
  double at = -1;
  o.onBlock = [&](const mivo::dsp::FmDiagnostics& d, double t) {
    if (at < 0 && t > from && (d.pilotLocked == 1) == toLocked) at = t - from;
  };
  RunFm(GenerateFm(c), o);
  return at;
}

TEST(FmDemodSignalTest, PilotLockAndRelease) {
  FmConfig c = Mono(1000, 30000, 1.5);
  c.subcarrier = true;
  c.pilotDeviationHz = 7500;
  const double lock = Switch(c, 0.0, true);
  std::printf("pilot 7.5 kHz: lock after %.0f ms\n", 1000 * lock);
  EXPECT_GT(lock, 0.2);
  EXPECT_LE(lock, 0.3);

  c.pilotDeviationHz = 3750;
  const double weak = Switch(c, 0.0, true);
  std::printf("pilot 3.75 kHz: lock after %.0f ms\n", 1000 * weak);
  EXPECT_GT(weak, 0.0);
  EXPECT_LE(weak, 1.0);

  c.pilotDeviationHz = 2600;
  c.seconds = 3.0;
  EXPECT_LT(Switch(c, 0.0, true), 0.0) << "2.6 kHz pilot locked";

  FmConfig stop = Mono(1000, 30000, 1.5);
  stop.subcarrier = true;
  stop.pilotDeviationHz = 7500;
  stop.pilotStopSeconds = 0.8;
  const double release = Switch(stop, 0.8, false);
  std::printf("pilot stop: unlock after %.0f ms\n", 1000 * release);
  EXPECT_GT(release, 0.2);
  EXPECT_LE(release, 0.4);
}

TEST(FmDemodSignalTest, BlendFollowsModeAndSnr) {
  FmConfig c;
  c.seconds = 1.5;
  c.preemphasisUs = 0;
  c.tones = {{Channel::Left, 1000.0, 30000.0, 0.0}};
  const Iq iq = GenerateFm(c);
  struct Case {
    int mode;
    float blend;
  };
  for (const Case k : {Case{0, 1.0f}, Case{1, 1.0f}, Case{2, 0.0f}, Case{9, 1.0f}}) {
    fmtest::FmRunOptions o;
    o.stereoMode = k.mode;
    const auto a = RunFm(iq, o);
    EXPECT_EQ(a.diag.blend, k.blend) << "mode " << k.mode;
    if (k.blend == 0.0f) {
      EXPECT_EQ(a.left, a.right);
    }
  }
  // The ramp: from lock to full stereo takes 300 ms (blend rises 1/(0.3 fs) per sample).
  fmtest::FmRunOptions o;
  o.block = 192;
  double lockAt = -1, fullAt = -1;
  o.onBlock = [&](const mivo::dsp::FmDiagnostics& d, double t) {
    if (lockAt < 0 && d.pilotLocked) lockAt = t;
    if (fullAt < 0 && d.blend >= 1.0f) fullAt = t;
  };
  RunFm(iq, o);
  EXPECT_NEAR(fullAt - lockAt, 0.3, 0.02);

  // The status SNR follows the CNR dB for dB; at low CNR the automatic blend goes to mono.
  float last = 0;
  for (double cnr : {12.0, 18.0, 24.0}) {
    FmConfig n = c;
    n.cnrDb = cnr;
    n.seconds = 3.0;
    const auto a = RunFm(GenerateFm(n));
    std::printf("CNR %.0f dB: status SNR %.1f dB, blend %.2f, locked %d\n", cnr, a.diag.snrDb, a.diag.blend,
                a.diag.pilotLocked);
    if (last != 0) {
      EXPECT_NEAR(a.diag.snrDb - last, 6.0, 1.0) << cnr;
    }
    const float target = std::clamp((a.diag.snrDb - 10.0f) / 10.0f, 0.0f, 1.0f);
    if (a.diag.pilotLocked) {
      EXPECT_NEAR(a.diag.blend, target, 0.1) << cnr;
    }
    last = a.diag.snrDb;
  }
}

TEST(FmDemodSignalTest, CarrierAtZeroHertzAndDcOffset) {
  // The tone 30 dB below full deviation: the case where a plain running mean wiped out the
  // station at 0 Hz.
  auto snr = [](double offsetHz, std::complex<double> dc) {
    FmConfig c = Mono(1000, 75000 / std::sqrt(1000.0), 2.0);
    c.carrierOffsetHz = offsetHz;
    c.dcOffset = dc;
    return Analyse(RunFm(GenerateFm(c)).left, 1000).snrDb;
  };
  const double ref = snr(300, 0), zero = snr(0, 0), offset = snr(300, {0.05, 0.0});
  std::printf("30 dB below full deviation: SNR %.1f dB at 300 Hz, %.1f dB at 0 Hz, %.1f dB with a -20 dBc DC offset\n",
              ref, zero, offset);
  EXPECT_GE(zero, ref - 3.0);
  EXPECT_GE(offset, ref - 3.0);
}

TEST(FmDemodSignalTest, InputRates) {
  struct Case {
    int rate;
    double deviation, minSnr;
  };
  for (const Case k : {Case{48000, 5000, 40}, Case{256000, 37500, 60}, Case{768000, 37500, 60},
                       Case{2400000, 37500, 60}}) {
    FmConfig c = Mono(1000, k.deviation, 1.2);
    c.sampleRate = k.rate;
    fmtest::FmRunOptions o;
    o.inputRate = k.rate;
    o.block = static_cast<std::size_t>(k.rate / 50) + 7;  // blocks not a multiple of the decimation
    const auto s = Analyse(RunFm(GenerateFm(c), o).left, 1000, 0.5);
    std::printf("input %d Hz: SNR %.1f dB\n", k.rate, s.snrDb);
    EXPECT_GE(s.snrDb, k.minSnr) << k.rate;
  }
}

}  // namespace
