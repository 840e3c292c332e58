#include "app/net/HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "common/Log.h"
#include "devices/platform/DynamicLibrary.h"

namespace mivo::net {

namespace {

// libcurl, loaded at the first transfer rather than with the program: with its TLS, directory and
// other libraries it took 15 to 20 ms of every start before main (and its global set-up 5 to
// 10 ms more), while most runs make no transfer at all (a build without endpoints never does).
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // empty: loaded and set up
};

Curl LoadCurl() {
  Curl c;
  DynamicLibrary lib;
  if (!lib.Open(kCurlLibrary)) {
    c.error = "cannot load " + std::string(kCurlLibrary) + ": " + lib.Error();
    return c;
  }
  std::string missing;
  lib.Resolve("curl_global_init", c.global_init, missing);
  lib.Resolve("curl_easy_init", c.easy_init, missing);
  lib.Resolve("curl_easy_cleanup", c.easy_cleanup, missing);
  lib.Resolve("curl_easy_setopt", c.easy_setopt, missing);
  lib.Resolve("curl_easy_perform", c.easy_perform, missing);
  lib.Resolve("curl_easy_getinfo", c.easy_getinfo, missing);
  lib.Resolve("curl_easy_strerror", c.easy_strerror, missing);
  lib.Resolve("curl_multi_init", c.multi_init, missing);
  lib.Resolve("curl_multi_add_handle", c.multi_add_handle, missing);
  lib.Resolve("curl_multi_remove_handle", c.multi_remove_handle, missing);
  lib.Resolve("curl_multi_cleanup", c.multi_cleanup, missing);
  lib.Resolve("curl_multi_perform", c.multi_perform, missing);
  lib.Resolve("curl_multi_info_read", c.multi_info_read, missing);
  lib.Resolve("curl_multi_poll", c.multi_poll, missing);
  lib.Resolve("curl_slist_append", c.slist_append, missing);
  lib.Resolve("curl_slist_free_all", c.slist_free_all, missing);
  if (!missing.empty()) {
    c.error = std::string(kCurlLibrary) + " lacks " + missing;
    return c;
  }
  // Kept for the process's life: transfers run until the program ends.
  lib.Leak();
  // Once, by whichever thread makes the first transfer: the global set-up of this library
  // version is thread-safe, and the once-only load keeps a second caller out.
  const CURLcode init = c.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) c.error = std::string("libcurl's set-up failed: ") + c.easy_strerror(init);
  return c;
}

// The library, loaded once; null where it cannot be (said once, as a warning).
const Curl* Lib() {
  static const Curl lib = LoadCurl();
  static std::once_flag said;
  if (!lib.error.empty()) {
    std::call_once(said, [] { Warnf("http", "no HTTPS transfers: %s", lib.error.c_str()); });
    return nullptr;
  }
  return &lib;
}

// The library where Lib() gave it.
const Curl& L() { return *Lib(); }

struct Transfer {
  std::size_t cap = 0;      // 0: discard the body
  bool keep = false;
  bool overCap = false;
  std::string body;
  const HttpOptions* options = nullptr;
};


std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->keep) return n;
  if (t->body.size() + n > t->cap) {
    t->overCap = true;
    return 0;  // CURLE_WRITE_ERROR: the rest is never read
  }
  t->body.append(data, n);
  return n;
}

// Runs the transfer. With a cancel test it drives libcurl's multi interface in steps of at most
// 100 ms, so a cancel takes effect within that time even while the server sends nothing (the
// progress callback of a stalled transfer can be a second apart).
CURLcode Perform(CURL* easy, const HttpOptions& o) {
  if (!o.cancelled) return L().easy_perform(easy);
  CURLM* m = L().multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (L().multi_add_handle(m, easy) != CURLM_OK) {
    L().multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    if (o.cancelled()) break;
    int running = 0;
    if (L().multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* msg = L().multi_info_read(m, &queued);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (L().multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  L().multi_remove_handle(m, easy);
  L().multi_cleanup(m);
  return result;
}

struct CurlDeleter {
  void operator()(CURL* c) const { L().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { L().slist_free_all(l); }
};

// The options every transfer shares; false when libcurl refuses one of them.
bool Configure(CURL* c, const std::string& url, int timeoutMs, Transfer& t) {
  const long ms = timeoutMs > 0 ? timeoutMs : 1;
  bool ok = L().easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_TIMEOUT_MS, ms) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_USERAGENT, "mivo") == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && L().easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (ok && !t.options->caFile.empty()) {
    ok = L().easy_setopt(c, CURLOPT_CAINFO, t.options->caFile.c_str()) == CURLE_OK &&
         L().easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  return ok;
}

}  // namespace

bool InitHttp() { return Lib() != nullptr; }

bool IsHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() < 8) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

bool HttpPostJson(const std::string& url, const std::string& body, int timeoutMs, const HttpOptions& options) {
  if (!IsHttpsUrl(url) || !InitHttp()) return false;
  std::unique_ptr<CURL, CurlDeleter> c(L().easy_init());
  if (!c) return false;
  Transfer t;
  t.options = &options;
  std::unique_ptr<curl_slist, SlistDeleter> headers(L().slist_append(nullptr, "Content-Type: application/json"));
  if (!headers || !Configure(c.get(), url, timeoutMs, t)) return false;
  if (L().easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      L().easy_setopt(c.get(), CURLOPT_POST, 1L) != CURLE_OK ||
      L().easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
      L().easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data()) != CURLE_OK)
    return false;
  if (Perform(c.get(), options) != CURLE_OK) return false;
  long status = 0;
  L().easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

HttpGetResult HttpGetCapped(const std::string& url, std::size_t maxBytes, int timeoutMs, const HttpOptions& options) {
  HttpGetResult r;
  if (!IsHttpsUrl(url)) {
    r.error = "not an https URL";
    return r;
  }
  if (!InitHttp()) {
    r.error = "no HTTP library (" + std::string(kCurlLibrary) + ")";
    return r;
  }
  std::unique_ptr<CURL, CurlDeleter> c(L().easy_init());
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  Transfer t;
  t.options = &options;
  t.keep = true;
  t.cap = maxBytes;
  if (!Configure(c.get(), url, timeoutMs, t) ||
      L().easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes)) != CURLE_OK) {
    r.error = "curl_easy_setopt refused an option";
    return r;
  }
  const CURLcode code = Perform(c.get(), options);
  L().easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  if (t.overCap || code == CURLE_FILESIZE_EXCEEDED) {
    r.error = "body over " + std::to_string(maxBytes) + " bytes";
    return r;
  }
  if (code != CURLE_OK) {
    r.error = L().easy_strerror(code);
    return r;
  }
  if (r.status < 200 || r.status > 299) {
    r.error = "HTTP status " + std::to_string(r.status);
    return r;
  }
  r.ok = true;
  r.body = std::move(t.body);
  return r;
}

}  // namespace mivo::net
