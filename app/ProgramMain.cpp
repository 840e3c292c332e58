#include "app/ProgramMain.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/FrontendSeam.h"
#include "app/InstallId.h"
#include "app/IqFileSource.h"
#include "app/PageMessage.h"
#include "app/ShellState.h"
#include "app/UiLanguage.h"
#include "app/UiTick.h"
#include "app/WebHost.h"
#include "app/net/BuildEndpoints.h"
#include "app/page/PageActions.h"
#include "app/page/StateMessage.h"
#include "app/qsl/QslGtkDialog.h"
#include "app/wiring/ModuleBridges.h"
#include "common/Clock.h"
#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClash.h"
#include "common/XdgDirs.h"
#include "control/AppBackend.h"
#include "control/FrontendManager.h"
#include "control/Settings.h"
#include "devices/sdrplay/SdrplayApi.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/data/MotExport.h"
#include "drm/data/StationLogo.h"
#include "drm/mdi/FlightRecorder.h"
#include "drm/service/Utf8.h"
#include "pipeline/ReceptionState.h"
#include "pipeline/SoundCard.h"
#include "devices/iqfile/IqFile.h"
#include "web/PageAssets.h"

namespace mivo {

namespace {

[[noreturn]] void OnFatalSignal(int) { _exit(3); }
[[noreturn]] void OnTerminate() { _exit(3); }

void InstallCrashHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

// The diagnostics that read these stay off whatever the caller's environment holds; the page
// host's engine takes no inspector server, helper path or injected bundle from outside.
void ClearInheritedEnvironment() {
  for (const char* v : {"DRM_RECORD_IQ48", "FM_IQ_DUMP", "FM_AUDIO_DUMP", "DRM_DUMP_SUPERFRAMES",
                        "DRM_CARRIER_MER_LOG", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                        "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH"})
    unsetenv(v);
}

// The marker that an instance runs: created, never locked or tested (a second instance runs
// normally); -1 when there is no runtime folder.
int OpenRunningMarker() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return -1;
  const std::string path = std::string(dir) + "/MIVO_RUNNING";
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// The shell's front-end seam over the real manager.
class ManagerFrontendApi final : public FrontendManagerApi {
 public:
  ManagerFrontendApi(FrontendManager& m, ShellState& shell) : m_(m), shell_(shell) {}
  void ScanFrontends() override { m_.ScanFrontends(); }
  std::string LoadLastFrontend() override { return m_.LoadLastFrontend(); }
  std::string PickFrontend(const std::string& remembered) override { return m_.PickFrontend(remembered); }
  bool StartFrontend(AppBackend&, const std::string& id) override {
    m_.SetFrontendPinned(shell_.FrontendPinned);
    return m_.StartFrontend(id);
  }
  void ApplyModeAndFrequency() override { m_.ApplyModeAndFrequency(); }
  void PollFrontends() override {
    m_.PollFrontends(shell_.UiTick);
    shell_.CurrentFrontendId = m_.CurrentFrontendId();
  }

 private:
  FrontendManager& m_;
  ShellState& shell_;
};

// The page bridge's view of the window.
class WindowPageHost final : public page::PageHost {
 public:
  bool HasPage() const override { return host != nullptr && host->View() != nullptr; }
  void PostJson(const std::string& json) override {
    if (host != nullptr) host->PostJsonText(json);
  }
  void SetWindowTitle(const std::string& title) override {
    if (host != nullptr) host->SetTitle(title);
  }
  void OpenUri(const std::string& uri) override {
    if (host != nullptr && host->Window() != nullptr)
      gtk_show_uri_on_window(GTK_WINDOW(host->Window()), uri.c_str(), GDK_CURRENT_TIME, nullptr);
  }
  std::string ExecutablePath() const override {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  WebHost* host = nullptr;
};

// A check the listener asked for found a version: a dialog with the version and a button that
// opens the feed's (https) download page. Runs on the main loop; the updater's thread queues it.
void QueueUpdateDialog(const update::FoundUpdate& found, bool chinese, const ShellState& shell) {
  struct Job {
    update::FoundUpdate found;
    bool chinese;
    const ShellState* shell;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        const auto& job = *static_cast<Job*>(data);
        auto* parent = static_cast<GtkWindow*>(job.shell->MainWindow);
        if (parent == nullptr) return G_SOURCE_REMOVE;
        GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_NONE, "%s %s",
                                              job.chinese ? "发现新版本" : "New version available",
                                              job.found.version.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(d), job.chinese ? "关闭" : "Close", GTK_RESPONSE_CLOSE,
                               job.chinese ? "打开下载页" : "Open download page", GTK_RESPONSE_ACCEPT, nullptr);
        if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT)
          gtk_show_uri_on_window(parent, job.found.link.c_str(), GDK_CURRENT_TIME, nullptr);
        gtk_widget_destroy(d);
        return G_SOURCE_REMOVE;
      },
      new Job{found, chinese, &shell}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// The longest the sound waits for the page to show (a broken or starved web process).
constexpr std::chrono::seconds kSoundHeldForPage{10};

struct Program {
  ShellState& shell;
  Settings& settings;
  usage::UsageReporter& reporter;
  FrontendManagerApi& frontends;
  std::shared_ptr<IqFileSource> iq;
  std::unique_ptr<WebHost> host;
  // Where native code posts to the page (the QSL module): the host while its window lives.
  WebHost* post_target = nullptr;
  guint timer = 0, audio_watch = 0;
  std::int32_t last_audio_state = -1;  // the heard DRM audio's state the page was last given
  std::vector<std::string> last_labels;
  page::PageContext* page = nullptr;
  // The runs' sound card: its early set-up is held back until the page has loaded.
  std::shared_ptr<pipeline::SoundCard> sound_card;
  // The program's start: the log's sound lines count their time from it.
  std::chrono::steady_clock::time_point started;
};

// A log file that took its first lines and then failed (a full disk, /dev/full) is said once on
// stderr, when it is first seen: at a tick of the window, or at the end of a run that had none.
void CheckDiagnosticLog(ShellState& shell) {
  if (shell.LogFilePath.empty() || !shell.LogFileFailed.empty()) return;
  const int error = DiagnosticFileError();
  if (error == 0) return;
  shell.LogFileFailed = shell.LogFilePath;
  Errorf("mivo: cannot write the log %s: %s\n", shell.LogFilePath.c_str(), std::strerror(error));
}

// The state message; a change of the service labels is also logged, so the log shows what is
// received.
void PostState(Program& p) {
  AppBackend* b = p.shell.AppBackendInstance;
  if (b == nullptr || p.page == nullptr) return;
  std::vector<std::string> labels;
  for (const auto& s : b->State().services.Get())
    if (s.valid && !s.info.label.empty()) labels.push_back(s.info.label);
  if (labels != p.last_labels) {
    for (const auto& l : labels) Logf("VelmoraReceiverApp", "service: %s", drm::PrintableText(l).c_str());
    p.last_labels = labels;
  }
  p.last_audio_state = b->State().drmAudioState.load();
  page::BuildAndPostStateMessage(*p.page);
}

// The heard audio stopping or coming back is posted as the receiver publishes it, not at the
// next tick (up to 250 ms on, later on a loaded machine): the page says it within 0.5 s of the
// listener hearing it. A look at one value 20 times a second; a post only on a change.
gboolean OnAudioWatch(gpointer data) {
  auto& p = *static_cast<Program*>(data);
  AppBackend* b = p.shell.AppBackendInstance;
  if (b != nullptr && p.shell.PageReady && b->State().drmAudioState.load() != p.last_audio_state) PostState(p);
  return G_SOURCE_CONTINUE;
}

// With --log or --verbose, the sound output's figures once a second, in the words of mivo-rx's
// status line: a long play's underruns, silences and delay can be followed in the log. The
// program's own log (no option) does not take them: it is kept small for every listener.
void LogSoundLine(Program& p) {
  AppBackend* b = p.shell.AppBackendInstance;
  if (b == nullptr || !p.sound_card || (!p.shell.log.verbose && p.shell.log.path.empty())) return;
  const pipeline::ReceptionState& s = b->State();
  const pipeline::SoundCard& card = *p.sound_card;
  Logf("sound", "t=%.1f s audio=%s underruns=%llu silence=%.2f concealed=%.2f outdelay=%+.0f ms stalls=%.2f devlag=%+.0f ms",
       std::chrono::duration<double>(std::chrono::steady_clock::now() - p.started).count(),
       s.drmAudioState.load() == 1 ? "on" : "off", static_cast<unsigned long long>(s.losses.audioUnderruns.load()),
       s.losses.audioDropoutSeconds.load(), s.losses.audioConcealedSeconds.load(), 1000.0 * card.DelayMovedSeconds(),
       card.StallSeconds(), 1000.0 * card.DeviceLagSeconds());
}

gboolean OnTimer(gpointer data) {
  auto& p = *static_cast<Program*>(data);
  UiTickHooks hooks;
  hooks.pollFrontends = [&p] { p.frontends.PollFrontends(); };
  hooks.saveSettings = [&p] { p.settings.Save(); };
  hooks.postState = [&p](bool each_second) {
    PostState(p);
    if (each_second) LogSoundLine(p);
  };
  CheckDiagnosticLog(p.shell);
  RunUiTick(p.shell, hooks);
  return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGHUP and SIGINT end the session: the final report gets its time, then the window
// goes and the loop ends; the normal teardown follows.
gboolean OnEndSession(gpointer data) {
  auto& p = *static_cast<Program*>(data);
  p.reporter.FlushOnEndSession();
  if (p.host && p.host->Window() != nullptr)
    p.host->DestroyWindow();
  else
    gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The program's own log file; empty without a state folder.
std::string DefaultLogPath() {
  const std::string state = XdgStateHome();
  return state.empty() ? std::string() : state + "/MIVO/mivo.log";
}

// The diagnostic log: stderr with --verbose, the named file with --log, else mivo.log in the
// program's state folder. The previous run's log is kept as mivo.log.1 and the new one starts
// empty, so the two together stay the size of two runs. A file that cannot be opened is said on
// stderr here and on the page once it is there.
void OpenDiagnosticLog(ShellState& shell) {
  const LogOption& option = shell.log;
  if (option.verbose || !option.path.empty()) {
    if (SetUpDiagnostics("mivo", option.verbose, option.path))
      shell.LogFilePath = option.path;
    else
      shell.LogFileFailed = option.path;
    return;
  }
  const std::string path = DefaultLogPath();
  if (path.empty() || !MakeDirs(XdgStateHome() + "/MIVO")) return;  // no home: no log, the program runs on
  std::rename(path.c_str(), (path + ".1").c_str());
  if (SetDiagnosticFile(path)) {
    shell.LogFilePath = path;
  } else {
    Warnf("mivo", "cannot write the log %s: %s", path.c_str(), std::strerror(errno));
    shell.LogFileFailed = path;
  }
}

// The recording the command line names is never one of the program's outputs: its log (the one
// named, else its own and the previous run's kept beside it) or the folder of the MOT objects.
int CheckSameFiles(const ShellState& shell) {
  OutputClash files;
  files.Input("--iq-file", shell.iq_file.path);
  if (!shell.log.path.empty()) {
    files.Output("--log", shell.log.path);
  } else if (!shell.log.verbose) {
    const std::string log = DefaultLogPath();
    if (!log.empty()) {
      files.Output("the log", log);
      files.Output("the previous log", log + ".1");
    }
  }
  files.OutputFolder("the MOT objects", drm::ReceiverMotExportFolder());
  return files.Refuse("mivo");
}

// The process-wide set-up before anything else runs: the inherited environment cleared, the web
// engine's sandbox probe started, the command line read into `shell` and the log opened. -1 to go
// on, else the exit status: 0 after the usage, 2 for a command line refused or an output that
// names an input.
int StartProcess(int argc, char** argv, ShellState& shell) {
  ClearInheritedEnvironment();
  MigrateDataFolder();
  InstallCrashHandlers();
  // "--help" in the page's language: the one stored from the page, else the system's.
  const auto pageLanguage = [] {
    return InterfaceLanguage(StoredUiLanguage(Settings::PathIn(XdgConfigHome())), SystemLanguageCode());
  };
  if (bool help = false; !ParseCommandLine(argc, argv, shell, pageLanguage, &help))
    return help ? kExitOk : kExitRefused;
  if (const int r = CheckSameFiles(shell); r != 0) return r;
  StartWebSandboxProbe();  // its launcher runs while the program starts; before any thread
  OpenDiagnosticLog(shell);
  // The page is painted in software (WebHost): GTK and the web engine are told so before they
  // start, or each sets up a GL driver on the way to the page. Values the user set stay.
  for (const EngineVariable& v : SoftwarePageEnvironment(::getenv, GpuRenderNodes()))
    ::setenv(v.name.c_str(), v.value.c_str(), 0);
  // The sound library's, set here too, before any thread: reception starts it on a thread of its
  // own while GTK and the web engine start on this one.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  return -1;
}

// The install id and the usage reporter's start.
void StartUsageReporter(usage::UsageReporter& reporter, ShellState& shell, const Settings& settings) {
  Logf("VelmoraReceiverApp", "version %s", kAppVersion);
  shell.InstallId = LoadOrCreateInstallId();
  Logf("VelmoraReceiverApp", "install ID: %s", shell.InstallId.c_str());
  reporter.Init(net::kStatsEndpoint, shell.InstallId, kAppVersion);
  reporter.SetLanguage(GetUiLanguage(settings));
  reporter.SetEnabled(!settings.GetBool("mivo.stats_off", false));
}

// A recording in place of the devices, when the command line names one.
struct Recording {
  std::shared_ptr<IqFileSource> iq;  // null: the devices, or a recording that cannot be played
  double khz = 0.0;                  // 0: unknown
  // Why the recording named cannot be played (not a recording, a rate refused, no samples);
  // empty when it plays or none was named. The window opens with it, no front end in its place.
  std::string failed;
  bool Named() const { return iq != nullptr || !failed.empty(); }
};

// Opens the recording the command line names (none: an empty record). False: it cannot be read
// (`failed` says why).
bool OpenRecording(ShellState& shell, Recording& recording) {
  if (shell.iq_file.path.empty()) return true;
  try {
    recording.iq = std::make_shared<IqFileSource>(shell.iq_file.path, shell.iq_file.rate_hz);
  } catch (const std::exception& e) {
    Warnf("iq-file", "%s", e.what());
    recording.failed = e.what();
    return false;
  }
  const IqFileSource& iq = *recording.iq;
  Logf("iq-file", "%s, %d Hz, played in place of a front end", iq.DisplayName().c_str(), iq.SampleRate());
  // The recording's frequency: as given, else as its name states, else unknown (never the
  // last frequency tuned or the default: the page and a QSL card would show it as the file's).
  const double named = FrequencyFromFileName(iq.DisplayName());
  if (!shell.launch.frequency_given && named > 0) shell.launch.frequency_khz = named;
  recording.khz = shell.launch.frequency_given || named > 0 ? std::max(0.0, shell.launch.frequency_khz) : 0.0;
  return true;
}

// Where the program's runs find their front ends and what their DRM chains write.
FrontEndEnvironment ProgramEnvironment(const Settings& settings, std::shared_ptr<IqFileSource> iq) {
  FrontEndEnvironment env;
  env.external = std::move(iq);
  env.loadLogoCache = true;
  env.diagnostics = DiagnosticSwitches::FromEnvironment();  // after the inherited ones were cleared
  // Finished MOT objects (slides, SPI files) go to MOT in the data folder, bounded in size;
  // the setting "mivo.mot_export" set to false keeps them off the disk.
  if (settings.GetBool("mivo.mot_export", true)) env.drmChain.motExport = drm::ReceiverMotExport();
  // The decoders' rare anomalies, kept in memory for the run (no file).
  env.drmChain.flightRecorder = std::make_shared<drm::FlightRecorder>();
  return env;
}

// The front end of this session: the recording, else the one the command line or the remembered
// choice names. False: that front end cannot be made the source.
bool ChooseFrontEnd(ShellState& shell, FrontendManagerApi& frontends, AppBackend& backend, const IqFileSource* iq,
                    const std::string& failed) {
  frontends.ScanFrontends();
  shell.LastRescanTick = 0;
  shell.FrontendPinned = shell.FrontendGivenOnCommandLine;
  if (!failed.empty()) {
    // A recording named that cannot be played: nothing plays, and the page says why.
    shell.FrontendPinned = true;
    shell.CurrentFrontendId = "iqfile";
    backend.Devices().SetRecordingProblem(failed);
    return true;
  }
  if (iq != nullptr) {
    // The recording is the input for the whole run: no front end is picked or re-picked.
    shell.FrontendPinned = true;
    shell.CurrentFrontendId = "iqfile";
    Logf("frontend", "using %s", iq->DisplayName().c_str());
    return true;
  }
  if (shell.launch.input_source == "auto")
    shell.launch.input_source = frontends.PickFrontend(frontends.LoadLastFrontend());
  shell.CurrentFrontendId = shell.launch.input_source;
  Logf("frontend", "using %s%s", shell.CurrentFrontendId.c_str(), shell.FrontendPinned ? " (set on the command line)" : "");
  return frontends.StartFrontend(backend, shell.launch.input_source);
}

// The listener's options this program starts with: the AM detector and noise reduction, the FM
// stereo choice and the sound output from the settings and the command line.
void ApplyListenerStart(ListeningOptions& listening, const Settings& settings, const ShellState& shell) {
  listening.SetAmSubMode(1);
  if (const int nr = listening.GetAmNoiseReduction(); nr == 1 || nr == 2) listening.SetAmNoiseReduction(3);
  if (const int st = settings.GetInt("mivo.fm_stereo", 0); st >= 0 && st <= 2) listening.SetFmStereoMode(st);
  listening.SetAudioOutputMode(shell.launch.audio ? 1 : 0);
  listening.SetAudioDeviceName(settings.GetString("mivo.audio_device", ""));
}

// The window and its page: the page's files, the engine's folders, and the callbacks of the
// page's messages, its loads and the window's end.
std::unique_ptr<WebHost> MakeWebHost(Program& program, const Settings& settings) {
  ShellState& shell = program.shell;
  WebHostConfig config;
  config.assets = PageAssets();
  const std::string data = LocalDataFolder();
  if (!data.empty()) config.dataDir = data + "/webkit";
  const std::string cache = XdgCacheHome();
  if (!cache.empty()) config.cacheDir = cache + "/MIVO";
  if (!config.dataDir.empty()) MakeDirs(config.dataDir);
  if (!config.cacheDir.empty()) MakeDirs(config.cacheDir);
  config.title = WindowTitle(GetUiLanguage(settings), SystemLanguageIsChinese());
  config.background = kPageBackground;
  // One decision for both: with no language stored, the page went by its engine's (the C locale
  // gave it none, so it showed its default, Chinese) while the starting text followed the system.
  config.language = InterfaceLanguage(GetUiLanguage(settings), SystemLanguageCode());
  config.startingText = StartingText(config.language);
  config.onPageShown = [&program] {
    // The listener sees the page: the sound may start (it was held from the window's start).
    Logf("WebView", "page shown");
    if (program.sound_card) program.sound_card->ReleaseSound();
  };
  config.onPageMessage = [&program](const std::string& json) {
    if (program.page == nullptr) return;
    page::HandlePageMessage(*program.page, json);
  };
  config.onLoadFinished = [&shell, &program] {
    shell.PageReady = true;
    if (program.sound_card) program.sound_card->ReleaseEarlySetUp();
    // A page loaded again (after its web process ended) has lost what it was sent once: the
    // slide and the guide go out again with the next state message.
    if (program.page != nullptr) {
      program.page->memory.last_slide_signature.clear();
      program.page->memory.last_guide_revision = -1;
    }
    Logf("WebView", "navigation finished");
    // The state at once, not with the next tick: until it comes the page shows its placeholders
    // ("not receiving", no frequency) while reception runs.
    PostState(program);
  };
  config.onWebProcessLost = [&shell] { shell.PageReady = false; };
  config.onWindowDestroyed = [&program] {
    for (guint* source : {&program.timer, &program.audio_watch}) {
      if (*source != 0) g_source_remove(*source);
      *source = 0;
    }
    program.shell.MainWindow = nullptr;
    program.post_target = nullptr;
    gtk_main_quit();
  };
  return std::make_unique<WebHost>(std::move(config));
}

// Runs `job` on the main loop (the QSL module's save dialog, outside the page's callback).
bool RunOnMainLoop(std::function<void()> job) {
  auto* queued = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      queued, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  return true;
}

// The parts of the program the page's messages reach, made once the window exists and alive until
// the main loop ends.
struct PageParts {
  PageParts(Program& program, FrontendManager& manager)
      : qsl(
            program.settings,
            [&program](const nlohmann::json& j) {
              if (program.post_target != nullptr) program.post_target->PostJson(j);
            },
            RunOnMainLoop, std::make_unique<qsl::QslGtkDialog>(GTK_WINDOW(program.host->Window())),
            XdgPicturesDir()),
        updater(program.settings, {}),
        services(program.reporter, updater, &qsl, net::kUpdateFeedBase, net::kUpdatePublicKey, kAppVersion),
        frontends(manager) {
    const bool chinese_ui = GetUiLanguage(program.settings) == "zh";
    ShellState& shell = program.shell;
    updater.SetFoundHandler(
        [chinese_ui, &shell](const update::FoundUpdate& f) { QueueUpdateDialog(f, chinese_ui, shell); });
    host.host = program.host.get();
  }

  // The QSL module: its messages are dropped once the window is gone.
  qsl::QslModule qsl;
  update::Updater updater;
  wiring::ModulePageServices services;
  wiring::ManagerPageFrontends frontends;
  WindowPageHost host;
  page::PageContext context;
};

// The page bridge's context over the program's parts.
void FillPageContext(PageParts& parts, Program& program, AppBackend& backend, const Recording& recording) {
  page::PageContext& ctx = parts.context;
  ctx.backend = &backend;
  ctx.settings = &program.settings;
  ctx.launch = &program.shell.launch;
  ctx.shell = &program.shell;  // the bridge's share of the shell's own record
  ctx.host = &parts.host;
  ctx.frontends = &parts.frontends;
  ctx.services = &parts.services;
  if (recording.iq) ctx.recording = page::RecordingInput{recording.iq->DisplayName(), recording.khz};
  if (!recording.failed.empty())
    ctx.recording = page::RecordingInput{std::filesystem::path(program.shell.iq_file.path).filename().string(), 0.0, true};
  program.page = &ctx;
}

// The main loop's end: the final report, the settings, the updater, reception and the window, in
// that order.
void EndSession(Program& program, PageParts& parts, AppBackend& backend, FrontEndEnvironment& env) {
  program.page = nullptr;
  parts.host.host = nullptr;
  program.reporter.SendFinal();
  if (program.shell.SettingsDirty) {
    program.shell.SettingsDirty = false;
    program.settings.Save();
  }
  parts.updater.Stop();
  if (backend.IsRunning()) backend.Stop();
  env.sdrplay->Shutdown();
  program.post_target = nullptr;
  program.host.reset();
  program.reporter.FlushOnExit();
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  // The program's own state, settings, usage reporter and updater: made here, handed to their
  // users, gone when the program ends.
  ShellState shell;
  if (const int r = StartProcess(argc, argv, shell); r >= 0) return r;
  // However the run ends, a log file that failed on the way is said.
  struct LogCheckAtEnd {
    ShellState& shell;
    ~LogCheckAtEnd() { CheckDiagnosticLog(shell); }
  } log_check_at_end{shell};
  Settings settings(Settings::DefaultPath());
  ApplyLastModeAndFrequency(shell.launch, settings);
  const int running_marker = OpenRunningMarker();
  const auto close_marker = [running_marker] {
    if (running_marker >= 0) ::close(running_marker);
  };
  usage::UsageReporter reporter;
  StartUsageReporter(reporter, shell, settings);

  // A recording in place of the devices. One that cannot be played (none there, not a recording,
  // no samples, a rate refused) is said in one line as in the command-line programs, and the
  // window still opens with the reason, nothing playing; the program then ends in status 2, as it
  // does when the recording stops playing for a fault (deleted or emptied while it played).
  Recording recording;
  const int status = OpenRecording(shell, recording) ? 0 : 2;
  FrontEndEnvironment env = ProgramEnvironment(settings, recording.iq);
  auto backend = std::make_unique<AppBackend>(settings, env);
  // The mode to start with; from here the backend holds the live one.
  backend->SetMode(shell.launch.mode);
  shell.AppBackendInstance = backend.get();
  // The front-end manager; a recording in place of the devices keeps the stand-in, which never
  // rescans.
  FrontendManager manager(*backend, shell.launch, env);
  ManagerFrontendApi real_frontends(manager, shell);
  StubFrontendManager stub_frontends(shell);
  FrontendManagerApi& frontends =
      recording.Named() ? static_cast<FrontendManagerApi&>(stub_frontends) : real_frontends;
  const auto end_early = [&] {
    shell.AppBackendInstance = nullptr;
    backend.reset();
    close_marker();
    return status != 0 ? status : 1;
  };
  if (!ChooseFrontEnd(shell, frontends, *backend, recording.iq.get(), recording.failed)) return end_early();
  ApplyListenerStart(backend->Listening(), settings, shell);
  frontends.ApplyModeAndFrequency();

  // GTK takes no arguments (the parser above refused anything unknown). Initialised before
  // reception's threads: it sets the process's locale.
  if (!gtk_init_check(nullptr, nullptr)) {
    Errorf("CreateWindow failed\n");
    return end_early();
  }
  // Reception starts when asked to (a recording always plays): its start runs on a thread of its
  // own, and the receiver acquires while the web engine's processes and the page come up (a
  // second or more) instead of after them. The page starts loading as the host is made.
  // The sound library's set-up (a device probe of about 0.1 s) waits until the page has loaded,
  // 1.5 s at most: beside the window's start it held the window back by 0.06 to 0.08 s and the
  // page's load call by 0.04 s (eight interleaved starts), while the first DRM audio needs it
  // seconds later and an output opened sooner sets it up itself.
  env.soundCard->HoldEarlySetUp(std::chrono::milliseconds(1500));
  // Nothing is heard before the window shows the page (its first message or its finished load;
  // the page host's onPageShown releases the hold). A web process that never brings the page up
  // does not keep the listener in silence: the hold ends by itself after kSoundHeldForPage.
  env.soundCard->HoldSound(Clock::System().Now() + kSoundHeldForPage);
  if (((shell.launch.autostart && !recording.Named()) || recording.iq) && shell.AppBackendInstance != nullptr)
    backend->Start();
  Program program{shell, settings, reporter, frontends, recording.iq, nullptr, nullptr, 0, 0, -1, {}, nullptr, env.soundCard,
                  std::chrono::steady_clock::now()};
  program.host = MakeWebHost(program, settings);
  shell.MainWindow = program.host->Window();
  gtk_window_set_icon_name(GTK_WINDOW(program.host->Window()), "mivo");
  program.host->Show();
  // Kept once the page is on its way: the write waits for the disk.
  settings.Save();
  program.post_target = program.host.get();
  PageParts parts(program, manager);
  FillPageContext(parts, program, *backend, recording);
  // The page loads while reception runs; the tick posts it the state.
  program.timer = g_timeout_add(250, OnTimer, &program);
  program.audio_watch = g_timeout_add(50, OnAudioWatch, &program);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, OnEndSession, &program);

  gtk_main();

  // A recording whose reception was refused (a rate DRM reception does not take) or stopped by a
  // fault ends the program as one that cannot be read does.
  const bool recordingRefused =
      recording.iq != nullptr && !backend->Devices().GetFrontendProblem().reason.empty();
  EndSession(program, parts, *backend, env);
  close_marker();
  shell.AppBackendInstance = nullptr;
  backend.reset();
  return status == 0 && recording.iq != nullptr && (recording.iq->Failed() || recordingRefused) ? kExitRefused : status;
}

}  // namespace mivo
