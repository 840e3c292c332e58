#pragma once
// The program's HTTPS client for the usage report and the update check, over libcurl:
//   - https only, no redirects followed, TLS 1.2 at least, certificate and host checks against
//     the system's CA store;
//   - the proxy from the usual environment variables (https_proxy, all_proxy, no_proxy);
//   - no signals (the transfers run on worker threads), connect and total time-outs;
//   - the user agent "mivo".
// libcurl is loaded, and set up, by the first transfer (InitHttp), on whichever thread makes it:
// a run that makes none never loads it.
#include <cstddef>
#include <functional>
#include <string>

namespace mivo::net {

struct HttpOptions {
  // Trust only this CA file instead of the system store. For tests, which make their own CA;
  // the program never sets it.
  std::string caFile;
  // Polled during the transfer; true aborts it (the call then fails at once).
  std::function<bool()> cancelled;
};

// The library of the transfers: its file name, and its loading and global set-up, done once
// (later calls give the first one's answer). False: it cannot be loaded or set up; that is said
// once, as a warning, and every transfer fails.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";
bool InitHttp();

// POSTs body with "Content-Type: application/json" to url; true for a status of 200 to 299.
// Any failure (refused URL, network, TLS, time-out, other status) gives false. The answer's
// body is read and discarded.
bool HttpPostJson(const std::string& url, const std::string& body, int timeoutMs, const HttpOptions& options = {});

struct HttpGetResult {
  bool ok = false;      // status 200..299 and the whole body within the cap
  long status = 0;      // HTTP status, 0 when none arrived
  std::string body;     // empty unless ok
  std::string error;    // why not ok
};

// GETs url, keeping at most maxBytes of body: a longer body fails as soon as it passes the cap.
HttpGetResult HttpGetCapped(const std::string& url, std::size_t maxBytes, int timeoutMs,
                            const HttpOptions& options = {});

// True when url is an https URL of at least 8 bytes ("https://" in any letter case).
bool IsHttpsUrl(const std::string& url);

}  // namespace mivo::net
