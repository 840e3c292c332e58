#pragma once
// A real page host for tests: the program's WebHost (window, WebKitGTK view, mivo:// scheme,
// bridge) on a test asset table, driven from the test by running the GLib main loop until a
// condition holds. Needs a display: the tests run under xvfb-run (label "webview"), never under
// the sanitizers (label "nosan": the web engine's own processes and libraries are not built
// for them).
//
//   if (!test::WebViewHarness::InitDisplay()) GTEST_SKIP() << "no display: run under xvfb-run";
//   test::WebViewHarness h(TestPageAssets());
//   ASSERT_TRUE(h.WaitForLoad());
//   EXPECT_EQ(h.Eval("1 + 1"), "2");            // the result as JSON text
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "web/EmbeddedAsset.h"
#include "app/WebHost.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace mivo::test {

class WebViewHarness {
 public:
  struct Options {
    std::span<const EmbeddedAsset> assets;
    std::string dataDir;  // empty: no persistent data
    std::string entry = kPageEntry;
    std::string contentSecurityPolicy = kPageContentSecurityPolicy;
    std::string language;  // the engine's (WebHostConfig::language); empty: the system's
  };

  // GTK on the display of $DISPLAY, once per process; false without one.
  static bool InitDisplay();

  explicit WebViewHarness(Options options);
  explicit WebViewHarness(std::span<const EmbeddedAsset> assets, std::string dataDir = {})
      : WebViewHarness(Options{assets, std::move(dataDir), kPageEntry, kPageContentSecurityPolicy, {}}) {}
  ~WebViewHarness();

  WebHost& Host() { return *host_; }
  // Page messages that reached the native side, in order.
  const std::vector<std::string>& Messages() const { return messages_; }
  int Loads() const { return loads_; }

  // Runs the main loop until pred() holds or the time is up; returns pred().
  static bool WaitUntil(const std::function<bool()>& pred, double seconds = 20.0);
  // Until one more load of the page finished than when called last (the first: the entry).
  bool WaitForLoad(double seconds = 20.0);
  // Runs the main loop for a while (lets refused or asynchronous work settle).
  void Pump(double seconds);

  // Script in the page's world; the completion value as JSON text ("undefined" when it has
  // none), or "error: ..." when it threw.
  std::string Eval(const std::string& script);
  // The body of an async function (may await; "return" gives the value), as Eval. Work that
  // loads many megabytes (all the card fonts) needs longer than the default wait on a busy machine.
  std::string CallAsync(const std::string& body, double seconds = 20.0);
  // The visible part of the page as the web engine draws it (not read back from the screen, so
  // other windows on the display do not get into it); the caller unrefs it. Null on failure.
  GdkPixbuf* Snapshot(double seconds = 20.0);

 private:
  std::unique_ptr<WebHost> host_;
  std::vector<std::string> messages_;
  int loads_ = 0, loads_seen_ = 0;
};

}  // namespace mivo::test
