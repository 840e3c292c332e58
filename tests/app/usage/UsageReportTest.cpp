// The usage report: how samples fold into station records, what the report says of them (the
// merge of seconds before a service id, the limits, the members present per mode), and when
// reports are sent and waited for, with a recording transport; and one report over real HTTPS.
#include "app/usage/UsageReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/net/HttpClient.h"
#include "app/support/TestHttpsServer.h"

namespace mivo::usage {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

UsageSample Drm(double khz, std::uint32_t sid, double snr = 20, double mer = 15) {
  UsageSample s;
  s.reception.running = true;
  s.reception.frontend = "Airspy HF+";
  s.mode = pipeline::ReceptionMode::kDrm30;
  s.khz = khz;
  s.reception.signal = true;
  s.audio = true;
  s.service_id = sid;
  s.reception.label = sid ? "Radio" : "";
  s.reception.codec = sid ? "AAC" : "";
  s.lang = sid ? "eng" : "";
  s.ptype = sid ? 10 : -1;
  s.reception.snr = snr;
  s.reception.mer = mer;
  s.hour = 14;
  return s;
}

UsageSample Am(double khz, double snr) {
  UsageSample s;
  s.reception.running = true;
  s.reception.frontend = "RTL-SDR";
  s.mode = pipeline::ReceptionMode::kAm;
  s.khz = khz;
  s.reception.signal = true;
  s.reception.snr = snr;
  s.reception.mer = 30;  // never reported outside DRM
  s.service_id = 7;
  s.hour = 3;
  return s;
}

UsageReportInfo Info() {
  UsageReportInfo i;
  i.url = "https://stats.invalid/v1/report";
  i.install_id = "HXR-0123-4567-89AB";
  i.version = "0.3.8";
  i.language = "de";
  i.os = "6.1.0";
  return i;
}

json Report(const std::vector<UsageSample>& samples) {
  UsageStatsStore store;
  for (const UsageSample& s : samples) UpdateStationRecord(store, s);
  return BuildUsageReport(store, Info(), 0);
}

std::vector<UsageSample> Repeat(const UsageSample& s, int n) { return std::vector<UsageSample>(static_cast<std::size_t>(n), s); }

std::vector<UsageSample> Join(std::vector<UsageSample> a, const std::vector<UsageSample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(UsageReportTest, ReportTextAsWritten) {
  UsageStatsStore store;
  UsageSample idle;  // not running: counted in run_s only
  UpdateStationRecord(store, idle);
  for (int i = 0; i < 3; ++i) UpdateStationRecord(store, Drm(15110.0004, 0x2A1B3C, 20 + i, 10 + i));
  UsageSample am = Am(9630, 12.25);
  am.audio = true;
  UpdateStationRecord(store, am);
  UsageReportInfo info = Info();
  info.frontend = "Airspy HF+";
  EXPECT_EQ(BuildUsageReportText(store, info, 2),
            R"({"arch":"x64","ch":"stable","fe":"Airspy HF+","id":"HXR-0123-4567-89AB","lang":"de","os":"6.1.0",)"
            R"("run_s":5,"rv":1,"seq":2,"stations":[)"
            R"({"audio_s":3,"codec":"AAC","fe":"Airspy HF+","h":14,"khz":15110.0,"label":"Radio","lang":"eng",)"
            R"("listen_s":3,"mer":11.0,"mode":"drm30","ptype":10,"sid":2759484,"signal_s":3,"snr":21.0},)"
            R"({"audio_s":1,"fe":"RTL-SDR","h":3,"khz":9630.0,"listen_s":1,"mode":"am","signal_s":1,"snr":12.3}],)"
            R"("v":"0.3.8"})");
}

TEST(UsageReportTest, StationEdgeCases) {
  // Ten seconds before the service id was known, then fifty with it: one station.
  json r = Report(Join(Repeat(Drm(15110, 0), 10), Repeat(Drm(15110, 0x2A1B3C), 50)));
  ASSERT_EQ(r["stations"].size(), 1u);
  EXPECT_EQ(r["stations"][0]["listen_s"], 60);
  EXPECT_EQ(r["stations"][0]["sid"], 2759484);

  // Two services on the frequency: the seconds without an id stay apart.
  r = Report(Join(Join(Repeat(Drm(15110, 0), 5), Repeat(Drm(15110, 0x111111), 20)), Repeat(Drm(15110, 0x222222), 10)));
  ASSERT_EQ(r["stations"].size(), 3u);
  EXPECT_FALSE(r["stations"][2].contains("sid"));
  EXPECT_EQ(r["stations"][2]["listen_s"], 5);
  // ... as do seconds of another hour.
  UsageSample other = Drm(15110, 0);
  other.hour = 15;
  r = Report(Join(Repeat(other, 5), Repeat(Drm(15110, 0x111111), 20)));
  EXPECT_EQ(r["stations"].size(), 2u);

  // AM: no DRM members; the SNR averages only values from -20 to 60 seen with signal.
  UsageSample noSignal = Am(9630, 50);
  noSignal.reception.signal = false;
  r = Report({Am(9630, 10), Am(9630, 20), Am(9630, 61), Am(9630, -21), Am(9630, std::nan("")), noSignal});
  ASSERT_EQ(r["stations"].size(), 1u);
  const json& am = r["stations"][0];
  for (const char* m : {"sid", "label", "codec", "lang", "ptype", "mer"}) EXPECT_FALSE(am.contains(m)) << m;
  EXPECT_EQ(am["snr"], 15.0);
  EXPECT_EQ(am["listen_s"], 6);
  EXPECT_EQ(am["signal_s"], 5);

  // Values that are not recorded: SNR 61, MER 0, a language with a digit or nine letters, "--".
  UsageSample a = Drm(6095, 0x333333, 61, 0), b = Drm(6095, 0x333333, 61, 0);
  a.lang = "en1";
  b.lang = "abcdefghi";
  a.reception.codec = b.reception.codec = "--";
  UsageSample first = Drm(6095, 0x333333);
  first.reception.codec = "xHE-AAC";
  first.lang = "deu";
  r = Report({first, a, b});
  const json& s = r["stations"][0];
  EXPECT_EQ(s["snr"], 20.0);
  EXPECT_EQ(s["mer"], 15.0);
  EXPECT_EQ(s["lang"], "deu");
  EXPECT_EQ(s["codec"], "xHE-AAC");

  // Samples that make no station: not running, no mode, no frequency.
  UsageSample stopped = Drm(6095, 1);
  stopped.reception.running = false;
  UsageSample noMode = Drm(6095, 1);
  noMode.mode.reset();
  UsageSample zero = Drm(0, 1);
  r = Report({stopped, noMode, zero});
  EXPECT_EQ(r["run_s"], 3);
  EXPECT_TRUE(r["stations"].empty());
}

TEST(UsageReportTest, AtMost64StationsMostListenedFirstAnd15000Bytes) {
  std::vector<UsageSample> samples;
  for (int k = 0; k < 100; ++k) {
    for (int i = 0; i <= k; ++i) samples.push_back(Drm(5000 + k, 0));
  }
  json r = Report(samples);
  ASSERT_EQ(r["stations"].size(), 64u);
  EXPECT_EQ(r["stations"][0]["listen_s"], 100);
  EXPECT_EQ(r["stations"][63]["listen_s"], 37);

  // Long labels: the least listened go until the text fits.
  samples.clear();
  for (int k = 0; k < 100; ++k) {
    UsageSample s = Drm(5000 + k, 0x100000 + static_cast<std::uint32_t>(k));
    s.reception.label = std::string(200, 'L');
    for (int i = 0; i <= k; ++i) samples.push_back(s);
  }
  r = Report(samples);
  const std::size_t kept = r["stations"].size();
  EXPECT_LT(kept, 64u);
  EXPECT_GT(kept, 30u);
  EXPECT_LE(r.dump().size(), 15000u);
  EXPECT_EQ(r["stations"][0]["listen_s"], 100);
  EXPECT_EQ(r["stations"][kept - 1]["listen_s"], 101 - static_cast<int>(kept));
  // One station more would not have fitted.
  json more = r;
  json next = r["stations"][kept - 1];
  next["listen_s"] = 100 - static_cast<int>(kept);
  next["khz"] = 4999.0;
  more["stations"].push_back(next);
  EXPECT_GT(more.dump().size(), 15000u);
  // Invalid UTF-8 from a broadcast label is replaced, never an exception.
  UsageSample bad = Drm(7000, 9);
  bad.reception.label = "A\xFF\xC3";
  UsageStatsStore store;
  UpdateStationRecord(store, bad);
  EXPECT_NE(BuildUsageReportText(store, Info(), 0).find("A\xEF\xBF\xBD"), std::string::npos);
}

// A transport that records each body and can hold transfers until released. A report thread the
// exit wait gave up on may still be inside Post: the recorder outlives it by waiting for it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  bool hold = false;
  int inFlight = 0;
  ~Recorder() {
    std::unique_lock<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
    cv.wait(lock, [&] { return inFlight == 0; });
  }
  PostFunction Post() {
    return [this](const std::string&, const std::string& body, int) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inFlight;
      bodies.push_back(body);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return !hold; });
      --inFlight;
      cv.notify_all();
      return true;
    };
  }
  std::vector<json> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return bodies.size() >= n; });
    std::vector<json> out;
    for (const auto& b : bodies) out.push_back(json::parse(b));
    return out;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
};

UsageReporter Reporter(Recorder& rec) {
  UsageReporter::Deps d;
  d.post = rec.Post();
  d.utcHour = [] { return 9; };
  UsageReporter r(d);
  r.Init("https://stats.invalid/v1/report", "HXR-0123-4567-89AB", "0.3.8");
  r.SetEnabled(true);
  return r;
}

TEST(UsageReporterTest, SwitchingAndEndpointRules) {
  Recorder rec;
  UsageReporter r = Reporter(rec);
  EXPECT_TRUE(r.IsConfigured() && r.IsEnabled());
  for (int i = 0; i < 3; ++i) r.Sample(Drm(6095, 1), "beta");
  EXPECT_EQ(r.Store().samples, 3);
  EXPECT_EQ(r.Store().stations.begin()->first.hour, 9) << "the hour is the reporter's, not the caller's";
  EXPECT_EQ(r.Info().channel, "beta");
  r.SetEnabled(false);
  r.Sample(Drm(6095, 1), "");
  EXPECT_EQ(r.Store().samples, 0) << "off: the period's samples are gone and nothing is taken";
  r.SetEnabled(true);
  for (const char* url : {"http://stats.invalid/v1/report", "https:/", "", "HTTPS://stats.invalid/v1/report"}) {
    UsageReporter off;
    off.Init(url, "id", "0.3.8");
    off.SetEnabled(true);
    EXPECT_FALSE(off.IsConfigured()) << url;
    off.Sample(Drm(6095, 1), "");
    EXPECT_EQ(off.Store().samples, 0) << url;
  }
}

TEST(UsageReporterTest, PeriodicThenFinalReportAndTheExitWait) {
  Recorder rec;
  UsageReporter r = Reporter(rec);
  for (int i = 0; i < 3600; ++i) r.Sample(Drm(6095, 1), "");
  std::vector<json> sent = rec.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["seq"], 0);
  EXPECT_EQ(sent[0]["run_s"], 3600);
  EXPECT_EQ(r.Store().samples, 0);
  for (int i = 0; i < 4; ++i) r.Sample(Drm(6095, 1), "");
  r.SendFinal();
  EXPECT_FALSE(r.FinalStarted()) << "4 samples: no final report";
  r.Sample(Drm(6095, 1), "");
  r.FlushOnExit();
  sent = rec.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["seq"], 1);
  EXPECT_EQ(sent[1]["run_s"], 5);
  r.Sample(Drm(6095, 1), "");
  EXPECT_EQ(r.Store().samples, 0) << "no sampling after the final report";
  r.FlushOnExit();
  EXPECT_EQ(rec.WaitFor(2).size(), 2u) << "one final report per run";
}

TEST(UsageReporterTest, EndOfSessionThenExitWaitAtMost4500MsFromTheReportsStart) {
  Recorder rec;
  rec.hold = true;  // the server never answers in time
  UsageReporter r = Reporter(rec);
  for (int i = 0; i < 10; ++i) r.Sample(Drm(6095, 1), "");
  const auto t0 = Clock::now();
  r.FlushOnEndSession();
  const double session = std::chrono::duration<double>(Clock::now() - t0).count();
  r.FlushOnExit();
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  // The waits end at their deadlines; the upper margins only absorb a loaded machine.
  EXPECT_GE(session, 2.95);
  EXPECT_LT(session, 4.3);
  EXPECT_GE(total, 4.45);
  EXPECT_LT(total, 6.5) << "the exit waits until 4.5 s after the report's start, not 4.5 s more";
  EXPECT_EQ(rec.WaitFor(1).size(), 1u);
  rec.Release();
}

TEST(UsageReporterTest, AReportThatEndsEarlyEndsTheWait) {
  Recorder rec;
  UsageReporter r = Reporter(rec);
  for (int i = 0; i < 10; ++i) r.Sample(Drm(6095, 1), "");
  const auto t0 = Clock::now();
  r.FlushOnExit();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);  // not the 4.5 s exit wait
}

TEST(UsageReporterTest, PeriodicAndFinalReportsInFlightTogether) {
  Recorder rec;
  rec.hold = true;
  UsageReporter r = Reporter(rec);
  for (int i = 0; i < 3605; ++i) r.Sample(Drm(6095, 1), "");
  rec.WaitFor(1);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rec.Release();
  });
  r.FlushOnExit();  // the periodic report still in flight is not waited for, the final one is
  release.join();
  const std::vector<json> sent = rec.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["seq"], 0);
  EXPECT_EQ(sent[1]["seq"], 1);
  EXPECT_EQ(sent[1]["run_s"], 5);
}

TEST(UsageReporterTest, OneReportOverHttps) {
  test::TestHttpsServer server;
  UsageReporter::Deps d;
  const std::string ca = server.CaFile();
  d.post = [ca](const std::string& url, const std::string& body, int ms) {
    net::HttpOptions o;
    o.caFile = ca;
    return net::HttpPostJson(url, body, ms, o);
  };
  UsageReporter r(d);
  r.Init(server.Url("/v1/report"), "HXR-0123-4567-89AB", "0.3.8");
  r.SetEnabled(true);
  for (int i = 0; i < 5; ++i) r.Sample(Drm(6095, 0xE0A001), "stable");
  r.FlushOnExit();
  const json req = json::parse(server.Log());
  EXPECT_EQ(req["path"], "/v1/report");
  EXPECT_NE(req["body_hex"].get<std::string>().find("2272756e5f73223a35"), std::string::npos) << "\"run_s\":5";
}

TEST(UsageReportTest, OsVersionIsTheKernelsNumbers) {
  const std::string v = GetOsVersion();
  ASSERT_FALSE(v.empty());
  int dots = 0;
  for (char c : v) {
    ASSERT_TRUE((c >= '0' && c <= '9') || c == '.') << v;
    dots += c == '.';
  }
  EXPECT_LE(dots, 2);
  EXPECT_TRUE(GetArchitecture() == "x64" || GetArchitecture() == "arm64");
}

}  // namespace
}  // namespace mivo::usage
