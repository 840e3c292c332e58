#include "app/WebHost.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/PageMessage.h"
#include "common/Log.h"

namespace mivo {

// Only the page's own files: scripts from the table (no inline script, no eval), no network
// access of any kind, no plug-ins, no frames, no form posts. Inline styles and data: images stay
// allowed for the page's styling and the QSL card previews.
const char kPageContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'";

// window.chrome.webview over the script message handler "mivo". Frozen and non-writable, so a
// page script cannot replace the channel; native messages arrive through __mivoDeliver, which
// parses the text it is given and dispatches a "message" event.
const char kBridgeUserScript[] = R"JS((function () {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mivo;
  if (!handler) return;
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { handler.postMessage(JSON.stringify(message)); },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) { target.removeEventListener(type, listener, options); },
  });
  const chrome = window.chrome && typeof window.chrome === 'object' ? window.chrome : {};
  Object.defineProperty(chrome, 'webview', { value: webview, enumerable: true });
  if (window.chrome !== chrome) Object.defineProperty(window, 'chrome', { value: chrome, enumerable: true });
  Object.defineProperty(window, '__mivoDeliver', {
    value: function (json) { target.dispatchEvent(new MessageEvent('message', { data: JSON.parse(json) })); },
  });
})();)JS";

SandboxProbe::SandboxProbe(const char* launcher) {
  // The launcher with the namespaces the web engine asks for, running a program that does
  // nothing: where unprivileged user namespaces are switched off (some containers, hardened
  // kernels) it fails at once and the engine would fail the same way when it starts its process.
  const char* argv[] = {launcher, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                        "--dev", "/dev", "true", nullptr};
  GError* error = nullptr;
  GPid pid = 0;
  const gboolean spawned = g_spawn_async(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error);
  if (error != nullptr) g_error_free(error);
  if (spawned) {
    pid_ = pid;
  } else {
    result_ = false;
  }
}

SandboxProbe::~SandboxProbe() { Result(); }

bool SandboxProbe::Result() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!result_) {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    result_ = got == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return *result_;
}

bool ProbeWebSandbox(const char* launcher) { return SandboxProbe(launcher).Result(); }

bool AccessibilityBusReachable() {
  // The bus comes from the variable, or from the session bus (named by its variable or at the
  // runtime folder's "bus").
  if (std::getenv("AT_SPI_BUS_ADDRESS") != nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime != nullptr && runtime[0] == '/' && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

namespace {

// The program's probe of kWebSandboxLauncher, started once.
SandboxProbe& WebSandboxProbe() {
  static SandboxProbe probe = [] {
    // In the sandbox the web process reaches the screen readers' bus only through a relay the
    // engine starts; with no bus to relay (a bare X server, a remote display) it would warn on
    // stderr at every start. An empty address tells it there is none (without the sandbox it has
    // none to reach either); one set by the user stays.
    if (!AccessibilityBusReachable()) ::setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 0);
    return SandboxProbe(kWebSandboxLauncher);
  }();
  return probe;
}

}  // namespace

void StartWebSandboxProbe() { WebSandboxProbe(); }

bool WebSandboxAvailable() { return WebSandboxProbe().Result(); }

std::vector<EngineVariable> SoftwarePageEnvironment(const std::function<const char*(const char*)>& get,
                                                    const std::vector<std::string>& renderNodes) {
  std::vector<EngineVariable> out;
  const auto keep = [&](const char* name, std::string value) {
    if (get(name) == nullptr) out.push_back({name, std::move(value)});
  };
  // The engine takes any value but "0" as "off". A user who keeps the compositing mode keeps
  // every GL path below with it.
  const char* compositing = get("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (compositing != nullptr && std::strcmp(compositing, "0") == 0) return out;
  // Without it the first web context set up EGL and the GL driver (Mesa's software rasteriser
  // under Xvfb), 0.1 to 0.3 s on the main thread before the page's web process was started; the
  // page then painted at a median 1.33 s from launch against 1.47 s (Kuwait under Xvfb).
  keep("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  // GTK's start chose its visuals by loading the GL driver and its compiler library: 0.11 to
  // 0.15 s of the 0.18 to 0.24 s gtk_init took, before reception and the web engine began.
  keep("GDK_GL", "disable");
  // The load call set up EGL once more, in this process, to name the GPU's render node for the
  // web process and to see whether it could share GPU buffers with it: neither is used by a page
  // painted in software. With the node named and the buffer sharing off, the window was on the
  // screen at a median 0.47 s from launch instead of 0.74 s and the page at 1.02 s instead of
  // 1.11 s (six interleaved starts each, Kuwait under Xvfb). The node is the first one, as the
  // engine itself falls back to; without any, a device that is none.
  keep("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  keep("WEBKIT_WEB_RENDER_DEVICE_FILE", renderNodes.empty() ? "/dev/null" : renderNodes.front());
  return out;
}

std::vector<std::string> GpuRenderNodes() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int number = 0;
    if (name.rfind("renderD", 0) != 0 ||
        std::from_chars(name.data() + 7, name.data() + name.size(), number).ec != std::errc())
      continue;
    found.emplace_back(number, it->path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& f : found) nodes.push_back(std::move(f.second));
  return nodes;
}

bool WebHost::Sandboxed() const { return context_ != nullptr && webkit_web_context_get_sandbox_enabled(context_); }

namespace {

void SchemeRequestThunk(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WebHost*>(self)->OnSchemeRequest(request);
}

void ScriptMessageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<WebHost*>(self)->OnScriptMessage(webkit_javascript_result_get_js_value(result));
}

gboolean DecidePolicyThunk(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const bool allow = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                     static_cast<WebHost*>(self)->AllowNavigation(webkit_uri_request_get_uri(request));
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) static_cast<WebHost*>(self)->AllowNavigation(nullptr);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean DenyPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

GtkWidget* NoNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void LoadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WebHost*>(self)->OnLoadFinished();
}

void WebProcessTerminatedThunk(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<WebHost*>(self)->OnWebProcessTerminated(static_cast<int>(reason));
}

void WindowDestroyedThunk(GtkWidget*, gpointer self) { static_cast<WebHost*>(self)->OnWindowDestroyed(); }

// The window's and the view's colour before the page paints: the toolkit's light window and
// the engine's white view showed for a second or more between the window's appearance and the
// page's first frame.
void PaintBackground(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba{};
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "* { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The starting text in the page's own style: its text colour, a large light type.
void PaintStartingText(GtkWidget* label, const std::string& colour) {
  GdkRGBA rgba{};
  const std::string rule = std::string("label { font-size: 20px; font-weight: 300; letter-spacing: 1px; ") +
                           (gdk_rgba_parse(&rgba, colour.c_str()) ? "color: " + colour + "; " : std::string()) + "}";
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void IgnoreResult(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(v);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

WebHost::WebHost(WebHostConfig config) : config_(std::move(config)) {
  // Before the engine's first object: the first probe may set its environment.
  const bool sandbox = WebSandboxAvailable();
  // Said where a page is made (a run that never gets a window has nothing to say it about), once.
  static std::once_flag said;
  if (!sandbox) {
    std::call_once(said, [] {
      Warnf("WebView", "the page's web process runs without its sandbox: %s could not start one here",
            kWebSandboxLauncher);
    });
  }
  WebKitWebsiteDataManager* data =
      config_.dataDir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", config_.dataDir.c_str(), "base-cache-directory",
                                            (config_.cacheDir.empty() ? config_.dataDir : config_.cacheDir).c_str(),
                                            nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web process decodes what the broadcast carries (station logos, slides) with the system's
  // image decoders: it runs walled off in its own namespaces, with no network and read-only
  // system folders. The page comes through the scheme from this process and its storage is kept
  // by WebKit's network process, so no folder of ours is added (the engine itself opens the
  // user's cache folder, for its shader and font caches). Set before the view exists: no web
  // process may have started yet.
  if (sandbox) webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The engine keeps the languages process-wide: set every time, so a host without one (empty:
  // the system's) does not inherit the last host's.
  const char* const languages[] = {config_.language.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context_, config_.language.empty() ? nullptr : languages);
  // The page's own scheme: a secure context (storage, modern APIs) with a tuple origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, SchemeRequestThunk, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::mivo", G_CALLBACK(ScriptMessageThunk), this);
  webkit_user_content_manager_register_script_message_handler(content, "mivo");
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // A light control surface: software rendering paints on every X server, also on those without
  // GL (Xvfb, remote desktops), where the accelerated path left the view blank.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(DecidePolicyThunk), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(DenyPermission), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(NoContextMenu), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(NoNewWindow), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(LoadChangedThunk), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WebProcessTerminatedThunk), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  PaintBackground(window_, view_, config_.background);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  if (config_.startingText.empty()) {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  } else {
    // The view stays mapped under the text (a hidden view's page would be throttled and take
    // longer to show); the window's toolkit draws the text at once, before any web process runs.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    starting_ = gtk_label_new(config_.startingText.c_str());
    gtk_widget_set_halign(starting_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(starting_, GTK_ALIGN_CENTER);
    gtk_widget_set_name(starting_, "starting");
    PaintStartingText(starting_, config_.startingColour);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), starting_);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), starting_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowDestroyedThunk), this);
  Logf("WebView", "web source: embedded resources (%zu items)", config_.assets.size());
  webkit_web_view_load_uri(view_, config_.entry.c_str());
}

WebHost::~WebHost() {
  if (reload_source_ != 0) g_source_remove(reload_source_);
  reload_source_ = 0;
  DestroyWindow();
  if (context_ != nullptr) g_object_unref(context_);
}

void WebHost::Show() {
  if (window_ == nullptr) return;
  gtk_widget_show_all(window_);
  if (starting_ != nullptr && page_shown_) gtk_widget_hide(starting_);
}

bool WebHost::StartingShown() const { return starting_ != nullptr && window_ != nullptr && gtk_widget_get_visible(starting_); }

void WebHost::PageShown() {
  if (page_shown_) return;
  page_shown_ = true;
  if (starting_ != nullptr && window_ != nullptr) gtk_widget_hide(starting_);
  if (config_.onPageShown) config_.onPageShown();
}

void WebHost::ShowStarting() {
  page_shown_ = false;
  if (starting_ != nullptr && window_ != nullptr && gtk_widget_get_visible(window_)) gtk_widget_show(starting_);
}

void WebHost::DestroyWindow() {
  if (window_ != nullptr) gtk_widget_destroy(window_);  // OnWindowDestroyed clears the pointers
}

void WebHost::SetTitle(const std::string& title) {
  config_.title = title;
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void WebHost::Load(const std::string& uri) {
  if (view_ == nullptr) return;
  ShowStarting();
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebHost::OnWindowDestroyed() {
  if (window_ == nullptr) return;
  window_ = nullptr;
  view_ = nullptr;
  starting_ = nullptr;
  if (config_.onWindowDestroyed) config_.onWindowDestroyed();
}

void WebHost::OnWebProcessTerminated(int reason) {
  // The web process died (a crash, the kernel's out-of-memory killer, a kill): the view shows a
  // dead page that takes no input. The page is loaded again after a pause, in a fresh process;
  // it asks for its state with its first message, as at start. A page that keeps killing its
  // process is given up after a few tries, so a fault in it does not become a busy loop.
  Warnf("WebView", "page process ended (%d)", reason);
  ++process_ends_;
  if (config_.onWebProcessLost) config_.onWebProcessLost();
  const std::int64_t now = g_get_monotonic_time();
  if (now - restart_window_start_us_ > kRestartWindowUs) {
    restart_window_start_us_ = now;
    restarts_in_window_ = 0;
  }
  if (restarts_in_window_ >= kMaxRestartsPerWindow) {
    Errorf("[WebView] within %d s the page process ended %d times, no more reloads\n",
           static_cast<int>(kRestartWindowUs / 1000000), restarts_in_window_ + 1);
    return;
  }
  ++restarts_in_window_;
  if (reload_source_ != 0 || view_ == nullptr) return;
  reload_source_ = g_timeout_add(
      kReloadDelayMs,
      [](gpointer self) -> gboolean {
        auto* host = static_cast<WebHost*>(self);
        host->reload_source_ = 0;
        if (host->view_ != nullptr) {
          ++host->reloads_;
          Logf("WebView", "reloading the page");
          host->ShowStarting();
          webkit_web_view_load_uri(host->view_, host->config_.entry.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebHost::OnLoadFinished() {
  if (config_.onLoadFinished) config_.onLoadFinished();
  PageShown();
}

bool WebHost::AllowNavigation(const char* uri) {
  // The page and its own files only: "mivo://app/..." (the policy sees WebKit's parsed URL, so
  // case and dot segments are already settled). Everything else, https and file included, is
  // refused, as are new windows.
  const std::string_view origin = kPageOrigin;
  if (uri != nullptr) {
    const std::string_view u = uri;
    if (u.substr(0, origin.size()) == origin && u.size() > origin.size() && u[origin.size()] == '/') return true;
    Logf("WebView", "navigation refused: %.200s", uri);
  }
  ++refused_;
  return false;
}

WebKitURISchemeResponse* MakeSchemeResponse(std::span<const EmbeddedAsset> table, const char* uri,
                                            const std::string& contentSecurityPolicy, bool* found) {
  const EmbeddedAsset* row = ResolveAssetRequest(table, uri != nullptr ? uri : "");
  if (found != nullptr) *found = row != nullptr;
  GInputStream* stream = row != nullptr ? g_memory_input_stream_new_from_data(row->data, row->size, nullptr)
                                        : g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, row != nullptr ? row->size : 0);
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", contentSecurityPolicy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (row != nullptr) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, row->mime);
    soup_message_headers_append(headers, "Content-Type", row->mime);
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  return response;
}

void WebHost::OnSchemeRequest(void* r) {
  auto* request = static_cast<WebKitURISchemeRequest*>(r);
  ++requests_;
  // Every request is answered: a request left open stalls the page's load.
  bool found = false;
  WebKitURISchemeResponse* response = MakeSchemeResponse(
      config_.assets, webkit_uri_scheme_request_get_uri(request), config_.contentSecurityPolicy, &found);
  if (!found) {
    ++not_found_;
    // The first few addresses that found nothing, for the log and the tests.
    if (not_found_uris_.size() < 32) not_found_uris_.emplace_back(webkit_uri_scheme_request_get_uri(request));
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void WebHost::OnScriptMessage(void* v) {
  auto* value = static_cast<JSCValue*>(v);
  // The bridge posts strings; anything else, or text beyond the limit, is dropped unparsed.
  if (value == nullptr || !jsc_value_is_string(value)) {
    ++dropped_;
    return;
  }
  // A JS string of n UTF-16 units is at least n UTF-8 bytes: too long ones are never copied.
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = length != nullptr ? jsc_value_to_double(length) : 0.0;
  if (length != nullptr) g_object_unref(length);
  if (units > static_cast<double>(kMaxPageMessageBytes)) {
    ++dropped_;
    return;
  }
  char* text = jsc_value_to_string(value);
  if (text == nullptr) {
    ++dropped_;
    return;
  }
  std::string json(text);
  g_free(text);
  if (json.size() > kMaxPageMessageBytes) {
    ++dropped_;
    return;
  }
  // The page's scripts ran, its markup is laid out: it shows before its message is handled.
  PageShown();
  if (config_.onPageMessage)
    config_.onPageMessage(json);
  else
    ++dropped_;  // nobody takes page messages
}

void WebHost::PostJson(const nlohmann::json& value) { PostJsonText(PageJsonText(value)); }

void WebHost::PostJsonText(const std::string& text) {
  if (view_ == nullptr) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "json", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__mivoDeliver(json);", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 IgnoreResult, nullptr);
}

}  // namespace mivo
