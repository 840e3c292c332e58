#pragma once
// Update checks: the program asks a signed feed whether a newer version exists and tells the
// listener; it never downloads or runs anything. The page's "hello" configures the checker once
// (feed base and Ed25519 key are build settings; channel and automatic check are settings);
// checks then run on one worker thread: automatically after start-up when the last check is
// over a day old and every day after, and on the listener's request. A check fetches the feed
// and its signature over HTTPS (1 MiB and 1 KiB caps), verifies the signature over the exact
// bytes, refuses a feed meant for another channel or older than the newest one accepted for its
// channel (a replayed old feed), and compares the highest version with the program's.
//
// Status codes: 0 "idle", 1 "checking", 2 "latest", 3 "found", 4 "error", 5 "cancelled".
//
// Threads: the operations run on the UI thread and take the updater mutex; the worker thread
// takes it only to read its job and to publish a result. The status is atomic. Stop cancels
// a transfer through its progress callback and joins without holding the mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/net/HttpClient.h"
#include "app/update/UpdateFeed.h"
#include "app/update/UpdateStatus.h"

namespace mivo {
class Settings;
}

namespace mivo::update {

struct UpdaterConfig {
  std::string feedBase;
  std::string publicKey;  // Base64 of 32 bytes
  std::string language;
  std::string channel = "stable";
  bool automaticCheck = true;
  std::string version;  // the program's version
};

struct FoundUpdate {
  std::string version;
  std::string link;  // https
};

// BASE (trailing "/" removed) + "/appcast-" + channel + ".xml?v=" + version + "&ch=" + channel.
std::string BuildAppcastUrl(const std::string& feedBase, const std::string& channel, const std::string& version);
// The signature's URL: ".sig" inserted before the query.
std::string SignatureUrl(const std::string& feedUrl);
// "zh" → "zh_cn", "pt" → "pt_br", "" → "en", any other code unchanged.
std::string UpdaterLanguageCode(const std::string& language);

class Updater {
 public:
  using Fetch = std::function<net::HttpGetResult(const std::string& url, std::size_t cap, int timeoutMs,
                                                 const std::function<bool()>& cancelled)>;
  struct Deps {
    Fetch fetch;                              // default: net::HttpGetCapped
    std::function<std::int64_t()> unixNow;    // default: the system's time
    // A check the listener asked for found a version; called on the worker thread (the shell
    // hands it to the UI thread, which shows the dialog).
    std::function<void(const FoundUpdate&)> onFoundWithUi;
    std::chrono::seconds interval = std::chrono::hours(24);
  };
  Updater(Settings& settings, Deps deps);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The page said "hello": the build's feed and key, the settings' channel and automatic check.
  void Configure(const std::string& language, const std::string& feedBase, const std::string& publicKey,
                 const std::string& version);
  // Takes the first configuration only.
  void Apply(const UpdaterConfig& config);
  UpdateStatus GetStatus();
  void CheckWithUi();
  void SetChannel(const std::string& channel);
  void SetAutomaticCheck(bool on);
  void Stop();
  // Who shows a version that a check the listener asked for found (the program's dialog);
  // replaces Deps::onFoundWithUi. Called on the worker thread.
  void SetFoundHandler(std::function<void(const FoundUpdate&)> handler);

  std::int32_t StatusCode() const { return status_.load(); }

 private:
  void StartLocked();
  void Run();
  // One check of the given channel; sets the status and, when found, the result.
  std::int32_t Check(const std::string& channel, std::uint64_t generation, FoundUpdate& found);
  bool Cancelled(std::uint64_t generation);

  Settings& settings_;
  Deps deps_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool applied_ = false, configured_ = false, running_ = false;
  std::string feedBase_, language_, reason_, channel_ = "stable", version_;
  unsigned char key_[32] = {};
  bool automaticCheck_ = true;
  std::int64_t lastCheck_ = -1;
  bool request_ = false, requestUi_ = false, stopping_ = false;
  std::uint64_t generation_ = 0;
  std::atomic<std::int32_t> status_{0};
  std::thread thread_;
};

}  // namespace mivo::update
