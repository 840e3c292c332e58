// AM reception figures on generated broadcast signals: tone SNR against CNR, adjacent-channel
// rejection, fading depth, the IQ impulse blanker and how fast the audio chain settles. Seconds of
// IQ per case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "pipeline/dsp/AmAudioChain.h"
#include "pipeline/dsp/AmRun.h"
#include "testkit/amfm/AmFm.h"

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

// The SNR readout is 20 log10(mean |I| / mean |Q|) in the channel. For a carrier of amplitude A
// (power A^2) and Gaussian noise of power N in the channel (N/2 on each rail) the in-phase mean is
// A and the quadrature mean sqrt(2/pi) sqrt(N/2): the readout is the channel's CNR plus
// 10 log10(pi) = 4.97 dB. The truth is the generator's CNR over the sampled band brought to the
// channel's bandwidth; the 63-tap channel filter's noise bandwidth differs from the nominal one by
// up to 1.1 dB (9 kHz at 192 kHz). A clean signal, modulated or a bare carrier (whose quadrature is
// exactly zero), reads the ceiling.
TEST(AmSignalTest, SnrReadoutFollowsTheCarrierToNoiseRatioUpToItsCeiling) {
  const double kPiDb = 10.0 * std::log10(M_PI);
  const double ceiling = mivo::dsp::AmDemodulator::kSnrCeilingDb;
  for (int rate : {48000, 192000}) {
    for (float kHz : {4.5f, 9.0f}) {
      for (double amplitude : {0.5, 0.01}) {  // -6 and -40 dBFS
        for (double cnr : {10.0, 20.0, 30.0, 40.0, kNoNoise}) {
          for (double depth : {0.5, 0.0}) {
            if (depth == 0.0 && std::isfinite(cnr)) continue;
            AmConfig c;
            c.sampleRate = rate;
            c.seconds = 1.5;
            c.amplitude = amplitude;
            c.carrierOffsetHz = depth > 0.0 ? 310.0 : 0.0;
            if (depth > 0.0) c.tones = {{1000, depth, {}}};
            c.cnrDb = cnr - 10.0 * std::log10(rate / (kHz * 1000.0));
            amtest::AmRunOptions o;
            o.workRate = rate;
            o.bandwidthKHz = kHz;
            o.block = static_cast<std::size_t>(rate / 50);
            const double snr = RunAm(GenerateAm(c), o).diag.snrDb;
            std::printf("rate %d bandwidth %.1f kHz carrier %.0f dBFS depth %.1f CNR %.0f dB: SNR readout %.2f dB\n",
                        rate, kHz, 20.0 * std::log10(amplitude), depth, cnr, snr);
            if (std::isfinite(cnr)) {
              EXPECT_NEAR(snr, cnr + kPiDb, 1.5) << rate << " " << kHz << " " << amplitude << " " << cnr;
            } else {
              EXPECT_EQ(snr, ceiling) << rate << " " << kHz << " " << amplitude << " depth " << depth;
            }
          }
        }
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
    o.onBlock = [&](const mivo::dsp::AmDiagnostics& d, double t) {
      early = early || (t < 4.99 && d.fadingDepthDb != 0.0f);
    };
    const float reading = RunAm(iq, o).diag.fadingDepthDb;
    EXPECT_FALSE(early);
    std::printf("drop %.0f dB: fading depth %.2f dB\n", c.dropDb, reading);
    EXPECT_GE(reading, c.lo) << c.dropDb;
    EXPECT_LE(reading, c.hi) << c.dropDb;
  }
}

TEST(AmSignalTest, ImpulseBlankerRemovesIqImpulsesAndLeavesCleanAudioAlone) {
  // 20 impulses per second at 20 times the carrier, the carrier low enough (0.04) for the
  // impulses to pass the 16-bit conversion whole. On the IQ each impulse is one sample high;
  // after the channel filter it is a tenth as high and spread under the programme, where the
  // audio blanker of every level leaves it (shown here too).
  // 8 s: the demodulator's AGC takes about 5 s to raise its gain to such a weak carrier, and
  // the tone is measured over the last second.
  AmConfig clean = Tone(48000, 8.0, 30);
  clean.amplitude = 0.04;
  AmConfig hit = clean;
  hit.impulseRate = 20;
  hit.impulseLevel = 20;
  const Iq cleanIq = GenerateAm(clean), hitIq = GenerateAm(hit);
  const double cleanSnr = BandSnrDb(RunAm(cleanIq).audio, 1000, 100, 4500);
  const auto plain = RunAm(hitIq);
  const double hitSnr = BandSnrDb(plain.audio, 1000, 100, 4500);
  std::printf("impulses: tone SNR %.2f dB without a blanker (clean %.2f dB)\n", hitSnr, cleanSnr);
  EXPECT_LE(hitSnr, cleanSnr - 6.0);
  const float factors[] = {8.0f, 6.0f, 4.0f};
  for (int level = 1; level <= 3; ++level) {
    amtest::AmRunOptions o;
    o.blanker = factors[level - 1];
    const double snr = BandSnrDb(RunAm(hitIq, o).audio, 1000, 100, 4500);
    mivo::dsp::NoiseBlanker nb;
    nb.thresholdFactor = factors[level - 1];
    std::vector<float> x = plain.audio;
    for (std::size_t at = 0; at < x.size(); at += 960) nb.Process(std::span<float>(x.data() + at, std::min<std::size_t>(960, x.size() - at)));
    const double audioOnly = BandSnrDb(x, 1000, 100, 4500);
    std::printf("impulses: level %d: IQ blanker %.2f dB, audio blanker alone %.2f dB\n", level, snr, audioOnly);
    EXPECT_GE(snr, cleanSnr - 0.5) << level;
    // Without impulses the blanker touches nothing: the audio is the same, bit for bit.
    EXPECT_EQ(RunAm(cleanIq, o).audio, RunAm(cleanIq).audio) << level;
  }

  // The usual carrier (0.25): the impulses reach full scale and are clipped there to 4 times
  // the carrier, within reach of the level-3 threshold only. A report, no pass mark.
  AmConfig loud = Tone(48000, 3.0, 30);
  loud.impulseRate = 20;
  loud.impulseLevel = 20;
  const Iq loudIq = GenerateAm(loud);
  loud.impulseRate = 0;
  const double loudClean = BandSnrDb(RunAm(GenerateAm(loud)).audio, 1000, 100, 4500);
  const double loudHit = BandSnrDb(RunAm(loudIq).audio, 1000, 100, 4500);
  for (int level = 1; level <= 3; ++level) {
    amtest::AmRunOptions o;
    o.blanker = factors[level - 1];
    const double snr = BandSnrDb(RunAm(loudIq, o).audio, 1000, 100, 4500);
    std::printf("clipped impulses: level %d: tone SNR %.2f dB (without blanker %.2f, clean %.2f)\n", level, snr,
                loudHit, loudClean);
    EXPECT_TRUE(std::isfinite(snr)) << level;
  }
}

}  // namespace

namespace {

// The demodulator and the audio chain at one noise-processing level, block by block as the AM
// path runs them (the chain takes the demodulator's SNR and lock of the same block); returns
// the RMS level (dB re full scale) of every half second of audio.
// fromLevel: the level the chain runs at for the first 3 s (-1: none).
std::vector<double> ChainLevelsDb(const Iq& iq, int level, int fromLevel = -1) {
  constexpr std::size_t kBlock = 960;
  auto demod = mivo::dsp::AmDemodulator::Create(48000, 48000);
  mivo::dsp::AmAudioChain chain(48000);
  chain.SetLevel(fromLevel >= 0 ? fromLevel : level);
  demod->SetImpulseBlanker(chain.IqBlankerFactor());
  const auto wide = amtest::ToInt16(iq);
  std::vector<float> out(demod->MaxOutputSamples(kBlock));
  std::vector<float> audio;
  for (std::size_t at = 0; at + kBlock <= iq.size(); at += kBlock) {
    const std::size_t m = demod->Process(std::span<const std::int16_t>(wide.data() + 2 * at, 2 * kBlock), out);
    if (fromLevel >= 0 && at == 3 * 48000) {
      chain.SetLevel(level);
      demod->SetImpulseBlanker(chain.IqBlankerFactor());
    }
    const auto& d = demod->Diagnostics();
    chain.Process(std::span<float>(out.data(), m), d.snrDb, d.locked);
    audio.insert(audio.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
  }
  std::vector<double> levels;
  for (std::size_t at = 0; at + 24000 <= audio.size(); at += 24000) {
    double e = 0.0;
    for (std::size_t k = at; k < at + 24000; ++k) e += double(audio[k]) * audio[k];
    levels.push_back(10.0 * std::log10(e / 24000.0 + 1e-30));
  }
  return levels;
}

}  // namespace

// A steady programme (three tones) at a usual CNR: at every level the audio is within 2 dB of its
// steady level (10 s on) from 2 s after the start. Level 3's noise reduction takes the tones
// 13 dB down, and its AGC used to climb back at 1 dB/s for 15 s; the level it settles at stays
// the one the slow start reached after 20 s, -14.0 dB re full scale, the same as levels 1 and 2.
TEST(AmSignalTest, AudioChainSettlesWithinTwoSeconds) {
  AmConfig c;
  c.seconds = 12.0;
  c.tones = {{400, 0.3, {}}, {1000, 0.3, {}}, {2500, 0.2, {}}};
  c.cnrDb = GeneratorCnr(30, c.sampleRate);
  const Iq iq = GenerateAm(c);
  for (int level = 0; level <= 3; ++level) {
    const auto l = ChainLevelsDb(iq, level);
    ASSERT_GE(l.size(), 22u);
    std::printf("level %d:", level);
    for (double v : l) std::printf(" %.1f", v);
    std::printf("\n");
    const double steady = l[20];  // 10.0-10.5 s
    EXPECT_NEAR(l[4], steady, 2.0) << "level " << level << " at 2.0-2.5 s";
    if (level > 0) {
      EXPECT_NEAR(steady, -14.0, 0.3) << "level " << level;
    }
  }
  // Switched on from level 0 (or up from level 2) at 3 s, level 3 settles as fast.
  for (int from : {0, 2}) {
    const auto l = ChainLevelsDb(iq, 3, from);
    std::printf("level 3 from %d at 3 s:", from);
    for (double v : l) std::printf(" %.1f", v);
    std::printf("\n");
    EXPECT_NEAR(l[10], l[20], 2.0) << "from " << from << " at 5.0-5.5 s";
  }
}
