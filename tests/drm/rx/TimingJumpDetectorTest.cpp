// Timing-jump detector on mode A signals with samples lost or inserted.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "drm/rx/TimingJumpDetector.h"
#include "tests/drm/rx/SyntheticDrm.h"

namespace drm::rx {
namespace {

using test::Cplx;

struct Report {
  std::int64_t sample;  // 1-based count of the sample whose push returned true
  int size;
};

// Mode A (U 1152, G 128) with `shift` samples dropped (positive) or zeros inserted (negative)
// at `at`, and optionally undone `revertAfter` samples later.
std::vector<Report> RunShifted(int shift, std::size_t at, std::size_t revertAfter = 0) {
  static const std::vector<Cplx> clean = [] {
    test::SyntheticDrmSpec spec;
    spec.mode = 0;
    spec.symbols = 150;
    spec.snrDb = 15.0;
    spec.echoDelay = 20;
    spec.echoGain = 0.4;
    return test::SyntheticDrm(spec);
  }();
  std::vector<Cplx> sig;
  auto apply = [&](std::size_t from, std::size_t to, int s) {
    if (s > 0) from += static_cast<std::size_t>(s);  // drop s samples
    if (s < 0) sig.insert(sig.end(), static_cast<std::size_t>(-s), Cplx{});
    if (from < to) sig.insert(sig.end(), clean.begin() + from, clean.begin() + to);
  };
  if (shift == 0) {
    sig = clean;
  } else if (revertAfter == 0) {
    sig.assign(clean.begin(), clean.begin() + at);
    apply(at, clean.size(), shift);
  } else {
    sig.assign(clean.begin(), clean.begin() + at);
    apply(at, at + revertAfter, shift);
    // Undo: insert what was dropped, or drop what was inserted.
    apply(at + revertAfter, clean.size(), -shift);
  }
  TimingJumpDetector d;
  d.configure(1152, 128);
  std::vector<Report> reports;
  for (std::size_t i = 0; i < sig.size(); ++i)
    if (d.push(sig[i].real(), sig[i].imag()))
      reports.push_back({static_cast<std::int64_t>(i + 1), d.confirmedJump()});
  return reports;
}

TEST(TimingJumpDetectorTest, OffUntilConfigured) {
  TimingJumpDetector d;
  EXPECT_FALSE(d.push(1.0, 0.0));
  d.configure(0, 128);
  EXPECT_FALSE(d.active());
  d.configure(1152, 0);
  EXPECT_FALSE(d.active());
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(d.push(i % 7, i % 3));
  EXPECT_EQ(d.samplesPushed(), 0);
  d.configure(1152, 128);
  EXPECT_TRUE(d.active());
  EXPECT_EQ(d.symbolLength(), 1280);
}

// A lasting shift of 200 samples either way is reported once, with its size, one evaluation
// (5 symbols, 6400 samples) after the evaluation that first saw it; a steady signal and a
// lasting shift of 50 samples (under half the guard) are never reported.
TEST(TimingJumpDetectorTest, ReportsALastingLargeShiftOnce) {
  EXPECT_TRUE(RunShifted(0, 0).empty());
  EXPECT_TRUE(RunShifted(50, 100000).empty());
  for (int shift : {200, -200, 333}) {
    SCOPED_TRACE(shift);
    const auto r = RunShifted(shift, 100000);
    ASSERT_EQ(r.size(), 1u);
    // The profiles of a noisy, echoed signal are broad: the size comes within the detector's
    // own confirmation tolerance (24 samples) of the true shift.
    EXPECT_NEAR(std::abs(r[0].size), std::abs(shift), 24);
    // Evaluations end at samples 1280 + 6400 m - 1; the one containing the jump is followed by
    // the candidate's and then the confirming one.
    EXPECT_EQ((r[0].sample - 1280 + 1) % 6400, 0);
    EXPECT_GT(r[0].sample, 100000 + 6400);
    EXPECT_LE(r[0].sample, 100000 + 3 * 6400);
  }
  // The sign tells the direction: dropped samples make the timing earlier.
  EXPECT_LT(RunShifted(200, 100000)[0].size, 0);
  EXPECT_GT(RunShifted(-200, 100000)[0].size, 0);
}

TEST(TimingJumpDetectorTest, IgnoresAShiftThatReverts) {
  // Undone after one evaluation period: seen as a candidate, never confirmed, and the return
  // to the old timing is not taken for a jump either. Short shifts inside one period likewise.
  EXPECT_TRUE(RunShifted(200, 100000, 6400).empty());
  EXPECT_TRUE(RunShifted(-300, 100000, 6400).empty());
  EXPECT_TRUE(RunShifted(250, 90000, 9000).empty());
  EXPECT_TRUE(RunShifted(200, 100000, 3000).empty());
}

// Noise at the signal's level for longer than the detector's history (40000 samples, six
// evaluations): put in, the signal comes back 40000 samples late, 320 samples into its symbol
// (40000 mod 1280), which is reported once soon after; in place of the signal, it comes back at
// the timing it had, which is no jump.
TEST(TimingJumpDetectorTest, ComparesTheSignalAfterAStretchOfNoiseWithItsTimingBefore) {
  test::SyntheticDrmSpec spec;
  spec.mode = 0;
  spec.symbols = 150;
  spec.snrDb = 15.0;
  const std::vector<Cplx> clean = test::SyntheticDrm(spec);
  double power = 0.0;
  for (const Cplx& x : clean) power += std::norm(x);
  const double rms = std::sqrt(power / static_cast<double>(clean.size()) / 2.0);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, rms);
  constexpr std::size_t kAt = 60000, kLength = 40000;
  for (bool inserted : {true, false}) {
    SCOPED_TRACE(inserted ? "inserted" : "replacing");
    std::vector<Cplx> sig(clean.begin(), clean.begin() + kAt);
    for (std::size_t i = 0; i < kLength; ++i) sig.emplace_back(g(rng), g(rng));
    sig.insert(sig.end(), clean.begin() + static_cast<std::ptrdiff_t>(inserted ? kAt : kAt + kLength), clean.end());
    TimingJumpDetector d;
    d.configure(1152, 128);
    std::vector<Report> reports;
    for (std::size_t i = 0; i < sig.size(); ++i)
      if (d.push(sig[i].real(), sig[i].imag())) reports.push_back({static_cast<std::int64_t>(i + 1), d.confirmedJump()});
    if (!inserted) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NEAR(reports[0].size, 320, 24);
    EXPECT_GT(reports[0].sample, static_cast<std::int64_t>(kAt + kLength));
    EXPECT_LE(reports[0].sample, static_cast<std::int64_t>(kAt + kLength + 3 * 6400));
  }
}

// A 10 ms burst (480 samples at 20 times the signal's level) put in a mode B signal: the signal
// comes back 480 samples late, which is reported once within three evaluations, wherever the
// burst falls against the evaluations (6400 samples apart). The guard correlation carries the
// burst a useful length on, so it spoils the profiles on both sides of the jump: the
// candidate's (its lag moved, its likeness to the next one lost) and the old timing's last one;
// the next profile shows the jump alone, against the profile before.
TEST(TimingJumpDetectorTest, ReportsAJumpABurstCameWith) {
  test::SyntheticDrmSpec spec;
  spec.mode = 1;
  spec.symbols = 150;
  spec.snrDb = 30.0;
  spec.echoDelay = 20;
  spec.echoGain = 0.4;
  const std::vector<Cplx> clean = test::SyntheticDrm(spec);
  double power = 0.0;
  for (const Cplx& x : clean) power += std::norm(x);
  const double rms = std::sqrt(power / static_cast<double>(clean.size()) / 2.0);
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0.0, 20.0 * rms);
  constexpr std::size_t kBound = 1280 + 15 * 6400, kLength = 480;
  for (const std::size_t at : {kBound - 1120, kBound - 160, kBound + 3000, kBound + 5120}) {
    SCOPED_TRACE(static_cast<long long>(at) - static_cast<long long>(kBound));
    std::vector<Cplx> sig(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 0; i < kLength; ++i) sig.emplace_back(g(rng), g(rng));
    sig.insert(sig.end(), clean.begin() + static_cast<std::ptrdiff_t>(at), clean.end());
    TimingJumpDetector d;
    d.configure(1024, 256);
    std::vector<Report> reports;
    for (std::size_t i = 0; i < sig.size(); ++i)
      if (d.push(sig[i].real(), sig[i].imag())) reports.push_back({static_cast<std::int64_t>(i + 1), d.confirmedJump()});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NEAR(reports[0].size, 480, 24);
    EXPECT_LE(reports[0].sample, static_cast<std::int64_t>(at + kLength + 3 * 6400));
  }
}

TEST(TimingJumpDetectorTest, ResetStartsOver) {
  test::SyntheticDrmSpec spec;
  spec.mode = 0;
  spec.symbols = 60;
  const auto sig = test::SyntheticDrm(spec);
  TimingJumpDetector used, fresh;
  used.configure(1152, 128);
  fresh.configure(1152, 128);
  for (int i = 0; i < 20000; ++i) used.push(sig[i].real(), sig[i].imag());
  used.reset();
  EXPECT_EQ(used.samplesPushed(), 0);
  for (const Cplx& x : sig) EXPECT_EQ(used.push(x.real(), x.imag()), fresh.push(x.real(), x.imag()));
}

}  // namespace
}  // namespace drm::rx
