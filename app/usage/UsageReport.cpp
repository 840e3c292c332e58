/*
 * Folds one-second reception samples into per-station totals and posts them as JSON from detached
 * threads. Sample adds the UTC hour, hands the sample to UpdateStationRecord and, at the count
 * limit, turns the store into text, starts the transfer and empties the store. SendFinal does the
 * same once for the remainder, and Flush waits for that last transfer. The text is finished before
 * the thread starts, so the thread shares only a ReportDone with the reporter. Samples count only
 * after Init has accepted a URL and SetEnabled(true) was called.
 */
#include "app/usage/UsageReport.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "app/net/HttpClient.h"

namespace mivo::usage {

namespace {

constexpr std::int64_t kSamplesPerReport = 3600;
constexpr std::size_t kMaxStations = 64;
constexpr std::size_t kMaxReportBytes = 15000;
constexpr int kPostTimeoutMs = 5000;

// Accepts one to eight ASCII letters, whatever the locale; "en-US" fails on its hyphen.
bool IsLanguageCode(const std::string& s) {
  if (s.empty() || s.size() > 8) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The scale sets the step kept: Round(23.456, 10.0) rounds 234.56 to 235 and gives 23.5.
double Round(double v, double scale) { return std::round(v * scale) / scale; }

// The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw, so
// one label with broken bytes would stop the whole report.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Adds counters and sums only; label, codec, language, programme type and kHz stay those of the
// target. Adding sums and counts, not averages, keeps the later mean weighted.
void AddInto(StationRecord& to, const StationRecord& from) {
  to.listen_s += from.listen_s;
  to.signal_s += from.signal_s;
  to.audio_s += from.audio_s;
  to.snr_sum += from.snr_sum;
  to.snr_n += from.snr_n;
  to.mer_sum += from.mer_sum;
  to.mer_n += from.mer_n;
}

// Values that are not known are left out of the object instead of being written as null. Averages
// are formed only here: an SNR sum of 70 over 3 samples is sent as 23.3.
nlohmann::json StationObject(const StationKey& k, const StationRecord& r) {
  nlohmann::json o = {{"fe", k.frontend},        {"mode", k.mode},          {"khz", Round(r.khz, 1000.0)},
                      {"listen_s", r.listen_s}, {"signal_s", r.signal_s}, {"audio_s", r.audio_s}};
  if (k.hour >= 0) o["h"] = k.hour;
  if (r.snr_n > 0) o["snr"] = Round(r.snr_sum / static_cast<double>(r.snr_n), 10.0);
  if (r.mer_n > 0) o["mer"] = Round(r.mer_sum / static_cast<double>(r.mer_n), 10.0);
  if (k.service_id != 0) {
    o["sid"] = k.service_id;
    if (!r.label.empty()) o["label"] = r.label;
    if (!r.codec.empty()) o["codec"] = r.codec;
    if (!r.lang.empty()) o["lang"] = r.lang;
    if (r.ptype >= 0) o["ptype"] = r.ptype;
  }
  return o;
}

// Gives -1 when the conversion fails; the station is then counted without an hour and "h" is
// omitted.
std::int32_t SystemUtcHour() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::gmtime_r(&now, &tm) == nullptr) return -1;
  return tm.tm_hour;
}

// The report thread: the transfer, then the completion; nothing of the reporter is touched.
struct ReportJob {
  std::string url, body;
  PostFunction post;
  // Shared ownership keeps the record alive for Signal even if the reporter is gone by then.
  std::shared_ptr<ReportDone> done;
};

// An exception leaving a thread function would end the process, so all are caught. The result of
// the post is ignored and nothing is retried; the counters were already cleared when the thread
// started.
void ReportThreadProc(std::unique_ptr<ReportJob> job) {
  try {
    job->post(job->url, job->body, kPostTimeoutMs);
  } catch (...) {
    // A report is best effort: whatever went wrong, the waiters are released below.
  }
  job->done->Signal();
}

}  // namespace

void ReportDone::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

// The predicate covers spurious wake-ups and a signal that came before the wait; a deadline
// already past just returns the present state.
bool ReportDone::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return done_; });
}

bool ReportDone::Signalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

void UpdateStationRecord(UsageStatsStore& store, const UsageSample& s) {
  // Counted before the filter below, so idle seconds also go into "run_s" and towards the next
  // report.
  ++store.samples;
  // Written as a negated comparison so that NaN is refused too.
  if (!s.reception.running || !s.mode || !(s.khz > 0.0)) return;
  const bool drm = pipeline::IsDrm(*s.mode);
  StationKey key;
  key.frontend = s.reception.frontend;
  key.mode = pipeline::ReceptionModeText(*s.mode);
  const double scaled = s.khz * 10.0;
  // 9630 kHz becomes 96300. The bound lies just under the int64 maximum, because llround has no
  // defined result beyond it; an infinite frequency also lands on the maximum.
  key.khz10 = scaled < 9.2e18 ? std::llround(scaled) : std::numeric_limits<std::int64_t>::max();
  // An id left over in a non-DRM sample must not split one station into several keys.
  key.service_id = drm ? s.service_id : 0;
  key.hour = s.hour >= 0 && s.hour <= 23 ? s.hour : -1;
  StationRecord& r = store.stations[key];
  r.khz = s.khz;
  ++r.listen_s;
  if (s.reception.signal) ++r.signal_s;
  if (s.audio) ++r.audio_s;
  // A refused value raises neither sum nor count, so the mean covers accepted samples only and
  // snr_n can be lower than signal_s.
  if (s.reception.signal && std::isfinite(s.reception.snr) && s.reception.snr >= -20.0 && s.reception.snr <= 60.0) {
    r.snr_sum += s.reception.snr;
    ++r.snr_n;
  }
  if (!drm) return;
  // Unlike the SNR, a MER of exactly 0 is not counted.
  if (s.reception.signal && std::isfinite(s.reception.mer) && s.reception.mer > 0.0 && s.reception.mer <= 60.0) {
    r.mer_sum += s.reception.mer;
    ++r.mer_n;
  }
  if (s.service_id == 0) return;
  // Empty or unusable values do not overwrite, so the record keeps the last good text of each
  // field.
  if (!s.reception.label.empty()) r.label = s.reception.label;
  if (!s.reception.codec.empty() && s.reception.codec != "--") r.codec = s.reception.codec;
  if (IsLanguageCode(s.lang)) r.lang = s.lang;
  if (s.ptype >= 0) r.ptype = s.ptype;
}

nlohmann::json BuildUsageReport(const UsageStatsStore& store, const UsageReportInfo& info, std::int32_t seq) {
  // Works on a copy because the merge below erases entries, while the caller's store must stay as
  // it is.
  std::map<StationKey, StationRecord> stations = store.stations;
  // Seconds heard on a frequency before its DRM service id was known belong to that service
  // when it is the only one seen there in that hour.
  for (auto it = stations.begin(); it != stations.end();) {
    if (it->first.service_id != 0) {
      ++it;
      continue;
    }
    StationRecord* only = nullptr;
    int matches = 0;
    for (auto& [k, r] : stations) {
      if (k.service_id == 0 || k.frontend != it->first.frontend || k.mode != it->first.mode ||
          k.khz10 != it->first.khz10 || k.hour != it->first.hour)
        continue;
      ++matches;
      only = &r;
    }
    // With 20 s under id 0 and 580 s under a single id, one entry of 600 s remains; with two ids
    // the 20 s stay separate, as their owner is unclear. Erasing leaves the target valid, since
    // map nodes do not move.
    if (matches == 1) {
      AddInto(*only, it->second);
      it = stations.erase(it);
    } else {
      ++it;
    }
  }
  // Holds pointers into the copy, which must not change from here on.
  std::vector<std::pair<const StationKey*, const StationRecord*>> list;
  list.reserve(stations.size());
  for (const auto& [k, r] : stations) list.emplace_back(&k, &r);
  // Stable, so stations with equal listening time stay in key order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second->listen_s > b.second->listen_s; });
  if (list.size() > kMaxStations) list.resize(kMaxStations);

  nlohmann::json objects = nlohmann::json::array();
  for (const auto& [k, r] : list) objects.push_back(StationObject(*k, *r));
  nlohmann::json report = {{"rv", 1},           {"id", info.install_id}, {"v", info.version},
                           {"ch", info.channel}, {"lang", info.language}, {"os", info.os},
                           {"arch", info.arch},  {"fe", info.frontend},  {"run_s", store.samples},
                           {"seq", seq},         {"stations", std::move(objects)}};
  // The size is measured on the serialised text, so each round dumps again and drops the least
  // listened station. An empty list also ends the loop.
  auto& st = report["stations"];
  while (!st.empty() && Dump(report).size() > kMaxReportBytes) st.erase(st.size() - 1);
  return report;
}

std::string BuildUsageReportText(const UsageStatsStore& store, const UsageReportInfo& info, std::int32_t seq) {
  return Dump(BuildUsageReport(store, info, seq));
}

void ClearUsageStatsStore(UsageStatsStore& store) {
  store.stations.clear();
  store.samples = 0;
}

// Reads up to three dot-separated numbers: "6.1.0-18-amd64" gives "6.1.0" and "6.1-rc2" gives
// "6.1". The dot is written only once another digit follows, so none trails.
std::string GetOsVersion() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  std::string out;
  int numbers = 0;
  const char* p = u.release;
  while (numbers < 3 && *p >= '0' && *p <= '9') {
    if (numbers) out += '.';
    while (*p >= '0' && *p <= '9') out += *p++;
    ++numbers;
    if (*p != '.') break;
    ++p;
  }
  return out;
}

std::string GetArchitecture() {
  utsname u{};
  if (::uname(&u) == 0 && std::string(u.machine) == "aarch64") return "arm64";
  return "x64";
}

UsageReporter::UsageReporter() : UsageReporter(Deps{}) {}

UsageReporter::UsageReporter(Deps deps) : deps_(std::move(deps)) {
  // Sample and the report thread call these without a check, and an empty std::function would
  // throw.
  if (!deps_.post) deps_.post = [](const std::string& u, const std::string& b, int ms) { return net::HttpPostJson(u, b, ms); };
  if (!deps_.utcHour) deps_.utcHour = SystemUtcHour;
}

void UsageReporter::Init(const std::string& url, const std::string& installId, const std::string& version) {
  // Cleared first, so a refused URL switches reports off even after an earlier accepted one.
  info_.url.clear();
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) return;  // "https://" exactly
  info_.url = url;
  info_.install_id = installId;
  info_.version = version;
  info_.os = GetOsVersion();
  info_.arch = GetArchitecture();
}

void UsageReporter::SetEnabled(bool on) {
  // Repeating the current value keeps the counters; a real change discards them unsent.
  if (on == enabled_) return;
  enabled_ = on;
  ClearUsageStatsStore(store_);
}

void UsageReporter::SetLanguage(const std::string& code) { info_.language = code; }

void UsageReporter::Sample(UsageSample sample, const std::string& channel) {
  if (!IsEnabled() || final_) return;
  if (!channel.empty()) info_.channel = channel;
  if (!sample.reception.frontend.empty()) info_.frontend = sample.reception.frontend;
  sample.hour = deps_.utcHour();
  UpdateStationRecord(store_, sample);
  if (store_.samples < kSamplesPerReport) return;
  StartReportThread(BuildUsageReportText(store_, info_, seq_));  // nobody waits for it
  // Grows per report started, whether or not it arrives; the first one carries 0.
  ++seq_;
  ClearUsageStatsStore(store_);
}

void UsageReporter::SendFinal() {
  if (final_ || !IsEnabled() || store_.samples < 5) return;
  // Set even when the thread could not start, so a second final report is never attempted.
  final_ = StartReportThread(BuildUsageReportText(store_, info_, seq_));
  finalStart_ = std::chrono::steady_clock::now();
  ++seq_;
  ClearUsageStatsStore(store_);
}

void UsageReporter::Flush(std::chrono::milliseconds limit) {
  SendFinal();
  // The limit runs from the start of the transfer: if SendFinal ran 2 s earlier, a 4500 ms limit
  // leaves 2.5 s.
  if (final_) final_->WaitUntil(finalStart_ + limit);
}

std::shared_ptr<ReportDone> UsageReporter::StartReportThread(std::string body) {
  auto done = std::make_shared<ReportDone>();
  auto job = std::make_unique<ReportJob>(ReportJob{info_.url, std::move(body), deps_.post, done});
  try {
    std::thread(ReportThreadProc, std::move(job)).detach();
  } catch (const std::system_error&) {
    done->Signal();  // no one waits for a report that never runs
  }
  return done;
}

}  // namespace mivo::usage
