#pragma once
// The main window and the page host: a GTK window filled by one WebKitWebView with its own web
// context, whose page is served from the embedded asset table under "mivo://app/", and the JSON
// bridge between page and native side. The program makes one; tests make their own on a test
// asset table under Xvfb.
//
// Page side: a script injected at document start gives the page `window.chrome.webview`:
//   chrome.webview.postMessage(obj)           // JSON.stringify(obj) to the native side
//   chrome.webview.addEventListener('message', e => e.data)   // native messages, parsed
// Native side: PostJson() passes the JSON text as an argument of an asynchronous function call
// in the page (never spliced into script text); page text goes to the message handler after
// the size and type checks.
//
// Hardened: no developer extras, context menu, new windows or permission grants; navigation
// stays under "mivo://app/"; every response carries a content security policy that allows only
// the page's own scripts and no network access. The web process runs in the engine's sandbox
// (its own namespaces, no network, read-only system folders) wherever the system can make one.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/EmbeddedAsset.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeResponse WebKitURISchemeResponse;

namespace mivo {

// The policy sent with every answer of the scheme.
extern const char kPageContentSecurityPolicy[];

// The page side of the bridge, injected at document start.
extern const char kBridgeUserScript[];

struct WebHostConfig {
  std::span<const EmbeddedAsset> assets;
  std::string dataDir;   // the view's persistent data (local storage); empty: kept in memory only
  std::string cacheDir;  // its caches; empty: with the data
  std::string title;
  int width = 1180, height = 760;
  // "#RRGGBB": what the window and the view paint until the page draws (the page's own
  // background, so that the first frames already look like the page); empty: the toolkit's.
  std::string background;
  // Shown over the view, centred in the page's own text colour (`startingColour`), from the
  // window's first frame until the page shows: the web process's start and the page's load take
  // seconds on a busy machine, and the window stayed an empty dark area meanwhile. Empty: none.
  std::string startingText;
  std::string startingColour = "#B9C4BE";
  // The language the page's engine says it has (navigator.language): the page shows it unless it
  // stored a choice of its own. Empty: the system's.
  std::string language;
  std::function<void(const std::string& json)> onPageMessage;  // page text that passed the checks
  // The page shows: its first message or its finished load, whichever comes first, once for
  // every load of the page (again after a web process that ended was replaced).
  std::function<void()> onPageShown;
  std::function<void()> onLoadFinished;                         // every finished load of the page
  std::function<void()> onWindowDestroyed;
  // The web process ended; the page is loaded again shortly (onLoadFinished follows) unless it
  // ended too often.
  std::function<void()> onWebProcessLost;
  std::string entry = kPageEntry;
  // Sent with every answer. Tests that read the rows with fetch() loosen it; the program keeps it.
  std::string contentSecurityPolicy = kPageContentSecurityPolicy;
};

class WebHost {
 public:
  // Needs an initialised GTK. Builds the window and view and starts loading the entry page; the
  // window is not shown (Show()).
  explicit WebHost(WebHostConfig config);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  void Show();
  // Destroys the window (and with it the view); onWindowDestroyed runs. Idempotent.
  void DestroyWindow();
  void SetTitle(const std::string& title);
  void Load(const std::string& uri);

  // Posts a native-to-page message; nothing when the view is gone.
  void PostJson(const nlohmann::json& value);
  // The same for a message already written as compact JSON text.
  void PostJsonText(const std::string& text);

  GtkWidget* Window() const { return window_; }
  WebKitWebView* View() const { return view_; }
  // Whether the starting text is on the screen (the page has not shown since its last load).
  bool StartingShown() const;
  // Whether the web process runs in the engine's sandbox (WebSandboxAvailable()).
  bool Sandboxed() const;

  // Counters for the log and the tests.
  std::uint64_t RequestsAnswered() const { return requests_; }
  std::uint64_t RequestsNotFound() const { return not_found_; }
  // The first (at most 32) request URIs that were answered 404.
  const std::vector<std::string>& NotFoundUris() const { return not_found_uris_; }
  std::uint64_t NavigationsRefused() const { return refused_; }
  std::uint64_t MessagesDropped() const { return dropped_; }
  // Ends of the web process seen, and loads of the page started after one.
  std::uint64_t WebProcessEnds() const { return process_ends_; }
  std::uint64_t PageReloads() const { return reloads_; }

  // The scheme's answer and the bridge's entry points (GLib callbacks; public for them only).
  void OnSchemeRequest(void* request);
  void OnScriptMessage(void* jsValue);
  bool AllowNavigation(const char* uri);
  void OnLoadFinished();
  void OnWindowDestroyed();
  void OnWebProcessTerminated(int reason);

 private:
  // The page's first message or its finished load: the starting text goes, onPageShown runs.
  void PageShown();
  void ShowStarting();
  WebHostConfig config_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* starting_ = nullptr;  // the starting text's label; null without one
  bool page_shown_ = false;        // since the page's last load started
  std::uint64_t requests_ = 0, not_found_ = 0, refused_ = 0, dropped_ = 0;
  std::vector<std::string> not_found_uris_;
  // The page's recovery after its web process ended: a reload after a pause, at most
  // kMaxRestartsPerWindow within kRestartWindowUs.
  static constexpr int kReloadDelayMs = 300;
  static constexpr int kMaxRestartsPerWindow = 3;
  static constexpr std::int64_t kRestartWindowUs = 60 * 1000000LL;
  unsigned reload_source_ = 0;
  std::int64_t restart_window_start_us_ = -kRestartWindowUs - 1;
  int restarts_in_window_ = 0;
  std::uint64_t process_ends_ = 0, reloads_ = 0;
};

// The scheme's answer to a request URI: the row's bytes straight from read-only data (no copy)
// with status 200 and its Content-Type, or an empty 404; the policy header on both. The caller
// owns the response.
WebKitURISchemeResponse* MakeSchemeResponse(std::span<const EmbeddedAsset> table, const char* uri,
                                            const std::string& contentSecurityPolicy, bool* found = nullptr);

// The launcher the web engine starts its sandboxed processes with.
inline constexpr char kWebSandboxLauncher[] = "/usr/bin/bwrap";
// Whether `launcher` can wall a process off in new namespaces here: it runs it once with them,
// started when made and read when asked (the first Result() waits for it; so does the destructor).
class SandboxProbe {
 public:
  explicit SandboxProbe(const char* launcher);
  ~SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;
  bool Result();

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  std::optional<bool> result_;
};
// The same, waited for at once.
bool ProbeWebSandbox(const char* launcher);
// The program's probe of kWebSandboxLauncher, started once per process by the first of these two
// calls. The start may set the engine's environment (no screen readers' bus to relay into the
// sandbox): the program makes it before its threads start, and its launcher's run (15 to 30 ms)
// then overlaps the program's start up to the page host; a WebHost starts it too.
void StartWebSandboxProbe();
// The probe's answer, waited for. False: the page hosts run their web process without the
// sandbox, and one warning line says so.
bool WebSandboxAvailable();
// Whether a screen readers' bus can be found from this environment.
bool AccessibilityBusReachable();

// The variables the program sets for GTK and the web engine before either starts (and before any
// thread), each only where the user has not set it: the page is painted in software, so the
// engine's compositing mode is off and nothing looks for a GL driver on the way to the page.
// `get` reads the environment as found; `renderNodes` are the GPU render nodes present, in order.
struct EngineVariable {
  std::string name, value;
  bool operator==(const EngineVariable&) const = default;
};
std::vector<EngineVariable> SoftwarePageEnvironment(const std::function<const char*(const char*)>& get,
                                                    const std::vector<std::string>& renderNodes);
// The render nodes under /dev/dri (renderD128 first).
std::vector<std::string> GpuRenderNodes();

}  // namespace mivo
