// AM reception figures on generated broadcast signals: tone SNR against CNR, adjacent-channel
// rejection, fading depth and the impulse blanker. Seconds of IQ per case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "pipeline/dsp/AmAudioChain.h"
#include "pipeline/dsp/AmRun.h"
#include "support/amfm/AmFm.h"

namespace {

using namespace mivo::amfm;
using amtest::BandSnrDb;
using amtest::GeneratorCnr;
using amtest::RunAm;

AmConfig Tone(double rate, double seconds, double cnr9k) {
  AmConfig c;
  c.sampleRate = rate;
  c.seconds = seconds;
  c.tones = {{1000, 0.8, {}}};
  c.cnrDb = GeneratorCnr(cnr9k, rate);
  return c;
}

// Audio band of a bandwidth setting: 100 Hz up to half the channel bandwidth.
double BandTop(float kHz) { return kHz * 500.0; }

TEST(AmSignalTest, ToneSnrFollowsCnr) {
  struct Case {
    float kHz;
    double margin;  // least SNR - CNR
  } cases[] = {{9.0f, -2.0}, {4.5f, 1.0}};
  for (int rate : {48000, 192000}) {
    for (const Case& c : cases) {
      for (double cnr : {10.0, 20.0, 30.0, 40.0}) {
        amtest::AmRunOptions o;
        o.workRate = rate;
        o.bandwidthKHz = c.kHz;
        o.block = static_cast<std::size_t>(rate / 50);
        const auto r = RunAm(GenerateAm(Tone(rate, 3.0, cnr)), o);
        const double snr = BandSnrDb(r.audio, 1000, 100, BandTop(c.kHz));
        std::printf("rate %d bandwidth %.1f kHz CNR %.0f dB: tone SNR %.2f dB\n", rate, c.kHz, cnr, snr);
        EXPECT_GE(snr, cnr + c.margin) << rate << " " << c.kHz << " " << cnr;
      }
    }
  }
}

TEST(AmSignalTest, AdjacentCarrierNineKilohertzAwayIsRejected) {
  const double cnr = 30;
  amtest::AmRunOptions o;
  o.bandwidthKHz = 4.5f;
  // Both stations' peaks together (1.8 x (1 + 3.16) carriers) within full scale: clipping in
  // the 16-bit conversion would mix the neighbour's programme into ours.
  AmConfig base = Tone(48000, 3.0, cnr);
  base.amplitude = 0.1;
  const auto clean = RunAm(GenerateAm(base), o);
  for (double side : {9000.0, -9000.0}) {
    AmConfig c = base;
    // The neighbour fully modulated (80 %): were its beat against our carrier to reach the
    // carrier loop, the phase wobble would fold a trace of its programme into our audio.
    c.adjacent = {{side, 10.0, 1300.0, 0.8}};
    const auto r = RunAm(GenerateAm(c), o);
    const double snrClean = BandSnrDb(clean.audio, 1000, 100, BandTop(o.bandwidthKHz));
    const double snr = BandSnrDb(r.audio, 1000, 100, BandTop(o.bandwidthKHz));
    EXPECT_LE(snrClean - snr, 1.0) << side;
    // The neighbour's programme (its 1300 Hz tone) and its beat against ours stay 50 dB down.
    const std::size_t n = 48000, from = r.audio.size() - n;
    auto amp = [&](double f) {
      double s = 0, co = 0;
      for (std::size_t k = from; k < from + n; ++k) {
        s += r.audio[k] * std::sin(2 * M_PI * f * double(k) / 48000.0);
        co += r.audio[k] * std::cos(2 * M_PI * f * double(k) / 48000.0);
      }
      return 2 * std::hypot(s, co) / double(n);
    };
    const double wanted = amp(1000);
    for (double f : {1300.0, 7700.0, 9000.0, 10300.0}) {
      const double down = 20 * std::log10(wanted / std::max(1e-12, amp(f)));
      std::printf("adjacent at %+.0f Hz: SNR %.2f (clean %.2f) dB, %.0f Hz %.1f dB down\n", side, snr, snrClean, f, down);
      EXPECT_GE(down, 50.0) << side << " " << f;
    }
  }
}

TEST(AmSignalTest, FadingDepthReadsTheDrop) {
  // Steady for 11 s, then a drop within 100 ms; the reading of the 5-s window 10..15 s.
  struct Case {
    double dropDb, lo, hi;
  } cases[] = {{0, 0, 0.5}, {10, 4, 9}, {20, 9, 40}};
  for (const Case& c : cases) {
    AmConfig cfg = Tone(48000, 16.0, 40);
    Iq iq = GenerateAm(cfg);
    const double low = std::pow(10.0, -c.dropDb / 20);
    for (std::size_t k = 0; k < iq.size(); ++k) {
      const double t = double(k) / 48000.0;
      const double g = t < 11.0 ? 1.0 : t > 11.1 ? low : 1.0 + (low - 1.0) * (t - 11.0) / 0.1;
      iq[k] *= static_cast<float>(g);
    }
    // The window that closes first after 15 s of input covers 10..15 s (its end drifts by at
    // most a block per window); the signal ends before the next one closes.
    bool early = false;  // a reading before the first 5 s of input
    amtest::AmRunOptions o;
    o.onBlock = [&](const drm::AmDiagnostics& d, double t) { early = early || (t < 4.99 && d.fadingDepthDb != 0.0f); };
    const float reading = RunAm(iq, o).diag.fadingDepthDb;
    EXPECT_FALSE(early);
    std::printf("drop %.0f dB: fading depth %.2f dB\n", c.dropDb, reading);
    EXPECT_GE(reading, c.lo) << c.dropDb;
    EXPECT_LE(reading, c.hi) << c.dropDb;
  }
}

TEST(AmSignalTest, ImpulseBlankerEffect) {
  // 20 impulses per second at 20 times the carrier: the tone SNR after the blanker of each
  // level, against the demodulated audio without it (a report: each impulse is one sample at
  // 48 kHz, spread by the channel filter, so little is expected either way).
  AmConfig c = Tone(48000, 3.0, 30);
  c.impulseRate = 20;
  c.impulseLevel = 20;
  const auto r = RunAm(GenerateAm(c));
  const double base = BandSnrDb(r.audio, 1000, 100, 4500);
  const float factors[] = {8.0f, 6.0f, 4.0f};
  for (int level = 1; level <= 3; ++level) {
    drm::NoiseBlanker nb;
    nb.thresholdFactor = factors[level - 1];
    std::vector<float> x = r.audio;
    for (std::size_t at = 0; at < x.size(); at += 960) nb.Process(std::span<float>(x.data() + at, std::min<std::size_t>(960, x.size() - at)));
    const double snr = BandSnrDb(x, 1000, 100, 4500);
    std::printf("impulses: blanker of level %d: tone SNR %.2f dB (without %.2f dB)\n", level, snr, base);
    EXPECT_TRUE(std::isfinite(snr));
  }
}

}  // namespace
