/*
 * Checks a Kaiser-window low-pass decimator, first by its figures (order, taps, beta, frequency
 * response) and then by running samples through it. A table of four designs feeds most of the
 * tests, and a helper cuts a signal into blocks for Process, relying on the filter to carry its
 * state from call to call. Independent references come from scipy for the taps and from the
 * standard library for the Bessel function. The remaining tests cover output counts, block splits,
 * Reset and refused input.
 */
#include "devices/FirDecimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

using mivo::FirDecimator;
using mivo::FirDecimatorConfig;
using cf = std::complex<float>;

namespace {

// N is the estimated order and T the taps count. In the table T is N + 1 raised to an odd number
// where needed: 39 gives 40 and so 41, while 64 gives 65 as it is.
struct Design {
  const char* owner;
  FirDecimatorConfig c;
  double N;
  std::size_t T;
  double beta;
  double reachedDb;  // stop-band attenuation the design reaches
};

// A config reads rate, pass edge, stop edge, factor, attenuation. Both chains end at 192000 Hz:
// 1920000 / 5 / 2 and 2304000 / 4 / 3. Beta follows Kaiser's 0.1102 * (A - 8.7), so 60 dB gives
// 5.65326.
const Design kDesigns[] = {
    {"rtl stage 1", {1920000, 100000, 280000, 5, 60}, 39, 41, 5.65326, 58.6},
    {"rtl stage 2", {384000, 85000, 107000, 2, 60}, 64, 65, 5.65326, 60.0},
    {"sdrplay stage 1", {2304000, 100000, 476000, 4, 70}, 27, 29, 6.75526, 68.8},
    {"sdrplay stage 2", {576000, 85000, 107000, 3, 60}, 95, 97, 5.65326, 59.7},
};

// |H(f)| of the float taps, in dB.
double ResponseDb(const std::vector<float>& taps, double f, double rate) {
  std::complex<double> acc;
  for (std::size_t n = 0; n < taps.size(); ++n)
    acc += static_cast<double>(taps[n]) * std::polar(1.0, -2 * M_PI * f / rate * static_cast<double>(n));
  return 20 * std::log10(std::abs(acc));
}

// The block sizes must not add up to more than in.size(), since the blocks are read straight from
// the input. The filter is not reset here: a second call goes on from the state the first one
// left.
std::vector<cf> Filter(FirDecimator& f, const std::vector<cf>& in, const std::vector<std::size_t>& blocks) {
  std::vector<cf> out, scratch;
  std::size_t at = 0;
  for (std::size_t b : blocks) {
    scratch.assign(f.MaxOutput(b), {});
    const std::size_t n = f.Process({in.data() + at, b}, scratch);
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    at += b;
  }
  return out;
}

}  // namespace

TEST(FirDecimatorTest, DesignsInUseHaveTheirOrderTapsAndBeta) {
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.owner);
    FirDecimator f(d.c);
    EXPECT_EQ(f.EstimatedOrder(), d.N);
    EXPECT_EQ(f.Taps().size(), d.T);
    EXPECT_NEAR(f.Beta(), d.beta, 1e-5);
    double sum = 0;
    for (std::size_t i = 0; i < f.Taps().size(); ++i) {
      sum += f.Taps()[i];
      EXPECT_EQ(f.Taps()[i], f.Taps()[f.Taps().size() - 1 - i]);  // linear phase
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(FirDecimatorTest, TapsEqualScipyFirwinWithKaiserWindow) {
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.owner);
    FirDecimator f(d.c);
    char cmd[512];
    // The reference uses the beta the filter itself reports, so this compares the taps alone. The
    // cut-off is the middle of the transition band, (100000 + 280000) / 2 = 190000 Hz for the
    // first design, and %.17g passes a double on without loss.
    std::snprintf(cmd, sizeof cmd,
                  "/usr/bin/python3 -c \"from scipy.signal import firwin; "
                  "print(' '.join(repr(float(t)) for t in firwin(%zu, %.17g, window=('kaiser', %.17g), fs=%.17g)))\"",
                  f.Taps().size(), (d.c.passHz + d.c.stopHz) / 2, f.Beta(), d.c.sampleRate);
    std::FILE* p = ::popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << "python3 with scipy is needed (scripts/deps.sh installs python3-scipy)";
    std::istringstream in(text);
    std::vector<double> ref;
    for (double v; in >> v;) ref.push_back(v);
    ASSERT_EQ(ref.size(), f.Taps().size());
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(f.Taps()[i], ref[i], 1e-6) << i;
  }
}

TEST(FirDecimatorTest, StopBandAndPassBandMeetTheDesign) {
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.owner);
    FirDecimator f(d.c);
    double worstStop = -1000, worstRipple = 0;
    for (int k = 0; k <= 2000; ++k) {
      const double fs = d.c.stopHz + (d.c.sampleRate / 2 - d.c.stopHz) * k / 2000;
      worstStop = std::max(worstStop, ResponseDb(f.Taps(), fs, d.c.sampleRate));
      const double fp = d.c.passHz * k / 2000;
      worstRipple = std::max(worstRipple, std::abs(ResponseDb(f.Taps(), fp, d.c.sampleRate)));
    }
    // A design may fall a little short of the attenuation asked for, hence 2 dB of room: 60 asked
    // and 58.6 reached still meets the limit of 58.
    EXPECT_LE(worstStop, -(d.c.attenuationDb - 2));
    EXPECT_LE(worstStop, -(d.reachedDb - 0.1));
    // scipy's firwin with the same taps count, cut-off and beta measures 0.0084, 0.0103, 0.0032
    // and 0.0103 dB over the same pass bands: the Kaiser designs sit at about 0.01 dB.
    EXPECT_LE(worstRipple, 0.0105);
  }
  // The same through Process: a tone just past the RTL stage-1 stop edge, aliased by the
  // decimation, comes out at least A - 2 dB down.
  FirDecimator f(kDesigns[0].c);
  // 290000 / 1920000 * 192 is exactly 29 cycles, so n % 192 repeats the tone without a jump and
  // keeps the phase small for float. Decimated to 384000 Hz it lands at 290000 - 384000 = -94000
  // Hz, inside the pass band.
  std::vector<cf> tone(96000);
  for (std::size_t n = 0; n < tone.size(); ++n)
    tone[n] = std::polar(1.0f, static_cast<float>(2 * M_PI * 290000.0 / 1920000 * static_cast<double>(n % 192)));
  const auto out = Filter(f, tone, {tone.size()});
  double power = 0;
  for (std::size_t n = 100; n < out.size(); ++n) power += std::norm(out[n]);
  EXPECT_LE(10 * std::log10(power / static_cast<double>(out.size() - 100)), -58.0);
}

TEST(FirDecimatorTest, CountsOfTheRtlFirstStageOverFiveBlocks) {
  FirDecimator f(kDesigns[0].c);
  std::vector<cf> block(65536, cf(0.25f, -0.5f)), out(f.MaxOutput(65536));
  // Outputs fall on inputs 0, 5, 10 and so on up to 65535, which makes 13108. The next, at 65540,
  // needs the 41 samples from 65500 on; 36 of them are here and stay pending.
  std::size_t n = f.Process(block, out);
  EXPECT_EQ(n, 13108u);
  EXPECT_EQ(f.Pending(), 36u);
  std::size_t total = n;
  for (int i = 0; i < 4; ++i) {
    n = f.Process(block, out);
    EXPECT_EQ(n, 13107u);
    total += n;
  }
  EXPECT_EQ(total, 65536u);
  // A constant settles to itself (unit gain at 0 Hz) once the zero history has left the window.
  EXPECT_NEAR(out[n - 1].real(), 0.25f, 1e-5);
  EXPECT_NEAR(out[n - 1].imag(), -0.5f, 1e-5);
}

TEST(FirDecimatorTest, SplitBlocksGiveTheSameOutputAsOneAndResetStartsOver) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<cf> in(20000);
  for (auto& x : in) x = {g(rng), g(rng)};
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.owner);
    FirDecimator whole(d.c);
    const auto ref = Filter(whole, in, {in.size()});
    EXPECT_EQ(ref.size(), (in.size() - 1) / static_cast<std::size_t>(d.c.factor) + 1);
    // Blocks shorter than the factor, empty ones and odd sizes.
    std::vector<std::size_t> blocks;
    std::size_t left = in.size();
    for (std::size_t b : {std::size_t{1}, std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{777}}) {
      blocks.push_back(b);
      left -= b;
    }
    while (left > 0) {
      const std::size_t b = std::min<std::size_t>(left, 1 + rng() % 5000);
      blocks.push_back(b);
      left -= b;
    }
    FirDecimator split(d.c);
    // The comparison is exact, so the way the input is cut may not change even the rounding of the
    // sums.
    EXPECT_EQ(Filter(split, in, blocks), ref);
    split.Reset();
    EXPECT_EQ(Filter(split, in, {in.size()}), ref);
    // The first output is the ramp-up over the zero history: taps[T-1] times the first sample.
    EXPECT_EQ(ref[0], in[0] * whole.Taps().back());
  }
}

TEST(FirDecimatorTest, RefusesDesignsTheFormulasCannotTake) {
  const double nan = std::nan("");
  const FirDecimatorConfig bad[] = {
      {1920000, 100000, 280000, 5, 8},     {1920000, 100000, 280000, 5, -3},
      {1920000, 280000, 280000, 5, 60},    {1920000, 300000, 280000, 5, 60},
      {0, 100000, 280000, 5, 60},          {-1, 100000, 280000, 5, 60},
      {nan, 100000, 280000, 5, 60},        {1920000, nan, 280000, 5, 60},
      {1920000, 100000, INFINITY, 5, 60},  {1920000, 100000, 280000, 5, nan},
      {1920000, 100000, 100000.001, 5, 60},  // an order in the billions
  };
  for (const auto& c : bad) {
    try {
      FirDecimator f(c);
      ADD_FAILURE() << "accepted rate " << c.sampleRate << " pass " << c.passHz << " stop " << c.stopHz << " A "
                    << c.attenuationDb;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("FirDecimator: ", 0), 0u) << e.what();
    }
  }
  // Factors below 2 mean no decimation.
  FirDecimator one({48000, 5000, 8000, -4, 40});
  EXPECT_EQ(one.Factor(), 1);
  // Too small an output span is refused, not overrun.
  FirDecimator f(kDesigns[0].c);
  // 100 samples at factor 5 would give 20 outputs, and there is room for 3.
  std::vector<cf> in(100), out(3);
  EXPECT_THROW(f.Process(in, out), std::invalid_argument);
}

TEST(FirDecimatorTest, BesselI0MatchesTheStandardLibrary) {
  EXPECT_EQ(FirDecimator::BesselI0(0), 1.0);
  // The tolerance is relative because I0 grows roughly like e^x; 5.65326 and 6.75526 are the betas
  // of the designs above.
  for (double x : {0.5, 1.0, 5.65326, 6.75526, 10.0, 20.0})
    EXPECT_NEAR(FirDecimator::BesselI0(x), std::cyl_bessel_i(0.0, x), 1e-10 * std::cyl_bessel_i(0.0, x)) << x;
}
