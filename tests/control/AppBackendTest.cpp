#include "common/Sanitizers.h"
#include "control/AppBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/fakes/FakeControl.h"
#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/fakes/FakeUsbBackend.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayDevice.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/tuner/TunerProtocol.h"
#include "devices/tuner/GpsNotifyPayload.h"
#include "devices/sdrplay/SdrplayFake.h"
#include "devices/tuner/VelmoraSDR.h"
#include "drm/service/DRMParameters.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "support/DiagnosticsOnStderr.h"
#include "testkit/TempDir.h"
#include "testkit/TestAudioStream.h"
#include "support/WaitFor.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// Runs start the sound-card output; they must never reach this machine's sound system.

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string RtlFakePath() { return std::string(MIVO_BIN_DIR) + "/../lib/fakes/rtlsdr/librtlsdr.so.0"; }

using mivo::test::WaitFor;

// A backend on a settings file of its own, with the fakes of the drivers in place of devices:
// libairspyhf and librtlsdr by the run path and the variable, the tuner as firmware on a
// terminal behind a fake sysfs and a fake USB.
class AppBackendTest : public testing::Test {
 protected:
  AppBackendTest() {
    ::setenv("HXR_RTLSDR_LIB", RtlFakePath().c_str(), 1);
    airspy_.Reset();
    airspy_.Set("realtime", 1);
    rtl_.Reset();
    rtl_.Set("realtime", 1);
    sys_.AddDevice("1-1", "1209", "0001", "SER1", "Velmora", "ttyACM0", firmware_.path());
  }
  // A backend on front end `kind` at `khz`,
  // which may lie outside that front end's range (the SDRplay's wide range takes it first).
  std::unique_ptr<AppBackend> Make(FrontEndKind kind, double khz, test::FakeUsbBackend::Config usb = {}) {
    settings_ = std::make_unique<Settings>((dir_.path / "imgui_settings.json").string());
    FrontEndEnvironment env;
    env.sysfsRoot = sys_.SysRoot();
    env.devRoot = sys_.DevRoot();
    env.clock = clock_;
    env.soundCard = card_;
    env.drmChain = pipeline::PlayingChainOptions(card_);
    if (usb.devices.empty()) usb.devices = {{0x1209, 0x0001, "SER1"}};
    env.usb = [this, usb] {
      auto backend = std::make_unique<test::FakeUsbBackend>(usb);
      usbCounters_ = backend->Share();
      return backend;
    };
    env.sdrplay = sdrplayApi_;
    env.rtlsdr = rtlBinding_;
    auto b = std::make_unique<AppBackend>(*settings_, env);
    // The IQ spectrum shows which rate reached the worker: asked for as an open page would.
    b->State().displaysWanted.store(pipeline::kDisplayIqSpectrum);
    b->SetInputSource(FrontEndKind::kSdrplay);
    if (khz != 0.0) {
      EXPECT_TRUE(b->SetFrequency(khz));
    }
    b->SetInputSource(kind);
    return b;
  }
  static void StartAndWait(AppBackend& b) {
    b.Start();
    b.WaitIdle();
  }
  static bool IqReached(AppBackend& b, int rate) {
    return WaitFor([&] {
      const auto s = b.State().iqSpectrum.Get();
      return s.valid && s.sampleRate == rate;
    });
  }

  // Samples per second that reach the worker's PushIQ, over `seconds` of a fake that keeps real
  // time; each end is taken the moment a block arrives, so block sizes do not blur the figure.
  static double DeliveredRate(AppBackend& b, double seconds) {
    auto w = b.Worker();
    if (!w) return 0.0;
    auto edge = [&] {
      const std::uint64_t n = w->PushedSamples();
      std::uint64_t now = n;
      WaitFor([&] { return (now = w->PushedSamples()) != n; });
      return std::pair{now, std::chrono::steady_clock::now()};
    };
    edge();
    std::this_thread::sleep_for(300ms);  // past the start
    const auto [n0, t0] = edge();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto [n1, t1] = edge();
    return static_cast<double>(n1 - n0) / std::chrono::duration<double>(t1 - t0).count();
  }

  test::TempDir dir_{"appbackend"};
  std::shared_ptr<test::FakeUsbBackend::Counters> usbCounters_;
  std::unique_ptr<Settings> settings_;
  Clock* clock_ = &Clock::System();
  std::shared_ptr<pipeline::SoundCard> card_ = drm::test::NoSoundCard();
  fake::Control airspy_{std::string(MIVO_BIN_DIR) + "/../lib/fakes/airspyhf/libairspyhf.so.1", "fake_airspyhf"};
  fake::Control rtl_{RtlFakePath(), "fake_rtlsdr"};
  test::FakeTunerFirmware firmware_;
  test::FakeSysfs sys_;
  fake::Sdrplay sdrplay_;
  std::shared_ptr<SdrplayApi> sdrplayApi_ = std::make_shared<SdrplayApi>(fake::SdrplayOnly(fake::SdrplayPath()));
  std::shared_ptr<RtlSdrBinding> rtlBinding_ = std::make_shared<RtlSdrBinding>();
};

TEST(AppBackendPureTest, AirspyRateChoice) {
  const std::vector<std::uint32_t> big = {768000, 384000, 256000, 192000};
  EXPECT_EQ(ChooseAirspyRate(500000, big), 192000u);
  EXPECT_EQ(ChooseAirspyRate(384000, big), 384000u);
  EXPECT_EQ(ChooseAirspyRate(500000, {256000, 912000}), 256000u);
  EXPECT_EQ(ChooseAirspyRate(192000, {96000, 48000}), 48000u);
  EXPECT_EQ(ChooseAirspyRate(-1, {96000, 48000}), 48000u);
  EXPECT_EQ(ChooseAirspyRate(192000, {}), 0u);
}

// The kinds' settings numbers and page ids convert both ways, and nothing else names a kind; the
// page's mode texts name their mode, and only a DRM text holds the DRM variant.
TEST(AppBackendPureTest, KindAndModeTextsConvertOnce) {
  const std::pair<int, const char*> kinds[] = {{0, "airspy"}, {1, "hxr410"}, {5, "rtlsdr"}, {6, "sdrplay"}};
  for (const auto& [number, id] : kinds) {
    const std::optional<FrontEndKind> kind = FrontEndKindFromNumber(number);
    ASSERT_TRUE(kind) << number;
    EXPECT_EQ(ToNumber(*kind), number);
    EXPECT_STREQ(FrontendId(*kind), id);
    EXPECT_EQ(SourceKindOf(id), kind);
  }
  for (int other : {-1, 2, 3, 4, 7, INT32_MIN, INT32_MAX}) EXPECT_FALSE(FrontEndKindFromNumber(other)) << other;
  for (const char* other : {"", "HXR410", "iqfile", "auto", "airspy "}) EXPECT_FALSE(SourceKindOf(other)) << other;

  const struct {
    const char* text;
    ReceptionMode mode;
  } modes[] = {
      {"am", ReceptionMode::kAm},
      {"fm", ReceptionMode::kFm},
      {"drm+", ReceptionMode::kDrmPlus},
      {"drm30", ReceptionMode::kDrm30},
  };
  for (const auto& c : modes) {
    const std::optional<ReceptionMode> choice = ListenerModeFromText(c.text);
    ASSERT_TRUE(choice) << c.text;
    EXPECT_EQ(*choice, c.mode) << c.text;
    EXPECT_EQ(pipeline::ReceptionModeText(*choice), c.text);
  }
  for (const char* other : {"", "AM", "cdr", "drm", "drm30 "}) EXPECT_FALSE(ListenerModeFromText(other)) << other;
  // A DRM variant taken from the frequency reads as DRM30 (the band plans' rule for DRM).
  EXPECT_EQ(pipeline::ReceptionModeText(ListenerMode(ReceptionMode::kDrm, 6095)), "drm30");
  EXPECT_EQ(pipeline::ReceptionModeText(ListenerMode(ReceptionMode::kAm, 98000)), "am");
}

// The sink passes blocks on only while the run is marked running (a callback after a stop is
// ignored), and always answers 0 (the Airspy HF+ library keeps streaming).
TEST(AppBackendPureTest, IqSinkFollowsTheRunningFlag) {
  pipeline::ReceptionState rs;
  pipeline::ReceiverControl control;
  pipeline::ReceptionProcessState process;
  FakeClock clock;
  pipeline::ReceiverWorker w(rs, control, process, drm::DrmChainOptions{}, clock);
  w.ConfigureIqAdapter({false, false, 48000, 48000, true});
  mivo::pipeline::ReceiverWorkerProbe(w).StartWithoutThreads();
  std::vector<std::complex<float>> block(480, {0.5f, 0.0f});
  std::atomic<bool> running{false};
  EXPECT_EQ(AppBackend::OnDeviceIq(running, &w, block.data(), block.size()), 0);
  EXPECT_EQ(w.PushedSamples(), 0u);
  running = true;
  EXPECT_EQ(AppBackend::OnDeviceIq(running, &w, block.data(), block.size()), 0);
  EXPECT_EQ(w.PushedSamples(), 480u);
  w.Stop();
}

TEST_F(AppBackendTest, StartWhileRunningDoesNothingAndStartAfterStopWaitsForIt) {
  auto b = Make(FrontEndKind::kAirspy, 6095);
  b->Start();
  b->Start();
  b->WaitIdle();
  const auto first = b->Worker();
  ASSERT_NE(first, nullptr);
  b->Start();
  b->WaitIdle();
  EXPECT_EQ(b->Worker(), first);
  b->Stop();
  b->Start();  // joins the stop thread first, then starts a fresh run
  b->WaitIdle();
  EXPECT_TRUE(b->IsRunning());
  EXPECT_NE(b->Worker(), first);
  EXPECT_FALSE(first->Running());
}

// Every page value that cannot be a frequency fails the check of every front end before any
// conversion; the bounds are inclusive.
TEST_F(AppBackendTest, FrequencyRangeTable) {
  auto b = Make(FrontEndKind::kAirspy, 6095);
  struct Case {
    int kind;
    double khz;
    bool valid;
  };
  const Case cases[] = {
      {0, 0.5, true},      {0, 0.499, false},    {0, 31000, true},     {0, 45000, false},   {0, 60000, true},
      {0, 260000, true},   {0, 260000.001, false}, {1, 143.4, false},  {1, 143.5, true},    {1, 108000, true},
      {1, 108000.6, false}, {5, 29999.999, false}, {5, 30000, true},   {5, 1766000, true},  {5, 1766000.001, false},
      {6, 10, true},       {6, 9.999, false},    {6, 260000, true},    {6, 260000.001, false},
  };
  for (const Case& c : cases) {
    b->SetInputSource(*FrontEndKindFromNumber(c.kind));
    EXPECT_EQ(b->IsFrequencyValid(c.khz), c.valid) << c.kind << " " << c.khz;
  }
  for (FrontEndKind kind : {FrontEndKind::kAirspy, FrontEndKind::kTuner, FrontEndKind::kRtlSdr, FrontEndKind::kSdrplay}) {
    b->SetInputSource(kind);
    b->SetFrequency(7000);
    for (double bad : {kNaN, kInf, -kInf, -1.0, -0.0001, 1e300, 1e19}) {
      EXPECT_FALSE(b->IsFrequencyValid(bad)) << FrontendId(kind) << " " << bad;
      EXPECT_FALSE(b->SetFrequency(bad));
      EXPECT_EQ(b->GetFrequency(), 7000.0);
    }
  }
  // The tuner's frequency is rounded before it is checked and stored.
  b->SetInputSource(FrontEndKind::kTuner);
  EXPECT_TRUE(b->SetFrequency(9630.4));
  EXPECT_EQ(b->GetFrequency(), 9630.0);
  // A frequency outside one front end's range is refused only there.
  b->SetInputSource(FrontEndKind::kRtlSdr);
  EXPECT_FALSE(b->SetFrequency(7000));
  rtlBinding_->SetHfCapable(true);
  EXPECT_TRUE(b->SetFrequency(7000));
}

TEST_F(AppBackendTest, OptionChecksAndPersistence) {
  auto b = Make(FrontEndKind::kTuner, 6095);
  b->Devices().SetRtlPpm(250);
  EXPECT_EQ(b->Devices().GetRtlPpm(), 200);
  b->Devices().SetRtlPpm(-250);
  EXPECT_EQ(b->Devices().GetRtlPpm(), -200);
  EXPECT_EQ(settings_->GetInt("rtlsdr.ppm", 0), -200);
  b->Devices().SetRtlGain(-7);
  EXPECT_EQ(b->Devices().GetRtlGain(), -1);
  for (int bad : {3, -1, 1000}) {
    b->Listening().SetFmStereoMode(2);
    b->Listening().SetFmStereoMode(bad);
    EXPECT_EQ(b->Listening().GetFmStereoMode(), 0) << bad;
  }
  const std::string before = test::ReadAll(settings_->Path());
  for (const char* port : {"d", "B", "", "hizz"}) {
    b->Devices().SetSdrplayPort(port);
    EXPECT_EQ(b->Devices().GetSdrplayPort(), "a") << port;
  }
  EXPECT_EQ(test::ReadAll(settings_->Path()), before);  // nothing saved
  b->Devices().SetSdrplayPort("hiz");
  EXPECT_EQ(settings_->GetString("sdrplay.port", ""), "hiz");
  for (auto [in, out] : {std::pair{-5, -1}, {0, 0}, {100, 100}, {101, 100}, {INT32_MIN, -1}, {INT32_MAX, 100}}) {
    b->Devices().SetSdrplayAttenuation(in);
    EXPECT_EQ(b->Devices().GetSdrplayAttenuation(), out) << in;
  }
  for (auto [in, out] : {std::pair{-5, 0}, {1000, 100}, {55, 55}}) {
    b->Listening().SetVolume(in);
    EXPECT_EQ(b->Listening().GetVolume(), out) << in;
  }
  // The AM bandwidth is a table index: only 0..3 reach the mirror and the file.
  b->Listening().SetAmBandwidth(2);
  for (int bad : {4, -1, INT32_MAX}) {
    b->Listening().SetAmBandwidth(bad);
    EXPECT_EQ(b->Listening().GetAmBandwidth(), 2) << bad;
  }
  EXPECT_EQ(settings_->GetInt("am.bandwidth", -9), 2);
  b->Listening().SetAmNoiseReduction(9);
  EXPECT_EQ(b->Listening().GetAmNoiseReduction(), 3);
  b->SetInputSource(FrontEndKind::kSdrplay);
  EXPECT_EQ(b->Devices().SampleRate(), 192000);
}

TEST_F(AppBackendTest, SoundCardChoiceAndTransmissionEndReachTheirServices) {
  auto b = Make(FrontEndKind::kTuner, 6095);
  b->Listening().SetAudioDeviceName("pulse");
  EXPECT_EQ(card_->PreferredDevice(), "pulse");
  b->Listening().SetAudioDeviceName("");
  EXPECT_EQ(card_->PreferredDevice(), "");
  EXPECT_FALSE(b->Afs().TransmissionStopMarked());
  static_cast<pipeline::ReceiverControl&>(*b).NotifyTransmissionDiscontinued();
  EXPECT_TRUE(b->Afs().TransmissionStopMarked());
}

TEST_F(AppBackendTest, OccupancyHintAndChannelSpacing) {
  auto b = Make(FrontEndKind::kSdrplay, 1710);
  EXPECT_EQ(b->GetSpectrumOccupancyHint(), 2);
  b->SetMfChannelSpacing(10);
  EXPECT_EQ(b->GetSpectrumOccupancyHint(), 3);
  b->SetMfChannelSpacing(12);
  EXPECT_EQ(b->GetMfChannelSpacing(), 9);
  b->SetFrequency(1711);
  EXPECT_EQ(b->GetSpectrumOccupancyHint(), -1);
  b->SetFrequency(0);
  EXPECT_EQ(b->GetSpectrumOccupancyHint(), -1);
}

TEST_F(AppBackendTest, ReceptionModeChangeEmptiesOnlyWhenLeavingDrmOrBetweenAnalogueModes) {
  auto b = Make(FrontEndKind::kTuner, 6095);
  auto fill = [&] {
    b->State().services.Set(std::vector<pipeline::ServiceEntry>(4));
    b->State().history.Append({1, 1, 1, 1, 1, 1, 1}, false, 1);
  };
  b->SetMode(pipeline::ReceptionMode::kFm);
  fill();
  b->SetMode(pipeline::ReceptionMode::kAm);  // FM to AM
  EXPECT_TRUE(b->State().services.Get().empty());
  EXPECT_EQ(b->State().history.Fill(), 0u);
  fill();
  b->SetMode(pipeline::ReceptionMode::kDrm);  // AM to DRM
  EXPECT_EQ(b->State().services.Get().size(), 4u);
  EXPECT_EQ(b->State().history.Fill(), 1u);
}

// The device list behind the range is read at most once a second: a VHF tuner plugged in just
// after a look shows only once a second has passed since that look.
TEST_F(AppBackendTest, TuningRangeListsTunersAtMostOncePerSecond) {
  FakeClock clock;
  clock_ = &clock;
  auto b = Make(FrontEndKind::kTuner, 6095);
  EXPECT_FALSE(b->Devices().GetTuningRange().vhf_tuner);
  sys_.AddDevice("1-2", "1209", "0420", "SER2", "Velmora", "", "");
  for (int i = 0; i < 10; ++i) {
    clock.Advance(90ms);
    const TuningRange r = b->Devices().GetTuningRange();
    EXPECT_FALSE(r.vhf_tuner) << i;
    EXPECT_FALSE(r.fm);
    EXPECT_EQ(r.max_khz, 27000);
  }
  clock.Advance(100ms);
  const TuningRange r = b->Devices().GetTuningRange();
  EXPECT_TRUE(r.vhf_tuner);
  EXPECT_EQ(r.max_khz, 108000);
  b->SetInputSource(FrontEndKind::kAirspy);
  EXPECT_EQ(b->Devices().GetTuningRange().ranges.size(), 2u);
}

TEST_F(AppBackendTest, AirspyRunDeliversIqAndStops) {
  airspy_.Set("devices", 2);
  auto b = Make(FrontEndKind::kAirspy, 45000);  // between the two bands: replaced
  b->Devices().SetSelectedDeviceIndex(5);
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning());
  EXPECT_EQ(b->GetFrequency(), 6095.0);
  EXPECT_EQ(airspy_.Get("freq"), 6095000);
  EXPECT_EQ(b->Devices().SampleRate(), 192000);
  ASSERT_NE(b->Worker(), nullptr);
  EXPECT_EQ(b->Worker()->Settings().drmVariant, pipeline::ReceptionMode::kDrm30);
  EXPECT_TRUE(IqReached(*b, 192000));
  EXPECT_TRUE(b->Devices().GetFrontendProblem().reason.empty());
  b->SetFrequency(6095);  // the same value: no retune, but the worker hears of it
  EXPECT_TRUE(mivo::pipeline::ReceiverWorkerProbe(*b->Worker()).RetuneRequested());
  // The run's chain flags, and the AM and FM options reaching the running worker.
  mivo::pipeline::ReceiverWorkerProbe probe(*b->Worker());
  EXPECT_FALSE(probe.MdiInputMode());
  EXPECT_TRUE(probe.FullPipeline());
  EXPECT_FALSE(probe.IqAdapter()->GetConfig().swap_iq);
  b->Listening().SetFmStereoMode(2);
  EXPECT_EQ(probe.FmStereoMode(), 2);
  b->Listening().SetAmSubMode(0);
  EXPECT_EQ(probe.AmDetectorMode(), 0);
  b->Stop();
  b->WaitIdle();
  EXPECT_FALSE(b->IsRunning());
  EXPECT_EQ(b->Worker(), nullptr);
  EXPECT_EQ(b->Devices().Airspy(), nullptr);
  EXPECT_EQ(b->Parameters(), nullptr);
}

// The listener's service is one value for the page and the runs: a choice while idle is what the
// page reads, a run starts on the first service, a choice while running is the run's worker's
// too, and a stop keeps it.
TEST_F(AppBackendTest, TheListenersServiceIsOneValueForThePageAndTheRun) {
  auto b = Make(FrontEndKind::kAirspy, 6095);
  EXPECT_EQ(b->GetSelectedService(), 0) << "the program starts on the first service";
  b->SelectService(3);
  EXPECT_EQ(b->GetSelectedService(), 3);
  StartAndWait(*b);
  ASSERT_NE(b->Worker(), nullptr);
  EXPECT_EQ(b->GetSelectedService(), 0) << "a run starts on the first service";
  b->SelectService(2);
  EXPECT_EQ(b->Worker()->SelectedService(), 2);
  EXPECT_EQ(b->State().service.Heard(), 2);
  b->Stop();
  b->WaitIdle();
  EXPECT_EQ(b->GetSelectedService(), 2);
}

TEST_F(AppBackendTest, DrmPlusIsRequestedFrom64000Khz) {
  for (auto [khz, request] : {std::pair{64000.0, pipeline::ReceptionMode::kDrmPlus}, {63999.9, pipeline::ReceptionMode::kDrm30}}) {
    auto b = Make(FrontEndKind::kAirspy, khz);
    StartAndWait(*b);
    ASSERT_NE(b->Worker(), nullptr);
    EXPECT_EQ(b->Worker()->Settings().drmVariant, request) << khz;
  }
}

TEST_F(AppBackendTest, FailedOpenAndFailedStreamingEndTheRunWithTheDriversError) {
  {
    airspy_.Set("refuse:airspyhf_open_sn", -1);
    auto b = Make(FrontEndKind::kAirspy, 6095);
    StartAndWait(*b);
    EXPECT_FALSE(b->IsRunning());
    EXPECT_EQ(b->Worker(), nullptr);
    const FrontendProblem p = b->Devices().GetFrontendProblem();
    EXPECT_EQ(p.frontend, "airspy");
    EXPECT_FALSE(p.reason.empty());
    airspy_.Set("refuse:airspyhf_open_sn", 0);
    StartAndWait(*b);  // a good start clears the problem
    EXPECT_TRUE(b->IsRunning());
    EXPECT_TRUE(b->Devices().GetFrontendProblem().frontend.empty());
  }
  {
    airspy_.Set("refuse:airspyhf_start", -1);
    auto b = Make(FrontEndKind::kAirspy, 6095);
    StartAndWait(*b);
    EXPECT_FALSE(b->IsRunning());
    EXPECT_EQ(b->Devices().Airspy(), nullptr);
    EXPECT_EQ(b->Worker(), nullptr);
    EXPECT_EQ(b->Devices().GetFrontendProblem().frontend, "airspy");
    EXPECT_EQ(b->Devices().GetFrontendProblem().reason, "Failed to start streaming");  // the driver's text
    b->Stop();  // nothing to stop
    b->WaitIdle();
  }
  {
    rtl_.Set("refuse:rtlsdr_open", -3);
    auto b = Make(FrontEndKind::kRtlSdr, 98000);
    StartAndWait(*b);
    EXPECT_FALSE(b->IsRunning());
    EXPECT_EQ(b->Devices().GetFrontendProblem().frontend, "rtlsdr");
    EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
  }
}

TEST_F(AppBackendTest, RtlSdrRunAndBlogV4Range) {
  rtl_.Set("devices", 1);
  {
    auto b = Make(FrontEndKind::kRtlSdr, 7000);  // not HF-capable: replaced
    StartAndWait(*b);
    ASSERT_TRUE(b->IsRunning());
    EXPECT_EQ(b->GetFrequency(), 98000.0);
    EXPECT_FALSE(b->Devices().GetRtlGainSteps().empty());
    EXPECT_TRUE(IqReached(*b, 192000));
    b->Devices().SetRtlPpm(250);
    EXPECT_EQ(rtl_.Get("ppm"), 200);
  }
  EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
  rtl_.SetText("manufacturer", "RTLSDRBlog");
  rtl_.SetText("product", "Blog V4");
  auto b = Make(FrontEndKind::kRtlSdr, 7000);
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning());
  EXPECT_EQ(b->GetFrequency(), 7000.0);
  EXPECT_TRUE(b->Devices().GetTuningRange().am);
}

TEST_F(AppBackendTest, TunerRunTakesTheLevelFromTheTunerAndGivesItTheRateOffset) {
  auto b = Make(FrontEndKind::kTuner, 98000);
  b->SetMode(pipeline::ReceptionMode::kAm);  // AM at 98000 kHz with DRM by frequency: the DRM+ rate
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning()) << b->Devices().GetFrontendProblem().reason;
  EXPECT_EQ(b->Devices().SampleRate(), 192000);
  EXPECT_EQ(b->Devices().GetTunerModelName(), "HXR410");
  EXPECT_TRUE(b->State().levelIsDbuv.load());
  auto params = b->Parameters();
  ASSERT_NE(params, nullptr);
  {
    drm::ParamsLock lock(*params);
    EXPECT_TRUE(params->front.signalLevelValid);
    params->front.sampleRateOffset = -9.0;  // AM: no DRM engine to overwrite it
  }
  // The tuner's sample path follows the receiver's sample-rate offset.
  auto tuner = b->Devices().TunerDevice();
  ASSERT_NE(tuner, nullptr);
  ASSERT_NE(tuner->SamplePath(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return tuner->SamplePath()->RateOffset() == -9.0; }));
  tuner.reset();
  b->Stop();
  b->WaitIdle();
  EXPECT_EQ(b->Devices().TunerDevice(), nullptr);
  EXPECT_EQ(b->Devices().GetTunerModelName(), "");
  b->PollTunerStatus();  // no tuner: nothing changes
  EXPECT_FALSE(b->Devices().GetTunerStatus().Has(mivo::TunerGpsFix::kPosition));
}

// The tuner's NOTIFY level becomes the worker's level once the run links the parameters, and its
// GPS fix reaches the copy the service supervisor reads.
TEST_F(AppBackendTest, TunerLevelAndGpsReachTheBackend) {
  auto b = Make(FrontEndKind::kTuner, 6095);
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning()) << b->Devices().GetFrontendProblem().reason;
  EXPECT_TRUE(IqReached(*b, 48000));
  firmware_.Send(tuner::BuildFrame(tuner::kNotify, test::GpsNotifyPayload(1, 48.25f, -3.5f, 72.0f)));
  EXPECT_TRUE(WaitFor([&] { return b->State().level.load() == 30.0; })) << b->State().level.load();
  ASSERT_TRUE(WaitFor([&] {
    b->PollTunerStatus();
    return b->Devices().GetTunerStatus().Has(mivo::TunerGpsFix::kPosition);
  }));
  const mivo::TunerGpsFix s = b->Devices().GetTunerStatus();
  EXPECT_TRUE(s.Has(mivo::TunerGpsFix::kTime));
  EXPECT_TRUE(s.Has(mivo::TunerGpsFix::kAltitude));
  EXPECT_DOUBLE_EQ(s.latitude, 48.25);
  EXPECT_DOUBLE_EQ(s.longitude, -3.5);
  EXPECT_EQ(s.year, 2026);
}

TEST_F(AppBackendTest, TunerRatesAndRefusedTune) {
  {
    auto b = Make(FrontEndKind::kTuner, 9630);
    b->SetMode(pipeline::ReceptionMode::kFm);
    StartAndWait(*b);
    ASSERT_TRUE(b->IsRunning());
    EXPECT_EQ(b->Devices().SampleRate(), 192000);
  }
  {
    auto b = Make(FrontEndKind::kTuner, 9630);
    StartAndWait(*b);
    ASSERT_TRUE(b->IsRunning());
    EXPECT_EQ(b->Devices().SampleRate(), 48000);
  }
  // A TUNE refused twice does not stop the start.
  firmware_.On(tuner::kCmdTune, {.replyType = 0x01});
  auto b = Make(FrontEndKind::kTuner, 9630);
  StartAndWait(*b);
  EXPECT_TRUE(b->IsRunning());
  int tunes = 0;
  for (const auto& f : firmware_.Received())
    if (f.type == tuner::kCmdTune) ++tunes;
  EXPECT_GE(tunes, 2);
}

// One RSPduo that offers no single tuner, then a usable RSPdx: the usable one opens even when
// the index names the other.
TEST_F(AppBackendTest, SdrplaySkipsTheUnusableRsp) {
  sdrplay_.SetText("device:0", "2407000123,3,2");
  sdrplay_.SetText("device:1", "2305000009,4,0");
  auto b = Make(FrontEndKind::kSdrplay, 0);  // no frequency: the SDRplay default
  b->Devices().SetSelectedDeviceIndex(0);
  b->Devices().SetSdrplayPort("b");
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning()) << b->Devices().GetFrontendProblem().reason;
  EXPECT_EQ(b->GetFrequency(), FrontEndDevices::kSdrplayDefaultKhz);
  ASSERT_NE(b->Devices().Sdrplay(), nullptr);
  EXPECT_EQ(b->Devices().Sdrplay()->GetSerial(), "2305000009");
  EXPECT_EQ(b->Devices().GetSdrplayModelCode(), kSdrplayRspDx);
  EXPECT_FALSE(b->Devices().GetSdrplayModelName().empty());
  EXPECT_EQ(b->Devices().GetSdrplayPorts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(IqReached(*b, 192000));
  b->Stop();
  b->WaitIdle();
  EXPECT_EQ(b->Devices().Sdrplay(), nullptr);
  EXPECT_EQ(b->Devices().GetSdrplayLnaState(), -1);
}

// A tuner log line while no worker exists goes straight to the diagnostic log.
TEST_F(AppBackendTest, DeviceLogWithoutWorkerGoesToStandardError) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  auto b = Make(FrontEndKind::kTuner, 6095);
  testing::internal::CaptureStderr();
  b->OnDeviceLog("[RP2040] hello");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RP2040] hello\n");
}

// Each front end's fake delivers at its rate, and every sample reaches the worker's PushIQ with
// the pass-through adapter configured for that rate.
TEST_F(AppBackendTest, EachFrontEndDeliversAtItsRate) {
  rtl_.Set("devices", 1);
  for (FrontEndKind kind : {FrontEndKind::kAirspy, FrontEndKind::kRtlSdr, FrontEndKind::kSdrplay}) {
    SCOPED_TRACE(FrontendId(kind));
    auto b = Make(kind, 7000);
    StartAndWait(*b);
    ASSERT_TRUE(b->IsRunning()) << b->Devices().GetFrontendProblem().reason;
    EXPECT_EQ(b->Devices().SampleRate(), 192000);
#if !defined(MIVO_TSAN)
    // These fakes keep wall-clock time, and a loaded two-core machine under the address
    // sanitizer falls behind it (0.84 of real time seen) and then catches up in bursts: the
    // figure is only a rough one. It catches an adapter at the wrong rate (half, double); the
    // exact rate is the spectrum's, below. Under the thread sanitizer the drivers' decimation
    // runs slower than real time.
    EXPECT_NEAR(DeliveredRate(*b, 5.0), 192000.0, 192000.0 / 3);
#endif
    EXPECT_TRUE(IqReached(*b, 192000));
  }
  // The tuner's fake USB completes a transfer only when the test hands one out, so the count of
  // native pairs served is exact and wall-clock time plays no part: of every 81250 pairs the
  // sample path makes 48000 samples.
  auto b = Make(FrontEndKind::kTuner, 7000, {.manual = true});
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning()) << b->Devices().GetFrontendProblem().reason;
  ASSERT_NE(usbCounters_, nullptr);
  auto w = b->Worker();
  auto tuner = b->Devices().TunerDevice();
  ASSERT_NE(tuner, nullptr);
  constexpr double kPerBlock = 32768.0 / 4 * 48000.0 / 81250.0;
  // What the accumulator and the resampler may still hold: two blocks' worth.
  constexpr double kHeld = 2 * kPerBlock;
  int delivered = 0;
  // Hands out `blocks` more, four at a time, the next four only once the worker has all but these
  // (the driver's ring of eight never fills); returns the samples pushed once all but the held
  // part of everything served has arrived.
  auto serve = [&](int blocks) -> double {
    for (int i = 0; i < blocks; i += 4) {
      usbCounters_->Deliver(4);
      delivered += 4;
      EXPECT_TRUE(WaitFor([&] { return usbCounters_->served.load() == delivered; }));
      EXPECT_TRUE(WaitFor([&] { return w->PushedSamples() + kHeld >= (delivered - 4) * kPerBlock; }, 30000ms));
    }
    std::uint64_t n = 0;
    EXPECT_TRUE(WaitFor([&] { return (n = w->PushedSamples()) + kHeld >= delivered * kPerBlock; }, 30000ms));
    return static_cast<double>(n);
  };
  const double n0 = serve(16);
  const double n1 = serve(400);
  EXPECT_NEAR((n1 - n0) / 400, kPerBlock, kPerBlock / 100);
  EXPECT_EQ(tuner->StreamStats().rxDropped, 0u);
  EXPECT_TRUE(IqReached(*b, 48000));
}

// Seeded random Start, Stop and page operations from two threads: whatever the order, the
// object ends idle with no worker and no device open.
TEST_F(AppBackendTest, StartStopStormEndsIdle) {
  rtl_.Set("devices", 1);
  auto b = Make(FrontEndKind::kRtlSdr, 98000);
  auto storm = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 60; ++i) {
      switch (rng() % 5) {
        case 0: b->Start(); break;
        case 1: b->Stop(); break;
        case 2: b->SetFrequency(90000.0 + static_cast<double>(rng() % 10000)); break;
        case 3: b->SelectService(static_cast<int>(rng() % 4)); break;
        default: b->Listening().SetVolume(static_cast<int>(rng() % 120)); break;
      }
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
  };
  std::thread other(storm, 2u);
  storm(1u);
  other.join();
  b->Stop();
  b->WaitIdle();
  EXPECT_FALSE(b->IsRunning());
  EXPECT_FALSE(b->IsStopping());
  EXPECT_EQ(b->Worker(), nullptr);
  EXPECT_EQ(b->Devices().RtlSdr(), nullptr);
  EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
}

TEST_F(AppBackendTest, DestroyedDuringStartAndStop) {
  rtl_.Set("devices", 1);
  for (int i = 0; i < 5; ++i) {
    auto b = Make(FrontEndKind::kRtlSdr, 98000);
    b->Start();
    if (i % 2 == 1) b->Stop();
    b.reset();
  }
  EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
}

TEST_F(AppBackendTest, LostDeviceIsReportedOnce) {
  rtl_.Set("devices", 1);
  auto b = Make(FrontEndKind::kRtlSdr, 98000);
  StartAndWait(*b);
  ASSERT_TRUE(b->IsRunning());
  EXPECT_FALSE(b->Devices().CheckDevices());
  rtl_.Set("unplug", 1);
  ASSERT_TRUE(WaitFor([&] { return b->Devices().CheckDevices().device == FrontEndKind::kRtlSdr; }));
  EXPECT_EQ(b->Devices().GetFrontendProblem().frontend, "rtlsdr");
  rtl_.Set("replug", 1);
}

TEST_F(AppBackendTest, SettingsRoundTripThroughTheStore) {
  auto b = Make(FrontEndKind::kRtlSdr, 98000);
  b->Listening().SetAmBandwidth(3);
  b->Listening().SetAmNoiseReduction(0);
  b.reset();
  Settings reread(settings_->Path());
  EXPECT_EQ(reread.GetInt("am.bandwidth", -1), 3);
  EXPECT_EQ(reread.GetInt("am.noise_reduction", -1), 0);
  EXPECT_EQ(reread.GetInt("io.input_source", -1), -1);  // not persistent
}

}  // namespace
}  // namespace mivo
