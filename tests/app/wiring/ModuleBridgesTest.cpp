// The page bridge's service seam over the real modules: samples reach the usage report and the
// QSL tracker field for field, QSL actions reach the module, and the updater's status is shown.
#include "app/wiring/ModuleBridges.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "control/Settings.h"
#include "testkit/TempDir.h"

namespace mivo::wiring {
namespace {

TEST(ModuleBridgesTest, SamplesActionsAndStatusReachTheModules) {
  test::TempDir dir("wiring");
  Settings settings((dir.path / "settings.json").string());
  usage::UsageReporter::Deps d;
  d.post = [](const std::string&, const std::string&, int) { return true; };
  d.utcHour = [] { return 7; };
  usage::UsageReporter usage(d);
  usage.Init("https://stats.invalid/v1/report", "HXR-0000-0000-0000", "0.3.8");
  update::Updater updater(settings, {});
  std::vector<nlohmann::json> posted;
  qsl::QslModule qsl(settings, [&](const nlohmann::json& j) { posted.push_back(j); }, {}, nullptr, "");
  ModulePageServices services(usage, updater, &qsl, "", "", "0.3.8");

  services.SetUsageStatsEnabled(true);
  EXPECT_TRUE(services.IsUsageStatsConfigured() && services.IsUsageStatsEnabled());
  page::QslReceptionSample q;
  q.reception.running = q.reception.signal = q.playing = true;
  q.reception.frontend = "RTL-SDR";
  q.tx.mode = pipeline::ReceptionMode::kDrm30;
  q.tx.khz = 9630;
  q.serviceId = 0xE0A001;
  q.reception.label = "Radio";
  page::UsageSample u;
  u.reception.running = u.reception.signal = true;
  u.reception.frontend = "RTL-SDR";
  u.mode = pipeline::ReceptionMode::kDrm30;
  u.khz = 9630;
  u.service_id = 0xE0A001;
  u.reception.snr = 20;
  for (int i = 0; i < 60; ++i) {
    q.time = 1740838320 + i;
    services.UpdateQslTracking(q);
    services.SampleUsageStats(u, "stable");
  }
  EXPECT_TRUE(services.IsQslReady());
  ASSERT_EQ(usage.Store().stations.size(), 1u);
  EXPECT_EQ(usage.Store().stations.begin()->first.service_id, 0xE0A001u);
  EXPECT_EQ(usage.Store().stations.begin()->first.hour, 7);

  EXPECT_FALSE(services.HandleQslAction("select", nlohmann::json::object()));
  EXPECT_TRUE(services.HandleQslAction("qsl_card", nlohmann::json::object()));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["ready"], true);

  services.ConfigureUpdater("en");  // no feed in this build: refused, with its reason
  const page::UpdateStatus st = services.GetUpdateStatus();
  EXPECT_FALSE(st.configured);
  EXPECT_EQ(st.status, "idle");
}

}  // namespace
}  // namespace mivo::wiring
