#include "control/FrontendManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/fakes/FakeControl.h"
#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/fakes/FakeUsbBackend.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayDevice.h"
#include "devices/sdrplay/SdrplayFake.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/tuner/VelmoraSDR.h"
#include "pipeline/PortAudioOutput.h"
#include "pipeline/ReceiverWorker.h"
#include "support/DiagnosticsOnStderr.h"
#include "testkit/TempDir.h"
#include "testkit/TestAudioStream.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


std::string FakeLib(const char* rel) { return std::string(MIVO_BIN_DIR) + "/../lib/fakes/" + rel; }

using fake::WaitFor;

// ---------------------------------------------------------------- band plans

// The six ranges a front end can report.
struct RangeRow {
  const char* name;
  TuningRange range;
};
TuningRange Range(bool am, bool fm, std::vector<std::pair<std::int32_t, std::int32_t>> ranges) {
  TuningRange r;
  r.am = am;
  r.fm = fm;
  r.drm = true;
  r.ranges = std::move(ranges);
  return r;
}
const RangeRow kRows[] = {
    {"airspy", Range(true, true, {{1, 31000}, {60000, 260000}})},
    {"hxr420", Range(true, true, {{144, 108000}})},
    {"hxr410", Range(true, false, {{144, 27000}})},
    {"rtl-hf", Range(true, true, {{500, 1766000}})},
    {"rtl", Range(false, true, {{30000, 1766000}})},
    {"sdrplay", Range(true, true, {{10, 260000}})},
};

TEST(BandPlanTest, IntersectionsAndSupportOverTheSixRanges) {
  const BandPlan hf = {{144, 30000}}, vhf = {{87500, 108000}};
  struct Case {
    const char* row;
    BandPlan drm30, fm;
    bool am, drm30ok, drmPlusOk, fmOk;
  };
  const Case cases[] = {
      {"airspy", hf, vhf, true, true, true, true},
      {"hxr420", hf, vhf, true, true, true, true},
      {"hxr410", {{144, 27000}}, {}, true, true, false, false},
      {"rtl-hf", {{500, 30000}}, vhf, true, true, true, true},
      // 144..30000 against 30000..1766000 meets in one point: the high must be strictly above.
      {"rtl", {}, vhf, false, false, true, true},
      {"sdrplay", hf, vhf, true, true, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TuningRange& r = kRows[i].range;
    SCOPED_TRACE(c.row);
    EXPECT_EQ(IntersectBandPlan(r, ReceptionMode::kDrm30), c.drm30);
    EXPECT_EQ(IntersectBandPlan(r, ReceptionMode::kAm), c.drm30);
    EXPECT_EQ(IntersectBandPlan(r, ReceptionMode::kFm), c.fm);
    EXPECT_EQ(IntersectBandPlan(r, ReceptionMode::kDrmPlus), c.fm);
    EXPECT_EQ(IsModeSupported(r, ReceptionMode::kAm), c.am);
    EXPECT_EQ(IsModeSupported(r, ReceptionMode::kDrm30), c.drm30ok);
    EXPECT_EQ(IsModeSupported(r, ReceptionMode::kDrmPlus), c.drmPlusOk);
    EXPECT_EQ(IsModeSupported(r, ReceptionMode::kFm), c.fmOk);
  }
  // The mode flag counts on its own: an HF range without the AM flag does not receive AM.
  TuningRange noAm = kRows[0].range;
  noAm.am = false;
  EXPECT_FALSE(IsModeSupported(noAm, ReceptionMode::kAm));
  EXPECT_TRUE(IsFrequencyInBandPlan(kRows[2].range, ReceptionMode::kAm, 144));
  EXPECT_TRUE(IsFrequencyInBandPlan(kRows[2].range, ReceptionMode::kAm, 27000));
  EXPECT_FALSE(IsFrequencyInBandPlan(kRows[2].range, ReceptionMode::kAm, 27000.1));
  EXPECT_FALSE(IsFrequencyInBandPlan(kRows[0].range, ReceptionMode::kAm, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(IsFrequencyInBandPlan(kRows[0].range, ReceptionMode::kFm, 108000.01));
  EXPECT_EQ(DefaultFrequencyForMode(ReceptionMode::kFm), 98000.0);
  EXPECT_EQ(DefaultFrequencyForMode(ReceptionMode::kDrmPlus), 98000.0);
  EXPECT_EQ(DefaultFrequencyForMode(ReceptionMode::kAm), 9630.0);
}

TEST(BandPlanTest, ModeAndFrequencyFitting) {
  struct Case {
    std::size_t row;
    ReceptionMode mode;
    double khz;
    ReceptionMode wantMode;
    double wantKhz;
  };
  const Case cases[] = {
      {0, ReceptionMode::kAm, 98000, ReceptionMode::kAm, 9630},                // Airspy HF+: the mode stays, the AM default
      {0, ReceptionMode::kFm, 45000, ReceptionMode::kFm, 98000},               // between the Airspy's two bands
      {2, ReceptionMode::kFm, 98000, ReceptionMode::kAm, 9630},                // HXR410: no FM, its partner AM
      {2, ReceptionMode::kDrmPlus, 98000, ReceptionMode::kDrm30, 9630},        // HXR410: DRM+ to DRM30
      {4, ReceptionMode::kDrm30, 9630, ReceptionMode::kDrmPlus, 98000},        // RTL-SDR without HF: DRM30 to DRM+
      {4, ReceptionMode::kAm, 1000, ReceptionMode::kFm, 98000},                // and AM to FM
      {1, ReceptionMode::kDrmPlus, 100000, ReceptionMode::kDrmPlus, 100000},   // already fitting: unchanged
      {3, ReceptionMode::kAm, 600, ReceptionMode::kAm, 600},
      {5, ReceptionMode::kDrm30, 29000.5, ReceptionMode::kDrm30, 29000.5},
  };
  for (const Case& c : cases) {
    const auto [mode, khz] = FitModeAndFrequency(kRows[c.row].range, c.mode, c.khz);
    EXPECT_EQ(mode, c.wantMode) << kRows[c.row].name << " " << pipeline::ReceptionModeText(c.mode) << " " << c.khz;
    EXPECT_EQ(khz, c.wantKhz) << kRows[c.row].name << " " << pipeline::ReceptionModeText(c.mode) << " " << c.khz;
  }
  // A range where neither the wish nor the default lies: the point nearest to the default, the
  // first of two equally near pairs, a later pair only when strictly nearer.
  const struct {
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    ReceptionMode mode;
    double want;
  } nearest[] = {
      {{{144, 5000}}, ReceptionMode::kAm, 5000},
      {{{12000, 20000}}, ReceptionMode::kDrm30, 12000},
      {{{5630, 6000}, {13260, 13630}}, ReceptionMode::kAm, 6000},  // 3630 from 9630 either way: the first
      {{{144, 5000}, {9000, 9500}}, ReceptionMode::kAm, 9500},
      {{{87500, 90000}, {100000, 101000}}, ReceptionMode::kDrmPlus, 100000},  // 2000 away against 8000
  };
  for (const auto& n : nearest) {
    TuningRange r = Range(true, true, n.ranges);
    const auto [mode, khz] = FitModeAndFrequency(r, n.mode, 0.0);
    EXPECT_EQ(mode, n.mode);
    EXPECT_EQ(khz, n.want) << pipeline::ReceptionModeText(n.mode) << " " << n.ranges.front().first;
  }
  // Nothing supported at all: DRM30 and its default.
  const auto [mode, khz] = FitModeAndFrequency(TuningRange{}, ReceptionMode::kFm, 98000);
  EXPECT_EQ(mode, ReceptionMode::kDrm30);
  EXPECT_EQ(khz, 9630.0);
  // The first supported of drm30, drm+, am, fm when neither the mode nor its partner is.
  TuningRange onlyFm = Range(false, true, {{87500, 108000}});
  onlyFm.drm = false;
  EXPECT_EQ(PickSupportedMode(onlyFm, ReceptionMode::kDrm30), ReceptionMode::kFm);
  EXPECT_EQ(PickSupportedMode(onlyFm, ReceptionMode::kAm), ReceptionMode::kFm);
}

// ---------------------------------------------------------------- the remembered choice

TEST(FrontendFileTest, OnlyAFirstLineThatIsExactlyAnIdCounts) {
  test::TempDir dir("frontendfile");
  const std::string path = (dir.path / "frontend.txt").string();
  EXPECT_EQ(ReadFrontendFile(path), "") << "missing";
  EXPECT_EQ(ReadFrontendFile(""), "");
  const struct {
    std::string text, want;
  } cases[] = {
      {"rtlsdr", "rtlsdr"},
      {"airspy\nsdrplay\n", "airspy"},
      {"", ""},
      {"\n", ""},
      {"hxr410\r\n", ""},
      {" hxr410", ""},
      {"HXR410", ""},
      {"auto", ""},
      {std::string("sdr\0play", 8), ""},
      {std::string("\xff\xfe\x00\x01", 4), ""},
      {std::string(1 << 20, 'a'), ""},
      {std::string(63, ' ') + "\nrtlsdr", ""},
  };
  for (const auto& c : cases) {
    test::WriteAll(path, c.text);
    EXPECT_EQ(ReadFrontendFile(path), c.want) << c.text.substr(0, 20);
  }
  fs::remove(path);
  fs::create_directory(path);  // unreadable as a file
  EXPECT_EQ(ReadFrontendFile(path), "");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // opening it for a blocking read would wait for a writer
  EXPECT_EQ(ReadFrontendFile(path), "");
}

TEST(FrontendFileTest, LivesInTheDataFolder) {
  test::TempDir dir("xdgdata");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  const std::string path = FrontendFilePath();
  EXPECT_EQ(path, (dir.path / "MIVO" / "frontend.txt").string());
  EXPECT_TRUE(fs::is_directory(dir.path / "MIVO"));
  if (old != nullptr)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

// ---------------------------------------------------------------- the manager over the fakes

// A backend and a manager on their own settings and front-end files, with every front end's
// fake in place of devices: libairspyhf by the run path, librtlsdr by the variable, the SDRplay
// API as a binding of its own, the tuner as firmware on a terminal behind a fake sysfs and USB.
class FrontendManagerTest : public testing::Test {
 public:  // the hot-plug cases below steer the fakes through the fixture
  FrontendManagerTest() {
    ::setenv("HXR_RTLSDR_LIB", FakeLib("rtlsdr/librtlsdr.so.0").c_str(), 1);
    airspy_.Reset();
    rtl_.Reset();
    PlugTuner("0001");
    settings_ = std::make_unique<Settings>((dir_.path / "imgui_settings.json").string());
    FrontEndEnvironment env;
    env.soundCard = drm::test::NoSoundCard();
    env.drmChain = pipeline::PlayingChainOptions(env.soundCard);
    env.sysfsRoot = sys_.SysRoot();
    env.devRoot = sys_.DevRoot();
    env.usb = [this] {
      std::lock_guard<std::mutex> lock(usbMutex_);
      auto backend = std::make_unique<test::FakeUsbBackend>(usb_);
      usbCounters_ = backend->Share();
      return backend;
    };
    env.sdrplay = sdrplayApi_;
    backend_ = std::make_unique<AppBackend>(*settings_, env);
    backend_->SetMode(options_.mode);  // as the program hands its start-up mode
    manager_ = std::make_unique<FrontendManager>(*backend_, options_, env, FrontendFile());
    RefreshSdrplay();
  }
  ~FrontendManagerTest() override {
    manager_.reset();
    backend_.reset();
    sdrplayApi_->Shutdown();
  }

  std::string FrontendFile() const { return (dir_.path / "frontend.txt").string(); }
  // The SDRplay cache is filled by its own thread; a listing here puts the fake's devices in it.
  void RefreshSdrplay() { sdrplayApi_->QueryDevices(); }
  void PlugTuner(const char* pid) {
    sys_.AddDevice("1-1", "1209", pid, "SER1", "Velmora", "ttyACM0", firmware_.path());
    std::lock_guard<std::mutex> lock(usbMutex_);
    usb_.devices = {{0x1209, static_cast<std::uint16_t>(std::stoi(pid, nullptr, 16)), "SER1"}};
  }
  void UnplugTuner() {
    fs::remove_all(sys_.Devices() / "1-1");
    fs::remove(fs::path(sys_.DevRoot()) / "ttyACM0");
  }
  // Which fakes answer: {tuner, airspy, rtlsdr, sdrplay}.
  void Present(bool tuner, bool airspy, bool rtl, bool sdrplay) {
    if (!tuner) UnplugTuner();
    airspy_.Set("devices", airspy ? 1 : 0);
    rtl_.Set("devices", rtl ? 1 : 0);
    sdrplay_.Set("devices", sdrplay ? 1 : 0);
    RefreshSdrplay();
  }
  // One tick of the window timer; the backend's threads get a moment between ticks.
  void Tick() {
    manager_->PollFrontends(++tick_);
    std::this_thread::sleep_for(20ms);
  }
  // Ticks until `p` holds, at most `n` ticks; the ticks taken, or -1.
  template <typename Pred>
  int TicksUntil(Pred p, int n) {
    for (int i = 1; i <= n; ++i) {
      Tick();
      if (p()) return i;
    }
    return -1;
  }
  // The current front end runs and its samples reach the worker.
  bool Receiving() {
    if (!backend_->IsRunning()) return false;
    backend_->WaitIdle();
    auto w = backend_->Worker();
    return w != nullptr && WaitFor([&] { return w->PushedSamples() > 0; });
  }
  void SelectAndStart(const std::string& id) {
    manager_->ScanFrontends();
    manager_->SetCurrentFrontendId("");
    manager_->SwitchFrontend(id);
    ASSERT_EQ(manager_->CurrentFrontendId(), id);
    manager_->ListenerStart();
    ASSERT_TRUE(Receiving()) << backend_->Devices().GetFrontendProblem().reason;
  }

  test::TempDir dir_{"frontends"};
  fake::Control airspy_{FakeLib("airspyhf/libairspyhf.so.1"), "fake_airspyhf"};
  fake::Control rtl_{FakeLib("rtlsdr/librtlsdr.so.0"), "fake_rtlsdr"};
  fake::Sdrplay sdrplay_;
  std::shared_ptr<SdrplayApi> sdrplayApi_ = std::make_shared<SdrplayApi>(fake::SdrplayOnly(fake::SdrplayPath()));
  test::FakeTunerFirmware firmware_;
  test::FakeSysfs sys_;
  std::mutex usbMutex_;
  test::FakeUsbBackend::Config usb_;
  std::shared_ptr<test::FakeUsbBackend::Counters> usbCounters_;
  std::unique_ptr<Settings> settings_;
  LaunchOptions options_;
  std::unique_ptr<AppBackend> backend_;
  std::unique_ptr<FrontendManager> manager_;
  std::int32_t tick_ = 0;
};

TEST_F(FrontendManagerTest, ScanTableOverTheFakes) {
  manager_->ScanFrontends();
  const auto& t = manager_->Table();
  ASSERT_EQ(t.size(), 4u);
  const char* ids[] = {"hxr410", "airspy", "rtlsdr", "sdrplay"};
  const char* names[] = {"HXR-410", "Airspy HF+", "RTL-SDR", "SDRplay RSPdx"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(FrontendId(t[i].kind), ids[i]);
    EXPECT_EQ(t[i].display_name, names[i]);
    EXPECT_TRUE(t[i].present) << ids[i];
    EXPECT_EQ(t[i].state, "ok") << ids[i];
  }
  EXPECT_EQ(manager_->ScannedSdrplayModel(), kSdrplayRspDx);

  // An HXR420 among the tuners names the entry after the product line; an RSPduo without a
  // single tuner is busy; a dongle whose USB strings cannot be read gives no access.
  sys_.AddDevice("1-2", "1209", "0420", "SER2", "Velmora");
  sdrplay_.SetText("device:0", "2407000123,3,2");
  RefreshSdrplay();
  rtl_.Set("refuse:rtlsdr_get_device_usb_strings", -1);
  manager_->ScanFrontends();
  EXPECT_EQ(manager_->Find(FrontEndKind::kTuner)->display_name, "Velmora SDR Tuner 100");
  EXPECT_EQ(manager_->Find(FrontEndKind::kSdrplay)->state, "busy");
  EXPECT_EQ(manager_->ScannedSdrplayModel(), kSdrplayRspDuo);
  EXPECT_EQ(manager_->Find(FrontEndKind::kRtlSdr)->state, "noaccess");
  EXPECT_TRUE(manager_->IsFrontendPresent(FrontEndKind::kRtlSdr));

  // Nothing attached: each is absent, the tuner keeps the product-line name, the RSP model resets.
  fs::remove_all(sys_.Devices() / "1-2");
  Present(false, false, false, false);
  manager_->ScanFrontends();
  for (const auto& f : manager_->Table()) {
    EXPECT_FALSE(f.present) << FrontendId(f.kind);
    EXPECT_EQ(f.state, "absent") << FrontendId(f.kind);
  }
  EXPECT_EQ(manager_->Find(FrontEndKind::kTuner)->display_name, "Velmora SDR Tuner 100");
  EXPECT_EQ(manager_->Find(FrontEndKind::kSdrplay)->display_name, "SDRplay");
  EXPECT_EQ(manager_->ScannedSdrplayModel(), 0);
  // An id that names no front end stops where the text becomes a kind.
  EXPECT_FALSE(SourceKindOf("nosuch"));
}

// The library states of the two run-time bindings, each on a binding of its own.
TEST_F(FrontendManagerTest, LibraryStatesOfRtlSdrAndSdrplay) {
  struct Case {
    std::string rtlFile;
    const char* want;
  };
  const Case cases[] = {
      {(dir_.path / "none.so").string(), "nodll"},
      {FakeLib("needs-missing/libneeds_missing.so"), "dlldep"},
      {settings_->Path(), "dllbad"},  // not a library
  };
  for (const Case& c : cases) {
    settings_->Save();
    // Bound once, from the given file only (the system's copy would be the fake already loaded).
    RtlSdrSearch search;
    search.envSet = true;
    search.envValue = c.rtlFile;
    auto binding = std::make_shared<RtlSdrBinding>();
    EXPECT_FALSE(binding->Load(search));
    FrontEndEnvironment env;
    env.sysfsRoot = sys_.SysRoot();
    env.devRoot = sys_.DevRoot();
    env.rtlsdr = binding;
    auto api = std::make_shared<SdrplayApi>(fake::SdrplayOnly((dir_.path / "none.so").string()));
    api->QueryDevices();
    env.sdrplay = api;
    FrontendManager m(*backend_, options_, env, FrontendFile());
    m.ScanFrontends();
    EXPECT_EQ(m.Find(FrontEndKind::kRtlSdr)->state, c.want) << c.rtlFile;
    EXPECT_FALSE(m.IsFrontendPresent(FrontEndKind::kRtlSdr));
    EXPECT_EQ(m.Find(FrontEndKind::kSdrplay)->state, "noapi");
  }
}

TEST_F(FrontendManagerTest, ChoiceFallsBackInOrder) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  Present(false, false, false, false);
  manager_->ScanFrontends();
  EXPECT_EQ(manager_->PickFrontend(""), "hxr410");
  EXPECT_EQ(manager_->PickFrontend("sdrplay"), "sdrplay");
  Present(false, false, true, true);
  manager_->ScanFrontends();
  EXPECT_EQ(manager_->PickFrontend("sdrplay"), "sdrplay");
  EXPECT_EQ(manager_->PickFrontend("airspy"), "rtlsdr");  // remembered but absent: first present
  EXPECT_EQ(manager_->PickFrontend(""), "rtlsdr");

  // Start-up: "auto" takes the remembered choice; a command-line id is kept and pinned.
  ASSERT_TRUE(manager_->SaveLastFrontend("sdrplay"));
  EXPECT_EQ(test::ReadAll(FrontendFile()), "sdrplay");
  EXPECT_FALSE(manager_->SaveLastFrontend("auto"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(manager_->StartupChoice(false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[frontend] using sdrplay\n");
  EXPECT_EQ(options_.input_source, "sdrplay");
  EXPECT_EQ(backend_->Devices().SourceKind(), FrontEndKind::kSdrplay);
  EXPECT_FALSE(manager_->FrontendPinned());
  EXPECT_EQ(manager_->FrontendDisplayName(), "SDRplay RSPdx");

  options_.input_source = "airspy";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(manager_->StartupChoice(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[frontend] using airspy (set on the command line)\n");
  EXPECT_EQ(manager_->CurrentFrontendId(), "airspy");
  EXPECT_EQ(backend_->Devices().SourceKind(), FrontEndKind::kAirspy);
  EXPECT_TRUE(manager_->FrontendPinned());

  options_.input_source = "nosuch";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->StartupChoice(true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown front end: nosuch"), std::string::npos);
}

// The Part's switching examples, idle: each switch fits mode and frequency to the new front end.
TEST_F(FrontendManagerTest, SwitchFitsModeAndFrequency) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  manager_->ScanFrontends();
  struct Case {
    const char* id;
    ReceptionMode mode;
    double khz;
    ReceptionMode wantMode;
    double wantKhz;
  };
  const Case cases[] = {
      {"airspy", ReceptionMode::kAm, 98000, ReceptionMode::kAm, 9630},
      {"hxr410", ReceptionMode::kFm, 98000, ReceptionMode::kAm, 9630},
      {"rtlsdr", ReceptionMode::kDrm30, 9630, ReceptionMode::kDrmPlus, 98000},
      {"sdrplay", ReceptionMode::kDrmPlus, 9630, ReceptionMode::kDrmPlus, 98000},
      {"airspy", ReceptionMode::kFm, 98000, ReceptionMode::kFm, 98000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    manager_->SetCurrentFrontendId("none");
    backend_->SetMode(c.mode);
    options_.frequency_khz = c.khz;
    testing::internal::CaptureStderr();
    manager_->SwitchFrontend(c.id);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("[frontend] switched to ") + c.id + "\n"), std::string::npos) << log;
    EXPECT_EQ(manager_->CurrentFrontendId(), c.id);
    EXPECT_EQ(options_.input_source, c.id);
    EXPECT_EQ(backend_->Devices().SourceKind(), SourceKindOf(c.id));
    EXPECT_EQ(backend_->Mode(), c.wantMode);
    EXPECT_EQ(options_.frequency_khz, c.wantKhz);
    EXPECT_EQ(backend_->GetFrequency(), c.wantKhz);
  }
  // An unknown id: the message, and nothing changes.
  testing::internal::CaptureStderr();
  manager_->SwitchFrontend("hxr999");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unknown front end: hxr999 (this build supports hxr410/airspy/rtlsdr/sdrplay only)\n");
  EXPECT_EQ(manager_->CurrentFrontendId(), "airspy");
  EXPECT_EQ(options_.input_source, "airspy");
  EXPECT_EQ(backend_->Devices().SourceKind(), FrontEndKind::kAirspy);
  EXPECT_TRUE(manager_->QueuedFrontendId().empty());
}

TEST_F(FrontendManagerTest, ChangeBandRefusesWhatTheFrontEndCannotReceive) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  manager_->ScanFrontends();
  manager_->SwitchFrontend("rtlsdr");
  ASSERT_EQ(backend_->Mode(), ReceptionMode::kDrmPlus);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->ChangeBand(ReceptionMode::kAm, 1000));
  EXPECT_FALSE(manager_->ChangeBand(ReceptionMode::kFm, 120000));
  EXPECT_FALSE(manager_->ChangeBand(ReceptionMode::kFm, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[band] the current front end does not support am, ignored\n"
            "[band] fm 120000.0 kHz is outside the tuning range, ignored\n"
            "[band] fm nan kHz is outside the tuning range, ignored\n");
  EXPECT_EQ(backend_->Mode(), ReceptionMode::kDrmPlus);
  EXPECT_EQ(options_.frequency_khz, 98000.0);
  EXPECT_TRUE(manager_->ChangeBand(ReceptionMode::kFm, 101700));
  EXPECT_EQ(backend_->Mode(), ReceptionMode::kFm);
  EXPECT_EQ(backend_->GetFrequency(), 101700.0);
  EXPECT_EQ(backend_->Mode(), ReceptionMode::kFm);
}

// Unplugged while idle: within 8 ticks the remembered choice (or the first present) takes over;
// a pinned front end stays.
TEST_F(FrontendManagerTest, IdleUnplugSwitchesUnlessPinned) {
  manager_->ScanFrontends();
  manager_->SwitchFrontend("rtlsdr");
  ASSERT_TRUE(manager_->SaveLastFrontend("sdrplay"));
  rtl_.Set("devices", 0);
  EXPECT_GE(TicksUntil([&] { return manager_->CurrentFrontendId() == "sdrplay"; }, 8), 1);
  EXPECT_EQ(backend_->Devices().SourceKind(), FrontEndKind::kSdrplay);
  EXPECT_EQ(manager_->LastRescanTick(), 8);

  // The remembered one absent too: the first present in table order.
  sdrplay_.Set("devices", 0);
  RefreshSdrplay();
  EXPECT_GE(TicksUntil([&] { return manager_->CurrentFrontendId() == "hxr410"; }, 8), 1);

  manager_->SwitchFrontend("airspy");
  manager_->SetFrontendPinned(true);
  airspy_.Set("devices", 0);
  EXPECT_EQ(TicksUntil([&] { return manager_->CurrentFrontendId() != "airspy"; }, 24), -1);
  EXPECT_FALSE(manager_->IsFrontendPresent(FrontEndKind::kAirspy));
}

// Two switch requests while reception stops: the last wins, and reception starts on it.
TEST_F(FrontendManagerTest, SwitchesWhileStoppingKeepTheLast) {
  SelectAndStart("rtlsdr");
  manager_->SwitchFrontend("airspy");
  EXPECT_EQ(manager_->QueuedFrontendId(), "airspy");
  EXPECT_TRUE(manager_->StartAfterSwitch());
  EXPECT_FALSE(backend_->IsRunning());
  manager_->SwitchFrontend("sdrplay");
  EXPECT_EQ(manager_->QueuedFrontendId(), "sdrplay");
  EXPECT_EQ(manager_->CurrentFrontendId(), "rtlsdr");
  ASSERT_GE(TicksUntil([&] { return manager_->CurrentFrontendId() == "sdrplay"; }, 300), 1);
  EXPECT_TRUE(manager_->QueuedFrontendId().empty());
  EXPECT_FALSE(manager_->StartAfterSwitch());
  EXPECT_TRUE(Receiving());
  EXPECT_NE(backend_->Devices().Sdrplay(), nullptr);
  EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
}

// A drm30/drm+ change on a running HXR420 stops and restarts the run at the other output rate;
// a stop by the listener before the restart keeps reception off.
TEST_F(FrontendManagerTest, DrmVariantChangeOnTheTunerRestarts) {
  const mivo::test::DiagnosticsOnStderr diagnostics;  // the test reads diagnostic lines
  fs::remove_all(sys_.Devices() / "1-1");
  fs::remove(fs::path(sys_.DevRoot()) / "ttyACM0");
  PlugTuner("0420");
  {
    std::lock_guard<std::mutex> lock(usbMutex_);
    usb_.nativeRate = 650000;
  }
  backend_->SetMode(ReceptionMode::kDrm30);
  options_.frequency_khz = 9630;
  SelectAndStart("hxr410");
  EXPECT_EQ(backend_->Devices().SampleRate(), 48000);
  EXPECT_EQ(manager_->FrontendDisplayName(), "Velmora SDR Tuner 100");
  const auto first = backend_->Worker();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(manager_->ChangeBand(ReceptionMode::kDrmPlus, 98000));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[band] 420 DRM30/DRM+ change, restarting reception to change the device output rate\n"),
            std::string::npos);
  EXPECT_TRUE(manager_->PendingRestart());
  manager_->ListenerStart();  // does not start while the restart waits
  ASSERT_GE(TicksUntil([&] { return !manager_->PendingRestart(); }, 300), 1);
  ASSERT_TRUE(Receiving());
  EXPECT_NE(backend_->Worker(), first);
  EXPECT_EQ(backend_->Devices().SampleRate(), 192000);
  EXPECT_EQ(backend_->Mode(), ReceptionMode::kDrmPlus);

  // Between the DRM variants and AM: no restart.
  EXPECT_TRUE(manager_->ChangeBand(ReceptionMode::kAm, 9630));
  EXPECT_FALSE(manager_->PendingRestart());
  EXPECT_TRUE(manager_->ChangeBand(ReceptionMode::kDrm30, 9630));
  EXPECT_FALSE(manager_->PendingRestart());
  EXPECT_TRUE(manager_->ChangeBand(ReceptionMode::kDrmPlus, 98000));
  ASSERT_TRUE(manager_->PendingRestart());
  manager_->ListenerStop();
  EXPECT_FALSE(manager_->PendingRestart());
  EXPECT_EQ(TicksUntil([&] { return backend_->IsRunning(); }, 16), -1);
}

// ---------------------------------------------------------------- hot-plug

// Each front end's way of going away and coming back. The tuner's fake USB cannot be pulled
// while a backend holds it, so its first run is set up to end in "no device" after a few blocks.
struct HotPlug {
  const char* id;
  std::function<void(FrontendManagerTest&)> before, unplug, replug;
};

class FrontendHotPlugTest : public FrontendManagerTest, public testing::WithParamInterface<int> {
 protected:
  HotPlug Case() {
    auto nothing = [](FrontendManagerTest&) {};
    switch (GetParam()) {
      case 0:
        return {"rtlsdr", nothing, [](FrontendManagerTest& t) {
                  t.rtl_.Set("ignore_cancels", -1);  // a read loop deaf to cancels
                  t.rtl_.Set("unplug", 1);
                }, [](FrontendManagerTest& t) {
                  t.rtl_.Set("ignore_cancels", 0);
                  t.rtl_.Set("replug", 1);
                }};
      case 1:
        return {"airspy", nothing, [](FrontendManagerTest& t) { t.airspy_.Set("unplug", 1); },
                [](FrontendManagerTest& t) { t.airspy_.Set("replug", 1); }};
      case 2:
        return {"sdrplay", nothing, [](FrontendManagerTest& t) {
                  t.sdrplay_.Set("devices", 0);
                  t.sdrplay_.Event(sdrplay_api_DeviceRemoved, false);
                  t.RefreshSdrplay();
                }, [](FrontendManagerTest& t) {
                  t.sdrplay_.Set("devices", 1);
                  t.RefreshSdrplay();
                }};
      default:
        return {"hxr410", [](FrontendManagerTest& t) {
                  std::lock_guard<std::mutex> lock(t.usbMutex_);
                  t.usb_.blocks = 40;
                  t.usb_.unplugAfterBlocks = true;
                }, [](FrontendManagerTest& t) {
                  t.UnplugTuner();
                  std::lock_guard<std::mutex> lock(t.usbMutex_);
                  t.usb_.unplugAfterBlocks = false;
                  t.usb_.blocks = 1 << 30;
                }, [](FrontendManagerTest& t) { t.PlugTuner("0001"); }};
    }
  }
};

TEST_P(FrontendHotPlugTest, LossStopsWithAReasonAndReplugResumes) {
  const HotPlug c = Case();
  c.before(*this);
  SelectAndStart(c.id);
  manager_->SetFrontendPinned(false);
  testing::internal::CaptureStderr();
  c.unplug(*this);
  // The driver notices by its own means (a failed transfer, the API's event): the next tick after
  // that stops reception.
  const auto lost = [&] {
    if (auto r = backend_->Devices().RtlSdr()) return r->IsLost();
    if (auto a = backend_->Devices().Airspy()) return a->IsLost();
    if (auto s = backend_->Devices().Sdrplay()) return s->IsLost();
    if (auto v = backend_->Devices().TunerDevice()) return v->IsLost();
    return false;
  };
  ASSERT_TRUE(WaitFor(lost, 10000ms));
  EXPECT_EQ(TicksUntil([&] { return !backend_->IsRunning(); }, 4), 1);
  EXPECT_EQ(manager_->PendingResume(), c.id);
  EXPECT_EQ(backend_->Devices().GetFrontendProblem().frontend, c.id);
  backend_->WaitIdle();  // every driver thread ends with the stop
  EXPECT_FALSE(backend_->IsStopping());
  EXPECT_EQ(backend_->Worker(), nullptr);
  const FrontEndDevices& devices = backend_->Devices();
  EXPECT_TRUE(!devices.RtlSdr() && !devices.Airspy() && !devices.Sdrplay() && !devices.TunerDevice());
  EXPECT_EQ(rtl_.Get("loop_running"), 0);
  EXPECT_EQ(rtl_.Get("opens"), rtl_.Get("closes"));
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = std::string("[frontend] ") + c.id + " lost: ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per loss";
  EXPECT_NE(log.find("; reception stopped, resumes when it is back\n"), std::string::npos);

  // Absent for a while: the current front end is kept although others are present.
  EXPECT_EQ(TicksUntil([&] { return backend_->IsRunning() || manager_->CurrentFrontendId() != c.id; }, 17), -1);
  c.replug(*this);
  EXPECT_GE(TicksUntil([&] { return backend_->IsRunning(); }, 8), 1);
  EXPECT_TRUE(manager_->PendingResume().empty());
  EXPECT_TRUE(Receiving()) << backend_->Devices().GetFrontendProblem().reason;
  EXPECT_EQ(manager_->CurrentFrontendId(), c.id);
}

TEST_P(FrontendHotPlugTest, ListenersStopCancelsTheResume) {
  const HotPlug c = Case();
  c.before(*this);
  SelectAndStart(c.id);
  c.unplug(*this);
  ASSERT_GE(TicksUntil([&] { return !manager_->PendingResume().empty(); }, 400), 1);
  manager_->ListenerStop();
  EXPECT_TRUE(manager_->PendingResume().empty());
  c.replug(*this);
  EXPECT_EQ(TicksUntil([&] { return backend_->IsRunning(); }, 17), -1);
  EXPECT_EQ(manager_->CurrentFrontendId(), c.id);
}

std::string HotPlugName(const testing::TestParamInfo<int>& i) {
  static const char* const kNames[] = {"RtlSdr", "AirspyHf", "Sdrplay", "Tuner"};
  return kNames[i.param];
}
INSTANTIATE_TEST_SUITE_P(FrontEnds, FrontendHotPlugTest, testing::Values(0, 1, 2, 3), HotPlugName);

// A device listed again before it can be opened: the resumed start fails with the driver's
// reason, and the resume waits for the next rescan instead of giving up.
TEST_F(FrontendManagerTest, ResumeWhoseStartFailsWaitsAgain) {
  SelectAndStart("rtlsdr");
  rtl_.Set("unplug", 1);
  ASSERT_GE(TicksUntil([&] { return manager_->PendingResume() == "rtlsdr"; }, 400), 1);
  backend_->WaitIdle();
  rtl_.Set("refuse:rtlsdr_open", -3);
  rtl_.Set("replug", 1);
  testing::internal::CaptureStderr();
  ASSERT_GE(TicksUntil([&] { return manager_->PendingResume().empty(); }, 8), 1);  // the attempt
  backend_->WaitIdle();
  EXPECT_FALSE(backend_->IsRunning());
  EXPECT_GE(TicksUntil([&] { return manager_->PendingResume() == "rtlsdr"; }, 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[frontend] rtlsdr did not start again: "), std::string::npos);
  rtl_.Set("refuse:rtlsdr_open", 0);
  EXPECT_GE(TicksUntil([&] { return backend_->IsRunning(); }, 8), 1);
  EXPECT_TRUE(Receiving());
  EXPECT_TRUE(backend_->Devices().GetFrontendProblem().frontend.empty());
  // Stopped by the listener after the resume: nothing starts again.
  manager_->ListenerStop();
  EXPECT_EQ(TicksUntil([&] { return backend_->IsRunning(); }, 17), -1);
}

// A device that is gone between the scan and the start: the start fails with the problem named,
// and the next rescan sees it absent; plugged and unplugged within a tick never starts two runs.
TEST_F(FrontendManagerTest, VanishedBeforeTheStartAndFlapping) {
  manager_->ScanFrontends();
  manager_->SwitchFrontend("airspy");
  airspy_.Set("devices", 0);
  manager_->ListenerStart();
  backend_->WaitIdle();
  EXPECT_FALSE(backend_->IsRunning());
  EXPECT_EQ(backend_->Devices().GetFrontendProblem().frontend, "airspy");
  manager_->SetFrontendPinned(true);
  ASSERT_GE(TicksUntil([&] { return manager_->LastRescanTick() == tick_; }, 8), 1);
  EXPECT_FALSE(manager_->IsFrontendPresent(FrontEndKind::kAirspy));

  airspy_.Set("devices", 1);
  rtl_.Set("devices", 1);
  SelectAndStart("rtlsdr");
  for (int i = 0; i < 20; ++i) {
    rtl_.Set("unplug", 1);
    rtl_.Set("replug", 1);
    Tick();
    EXPECT_LE(rtl_.Get("opens") - rtl_.Get("closes"), 1);
  }
  // Whatever the driver saw, one dongle handle at most is open, and one run.
  backend_->WaitIdle();
  EXPECT_LE(rtl_.Get("opens") - rtl_.Get("closes"), 1);
  EXPECT_EQ(backend_->IsRunning(), backend_->Worker() != nullptr);
}

}  // namespace
}  // namespace mivo
