#include "support/webview/WebViewHarness.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

namespace mivo::test {

namespace {

struct Pending {
  bool done = false;
  std::string result;
};

std::string ResultText(JSCValue* value, GError* error) {
  std::string out;
  if (error != nullptr) {
    out = std::string("error: ") + error->message;
    g_error_free(error);
  } else if (value == nullptr || jsc_value_is_undefined(value)) {
    out = "undefined";
  } else {
    char* json = jsc_value_to_json(value, 0);
    out = json != nullptr ? json : "undefined";
    g_free(json);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

void EvalDone(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto* p = static_cast<Pending*>(data);
  p->result = ResultText(value, error);
  p->done = true;
}

void CallDone(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto* p = static_cast<Pending*>(data);
  p->result = ResultText(value, error);
  p->done = true;
}

struct PendingSnapshot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

void SnapshotDone(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<PendingSnapshot*>(data);
  GError* error = nullptr;
  p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) g_error_free(error);
  p->done = true;
}

}  // namespace

bool WebViewHarness::InitDisplay() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

WebViewHarness::WebViewHarness(Options options) {
  WebHostConfig c;
  c.assets = options.assets;
  c.dataDir = options.dataDir;
  c.entry = options.entry;
  c.contentSecurityPolicy = options.contentSecurityPolicy;
  c.language = options.language;
  c.title = "page host test";
  c.onPageMessage = [this](const std::string& json) { messages_.push_back(json); };
  c.onLoadFinished = [this] { ++loads_; };
  host_ = std::make_unique<WebHost>(std::move(c));
  host_->Show();
}

WebViewHarness::~WebViewHarness() {
  host_.reset();
  Pump(0.05);
}

bool WebViewHarness::WaitUntil(const std::function<bool()>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

bool WebViewHarness::WaitForLoad(double seconds) {
  const int want = loads_seen_ + 1;
  const bool ok = WaitUntil([&] { return loads_ >= want; }, seconds);
  loads_seen_ = loads_;
  return ok;
}

void WebViewHarness::Pump(double seconds) {
  WaitUntil([] { return false; }, seconds);
}

std::string WebViewHarness::Eval(const std::string& script) {
  // Left alive when the answer never comes: the callback may still run later.
  auto* p = new Pending;
  webkit_web_view_evaluate_javascript(host_->View(), script.c_str(), -1, nullptr, nullptr, nullptr, EvalDone, p);
  if (!WaitUntil([&] { return p->done; })) return "error: timed out";
  std::string r = std::move(p->result);
  delete p;
  return r;
}

std::string WebViewHarness::CallAsync(const std::string& body, double seconds) {
  auto* p = new Pending;
  webkit_web_view_call_async_javascript_function(host_->View(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 CallDone, p);
  if (!WaitUntil([&] { return p->done; }, seconds)) return "error: timed out";
  std::string r = std::move(p->result);
  delete p;
  return r;
}

GdkPixbuf* WebViewHarness::Snapshot(double seconds) {
  if (host_->View() == nullptr) return nullptr;
  // Shared with the callback, which may come after a time-out here.
  auto* pending = new PendingSnapshot;
  webkit_web_view_get_snapshot(host_->View(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               SnapshotDone, pending);
  if (!WaitUntil([&] { return pending->done; }, seconds)) return nullptr;  // left to the late callback
  GdkPixbuf* out = nullptr;
  if (pending->surface != nullptr) {
    out = gdk_pixbuf_get_from_surface(pending->surface, 0, 0, cairo_image_surface_get_width(pending->surface),
                                      cairo_image_surface_get_height(pending->surface));
    cairo_surface_destroy(pending->surface);
  }
  delete pending;
  return out;
}

}  // namespace mivo::test
