// The usage report and the update check's own costs: a report built from a store of 3600 keys
// (goal: at most 10 ms), one sample folded in (at most 5 us), and the signature of a 1 MiB feed
// verified (at most 5 ms).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "app/update/UpdateFeed.h"
#include "app/usage/UsageReport.h"

namespace {

using mivo::usage::UsageSample;

UsageSample Sample(int k) {
  UsageSample s;
  s.reception.running = true;
  s.reception.frontend = "Airspy HF+";
  s.mode = mivo::pipeline::ReceptionMode::kDrm30;
  s.khz = 5000 + k;
  s.reception.signal = true;
  s.audio = true;
  s.service_id = 0x100000 + static_cast<std::uint32_t>(k);
  s.reception.label = "Station label";
  s.reception.codec = "AAC+SBR";
  s.lang = "eng";
  s.ptype = 5;
  s.reception.snr = 18.5;
  s.reception.mer = 14.25;
  s.hour = k % 24;
  return s;
}

void BM_BuildUsageReport3600Keys(benchmark::State& state) {
  mivo::usage::UsageStatsStore store;
  for (int k = 0; k < 3600; ++k) mivo::usage::UpdateStationRecord(store, Sample(k));
  mivo::usage::UsageReportInfo info;
  info.install_id = "HXR-0123-4567-89AB";
  for (auto _ : state) benchmark::DoNotOptimize(mivo::usage::BuildUsageReportText(store, info, 0));
}
BENCHMARK(BM_BuildUsageReport3600Keys)->Unit(benchmark::kMillisecond);

void BM_SampleUsageStats(benchmark::State& state) {
  mivo::usage::UsageReporter::Deps d;
  d.post = [](const std::string&, const std::string&, int) { return true; };
  d.utcHour = [] { return 12; };
  mivo::usage::UsageReporter r(d);
  r.Init("https://stats.invalid/v1/report", "HXR-0123-4567-89AB", "0.3.8");
  r.SetEnabled(true);
  int k = 0;
  for (auto _ : state) r.Sample(Sample(k++ % 50), "stable");
}
BENCHMARK(BM_SampleUsageStats);

void BM_VerifyFeed1MiB(benchmark::State& state) {
  if (sodium_init() < 0) return;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[64];
  crypto_sign_keypair(pk, sk);
  const std::string feed(1 << 20, 'f');
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(feed.data()), feed.size(), sk);
  unsigned char key[32];
  std::copy(pk, pk + 32, key);
  for (auto _ : state) benchmark::DoNotOptimize(mivo::update::VerifyEd25519(feed, sig, key));
}
BENCHMARK(BM_VerifyFeed1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
