// The DRM front end on a real off-air recording: Radio Kuwait, 15110 kHz, mode B.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "drm/rx/FrameTables.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/TimingJumpDetector.h"
#include "drm/rx/l1/FractionalResampler.h"
#include "drm/rx/l1/FrequencyAcquisition.h"
#include "drm/rx/l1/HilbertConverter.h"
#include "drm/rx/l1/OfdmDemodulator.h"
#include "drm/rx/l1/TimeSynchronizer.h"
#include "support/TestData.h"
#include "devices/iqfile/IqFile.h"

namespace drm::rx {
namespace {

using Cplx = std::complex<double>;
constexpr const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";

// The DRM30 chain of the engine up to symbol cutting: rotation by +6 kHz and Hilbert
// conversion, sample-clock correction (ratio 1 here: the recording was brought to 48 kHz from
// its true rate), coarse frequency acquisition, time synchronisation with mode detection.
class FrontEnd {
 public:
  explicit FrontEnd(int mode) { Configure(mode, true); }

  void Configure(int mode, bool restart) {
    const auto& p = robustnessModeParams(ModeFromCode(mode));
    tu_ = p.usefulSamples;
    ts_ = tu_ + tu_ * p.guardNumerator / p.guardDenominator;
    resampler_ = std::make_unique<FractionalResampler>(ts_);
    FrequencyAcquisitionConfig c;
    c.blockSize = ts_;
    c.fftSize = tu_;
    c.fftSizeEighth = tu_ / 8;
    c.coarseOnly = true;
    fa_.configure(c, false);
    sync_.setMode(ModeFromCode(mode));
    if (restart) {
      fa_.restart();
      sync_.startAcquisition();
    }
    mode_ = mode;
    ringA_.clear();
    ringC_.clear();
  }

  // Feeds 48 kHz complex IQ; collects the cuts.
  void Feed(std::span<const std::complex<float>> iq) {
    for (const auto& s : iq) {
      const double a = std::numbers::pi * rot_ / 4.0;
      rot_ = (rot_ + 1) % 8;
      const Cplx r = Cplx(s.real(), s.imag()) * 32768.0 * Cplx(std::cos(a), std::sin(a));
      ringA_.push_back(hilbert_.process(r.real(), r.imag()));
    }
    std::vector<double> resampled(resampler_->maxOutputSamples());
    std::vector<Cplx> mixed(FrequencyAcquisition::outputCapacity(ts_));
    std::size_t used = 0;
    while (ringA_.size() - used >= static_cast<std::size_t>(ts_)) {
      const int n = resampler_->process(std::span<const double>(ringA_).subspan(used, ts_), 1.0, resampled);
      used += ts_;
      ringB_.insert(ringB_.end(), resampled.begin(), resampled.begin() + n);
    }
    ringA_.erase(ringA_.begin(), ringA_.begin() + used);
    used = 0;
    while (ringB_.size() - used >= static_cast<std::size_t>(ts_)) {
      const int n = fa_.process(std::span<const double>(ringB_).subspan(used, ts_), coarse_, mixed);
      used += ts_;
      ringC_.insert(ringC_.end(), mixed.begin(), mixed.begin() + n);
      if (fa_.estimateReady()) coarse_ = fa_.estimate();
    }
    ringB_.erase(ringB_.begin(), ringB_.begin() + used);
    used = 0;
    std::vector<Cplx> symbol;
    while (true) {
      const std::size_t need = sync_.samplesNeeded();
      if (ringC_.size() - used < need) break;
      sync_.push(std::span<const Cplx>(ringC_).subspan(used, need));
      used += need;
      symbol.assign(static_cast<std::size_t>(sync_.usefulLength()), {});
      SymbolTiming t;
      if (!sync_.process(0, symbol, t)) break;
      cuts_.push_back(t);
      // The same stretch of the recording whenever the lock came: 200 symbols from cut 136.
      if (detected_ >= 0 && cuts_.size() > 136 && symbols_.size() < 200) symbols_.push_back(symbol);
      if (IsKnownMode(t.detectedMode)) {
        detected_ = ModeCode(t.detectedMode);
        detectedAtCut_ = static_cast<int>(cuts_.size());
        if (t.modeDiffers) {
          // The engine's mode change: new resampler and frequency mixer (the coarse estimate
          // stays), the synchroniser re-armed for the new mode; queued signal is dropped.
          ringC_.erase(ringC_.begin(), ringC_.begin() + used);
          used = 0;
          Configure(detected_, false);
          ringB_.clear();
          break;
        }
      }
    }
    ringC_.erase(ringC_.begin(), ringC_.begin() + used);
  }

  const std::vector<SymbolTiming>& cuts() const { return cuts_; }
  const std::vector<std::vector<Cplx>>& symbols() const { return symbols_; }
  int detected() const { return detected_; }
  int detectedAtCut() const { return detectedAtCut_; }
  double carrierHz() const { return coarse_ * 48000.0; }
  bool locked() const { return !fa_.acquiring(); }
  int symbolLength() const { return ts_; }

 private:
  HilbertConverter hilbert_;
  std::unique_ptr<FractionalResampler> resampler_;
  FrequencyAcquisition fa_;
  TimeSynchronizer sync_;
  std::vector<double> ringA_, ringB_;
  std::vector<Cplx> ringC_;
  std::vector<SymbolTiming> cuts_;
  std::vector<std::vector<Cplx>> symbols_;
  double coarse_ = 0.0;
  int rot_ = 0, tu_ = 0, ts_ = 0, mode_ = 0, detected_ = -1, detectedAtCut_ = -1;
};

class KuwaitRecordingTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!mivo::test::HaveTestData(kRecording)) return;
    const auto rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
    // The first 25 s are plenty for the front end.
    const std::size_t take = std::min<std::size_t>(rec.samples.size(), static_cast<std::size_t>(25 * rec.sampleRate));
    iq48k_ = new std::vector<std::complex<float>>(mivo::iq::ResampleIq(
        std::span<const std::complex<float>>(rec.samples).first(take), rec.sampleRate, 48000.0));
  }
  static void TearDownTestSuite() {
    delete iq48k_;
    iq48k_ = nullptr;
  }
  void SetUp() override {
    if (!iq48k_) GTEST_SKIP() << "recording not present: " << kRecording;
  }
  static std::vector<std::complex<float>>* iq48k_;
};
std::vector<std::complex<float>>* KuwaitRecordingTest::iq48k_ = nullptr;

TEST_F(KuwaitRecordingTest, FoundAsModeBWithStableTimingAndPlausibleOffset) {
  FrontEnd fe(0);  // acquisition starts with mode A, as the controller does
  const auto& iq = *iq48k_;
  for (std::size_t pos = 0; pos < iq.size(); pos += 4096)
    fe.Feed(std::span<const std::complex<float>>(iq).subspan(pos, std::min<std::size_t>(4096, iq.size() - pos)));
  ASSERT_TRUE(fe.locked());
  const double offset = fe.carrierHz() - 6000.0;
  // The signal sits near 0 Hz in the recording's IQ band.
  EXPECT_LT(std::fabs(offset), 500.0) << offset;
  EXPECT_EQ(fe.detected(), 1);
  EXPECT_LE(fe.detectedAtCut(), 150);
  const auto& cuts = fe.cuts();
  ASSERT_GT(cuts.size(), 700u);
  // After settling, every step advances by one symbol give or take a sample, and the cut
  // position within the symbol stays put.
  const int ts = fe.symbolLength();
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  const std::int64_t ref = cuts[200].cutStart;
  for (std::size_t i = 200; i < cuts.size(); ++i) {
    EXPECT_LE(std::abs(cuts[i].shift), 1) << i;
    const std::int64_t k = static_cast<std::int64_t>(i - 200);
    const std::int64_t drift = cuts[i].cutStart - (ref + k * ts);
    lo = std::min(lo, drift);
    hi = std::max(hi, drift);
  }
  EXPECT_LE(hi - lo, 24) << lo << " " << hi;
  // Demodulated with the mode B window, the three frequency pilots (carriers 16, 48 and 64)
  // keep their phase from symbol to symbol while data carriers do not: the carrier grid and
  // the symbol timing are right.
  const auto layout = getSuperframeLayout(RobustnessMode::B, 3, 48000);
  ASSERT_TRUE(layout);
  OfdmDemodulator demod;
  demod.configure(layout->fftSize, layout->firstBin, layout->lastBin);
  const int nc = demod.carrierCount();
  std::vector<Cplx> prev(nc), cur(nc), coh(nc);
  std::vector<double> energy(nc);
  const auto& symbols = fe.symbols();
  ASSERT_EQ(symbols.size(), 200u);
  for (std::size_t s = 0; s < symbols.size(); ++s) {
    ASSERT_TRUE(demod.demodulate(symbols[s], cur));
    if (s > 0)
      for (int k = 0; k < nc; ++k) {
        coh[k] += cur[k] * std::conj(prev[k]);
        energy[k] += std::abs(cur[k]) * std::abs(prev[k]);
      }
    prev = cur;
  }
  std::vector<double> ratio(nc);
  for (int k = 0; k < nc; ++k) ratio[k] = std::abs(coh[k]) / energy[k];
  for (int pilot : {16, 48, 64}) EXPECT_GT(ratio[pilot - layout->kMin], 0.9) << pilot;
  std::vector<double> sorted = ratio;
  std::nth_element(sorted.begin(), sorted.begin() + nc / 2, sorted.end());
  EXPECT_LT(sorted[nc / 2], 0.3);
  RecordProperty("offset_hz", std::to_string(offset));
  std::printf("[          ] carrier offset %.1f Hz, mode decided at cut %d, cut spread %lld samples\n",
              offset, fe.detectedAtCut(), static_cast<long long>(hi - lo));
}

TEST_F(KuwaitRecordingTest, TimingJumpDetectorStaysQuiet) {
  TimingJumpDetector d;
  d.configure(1024, 256);  // mode B at 48 kHz
  int jumps = 0;
  for (const auto& s : *iq48k_) jumps += d.push(s.real() * 32768.0, s.imag() * 32768.0);
  EXPECT_EQ(jumps, 0);
  // A block of 300 samples lost mid-stream is reported once. The size comes from the profiles
  // around the jump; when the candidate is taken against the profile that straddles the jump
  // (mode B's guard correlation is wider than the jump), it is only near the true 300.
  TimingJumpDetector e;
  e.configure(1024, 256);
  const std::size_t cut = iq48k_->size() / 2;
  int reported = 0, size = 0;
  for (std::size_t i = 0; i < iq48k_->size(); ++i) {
    if (i >= cut && i < cut + 300) continue;
    const auto& s = (*iq48k_)[i];
    if (e.push(s.real() * 32768.0, s.imag() * 32768.0)) {
      ++reported;
      size = e.confirmedJump();
    }
  }
  EXPECT_EQ(reported, 1);
  EXPECT_NEAR(std::abs(size), 300, 64);
}

}  // namespace
}  // namespace drm::rx
