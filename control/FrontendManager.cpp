/*
 * Decides which of four radio front ends the receiver uses, and fits the listening mode and
 * frequency to what that front end can tune. Pure band-plan functions sit at the bottom: they cut
 * a front end's tunable ranges down to the band of a mode, and the manager asks them before it
 * changes anything. A scan fills a table of what is plugged in, and the start-up choice and the
 * idle rescan pick from it. Stopping a run takes time, so switches, restarts and resumes are noted
 * in members and carried out by later calls of PollFrontends, once the backend neither runs nor
 * stops. StartupChoice has to come first, since picking relies on a filled table.
 */
#include "control/FrontendManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "common/AtomicFile.h"
#include "common/Log.h"
#include "common/RegularFile.h"
#include "common/XdgDirs.h"
#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/tuner/VelmoraSDR.h"

namespace mivo {

namespace {

// The remembered choice is one id; a longer first line cannot be one, so nothing beyond this is
// read (a huge or binary file costs no more than a good one).
constexpr std::size_t kFrontendFileBytes = 64;

void ReportUnknown(const std::string& id) {
  Errorf("unknown front end: %s (this build supports hxr410/airspy/rtlsdr/sdrplay only)\n", id.c_str());
}

// The argument means that tuners were found and none of them is the other model, so a mixed set
// gets the general name.
const char* TunerDisplayName(bool hxr410Only) { return hxr410Only ? "HXR-410" : "Velmora SDR Tuner 100"; }

// FM and DRM+ share the VHF band.
bool IsVhfMode(ReceptionMode mode) { return mode == ReceptionMode::kFm || mode == ReceptionMode::kDrmPlus; }

}  // namespace

// ---------------------------------------------------------------- band plans

BandPlan GetBandPlan(ReceptionMode mode) {
  if (IsVhfMode(mode)) return {{87500.0, 108000.0}};
  return {{144.0, 30000.0}};
}

BandPlan IntersectBandPlan(const TuningRange& range, ReceptionMode mode) {
  BandPlan out;
  for (const auto& [planLow, planHigh] : GetBandPlan(mode))
    for (const auto& [low, high] : range.ranges) {
      const double lo = std::max(planLow, static_cast<double>(low));
      const double hi = std::min(planHigh, static_cast<double>(high));
      // Ranges that merely touch the plan are dropped. A range ending at 87500 gives lo = hi =
      // 87500 for FM, and keeping that single point would make IsModeSupported report FM.
      if (hi > lo) out.emplace_back(lo, hi);
    }
  return out;
}

// Tests the pairs one by one, so a frequency in a gap between two tunable ranges is refused even
// though it lies inside the band.
bool IsFrequencyInBandPlan(const TuningRange& range, ReceptionMode mode, double khz) {
  for (const auto& [lo, hi] : IntersectBandPlan(range, mode))
    if (khz >= lo && khz <= hi) return true;
  return false;
}

bool IsModeSupported(const TuningRange& range, ReceptionMode mode) {
  // DRM30 and DRM+ share the one drm flag, so the intersection tells them apart: with drm set and
  // ranges ending at 30000 kHz, DRM30 is supported and DRM+ is not.
  const bool flag = mode == ReceptionMode::kAm   ? range.am
                    : mode == ReceptionMode::kFm ? range.fm
                                                 : range.drm;
  return flag && !IntersectBandPlan(range, mode).empty();
}

ReceptionMode PickSupportedMode(const TuningRange& range, ReceptionMode mode) {
  if (IsModeSupported(range, mode)) return mode;
  const ReceptionMode partner = mode == ReceptionMode::kDrmPlus ? ReceptionMode::kDrm30
                                : mode == ReceptionMode::kDrm30 ? ReceptionMode::kDrmPlus
                                : mode == ReceptionMode::kAm    ? ReceptionMode::kFm
                                                                : ReceptionMode::kAm;
  if (IsModeSupported(range, partner)) return partner;
  for (const ReceptionMode m : kListenerModes)
    if (IsModeSupported(range, m)) return m;
  // Reached when the range supports neither the mode, nor its partner, nor a listener mode. The
  // result is then itself unsupported, and ChangeBand still refuses it.
  return ReceptionMode::kDrm30;
}

double DefaultFrequencyForMode(ReceptionMode mode) { return IsVhfMode(mode) ? 98000.0 : 9630.0; }

// Tries the wanted frequency, then the mode's default, then the nearest edge. For AM on a front
// end tuning from 24000 kHz upwards the plan is 24000..30000; a wanted 98000 lies outside, so does
// the default 9630, and clamping 9630 gives 24000. With no pairs the loop does not run and the
// default is returned although it cannot be tuned.
std::pair<ReceptionMode, double> FitModeAndFrequency(const TuningRange& range, ReceptionMode current, double khz) {
  const ReceptionMode mode = PickSupportedMode(range, current);
  if (IsFrequencyInBandPlan(range, mode, khz)) return {mode, khz};
  const double fallback = DefaultFrequencyForMode(mode);
  if (IsFrequencyInBandPlan(range, mode, fallback)) return {mode, fallback};
  // The default lies outside every pair too: the point of the plan nearest to it.
  double best = fallback, bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& [lo, hi] : IntersectBandPlan(range, mode)) {
    const double clamped = std::clamp(fallback, lo, hi);
    const double distance = std::fabs(clamped - fallback);
    if (distance < bestDistance) {  // a later pair wins only when strictly nearer
      best = clamped;
      bestDistance = distance;
    }
  }
  return {mode, best};
}

// ---------------------------------------------------------------- ids and the remembered choice

std::string FrontendFilePath() {
  const std::string folder = LocalDataFolder();
  // The empty path is passed on as "no file": ReadFrontendFile then returns nothing and
  // SaveLastFrontend returns false.
  if (folder.empty()) return {};
  MakeDirs(folder);
  return folder + "/frontend.txt";
}

std::string ReadFrontendFile(const std::string& path) {
  if (path.empty()) return {};
  // Only a regular file is read, and only its start: a FIFO there must not hold up the start.
  const RegularFileRead r = ReadRegularFile(path, kFrontendFileBytes, OverLimit::kReadHead);
  if (!r.ok() || r.bytes.empty()) return {};
  const std::string& head = r.bytes;
  // Without a newline, find returns npos and substr takes the whole head, which is how an id
  // written by SaveLastFrontend, with no line end, reads back.
  const std::string line = head.substr(0, head.find('\n'));
  return SourceKindOf(line) ? line : std::string();
}

// ---------------------------------------------------------------- the scan

std::vector<FrontendInfo> ScanFrontendTable(const FrontEndEnvironment& env, std::int32_t* sdrplayModel) {
  std::int32_t model = 0;
  std::vector<FrontendInfo> table;
  table.reserve(4);

  const auto tuners = VelmoraSDR::ListDevices(env.sysfsRoot, env.devRoot);
  // A single HXR-420 among the tuners is enough to give the table row the general name.
  const bool vhf = std::any_of(tuners.begin(), tuners.end(),
                               [](const TunerDeviceInfo& d) { return d.product_id == VelmoraSDR::kProductHxr420; });
  table.push_back({FrontEndKind::kTuner, TunerDisplayName(!tuners.empty() && !vhf), !tuners.empty(),
                   tuners.empty() ? "absent" : "ok"});

  const bool airspy = !AirspyDevice::ListSerials().empty();
  table.push_back({FrontEndKind::kAirspy, "Airspy HF+", airspy, airspy ? "ok" : "absent"});

  FrontendInfo rtl{FrontEndKind::kRtlSdr, "RTL-SDR", false, "absent"};
  // Dereferenced without a check, as is env.sdrplay below, so the environment must supply both
  // bindings.
  RtlSdrBinding& binding = *env.rtlsdr;
  if (binding.Load(RtlSdrSearch::FromEnvironment())) {
    const auto dongles = RtlSdrDevice::ListDevices(binding);
    if (!dongles.empty()) {
      rtl.present = true;
      // The first dongle alone sets the state. One whose USB strings cannot be read still counts
      // as present, so PickFrontend may choose it.
      rtl.state = dongles.front().usbStringsReadable ? "ok" : "noaccess";
    }
  } else {
    switch (binding.GetStatus()) {
      case LibraryStatus::kWrongArchitecture: rtl.state = "dll32"; break;
      case LibraryStatus::kMissingDependency: rtl.state = "dlldep"; break;
      case LibraryStatus::kBroken: rtl.state = "dllbad"; break;
      default: rtl.state = "nodll"; break;
    }
  }
  table.push_back(rtl);

  FrontendInfo rsp{FrontEndKind::kSdrplay, "SDRplay", false, "absent"};
  SdrplayApi& api = *env.sdrplay;
  const SdrplayDeviceList list = api.ListDevices();
  switch (list.status) {
    case SdrplayListStatus::kValid:
      if (!list.entries.empty()) {
        // Takes the first usable entry, or the first entry when none is usable. With a busy RSP
        // listed before a free one, the row shows the free one's model and "ok"; with both busy it
        // shows the first and "busy", still present.
        const auto usable = std::find_if(list.entries.begin(), list.entries.end(),
                                         [](const SdrplayDeviceEntry& e) { return e.usable; });
        const SdrplayDeviceEntry& e = usable != list.entries.end() ? *usable : list.entries.front();
        rsp.present = true;
        rsp.state = e.usable ? "ok" : "busy";
        rsp.display_name = "SDRplay " + SdrplayModelName(e.model);
        model = e.model;
      }
      break;
    case SdrplayListStatus::kLibraryNotFound: rsp.state = "noapi"; break;
    case SdrplayListStatus::kLibraryUnusable: rsp.state = "apibad"; break;
    case SdrplayListStatus::kServiceUnreachable: rsp.state = "nosvc"; break;
    case SdrplayListStatus::kApiTooOld: rsp.state = "oldapi"; break;
    default: break;
  }
  table.push_back(rsp);
  // Written on each scan, also when the model is 0, so the number of an RSP that has gone does not
  // linger in the caller's variable.
  if (sdrplayModel != nullptr) *sdrplayModel = model;
  return table;
}

// ---------------------------------------------------------------- the manager

FrontendManager::FrontendManager(AppBackend& backend, LaunchOptions& options, FrontEndEnvironment env,
                                 std::string frontendFile)
    : backend_(backend), options_(options), env_(std::move(env)), frontend_file_(std::move(frontendFile)) {}

void FrontendManager::ScanFrontends() { table_ = ScanFrontendTable(env_, &scanned_sdrplay_model_); }

// The pointer refers into table_, which the next ScanFrontends replaces. Use it at once and do not
// keep it across a scan.
const FrontendInfo* FrontendManager::Find(FrontEndKind kind) const {
  for (const auto& f : table_)
    if (f.kind == kind) return &f;
  return nullptr;
}

bool FrontendManager::IsFrontendPresent(FrontEndKind kind) const {
  const FrontendInfo* f = Find(kind);
  return f != nullptr && f->present;
}

std::string FrontendManager::LoadLastFrontend() const { return ReadFrontendFile(frontend_file_); }

bool FrontendManager::SaveLastFrontend(const std::string& id) const {
  if (!SourceKindOf(id) || frontend_file_.empty()) return false;
  return WriteFileAtomically(frontend_file_, id).ok();
}

// The last resort may name a front end that is absent. Start-up accepts that, so the program comes
// up with nothing plugged in; PollFrontends checks presence again before it switches.
std::string FrontendManager::PickFrontend(const std::string& remembered) const {
  if (const std::optional<FrontEndKind> kind = SourceKindOf(remembered); kind && IsFrontendPresent(*kind))
    return remembered;
  for (const auto& f : table_)
    if (f.present) return FrontendId(f.kind);
  return remembered.empty() ? std::string(FrontendId(FrontEndKind::kTuner)) : remembered;
}

// True means that the source was set, not that a device was found. The selected index goes back to
// 0 because an index chosen for the previous front end has no meaning in another one's list.
bool FrontendManager::StartFrontend(FrontEndKind kind) {
  backend_.SetInputSource(kind);
  if (kind != FrontEndKind::kSdrplay) backend_.Devices().EnumerateDevices();
  backend_.Devices().SetSelectedDeviceIndex(0);
  return true;
}

bool FrontendManager::StartFrontend(const std::string& id) {
  const std::optional<FrontEndKind> kind = SourceKindOf(id);
  if (!kind) {
    ReportUnknown(id);
    return false;
  }
  return StartFrontend(*kind);
}

bool FrontendManager::StartupChoice(bool givenOnCommandLine) {
  last_rescan_tick_ = 0;
  // Must precede PickFrontend, which looks for present front ends in the table filled here.
  ScanFrontends();
  pinned_ = givenOnCommandLine;
  if (options_.input_source == "auto") options_.input_source = PickFrontend(LoadLastFrontend());
  // An unknown id from the command line leaves no front end current, and StartFrontend below then
  // returns false.
  current_ = SourceKindOf(options_.input_source);
  Logf("frontend", "using %s%s", options_.input_source.c_str(), pinned_ ? " (set on the command line)" : "");
  return StartFrontend(options_.input_source);
}

std::string FrontendManager::FrontendDisplayName() const {
  // The backend's model name goes before the table, whose name covers all attached tuners. With an
  // HXR-410 and an HXR-420 both plugged in, the table has the general name even while the HXR-410
  // is the one in use.
  if (current_ == FrontEndKind::kTuner) {
    const std::string model = backend_.Devices().GetTunerModelName();
    if (model == "HXR410") return TunerDisplayName(true);
    if (model == "HXR420") return TunerDisplayName(false);
  }
  const FrontendInfo* f = current_ ? Find(*current_) : nullptr;
  return f != nullptr ? f->display_name : std::string();
}

void FrontendManager::SwitchFrontend(const std::string& id) {
  const std::optional<FrontEndKind> kind = SourceKindOf(id);
  if (!kind) {
    ReportUnknown(id);  // nothing changes, nothing is queued
    return;
  }
  SwitchFrontend(*kind);
}

void FrontendManager::SwitchFrontend(FrontEndKind kind) {
  CancelResume();  // a front end was chosen: a resume no longer waits
  // Asking for the current front end does nothing, unless a switch is queued: then the request
  // must go on to replace the queued kind, or the earlier choice would still be carried out.
  if (kind == current_ && !queued_) return;
  if (!Busy()) {
    queued_.reset();
    current_ = kind;
    options_.input_source = FrontendId(kind);
    // The new source has to be set before ApplyModeAndFrequency, which reads the tuning range from
    // the backend's devices.
    StartFrontend(kind);
    ApplyModeAndFrequency();
    Logf("frontend", "switched to %s", FrontendId(kind));
    return;
  }
  queued_ = kind;
  // A request made while a stop is already under way leaves start_after_switch_ as it is. So a
  // second choice during the stop keeps the restart that the first one asked for, and a stop by
  // the listener is not turned into a start.
  if (backend_.IsRunning()) {
    start_after_switch_ = true;
    backend_.Stop();
  }
}

bool FrontendManager::ChangeBand(ReceptionMode mode, double khz) {
  const TuningRange range = backend_.Devices().GetTuningRange();
  const std::string text(pipeline::ReceptionModeText(mode));
  if (!IsModeSupported(range, mode)) {
    Logf("band", "the current front end does not support %s, ignored", text.c_str());
    return false;
  }
  if (!IsFrequencyInBandPlan(range, mode, khz)) {
    Logf("band", "%s %.1f kHz is outside the tuning range, ignored", text.c_str(), khz);
    return false;
  }
  // The tuner's output rate follows the DRM variant, so a change between them needs a new run.
  const ReceptionMode old = backend_.Mode();
  // Worked out before SetMode, because it compares the old mode with the new one. Going from DRM30
  // to DRM+ on a running maker's tuner restarts; AM to FM, or any change while stopped, does not.
  const bool restart = backend_.IsRunning() && backend_.Devices().SourceKind() == FrontEndKind::kTuner &&
                       pipeline::IsDrm(old) && pipeline::IsDrm(mode) && mode != old;
  options_.frequency_khz = khz;
  backend_.SetFrequency(khz);
  backend_.SetMode(mode);
  if (restart) {
    Logf("band", "420 DRM30/DRM+ change, restarting reception to change the device output rate");
    // PollFrontends does the start once the stop has finished. Frequency and mode are already
    // stored by then, so the new run begins with them.
    pending_restart_ = true;
    backend_.Stop();
  }
  return true;
}

void FrontendManager::ApplyModeAndFrequency() {
  const auto [mode, khz] =
      FitModeAndFrequency(backend_.Devices().GetTuningRange(), backend_.Mode(), options_.frequency_khz);
  // A fitted pair is refused when the front end supports none of the modes. The mode then stays,
  // and the backend still gets the stored frequency.
  if (!ChangeBand(mode, khz)) backend_.SetFrequency(options_.frequency_khz);
}

void FrontendManager::WatchRunningFrontend() {
  const FrontEndDevices::Loss lost = backend_.Devices().CheckDevices();
  // Only a run still marked running is stopped, so one loss gives one line and one stop even
  // while the stop thread has not yet let go of the device.
  if (!lost || !backend_.IsRunning()) return;
  std::string reason = backend_.Devices().GetFrontendProblem().reason;
  if (reason.empty()) reason = "device lost";
  Warnf("frontend", "%s lost: %s; reception stopped, resumes when it is back",
        lost.device ? FrontendId(*lost.device) : kRecordingInputId, reason.c_str());
  backend_.Stop();
  // A recording that ended does not come back: nothing to resume.
  resume_ = lost.device;
  // This run is now handled as a loss. If resuming_ stayed set, PollFrontends could also take its
  // end for a failed start.
  resuming_.reset();
  // A restart or switch that waited for this run is carried out by the steps below as usual.
}

// Runs its steps in a fixed order: loss check, pending restart, queued switch, end of a resumed
// run, rescan. A waiting restart or switch ends the tick early, so no rescan can change the front
// end underneath it.
void FrontendManager::PollFrontends(std::int32_t uiTick) {
  WatchRunningFrontend();
  if (pending_restart_) {
    if (!Busy()) {
      pending_restart_ = false;
      backend_.Start();
    }
    return;
  }
  if (queued_) {
    if (!Busy()) {
      const FrontEndKind kind = *queued_;
      // queued_ is still set during this call, which carries a kind equal to current_ past the
      // early return; the idle branch then clears it.
      SwitchFrontend(kind);
      if (start_after_switch_) {
        start_after_switch_ = false;
        backend_.Start();
      }
    }
    return;
  }
  // A run that is merely stopping leaves resume_ alone, as a loss needs: the resume is marked
  // right after the stop is requested.
  if (Busy()) {
    // Reception was started by someone else while a resume waited: nothing left to resume.
    if (backend_.IsRunning()) resume_.reset();
    return;
  }
  if (resuming_) {
    // The run that resumed has ended. When its start failed (a device listed before it can be
    // opened, say), the resume waits again; otherwise the run ended normally.
    const FrontendProblem problem = backend_.Devices().GetFrontendProblem();
    // Putting the kind back into resume_ leaves the next attempt to the rescan below, so a device
    // that keeps failing is retried at the rescan pace and not on every tick.
    if (resuming_ == current_ && problem.frontend == FrontendId(*resuming_)) {
      Warnf("frontend", "%s did not start again: %s; retrying", FrontendId(*resuming_), problem.reason.c_str());
      resume_ = resuming_;
    }
    resuming_.reset();
  }
  // With a limit of 7, a scan at tick 100 is followed by one at tick 108. The mark does not move
  // during reception, so after a long run the first idle tick scans at once.
  if (uiTick - last_rescan_tick_ <= kRescanTicks) return;
  last_rescan_tick_ = uiTick;
  ScanFrontends();
  if (resume_) {
    // The lost front end stays chosen while its resume waits.
    if (resume_ == current_ && IsFrontendPresent(*resume_)) {
      // Moved to resuming_ before the start, so that a later idle tick can tell a failed start
      // from a run that ended normally.
      resuming_ = resume_;
      resume_.reset();
      Logf("frontend", "%s is back; reception resumes", FrontendId(*resuming_));
      backend_.Devices().EnumerateDevices();  // the device list as it is now; the listener's device choice stays
      backend_.Start();
    } else if (resume_ != current_) {
      resume_.reset();
    }
    // Leaves before the automatic pick, which could otherwise switch to another front end while
    // the lost one is awaited.
    return;
  }
  // A present front end is kept even when the remembered one turns up later; the automatic pick
  // replaces an absent one.
  if (pinned_ || (current_ && IsFrontendPresent(*current_))) return;
  const std::optional<FrontEndKind> pick = SourceKindOf(PickFrontend(LoadLastFrontend()));
  // Reception is idle here, so the switch happens at once and does not start reception.
  if (pick && pick != current_ && IsFrontendPresent(*pick)) SwitchFrontend(*pick);
}

void FrontendManager::ListenerStart() {
  CancelResume();
  if (!pending_restart_) backend_.Start();
}

void FrontendManager::ListenerStop() {
  // Cleared along with any resume, or PollFrontends would start reception again after the
  // listener's stop.
  ClearPendingRestart();
  backend_.Stop();
}

}  // namespace mivo
