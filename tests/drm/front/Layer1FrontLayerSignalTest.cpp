// The front layer end to end with the production engine: test-transmitter signals of known
// content in, MDI frames out, checked against what was sent; the parameters show the sent
// service. Also the Radio Kuwait recording at its own 12001 Hz rate, read in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <set>
#include <vector>

#include "common/Clock.h"
#include "drm/front/Layer1Engine.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/front/Layer1SelfDecoder.h"
#include "drm/mdi/MdiFrame.h"
#include "drm/service/DRMParameters.h"
#include "support/BitsLess.h"
#include "support/TestData.h"
#include "tests/drm/front/AfPacketDrain.h"
#include "tests/drm/front/FrontLayerFeed.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"
#include "tests/drm/rx/KnownSignal.h"
#include "devices/iqfile/IqFile.h"

namespace drm {
namespace {

using Bits = std::vector<std::uint8_t>;

Bits Pack(const MdiItem& item) {
  Bits b;
  for (std::uint32_t k = 0; k < item.bitCount; ++k) b.push_back((item.value[k / 8] >> (7 - k % 8)) & 1);
  return b;
}


// Feeds IQ (full scale 1.0) in 100 ms blocks the way the reception worker does (or in blocks of
// `block` samples), with the fake clock following the signal.
void Feed(Layer1IQToMDI& l1, mivo::FakeClock& clock, std::span<const std::complex<float>> iq, int rate,
         const std::function<void(double)>& afterBlock = {}, std::size_t block = 0) {
  if (block == 0) block = static_cast<std::size_t>(rate / 10);
  std::vector<double> buf;
  for (std::size_t pos = 0; pos < iq.size(); pos += block) {
    const std::size_t n = std::min(block, iq.size() - pos);
    buf.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      buf[2 * k] = iq[pos + k].real() * 32768.0;
      buf[2 * k + 1] = iq[pos + k].imag() * 32768.0;
    }
    if (l1.GetFreeInputSpace() < static_cast<std::int32_t>(n)) l1.ResetInput();
    l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n));
    for (int k = 0; k < 50 && l1.HasPendingInput(); ++k) l1.Process();
    clock.Advance(std::chrono::milliseconds(n * 1000 / static_cast<std::size_t>(rate)));
    if (afterBlock) afterBlock(static_cast<double>(pos + n) / rate);
  }
}

// The front layer's signals: one service "FrontLayer", protection level 1 of part B, started
// mid-frame, 30 dB SNR and 5 Hz off.
rx::test::KnownSignalSpec FrontLayerSpec(int mode, int occupancy, int txRate, int superframes) {
  rx::test::KnownSignalSpec spec;
  spec.tx.mode = mode;
  spec.tx.occupancy = occupancy;
  spec.tx.sampleRate = txRate;
  spec.tx.protectionB = 1;
  testtx::ServiceConfig svc;
  svc.serviceId = 0xE1234;
  svc.label = "FrontLayer";
  spec.tx.services.push_back(svc);
  spec.superframes = superframes;
  spec.skip = 3000;
  spec.channel.snrDb = 30;
  spec.channel.frequencyOffsetHz = 5.0;
  return spec;
}

struct SignalCase {
  const char* name;
  int mode, occupancy, mscQam, sdcQam;
  int txRate;     // transmitter rate
  int inputRate;  // rate the front layer gets (resampled from the transmitter's when different)
  rx::RobustnessMode forced;  // None: the layer searches
  int superframes;
};

class FrontLayerSignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(FrontLayerSignalTest, MdiFramesCarryWhatWasSent) {
  const SignalCase& c = GetParam();
  rx::test::KnownSignalSpec spec = FrontLayerSpec(c.mode, c.occupancy, c.txRate, c.superframes);
  spec.tx.mscQam = c.mscQam;
  spec.tx.sdcQam = c.sdcQam;
  rx::test::KnownSignal sig = rx::test::MakeKnownSignal(spec);
  std::vector<std::complex<float>>& iq = sig.iq;
  if (c.inputRate != c.txRate) {  // the device rate: every 4th sample of the 192 kHz signal
    ASSERT_EQ(c.txRate, 4 * c.inputRate);
    std::vector<std::complex<float>> d;
    for (std::size_t k = 0; k < iq.size(); k += 4) d.push_back(iq[k]);
    iq.swap(d);
  }

  test::FakeClockFrontLayer front(c.inputRate);
  front.l1.SetForcedMode(c.forced);
  ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk) << front.l1.LastError();
  std::vector<MdiPacketContents> frames;
  Feed(front.l1, front.clock, iq, c.inputRate, [&](double) {
    auto f = test::DrainAfPackets(front.mdi);
    frames.insert(frames.end(), f.begin(), f.end());
  });

  const auto& sentFac = sig.fac;
  const auto& sentSdc = sig.sdc;
  const auto& sentStream0 = sig.stream0;
  {
    // The fields through the locked object itself: the thread-safety analysis follows no reference.
    drm::ParamsLock lock(front.params);
    ASSERT_GE(frames.size(), 4u) << "FAC " << front.params.facStatus.goodCount << "/" << front.params.facStatus.count
                                 << " SDC " << front.params.sdcStatus.goodCount << "/" << front.params.sdcStatus.count
                                 << " stream 0 " << front.params.multiplex.lengthA[0] << "+"
                                 << front.params.multiplex.lengthB[0];
  }
  int sdcSeen = 0, streamMatches = 0;
  for (const auto& f : frames) {
    // The MDI "fac_" item of mode E is whole bytes: 116 bits and four padding bits.
    Bits fac = Pack(f.fac);
    if (c.mode == 4 && fac.size() == 120) fac.resize(116);
    EXPECT_TRUE(sentFac.count(fac));
    if (f.sdc.bitCount > 4) {
      const Bits b = Pack(f.sdc);
      const Bits body(b.begin() + 4, b.end());
      bool found = false;
      for (const auto& s : sentSdc)
        found = found || (s.size() >= body.size() && std::equal(body.begin(), body.end(), s.begin()));
      EXPECT_TRUE(found);
      ++sdcSeen;
    }
    if (f.streams[0].bitCount > 0) streamMatches += sentStream0.count(f.streams[0].value) ? 1 : 0;
  }
  EXPECT_GE(sdcSeen, 1);
  // Every frame after the first SDC carries stream 0 exactly as it was sent.
  EXPECT_GE(streamMatches, static_cast<int>(frames.size()) - 4);
  EXPECT_GE(streamMatches, 2);
  drm::ParamsLock lock(front.params);
  EXPECT_EQ(front.params.services[0].serviceId, 0xE1234u);
  EXPECT_EQ(front.params.services[0].label, "FrontLayer");
  EXPECT_EQ(front.params.robustnessMode, rx::ModeFromCode(c.mode));
}

INSTANTIATE_TEST_SUITE_P(Signals, FrontLayerSignalTest,
                         testing::Values(SignalCase{"B_48k", 1, 3, 64, 16, 48000, 48000, rx::RobustnessMode::None, 8},
                                         // DRM30 asked for: automatic reception of 192 kHz input
                                         // tries mode E first, for longer than this signal lasts.
                                         SignalCase{"A_192k_resampled", 0, 3, 64, 16, 192000, 192000, rx::RobustnessMode::A, 8},
                                         SignalCase{"E_192k", 4, 0, 4, 4, 192000, 192000, rx::RobustnessMode::E, 10}),
                         [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

// A mode B signal of known content through the channel simulator, full scale 1.0.
std::vector<std::complex<float>> ModeBSignal(int superframes, std::vector<Bits>* sentFac = nullptr) {
  rx::test::KnownSignal sig = rx::test::MakeKnownSignal(FrontLayerSpec(1, 3, 48000, superframes));
  if (sentFac != nullptr) sentFac->insert(sentFac->end(), sig.facInOrder.begin(), sig.facInOrder.end());
  return std::move(sig.iq);
}

// The engine itself tells the host of every restart and every entry into tracking, once each:
// the start, then a resynchronisation requested while tracking, and tracking regained after it.
TEST(FrontLayerNotificationTest, HostHearsEachRestartAndTrackingEntryOnce) {
  const std::vector<std::complex<float>> iq = ModeBSignal(14);
  test::FakeClockFrontLayer front(48000);
  Layer1Engine* engine = nullptr;
  Layer1ReceiverHost* host = nullptr;
  front.l1.SetEngineFactory([&](const rx::Layer1Config& c, Layer1ReceiverHost* h, rx::IqRateConverter* d,
                          rx::IqRateConverter* e) {
    auto p = MakeLayer1Engine(c, h, d, e);
    engine = p.get();
    host = h;
    return p;
  });
  ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk) << front.l1.LastError();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->StartModeCount(), 1u);
  int trackingEntries = 0;
  bool wasTracking = false, resynced = false;
  std::vector<double> buf;
  for (std::size_t pos = 0; pos < iq.size(); pos += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, iq.size() - pos);
    buf.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      buf[2 * k] = iq[pos + k].real() * 32768.0;
      buf[2 * k + 1] = iq[pos + k].imag() * 32768.0;
    }
    ASSERT_EQ(front.l1.WriteIq(buf.data(), static_cast<std::int32_t>(2 * n)), static_cast<std::int32_t>(2 * n));
    for (int k = 0; k < 50 && front.l1.HasPendingInput(); ++k) {
      front.l1.Process();
      if (front.l1.IsTracking() && !wasTracking) ++trackingEntries;
      wasTracking = front.l1.IsTracking();
    }
    front.clock.Advance(std::chrono::milliseconds(100));
    if (!resynced && front.l1.IsTracking() && static_cast<double>(pos) / 48000 > 2.0) {
      EXPECT_FALSE(front.l1.RequestResync());
      resynced = true;
    }
  }
  ASSERT_TRUE(resynced) << "never tracking after 2 s";
  const rx::Layer1Status& st = engine->status();
  EXPECT_EQ(host->StartModeCount(), st.acquisition.restarts);
  EXPECT_EQ(st.acquisition.restartsByReason[rx::kRestartHostRequest], 1u);
  EXPECT_EQ(host->TrackingAcquiredCount(), static_cast<std::uint64_t>(trackingEntries));
  EXPECT_EQ(trackingEntries, static_cast<int>(st.acquisition.restarts));  // every acquisition ended in tracking
  EXPECT_TRUE(front.l1.IsTracking());
}

// The self decoder takes over the FAC level of the real engine: its hook is called for every
// FAC block and the engine uses what it returns (a bit flipped in its output fails every CRC).
TEST(FrontLayerSelfDecodeTest, EngineUsesTheHooksOutput) {
  const std::vector<std::complex<float>> iq = ModeBSignal(6);
  std::vector<double> buf;
  for (const auto& c : iq) {
    buf.push_back(c.real() * 32768.0);
    buf.push_back(c.imag() * 32768.0);
  }
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    DRMParameters params;
    Layer1ReceiverHost host(&params, 48000, rx::RobustnessMode::None);
    std::unique_ptr<Layer1Engine> engine = MakeLayer1Engine(rx::Layer1Config{}, &host, nullptr, nullptr);
    mivo::DiagnosticSwitches selfDecode;
    selfDecode.selfDecode = true;
    EXPECT_EQ(InstallSelfDecodeHooks(*engine, selfDecode), "FAC=self SDC=self");
    int calls = 0;
    ASSERT_TRUE(engine->setFacLevelHook([&, self = MakeSelfDecodeHook(0, nullptr)](const rx::MlcLevelHookCall& call) {
      ++calls;
      const bool ok = self(call);
      if (flip && ok) call.output[0] ^= 1;
      return ok;
    }));
    std::int64_t t = 0;
    engine->start(t);
    rx::Layer1Output out;
    for (std::size_t pos = 0; pos < buf.size(); pos += 2 * 4800) {
      const std::size_t n = std::min<std::size_t>(4800, (buf.size() - pos) / 2);
      ASSERT_EQ(engine->pushIq(buf.data() + pos, n), n);
      for (int k = 0; k < 50 && engine->isReady(); ++k) engine->process(t, out);
      t += 100;
    }
    drm::ParamsLock lock(params);
    EXPECT_GE(calls, 5);
    EXPECT_GE(params.facStatus.count, calls - 1);
    if (flip) {
      EXPECT_EQ(params.facStatus.goodCount, 0);
    } else {
      EXPECT_GE(params.facStatus.goodCount, 5);
      EXPECT_EQ(params.services[0].label, "FrontLayer");  // the SDC went through its own hook
    }
  }
}

// The recording at its own 12001 Hz rate: the front layer's converter brings it to the engine's
// 48 kHz. The established receiver's figures: mode B, first good FAC at about 2 s, no FAC lost
// after it, label "DRM_radio_kuwait", HE-AAC v2 audio (SBR and parametric stereo).
TEST(FrontLayerRecordingTest, RadioKuwaitAtItsOwnRate) {
  const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording not present: " << kRecording;
  mivo::iq::IqRecording rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
  ASSERT_NEAR(rec.sampleRate, 12001.0, 0.5);
  const std::size_t n = std::min<std::size_t>(rec.samples.size(), 12001 * 16);

  test::FakeClockFrontLayer front(12001);
  ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk) << front.l1.LastError();
  double firstGood = -1;
  int failsAfter = 0;
  std::int32_t lastCount = 0, lastGood = 0;
  std::size_t frames = 0;
  Feed(front.l1, front.clock, std::span<const std::complex<float>>(rec.samples).first(n), 12001, [&](double t) {
    drm::ParamsLock lock(front.params);
    const std::int32_t count = front.params.facStatus.count, good = front.params.facStatus.goodCount;
    if (firstGood < 0 && good > 0) firstGood = t;
    else if (firstGood >= 0) failsAfter += (count - lastCount) - (good - lastGood);
    lastCount = count;
    lastGood = good;
    frames += test::DrainAfPackets(front.mdi).size();
  });
  EXPECT_GT(firstGood, 0.0);
  EXPECT_LE(firstGood, 3.0);
  EXPECT_LE(failsAfter, 3);
  EXPECT_GE(frames, 20u);
  drm::ParamsLock lock(front.params);
  EXPECT_EQ(front.params.robustnessMode, rx::RobustnessMode::B);
  EXPECT_EQ(front.params.services[0].label, "DRM_radio_kuwait");
  EXPECT_EQ(front.params.services[0].audio.audioCoding, 0);
  EXPECT_EQ(front.params.services[0].audio.sbr, 1);
  EXPECT_EQ(front.params.services[0].audio.audioMode, 1);  // parametric stereo
  EXPECT_EQ(front.params.multiplex.lengthA[0] + front.params.multiplex.lengthB[0], 873);
}

// Each frame is dated where its symbols lie in the input (the offset the audio decoders place a
// frame's sound by: the input time of logical frame 0), however the input came in: the offset holds
// to a millisecond while the signal runs on, and a fault that moved the signal (zeros put in,
// samples dropped) moves it by as much, less the whole frames the count skipped. Dated by when the
// engine finished a frame, it wandered with the pieces the input came in and with which step
// finished the frame, by tens of milliseconds and differently after every fault: the sound after
// each fault was put that much off, and the playback delay followed it.
TEST(FrontLayerRecordingTest, FramesAreDatedWhereTheyLieInTheInput) {
  const char* kRecording = "drm/kuwait-15110khz-12k.iq.au";
  if (!mivo::test::HaveTestData(kRecording)) GTEST_SKIP() << "recording not present: " << kRecording;
  const mivo::iq::IqRecording rec = mivo::iq::ReadIqFile(mivo::test::TestDataPath(kRecording).string());
  constexpr int kRate = 12001;
  constexpr double kFaultAt = 12.0, kEnd = 26.0;
  ASSERT_GE(rec.samples.size(), static_cast<std::size_t>(kEnd * kRate));
  struct Case {
    const char* what;
    double shift;  // the signal after the fault moved by this much, s
  } cases[] = {{"1.5 s of zeros put in", 1.5}, {"0.5 s of samples dropped", -0.5}};
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  for (const Case& c : cases) {
    const auto at = static_cast<std::size_t>(kFaultAt * kRate);
    const auto moved = static_cast<std::size_t>(std::fabs(c.shift) * kRate);
    std::vector<std::complex<float>> iq(rec.samples.begin(), rec.samples.begin() + static_cast<std::ptrdiff_t>(at));
    if (c.shift > 0.0) iq.resize(iq.size() + moved);
    iq.insert(iq.end(), rec.samples.begin() + static_cast<std::ptrdiff_t>(at + (c.shift < 0.0 ? moved : 0)),
              rec.samples.begin() + static_cast<std::ptrdiff_t>(kEnd * kRate));
    double firstBefore = 0.0;
    for (const std::size_t block : {std::size_t{1200}, std::size_t{443}}) {
      SCOPED_TRACE(std::string(c.what) + ", input in blocks of " + std::to_string(block));
      test::FakeClockFrontLayer front(kRate);
      ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk) << front.l1.LastError();
      std::vector<double> before, after;
      Feed(
          front.l1, front.clock, iq, kRate,
          [&](double t) {
            test::DrainAfPackets(front.mdi);
            const double offset = front.params.frameInputOffsetS.load();
            if (!std::isfinite(offset)) return;
            // Once the timing has settled after the first lock, up to the fault; from 4 s after it.
            if (t > 6.0 && t < kFaultAt) before.push_back(offset);
            if (t > kFaultAt + std::max(c.shift, 0.0) + 4.0) after.push_back(offset);
          },
          block);
      ASSERT_GT(before.size(), 10u);
      ASSERT_GT(after.size(), 10u);
      const double b = median(before), a = median(after);
      for (double v : before) EXPECT_NEAR(v, b, 0.002);
      for (double v : after) EXPECT_NEAR(v, a, 0.002);
      EXPECT_NEAR(std::remainder(a - b - c.shift, 0.4), 0.0, 0.002) << "moved by " << a - b;
      if (block == 1200) firstBefore = b;
      else EXPECT_NEAR(b, firstBefore, 0.002) << "the same frames dated alike";
    }
  }
}

// Superframe alignment drains the staging into the engine and reports on the whole pending
// input; only a 48 kHz input takes part.
TEST(FrontLayerAlignmentTest, AlignsStagedInputAt48kHzOnly) {
  for (int rate : {48000, 12001}) {
    SCOPED_TRACE(rate);
    test::FakeClockFrontLayer front(rate);
    ASSERT_EQ(front.l1.Initialize(), LayerStatus::kOk);
    std::vector<double> iq(2 * static_cast<std::size_t>(rate) * 2, 100.0);  // 2 s
    ASSERT_EQ(front.l1.WriteIq(iq.data(), static_cast<std::int32_t>(iq.size())), static_cast<std::int32_t>(iq.size()));
    const rx::InputAlignment a = front.l1.AlignToSuperframe(-5, 1.3);
    if (rate == 48000) {
      EXPECT_NEAR(a.durationSeconds, 2.0, 0.01);
      EXPECT_TRUE(a.restarted);  // still acquiring: everything pending goes
      EXPECT_EQ(a.samplesDropped, 2 * 48000);
    } else {
      EXPECT_EQ(a.durationSeconds, 0.0);
      EXPECT_EQ(a.samplesDropped, 0);
      EXPECT_FALSE(a.restarted);
    }
  }
}

}  // namespace
}  // namespace drm
