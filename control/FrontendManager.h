#pragma once
// Which of the four front ends the receiver uses, and the fitting of the current mode and
// frequency to what that front end can receive.
//
//   FrontendManager frontends(backend, launchOptions);   // the program: one, on the UI thread
//   frontends.StartupChoice(givenOnCommandLine);          // scan, choose, make it the source
//   frontends.ApplyModeAndFrequency();
//   ... every 250 ms tick, after UiTick was incremented:
//   frontends.PollFrontends(uiTick);
//
// Front-end ids and the AppBackend source kinds they map to: "hxr410" 1 (the maker's tuner),
// "airspy" 0 (Airspy HF+), "rtlsdr" 5 (RTL-SDR), "sdrplay" 6 (SDRplay). The manager keeps kinds
// (FrontEndKind); an id is text only where it comes in or goes out: the command line
// (LaunchOptions::input_source), the remembered choice's file, the page's switch and what the page
// and the shell show (CurrentFrontendId, QueuedFrontendId, PendingResume). Modes are the listener's
// four (kListenerModes, LaunchOptions.h); frequencies in kHz.
//
// The manager's state (the scan table, CurrentFrontendId, FrontendPinned, LastRescanTick, the
// queued switch, the pending restart and the pending resume) lives in the object: the program
// makes one, tests make their own. The current frequency and the front-end id given at start live
// in the program's LaunchOptions, which the manager reads and writes through a reference; the
// mode is the backend's (AppBackend::Mode), read and set there.
//
// Threads: every operation runs on the UI thread. The manager watches the backend's start and
// stop threads only through AppBackend::IsRunning and AppBackend::IsStopping.
//
// Hot-plug: on every tick PollFrontends first asks FrontEndDevices::CheckDevices. When the running
// front end lost its device, reception is stopped with one log line naming the reason, and a
// resume is marked for that front end; while it waits, rescans keep the current front end (as if
// pinned), and the 8-tick rescan starts reception again once that front end is present (a start
// that fails there, such as a device listed before it can be opened, waits again). Any choice of
// the listener (ListenerStart, ListenerStop, SwitchFrontend) cancels the wait.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/AppBackend.h"
#include "control/LaunchOptions.h"

namespace mivo {

// One row of the scan table.
struct FrontendInfo {
  FrontEndKind kind = FrontEndKind::kTuner;
  std::string display_name;
  bool present = false;
  // "ok", "absent"; RTL-SDR: "noaccess", "nodll", "dll32", "dlldep", "dllbad";
  // SDRplay: "busy", "noapi", "apibad", "nosvc", "oldapi".
  std::string state;
};

// (low, high) kHz pairs.
using BandPlan = std::vector<std::pair<double, double>>;

// ---- band plans (pure) ----

// FM and DRM+: 87500..108000 kHz; every other mode: 144..30000 kHz.
BandPlan GetBandPlan(ReceptionMode mode);
// For each band-plan pair in order and each tunable range in order: (max of the lows, min of the
// highs), kept only when the high is strictly above the low.
BandPlan IntersectBandPlan(const TuningRange& range, ReceptionMode mode);
// kHz lies in one of the intersected pairs, bounds included.
bool IsFrequencyInBandPlan(const TuningRange& range, ReceptionMode mode, double khz);
// The mode's flag (AM: am, FM: fm, else drm) is set and the intersection is not empty.
bool IsModeSupported(const TuningRange& range, ReceptionMode mode);
// The mode when supported, else its partner (DRM30<->DRM+, AM->FM, FM->AM), else the first
// supported of kListenerModes, else DRM30.
ReceptionMode PickSupportedMode(const TuningRange& range, ReceptionMode mode);
// 98000 kHz for FM and DRM+, 9630 kHz for every other mode.
double DefaultFrequencyForMode(ReceptionMode mode);
// What ApplyModeAndFrequency asks ChangeBand for: PickSupportedMode of `mode`, and `khz` when
// it lies in that mode's plan, else the mode's default when that does, else the point of the
// intersected pairs nearest to that default (the first of equally near pairs); with an empty
// intersection the default.
std::pair<ReceptionMode, double> FitModeAndFrequency(const TuningRange& range, ReceptionMode mode, double khz);

// ---- ids and the remembered choice ----

// SourceKindOf (FrontEndDevices.h) gives the kind of a front-end id.
// "frontend.txt" in the per-user data folder (made when missing; a failure is ignored); empty
// when there is no home.
std::string FrontendFilePath();
// The first line of the file when it is exactly one of the four ids, else empty (missing,
// unreadable, empty, binary or oversized files, unknown ids, a line ending in CR). Reads at most
// the first 64 bytes.
std::string ReadFrontendFile(const std::string& path);

// ---- the scan ----

// The four front ends probed in table order ("hxr410", "airspy", "rtlsdr", "sdrplay") where `env`
// finds devices; the SDRplay from its binding's cached list (which asks for a fresh one).
// `sdrplayModel`, when given, receives the model of the RSP found (0 none).
std::vector<FrontendInfo> ScanFrontendTable(const FrontEndEnvironment& env, std::int32_t* sdrplayModel = nullptr);

class FrontendManager {
 public:
  // Ticks between rescans while idle: a rescan when UiTick - LastRescanTick exceeds this.
  static constexpr std::int32_t kRescanTicks = 7;

  // `env` names where the scan finds the devices, as the backend's own environment does (the
  // program passes the defaults, tests their fakes). `frontendFile` is the remembered choice.
  FrontendManager(AppBackend& backend, LaunchOptions& options, FrontEndEnvironment env = {},
                  std::string frontendFile = FrontendFilePath());
  FrontendManager(const FrontendManager&) = delete;
  FrontendManager& operator=(const FrontendManager&) = delete;

  // ---- scan and choice ----
  // Probes the four front ends in table order and replaces the table. The SDRplay answers from
  // its cached list (and asks for a fresh one), so the UI thread never waits for its service.
  void ScanFrontends();
  const std::vector<FrontendInfo>& Table() const { return table_; }
  // The table entry of `kind`; null when there is none (before the first scan).
  const FrontendInfo* Find(FrontEndKind kind) const;
  bool IsFrontendPresent(FrontEndKind kind) const;
  // The RSP model found by the last scan (0 none); the state message's port list uses it.
  std::int32_t ScannedSdrplayModel() const { return scanned_sdrplay_model_; }
  // The remembered id from the manager's file; empty when none.
  std::string LoadLastFrontend() const;
  // Writes `id` (no line end) as the remembered choice; false for an unknown id or a file that
  // cannot be written.
  bool SaveLastFrontend(const std::string& id) const;
  const std::string& FrontendFile() const { return frontend_file_; }
  // The remembered id when present; else the first present; else the remembered id; else "hxr410".
  std::string PickFrontend(const std::string& remembered) const;
  // Makes `kind` the backend's source (and lists its devices, except the SDRplay's). An unknown id
  // prints a message on standard error and returns false.
  bool StartFrontend(FrontEndKind kind);
  bool StartFrontend(const std::string& id);
  // The start-up choice: scan, pin when the command line gave the front end, resolve "auto"
  // through the remembered choice, log it and StartFrontend. False ends the program.
  bool StartupChoice(bool givenOnCommandLine);
  // The name the page shows for CurrentFrontendId.
  std::string FrontendDisplayName() const;

  // ---- switching, bands and the tick ----
  // Switches at once while reception is idle; else queues `id` (the last request wins) and, when
  // running, stops reception to start it again after the switch. Cancels a pending resume. An
  // unknown id prints the unknown-front-end message and changes nothing.
  void SwitchFrontend(FrontEndKind kind);
  void SwitchFrontend(const std::string& id);
  // The page's band request: false (with a "[band]" line) when the current front end cannot
  // receive the mode or frequency; true after storing and applying them. A drm30/drm+ change on
  // a running maker's tuner stops reception and marks a restart.
  bool ChangeBand(ReceptionMode mode, double khz);
  // Fits the current mode and frequency to the current front end (after every switch, at start).
  void ApplyModeAndFrequency();
  // One tick of the 250 ms window timer; `uiTick` is the timer's count after its increment.
  void PollFrontends(std::int32_t uiTick);

  // ---- the listener's start and stop (page actions) ----
  // AppBackend::Start unless a restart is pending (the manager starts reception itself then).
  // Cancels a pending resume.
  void ListenerStart();
  // Clears the pending restart and any pending resume, then AppBackend::Stop.
  void ListenerStop();

  // ---- state ----
  // The ids the page and the program's shell show (empty: none); the manager keeps kinds.
  std::string CurrentFrontendId() const { return IdOf(current_); }
  // An id that names no front end leaves none current.
  void SetCurrentFrontendId(std::string_view id) { current_ = SourceKindOf(id); }
  bool FrontendPinned() const { return pinned_; }
  // The page's front-end action clears it; start-up sets it for a command-line choice.
  void SetFrontendPinned(bool pinned) { pinned_ = pinned; }
  std::int32_t LastRescanTick() const { return last_rescan_tick_; }
  std::string QueuedFrontendId() const { return IdOf(queued_); }
  bool StartAfterSwitch() const { return start_after_switch_; }
  bool PendingRestart() const { return pending_restart_; }
  // The listener's stop: a restart the manager queued is not carried out. Also cancels a resume.
  void ClearPendingRestart() {
    pending_restart_ = false;
    CancelResume();
  }
  // The front end whose reception resumes once it is back; empty when none waits.
  std::string PendingResume() const { return IdOf(resume_); }
  void CancelResume() {
    resume_.reset();
    resuming_.reset();
  }

  AppBackend& Backend() { return backend_; }
  LaunchOptions& Options() { return options_; }

 private:
  bool Busy() const { return backend_.IsRunning() || backend_.IsStopping(); }
  static std::string IdOf(const std::optional<FrontEndKind>& kind) { return kind ? FrontendId(*kind) : std::string(); }
  // The hot-plug watch of PollFrontends: stops a run whose device went away.
  void WatchRunningFrontend();

  AppBackend& backend_;
  LaunchOptions& options_;
  FrontEndEnvironment env_;
  std::string frontend_file_;

  std::vector<FrontendInfo> table_;
  std::optional<FrontEndKind> current_ = FrontEndKind::kTuner;
  std::optional<FrontEndKind> queued_;
  bool start_after_switch_ = false;
  bool pending_restart_ = false;
  std::int32_t last_rescan_tick_ = 0;
  bool pinned_ = false;
  std::int32_t scanned_sdrplay_model_ = 0;
  std::optional<FrontEndKind> resume_;
  // The front end whose resumed run has not yet been seen to end; its failed start re-arms the
  // resume.
  std::optional<FrontEndKind> resuming_;
};

}  // namespace mivo
