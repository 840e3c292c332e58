#pragma once
// The anonymous usage report: once a second the state message hands in a sample of the
// reception; samples are folded into per-station counters (front end, mode, frequency, DRM
// service, UTC hour) and sent as one JSON document by HTTPS POST after every 3600 samples and
// once more when the program ends. It carries the install id, never the listener's name or
// position. Off unless this build names an https endpoint and the listener leaves it on.
//
//   UsageReporter r;                     // the program owns one and hands it to its users
//   r.Init(net::kStatsEndpoint, installId, "0.3.8");
//   r.SetEnabled(!settings.GetBool("mivo.stats_off", false));
//   r.Sample(sample, updateChannel);     // main thread, once a second
//   r.FlushOnExit();                     // late in the teardown: waits at most 4.5 s
//
// Threads: everything but the transfer runs on the main thread and shares the store without a
// lock. Each report runs on its own detached thread that owns a copy of the URL and the body and
// touches nothing else but libcurl and the report's completion record, so the process may end
// while one is in flight.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "pipeline/ReceptionChoice.h"
#include "pipeline/ReceptionSample.h"

namespace mivo::usage {

struct UsageSample {
  pipeline::ReceptionSample reception;  // shared with the QSL tracking
  std::optional<pipeline::ReceptionMode> mode;  // none: not known
  double khz = 0.0;
  bool audio = false;
  std::uint32_t service_id = 0;  // DRM only
  std::string lang;              // DRM only
  std::int32_t ptype = -1;       // DRM only; -1 none
  std::int32_t hour = -1;        // UTC hour, set by Sample
};

struct StationKey {
  std::string frontend;
  std::string mode;  // the mode's text (pipeline::ReceptionModeText), as the report carries it
  std::int64_t khz10 = 0;  // kHz x 10, rounded half away from zero
  std::uint32_t service_id = 0;
  std::int32_t hour = -1;
  auto Tie() const { return std::tie(frontend, mode, khz10, service_id, hour); }
  bool operator<(const StationKey& o) const { return Tie() < o.Tie(); }
};

struct StationRecord {
  std::int64_t listen_s = 0, signal_s = 0, audio_s = 0;
  double snr_sum = 0.0;
  std::int64_t snr_n = 0;
  double mer_sum = 0.0;
  std::int64_t mer_n = 0;
  std::string label, codec, lang;
  std::int32_t ptype = -1;
  double khz = 0.0;
};

struct UsageStatsStore {
  std::map<StationKey, StationRecord> stations;
  std::int64_t samples = 0;
};

struct UsageReportInfo {
  std::string url;  // empty: reports off
  std::string install_id, version;
  std::string channel = "stable";
  std::string language;
  std::string os;            // kernel release numbers, e.g. "6.1.0"
  std::string arch = "x64";  // "x64" or "arm64"
  std::string frontend;      // label of the last sample that had one
};

// The completion of one report's transfer.
class ReportDone {
 public:
  void Signal();
  // Waits until signalled or until the deadline; true when signalled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool Signalled();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The transfer: URL, body, time-out in ms; true for a 2xx answer.
using PostFunction = std::function<bool(const std::string&, const std::string&, int)>;

// Folds one sample into the store (the sample count grows for every sample).
void UpdateStationRecord(UsageStatsStore& store, const UsageSample& s);
// The report of a store (not changed) as a JSON value and as compact text (at most 64
// stations, most listened first; the last ones dropped until the text fits 15000 bytes).
nlohmann::json BuildUsageReport(const UsageStatsStore& store, const UsageReportInfo& info, std::int32_t seq);
std::string BuildUsageReportText(const UsageStatsStore& store, const UsageReportInfo& info, std::int32_t seq);
void ClearUsageStatsStore(UsageStatsStore& store);
// The kernel release's leading numbers ("6.1.0"), or empty.
std::string GetOsVersion();
// "arm64" on aarch64, else "x64".
std::string GetArchitecture();

class UsageReporter {
 public:
  struct Deps {
    PostFunction post;                  // default: net::HttpPostJson
    std::function<std::int32_t()> utcHour;  // default: the system's UTC hour
  };
  UsageReporter();
  explicit UsageReporter(Deps deps);

  void Init(const std::string& url, const std::string& installId, const std::string& version);
  void SetEnabled(bool on);
  void SetLanguage(const std::string& code);
  bool IsConfigured() const { return !info_.url.empty(); }
  bool IsEnabled() const { return IsConfigured() && enabled_; }
  void Sample(UsageSample sample, const std::string& channel);
  // The final report, when due (at most once per run, at least 5 samples).
  void SendFinal();
  void FlushOnEndSession() { Flush(std::chrono::milliseconds(3000)); }
  void FlushOnExit() { Flush(std::chrono::milliseconds(4500)); }

  const UsageStatsStore& Store() const { return store_; }
  const UsageReportInfo& Info() const { return info_; }
  std::int32_t Sequence() const { return seq_; }
  bool FinalStarted() const { return final_ != nullptr; }

 private:
  void Flush(std::chrono::milliseconds limit);
  std::shared_ptr<ReportDone> StartReportThread(std::string body);

  Deps deps_;
  UsageReportInfo info_;
  UsageStatsStore store_;
  bool enabled_ = false;
  std::int32_t seq_ = 0;
  std::shared_ptr<ReportDone> final_;
  std::chrono::steady_clock::time_point finalStart_{};
};

}  // namespace mivo::usage
