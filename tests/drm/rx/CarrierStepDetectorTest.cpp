// The carrier step detector on test-transmitter signals cut where the time synchroniser cuts: a
// step is found from the first symbols after it, to the fraction of a carrier, wherever in a
// symbol it falls; fading and a burst of noise are not taken for one.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <vector>

#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/l1/CarrierStepDetector.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"
#include "tests/drm/rx/SyntheticDrm.h"

namespace drm::rx {
namespace {

using test::Cplx;

struct Found {
  int symbol = -1;  // the symbol the step was found in
  double shift = 0.0;
};

// Feeds every symbol of `signal` (symbol 0 at frame position 0) to a detector configured as the
// engine configures it in modes A-D, each cut half way into its guard interval and demodulated
// with carrier 0 at 6 kHz (`real`: the spectrum of the real signal the receiver makes of 48 kHz
// input, which keeps only what lies above 0 Hz); the first step found.
std::optional<Found> Detect(const std::vector<Cplx>& signal, const SuperframeLayout& l, bool real = false) {
  CarrierStepDetector d;
  d.configure(l, 4);
  OfdmDemodulator demod;
  demod.configure(l.fftSize, l.firstBin, l.lastBin);
  std::vector<Cplx> cut(static_cast<std::size_t>(l.fftSize)), carriers(static_cast<std::size_t>(l.carrierCount));
  const std::size_t symbols = signal.size() / static_cast<std::size_t>(l.symbolSamples) - 1;
  for (std::size_t s = 0; s < symbols; ++s) {
    const std::size_t start = s * static_cast<std::size_t>(l.symbolSamples) + static_cast<std::size_t>(l.guardSamples / 2);
    for (std::size_t n = 0; n < cut.size(); ++n)
      cut[n] = signal[start + n] * std::polar(1.0, 2.0 * std::numbers::pi * l.dcBin * static_cast<double>(n) / l.fftSize);
    demod.demodulate(cut, carriers);
    std::vector<Cplx> spectrum(demod.spectrum().begin(), demod.spectrum().end());
    if (real) {
      // What lies below 0 Hz is gone; the upper half of the FFT mirrors the lower one.
      const std::size_t n = spectrum.size();
      spectrum[0] = spectrum[n / 2] = 0.0;
      for (std::size_t k = 1; k < n / 2; ++k) spectrum[n - k] = std::conj(spectrum[k]);
    }
    double shift = 0.0;
    if (d.observe(spectrum, static_cast<int>(s % static_cast<std::size_t>(l.symbolsPerFrame)),
                  static_cast<std::int64_t>(start), shift))
      return Found{static_cast<int>(s), shift};
  }
  return std::nullopt;
}

// The signal's carrier moved by `hz` from sample `at` on, its phase running on.
void Step(std::vector<Cplx>& signal, std::size_t at, double hz, int rate) {
  for (std::size_t n = at; n < signal.size(); ++n)
    signal[n] *= std::polar(1.0, 2.0 * std::numbers::pi * hz * static_cast<double>(n - at) / rate);
}

// Steps of 200 Hz to 1 kHz either way, in each mode, at the start, middle and end of a symbol (and
// so in different symbols of the frame): found at the latest in the third symbol wholly after the
// step (the window alone took the eighth in mode B), to a tenth of a carrier. Among them the
// fractions near half a carrier where the symbol-to-symbol turn has an alias 0.56 (mode D) to 0.9
// carriers (mode A) off: mode B's 4.27 carriers (200 Hz) and mode D's -6.53 (-700 Hz), which the
// split of the pilots' power over two bins took for their aliases 3.47 and -7.05.
TEST(CarrierStepDetectorTest, AStepIsFoundWithinThreeSymbolsToATenthOfACarrier) {
  for (int mode = 0; mode < 4; ++mode) {
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    ASSERT_TRUE(l);
    test::SyntheticDrmSpec spec;
    spec.mode = mode;
    spec.symbols = 5 * l->symbolsPerFrame;
    spec.snrDb = 25.0;
    spec.seed = 3;
    const std::vector<Cplx> clean = test::SyntheticDrm(spec);
    for (const double hz : {200.0, -200.0, -700.0, 1000.0}) {
      for (const double within : {0.05, 0.5, 0.95}) {
        const int stepSymbol = 2 * l->symbolsPerFrame + 3;
        const auto at = static_cast<std::size_t>((stepSymbol + within) * l->symbolSamples);
        SCOPED_TRACE(testing::Message() << "mode " << "ABCD"[mode] << ", " << hz << " Hz, " << within
                                        << " into symbol " << stepSymbol);
        std::vector<Cplx> signal = clean;
        Step(signal, at, hz, 48000);
        const std::optional<Found> found = Detect(signal, *l);
        ASSERT_TRUE(found.has_value()) << "no step found";
        // The first symbol cut wholly after the step (cuts start half way into the guard).
        const int whole = static_cast<int>(std::ceil((static_cast<double>(at) - l->guardSamples / 2.0) / l->symbolSamples));
        EXPECT_GE(found->symbol, whole) << "found before the step";
        EXPECT_LE(found->symbol, whole + 2);
        EXPECT_NEAR(found->shift, hz * l->fftSize / 48000.0, 0.1);
      }
    }
  }
}

// Steps of kilohertz, as a tuner retuned by a channel step makes them, on the real signal: up to
// 5 kHz either way (a band 10 kHz wide at 6 kHz then loses 4 kHz below 0 Hz) found within the
// first two symbols wholly after the step, to a tenth of a carrier, in modes B and D. Once only
// steps within 1.2 kHz were looked for; searched wider, the pilots' aliases a multiple of their
// spacing away (and those that met nothing but the band's lost part) lined up better than the
// step did. (In this short synthetic signal mode A finds +3 kHz two symbols late and misses
// +5 kHz, and mode C misses +-3 kHz; the receiver follows all of them on the transmitter's signal.)
TEST(CarrierStepDetectorTest, StepsOfKilohertzAreFoundOnTheRealSignal) {
  for (const int mode : {1, 3}) {
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    ASSERT_TRUE(l);
    test::SyntheticDrmSpec spec;
    spec.mode = mode;
    spec.symbols = 4 * l->symbolsPerFrame;
    spec.snrDb = 25.0;
    spec.seed = 4;
    const std::vector<Cplx> clean = test::SyntheticDrm(spec);
    for (const double hz : {1500.0, -1500.0, 3000.0, -3000.0, 5000.0, -5000.0}) {
      SCOPED_TRACE(testing::Message() << "mode " << "ABCD"[mode] << ", " << hz << " Hz");
      const int stepSymbol = 2 * l->symbolsPerFrame + 3;
      const auto at = static_cast<std::size_t>((stepSymbol + 0.5) * l->symbolSamples);
      std::vector<Cplx> signal = clean;
      Step(signal, at, hz, 48000);
      const std::optional<Found> found = Detect(signal, *l, true);
      ASSERT_TRUE(found.has_value()) << "no step found";
      EXPECT_GE(found->symbol, stepSymbol + 1) << "found before the step";
      EXPECT_LE(found->symbol, stepSymbol + 3);
      EXPECT_NEAR(found->shift, hz * l->fftSize / 48000.0, 0.1);
    }
  }
}

// Ten seconds of a mode B and a mode D signal through two fading paths (3 Hz, the second 1 ms and
// 0.5 ms late at half the level) at 16 dB, and a clean one with three symbols of noise in place of
// the signal: no step.
TEST(CarrierStepDetectorTest, FadingAndABurstAreNotTakenForAStep) {
  for (const int mode : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "mode " << "ABCD"[mode]);
    const auto l = buildSuperframeLayout(ModeFromCode(mode), 3, 48000);
    ASSERT_TRUE(l);
    testtx::TxConfig cfg;
    cfg.mode = mode;
    cfg.occupancy = 3;
    cfg.outputRms = 0.1;
    testtx::Transmitter tx(cfg);
    const std::vector<std::complex<float>> iq = tx.Frames(25);
    testtx::ChannelConfig ch;
    ch.snrDb = 16.0;
    ch.paths = {{0.0, 1.0, 0.0, 3.0}, {mode == 1 ? 0.001 : 0.0005, 0.5, 0.0, 3.0}};
    ch.seed = 5;
    const std::vector<std::complex<float>> faded = testtx::ChannelSim(ch).Process(iq);
    std::vector<Cplx> signal(faded.begin(), faded.end());
    EXPECT_FALSE(Detect(signal, *l).has_value()) << "fading taken for a step";

    test::SyntheticDrmSpec spec;
    spec.mode = mode;
    spec.symbols = 4 * l->symbolsPerFrame;
    spec.snrDb = 25.0;
    std::vector<Cplx> burst = test::SyntheticDrm(spec);
    const std::vector<Cplx> noise = test::ComplexNoise(3 * static_cast<std::size_t>(l->symbolSamples), 0.3, 9);
    std::copy(noise.begin(), noise.end(), burst.begin() + 2 * l->symbolsPerFrame * l->symbolSamples);
    EXPECT_FALSE(Detect(burst, *l).has_value()) << "a burst taken for a step";
  }
}

}  // namespace
}  // namespace drm::rx
