#pragma once
// The page bridge's surroundings for tests: a real control object with no device reachable (an
// empty sysfs, no sound card), a settings file of its own, and recording fakes of the page host,
// the front-end manager and the service modules.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/page/PageContext.h"
#include "testkit/TempDir.h"
#include "testkit/TestAudioStream.h"

namespace mivo::page::test {

class FakeHost final : public PageHost {
 public:
  bool has_page = true;
  std::vector<std::string> posted;
  std::string title;
  std::vector<std::string> opened;
  std::string exe_path;

  bool HasPage() const override { return has_page; }
  void PostJson(const std::string& json) override { posted.push_back(json); }
  void SetWindowTitle(const std::string& t) override { title = t; }
  void OpenUri(const std::string& uri) override { opened.push_back(uri); }
  std::string ExecutablePath() const override { return exe_path; }

  // The "msg" of every posted toast, in order.
  std::vector<std::string> Toasts() const {
    std::vector<std::string> out;
    for (const auto& p : posted) {
      const auto j = nlohmann::json::parse(p);
      if (j.value("type", "") == "toast") out.push_back(j.value("msg", ""));
    }
    return out;
  }
};

// The front-end manager as the page sees it; the band plans are the manager's published ones
// (AM and DRM30 144..30000 kHz, FM and DRM+ 87500..108000 kHz).
class FakeFrontends final : public PageFrontends {
 public:
  explicit FakeFrontends(LaunchOptions& launch) : launch_(launch) {}

  std::vector<FrontendInfo> table = {{"hxr410", "HXR-410", true, "ok"},
                                     {"airspy", "Airspy HF+", false, "absent"},
                                     {"rtlsdr", "RTL-SDR", false, "absent"},
                                     {"sdrplay", "SDRplay", false, "absent"}};
  std::string current = "hxr410";
  std::string queued;
  bool pending_restart = false;
  bool pinned = true;
  std::int32_t scanned_sdrplay = 0;
  std::string display_name = "HXR-410";
  std::string file_path;
  bool change_band_result = true;
  std::vector<std::pair<ReceptionMode, double>> change_band_calls;
  // Where a band change puts the mode (the manager's: the backend); null: nowhere.
  AppBackend* backend = nullptr;
  std::vector<std::string> switch_calls;

  std::vector<FrontendInfo> ScanTable() const override { return table; }
  std::string CurrentFrontendId() const override { return current; }
  std::string QueuedFrontendId() const override { return queued; }
  bool PendingRestart() const override { return pending_restart; }
  void SetPendingRestart(bool on) override { pending_restart = on; }
  void SetFrontendPinned(bool on) override { pinned = on; }
  std::int32_t ScannedSdrplayModel() const override { return scanned_sdrplay; }
  std::string FrontendDisplayName() const override { return display_name; }
  std::string FrontendFilePath() const override { return file_path; }
  bool ChangeBand(ReceptionMode mode, double khz) override {
    change_band_calls.emplace_back(mode, khz);
    if (!change_band_result) return false;
    if (backend != nullptr) backend->SetMode(mode);
    launch_.frequency_khz = khz;
    return true;
  }
  void SwitchFrontend(const std::string& id) override { switch_calls.push_back(id); }
  BandList IntersectBandPlan(const TuningRange& range, ReceptionMode mode) const override {
    const bool vhf = mode == ReceptionMode::kFm || mode == ReceptionMode::kDrmPlus;
    const BandList plan = vhf ? BandList{{87500, 108000}} : BandList{{144, 30000}};
    BandList out;
    for (const auto& [pl, ph] : plan)
      for (const auto& [rl, rh] : range.ranges) {
        const double lo = std::max<double>(pl, rl), hi = std::min<double>(ph, rh);
        if (hi > lo) out.emplace_back(lo, hi);
      }
    return out;
  }
  bool IsModeSupported(const TuningRange& range, ReceptionMode mode) const override {
    const bool flag = mode == ReceptionMode::kAm ? range.am : mode == ReceptionMode::kFm ? range.fm : range.drm;
    return flag && !IntersectBandPlan(range, mode).empty();
  }
  bool IsFrequencyInBandPlan(const TuningRange& range, ReceptionMode mode, double khz) const override {
    for (const auto& [lo, hi] : IntersectBandPlan(range, mode))
      if (khz >= lo && khz <= hi) return true;
    return false;
  }
  double DefaultFrequencyForMode(ReceptionMode mode) const override {
    return mode == ReceptionMode::kFm || mode == ReceptionMode::kDrmPlus ? 98000.0 : 9630.0;
  }

 private:
  LaunchOptions& launch_;
};

class RecordingServices final : public PageServices {
 public:
  std::vector<std::string> calls;  // "name(argument)"
  std::vector<UsageSample> usage;
  std::vector<std::string> usage_channels;
  std::vector<QslReceptionSample> qsl;
  UpdateStatus status = [] {
    UpdateStatus none;
    none.automaticCheck = false;
    return none;
  }();
  bool stats_configured = false, stats_on = false, qsl_ready = false;

  void ConfigureUpdater(const std::string& lang) override { calls.push_back("ConfigureUpdater(" + lang + ")"); }
  void CheckForUpdatesWithUi() override { calls.push_back("CheckForUpdatesWithUi()"); }
  void SetUpdateChannel(const std::string& c) override { calls.push_back("SetUpdateChannel(" + c + ")"); }
  void SetAutomaticUpdateCheck(bool on) override {
    calls.push_back(std::string("SetAutomaticUpdateCheck(") + (on ? "1" : "0") + ")");
  }
  UpdateStatus GetUpdateStatus() const override { return status; }
  void SetUsageStatsEnabled(bool on) override {
    calls.push_back(std::string("SetUsageStatsEnabled(") + (on ? "1" : "0") + ")");
  }
  void SetUsageStatsLanguage(const std::string& lang) override {
    calls.push_back("SetUsageStatsLanguage(" + lang + ")");
  }
  bool IsUsageStatsConfigured() const override { return stats_configured; }
  bool IsUsageStatsEnabled() const override { return stats_on; }
  void SampleUsageStats(const UsageSample& s, const std::string& channel) override {
    usage.push_back(s);
    usage_channels.push_back(channel);
  }
  void UpdateQslTracking(const QslReceptionSample& s) override { qsl.push_back(s); }
  bool IsQslReady() const override { return qsl_ready; }
};

// Everything wired together. The control object runs on the tuner front end with an empty
// sysfs, so a start fails at once with a problem named "hxr410" and never reaches hardware.
struct Harness {
  mivo::test::TempDir dir{"page"};
  std::unique_ptr<Settings> settings;
  std::unique_ptr<AppBackend> backend;
  LaunchOptions launch;
  ShellState shell;
  FakeHost host;
  FakeFrontends frontends{launch};
  RecordingServices services;
  FakeClock clock;
  std::vector<std::string> log;
  std::vector<pipeline::OutputDeviceInfo> outputs;
  PageContext ctx;

  Harness() {
    std::filesystem::create_directories(dir.path / "sys");
    std::filesystem::create_directories(dir.path / "dev");
    settings = std::make_unique<Settings>((dir.path / "settings.json").string());
    FrontEndEnvironment env;
    env.soundCard = drm::test::NoSoundCard();
    env.drmChain = pipeline::PlayingChainOptions(env.soundCard);
    env.sysfsRoot = (dir.path / "sys").string();
    env.devRoot = (dir.path / "dev").string();
    env.clock = &clock;
    backend = std::make_unique<AppBackend>(*settings, env);
    backend->SetInputSource(FrontEndKind::kTuner);
    backend->SetFrequency(launch.frequency_khz);
    backend->SetMode(launch.mode);  // as the program hands its start-up mode
    frontends.backend = backend.get();
    frontends.file_path = (dir.path / "frontend.txt").string();
    shell.PageReady = true;
    ctx.backend = backend.get();
    ctx.settings = settings.get();
    ctx.launch = &launch;
    ctx.shell = &shell;
    ctx.host = &host;
    ctx.frontends = &frontends;
    ctx.services = &services;
    ctx.clock = &clock;
    ctx.wall_clock = [] { return std::time_t{1741010709}; };  // 2025-03-03 14:05:09 UTC
    ctx.list_outputs = [this] { return outputs; };
    ctx.log = [this](const std::string& line) { log.push_back(line); };
  }
  ~Harness() {
    backend->Stop();
    backend->WaitIdle();
  }
};

}  // namespace mivo::page::test
