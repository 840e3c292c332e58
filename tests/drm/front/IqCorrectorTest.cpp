#include "drm/front/IqCorrector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace drm {
namespace {

// Powers here are variances, taken about the mean, so DC does not count in them; corr is
// normalised to the range -1 to 1.
struct Moments {
  double meanI = 0, meanQ = 0, powI = 0, powQ = 0, corr = 0;
};

// Centered moments of the last `n` samples.
Moments Measure(const std::vector<double>& i, const std::vector<double>& q, std::size_t n) {
  Moments m;
  // Needs 0 < n <= i.size() and a q as long as i; the subtraction is unsigned.
  const std::size_t start = i.size() - n;
  for (std::size_t k = start; k < i.size(); ++k) {
    m.meanI += i[k];
    m.meanQ += q[k];
  }
  m.meanI /= n;
  m.meanQ /= n;
  double c = 0;
  for (std::size_t k = start; k < i.size(); ++k) {
    const double a = i[k] - m.meanI, b = q[k] - m.meanQ;
    m.powI += a * a;
    m.powQ += b * b;
    c += a * b;
  }
  // Taken from the raw sums, where the sample count cancels out, so it must come before the powers
  // are divided by n.
  m.corr = c / std::sqrt(m.powI * m.powQ);
  m.powI /= n;
  m.powQ /= n;
  return m;
}

// Complex noise-like baseband (sum of random tones) seen through an imbalanced mixer:
// Q gain `gainDb` below I, quadrature error `phaseDeg`, plus DC on both rails.
void ImbalancedSignal(std::size_t n, double gainDb, double phaseDeg, double dcI, double dcQ, std::vector<double>& i,
                      std::vector<double>& q) {
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 1000.0);
  const double eps = std::pow(10.0, -gainDb / 20.0);
  const double phi = phaseDeg * std::numbers::pi / 180.0;
  i.resize(n);
  q.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double re = g(rng), im = g(rng);
    i[k] = re + dcI;
    // Since cos² + sin² = 1, the phase error leaves Q's power at eps² times I's, and the
    // correlation becomes sin(phi). The two faults can thus be set and measured separately.
    q[k] = eps * (im * std::cos(phi) + re * std::sin(phi)) + dcQ;
  }
}

TEST(IqCorrectorTest, ModesOffPassSamplesUnchanged) {
  IqCorrector c;
  for (double v : {0.0, 1.5, -32768.0, 1e6}) {
    // Process overwrites its arguments, so the results are compared with v itself, and exactly:
    // with both modes off not even rounding may occur.
    double i = v, q = -v / 3;
    c.Process(i, q);
    EXPECT_EQ(i, v);
    EXPECT_EQ(q, -v / 3);
  }
}

// The mended correction Q' = (g·Q − sin(phi)·I)/cos(phi): with the mixer faults removed the
// rails carry equal power and no correlation, and the DC is gone, whichever mode decides.
TEST(IqCorrectorTest, RemovesDcAndImbalanceOfThreeDbAndTenDegrees) {
  for (std::int32_t mode : {kCorrectionOn, kCorrectionAutoInitial, kCorrectionAutoDynamic}) {
    SCOPED_TRACE(CorrectionModeName(mode));
    std::vector<double> i, q;
    ImbalancedSignal(300000, 3.0, 10.0, 400.0, -300.0, i, q);
    // Proves the faults are really present first: 3 dB shows as a power ratio near 3.0, and 10
    // degrees as a correlation near sin(10°) = 0.174.
    const Moments before = Measure(i, q, 100000);
    ASSERT_GT(std::fabs(10 * std::log10(before.powI / before.powQ)), 2.9);
    ASSERT_GT(std::fabs(before.corr), 0.15);

    IqCorrector c;
    c.SetDcMode(mode);
    c.SetImbalanceMode(mode);
    for (std::size_t k = 0; k < i.size(); ++k) c.Process(i[k], q[k]);
    EXPECT_TRUE(c.DcRemovalOn());
    EXPECT_TRUE(c.ImbalanceCorrectionOn());
    // Only the last third is measured, leaving out the stretch where the automatic modes still
    // analyse and the DC filter still settles.
    const Moments after = Measure(i, q, 100000);
    EXPECT_LT(std::fabs(after.meanI), 15.0);
    EXPECT_LT(std::fabs(after.meanQ), 15.0);
    EXPECT_NEAR(10 * std::log10(after.powI / after.powQ), 0.0, 0.2);
    EXPECT_LT(std::fabs(after.corr), 0.03);
  }
}

TEST(IqCorrectorTest, DcFilterDecaysConstantWithItsPole) {
  IqCorrector c;
  c.SetDcMode(kCorrectionOn);
  double i = 0, q = 0;
  for (int k = 0; k < 1000; ++k) {
    // Reloaded on each pass because Process has replaced both values with its output; otherwise
    // the input would not stay constant.
    i = 100.0;
    q = -50.0;
    c.Process(i, q);
  }
  // y[n] = 100 * R^n for a step of 100 into y = R·y' + x − x'.
  EXPECT_NEAR(i, 100.0 * std::pow(0.9999, 999), 1e-9);
  EXPECT_NEAR(q, -50.0 * std::pow(0.9999, 999), 1e-9);
}

TEST(IqCorrectorTest, AutomaticDcDecisionFollowsThreshold) {
  struct Case {
    double meanOverSd;
    bool on;
  };
  for (const Case tc : {Case{0.2, true}, Case{0.1, false}}) {
    SCOPED_TRACE(tc.meanOverSd);
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0.0, 1000.0);
    IqCorrector c;
    c.SetDcMode(kCorrectionAutoInitial);
    EXPECT_EQ(c.StatusText(), "DC:auto_initial IQ:off (analyzing 0%)");
    for (std::int64_t k = 0; k < IqCorrector::kAnalysisLength; ++k) {
      double i = g(rng) + 1000.0 * tc.meanOverSd, q = g(rng);
      c.Process(i, q);
      // k counts from zero, so 42000 samples have gone in by now.
      if (k == 41999) {
        EXPECT_EQ(c.StatusText(), "DC:auto_initial IQ:off (analyzing 42%)");
      }
    }
    EXPECT_TRUE(c.AnalysisDone());
    EXPECT_EQ(c.DcRemovalOn(), tc.on);
  }
}

TEST(IqCorrectorTest, InitialAnalysisFixesGainOfUncorrelatedRails) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1000.0);
  const double eps = std::pow(10.0, -3.0 / 20.0);
  IqCorrector c;
  c.SetImbalanceMode(kCorrectionAutoInitial);
  for (std::int64_t k = 0; k < IqCorrector::kAnalysisLength; ++k) {
    double i = g(rng), q = eps * g(rng);
    c.Process(i, q);
  }
  EXPECT_TRUE(c.ImbalanceCorrectionOn());
  EXPECT_TRUE(c.ImbalanceFixed());
  // Q was scaled by about 0.708, so the gain that restores it is about 1.413.
  EXPECT_NEAR(c.FixedGain(), 1.0 / eps, 0.02);
  EXPECT_EQ(c.StatusText(), "DC:off IQ:auto_initial [DC:off IQ:ON(fixed)]");
}

TEST(IqCorrectorTest, BalancedInputLeavesAutomaticCorrectionOff) {
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0.0, 1000.0);
  IqCorrector c;
  c.SetDcMode(kCorrectionAutoDynamic);
  c.SetImbalanceMode(kCorrectionAutoDynamic);
  // Runs two analysis lengths past the first decision, so the dynamic updates must also leave
  // balanced rails alone.
  for (std::int64_t k = 0; k < 3 * IqCorrector::kAnalysisLength; ++k) {
    double i = g(rng), q = g(rng);
    c.Process(i, q);
  }
  EXPECT_FALSE(c.DcRemovalOn());
  EXPECT_FALSE(c.ImbalanceCorrectionOn());
  EXPECT_EQ(c.StatusText(), "DC:auto_dynamic IQ:auto_dynamic [DC:off IQ:off]");
}

// After the first decision the dynamic statistics start from the averages of the analysis;
// were they to continue from its raw sums, the power ratio would be nonsense at once.
TEST(IqCorrectorTest, DynamicStatisticsContinueFromAnalysisAverages) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1000.0);
  const double eps = std::pow(10.0, -3.0 / 20.0);
  IqCorrector c;
  c.SetImbalanceMode(kCorrectionAutoDynamic);
  // Ten samples past the decision reach the dynamic statistics, yet are too few to settle near 3
  // dB by themselves.
  for (std::int64_t k = 0; k < IqCorrector::kAnalysisLength + 10; ++k) {
    double i = g(rng), q = eps * g(rng);
    c.Process(i, q);
  }
  EXPECT_NEAR(c.PowerRatioDb(), 3.0, 0.1);
  EXPECT_TRUE(c.ImbalanceCorrectionOn());
  // Unlike the initial mode, the dynamic one does not freeze its gain after deciding.
  EXPECT_FALSE(c.ImbalanceFixed());
}

TEST(IqCorrectorTest, UnknownModeIsNamedUnknown) {
  IqCorrector c;
  // A number outside the named modes is accepted, but turns on neither removal nor analysis.
  c.SetDcMode(7);
  EXPECT_EQ(c.StatusText(), "DC:unknown IQ:off [DC:off IQ:off]");
}

}  // namespace
}  // namespace drm
