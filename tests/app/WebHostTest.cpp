// The page host in a real WebKitGTK view (under xvfb-run): the mivo:// scheme on a test asset
// table, the bridge in both directions, the navigation lock, the content security policy and the
// persistence of local storage, and the page's return after its web process died.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "web/EmbeddedAsset.h"
#include "app/WebHost.h"
#include "testkit/TempDir.h"
#include "support/webview/WebViewHarness.h"

namespace mivo {
std::span<const EmbeddedAsset> TestPageAssets();
}

namespace mivo::test {
namespace {

// The site folder the test table was generated from: the oracle for the served bytes.
std::string SiteFile(const std::string& path) {
  return ReadAll(std::string(MIVO_SOURCE_DIR) + "/tests/app/testweb/site/" + path);
}

#define REQUIRE_DISPLAY() \
  if (!WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: these tests run under xvfb-run"

// What fetch() gets for a URI: status, Content-Type and the body's bytes, as JSON.
nlohmann::json Fetch(WebViewHarness& h, const std::string& uri) {
  const std::string r = h.CallAsync(
      "try {"
      "  const res = await fetch(" + nlohmann::json(uri).dump() + ");"
      "  const bytes = Array.from(new Uint8Array(await res.arrayBuffer()));"
      "  return { status: res.status, type: res.headers.get('Content-Type'), bytes };"
      "} catch (e) { return { error: String(e) }; }");
  return nlohmann::json::parse(r, nullptr, false);
}

std::string Bytes(const nlohmann::json& r) {
  std::string s;
  if (r.contains("bytes"))
    for (const auto& b : r["bytes"]) s.push_back(static_cast<char>(b.get<int>()));
  return s;
}

// Same origin, connect-src 'self': the policy that lets the test read the rows back.
constexpr char kFetchPolicy[] = "default-src 'self'; script-src 'self'; connect-src 'self'";

TEST(WebHostTest, ServesEveryRowWithItsBytesAndTypeAndNothingElse) {
  REQUIRE_DISPLAY();
  WebViewHarness h({TestPageAssets(), "", kPageEntry, kFetchPolicy, {}});
  ASSERT_TRUE(h.WaitForLoad());
  for (const EmbeddedAsset& row : TestPageAssets()) {
    SCOPED_TRACE(row.path);
    const auto r = Fetch(h, std::string("mivo://app/") + row.path);
    ASSERT_TRUE(r.is_object() && r.contains("status")) << r.dump();
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], row.mime);
    EXPECT_EQ(Bytes(r), SiteFile(row.path));
  }
  const std::string index = SiteFile("index.html");
  struct Case {
    const char* uri;
    int status;
    const char* file;  // the row served, or null for an empty 404
  };
  const Case cases[] = {
      {"mivo://app/", 200, "index.html"},
      {"mivo://app/index.html?x#y", 200, "index.html"},
      {"mivo://app//qsl/qsl.js", 200, "qsl/qsl.js"},       // leading "/" are all removed
      {"mivo://app/qsl/./x/../qsl.js", 200, "qsl/qsl.js"},  // dot segments: the URL parser's row
      {"mivo://app/qsl//qsl.js", 404, nullptr},
      {"mivo://app/APP.JS", 404, nullptr},
      {"mivo://app/%69ndex.html", 404, nullptr},  // no percent-decoding
      {"mivo://app/qsl", 404, nullptr},
      {"mivo://app/bin/all-bytes.bin/", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto r = Fetch(h, c.uri);
    ASSERT_TRUE(r.is_object() && r.contains("status")) << r.dump();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(Bytes(r), c.file != nullptr ? SiteFile(c.file) : "");
  }
  // A very long path is no row either.
  const auto r = Fetch(h, "mivo://app/" + std::string(20000, 'a'));
  EXPECT_TRUE(!r.contains("status") || r["status"] == 404) << r.dump().substr(0, 200);
  (void)index;
}

// The colour the window and the view paint until the page draws; without one they keep the
// toolkit's (a white view).
TEST(WebHostTest, WindowAndViewPaintTheGivenBackground) {
  REQUIRE_DISPLAY();
  const auto colours = [](const std::string& background) {
    WebHostConfig config;
    config.assets = TestPageAssets();
    config.background = background;
    bool loaded = false;
    config.onLoadFinished = [&loaded] { loaded = true; };
    WebHost host(config);
    // The page loaded (the web process up) before the host goes: one ended while it starts
    // complains on stderr.
    for (gint64 end = g_get_monotonic_time() + 20000000; !loaded && g_get_monotonic_time() < end;)
      g_main_context_iteration(nullptr, TRUE);
    GdkRGBA view{}, *window = nullptr;
    webkit_web_view_get_background_color(host.View(), &view);
    gtk_style_context_get(gtk_widget_get_style_context(host.Window()), GTK_STATE_FLAG_NORMAL, "background-color",
                          &window, nullptr);
    const GdkRGBA w = window != nullptr ? *window : GdkRGBA{};
    if (window != nullptr) gdk_rgba_free(window);
    return std::pair{view, w};
  };
  const auto [view, window] = colours("#0D1210");
  for (const GdkRGBA& c : {view, window}) {
    EXPECT_NEAR(c.red * 255, 0x0D, 0.01);
    EXPECT_NEAR(c.green * 255, 0x12, 0.01);
    EXPECT_NEAR(c.blue * 255, 0x10, 0.01);
    EXPECT_NEAR(c.alpha, 1.0, 1e-9);
  }
  const auto [plainView, plainWindow] = colours("");
  EXPECT_NEAR(plainView.red + plainView.green + plainView.blue, 3.0, 1e-9) << "the engine's white";
  EXPECT_GT(plainWindow.red, 0.5) << "the toolkit's light window";
}

// The starting text is on the window from its first frame until the page shows (its first
// message or its load, whichever comes first), and onPageShown says so once per load of the page.
// A host without the text has no overlay at all.
TEST(WebHostTest, TheStartingTextShowsUntilThePageDoes) {
  REQUIRE_DISPLAY();
  WebHostConfig config;
  config.assets = TestPageAssets();
  config.background = "#0D1210";
  config.startingText = "Starting…";
  int shown = 0, loads = 0, messages = 0;
  bool startingAtShown = true;
  WebHost* self = nullptr;
  config.onPageShown = [&] {
    ++shown;
    startingAtShown = self->StartingShown();
  };
  config.onLoadFinished = [&] { ++loads; };
  config.onPageMessage = [&](const std::string&) { ++messages; };
  WebHost host(config);
  self = &host;
  host.Show();
  EXPECT_TRUE(host.StartingShown()) << "before any web process ran";
  EXPECT_EQ(shown, 0);
  for (gint64 end = g_get_monotonic_time() + 30000000; (loads == 0 || messages == 0) && g_get_monotonic_time() < end;)
    g_main_context_iteration(nullptr, TRUE);
  ASSERT_GE(loads, 1);
  ASSERT_GE(messages, 1);
  EXPECT_EQ(shown, 1) << "once for one load, whatever came first";
  EXPECT_FALSE(startingAtShown) << "the text goes before the owner is told";
  EXPECT_FALSE(host.StartingShown());
  // Loaded again: the text comes back until the page shows again.
  host.Load(kPageEntry);
  EXPECT_TRUE(host.StartingShown());
  for (gint64 end = g_get_monotonic_time() + 30000000; shown < 2 && g_get_monotonic_time() < end;)
    g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(shown, 2);
  EXPECT_FALSE(host.StartingShown());

  WebHostConfig plain;
  plain.assets = TestPageAssets();
  bool bareLoaded = false;
  plain.onLoadFinished = [&bareLoaded] { bareLoaded = true; };
  WebHost bare(plain);
  bare.Show();
  EXPECT_FALSE(bare.StartingShown());
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(bare.Window())), GTK_WIDGET(bare.View()));
  // The page loaded (the web process up) before the host goes: one ended while it starts
  // complains on stderr.
  for (gint64 end = g_get_monotonic_time() + 20000000; !bareLoaded && g_get_monotonic_time() < end;)
    g_main_context_iteration(nullptr, TRUE);
}

TEST(WebHostTest, PageMessagesArriveInOrderAndOthersAreDropped) {
  REQUIRE_DISPLAY();
  WebViewHarness h(TestPageAssets());
  ASSERT_TRUE(h.WaitForLoad());
  ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() >= 1; }));
  EXPECT_EQ(h.Messages()[0], R"({"action":"hello"})");
  EXPECT_EQ(h.Eval("for (let i = 0; i < 1000; i++) chrome.webview.postMessage({action: 'n', i}); 1"), "1");
  ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() >= 1001; }));
  for (int i = 0; i < 1000; ++i) {
    const auto m = nlohmann::json::parse(h.Messages()[static_cast<std::size_t>(i) + 1]);
    ASSERT_EQ(m["i"], i);
  }
  // Straight to the channel, past the bridge: no string, or a string over the limit.
  const auto before = h.Host().MessagesDropped();
  h.Eval("window.webkit.messageHandlers.mivo.postMessage({action: 'object'}); 1");
  h.Eval("window.webkit.messageHandlers.mivo.postMessage(42); 1");
  h.Eval("window.webkit.messageHandlers.mivo.postMessage('x'.repeat(16 * 1024 * 1024 + 1)); 1");
  h.Eval("chrome.webview.postMessage({action: 'after'}); 1");
  ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() >= 1002; }));
  EXPECT_EQ(h.Messages().back(), R"({"action":"after"})");
  EXPECT_EQ(h.Messages().size(), 1002u);
  EXPECT_EQ(h.Host().MessagesDropped() - before, 3u);
}

TEST(WebHostTest, NativeJsonArrivesParsedWhateverItHolds) {
  REQUIRE_DISPLAY();
  WebViewHarness h(TestPageAssets());
  ASSERT_TRUE(h.WaitForLoad());
  nlohmann::json m;
  m["type"] = "t";
  m["quote"] = "a\"b'c\\d";
  m["separators"] = "x\u2028y\u2029z";
  m["script"] = "</script><script>window.pwned = 1</script>";
  m["bad"] = std::string("\xff\xfe ok \xc3");
  m["nested"] = {{"n", 1.5}, {"list", {1, 2, 3}}};
  h.Host().PostJson(m);
  ASSERT_TRUE(h.WaitUntil([&] { return h.Eval("window.received.length") == "1"; }));
  const auto got = nlohmann::json::parse(h.Eval("window.received[0]"));
  nlohmann::json want = m;
  want["bad"] = "\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD";
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.Eval("typeof window.pwned"), "\"undefined\"");
}

TEST(WebHostTest, NavigationStaysOnThePageAndThePolicyBlocksInlineScriptAndFetch) {
  REQUIRE_DISPLAY();
  WebViewHarness h(TestPageAssets());
  ASSERT_TRUE(h.WaitForLoad());
  EXPECT_EQ(h.Eval("window.externalRan === true"), "true");
  EXPECT_EQ(h.Eval("typeof window.inlineRan"), "\"undefined\"");
  EXPECT_EQ(h.CallAsync("try { await fetch('mivo://app/app.js'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  EXPECT_EQ(h.CallAsync("try { await fetch('https://example.com/'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  EXPECT_EQ(h.Eval("window.open('mivo://app/index.html') === null"), "true");

  // The engine itself refuses file: from the page; the policy refuses the rest.
  struct Case {
    const char* target;
    bool byPolicy;
  };
  for (const Case c : {Case{"https://example.com/", true}, Case{"mivo://other/index.html", true},
                       Case{"about:blank", true}, Case{"file:///etc/hostname", false}}) {
    SCOPED_TRACE(c.target);
    const auto refused = h.Host().NavigationsRefused();
    h.Eval(std::string("location.href = '") + c.target + "'; 1");
    if (c.byPolicy) {
      ASSERT_TRUE(h.WaitUntil([&] { return h.Host().NavigationsRefused() > refused; }, 10));
    }
    h.Pump(0.5);
    EXPECT_EQ(h.Eval("location.href"), "\"mivo://app/index.html\"");
  }
  // Inside the page's origin navigation goes on.
  h.Eval("location.href = 'mivo://app/index.html?again'; 1");
  ASSERT_TRUE(h.WaitForLoad());
  EXPECT_EQ(h.Eval("location.search"), "\"?again\"");
}

// Whether a file under `dir` holds `text`.
bool FolderHolds(const std::filesystem::path& dir, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec) && ReadAll(entry.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(WebHostTest, LocalStorageSurvivesARestart) {
  REQUIRE_DISPLAY();
  TempDir dir("webhost");
  const std::string data = (dir.path / "webkit").string();
  {
    WebViewHarness h(TestPageAssets(), data);
    ASSERT_TRUE(h.WaitForLoad());
    EXPECT_EQ(h.Eval("localStorage.setItem('mivo.lang', 'de'); localStorage.getItem('mivo.lang')"), "\"de\"");
  }
  // The engine's storage commits the page's writes when the page's session ends, which on a
  // busy machine comes a while after its window is gone. A program restarts in a new process,
  // after that; here the second host lives beside the first one's ending, so it waits for it.
  ASSERT_TRUE(WebViewHarness::WaitUntil([&] { return FolderHolds(data, "mivo.lang"); }, 20));
  WebViewHarness h(TestPageAssets(), data);
  ASSERT_TRUE(h.WaitForLoad());
  EXPECT_EQ(h.Eval("localStorage.getItem('mivo.lang')"), "\"de\"");
}

// A process's parent and name from /proc/<pid>/stat; false when it is gone.
bool ParentAndName(pid_t pid, pid_t* parent, std::string* comm) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
  const auto close = stat.rfind(')');
  const auto open = stat.find('(');
  if (close == std::string::npos || open == std::string::npos) return false;
  long ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) != 1) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// The names of the processes between `pid` and this test process, nearest first; empty when
// `pid` does not descend from it.
std::vector<std::string> AncestorsUpToUs(pid_t pid) {
  std::vector<std::string> chain;
  for (int depth = 0; depth < 16; ++depth) {
    pid_t parent = 0;
    std::string comm;
    if (!ParentAndName(pid, &parent, &comm)) return {};
    if (parent == ::getpid()) return chain;
    if (parent <= 1) return {};
    if (!ParentAndName(parent, &pid, &comm)) return {};
    chain.push_back(comm);
    pid = parent;
  }
  return {};
}

// The web processes this test process started: WebKitGTK spawns them as its children, or in its
// sandbox as the children of the launcher it starts.
std::vector<pid_t> WebProcesses() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    pid_t parent = 0;
    std::string comm;
    if (!ParentAndName(pid, &parent, &comm) || comm.rfind("WebKitWebProces", 0) != 0) continue;
    if (parent == ::getpid() || !AncestorsUpToUs(pid).empty()) out.push_back(pid);
  }
  return out;
}

std::string Namespace(const std::string& proc, const char* kind) {
  std::error_code ec;
  return std::filesystem::read_symlink(proc + "/ns/" + kind, ec).string();
}

// The web process runs walled off from the program: started through the sandbox's launcher, in
// mount, process-id and network namespaces of its own, and a file of the program's is not in its
// view of the file system (it shares only the inter-process namespace, through which the X
// server's shared memory reaches it); the page in it loads and talks to the native side as before.
TEST(WebHostTest, TheWebProcessRunsInTheSandboxAndThePageWorks) {
  REQUIRE_DISPLAY();
  if (!ProbeWebSandbox(kWebSandboxLauncher))
    GTEST_SKIP() << kWebSandboxLauncher << " cannot make namespaces here: the page runs unsandboxed, with a warning";
  TempDir dir("webhost-sandbox");
  const std::filesystem::path secret = dir.path / "not-for-the-web-process.txt";
  WriteAll(secret, "x");
  WebViewHarness h(TestPageAssets(), (dir.path / "webkit").string());
  ASSERT_TRUE(h.WaitForLoad());
  EXPECT_TRUE(h.Host().Sandboxed());
  ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() >= 1; }));
  EXPECT_EQ(h.Messages()[0], R"({"action":"hello"})");
  EXPECT_EQ(h.Eval("localStorage.setItem('k', 'v'); localStorage.getItem('k')"), "\"v\"");
  h.Host().PostJson(nlohmann::json{{"type", "t"}});
  ASSERT_TRUE(h.WaitUntil([&] { return h.Eval("window.received.length") == "1"; }));

  const std::vector<pid_t> web = WebProcesses();
  ASSERT_EQ(web.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(web[0]);
  const std::vector<std::string> chain = AncestorsUpToUs(web[0]);
  EXPECT_NE(std::find(chain.begin(), chain.end(), "bwrap"), chain.end()) << "started by " << ::testing::PrintToString(chain);
  for (const char* kind : {"mnt", "pid", "net"}) {
    SCOPED_TRACE(kind);
    const std::string inside = Namespace(proc, kind);
    ASSERT_FALSE(inside.empty());
    EXPECT_NE(inside, Namespace("/proc/self", kind));
    std::printf("web process %d: %s, the test's %s\n", static_cast<int>(web[0]), inside.c_str(),
                Namespace("/proc/self", kind).c_str());
  }
  ASSERT_TRUE(std::filesystem::exists(secret));
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(proc + "/root" + secret.string(), ec)) << secret;
  EXPECT_TRUE(std::filesystem::exists(proc + "/root/usr/share/fonts", ec)) << "the system's fonts stay readable";
}

// Where the launcher cannot make its namespaces the probe says so (the hosts then run their web
// process as before, with one warning), also when there is no launcher at all.
TEST(WebHostTest, TheSandboxProbeFailsWithoutAWorkingLauncher) {
  EXPECT_FALSE(ProbeWebSandbox("/bin/false"));
  EXPECT_FALSE(ProbeWebSandbox("/nonexistent/bwrap"));
}

// What the program sets before GTK and the engine start: everything that keeps a GL driver off
// the way to a page painted in software, the first render node by name (a device that is none
// without one), and never a value the user set; a user who keeps the compositing mode gets none.
TEST(WebHostTest, TheSoftwarePageEnvironmentKeepsTheUsersValues) {
  using Env = std::map<std::string, std::string>;
  using Vars = std::vector<EngineVariable>;
  const std::vector<std::string> none, two{"/dev/dri/renderD128", "/dev/dri/renderD129"};
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> nodes;
    Vars expected;
  };
  const Case cases[] = {
      {"nothing set, no GPU", {}, none,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"}}},
      {"nothing set, two GPUs", {}, two,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"compositing kept", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, two, {}},
      {"compositing off and GTK's GL chosen by the user",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"GDK_GL", "gles"}}, none,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"}}},
      {"render node and buffer sharing chosen by the user",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}, two,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"GDK_GL", "disable"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto get = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(SoftwarePageEnvironment(get, c.nodes), c.expected);
  }
}

// A killed web process leaves a dead view: the page is loaded again in a new process, answers
// script and messages as before; a page whose process keeps dying is given up after a few tries.
TEST(WebHostTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  REQUIRE_DISPLAY();
  WebViewHarness h(TestPageAssets());
  ASSERT_TRUE(h.WaitForLoad());
  ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() >= 1; }));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::vector<pid_t> before = WebProcesses();
    ASSERT_EQ(before.size(), 1u);
    const std::size_t messages = h.Messages().size();
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    ASSERT_TRUE(h.WaitForLoad());
    EXPECT_EQ(h.Host().WebProcessEnds(), static_cast<std::uint64_t>(round));
    EXPECT_EQ(h.Host().PageReloads(), static_cast<std::uint64_t>(round));
    // A new process with the page in it: its first message again, and script runs.
    ASSERT_TRUE(h.WaitUntil([&] { return h.Messages().size() > messages; }));
    EXPECT_EQ(h.Messages()[messages], R"({"action":"hello"})");
    EXPECT_EQ(h.Eval("1 + 1"), "2");
    const std::vector<pid_t> after = WebProcesses();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
  }
  // The fourth end within a minute: no more reloads.
  const std::vector<pid_t> last = WebProcesses();
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(::kill(last[0], SIGKILL), 0);
  ASSERT_TRUE(h.WaitUntil([&] { return h.Host().WebProcessEnds() == 4u; }));
  h.Pump(1.0);
  EXPECT_EQ(h.Host().PageReloads(), 3u);
}

}  // namespace
}  // namespace mivo::test
