// The input stage on its own: counted and cleaned input, the coarse carrier frequency of a known
// DRM signal found through rotation, Hilbert converter, resampler and frequency search (also
// when the signal sits off the centre of the I/Q band), the converters of other rates and the
// mode E mixer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "KnownSignal.h"
#include "drm/rx/FrameTables.h"
#include "drm/rx/l1/InputStage.h"

namespace drm::rx {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// A converter that keeps every other sample and records the ratio it was asked for.
class HalvingConverter : public IqRateConverter {
 public:
  std::size_t Process(const float* in, std::size_t inSamples, double r, float* out, std::size_t outCapacity) override {
    ratio = r;
    std::size_t n = 0;
    for (std::size_t k = 0; k < inSamples && n < outCapacity; k += 2, ++n) {
      out[2 * n] = in[2 * k];
      out[2 * n + 1] = in[2 * k + 1];
    }
    samples += inSamples;
    return n;
  }
  double ratio = 0.0;
  std::size_t samples = 0;
};

std::vector<double> Interleaved(const std::vector<std::complex<float>>& iq, double scale) {
  std::vector<double> v;
  v.reserve(2 * iq.size());
  for (const auto& s : iq) {
    v.push_back(scale * s.real());
    v.push_back(scale * s.imag());
  }
  return v;
}

TEST(InputStageTest, NonFinitePairsBecomeZeroAndAreCounted) {
  Layer1Config cfg;
  InputStage in(cfg, nullptr, nullptr);
  Layer1Status st;
  const double iq[] = {1.0, 2.0, kNan, 0.0, 3.0, std::numeric_limits<double>::infinity(), 4.0, 5.0};
  in.push(iq, 4, st);
  EXPECT_EQ(st.nonFiniteSamples, 2u);
  EXPECT_EQ(st.samplesIn, 4u);
  EXPECT_EQ(in.buffered(), 4u);
  EXPECT_EQ(in.freeSpace(), (InputStage::kRealInputCapacity - 4) / 2);
  in.clearInput();
  EXPECT_EQ(in.buffered(), 0u);
}

// A known mode B signal at 48 kHz (three superframes, 30 dB SNR, `hz` off the centre of the I/Q
// band) and an input stage set up to search for it.
struct ModeBInput {
  explicit ModeBInput(double hz = 0.0) : iq(Signal(hz)) { in.configureDrm30(ts, tu, true); }
  static std::vector<double> Signal(double hz) {
    test::KnownSignalSpec spec;
    spec.superframes = 3;
    spec.channel.frequencyOffsetHz = hz;
    spec.channel.snrDb = 30.0;
    return Interleaved(test::MakeKnownSignal(spec).iq, 8000.0);
  }
  // Pushes up to 4800 pairs from pair `at` on and converts what the stage takes; the pairs pushed.
  std::size_t Push(std::size_t at) {
    const std::size_t n = std::min<std::size_t>(4800, iq.size() / 2 - at);
    in.push(iq.data() + 2 * at, n, st);
    while (in.run(2048, false, true, st, f)) {
    }
    return n;
  }
  std::size_t Pairs() const { return iq.size() / 2; }

  const int tu = robustnessModeParams(RobustnessMode::B).usefulSamples;
  const int ts = tu + tu * robustnessModeParams(RobustnessMode::B).guardNumerator / robustnessModeParams(RobustnessMode::B).guardDenominator;
  const std::vector<double> iq;
  Layer1Config cfg;
  InputStage in{cfg, nullptr, nullptr};
  Layer1Status st;
  CarrierFrequency f;
};

// Mode B at 48 kHz, offset by `hz` from the centre of the I/Q band: the coarse search finds
// carrier 0 where the nominal rotation would have put it, 6 kHz + hz.
TEST(InputStageTest, CoarseFrequencyOfAKnownSignal) {
  struct Case {
    double hz;
    bool recentred;  // far enough off for the rotation to move it back
  };
  for (const Case k : {Case{0.0, false}, Case{-420.0, false}, Case{7300.0, true}, Case{-5200.0, true}}) {
    SCOPED_TRACE(k.hz);
    ModeBInput m(k.hz);
    for (std::size_t at = 0; at < m.Pairs() && !m.f.found; at += 4800) m.Push(at);
    ASSERT_TRUE(m.f.found);
    EXPECT_TRUE(m.f.inputSeen);
    EXPECT_EQ(m.in.rotationChanges(), k.recentred ? 1u : 0u);
    const double hz = (m.f.coarse - m.in.rotationShift()) * 48000.0 - 6000.0;
    EXPECT_NEAR(hz, k.hz, 5.0);  // the search works on a grid of a few Hz
    EXPECT_GT(m.in.symbolRing().size(), 0u);
  }
}

// The samples the time synchroniser consumed come back in front of the symbol ring, the same
// stream again: those since the last disturbance, at most a second, none after the input side was
// cleared; consumed again they are recorded again where they stood.
TEST(InputStageTest, ReplayGivesBackTheConsumedStreamSinceTheDisturbance) {
  ModeBInput m;
  InputStage& in = m.in;
  const std::size_t ts = static_cast<std::size_t>(m.ts);
  std::vector<std::complex<double>> consumed;
  std::size_t markedAt = 0;
  bool marked = false;
  for (std::size_t at = 0; at < m.Pairs(); at += 4800) {
    m.Push(at);
    auto& ring = in.symbolRing();
    while (ring.size() >= ts) {
      consumed.insert(consumed.end(), ring.data(), ring.data() + ts);
      in.consumeSymbolSamples(ts);
    }
    if (!marked && consumed.size() + 40000 > m.Pairs()) {  // well within the last second
      in.markDisturbed();
      markedAt = consumed.size();
      marked = true;
    }
  }
  ASSERT_TRUE(marked);
  ASSERT_GT(consumed.size(), markedAt + 10 * ts);
  ASSERT_LT(consumed.size() - markedAt, 48000u);
  const std::vector<std::complex<double>> waiting(in.symbolRing().data(), in.symbolRing().data() + in.symbolRing().size());
  const std::size_t n = in.replayHistory();
  ASSERT_EQ(n, consumed.size() - markedAt);
  ASSERT_EQ(in.symbolRing().size(), n + waiting.size());
  EXPECT_TRUE(std::equal(consumed.begin() + static_cast<std::ptrdiff_t>(markedAt), consumed.end(), in.symbolRing().data()));
  EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), in.symbolRing().data() + n));
  // Nothing consumed since the replay: no second one.
  EXPECT_EQ(in.replayHistory(), 0u);
  // Consumed again, the replayed stretch and what waited behind it can be replayed again.
  in.consumeSymbolSamples(in.symbolRing().size());
  EXPECT_EQ(in.replayHistory(), std::min<std::size_t>(48000, markedAt + n + waiting.size() - markedAt));
  EXPECT_TRUE(std::equal(consumed.end() - 1000, consumed.end(), in.symbolRing().data() + (in.symbolRing().size() - waiting.size() - 1000)));
  in.clearAll();
  EXPECT_EQ(in.replayHistory(), 0u);
  EXPECT_FALSE(in.replayBacklog());
}

TEST(InputStageTest, OtherRatesGoThroughTheDecimatorAQuarterSecondPerStep) {
  Layer1Config cfg;
  cfg.inputSampleRate = 96000;
  cfg.allowModeE = false;
  const std::vector<double> iq(2 * 96000, 100.0);  // one second
  CarrierFrequency f;
  {
    // Without a decimator the blocks are counted and dropped.
    InputStage in(cfg, nullptr, nullptr);
    Layer1Status st;
    in.push(iq.data(), 96000, st);
    EXPECT_EQ(in.buffered(), 96000u);
    EXPECT_TRUE(in.run(4096, false, false, st, f));
    EXPECT_EQ(st.noConverterBlocks, 6u);  // 24000 samples are worked off in whole blocks
    EXPECT_EQ(in.buffered(), 96000u - 6 * 4096);
  }
  HalvingConverter half;
  InputStage in(cfg, &half, nullptr);
  Layer1Status st;
  in.push(iq.data(), 96000, st);
  int steps = 1;
  while (in.run(4096, false, false, st, f)) ++steps;
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(half.ratio, 0.5);
  EXPECT_EQ(half.samples, 96000u / 4096 * 4096);  // whole blocks only
  EXPECT_EQ(in.buffered(), 96000u % 4096);
  // At 48 kHz after the real path's delay, waiting for a layout.
  EXPECT_EQ(in.heldAfterInputRing(), 96000u / 4096 * 4096 / 2 + InputStage::kLeadIn);
  EXPECT_EQ(st.noConverterBlocks, 0u);
}

// The silence watch: input a tenth of a second or more 60 dB below its average, then back, is
// reported once; a shorter dip, or one not so deep, is not. At 48 kHz it looks at each sample;
// at other rates at blocks of samples where none can be at the floor, so the pushes here split
// the input at odd places and the quiet parts begin and end inside blocks.
TEST(InputStageTest, InputComingBackAfterSilenceIsReportedOnce) {
  struct Case {
    const char* name;
    double quietDb;      // level of the quiet part against the signal
    double quietSeconds;
    bool reported;
  };
  const Case cases[] = {
      {"zeros", -400.0, 0.3, true},
      {"70 dB down", -70.0, 0.15, true},
      {"zeros, too short", -400.0, 0.05, false},
      {"50 dB down", -50.0, 0.5, false},
  };
  for (const int rate : {48000, 192000, 12000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      Layer1Config cfg;
      cfg.inputSampleRate = rate;
      cfg.allowModeE = false;
      InputStage in(cfg, nullptr, nullptr);
      Layer1Status st;
      // A tone (its power the same in every sample) for 1.5 s, the quiet part at the same
      // frequency, the tone again for 0.5 s.
      const auto loud = static_cast<std::size_t>(1.5 * rate), quiet = static_cast<std::size_t>(c.quietSeconds * rate);
      const std::size_t total = loud + quiet + static_cast<std::size_t>(rate / 2);
      const double scale = c.quietDb < -300.0 ? 0.0 : std::pow(10.0, c.quietDb / 20.0);
      std::vector<double> iq(2 * total);
      for (std::size_t k = 0; k < total; ++k) {
        const double a = k >= loud && k < loud + quiet ? scale : 1.0;
        const double phase = 2.0 * std::numbers::pi * 0.0137 * static_cast<double>(k);
        iq[2 * k] = a * std::cos(phase);
        iq[2 * k + 1] = a * std::sin(phase);
      }
      bool reported = false;
      int reports = 0;
      for (std::size_t at = 0; at < total;) {
        const std::size_t n = std::min<std::size_t>(1237, total - at);
        in.push(iq.data() + 2 * at, n, st);
        in.clearInput();
        at += n;
        if (in.takeSignalReturn()) {
          reported = true;
          ++reports;
          // Not before the signal came back.
          EXPECT_GT(at, loud + quiet);
        }
      }
      EXPECT_EQ(reported, c.reported);
      EXPECT_LE(reports, 1);
      EXPECT_EQ(st.samplesIn, total);
    }
  }
}

// Mode E input at 192 kHz (the internal rate: no converter), and a tone of `c` cycles per sample
// as interleaved I, Q pairs.
Layer1Config ModeEInput() {
  Layer1Config cfg;
  cfg.inputSampleRate = 192000;
  cfg.forcedMode = RobustnessMode::E;
  return cfg;
}

std::vector<double> ToneIq(double c, int samples) {
  std::vector<double> iq;
  for (int k = 0; k < samples; ++k) {
    iq.push_back(std::cos(2.0 * std::numbers::pi * c * k));
    iq.push_back(std::sin(2.0 * std::numbers::pi * c * k));
  }
  return iq;
}

TEST(InputStageTest, ModeEMixerTakesTheCarrierOffsetOut) {
  InputStage in(ModeEInput(), nullptr, nullptr);
  in.configureModeE();
  // A tone at 0.01 cycles per sample: with the carrier there it comes out as a constant.
  const double c = 0.01;
  const std::vector<double> iq = ToneIq(c, 8192);
  Layer1Status st;
  CarrierFrequency f;
  f.carrier = c;
  in.push(iq.data(), 8192, st);
  in.run(2048, true, true, st, f);
  Fifo<std::complex<double>>& ring = in.symbolRing();
  ASSERT_EQ(ring.size(), 8192u);  // at the internal rate already: no converter needed
  for (std::size_t k = 0; k < ring.size(); k += 97) EXPECT_LT(std::abs(ring.data()[k] - 1.0), 1e-6) << k;
  EXPECT_EQ(st.noConverterBlocks, 0u);
}

// A carrier step followed while samples mixed at the old frequency wait in the symbol ring: they
// are turned as if mixed at the new one, continuing into the samples mixed after. A tone at the
// old carrier c, then carrier c + d: one tone of -d throughout, its phase running on across the
// turn.
TEST(InputStageTest, HeldSamplesAreTurnedToACarrierThatMoved) {
  InputStage in(ModeEInput(), nullptr, nullptr);
  in.configureModeE();
  const double c = 0.01, d = 0.0023;
  const std::vector<double> iq = ToneIq(c, 8192);
  Layer1Status st;
  CarrierFrequency f;
  f.carrier = c;
  in.push(iq.data(), 4096, st);
  in.run(2048, true, true, st, f);
  ASSERT_EQ(in.symbolRing().size(), 4096u);
  in.remixHeld(d);
  f.carrier = c + d;
  in.push(iq.data() + 8192, 4096, st);
  in.run(2048, true, true, st, f);
  const Fifo<std::complex<double>>& ring = in.symbolRing();
  ASSERT_EQ(ring.size(), 8192u);
  const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * d);
  for (std::size_t k = 1; k < ring.size(); ++k)
    ASSERT_LT(std::abs(ring.data()[k] - ring.data()[k - 1] * turn), 1e-6) << k;
  EXPECT_LT(std::abs(ring.data()[4096] - 1.0), 1e-6);  // the first sample mixed at c + d, as before
}

// A rotation moved while tracking real 48 kHz input (a step took the band's lowest carriers below
// 400 Hz): the samples rotated the old way still on their way to the mixer (here a whole block
// pushed and not yet converted) come out where those rotated the new way do. A tone 1 kHz above
// the centre of the I/Q band, mixed with carrier 0 at 5 kHz, sits at 8 kHz of the mixed signal
// before the move, across it and after it, its phase running on; only the converter's delay line
// blends the two rotations, about 100 samples. (Mixed at the new frequency, the block held came
// out 750 Hz off.)
TEST(InputStageTest, ARotationMovedWhileTrackingKeepsTheBandInPlace) {
  Layer1Config cfg;
  InputStage in(cfg, nullptr, nullptr);
  const int tu = 1024, ts = 1280;  // mode B
  in.configureDrm30(ts, tu, true);
  in.keepCarrier();
  CarrierFrequency f;
  f.found = true;
  f.coarse = f.carrier = 5000.0 / 48000;
  std::vector<double> iq = ToneIq(1000.0 / 48000, 24000);
  for (double& v : iq) v *= 1000.0;
  Layer1Status st;
  const auto feed = [&](std::size_t from, std::size_t n, bool run) {
    in.push(iq.data() + 2 * from, n, st);
    while (run && in.run(2048, false, true, st, f)) {
    }
  };
  feed(0, 9600, true);
  feed(9600, 4800, false);
  // Where the first sample rotated the new way reaches the symbol ring.
  const std::size_t boundary = in.heldAfterInputRing() + InputStage::kLeadIn;
  ASSERT_TRUE(in.recentreTracking(-103, 103, tu, f));
  EXPECT_NEAR(f.carrier * 48000, 5750.0, 1e-6);
  EXPECT_NEAR(in.rotationShift() * 48000, 750.0, 1e-6);
  feed(14400, 9600, true);
  const Fifo<std::complex<double>>& ring = in.symbolRing();
  ASSERT_GT(ring.size(), boundary + 4800);
  // The 8 kHz tone's part of each block of 960 samples (its mirror and a tone 750 Hz off both
  // fall on whole cycles of the difference: none of them shows).
  constexpr std::size_t kBlock = 960;
  const auto at8k = [&](std::size_t from) {
    std::complex<double> p{};
    for (std::size_t n = from; n < from + kBlock; ++n)
      p += ring.data()[n] * std::polar(1.0, -2.0 * std::numbers::pi * 8000.0 / 48000 * static_cast<double>(n));
    return p / static_cast<double>(kBlock);
  };
  const std::complex<double> first = at8k(kBlock);  // past the converters' start
  ASSERT_GT(std::abs(first), 100.0);
  for (std::size_t from = 2 * kBlock; from + kBlock <= ring.size(); from += kBlock) {
    if (from < boundary + 100 && from + kBlock > boundary - 100) continue;
    SCOPED_TRACE(testing::Message() << "samples " << from << " on, the rotation moved at " << boundary);
    EXPECT_NEAR(std::abs(at8k(from)) / std::abs(first), 1.0, 0.02);
    EXPECT_NEAR(std::arg(at8k(from) / first), 0.0, 0.02);
  }
}

}  // namespace
}  // namespace drm::rx
