#pragma once
// Everything the page bridge and the state message reach outside themselves, gathered in one
// record so that the shell, the front-end manager and the service modules plug in from above and
// tests plug in fakes: the shell's process-wide values, the page host (posting, window title,
// opening links), the front-end manager, the updater, usage report and QSL services, the
// sound-card list and the clocks. All of it is used on the UI thread only.
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Clock.h"
#include "app/page/ShellState.h"
#include "app/qsl/QslTracking.h"
#include "app/update/UpdateStatus.h"
#include "app/usage/UsageReport.h"
#include "control/AppBackend.h"
#include "control/LaunchOptions.h"
#include "control/Settings.h"
#include "drm/data/StationLogo.h"
#include "pipeline/PortAudioHost.h"

namespace mivo::page {

// The window and its web view.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // A web view exists; messages posted without one are dropped.
  virtual bool HasPage() const = 0;
  // Posts one compact JSON text to the page.
  virtual void PostJson(const std::string& json) = 0;
  // Sets the main window's title when the window exists.
  virtual void SetWindowTitle(const std::string& title) = 0;
  // Hands an https or file URI to the desktop (the caller checked it).
  virtual void OpenUri(const std::string& uri) = 0;
  // The running program's full path ("/usr/bin/mivo"); empty when unknown.
  virtual std::string ExecutablePath() const = 0;
};

// One entry of the front-end scan table.
struct FrontendInfo {
  std::string id, name;
  bool present = false;
  std::string state;  // "ok", "absent", "nodll", "busy", ...
};

using BandList = std::vector<std::pair<double, double>>;  // (low, high) kHz

// What the page needs of the front-end manager.
class PageFrontends {
 public:
  virtual ~PageFrontends() = default;
  virtual std::vector<FrontendInfo> ScanTable() const = 0;
  virtual std::string CurrentFrontendId() const = 0;
  virtual std::string QueuedFrontendId() const = 0;
  virtual bool PendingRestart() const = 0;
  virtual void SetPendingRestart(bool on) = 0;
  virtual void SetFrontendPinned(bool on) = 0;
  // The RSP model of the last scan, 0 when none.
  virtual std::int32_t ScannedSdrplayModel() const = 0;
  virtual std::string FrontendDisplayName() const = 0;
  // The file of the remembered choice (its folder exists afterwards when it could be made).
  virtual std::string FrontendFilePath() const = 0;
  virtual bool ChangeBand(ReceptionMode mode, double khz) = 0;
  virtual void SwitchFrontend(const std::string& id) = 0;
  virtual BandList IntersectBandPlan(const TuningRange& range, ReceptionMode mode) const = 0;
  virtual bool IsModeSupported(const TuningRange& range, ReceptionMode mode) const = 0;
  virtual bool IsFrequencyInBandPlan(const TuningRange& range, ReceptionMode mode, double khz) const = 0;
  virtual double DefaultFrequencyForMode(ReceptionMode mode) const = 0;
};

// The updater's state as the page shows it.
using UpdateStatus = update::UpdateStatus;

// One second of reception as the usage report and the QSL tracker see it: their own records, so
// the bridge hands them on whole.
using UsageSample = usage::UsageSample;
using QslReceptionSample = qsl::QslReceptionSample;

// The updater, the usage report and the QSL module as the page bridge calls them (the program's
// are in app/wiring). The defaults serve a context given no modules: QSL actions are consumed,
// samples dropped, and the switches read off.
class PageServices {
 public:
  virtual ~PageServices() = default;
  // True when the action belongs to the QSL module (every "qsl_" name).
  virtual bool HandleQslAction(const std::string& action, const nlohmann::json& message);
  virtual void ConfigureUpdater(const std::string& /*lang*/) {}
  virtual void CheckForUpdatesWithUi() {}
  virtual void SetUpdateChannel(const std::string& /*channel*/) {}
  virtual void SetAutomaticUpdateCheck(bool /*on*/) {}
  // Without an update checker: nothing configured and no automatic check.
  virtual UpdateStatus GetUpdateStatus() const {
    UpdateStatus none;
    none.automaticCheck = false;
    return none;
  }
  virtual void SetUsageStatsEnabled(bool /*on*/) {}
  virtual void SetUsageStatsLanguage(const std::string& /*lang*/) {}
  virtual bool IsUsageStatsConfigured() const { return false; }
  virtual bool IsUsageStatsEnabled() const { return false; }
  virtual void SampleUsageStats(const UsageSample& /*sample*/, const std::string& /*channel*/) {}
  virtual void UpdateQslTracking(const QslReceptionSample& /*sample*/) {}
  virtual bool IsQslReady() const { return false; }

  // The stand-ins alone, shared by every context that is given no modules.
  static PageServices* Stubs();
};

// A recording played in place of a front end ("--iq-file"): the page shows it as the input.
struct RecordingInput {
  std::string name;  // the file's name, without its folder
  double khz = 0.0;  // its frequency when known (given on the command line or in the name), else 0
  // It could not be opened (not a recording, no samples): nothing plays, a start only tells why.
  bool refused = false;
};

// What the state builder remembers between messages.
struct StateMemory {
  std::uint64_t last_am_fm_count = 0;
  std::int32_t last_am_fm_change_tick = -1000;
  std::int32_t last_lock_logged = -1;  // the lock the log last named (-1: none yet)
  std::int32_t last_audio_logged = -1;  // the DRM audio status the log last named (-1: none yet)
  std::int32_t last_heard_instead_logged = -1;  // the service it named as heard instead (-1: none)
  // The tick whose message took the one-second samples: a message posted between ticks (a page
  // loaded, the heard audio changed) takes none of its own.
  std::int32_t last_sampled_tick = -1;
  std::string last_slide_signature;
  std::int32_t last_guide_revision = 0;
  std::uint64_t file_failures_told = 0;  // the run's audio-file failures the page was told of
  std::uint64_t settings_save_failures_told = 0;  // the settings saves that failed the page was told of
  std::string recording_problem_told;  // why the recording stopped, as the page was told ("": nothing)
  // Each service's logo as last encoded for the page, with the image it was encoded from: a logo
  // is encoded again only when its image changed, not every tick.
  struct EncodedLogo {
    drm::StationLogo image;
    std::string uri;
  };
  std::map<std::uint32_t, EncodedLogo> encoded_logos;
};

struct PageContext {
  AppBackend* backend = nullptr;  // null until the control object exists
  Settings* settings = nullptr;
  LaunchOptions* launch = nullptr;
  ShellState* shell = nullptr;
  PageHost* host = nullptr;
  PageFrontends* frontends = nullptr;
  PageServices* services = PageServices::Stubs();
  // Set while a recording is the input: no front end, no tuner, and its own frequency.
  std::optional<RecordingInput> recording;
  // The steady clock of the reception threads (the transmission-stop deadline is on it).
  Clock* clock = &Clock::System();
  // Wall-clock seconds since 1970 (slide file names in local time, the QSL sample in UTC).
  std::function<std::time_t()> wall_clock = [] { return std::time(nullptr); };
  // The sound card's output devices.
  std::function<std::vector<pipeline::OutputDeviceInfo>()> list_outputs = pipeline::ListOutputDevices;
  // Where diagnostic lines of the bridge go (the "[JS→C] ..." line without its line end); empty:
  // the process log.
  std::function<void(const std::string&)> log;
  StateMemory memory;
  // The text of the last posted message; kept for its capacity.
  std::string post_buffer;
};

}  // namespace mivo::page
