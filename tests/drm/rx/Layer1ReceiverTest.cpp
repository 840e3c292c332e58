// The Layer-1 engine end to end: test-transmitter signals with known content, restarts and
// faults, and the real Radio Kuwait recording.
#include "drm/rx/Layer1Receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "KnownSignal.h"
#include "Layer1Run.h"
#include "support/BitsLess.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Faults.h"
#include "testkit/drmtx/Transmitter.h"
#include "tools/drm-decode/DecodeHost.h"

namespace drm::rx {
namespace {

using test::KnownSignal;
using test::KnownSignalSpec;
using test::MakeKnownSignal;
using test::RunEngine;
using test::RunResult;
using Bits = std::vector<std::uint8_t>;

struct TxCase {
  const char* name;
  int mode, occupancy, mscQam, sdcQam;
  bool shortInterleaving;
  int protectionA, protectionB, partABytes;
  int superframes;
  int sampleRate = 48000;
  bool sdcQuarterRate = false;
};

class KnownContentTest : public testing::TestWithParam<TxCase> {};

TEST_P(KnownContentTest, DecodesExactlyWhatWasSent) {
  const TxCase& c = GetParam();
  KnownSignalSpec spec;
  testtx::TxConfig& cfg = spec.tx;
  cfg.mode = c.mode;
  cfg.occupancy = c.occupancy;
  cfg.mscQam = c.mscQam;
  cfg.sdcQam = c.sdcQam;
  cfg.shortInterleaving = c.shortInterleaving;
  cfg.protectionA = c.protectionA;
  cfg.protectionB = c.protectionB;
  cfg.sampleRate = c.sampleRate;
  cfg.sdcQuarterRate = c.sdcQuarterRate;
  if (c.partABytes > 0) cfg.streams.push_back({c.partABytes, -1, {}});
  testtx::ServiceConfig svc;
  svc.label = "Known";
  cfg.services.push_back(svc);
  spec.superframes = c.superframes;
  spec.skip = 3000;  // start mid-frame, as a receiver switched on at a random moment does
  spec.channel.snrDb = 30;
  spec.channel.frequencyOffsetHz = 7.0;
  const KnownSignal sig = MakeKnownSignal(spec);

  const RunResult r = RunEngine(sig.iq, test::FrontLayerConfig(c.sampleRate));
  const auto& sentFac = sig.fac;
  const auto& sentSdc = sig.sdc;
  const auto& sentMsc = sig.msc;
  EXPECT_EQ(r.status.mode, ModeFromCode(c.mode));
  EXPECT_EQ(r.status.occupancy, c.occupancy);
  EXPECT_EQ(r.status.noConverterBlocks, 0u);
  EXPECT_EQ(r.status.state, 1);
  EXPECT_GE(r.trackingSeconds, 0.0);
  EXPECT_LE(r.trackingSeconds, c.mode == 4 ? 1.5 : 4.5);
  EXPECT_EQ(r.facBadAfterFirstGood, 0);
  ASSERT_GE(r.facGood, 4);
  for (const auto& f : r.fac) EXPECT_TRUE(sentFac.count(f));
  ASSERT_GE(r.sdcGood, 1);
  for (const auto& s : r.sdc) {
    // Four alignment bits, then the block as sent.
    ASSERT_GT(s.size(), 4u);
    const Bits body(s.begin() + 4, s.end());
    bool found = false;
    for (const auto& sent : sentSdc)
      found = found || (sent.size() >= body.size() && std::equal(body.begin(), body.end(), sent.begin()));
    EXPECT_TRUE(found);
  }
  ASSERT_GE(r.msc.size(), 2u);
  for (const auto& m : r.msc) {
    std::size_t best = m.size();
    for (const auto& sent : sentMsc) {
      if (sent.size() != m.size()) continue;
      std::size_t d = 0;
      for (std::size_t i = 0; i < m.size(); ++i) d += sent[i] != m[i];
      best = std::min(best, d);
    }
    EXPECT_EQ(best, 0u) << "bits " << m.size() << ", MER " << r.status.merDb;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KnownContentTest,
    testing::Values(TxCase{"A_SO3_64qam_long", 0, 3, 64, 16, false, 0, 1, 0, 5},
                    TxCase{"B_SO5_16qam_short", 1, 5, 16, 16, true, 0, 1, 0, 4},
                    TxCase{"B_SO3_64qam_long", 1, 3, 64, 16, false, 0, 1, 0, 5},
                    TxCase{"C_SO3_64qam", 2, 3, 64, 4, true, 0, 1, 0, 4},
                    TxCase{"D_SO5_16qam", 3, 5, 16, 4, true, 0, 1, 0, 4},
                    TxCase{"C_SO3_16qam", 2, 3, 16, 4, true, 0, 1, 0, 4},
                    TxCase{"C_SO3_64qam_sdc16", 2, 3, 64, 16, true, 0, 1, 0, 4},
                    TxCase{"A_SO3_64qam_short", 0, 3, 64, 4, true, 0, 1, 0, 4},
                    TxCase{"A_part_A", 0, 3, 64, 16, true, 0, 2, 120, 4},
                    TxCase{"E_4qam", 4, 0, 4, 4, false, 0, 1, 0, 10, 192000, false},
                    TxCase{"E_16qam_quarter_rate_sdc", 4, 0, 16, 4, false, 0, 1, 0, 10, 192000, true}),
    [](const testing::TestParamInfo<TxCase>& i) { return std::string(i.param.name); });

TEST(Layer1ReceiverTest, NoiseGivesNoGoodFrameAndCountsTimeouts) {
  std::vector<std::complex<float>> iq(48000 * 4, std::complex<float>(0, 0));
  testtx::ChannelConfig ch;
  ch.snrDb = 0;
  ch.signalPower = 0.01;
  iq = testtx::ChannelSim(ch).Process(iq);
  const RunResult r = RunEngine(iq);
  EXPECT_EQ(r.facGood, 0);
  EXPECT_EQ(r.status.state, 0);
  EXPECT_EQ(r.status.acquisition.restartsByReason[kRestartStart], 1u);
}

TEST(Layer1ReceiverTest, AcquisitionTimesOutOnlyWhenNoInputReachesTheFrequencySearch) {
  // Silence at 48 kHz still reaches the frequency search: the acquisition waits without restarts.
  const std::vector<std::complex<float>> iq(48000 * 12, std::complex<float>(0, 0));
  RunResult r = RunEngine(iq);
  EXPECT_EQ(r.facGood, 0);
  EXPECT_EQ(r.status.acquisition.restartsByReason[kRestartAcquisitionTimeout], 0u);
  EXPECT_EQ(r.status.acquisition.restarts, 1u);
  // 96 kHz without a decimator: nothing gets there, and the acquisition restarts every 5 s.
  const std::vector<std::complex<float>> iq96(96000 * 12, std::complex<float>(0, 0));
  Layer1Config c;
  c.inputSampleRate = 96000;
  c.allowModeE = false;
  r = RunEngine(iq96, c);
  EXPECT_EQ(r.status.acquisition.restartsByReason[kRestartAcquisitionTimeout], 2u);
  EXPECT_GT(r.status.noConverterBlocks, 500u);
}

TEST(Layer1ReceiverTest, ControlBeforeStartDoesNothingAndBadRateThrows) {
  tools::DecodeHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  const double iq[4] = {1, 2, 3, 4};
  rx.pushIq(iq, 2);
  rx.requestRestart(0);
  rx.flushInput(0);
  Layer1Output out;
  out.facReady = true;
  out.facBits = {1, 0};
  EXPECT_FALSE(rx.process(0, out));
  EXPECT_FALSE(out.facReady);
  EXPECT_TRUE(out.facBits.empty());
  EXPECT_EQ(rx.status().acquisition.restarts, 0u);
  EXPECT_EQ(rx.pendingInput(), 0u);
  Layer1Config bad;
  bad.inputSampleRate = 0;
  EXPECT_THROW(Layer1Receiver(bad, &host), std::invalid_argument);
  bad.inputSampleRate = -48000;
  EXPECT_THROW(Layer1Receiver(bad, &host), std::invalid_argument);
}

TEST(Layer1ReceiverTest, InputWithoutTheNeededConverterIsCountedAndDropped) {
  // 96 kHz needs the decimator for DRM30 (and the mode E converter for mode E): without them
  // every block is counted and nothing reaches the acquisition.
  tools::DecodeHost host;
  Layer1Config c;
  c.inputSampleRate = 96000;
  c.allowModeE = false;
  Layer1Receiver rx(c, &host);
  rx.start(0);
  std::vector<double> iq(2 * 9600, 1000.0);
  EXPECT_EQ(rx.pushIq(iq.data(), 9600), 9600u);
  Layer1Output out;
  while (rx.process(100, out)) {
  }
  EXPECT_EQ(rx.status().noConverterBlocks, 9600u / 2048u);
  EXPECT_EQ(rx.bufferedSamples(), 9600u % 2048u);
  EXPECT_EQ(rx.status().internalSampleRate, 48000);
  // Mode E cannot be received from 48 kHz input: the blocks are discarded.
  {
    Layer1Config e;
    e.forcedMode = RobustnessMode::E;
    Layer1Receiver rxE(e, &host);
    rxE.start(0);
    rxE.pushIq(iq.data(), 9600);
    Layer1Output o;
    while (rxE.process(100, o)) {
    }
    EXPECT_EQ(rxE.bufferedSamples(), 0u);
    EXPECT_EQ(rxE.status().mode, RobustnessMode::E);
    EXPECT_EQ(rxE.status().symbols, 0u);
  }
  // Non-finite pairs are counted and enter as zeros.
  iq[0] = std::numeric_limits<double>::quiet_NaN();
  iq[3] = std::numeric_limits<double>::infinity();
  rx.pushIq(iq.data(), 2);
  rx.process(200, out);
  EXPECT_EQ(rx.status().nonFiniteSamples, 2u);
}

TEST(Layer1ReceiverTest, Drm30RequestIsNotLockedToTheRequestedMode) {
  // forcedMode 1 asks for DRM30; a mode D transmission must still be found as mode D.
  testtx::TxConfig cfg;
  cfg.mode = 3;
  cfg.occupancy = 3;
  cfg.mscQam = 16;
  cfg.shortInterleaving = true;
  testtx::Transmitter tx(cfg);
  const auto iq = tx.Superframes(3);
  Layer1Config c;
  c.forcedMode = RobustnessMode::B;
  const RunResult r = RunEngine(iq, c);
  EXPECT_EQ(r.status.mode, RobustnessMode::D);
  EXPECT_GE(r.facGood, 3);
}

// A search told to expect an occupancy (a listener's hint) that finds a mode whose signals never
// have it (modes C and D come at 10 and 20 kHz only) takes 10 kHz and decodes from the first
// frames.
TEST(Layer1ReceiverTest, AFoundModeDropsAnOccupancyItCannotCarry) {
  struct Case {
    int mode, hint;
  };
  for (const Case c : {Case{2, 4}, Case{3, 1}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " hint " << c.hint);
    testtx::TxConfig cfg;
    cfg.mode = c.mode;
    cfg.occupancy = 3;
    cfg.mscQam = 16;
    cfg.shortInterleaving = true;
    testtx::Transmitter tx(cfg);
    Layer1Config lc;
    lc.forcedMode = RobustnessMode::B;
    lc.occupancyPreset = c.hint;
    const RunResult r = RunEngine(tx.Superframes(3), lc);
    EXPECT_EQ(r.status.mode, ModeFromCode(c.mode));
    EXPECT_EQ(r.status.occupancy, 3);
    EXPECT_GE(r.facGood, 3);
  }
}

// Mode E follows a carrier step of a fraction of a carrier (its carriers lie 444 Hz apart) from
// the symbols' guard correlations within a few symbols, either way: on a clean channel every one
// of the twenty frames after the step brings a good FAC block, without a new search. (Followed
// the wrong way, the offset doubled and seven of the twenty frames went.)
TEST(Layer1ReceiverTest, ModeEFollowsAStepOfAFractionOfACarrierEitherWay) {
  for (const double hz : {200.0, -200.0}) {
    SCOPED_TRACE(hz);
    KnownSignalSpec spec;
    spec.tx.mode = 4;
    spec.tx.occupancy = 0;
    spec.tx.mscQam = 16;
    spec.tx.sdcQam = 4;
    spec.tx.sampleRate = 192000;
    testtx::ServiceConfig svc;
    svc.label = "Step";
    spec.tx.services.push_back(svc);
    spec.superframes = 10;
    spec.channel.snrDb = 30;
    const KnownSignal sig = MakeKnownSignal(spec);
    const double stepAt = 2.05;
    const auto iq =
        testtx::ApplyFault(sig.iq, 192000, testtx::Fault{testtx::FaultKind::kFrequencyStep, stepAt, 0.0, 7, hz});
    tools::DecodeHost host;
    Layer1Config cfg = test::FrontLayerConfig(192000);
    cfg.deliverFailedFac = true;
    Layer1Receiver rx(cfg, &host);
    rx.start(0);
    bool tracking = false;
    std::uint64_t restarts = 0;
    double lastBad = -1.0;
    int goodAfter = 0;
    test::FeedEngine(rx, iq, 192000, [&](double t, const Layer1Output& out) {
      if (t < stepAt) {
        tracking = rx.status().state == 1;
        restarts = rx.status().acquisition.restarts;
        return;
      }
      if (!out.facReady) return;
      if (out.facOk)
        ++goodAfter;
      else
        lastBad = t;
    });
    ASSERT_TRUE(tracking);
    EXPECT_LT(lastBad, stepAt);
    EXPECT_GE(goodAfter, 19);
    EXPECT_EQ(rx.status().acquisition.restarts, restarts);
  }
}

TEST(Layer1ReceiverTest, RestartsAreCountedByReason) {
  tools::DecodeHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  rx.start(0);
  std::vector<double> iq(2 * 1000, 100.0);
  rx.pushIq(iq.data(), 1000);
  EXPECT_EQ(rx.pendingInput(), 1000u);
  rx.flushInput(10);
  EXPECT_EQ(rx.pendingInput(), 0u);
  EXPECT_EQ(rx.status().samplesDropped, 1000u);
  rx.requestRestart(20);
  rx.restartWithOccupancyHint(30, 5);
  const auto& s = rx.status();
  EXPECT_EQ(s.acquisition.restartsByReason[kRestartStart], 1u);
  EXPECT_EQ(s.acquisition.restartsByReason[kRestartInputFlush], 1u);
  EXPECT_EQ(s.acquisition.restartsByReason[kRestartHostRequest], 1u);
  EXPECT_EQ(s.acquisition.restartsByReason[kRestartOccupancyHint], 1u);
  EXPECT_EQ(s.acquisition.restarts, 4u);
  EXPECT_EQ(s.occupancy, 5);
  EXPECT_EQ(s.state, 0);
}

// FAC blocks far below the MER the lock had: the search starts again at once, first keeping mode,
// occupancy and carrier for a while, then from scratch; never by the stall check.
TEST(Layer1ReceiverTest, NoiseAfterLockRestartsTheSearch) {
  testtx::TxConfig cfg;
  testtx::Transmitter tx(cfg);
  std::vector<std::complex<float>> iq = tx.Superframes(3);
  // After lock the signal turns into noise of the same level: FAC blocks keep failing.
  std::vector<std::complex<float>> noise(48000 * 30, std::complex<float>(0, 0));
  testtx::ChannelConfig ch;
  ch.snrDb = -10;
  ch.signalPower = 0.15 * 0.15;
  noise = testtx::ChannelSim(ch).Process(noise);
  iq.insert(iq.end(), noise.begin(), noise.end());
  // The quality rule of the stall check keeps a noisy channel to the FAC failure count.
  Layer1Config c;
  c.stallCheckByQuality = true;
  const RunResult r = RunEngine(iq, c);
  const auto& byReason = r.status.acquisition.restartsByReason;
  EXPECT_GE(byReason[kRestartTimingJump], 2u);
  EXPECT_LE(byReason[kRestartTimingJump], 8u);
  EXPECT_GE(byReason[kRestartSymbolLimit] + byReason[kRestartSymbolLimitWithoutFac], 1u);
  EXPECT_EQ(byReason[kRestartFacFailures], 0u);
  EXPECT_EQ(byReason[kRestartStall], 0u);
}

TEST(Layer1ReceiverTest, RepeatedGoodFacIsMarkedAndNotCounted) {
  testtx::TxConfig cfg;
  testtx::Transmitter tx(cfg);
  std::vector<std::complex<float>> iq = tx.Superframes(4);
  // Silence one frame after lock: its FAC block fails.
  const std::size_t frame = static_cast<std::size_t>(tx.FrameSamples());
  std::fill(iq.begin() + static_cast<std::ptrdiff_t>(9 * frame), iq.begin() + static_cast<std::ptrdiff_t>(10 * frame),
            std::complex<float>(0, 0));
  tools::DecodeHost host;
  Layer1Config c;
  c.deliverFailedFac = true;
  Layer1Receiver rx(c, &host);
  rx.start(0);
  std::vector<double> buf(2 * iq.size());
  for (std::size_t i = 0; i < iq.size(); ++i) {
    buf[2 * i] = iq[i].real() * 32768.0;
    buf[2 * i + 1] = iq[i].imag() * 32768.0;
  }
  rx.pushIq(buf.data(), iq.size());
  Layer1Output out;
  int repeated = 0, good = 0;
  while (rx.process(1000, out) || out.facReady) {
    if (out.facReady && out.facRepeated) {
      ++repeated;
      EXPECT_FALSE(out.facOk);
      EXPECT_EQ(out.facBits.size(), 72u);
    } else if (out.facReady && out.facOk) {
      ++good;
    }
  }
  EXPECT_GE(repeated, 1);
  EXPECT_EQ(rx.status().facBlocksGood, static_cast<std::uint64_t>(good));
  EXPECT_EQ(rx.status().facRepeats, static_cast<std::uint64_t>(repeated));
}

}  // namespace
}  // namespace drm::rx

namespace drm::rx {
namespace {

using test::Interleaved;

// Feeds until tracking; returns false when tracking was never reached.
bool FeedUntilTracking(Layer1Receiver& rx, const std::vector<double>& iq, std::size_t& pos) {
  Layer1Output out;
  while (pos < iq.size() / 2) {
    const std::size_t n = std::min<std::size_t>(4800, iq.size() / 2 - pos);
    rx.pushIq(iq.data() + 2 * pos, n);
    pos += n;
    while (rx.process(static_cast<std::int64_t>(pos / 48), out)) {
    }
    if (rx.status().state == 1) return true;
  }
  return false;
}

TEST(Layer1ReceiverFaultTest, AlignInputToSuperframeDropsWholeSuperframes) {
  testtx::TxConfig cfg;
  testtx::Transmitter tx(cfg);
  const auto iq = Interleaved(tx.Superframes(6));
  tools::DecodeHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  rx.start(0);
  std::size_t pos = 0;
  ASSERT_TRUE(FeedUntilTracking(rx, iq, pos));
  ASSERT_GE(iq.size() / 2 - pos, 130000u);
  const std::size_t before = rx.pendingInput();
  rx.pushIq(iq.data() + 2 * pos, 130000 - before);
  ASSERT_EQ(rx.pendingInput(), 130000u);
  // Not enough signal for the requested duration: nothing happens.
  InputAlignment a = rx.alignInputToSuperframe(0, 3.0, 5000);
  EXPECT_EQ(a.samplesDropped, 0);
  EXPECT_NEAR(a.durationSeconds, 130000.0 / 48000.0, 1e-9);
  a = rx.alignInputToSuperframe(0, 1.3, 5000);
  EXPECT_EQ(a.samplesDropped, 115200);
  EXPECT_EQ(a.superframes, 2);
  EXPECT_EQ(a.samplesToSkip, 0);
  EXPECT_FALSE(a.restarted);
  EXPECT_EQ(rx.pendingInput(), 130000u - 115200u);
  EXPECT_EQ(rx.status().state, 1);
  // While acquiring, everything goes, with a restart.
  rx.requestRestart(6000);
  rx.pushIq(iq.data(), 60000);
  a = rx.alignInputToSuperframe(1000, 1.0, 6000);
  EXPECT_TRUE(a.restarted);
  // The restart emptied the input ring; only what came after it is dropped.
  EXPECT_EQ(a.samplesDropped, 60000 + 1000);
  EXPECT_EQ(a.samplesToSkip, 1000);
  EXPECT_EQ(rx.status().acquisition.restartsByReason[kRestartAlignmentDrop], 1u);
}

// A cut that takes part of the superframes from the receiver's input and the rest from what the
// caller holds: the signal after it goes on in frame and in carrier phase, every FAC block good.
// (The samples the caller skips were never mixed down: the mixer's phase moves on as if they had
// been, here by 30002 samples' worth, half a turn off if it went the wrong way.)
TEST(Layer1ReceiverFaultTest, AlignmentSplitBetweenTheInputAndTheCallerKeepsTheCarrierPhase) {
  testtx::TxConfig cfg;
  testtx::Transmitter tx(cfg);
  const auto iq = Interleaved(tx.Superframes(8));
  tools::DecodeHost host;
  Layer1Config c;
  c.deliverFailedFac = true;
  Layer1Receiver rx(c, &host);
  rx.start(0);
  std::size_t pos = 0;
  ASSERT_TRUE(FeedUntilTracking(rx, iq, pos));
  const std::size_t held = 30002;
  ASSERT_LT(rx.pendingInput(), held);
  const std::size_t more = held - rx.pendingInput();
  rx.pushIq(iq.data() + 2 * pos, more);
  pos += more;
  ASSERT_EQ(rx.pendingInput(), held);
  const std::int64_t callerHolds = 100000;
  const InputAlignment a = rx.alignInputToSuperframe(callerHolds, 1.3, 5000);
  ASSERT_EQ(a.superframes, 2);
  ASSERT_GT(a.samplesToSkip, 0);
  ASSERT_LT(a.samplesToSkip, callerHolds);
  pos += static_cast<std::size_t>(a.samplesToSkip);
  int good = 0, bad = 0;
  Layer1Output out;
  while (pos < iq.size() / 2) {
    const std::size_t n = std::min<std::size_t>(4800, iq.size() / 2 - pos);
    rx.pushIq(iq.data() + 2 * pos, n);
    pos += n;
    for (bool more = true; more;) {
      more = rx.process(static_cast<std::int64_t>(pos / 48), out);
      if (out.facReady) ++(out.facOk ? good : bad);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GE(good, 6);
  EXPECT_EQ(rx.status().state, 1);
}

// Accepts SDC blocks only until told otherwise.
class StallingHost : public tools::DecodeHost {
 public:
  SdcBlockResult OnSdcBlock(const std::uint8_t* bits, std::size_t count) override {
    SdcBlockResult r = DecodeHost::OnSdcBlock(bits, count);
    if (rejectSdc) r.accepted = false;
    return r;
  }
  bool rejectSdc = false;
};

TEST(Layer1ReceiverFaultTest, StalledSdcRestartsTracking) {
  testtx::TxConfig cfg;
  cfg.shortInterleaving = true;
  testtx::Transmitter tx(cfg);
  const auto iq = Interleaved(tx.Superframes(14));
  StallingHost host;
  Layer1Receiver rx(Layer1Config{}, &host);
  rx.start(0);
  std::size_t pos = 0;
  ASSERT_TRUE(FeedUntilTracking(rx, iq, pos));
  Layer1Output out;
  int sdcAccepted = 0;
  while (pos < iq.size() / 2 && rx.status().acquisition.restartsByReason[kRestartStall] == 0) {
    const std::size_t n = std::min<std::size_t>(4800, iq.size() / 2 - pos);
    rx.pushIq(iq.data() + 2 * pos, n);
    pos += n;
    // The last call of a run (returning false) may carry output too.
    bool more = true;
    while (more) {
      more = rx.process(static_cast<std::int64_t>(pos / 48), out);
      if (out.sdcReady && out.sdcOk && ++sdcAccepted == 1) host.rejectSdc = true;
    }
  }
  EXPECT_EQ(sdcAccepted, 1);
  EXPECT_EQ(rx.status().acquisition.restartsByReason[kRestartStall], 1u);
  // 25 FAC blocks (10 s) after the last accepted SDC block.
  EXPECT_GT(static_cast<double>(pos) / 48000.0, 10.0);
}

TEST(Layer1ReceiverFaultTest, OccupancyChangeWhileTrackingRestartsWithTheNewOccupancy) {
  testtx::TxConfig a;
  a.shortInterleaving = true;
  testtx::TxConfig b = a;
  b.occupancy = 5;
  testtx::Transmitter txA(a), txB(b);
  auto sig = txA.Superframes(3);
  const auto second = txB.Superframes(4);
  sig.insert(sig.end(), second.begin(), second.end());
  const RunResult r = RunEngine(sig);
  EXPECT_GE(r.status.acquisition.restartsByReason[kRestartOccupancyChange], 1u);
  EXPECT_EQ(r.status.occupancy, 5);
  EXPECT_EQ(r.status.state, 1);
}

TEST(Layer1ReceiverFaultTest, DroppedSamplesAfterLockLoseAtMostAFewFrames) {
  KnownSignalSpec spec;
  spec.superframes = 6;
  spec.channel.snrDb = 25;
  spec.channel.events.push_back({48000 * 4, testtx::SampleEvent::Drop, 200});
  const RunResult r = RunEngine(MakeKnownSignal(spec).iq);
  EXPECT_EQ(r.status.state, 1);
  // The channel estimate starts afresh after the jump: a few frames are lost, then decoding resumes.
  EXPECT_LE(r.facBadAfterFirstGood, 5);
  EXPECT_GE(r.facGood, 6) << r.facDelivered << " delivered, first good at " << r.firstGoodSeconds << " s, bad after " << r.facBadAfterFirstGood;
}

}  // namespace
}  // namespace drm::rx

namespace drm::rx {
namespace {

struct ChannelCase {
  const char* name;
  double snrDb, offsetHz, ppm;
  double delay2, gain2, doppler;
  int minGoodPercent;
};

class ChannelTest : public testing::TestWithParam<ChannelCase> {};

// Mode B 16-QAM short interleaving through the simulator: the share of good FAC blocks after the
// first one stays high and falls gently as the channel worsens.
TEST_P(ChannelTest, DecodingDegradesGracefully) {
  const ChannelCase& c = GetParam();
  KnownSignalSpec spec;
  spec.tx.mscQam = 16;
  spec.tx.shortInterleaving = true;
  spec.superframes = 6;
  testtx::ChannelConfig& ch = spec.channel;
  ch.snrDb = c.snrDb;
  ch.frequencyOffsetHz = c.offsetHz;
  ch.sampleRateOffsetPpm = c.ppm;
  ch.paths = {{0.0, 1.0}};
  if (c.gain2 > 0) ch.paths.push_back({c.delay2, c.gain2, 0.0, c.doppler});
  if (c.doppler > 0) ch.paths[0].dopplerHz = c.doppler;
  ch.seed = 11;
  const RunResult r = RunEngine(MakeKnownSignal(spec).iq);
  ASSERT_GT(r.facGood, 0);
  const int after = r.facGood + r.facBadAfterFirstGood;
  const int percent = 100 * r.facGood / after;
  std::printf("[          ] %s: %d of %d FAC good after the first, SDC %d of %d, %zu MSC frames\n", c.name, r.facGood,
              after, r.sdcGood, r.sdcBlocks, r.msc.size());
  EXPECT_GE(percent, c.minGoodPercent);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ChannelTest,
    testing::Values(ChannelCase{"awgn_10dB_offset_and_clock", 10, 31.0, 40.0, 0, 0, 0, 90},
                    ChannelCase{"two_paths_static", 20, 5.0, 0.0, 1e-3, 0.5, 0.0, 90},
                    ChannelCase{"two_paths_fading_1Hz", 20, 5.0, 0.0, 1e-3, 0.7, 1.0, 70}),
    [](const testing::TestParamInfo<ChannelCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace drm::rx
