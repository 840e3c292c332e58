#include "drm/front/Layer1IQToMDI.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "drm/front/IqCorrector.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/mdi/MdiFrame.h"
#include "drm/mdi/RsiRecorder.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/rx/TimingJumpDetector.h"
#include "drm/service/DRMParameters.h"
#include "support/DiagnosticsOnStderr.h"
#include "testkit/TempDir.h"
#include "tests/drm/rx/SyntheticDrm.h"
#include "testkit/TempDir.h"

namespace drm {
namespace {

using namespace std::chrono_literals;

// What a scripted engine saw, in order: "push N", "restart", "hint H", "flush", "slip 0/1".
struct EngineLog {
  std::vector<std::string> events;
  std::vector<rx::Layer1Config> builds;
  std::int64_t free = 262144;
  std::int64_t pushed = 0;
  std::vector<double> firstSamples;  // I of every pushed sample
  std::vector<rx::Layer1Output> script;  // handed out one per process()
  std::uint8_t state = 0;
  rx::Layer1Status status;  // counters the next process() reports (state from `state`)
  std::vector<std::pair<std::int64_t, std::int32_t>> jumps;  // reportTimingJump calls
  bool searchOnJump = false;  // what reportTimingJump answers
  std::vector<std::pair<rx::IqRateConverter*, rx::IqRateConverter*>> converters;  // per build
  Layer1ReceiverHost* host = nullptr;
  rx::ChannelStatistics stats;
  bool haveStats = false;
  std::vector<std::int32_t> merCarriers;  // carrierMerDb: index i, value 10 + i
  double doppler = -1.0;                  // dopplerHz, invalid when negative
};

class ScriptedEngine : public Layer1Engine {
 public:
  explicit ScriptedEngine(EngineLog& log) : log_(log) {}
  void start(std::int64_t) override { log_.events.push_back("start"); }
  void process(std::int64_t, rx::Layer1Output& out) override {
    out = rx::Layer1Output{};
    if (!log_.script.empty()) {
      out = log_.script.front();
      log_.script.erase(log_.script.begin());
    }
    status_ = log_.status;
    status_.state = log_.state;
  }
  const rx::Layer1Status& status() const override { return status_; }
  std::size_t pushIq(const double* iq, std::size_t pairs) override {
    const std::size_t n = std::min<std::size_t>(pairs, static_cast<std::size_t>(std::max<std::int64_t>(log_.free, 0)));
    log_.events.push_back("push " + std::to_string(n));
    for (std::size_t k = 0; k < n; ++k) log_.firstSamples.push_back(iq[2 * k]);
    log_.pushed += static_cast<std::int64_t>(n);
    return n;
  }
  bool isReady() const override { return false; }
  std::int64_t bufferedSamples() const override { return 0; }
  std::int64_t freeInputSpace() const override { return log_.free; }
  std::int64_t unconsumedSamples() const override { return log_.pushed; }
  std::int64_t flushInput(std::int64_t) override {
    log_.events.push_back("flush");
    return 0;
  }
  void requestRestart(std::int64_t) override { log_.events.push_back("restart"); }
  void restartWithOccupancyHint(std::int64_t, std::int32_t h) override {
    log_.events.push_back("hint " + std::to_string(h));
  }
  void setSlipDetection(bool on) override { log_.events.push_back(on ? "slip 1" : "slip 0"); }
  bool reportTimingJump(std::int64_t position, std::int32_t shift) override {
    log_.jumps.emplace_back(position, shift);
    return log_.searchOnJump;
  }
  const rx::ChannelStatistics* channelStatistics() const override { return log_.haveStats ? &log_.stats : nullptr; }
  int carrierMerDb(std::int32_t* carriers, double* values, int capacity) const override {
    int n = 0;
    for (; n < capacity && n < static_cast<int>(log_.merCarriers.size()); ++n) {
      carriers[n] = log_.merCarriers[static_cast<std::size_t>(n)];
      values[n] = 10.0 + n;
    }
    return n;
  }
  int channelResponse(double* power, double* phase, int capacity) const override {
    const int n = std::min(capacity, 3);
    for (int i = 0; i < n; ++i) {
      power[i] = -i;
      phase[i] = 0.5 * i;
    }
    return n;
  }
  bool dopplerHz(double& hz) const override {
    hz = log_.doppler;
    return log_.doppler >= 0.0;
  }

 private:
  EngineLog& log_;
  rx::Layer1Status status_;
};

class FrontLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { params_.SetClock(clock_); }

  std::unique_ptr<Layer1IQToMDI> Make(std::int32_t rate, rx::RobustnessMode forced = rx::RobustnessMode::None,
                                      const mivo::DiagnosticSwitches& switches = {}) {
    auto l = std::make_unique<Layer1IQToMDI>(rate, &stream_, &params_, clock_, FrontLayerDiagnostics{switches, nullptr, nullptr, {}});
    l->SetForcedMode(forced);
    l->SetEngineFactory([this](const rx::Layer1Config& c, Layer1ReceiverHost* host, rx::IqRateConverter* dec,
                               rx::IqRateConverter* modeE) {
      log_.builds.push_back(c);
      log_.converters.emplace_back(dec, modeE);
      log_.host = host;
      return std::make_unique<ScriptedEngine>(log_);
    });
    return l;
  }

  std::vector<std::string> EventsAfterStart() const {
    std::vector<std::string> v;
    for (const auto& e : log_.events)
      if (e != "start") v.push_back(e);
    return v;
  }

  mivo::FakeClock clock_;
  DRMParameters params_;
  ThreadSafeStream stream_;
  EngineLog log_;
};

TEST_F(FrontLayerTest, NothingWorksBeforeInitialize) {
  auto l = Make(48000);
  EXPECT_EQ(l->Process(), LayerStatus::kNotInitialized);
  EXPECT_EQ(l->LastError(), "Layer not initialized");
  const double iq[4] = {1, 2, 3, 4};
  EXPECT_EQ(l->WriteIq(iq, 4), 0);
  EXPECT_FALSE(l->HasPendingInput());
}

TEST_F(FrontLayerTest, ForcedModeENeedsAFasterInput) {
  auto slow = Make(48000, rx::RobustnessMode::E);
  EXPECT_EQ(slow->Initialize(), LayerStatus::kInitFailed);
  EXPECT_EQ(slow->LastError(), "Mode E needs an input sample rate above 48 kHz");
  auto fast = Make(192000, rx::RobustnessMode::E);
  EXPECT_EQ(fast->Initialize(), LayerStatus::kOk);
  EXPECT_EQ(fast->EngineConfig().forcedMode, rx::RobustnessMode::E);
  EXPECT_EQ(params_.GetSampleRate(), 48000);
}

TEST_F(FrontLayerTest, StagingCountsWholeSamples) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  const double v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(l->WriteIq(v, 7), 6);
  EXPECT_EQ(l->GetCounters().staged, 3);
  EXPECT_EQ(l->WriteIq(v, 1), 0);
  EXPECT_EQ(l->WriteIq(nullptr, 8), 0);
  EXPECT_TRUE(l->HasPendingInput());
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(EventsAfterStart(), std::vector<std::string>{"push 3"});
  EXPECT_EQ(log_.firstSamples, (std::vector<double>{1, 3, 5}));
  EXPECT_FALSE(l->HasPendingInput());
}

// A write larger than the engine's room (a tenth of a second at 3.2 MS/s is more than the engine
// holds) is staged whole and handed on, in order, as the engine takes it; only what overflows the
// staging itself is dropped, and counted.
TEST_F(FrontLayerTest, WritesLargerThanTheEngineTakesAreHandedOnInPieces) {
  log_.free = 100;
  auto l = Make(3200000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  std::vector<double> v(2 * 250);
  for (std::size_t k = 0; k < 250; ++k) v[2 * k] = static_cast<double>(k);
  EXPECT_EQ(l->WriteIq(v.data(), 500), 500);
  for (int s = 0; s < 10 && l->HasPendingInput(); ++s) ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_FALSE(l->HasPendingInput());
  EXPECT_EQ(EventsAfterStart(), (std::vector<std::string>{"push 100", "push 100", "push 50"}));
  ASSERT_EQ(log_.firstSamples.size(), 250u);
  for (std::size_t k = 0; k < 250; ++k) ASSERT_EQ(log_.firstSamples[k], static_cast<double>(k));
  EXPECT_EQ(l->GetDroppedSampleCount(), 0);

  // The staging keeps a quarter second at this rate; past it, writes are cut and counted.
  const std::int32_t room = l->GetFreeInputSpace();
  EXPECT_EQ(room, 800000);
  std::vector<double> big(2 * static_cast<std::size_t>(room) + 20, 1.0);
  EXPECT_EQ(l->WriteIq(big.data(), static_cast<std::int32_t>(big.size())), 2 * room);
  EXPECT_EQ(l->GetCounters().partialWrites, 1);
  EXPECT_EQ(l->WriteIq(big.data(), 200), 0);
  EXPECT_EQ(l->GetCounters().fullDrops, 1);
  EXPECT_EQ(l->GetFreeInputSpace(), 0);
  EXPECT_EQ(l->GetDroppedSampleCount(), 10 + 100);
}

TEST_F(FrontLayerTest, SyncStateSaysWhetherDecodingIsPossible) {
  auto l = Make(48000);
  EXPECT_EQ(l->GetSyncState(), 4);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  const double v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  l->WriteIq(v, 8);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_LT(l->GetSyncState(), 4);
  EXPECT_EQ(l->GetDroppedSampleCount(), 0);
  l->Stop();
  EXPECT_EQ(l->GetSyncState(), 4);
}

// A gap of more than 1.5 s between two writes restarts acquisition exactly between the samples
// of the two writes.
TEST_F(FrontLayerTest, GapInInputRestartsBetweenTheWrites) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    log_ = EngineLog{};
    auto l = Make(48000);
    l->SetGapResyncEnabled(enabled);
    ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
    std::vector<double> v(20, 0.5);
    ASSERT_EQ(l->WriteIq(v.data(), 10), 10);
    clock_.Advance(2s);
    ASSERT_EQ(l->WriteIq(v.data(), 14), 14);
    ASSERT_EQ(l->Process(), LayerStatus::kOk);
    if (enabled)
      EXPECT_EQ(EventsAfterStart(), (std::vector<std::string>{"push 5", "restart", "push 7"}));
    else
      EXPECT_EQ(EventsAfterStart(), std::vector<std::string>{"push 12"});
    // 1.4 s is no gap.
    log_.events.clear();
    clock_.Advance(1400ms);
    ASSERT_EQ(l->WriteIq(v.data(), 4), 4);
    ASSERT_EQ(l->Process(), LayerStatus::kOk);
    EXPECT_EQ(log_.events, std::vector<std::string>{"push 2"});
  }
}

TEST_F(FrontLayerTest, MlcIterationCapFromTheSwitches) {
  struct Case {
    const char* value;
    int cap;
  };
  for (const Case c : {Case{nullptr, 4}, Case{"2", 2}, Case{"0", 0}, Case{"7", 4}, Case{"22", 4}, Case{"", 4}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    mivo::DiagnosticSwitches switches;
    if (c.value) switches.mlcIterations = c.value;
    log_ = EngineLog{};
    auto l = Make(48000, rx::RobustnessMode::None, switches);
    ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
    EXPECT_EQ(l->GetCounters().mlcIterations, c.cap);
    ASSERT_EQ(log_.builds.size(), 1u);
    EXPECT_EQ(log_.builds[0].mscIterations, static_cast<std::uint32_t>(c.cap));
  }
}

TEST_F(FrontLayerTest, EngineConfigurationFromSettingsAndSwitches) {
  mivo::DiagnosticSwitches fast;
  fast.fastReacquisition = true;
  auto l = Make(48000, rx::RobustnessMode::None, fast);
  l->SetOccupancyHint(2);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  const rx::Layer1Config& c = log_.builds.at(0);
  EXPECT_TRUE(c.fastReacquisition);
  EXPECT_EQ(c.occupancyPreset, 2);
  EXPECT_EQ(c.forcedMode, rx::RobustnessMode::None);
  EXPECT_EQ(c.inputSampleRate, 48000);
  EXPECT_TRUE(c.deliverFailedFac);

  log_ = EngineLog{};
  auto m = Make(48000);
  ASSERT_EQ(m->Initialize(), LayerStatus::kOk);
  EXPECT_FALSE(log_.builds.at(0).fastReacquisition);
  // What ships is what the engine's tests run: apart from what is set per receiver, the front
  // layer's engine configuration is the engine's default.
  rx::Layer1Config shipped = log_.builds.at(0);
  const rx::Layer1Config defaults;
  shipped.slipDetection = defaults.slipDetection;
  shipped.extendedChannelStats = defaults.extendedChannelStats;
  EXPECT_TRUE(shipped == defaults);
}

// An occupancy hint before tracking was acquired rebuilds the engine with the new preset; a
// hint outside 0..5 is kept as the hint but presets nothing.
TEST_F(FrontLayerTest, OccupancyHintRebuildsUntilTrackingIsAcquired) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  l->SetOccupancyHint(7);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(log_.builds.size(), 2u);
  EXPECT_EQ(log_.builds[1].occupancyPreset, -1);
  EXPECT_EQ(l->GetCounters().occupancyHint, 7);
  l->SetOccupancyHint(4);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(log_.builds.size(), 3u);
  EXPECT_EQ(log_.builds[2].occupancyPreset, 4);
}

TEST_F(FrontLayerTest, RetuneAndResyncRebuildOnlyForForcedModeE) {
  struct Case {
    rx::RobustnessMode forced;
    std::int32_t rate;
    std::vector<std::string> events;
    std::size_t builds;
  };
  const Case cases[] = {
      {rx::RobustnessMode::None, 48000, {"hint 3", "restart", "restart"}, 1},
      {rx::RobustnessMode::E, 192000, {"restart"}, 3},  // the stream resync restarts; resync and retune rebuild
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rx::RobustnessModeLetter(c.forced));
    log_ = EngineLog{};
    auto l = Make(c.rate, c.forced);
    ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
    l->RetuneWithOccupancyHint(3);
    ASSERT_EQ(l->Process(), LayerStatus::kOk);
    EXPECT_FALSE(l->RequestResync());
    EXPECT_FALSE(l->RequestStreamResync());
    ASSERT_EQ(l->Process(), LayerStatus::kOk);
    EXPECT_EQ(EventsAfterStart(), c.events);
    EXPECT_EQ(log_.builds.size(), c.builds);
  }
}

TEST_F(FrontLayerTest, RequestsWaitForTheNextStep) {
  auto l = Make(48000);
  EXPECT_FALSE(l->RequestResync());  // not initialized: ignored
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  EXPECT_EQ(l->SetDcCorrectionMode(kCorrectionOn), -1);
  EXPECT_EQ(l->SetIqImbalanceMode(kCorrectionAutoInitial), -1);
  EXPECT_EQ(l->GetCounters().correction, "DC:off IQ:off [DC:off IQ:off]");
  l->SetSlipGuess(false);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(l->GetCounters().correction, "DC:on IQ:auto_initial (analyzing 0%)");
  EXPECT_EQ(EventsAfterStart(), std::vector<std::string>{"slip 0"});
  EXPECT_FALSE(log_.builds.at(0).slipDetection == false);
}

TEST_F(FrontLayerTest, SlipRealignChangeRebuildsOnlyBeforeInput) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  l->SetSlipRealign(false);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(log_.builds.size(), 2u);
  const double v[4] = {1, 1, 1, 1};
  ASSERT_EQ(l->WriteIq(v, 4), 4);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  l->SetAnnouncedModeSwitch(false);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(log_.builds.size(), 2u);
  EXPECT_FALSE(log_.builds[1].slipRealign);
  EXPECT_TRUE(log_.builds[1].announcedModeSwitch);
  EXPECT_FALSE(l->EngineConfig().announcedModeSwitch);  // for the next rebuild
}

// A device rate reaches the engine unchanged together with the two converters it needs (to
// 48 kHz and to 192 kHz); 48 kHz input needs none. Every rebuild brings new converters.
TEST_F(FrontLayerTest, DeviceRateGoesToTheEngineWithItsConverters) {
  auto native = Make(48000);
  ASSERT_EQ(native->Initialize(), LayerStatus::kOk);
  EXPECT_EQ(log_.builds.at(0).inputSampleRate, 48000);
  EXPECT_EQ(log_.converters.at(0).first, nullptr);
  EXPECT_EQ(log_.converters.at(0).second, nullptr);

  log_ = EngineLog{};
  auto l = Make(192000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  EXPECT_EQ(log_.builds.at(0).inputSampleRate, 192000);
  auto [dec, modeE] = log_.converters.at(0);
  ASSERT_NE(dec, nullptr);
  ASSERT_NE(modeE, nullptr);
  EXPECT_NE(dec, modeE);
  // 0.1 s of input at 192 kHz: the engine gets every sample, unconverted.
  std::vector<double> v(2 * 19200, 1000.0);
  ASSERT_EQ(l->WriteIq(v.data(), static_cast<std::int32_t>(v.size())), static_cast<std::int32_t>(v.size()));
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(log_.pushed, 19200);
  // What the engine would do with them: the decimator makes about 4800 samples of 48 kHz.
  std::vector<float> in(v.begin(), v.end()), out(2 * 6000);
  std::size_t made = dec->Process(in.data(), 19200, 0.25, out.data(), 6000);
  made += dec->Process(in.data(), 19200, 0.25, out.data(), 6000);
  EXPECT_NEAR(static_cast<double>(made), 9600.0, 100.0);

  l->SetOccupancyHint(2);  // before tracking: rebuild
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(log_.converters.size(), 2u);
  EXPECT_NE(log_.converters[1].first, nullptr);
  EXPECT_NE(log_.converters[1].second, nullptr);
}

// Timing jumps the host's detector finds in the fed samples reach the engine at the input
// position of the sample that confirmed them, across several steps, and the host keeps the size.
TEST_F(FrontLayerTest, TimingJumpsAreReportedAtTheirInputPosition) {
  rx::test::SyntheticDrmSpec spec;
  spec.mode = 0;
  spec.symbols = 120;
  spec.snrDb = 20.0;
  const std::vector<rx::test::Cplx> clean = rx::test::SyntheticDrm(spec);
  // 200 samples lost after 60000.
  std::vector<rx::test::Cplx> sig(clean.begin(), clean.begin() + 60000);
  sig.insert(sig.end(), clean.begin() + 60200, clean.end());
  // Independent run of a detector over the same samples.
  std::vector<std::pair<std::int64_t, std::int32_t>> expected;
  {
    rx::TimingJumpDetector d;
    d.configure(1152, 128);
    for (std::size_t i = 0; i < sig.size(); ++i)
      if (d.push(sig[i].real() * 8000.0, sig[i].imag() * 8000.0))
        expected.emplace_back(static_cast<std::int64_t>(i), d.confirmedJump());
  }
  ASSERT_EQ(expected.size(), 1u);

  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  log_.host->ConfigureTimingJumpDetector(1152, 128);
  std::vector<double> iq;
  for (const auto& c : sig) {
    iq.push_back(c.real() * 8000.0);
    iq.push_back(c.imag() * 8000.0);
  }
  constexpr std::size_t kBlock = 2 * 7000;  // blocks that do not line up with the chunks
  for (std::size_t k = 0; k < iq.size(); k += kBlock) {
    const auto n = static_cast<std::int32_t>(std::min(kBlock, iq.size() - k));
    ASSERT_EQ(l->WriteIq(iq.data() + k, n), n);
    ASSERT_EQ(l->Process(), LayerStatus::kOk);
  }
  EXPECT_EQ(log_.jumps, expected);
  EXPECT_EQ(log_.host->LastTimingJump(), expected[0].second);
}

// A jump that started a fresh search (the engine dropped the input it held) hands the engine the
// confirming evaluation's input again, so that the search begins where the new timing was first
// seen whole instead of an evaluation later; a jump that did not start one hands in nothing twice.
TEST_F(FrontLayerTest, AJumpThatStartsASearchHandsInTheConfirmingEvaluationAgain) {
  rx::test::SyntheticDrmSpec spec;
  spec.mode = 0;
  spec.symbols = 120;
  spec.snrDb = 20.0;
  const std::vector<rx::test::Cplx> clean = rx::test::SyntheticDrm(spec);
  std::vector<rx::test::Cplx> sig(clean.begin(), clean.begin() + 60000);  // 600 samples lost
  sig.insert(sig.end(), clean.begin() + 60600, clean.end());
  std::vector<double> iq, in;
  for (const auto& c : sig) {
    iq.push_back(c.real() * 8000.0);
    iq.push_back(c.imag() * 8000.0);
    in.push_back(c.real() * 8000.0);
  }
  for (const bool searched : {false, true}) {
    SCOPED_TRACE(searched ? "search started" : "no search");
    log_ = EngineLog{};
    log_.searchOnJump = searched;
    auto l = Make(48000);
    ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
    log_.host->ConfigureTimingJumpDetector(1152, 128);
    const std::size_t evaluation = static_cast<std::size_t>(log_.host->JumpDetector().evaluationLength());
    constexpr std::size_t kBlock = 2 * 7000;
    for (std::size_t k = 0; k < iq.size(); k += kBlock) {
      const auto n = static_cast<std::int32_t>(std::min(kBlock, iq.size() - k));
      ASSERT_EQ(l->WriteIq(iq.data() + k, n), n);
      ASSERT_EQ(l->Process(), LayerStatus::kOk);
    }
    ASSERT_EQ(log_.jumps.size(), 1u);
    const std::size_t at = static_cast<std::size_t>(log_.jumps[0].first);  // nothing dropped before
    ASSERT_GT(at, 60000u);
    if (!searched) {
      EXPECT_EQ(log_.firstSamples, in);
      continue;
    }
    // Every sample once up to the last chunk handed in before the report, then the evaluation
    // that ended with the confirming sample from its first sample on, then the rest.
    const std::size_t from = at + 1 - evaluation;
    const auto& got = log_.firstSamples;
    const std::ptrdiff_t before =
        static_cast<std::ptrdiff_t>(got.size()) - static_cast<std::ptrdiff_t>(in.size() - from);
    ASSERT_GE(before, 0);
    EXPECT_LE(static_cast<std::size_t>(before), at);
    EXPECT_GT(static_cast<std::size_t>(before) + 4096, at);  // a chunk at most was not handed in yet
    EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + before),
              std::vector<double>(in.begin(), in.begin() + before));
    EXPECT_EQ(std::vector<double>(got.begin() + before, got.end()),
              std::vector<double>(in.begin() + static_cast<std::ptrdiff_t>(from), in.end()));
  }
}

// The realignment count adds confirmed realignments and frame moves of every engine, so a
// rebuild never makes it go back. Each new event gets one line: a timing realignment names the
// detector's jump as the shortest move within a symbol, MSC realignments are numbered across
// engines.
TEST_F(FrontLayerTest, RealignmentCountAndEventLinesSurviveRebuilds) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  log_.host->SetLastTimingJump(1300);  // mode B placeholder layout: 1280-sample symbols
  log_.status.acquisition.realignmentsConfirmed = 2;
  log_.status.confirmedFrameMoves = 3;
  log_.status.acquisition.realignments = 1;
  log_.status.mscRealignments = 2;
  testing::internal::CaptureStderr();
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);  // nothing new: no more lines
  EXPECT_EQ(l->GetRealignmentCount(), 5);
  l->SetOccupancyHint(2);  // before tracking: a rebuild
  log_.status = rx::Layer1Status{};
  log_.status.confirmedFrameMoves = 1;
  log_.status.mscRealignments = 1;
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(log_.builds.size(), 2u);
  EXPECT_EQ(l->GetRealignmentCount(), 6);
  const auto count = [&err](const std::string& what) {
    std::size_t n = 0;
    for (auto p = err.find(what); p != std::string::npos; p = err.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[SLIP] "), 1u);
  EXPECT_EQ(count("samples slipped by about 1300"), 1u);
  EXPECT_EQ(count("time window moved by 20"), 1u);
  EXPECT_EQ(count("[L1-MSC-ALIGN] "), 3u);
  EXPECT_EQ(count("realign #1\n"), 1u);
  EXPECT_EQ(count("realign #2\n"), 1u);
  EXPECT_EQ(count("realign #3\n"), 1u);
}

// Channel statistics reach DRMParameters group by group, only when a group's counter moved; a
// NaN value ("not measured") is not taken over. The SNR and MERs come from the readout group
// alone: the estimator's own SNR and the frame group's nearest-point MERs serve the engine.
TEST_F(FrontLayerTest, ChannelStatisticsReachTheParametersByGroup) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  log_.haveStats = true;
  log_.stats.snrSeq = 1;
  log_.stats.snrDb = 30.0;
  log_.stats.frameStatsSeq = 1;
  log_.stats.merDb = 30.0;
  log_.stats.wmerMscDb = 30.0;
  log_.stats.wmerFacDb = std::nan("");
  log_.stats.delayMinMs = 0.5;
  log_.stats.delayMaxMs = 1.5;
  log_.stats.readoutSeq = 1;
  log_.stats.readoutSnrSmoothedDb = 21.5;
  log_.stats.readoutMerDb = 17.0;
  log_.stats.readoutWmerMscDb = 16.0;
  log_.stats.readoutMerSmoothedDb = 15.0;
  log_.stats.readoutWmerMscSmoothedDb = std::nan("");
  log_.doppler = 2.5;
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  {
    drm::ParamsLock lock(params_);
    EXPECT_EQ(params_.front.snr, 21.5);
    EXPECT_EQ(params_.front.mer, 17.0);
    EXPECT_EQ(params_.front.weightedMerMsc, 16.0);
    EXPECT_EQ(params_.front.averagedMer, 15.0);
    EXPECT_EQ(params_.front.averagedWeightedMerMsc, 0.0);
    EXPECT_EQ(params_.front.weightedMerFac, 0.0);
    EXPECT_EQ(params_.measurements.longestDelayWindowMs, 1.5);
    EXPECT_EQ(params_.front.dopplerEstimateHz, 2.5);
    EXPECT_TRUE(params_.front.averagesValid);
    // The page's MER: the smoothed weighted MER, 0 (not measured) until the group carries one.
    EXPECT_EQ(params_.FrontLayer().DisplayMer(), 0.0);
  }
  // Same counters: new values are not read; a moved counter is.
  log_.stats.readoutSnrSmoothedDb = 5.0;
  log_.stats.frameStatsSeq = 2;
  log_.stats.merDb = 3.0;
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  {
    drm::ParamsLock lock(params_);
    EXPECT_EQ(params_.front.snr, 21.5);
    EXPECT_EQ(params_.front.mer, 17.0);
  }
  log_.stats.readoutSeq = 2;
  log_.stats.readoutMerDb = 12.0;
  log_.stats.readoutWmerMscSmoothedDb = 18.0;
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  drm::ParamsLock lock(params_);
  EXPECT_EQ(params_.front.snr, 5.0);
  EXPECT_EQ(params_.front.mer, 12.0);
  EXPECT_EQ(params_.FrontLayer().DisplayMer(), 18.0);
}

// Per-carrier display data is numbered from the layout's lowest carrier; without a layout the
// getters say false and leave the arrays alone.
TEST_F(FrontLayerTest, CarrierDataIsNumberedFromTheLowestCarrier) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);  // mode B, occupancy 3 until the FAC says otherwise
  const auto layout = params_.GetCellLayout();
  ASSERT_TRUE(layout);
  log_.merCarriers = {0, 2, 5};
  std::vector<double> mer, a, b;
  std::vector<std::int32_t> carriers, rc;
  ASSERT_TRUE(l->GetCarrierMer(mer, carriers));
  EXPECT_EQ(mer, (std::vector<double>{10.0, 11.0, 12.0}));
  EXPECT_EQ(carriers, (std::vector<std::int32_t>{layout->kMin, layout->kMin + 2, layout->kMin + 5}));
  ASSERT_TRUE(l->GetChannelResponse(a, b, rc));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b[2], 1.0);
  EXPECT_EQ(rc, (std::vector<std::int32_t>{layout->kMin, layout->kMin + 1, layout->kMin + 2}));
  std::vector<double> delays{7.0}, levels;
  EXPECT_FALSE(l->GetDelayProfile(delays, levels));  // the engine has none
  EXPECT_EQ(delays, std::vector<double>{7.0});

  params_.SetLayoutSource([](rx::RobustnessMode, int, int) { return DRMParameters::LayoutPtr{}; });
  params_.SetSpectrumOccupancy(2);
  std::vector<double> kept{1.0};
  std::vector<std::int32_t> keptCarriers{4};
  EXPECT_FALSE(l->GetCarrierMer(kept, keptCarriers));
  EXPECT_FALSE(l->GetChannelResponse(kept, kept, keptCarriers));
  EXPECT_EQ(kept, std::vector<double>{1.0});
  EXPECT_EQ(keptCarriers, std::vector<std::int32_t>{4});
}

// An attached recorder gets the frames the stream gets, and its profile letter switches the
// statistics on, also for the engine built after it; one attached while running waits for the
// next step.
TEST_F(FrontLayerTest, RsciRecorderGetsEveryFrame) {
  const mivo::test::TempDir tmp("front-layer-rsci");
  const std::filesystem::path& dir = tmp.path;
  auto rec = std::make_shared<RsiRecorder>();
  ASSERT_TRUE(rec->Open((dir / "a.rsci").string(), 'A'));
  auto l = Make(48000);
  l->SetRsiOutput(rec);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  EXPECT_TRUE(log_.builds.at(0).extendedChannelStats);
  {
    drm::ParamsLock lock(params_);
    EXPECT_TRUE(params_.rsiRequests.extendedStatsEnabled);
    params_.multiplex.lengthA = {2, 0, 0, 0};
    params_.multiplex.lengthB = {3, 0, 0, 0};
  }
  log_.state = 1;
  auto frame = [](std::int64_t pos) {
    rx::Layer1Output o;
    o.facReady = o.facOk = o.mscReady = true;
    o.facPosition = o.mscPosition = pos;
    o.facBits.assign(72, 1);
    o.mscBits.assign(40, 1);
    return o;
  };
  log_.script = {frame(1)};
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  const auto afterOne = std::filesystem::file_size(dir / "a.rsci");
  EXPECT_GT(afterOne, 0u);
  l->SetRsiOutput(nullptr);  // detach: takes effect at the next step
  log_.script = {frame(2), frame(3)};
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(l->GetCounters().framesWritten, 3);
  {
    drm::ParamsLock lock(params_);
    EXPECT_TRUE(params_.measurements.powerSpectralDensity.empty());
  }
  // While attached, the input also feeds the RSCI spectrum (a batch is 19328 samples).
  l->SetRsiOutput(rec);
  std::vector<double> tone;
  for (int k = 0; k < 20000; ++k) {
    tone.push_back(1000.0 * std::cos(0.3 * k));
    tone.push_back(1000.0 * std::sin(0.3 * k));
  }
  ASSERT_EQ(l->Process(), LayerStatus::kOk);  // attaches
  ASSERT_EQ(l->WriteIq(tone.data(), static_cast<std::int32_t>(tone.size())), static_cast<std::int32_t>(tone.size()));
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  {
    drm::ParamsLock lock(params_);
    EXPECT_EQ(params_.measurements.powerSpectralDensity.size(), 85u);  // occupancy 3
  }
  rec->Stop();
  EXPECT_EQ(std::filesystem::file_size(dir / "a.rsci"), afterOne);
}

// The engine's output goes out as MDI frames; a restart of the engine resets the pairing.
TEST_F(FrontLayerTest, EngineOutputBecomesMdiFrames) {
  auto l = Make(48000);
  ASSERT_EQ(l->Initialize(), LayerStatus::kOk);
  {
    drm::ParamsLock lock(params_);
    params_.multiplex.lengthA = {2, 0, 0, 0};
    params_.multiplex.lengthB = {3, 0, 0, 0};
  }
  log_.state = 1;
  rx::Layer1Output fac;
  fac.facReady = fac.facOk = true;
  fac.facPosition = 4;
  fac.facBits.assign(72, 1);
  rx::Layer1Output msc;
  msc.mscReady = true;
  msc.mscPosition = 4;
  for (int k = 0; k < 40; ++k) msc.mscBits.push_back(static_cast<std::uint8_t>(k % 3 == 0));
  log_.script = {fac, msc};
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  ASSERT_EQ(l->Process(), LayerStatus::kOk);
  EXPECT_EQ(l->GetCounters().framesWritten, 1);

  std::uint8_t head[10];
  ASSERT_TRUE(stream_.ReadExact(head, 10));
  const std::uint32_t len = (std::uint32_t(head[2]) << 24) | (head[3] << 16) | (head[4] << 8) | head[5];
  std::vector<std::uint8_t> pkt(head, head + 10);
  pkt.resize(12 + len);
  ASSERT_TRUE(stream_.ReadExact(pkt.data() + 10, len + 2));
  MdiPacketContents c;
  ASSERT_EQ(ParseAfPacket(pkt.data(), pkt.size(), c), kMdiOk);
  EXPECT_EQ(c.fac.bitCount, 72u);
  EXPECT_EQ(c.streams[0].bitCount, 40u);
  EXPECT_EQ(c.streams[0].value[0], 0x92);  // 1001 0010: bits k % 3 == 0
}

// The input dump: 16-bit little-endian I, Q pairs, clamped, under the name the path ends in in the
// private diagnostics folder, with the first writer's input rate beside it.
TEST(FrontLayerIqDumpTest, WritesClampedPairsAndTheRate) {
  mivo::test::TempDir dir("iq-dump");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  {
    FrontLayerIqDump dump("/elsewhere/in.iq");
    const std::complex<double> a[] = {{1.0, -2.0}, {40000.0, -40000.0}};
    const std::complex<double> b[] = {{-1.0, 256.0}};
    dump.Write(a, 2, 48000);
    dump.Write(b, 1, 192000);
  }
  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  std::ifstream in(dir.path / "mivo" / "in.iq", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::vector<unsigned char> want = {1, 0, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x01};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(mivo::test::ReadAll(dir.path / "mivo" / "in.iq.rate"), "48000\n");
}

}  // namespace
}  // namespace drm
