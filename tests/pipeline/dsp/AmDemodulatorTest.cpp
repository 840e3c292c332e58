// AM demodulator: block handling, decimation, carrier search and loop, and the measured
// figures (depth, THD, audio bandwidth) on generated broadcast signals with known content.
#include "pipeline/dsp/AmDemodulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "pipeline/dsp/AmAudioChain.h"
#include "pipeline/dsp/AmRun.h"
#include "testkit/amfm/AmFm.h"

namespace {

using namespace mivo::amfm;
using amtest::RunAm;
using amtest::ToInt16;

AmConfig Tone(double rate, double seconds, double hz = 1000.0, double depth = 0.8) {
  AmConfig c;
  c.sampleRate = rate;
  c.seconds = seconds;
  c.tones = {{hz, depth, {}}};
  return c;
}

bool Finite(const mivo::dsp::AmDiagnostics& d) {
  return std::isfinite(d.snrDb) && std::isfinite(d.carrierOffsetHz) && std::isfinite(d.modulationDepth) &&
         std::isfinite(d.thd) && std::isfinite(d.audioBandwidthHz) && std::isfinite(d.fadingDepthDb);
}

TEST(AmDemodulatorTest, EmptyOrNullBlockReturnsZeroAndChangesNothing) {
  const auto iq = ToInt16(GenerateAm(Tone(48000, 0.2)));
  auto a = mivo::dsp::AmDemodulator::Create(48000, 48000);
  auto b = mivo::dsp::AmDemodulator::Create(48000, 48000);
  std::vector<float> outA(20000), outB(20000);
  EXPECT_EQ(a->Process(std::span<const std::int16_t>(), outA), 0u);
  EXPECT_EQ(a->Process(nullptr, 100, outA.data(), 100), 0);
  EXPECT_EQ(a->Process(iq.data(), 0, outA.data(), 100), 0);
  EXPECT_EQ(a->Process(iq.data(), -5, outA.data(), 100), 0);
  // The same signal afterwards gives the same audio as on a fresh demodulator.
  const std::size_t n = a->Process(std::span<const std::int16_t>(iq.data(), 19200), outA);
  ASSERT_EQ(b->Process(std::span<const std::int16_t>(iq.data(), 19200), outB), n);
  EXPECT_EQ(outA, outB);
  EXPECT_EQ(a->Process(iq.data(), 10, nullptr, 0), 0);  // no room: demodulates, writes nothing
}

TEST(AmDemodulatorTest, DecimationKeepsEveryDthSampleWhateverTheBlockSplit) {
  // 48 kHz in and out: every sample; 192 kHz in: every fourth, and blocks whose length is no
  // multiple of 4 must give exactly the audio of one long block (no restart of the phase).
  struct Case {
    int rate;
    std::size_t expected;
  } cases[] = {{48000, 9600}, {192000, 9600}};
  for (const Case& c : cases) {
    const auto iq = ToInt16(GenerateAm(Tone(c.rate, 0.2)));
    auto whole = mivo::dsp::AmDemodulator::Create(c.rate, 48000);
    std::vector<float> ref(whole->MaxOutputSamples(iq.size() / 2));
    const std::size_t nRef = whole->Process(iq, ref);
    auto split = mivo::dsp::AmDemodulator::Create(c.rate, 48000);
    std::vector<float> got, out(4096);
    const std::size_t sizes[] = {1, 1001, 3, 2047, 4095};
    std::size_t at = 0;
    for (int i = 0; at < iq.size() / 2; ++i) {
      const std::size_t n = std::min(sizes[i % 5], iq.size() / 2 - at);
      const std::size_t m = split->Process(std::span<const std::int16_t>(iq.data() + 2 * at, 2 * n), out);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
      at += n;
    }
    ASSERT_EQ(got.size(), nRef) << c.rate;
    EXPECT_EQ(nRef, c.expected);
    ref.resize(nRef);
    // A dropped or repeated sample would shift the 1 kHz tone by 1/48 of its period (a step of
    // about 0.05); what remains is the carrier search, which may see the lock arrive in another
    // block.
    for (std::size_t k = 0; k < nRef; ++k) ASSERT_NEAR(got[k], ref[k], 2e-3f) << c.rate << " at " << k;
  }
}

TEST(AmDemodulatorTest, IqBlankerTakesOnlyImpulses) {
  // A steady carrier at 0.1 with a lone impulse and a two-sample burst at 0.9: three samples
  // blanked at every threshold in use, none with the blanker off; the chain's level gives the
  // thresholds (off at level 0) and a bad factor switches the blanker off.
  std::vector<std::int16_t> iq(2 * 4800);
  for (std::size_t k = 0; k < iq.size(); k += 2) iq[k] = 3277;
  for (std::size_t at : {1000u, 2000u, 2001u}) iq[2 * at] = 29491;
  mivo::dsp::AmAudioChain chain(48000);
  const float factors[] = {0.0f, 8.0f, 6.0f, 4.0f};
  for (int level = 0; level <= 3; ++level) {
    chain.SetLevel(level);
    EXPECT_EQ(chain.IqBlankerFactor(), factors[level]) << level;
    auto demod = mivo::dsp::AmDemodulator::Create(48000, 48000);
    demod->SetImpulseBlanker(chain.IqBlankerFactor());
    std::vector<float> out(demod->MaxOutputSamples(4800));
    demod->Process(iq, out);
    EXPECT_EQ(demod->blankedSamples(), level == 0 ? 0u : 3u) << level;
  }
  auto demod = mivo::dsp::AmDemodulator::Create(48000, 48000);
  for (float bad : {-4.0f, std::numeric_limits<float>::quiet_NaN()}) {
    demod->SetImpulseBlanker(bad);
    EXPECT_EQ(demod->impulseBlanker(), 0.0f) << bad;
  }
}

TEST(AmDemodulatorTest, BandwidthIsLimitedToTheWorkRate) {
  auto d = mivo::dsp::AmDemodulator::Create(48000, 48000);
  EXPECT_FLOAT_EQ(d->bandwidthKHz(), 4.5f);
  const std::pair<float, float> cases[] = {{0.0f, 1.0f}, {-3.0f, 1.0f}, {9.0f, 9.0f}, {100.0f, 24.0f},
                                           {std::numeric_limits<float>::infinity(), 24.0f},
                                           {std::numeric_limits<float>::quiet_NaN(), 4.5f}};
  for (const auto& [in, want] : cases) {
    d->SetBandwidthKHz(in);
    EXPECT_FLOAT_EQ(d->bandwidthKHz(), want) << in;
  }
  const std::pair<int, float> indices[] = {{0, 3.0f}, {1, 4.5f}, {2, 6.0f}, {3, 9.0f}, {7, 4.5f}, {-1, 4.5f}};
  for (const auto& [index, kHz] : indices) EXPECT_EQ(mivo::dsp::AmDemodulator::BandwidthForIndex(index), kHz) << index;
  EXPECT_THROW(mivo::dsp::AmDemodulator::Create(1000, 48000), std::invalid_argument);
  EXPECT_THROW(mivo::dsp::AmDemodulator::Create(48000, 0), std::invalid_argument);
}

TEST(AmDemodulatorTest, FindsAndTracksCarrierWithinTwoKilohertz) {
  struct Case {
    double rate, offset;
    bool lock;
  } cases[] = {{48000, 1000, true}, {48000, -1700, true}, {48000, 2500, false},
               {192000, 1000, true}, {192000, -1700, true}, {192000, 2500, false}};
  for (const Case& c : cases) {
    AmConfig cfg = Tone(c.rate, 2.0, 1000, 0.5);
    cfg.carrierOffsetHz = c.offset;
    cfg.cnrDb = amtest::GeneratorCnr(40, c.rate);
    double lockedAt = -1;
    bool everLocked = false;
    float maxOffset = 0;
    amtest::AmRunOptions o;
    o.workRate = static_cast<int>(c.rate);
    o.block = static_cast<std::size_t>(c.rate / 50);
    o.onBlock = [&](const mivo::dsp::AmDiagnostics& d, double t) {
      if (d.locked && lockedAt < 0) lockedAt = t;
      everLocked = everLocked || d.locked;
      maxOffset = std::max(maxOffset, std::fabs(d.carrierOffsetHz));
      ASSERT_TRUE(Finite(d));
    };
    const auto r = RunAm(GenerateAm(cfg), o);
    std::printf("rate %.0f carrier %+.0f Hz: offset %+.2f Hz, locked after %.2f s\n", c.rate, c.offset,
                r.diag.carrierOffsetHz, lockedAt);
    if (c.lock) {
      EXPECT_TRUE(r.diag.locked) << c.rate << " " << c.offset;
      EXPECT_GE(lockedAt, 0) << c.rate << " " << c.offset;
      EXPECT_LE(lockedAt, 1.0) << c.rate << " " << c.offset;
      EXPECT_NEAR(r.diag.carrierOffsetHz, c.offset, 2.0) << c.rate;
    } else {
      EXPECT_FALSE(everLocked) << c.rate << " " << c.offset;
    }
    EXPECT_LE(maxOffset, 2000.5f) << c.rate << " " << c.offset;
  }
}

TEST(AmDemodulatorTest, NoCarrierAndOverloadGiveNoLockAndNoNan) {
  // Silence, noise alone, and IQ far beyond full scale (clipped by the 16-bit conversion).
  AmConfig noise = Tone(48000, 1.0, 1000, 0.0);
  noise.amplitude = 1e-6;
  noise.cnrDb = -80;
  AmConfig loud = Tone(48000, 1.0, 1000, 0.8);
  loud.amplitude = 4.0;
  struct Case {
    const char* name;
    Iq iq;
    bool lock;
  } cases[] = {{"silence", Iq(48000), false}, {"noise", GenerateAm(noise), false}, {"overload", GenerateAm(loud), true}};
  for (const Case& c : cases) {
    const auto r = RunAm(c.iq);
    EXPECT_EQ(r.diag.locked, c.lock) << c.name;
    EXPECT_TRUE(Finite(r.diag)) << c.name;
    for (float v : r.audio) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << c.name;
  }
}

TEST(AmDemodulatorTest, RandomFullScaleInputKeepsEverythingFinite) {
  // Arbitrary 16-bit IQ (extremes included) in blocks of random sizes, through the demodulator
  // and the chain at every level.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> value(-32768, 32767), size(0, 3000), pick(0, 9);
  for (int rate : {48000, 192000}) {
    auto demod = mivo::dsp::AmDemodulator::Create(rate, 48000);
    mivo::dsp::AmAudioChain chain(48000);
    chain.SetAgcSpeed(1);
    std::vector<std::int16_t> iq;
    std::vector<float> out;
    for (int block = 0; block < 400; ++block) {
      chain.SetLevel(block % 4);
      iq.resize(2 * static_cast<std::size_t>(size(gen)));
      for (auto& v : iq) {
        const int p = pick(gen);
        v = static_cast<std::int16_t>(p == 0 ? -32768 : p == 1 ? 32767 : value(gen));
      }
      out.resize(demod->MaxOutputSamples(iq.size() / 2));
      const std::size_t m = demod->Process(iq, out);
      const mivo::dsp::AmDiagnostics d = demod->Diagnostics();
      ASSERT_TRUE(Finite(d)) << rate << " block " << block;
      chain.Process(std::span<float>(out.data(), m), d.snrDb, d.locked);
      for (std::size_t k = 0; k < m; ++k) ASSERT_TRUE(std::isfinite(out[k]) && std::fabs(out[k]) <= 50.0f) << rate;
    }
  }
}

TEST(AmDemodulatorTest, ReadsModulationDepth) {
  for (double depth : {0.3, 0.8}) {
    AmConfig c = Tone(48000, 3.0, 400, depth);
    c.cnrDb = amtest::GeneratorCnr(40, 48000);
    const auto r = RunAm(GenerateAm(c));
    std::printf("depth %.0f %%: reads %.2f %%\n", 100 * depth, r.diag.modulationDepth);
    EXPECT_NEAR(r.diag.modulationDepth, 100 * depth, 2.0) << depth;
  }
  // At an SNR of 6 dB or less the depth is not measured.
  AmConfig weak = Tone(48000, 3.0, 400, 0.8);
  weak.cnrDb = amtest::GeneratorCnr(-3, 48000);
  const auto r = RunAm(GenerateAm(weak));
  ASSERT_LE(r.diag.snrDb, 6.0f);
  EXPECT_EQ(r.diag.modulationDepth, 0.0f);
}

TEST(AmDemodulatorTest, ReadsDistortionAndAudioBandwidth) {
  struct Case {
    double hz;
    std::vector<double> harmonicsDb;
    double thd, tolerance;
  } cases[] = {{700, {20 * std::log10(0.02)}, 2.0, 0.2}, {700, {20 * std::log10(0.05)}, 5.0, 0.3}, {700, {}, 0.0, 0.1},
               {1000, {}, 0.0, 0.1}};
  for (const Case& c : cases) {
    AmConfig cfg = Tone(48000, 2.0, c.hz, 0.5);
    cfg.tones[0].harmonicsDb = c.harmonicsDb;
    cfg.cnrDb = amtest::GeneratorCnr(60, 48000);
    const auto r = RunAm(GenerateAm(cfg));
    std::printf("%.0f Hz, THD %.1f %%: reads %.3f %%, audio bandwidth %.0f Hz\n", c.hz, c.thd, r.diag.thd,
                r.diag.audioBandwidthHz);
    EXPECT_NEAR(r.diag.thd, c.thd, c.tolerance) << c.hz << " " << c.thd;
    if (c.harmonicsDb.empty()) {
      EXPECT_NEAR(r.diag.audioBandwidthHz, c.hz, 2 * 48000.0 / 2048) << c.hz;
    }
  }
  // A tone below 200 Hz is not taken as the fundamental: the search starts at 200 Hz.
  AmConfig low = Tone(48000, 1.0, 100, 0.5);
  low.tones.push_back({1500, 0.05, {}});
  const auto r = RunAm(GenerateAm(low));
  EXPECT_GT(r.diag.audioBandwidthHz, 1400.0f);
}

}  // namespace
