#include "app/net/HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace mivo::net {

namespace {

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
  if (!o.cancelled) return curl_easy_perform(easy);
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, easy) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    if (o.cancelled()) break;
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* msg = curl_multi_info_read(m, &queued);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(m, easy);
  curl_multi_cleanup(m);
  return result;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The options every transfer shares; false when libcurl refuses one of them.
bool Configure(CURL* c, const std::string& url, int timeoutMs, Transfer& t) {
  const long ms = timeoutMs > 0 ? timeoutMs : 1;
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_USERAGENT, "mivo") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (ok && !t.options->caFile.empty()) {
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, t.options->caFile.c_str()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  return ok;
}

}  // namespace

void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() < 8) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

bool HttpPostJson(const std::string& url, const std::string& body, int timeoutMs, const HttpOptions& options) {
  if (!IsHttpsUrl(url)) return false;
  InitHttp();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return false;
  Transfer t;
  t.options = &options;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers || !Configure(c.get(), url, timeoutMs, t)) return false;
  if (curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_POST, 1L) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data()) != CURLE_OK)
    return false;
  if (Perform(c.get(), options) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

HttpGetResult HttpGetCapped(const std::string& url, std::size_t maxBytes, int timeoutMs, const HttpOptions& options) {
  HttpGetResult r;
  if (!IsHttpsUrl(url)) {
    r.error = "not an https URL";
    return r;
  }
  InitHttp();
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  Transfer t;
  t.options = &options;
  t.keep = true;
  t.cap = maxBytes;
  if (!Configure(c.get(), url, timeoutMs, t) ||
      curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes)) != CURLE_OK) {
    r.error = "curl_easy_setopt refused an option";
    return r;
  }
  const CURLcode code = Perform(c.get(), options);
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  if (t.overCap || code == CURLE_FILESIZE_EXCEEDED) {
    r.error = "body over " + std::to_string(maxBytes) + " bytes";
    return r;
  }
  if (code != CURLE_OK) {
    r.error = curl_easy_strerror(code);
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
