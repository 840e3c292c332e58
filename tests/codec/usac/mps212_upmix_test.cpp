// MPEG Surround 2-1-2 upmix engine and its decorrelator: timing, matrix interpolation, phases,
// residual, and a double-precision model of the decorrelator written from the filter equations.
#include "codec/usac/mps212_upmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "codec/usac/mps212_bands.h"
#include "codec/usac/mps212_matrix.h"

namespace mps212_upmix_test {

namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// Matrix kind and decorrelator configuration are both 0 after the initialisation, so a test that
// needs matrix kind 1 sets it itself. EXPECT_EQ does not stop the test, so the engine is handed
// back even if the initialisation was refused.
std::unique_ptr<UpmixEngine> NewEngine(int bands = 28, int slots = 32) {
  auto e = std::make_unique<UpmixEngine>();
  EXPECT_EQ(upmix_init(e.get(), bands, slots), DecResult::kOk);
  return e;
}

// One time slot of 64 complex QMF bands. Real and imaginary parts are separate arrays because the
// engine takes them through separate pointers.
struct Row {
  double re[64], im[64];
};

// The generator is passed by reference, so successive calls carry on one random sequence and a
// fixed seed makes the whole run repeatable.
Row NoiseRow(std::mt19937& rng, double scale = 1.0) {
  std::normal_distribution<double> n(0.0, scale);
  Row r;
  for (int k = 0; k < 64; ++k) {
    r.re[k] = n(rng);
    r.im[k] = n(rng);
  }
  return r;
}

struct Out {
  Row l, r;
  int valid;
};

// Pushes one slot through the engine. A null `res` becomes two null pointers, which is how a call
// says it has no residual. The engine's return value goes to `valid`: 0 while it warms up and 1
// from the 13th call on.
Out Step1(UpmixEngine* e, const Row& in, const double* cld, const double* icc, const Row* res = nullptr) {
  Out o;
  o.valid = upmix_process(e, in.re, in.im, res ? res->re : nullptr, res ? res->im : nullptr, cld, icc, o.l.re, o.l.im,
                          o.r.re, o.r.im);
  return o;
}

// ---------------------------------------------------------------------------------------------
// Decorrelator model (double precision): direct-form all-pass per region from the lattice
// coefficients (step-up recursion), whole-slot delays, ducking per parameter band of 28.

constexpr double kLattice[4][10] = {
    {-0.6135, -0.3819, -0.2331, -0.1467, -0.0074, 0.0281, 0.1061, -0.2914, 0.1576, 0.0898},
    {-0.2874, -0.0732, 0.1, -0.1121, 0.0822, 0.0202, -0.0521, -0.1221},
    {0.1358, -0.0373, 0.0357},
    {0.0352, -0.013},
};
// Number of lattice coefficients in use per region. The shorter rows of kLattice are filled up
// with zeros, so loops over a row stop at this count.
constexpr int kOrder[4] = {10, 8, 3, 2};
// Whole slots by which a region's input is delayed ahead of its all-pass.
constexpr int kDelay[4] = {11, 10, 5, 2};

// Builds the direct-form denominator one lattice stage at a time: the new polynomial is the old
// one plus k times its mirror image shifted by one place. Region 3 goes from {1} to {1, 0.0352}
// and then to {1, 0.0352 - 0.013 x 0.0352, -0.013} = {1, 0.03474, -0.013}. The last coefficient
// therefore equals the last lattice coefficient.
std::vector<double> StepUp(int region) {
  std::vector<double> a(1, 1.0);  // a[0] = 1
  for (int i = 0; i < kOrder[region]; ++i) {
    const double k = kLattice[region][i];
    std::vector<double> b(a.size() + 1, 0.0);
    for (size_t j = 0; j < a.size(); ++j) b[j] += a[j];
    for (size_t j = 0; j < a.size(); ++j) b[a.size() - j] += k * a[j];
    a = b;
  }
  return a;  // 1, a_1..a_N
}

// The bounds are exclusive upper ends, tried in order, so a region whose bound is no higher than
// the one before it is empty. In configuration 2 the first bound is 0, so band 0 falls through to
// region 1. Configurations other than 1 and 2 use the first row. The result is -1 from band 71 up,
// which the callers here do not reach.
int RegionOf(int config, int h) {
  static const int kBounds[3][4] = {{8, 21, 30, 71}, {8, 56, 71, 71}, {0, 21, 71, 71}};
  const int* b = kBounds[config == 1 || config == 2 ? config : 0];
  for (int r = 0; r < 4; ++r)
    if (h < b[r]) return r;
  return -1;
}

// Reference for the decorrelator under test: it keeps the full history instead of ring buffers, so
// each output can be read straight from the difference equation. Step filters all 71 hybrid bands
// first and then applies the ducking gains.
struct DecorrModel {
  int config = 0;
  std::vector<std::vector<cd>> hist_x, hist_y;  // per band: all past inputs and outputs
  // Smoothed energies of input and decorrelated signal per parameter band, carried from slot to
  // slot.
  double s_in[28] = {}, s_d[28] = {};
  DecorrModel() : hist_x(71), hist_y(71) {}

  void Step(const cd* in, cd* out) {
    for (int h = 0; h < 71; ++h) {
      // The filter sees the input rounded to single precision, while the energies further down are
      // taken from the unrounded input.
      hist_x[h].push_back(cd(static_cast<float>(in[h].real()), static_cast<float>(in[h].imag())));
      const int r = RegionOf(config, h);
      const std::vector<double> a = StepUp(r);
      const int n = kOrder[r];
      const long t = static_cast<long>(hist_x[h].size()) - 1;
      // Slots before the first one read as zero, so the filter starts from rest.
      auto x = [&](long k) { return k >= 0 ? hist_x[h][k] : cd(); };
      auto y = [&](long k) { return k >= 0 ? hist_y[h][k] : cd(); };
      cd v = 0.0;
      const long td = t - kDelay[r];
      // In region 3, with a delay of 2, the sum is a_2 x(t-2) + a_1 x(t-3) + x(t-4). The first
      // sample out of an impulse is therefore a_N, not 1.
      for (int k = 0; k <= n; ++k) v += a[n - k] * x(td - k);  // numerator: reversed denominator
      for (int k = 1; k <= n; ++k) v -= a[k] * y(t - k);
      // The history keeps the value before ducking. Storing the ducked output would feed the gain
      // back into the recursion.
      hist_y[h].push_back(v);
      out[h] = v;
    }
    // A gain depends on the energy of its whole parameter band, so the sums have to be complete
    // before the first output is scaled. That is why this is a separate pass over the bands.
    double ei[28] = {}, ed[28] = {};
    for (int h = 0; h < 71; ++h) {
      const int b = mps212_param_band_of_hybrid(28, h);
      ei[b] += std::norm(in[h]);
      ed[b] += std::norm(out[h]);
    }
    for (int b = 0; b < 28; ++b) {
      // One-pole smoothing: a single slot of energy 1 leaves 0.2, then 0.16, then 0.128.
      s_in[b] = 0.2 * ei[b] + 0.8 * s_in[b];
      s_d[b] = 0.2 * ed[b] + 0.8 * s_d[b];
    }
    for (int h = 0; h < 71; ++h) {
      const int b = mps212_param_band_of_hybrid(28, h);
      out[h] *= upmix_duck_gain(s_in[b], s_d[b]);
    }
  }
};

// Drives the real decorrelator with the same complex Step interface as the model, so that both can
// run side by side. The configuration is written after the reset, so it does not depend on what
// the reset leaves in that field.
struct DecorrRun {
  std::unique_ptr<UpmixDecorrelator> d = std::make_unique<UpmixDecorrelator>();
  explicit DecorrRun(int config) {
    upmix_decorr_reset(d.get());
    d->config = config;
  }
  void Step(const cd* in, cd* out) {
    // The arrays have 72 entries for 71 hybrid bands. The spare input entry stays zero and the
    // spare output entry is not read.
    double ir[72] = {}, ii[72] = {}, o_r[72], o_i[72];
    for (int h = 0; h < 71; ++h) {
      ir[h] = in[h].real();
      ii[h] = in[h].imag();
    }
    upmix_decorrelate(d.get(), ir, ii, o_r, o_i);
    for (int h = 0; h < 71; ++h) out[h] = cd(o_r[h], o_i[h]);
  }
};

TEST(UpmixDecorrelatorTest, LatticeConversionAndRegionLayout) {
  for (int r = 0; r < 4; ++r) {
    float a[10];
    ASSERT_EQ(upmix_lattice_to_direct(r, a), DecResult::kOk);
    const std::vector<double> ref = StepUp(r);
    // The converted array leaves out the leading 1, so its entry j is the model's coefficient j +
    // 1.
    for (int j = 0; j < kOrder[r]; ++j) EXPECT_NEAR(a[j], ref[j + 1], 1e-6) << r << " " << j;
    // The last step-up stage appends its lattice coefficient unchanged, so this value is compared
    // at single precision rather than with the wider tolerance.
    EXPECT_FLOAT_EQ(a[kOrder[r] - 1], static_cast<float>(kLattice[r][kOrder[r] - 1]));
    EXPECT_EQ(upmix_region_order(r), kOrder[r]);
    EXPECT_EQ(upmix_region_delay(r), kDelay[r]);
    // An all-pass: unit magnitude at every frequency.
    for (int f = 0; f < 64; ++f) {
      const cd z = std::polar(1.0, kPi * (f + 0.5) / 64.0);
      cd num = 0.0, den = 0.0;
      // The numerator is the denominator with its real coefficients reversed. On the unit circle
      // the two have equal magnitude, so the ratio must be 1 at all 64 test frequencies.
      for (int k = 0; k <= kOrder[r]; ++k) {
        den += ref[k] * std::pow(z, -k);
        num += ref[kOrder[r] - k] * std::pow(z, -k);
      }
      EXPECT_NEAR(std::abs(num / den), 1.0, 1e-12);
    }
  }
  float a[10];
  EXPECT_EQ(upmix_lattice_to_direct(4, a), DecResult::kArgument);
  EXPECT_EQ(upmix_lattice_to_direct(-1, a), DecResult::kArgument);
  EXPECT_EQ(upmix_lattice_to_direct(0, nullptr), DecResult::kArgument);

  struct Case {
    int config;
    int range[4][2];
  };
  // A range of {71, 0} marks an empty region: a loop from start up to end does not run.
  // Configurations 3, -1 and 9 must give the layout of configuration 0.
  const Case cases[] = {
      {0, {{0, 8}, {8, 21}, {21, 30}, {30, 71}}},  {1, {{0, 8}, {8, 56}, {56, 71}, {71, 0}}},
      {2, {{71, 0}, {0, 21}, {21, 71}, {71, 0}}},  {3, {{0, 8}, {8, 21}, {21, 30}, {30, 71}}},
      {-1, {{0, 8}, {8, 21}, {21, 30}, {30, 71}}}, {9, {{0, 8}, {8, 21}, {21, 30}, {30, 71}}},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < 4; ++r) {
      // Start values that no expected range contains, so a range the function failed to write
      // would show.
      int32_t s = -5, e = -5;
      upmix_region_range(c.config, r, &s, &e);
      EXPECT_EQ(s, c.range[r][0]) << c.config << " " << r;
      EXPECT_EQ(e, c.range[r][1]) << c.config << " " << r;
    }
  }
}

// The first argument is the input energy, the second the decorrelated energy. Within a factor of
// 1.5 the gain is 1. Beyond it the gain brings the decorrelated energy back to the edge of that
// range: energies 1 and 4 give sqrt(1.5 / 4) = 0.61, and 3 and 1 give sqrt(3 / 1.5) = 1.41.
TEST(UpmixDecorrelatorTest, DuckingGains) {
  EXPECT_EQ(upmix_duck_gain(2.0, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(upmix_duck_gain(1.0, 4.0), std::sqrt(1.5 / 4.0));
  EXPECT_DOUBLE_EQ(upmix_duck_gain(3.0, 1.0), std::sqrt(2.0));
  EXPECT_EQ(upmix_duck_gain(1.0, 0.0), 2.0);  // nothing decorrelated yet: the largest boost
  EXPECT_EQ(upmix_duck_gain(0.0, 0.0), 1.0);
  EXPECT_EQ(upmix_duck_gain(1.0, 1.5), 1.0);  // within the factor 1.5 band
}

// An impulse in one band: silent for the region's delay, then the all-pass response starting with
// a_N, ducked with the gain the smoothed energies give.
TEST(UpmixDecorrelatorTest, ImpulseTimingPerRegionAndConfiguration) {
  // `delay` and `region` are the expected values for hybrid band `band`. Bands 20 and 21 of
  // configuration 2 sit on either side of a region boundary, and configurations 3 and -4 check the
  // fallback to configuration 0.
  struct Case {
    int config, band, delay, region;
  };
  const Case cases[] = {{0, 0, 11, 0}, {0, 40, 2, 3}, {0, 12, 10, 1}, {0, 25, 5, 2},
                        {2, 0, 10, 1}, {2, 20, 10, 1}, {2, 21, 5, 2}, {3, 0, 11, 0}, {-4, 40, 2, 3}};
  for (const Case& c : cases) {
    DecorrRun run(c.config);
    double s_in = 0.0, s_d = 0.0;
    for (int t = 0; t <= c.delay; ++t) {
      cd in[71] = {}, out[71];
      if (t == 0) in[c.band] = 1.0;
      run.Step(in, out);
      // The impulse is the sole input of its parameter band, so this one band's energy is the
      // whole band's energy.
      s_in = 0.2 * std::norm(in[c.band]) + 0.8 * s_in;
      for (int h = 0; h < 71; ++h) {
        // Everything but the impulse's band at its delay must be exactly zero, which also shows
        // that nothing leaks into other bands.
        if (h == c.band && t == c.delay) continue;
        ASSERT_EQ(out[h], cd()) << c.config << " band " << c.band << " t " << t;
      }
      if (t == c.delay) {
        const float a_n = static_cast<float>(StepUp(c.region)[kOrder[c.region]]);
        // All earlier outputs were zero, so the smoothed energy consists of this slot's share
        // alone.
        s_d = 0.2 * a_n * a_n;
        const double g = upmix_duck_gain(s_in, s_d);
        EXPECT_NEAR(out[c.band].real(), a_n * g, 1e-7) << c.config << " band " << c.band;
        EXPECT_EQ(out[c.band].imag(), 0.0);
        // Here the input energy has decayed to 0.2 x 0.8^11 = 0.0172 against 0.2 x 0.0898^2 =
        // 0.0016 decorrelated. The rule would give a gain near 2.7, so the limit of 2 applies.
        if (c.band == 0 && c.config == 0) {
          EXPECT_EQ(g, 2.0);
        }
      }
    }
  }
}

TEST(UpmixDecorrelatorTest, MatchesDoubleModelOnNoiseAndImpulses) {
  for (int config : {0, 1, 2}) {
    DecorrRun run(config);
    DecorrModel model;
    model.config = config;
    std::mt19937 rng(config + 5);
    std::normal_distribution<double> n(0.0, 1.0);
    double err = 0.0, ref = 0.0;
    for (int t = 0; t < 160; ++t) {
      cd in[71], a[71], b[71];
      // Slots 7, 47, 87 and 127 carry one impulse, in bands 7, 47, 16 and 56, with silence in the
      // other bands. The remaining slots are noise.
      for (int h = 0; h < 71; ++h) in[h] = t % 40 == 7 ? cd(h == t % 71 ? 4.0 : 0.0) : cd(n(rng), n(rng));
      run.Step(in, a);
      model.Step(in, b);
      for (int h = 0; h < 71; ++h) {
        err = std::max(err, std::abs(a[h] - b[h]));
        ref = std::max(ref, std::abs(b[h]));
      }
    }
    // The error is measured against the largest model output, since the decorrelator filters in
    // single precision and the model in double.
    EXPECT_LT(err, 2e-5 * ref) << "config " << config;
  }
}

TEST(UpmixDecorrelatorTest, KeepsTheInputEnergyPerParameterBand) {
  DecorrRun run(0);
  std::mt19937 rng(11);
  std::normal_distribution<double> n(0.0, 1.0);
  double ein[28] = {}, ed[28] = {};
  for (int t = 0; t < 4000; ++t) {
    cd in[71], out[71];
    for (int h = 0; h < 71; ++h) in[h] = cd(n(rng), n(rng));
    run.Step(in, out);
    // The first 100 slots are left out so that the delays, the filters and the energy smoothing
    // have settled.
    if (t < 100) continue;
    for (int h = 0; h < 71; ++h) {
      const int b = mps212_param_band_of_hybrid(28, h);
      ein[b] += std::norm(in[h]);
      ed[b] += std::norm(out[h]);
    }
  }
  // The all-pass keeps the energy and ducking acts only on short-term imbalance, so over the long
  // run the two energies must agree within 1 dB, a factor of about 1.26.
  for (int b = 0; b < 28; ++b) EXPECT_LT(std::abs(10.0 * std::log10(ed[b] / ein[b])), 1.0) << "band " << b;
}

TEST(UpmixDecorrelatorTest, NonFiniteInputStartsOverAndKeepsTheConfiguration) {
  DecorrRun run(2);
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 1.0);
  cd in[71], out[71];
  for (int t = 0; t < 30; ++t) {
    for (int h = 0; h < 71; ++h) in[h] = cd(n(rng), n(rng));
    run.Step(in, out);
  }
  // A single NaN in one band must silence the whole slot and clear the state of all bands, not
  // just its own.
  in[33] = cd(std::nan(""), 0.0);
  run.Step(in, out);
  for (int h = 0; h < 71; ++h) ASSERT_EQ(out[h], cd());
  EXPECT_EQ(run.d->config, 2);
  EXPECT_EQ(run.d->order[1], 0);  // cleared
  // Afterwards it behaves like a fresh decorrelator.
  DecorrRun fresh(2);
  for (int t = 0; t < 40; ++t) {
    for (int h = 0; h < 71; ++h) in[h] = cd(n(rng), n(rng));
    cd o2[71];
    run.Step(in, out);
    fresh.Step(in, o2);
    // Exact equality is intended: both objects run the same code on the same input, so any state
    // left over from before the NaN would show.
    for (int h = 0; h < 71; ++h) ASSERT_EQ(out[h], o2[h]);
  }
  // Beyond single precision, and inputs whose filter state overflows it: silent slots, never a
  // non-finite output.
  for (double big : {1e300, 3e38}) {
    // Configuration 2 delays by 10 and 5 slots, so 16 slots are enough for the large values to
    // come out of the delays and enter the recursion.
    for (int t = 0; t < 16; ++t) {
      for (int h = 0; h < 71; ++h) in[h] = cd(big, -big);
      run.Step(in, out);
      for (int h = 0; h < 71; ++h) {
        ASSERT_TRUE(std::isfinite(out[h].real()) && std::isfinite(out[h].imag()));
        // This picks out 1e300, which does not fit a float. 3e38 still fits, so for that value
        // finite output is all that is asked.
        if (big > 1e39) {
          ASSERT_EQ(out[h], cd());
        }
      }
    }
  }
}

TEST(UpmixHybridTest, OrderOfTheSubbandsAndWarmUp) {
  PsHybridState a, b;
  upmix_hybrid_init(&a);
  ps_hybrid_init(&b, 1);
  std::mt19937 rng(9);
  for (int t = 0; t < 20; ++t) {
    const Row r = NoiseRow(rng);
    // The first entries start at 1 so that the zeros expected during warm-up must be written by
    // the call.
    double hr[10] = {1}, hi[10] = {1}, sr[12], si[12];
    const int va = upmix_hybrid_analysis(&a, r.re, r.im, hr, hi);
    const int vb = ps_hybrid_analysis(&b, r.re, r.im, sr, si);
    ASSERT_EQ(va, t >= 12 ? 1 : 0);
    ASSERT_EQ(va, vb);
    // The engine's ten sub-bands come from the twelve of the parametric stereo filter bank: the
    // eight of QMF band 0 are reordered and folded to six by adding 2 + 5 and 3 + 4, the two of
    // band 1 are swapped and the two of band 2 stay in order.
    const double er[10] = {sr[7], sr[0], sr[6], sr[1], sr[2] + sr[5], sr[3] + sr[4], sr[9], sr[8], sr[10], sr[11]};
    const double ei[10] = {si[7], si[0], si[6], si[1], si[2] + si[5], si[3] + si[4], si[9], si[8], si[10], si[11]};
    for (int k = 0; k < 10; ++k) {
      ASSERT_EQ(hr[k], va ? er[k] : 0.0);
      ASSERT_EQ(hi[k], va ? ei[k] : 0.0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Engine.

TEST(UpmixEngineTest, InitRefusesBadArgumentsWithoutTouchingTheEngine) {
  EXPECT_EQ(upmix_init(nullptr, 28, 32), DecResult::kArgument);
  auto e = std::make_unique<UpmixEngine>();
  // A recognisable byte pattern instead of zeros, so that the comparison below catches even a
  // refused call that writes zeros.
  std::memset(static_cast<void*>(e.get()), 0x5A, sizeof(UpmixEngine));
  auto copy = std::make_unique<UpmixEngine>();
  std::memcpy(static_cast<void*>(copy.get()), e.get(), sizeof(UpmixEngine));
  for (int bad : {8, 0, -1, 3, 29, 32}) {
    EXPECT_EQ(upmix_init(e.get(), bad, 32), DecResult::kArgument) << bad;
    EXPECT_EQ(std::memcmp(e.get(), copy.get(), sizeof(UpmixEngine)), 0) << bad;
  }
  for (int good : {4, 5, 7, 10, 14, 20, 28}) {
    ASSERT_EQ(upmix_init(e.get(), good, 0), DecResult::kOk);
    // A slot count of 0 selects the default frame length of 64.
    EXPECT_EQ(e->slots, 64);
    EXPECT_EQ(e->band_count, good);
    for (int h = 0; h < 71; ++h) EXPECT_EQ(e->param_band[h], mps212_param_band_of_hybrid(good, h));
  }
  ASSERT_EQ(upmix_init(e.get(), 28, 32), DecResult::kOk);
  EXPECT_EQ(e->slots, 32);
  EXPECT_EQ(e->matrix_kind, 0);
  EXPECT_EQ(e->decorr.config, 0);
}

// One set at the last slot, CLD 0 dB and ICC 1: both outputs are the downmix of six calls earlier
// times sqrt(0.5), from the 13th call on; the first 12 calls are silent.
TEST(UpmixEngineTest, SilentWarmUpThenDelayedDownmix) {
  auto e = NewEngine();
  e->matrix_kind = 1;
  e->params.set_count = 1;
  // Positions count from 0, so 31 is the last slot of a 32-slot frame.
  e->params.position[0] = 31;
  for (int b = 0; b < 32; ++b) e->params.icc[0][b] = 1.0;
  std::mt19937 rng(1);
  std::vector<Row> in;
  const double zero[32] = {};
  for (int call = 1; call <= 80; ++call) {
    in.push_back(NoiseRow(rng));
    // The zeros passed as ICC differ from the set's ICC of 1. If the engine took the call's arrays
    // instead of the set, decorrelated signal would be mixed in and the comparison would fail.
    const Out o = Step1(e.get(), in.back(), zero, zero);
    if (call <= 12) {
      ASSERT_EQ(o.valid, 0);
      for (int k = 0; k < 64; ++k) ASSERT_TRUE(o.l.re[k] == 0 && o.l.im[k] == 0 && o.r.re[k] == 0 && o.r.im[k] == 0);
      continue;
    }
    ASSERT_EQ(o.valid, 1);
    // The newest row is at size - 1, so size - 7 is six calls back. Call 13, the first with
    // output, returns the input of call 7.
    const Row& d = in[in.size() - 7];
    for (int k = 0; k < 64; ++k) {
      const double tol = 1e-9 * (1.0 + std::abs(d.re[k]) + std::abs(d.im[k]));
      ASSERT_NEAR(o.l.re[k], std::sqrt(0.5) * d.re[k], tol) << call << " " << k;
      ASSERT_NEAR(o.l.im[k], std::sqrt(0.5) * d.im[k], tol);
      ASSERT_NEAR(o.r.re[k], std::sqrt(0.5) * d.re[k], tol);
      ASSERT_NEAR(o.r.im[k], std::sqrt(0.5) * d.im[k], tol);
    }
  }
}

// CLD +150 dB, ICC 1: the left output is the input delayed by exactly six slots in every band,
// so the eight sub-bands of QMF band 0 and the two of bands 1 and 2 add back up to a pure delay.
TEST(UpmixEngineTest, FullLeftIsAPureSixSlotDelay) {
  auto e = NewEngine(10, 32);
  double cld[32], icc[32];
  // At 150 dB the left gain is sqrt(c / (1 + c)) with c = 10^15, which differs from 1 by about
  // 5e-16 and disappears in the tolerance.
  std::fill(cld, cld + 32, 150.0);
  std::fill(icc, icc + 32, 1.0);
  std::mt19937 rng(2);
  std::vector<Row> in;
  for (int call = 1; call <= 70; ++call) {
    in.push_back(NoiseRow(rng));
    const Out o = Step1(e.get(), in.back(), cld, icc);
    if (call < 13) continue;
    const Row& d = in[in.size() - 7];
    for (int k = 0; k < 64; ++k) {
      ASSERT_NEAR(o.l.re[k], d.re[k], 1e-9 * std::abs(d.re[k]) + 1e-12) << call << " " << k;
      ASSERT_NEAR(o.l.im[k], d.im[k], 1e-9 * std::abs(d.im[k]) + 1e-12) << call << " " << k;
    }
  }
}

// The matrix a slot uses, read back from the outputs of a constant downmix (ICC 1: the
// decorrelated signal gets weight 0; H11 = sqrt(c / (1 + c)) = the left gain).
double LeftGain(double cld) {
  double h[4];
  mps212_upmix_matrix(cld, 1.0, h);
  return h[0];
}

// Parameter sets written before a frame. `count` goes to the engine as it stands and may be zero,
// negative or larger than the three sets held here, because those cases are under test.
struct FrameSpec {
  int count;
  int pos[3];
  double cld[3];
};

// Runs frames of 32 slots with a constant downmix and returns the left gain of QMF band 20 per slot.
std::vector<double> GainsPerSlot(const std::vector<FrameSpec>& frames, double call_cld = 0.0) {
  auto e = NewEngine(28, 32);
  e->matrix_kind = 1;
  Row in;
  for (int k = 0; k < 64; ++k) {
    // The input is the same in all slots, so the six-slot delay does not matter and dividing
    // output by current input gives the gain directly. Both parts are non-zero in all bands.
    in.re[k] = 1.0 + 0.01 * k;
    in.im[k] = -0.5;
  }
  double cld[32], icc[32];
  std::fill(cld, cld + 32, call_cld);
  std::fill(icc, icc + 32, 1.0);
  // All eight sets get ICC 1 once, because the frames below rewrite only the position and CLD of
  // the first three.
  for (int s = 0; s < 8; ++s) std::fill(e->params.icc[s], e->params.icc[s] + 32, 1.0);
  std::vector<double> g;
  for (const FrameSpec& f : frames) {
    e->params.set_count = f.count;
    for (int s = 0; s < 3; ++s) {
      e->params.position[s] = f.pos[s];
      std::fill(e->params.cld[s], e->params.cld[s] + 32, f.cld[s]);
    }
    for (int t = 0; t < 32; ++t) {
      const Out o = Step1(e.get(), in, cld, icc);
      // Band 20 lies above the three bands that the hybrid filter splits. In the first frame the
      // first 12 values are 0 from the warm-up.
      g.push_back(o.l.re[20] / in.re[20]);
    }
  }
  return g;
}

TEST(UpmixEngineTest, MatrixInterpolationBetweenSets) {
  // The gains are about 0.448, 0.942 and 0.995, far enough apart for a wrong set or a ramp off by
  // one slot to exceed the tolerance.
  const double A = LeftGain(-6.0), B = LeftGain(9.0), C = LeftGain(20.0);
  // Frame 0 (warm-up and first frame: set 0 without interpolation), then one set at 31.
  std::vector<double> g = GainsPerSlot({{1, {31}, {-6.0}}, {1, {31}, {9.0}}});
  for (int t = 12; t < 32; ++t) EXPECT_NEAR(g[t], A, 1e-12) << t;
  // The ramp starts from the last matrix of the previous frame and reaches the new one exactly at
  // the set's slot: slot 15 is halfway (16 / 32) and slot 31 is B.
  for (int t = 0; t < 32; ++t) EXPECT_NEAR(g[32 + t], A + (t + 1) / 32.0 * (B - A), 1e-12) << t;

  // Two sets at 9 and 20.
  g = GainsPerSlot({{1, {31}, {-6.0}}, {2, {9, 20}, {9.0, 20.0}}});
  for (int t = 0; t < 32; ++t) {
    // The first ramp takes 10 steps up to slot 9 and the second 11 steps up to slot 20. After the
    // last set its matrix is held to the end of the frame.
    const double want = t <= 9 ? A + (t + 1) / 10.0 * (B - A) : t <= 20 ? B + (t - 9) / 11.0 * (C - B) : C;
    EXPECT_NEAR(g[32 + t], want, 1e-12) << t;
  }

  // Positions 40 and 3 become 31 and 32: the second set lies past the frame, is never reached,
  // and still starts the next frame.
  g = GainsPerSlot({{1, {31}, {-6.0}}, {2, {40, 3}, {9.0, 20.0}}, {1, {15}, {-6.0}}});
  for (int t = 0; t < 32; ++t) EXPECT_NEAR(g[32 + t], A + (t + 1) / 32.0 * (B - A), 1e-12) << t;
  // The ramp begins at C, the set that was never reached, and not at B, which the last slot used.
  // With the set at position 15 it takes 16 steps.
  EXPECT_NEAR(g[64], C + 1.0 / 16.0 * (A - C), 1e-12);
  EXPECT_NEAR(g[64 + 20], A, 1e-12);

  // Set count 0 (and a negative one): the call's arrays as one set at the last slot; a count
  // above 8 acts as 8.
  g = GainsPerSlot({{0, {}, {}}, {-3, {}, {}}}, 9.0);
  for (int t = 12; t < 64; ++t) EXPECT_NEAR(g[t], B, 1e-12) << t;
  // Sets 3 to 7 have no position or CLD written here. A position not above its predecessor moves
  // to one past it, so after 6 they land on 7 to 11, with CLD 0.
  g = GainsPerSlot({{1, {31}, {-6.0}}, {12, {2, 4, 6}, {9.0, 20.0, -6.0}}});
  EXPECT_NEAR(g[32 + 2], B, 1e-12);
  EXPECT_NEAR(g[32 + 3], B + 0.5 * (C - B), 1e-12);
  EXPECT_NEAR(g[32 + 20], LeftGain(0.0), 1e-12);  // sets 3..7 (positions 7..11); none beyond
}

TEST(UpmixEngineTest, PhasePath) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-10.0, 10.0), c(0.0, 1.0);
  double cld[32], icc[32], zero[32] = {};
  for (int b = 0; b < 32; ++b) {
    cld[b] = u(rng);
    icc[b] = c(rng);
  }
  // The phase switch with every IPD 0 changes nothing.
  for (int kind : {0, 1}) {
    auto a = NewEngine(), b = NewEngine();
    a->matrix_kind = b->matrix_kind = kind;
    b->phase_switch = 1;
    b->phase_smoothing = 1;
    for (int t = 0; t < 70; ++t) {
      const Row in = NoiseRow(rng);
      const Out oa = Step1(a.get(), in, cld, icc), ob = Step1(b.get(), in, cld, icc);
      ASSERT_EQ(oa.valid, ob.valid);
      for (int k = 0; k < 64; ++k) {
        // Bit-exact equality on purpose: a rotation by zero must not even change the rounding.
        ASSERT_TRUE(oa.l.re[k] == ob.l.re[k] && oa.l.im[k] == ob.l.im[k] && oa.r.re[k] == ob.r.re[k] &&
                    oa.r.im[k] == ob.r.im[k])
            << t << " " << k;
      }
    }
  }
  // CLD 0, ICC 1, IPD phi: left and right differ by phi in phase (equal magnitudes).
  auto e = NewEngine(28, 32);
  e->matrix_kind = 1;
  e->phase_switch = 1;
  double ones[32];
  std::fill(ones, ones + 32, 1.0);
  // The angle grows with the parameter band, up to 2.7 radians for band 27, so a phase taken from
  // the wrong band would show.
  for (int b = 0; b < 32; ++b) e->phase_ipd[b] = 0.1 * b;
  for (int t = 0; t < 40; ++t) {
    const Row in = NoiseRow(rng);
    const Out o = Step1(e.get(), in, zero, ones);
    if (t < 12) continue;
    // QMF bands 0 to 2 are spread over ten hybrid sub-bands that may belong to different parameter
    // bands, so no single angle applies to them. From band 3 on, QMF band k is hybrid band k + 7.
    for (int k = 3; k < 64; ++k) {
      const int b = e->param_band[k + 7];
      const cd l(o.l.re[k], o.l.im[k]), r(o.r.re[k], o.r.im[k]);
      ASSERT_NEAR(std::abs(l), std::abs(r), 1e-9 * std::abs(l));
      // Turning the ratio back by the expected angle before taking the argument keeps the result
      // near 0, away from the jump at pi.
      ASSERT_NEAR(std::arg(l / r * std::polar(1.0, -0.1 * b)), 0.0, 1e-9) << t << " " << k;
    }
  }
}

// A residual over all bands: downmix (l + r)/sqrt(2) and residual (l - r)/sqrt(2) come out as l
// and r, six slots late.
TEST(UpmixEngineTest, ResidualRestoresBothChannels) {
  // The engine keeps matrix kind 0 from its initialisation, the kind that the SBR core's residual
  // entry also selects.
  auto e = NewEngine(20, 32);
  e->residual_bands = 20;
  double zero[32] = {}, ones[32];
  std::fill(ones, ones + 32, 1.0);
  std::mt19937 rng(6);
  std::vector<Row> ls, rs;
  for (int call = 1; call <= 60; ++call) {
    ls.push_back(NoiseRow(rng));
    rs.push_back(NoiseRow(rng));
    Row dm, res;
    // Sum and difference undo each other: l = 3 and r = 1 give a downmix of 2.83 and a residual of
    // 1.41, and (2.83 + 1.41) / sqrt(2) is 3 again. ICC 1 and CLD 0 go with this symmetric split.
    for (int k = 0; k < 64; ++k) {
      dm.re[k] = (ls.back().re[k] + rs.back().re[k]) / std::sqrt(2.0);
      dm.im[k] = (ls.back().im[k] + rs.back().im[k]) / std::sqrt(2.0);
      res.re[k] = (ls.back().re[k] - rs.back().re[k]) / std::sqrt(2.0);
      res.im[k] = (ls.back().im[k] - rs.back().im[k]) / std::sqrt(2.0);
    }
    const Out o = Step1(e.get(), dm, zero, ones, &res);
    if (call < 13) continue;
    const Row &l = ls[ls.size() - 7], &r = rs[rs.size() - 7];
    for (int k = 0; k < 64; ++k) {
      ASSERT_NEAR(o.l.re[k], l.re[k], 1e-9) << call << " " << k;
      ASSERT_NEAR(o.l.im[k], l.im[k], 1e-9);
      ASSERT_NEAR(o.r.re[k], r.re[k], 1e-9);
      ASSERT_NEAR(o.r.im[k], r.im[k], 1e-9);
    }
  }
}

}  // namespace

}  // namespace mps212_upmix_test
