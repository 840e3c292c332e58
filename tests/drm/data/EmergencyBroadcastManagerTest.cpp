// The emergency-broadcast manager: alerts and their cap, the index pruning alerts, the command
// history and the control state, the revision, and the whole path from data groups written by
// the test-side writer, also while another thread reads.
#include "drm/data/EmergencyBroadcastManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/drmtx/EmergencyWriter.h"

namespace drm {
namespace {

using namespace drm::testtx;
using namespace drm::emergency;
using Bytes = std::vector<std::uint8_t>;

std::int64_t g_now = 1000;
std::int64_t FakeNow() { return g_now; }

std::string Id(int n) {
  std::string s = std::to_string(n);
  return std::string(35 - s.size(), '0') + s;
}

EmergencyContent Content(int n) {
  EmergencyContent c;
  c.ebmId = Id(n);
  c.items.push_back({{"chi", "text " + std::to_string(n), ""}, 0, {}});
  return c;
}

EmergencyIndexTable Index(std::initializer_list<int> ids) {
  EmergencyIndexTable t;
  for (int n : ids) {
    EmergencyIndexEntry e;
    e.ebmId = Id(n);
    t.entries.push_back(e);
  }
  return t;
}

EmergencyConfigCommand Command(std::uint8_t type, EmergencyCommandPayload payload) {
  EmergencyConfigCommand c;
  c.type = type;
  c.payload = std::move(payload);
  return c;
}

std::vector<std::string> AlertIds(EmergencyBroadcastManager& m) {
  std::vector<std::string> ids;
  for (const auto& a : m.GetAlerts()) ids.push_back(a.content.ebmId);
  return ids;
}

class EmergencyManagerTest : public ::testing::Test {
 protected:
  EmergencyManagerTest() {
    g_now = 1000;
    m.SetClockForTest(&FakeNow);
  }
  EmergencyBroadcastManager m;
};

TEST_F(EmergencyManagerTest, AlertCapEvictsTheOldestAndRenewalProtects) {
  // 64 alerts: ids 0..63, two per second, so pairs share a receive time.
  for (int n = 0; n < 64; ++n) {
    g_now = 1000 + n / 2;
    m.HandleContentTable(Content(n));
  }
  ASSERT_EQ(m.GetAlerts().size(), 64u);
  // Renewing id 0 protects it; the oldest left is then id 1 (time 1000).
  g_now = 2000;
  m.HandleContentTable(Content(0));
  EXPECT_EQ(m.GetAlerts().size(), 64u);
  m.HandleContentTable(Content(100));
  auto ids = AlertIds(m);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids[0], Id(0));
  EXPECT_EQ(ids[1], Id(2));
  // Ids 2 and 3 share time 1001: the lower id goes first.
  m.HandleContentTable(Content(101));
  ids = AlertIds(m);
  EXPECT_EQ(ids[1], Id(3));
  EXPECT_EQ(m.GetAlerts()[0].receivedAt, 2000);
  EXPECT_EQ(m.GetAlerts()[0].content.items[0].message.text, "text 0");
}

TEST_F(EmergencyManagerTest, IndexRemovesAlertsItDoesNotList) {
  for (int n : {1, 2, 3}) m.HandleContentTable(Content(n));
  m.HandleIndexTable(EmergencyIndexTable{});  // no entries: nothing removed
  EXPECT_EQ(AlertIds(m).size(), 3u);
  m.HandleIndexTable(Index({2, 9}));
  EXPECT_EQ(AlertIds(m), std::vector<std::string>{Id(2)});
  EXPECT_EQ(m.GetIndexEntries().entries.size(), 2u);
  m.HandleContentTable(Content(7));  // content need not be in the index
  EXPECT_EQ(AlertIds(m).size(), 2u);
}

TEST_F(EmergencyManagerTest, CommandHistoryKeepsFiveOfEachType) {
  std::vector<EmergencyConfigCommand> volumes;
  for (int v = 1; v <= 6; ++v) volumes.push_back(Command(6, EmergencyDefaultVolume{static_cast<std::uint8_t>(v), 0, {}}));
  m.HandleConfigCommands(volumes);
  auto h = m.GetRecentCommands(0);
  ASSERT_EQ(h.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<EmergencyDefaultVolume>(h[static_cast<std::size_t>(i)].command.payload).volume, i + 2);
  EXPECT_EQ(m.GetControlState().defaultVolume, 6);
  // 12 records: 5 volumes, 5 periods, 2 queries; asking for 20 gives all 12 in arrival order.
  std::vector<EmergencyConfigCommand> more;
  for (int i = 0; i < 5; ++i) more.push_back(Command(5, EmergencyRebackPeriod{static_cast<std::uint32_t>(i), 0, {}}));
  more.push_back(Command(7, EmergencyQuery{}));
  more.push_back(Command(7, std::monostate{}));
  m.HandleConfigCommands(more);
  EXPECT_EQ(m.GetRecentCommands(20).size(), 12u);
  EXPECT_EQ(m.GetRecentCommands(20).back().command.type, 7);
  EXPECT_EQ(m.GetRecentCommands(2).front().command.type, 7);
  // 30 records (five each of types 1, 2, 3, 5, 6 and 7): 20 gives the newest 20, oldest first.
  std::vector<EmergencyConfigCommand> rest;
  for (std::uint8_t t : {1, 2, 3})
    for (int i = 0; i < 5; ++i) rest.push_back(Command(t, std::monostate{}));
  for (int i = 0; i < 3; ++i) rest.push_back(Command(7, std::monostate{}));
  m.HandleConfigCommands(rest);
  auto all = m.GetRecentCommands(0);
  ASSERT_EQ(all.size(), 30u);
  auto last20 = m.GetRecentCommands(20);
  ASSERT_EQ(last20.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(last20[i].command.type, all[10 + i].command.type);
}

TEST_F(EmergencyManagerTest, ControlStateFollowsTheCommands) {
  g_now = 1797292800 + 5;  // 2026-12-15 00:00:05 UTC
  const std::vector<std::string> codes = {"11111111111111111111111"};
  m.HandleConfigCommands({Command(1, EmergencyClockTime{2026, 12, 15, 8, 0, 0}),
                          Command(3, EmergencyLockFrequency{6030, 1, codes}),
                          Command(4, EmergencyRebackSetting{2, 6, "1.2.3.4:5", 1, {"22222222222222222222222"}}),
                          Command(5, EmergencyRebackPeriod{600, 1, {"33333333333333333333333"}}),
                          Command(6, EmergencyDefaultVolume{9, 1, {"44444444444444444444444"}})});
  EmergencyControlState s = m.GetControlState();
  EXPECT_TRUE(s.clockValid);
  EXPECT_EQ(s.broadcastTime, 1797292800);  // 08:00 Beijing time is midnight UTC
  EXPECT_EQ(s.clockReceivedAt, g_now);
  EXPECT_EQ(s.clockOffset, -5);
  EXPECT_TRUE(s.lockValid);
  EXPECT_EQ(s.lockFrequency, 6030u);
  EXPECT_EQ(s.resourceCodes, codes);  // only LockFrequency's codes were applied
  EXPECT_TRUE(s.rebackValid);
  EXPECT_EQ(s.rebackAddress, "1.2.3.4:5");
  EXPECT_EQ(s.rebackPeriod, 600u);
  EXPECT_EQ(s.defaultVolume, 9);
  // A code setting replaces the codes; one without codes, a payload of the wrong type and a
  // command without payload change nothing.
  m.HandleConfigCommands({Command(2, EmergencyCodeSetting{0, "", {"55555555555555555555555"}}),
                          Command(2, EmergencyCodeSetting{}), Command(6, EmergencyRebackPeriod{1, 0, {}}),
                          Command(6, std::monostate{})});
  s = m.GetControlState();
  EXPECT_EQ(s.resourceCodes, std::vector<std::string>{"55555555555555555555555"});
  EXPECT_EQ(s.defaultVolume, 9);
  EXPECT_EQ(s.rebackPeriod, 600u);
  EXPECT_EQ(m.GetRecentCommands(0).size(), 9u);
}

TEST_F(EmergencyManagerTest, RevisionCountsEveryTable) {
  EXPECT_EQ(m.GetStateRevision(), 0u);
  m.HandleIndexTable(Index({1}));
  m.HandleContentTable(Content(1));
  m.HandleAuthTable(EmergencyAuthTable{});
  m.HandleConfigCommands({});
  m.HandleConfigCommands({Command(6, std::monostate{}), Command(6, std::monostate{})});
  EXPECT_EQ(m.GetStateRevision(), 5u);
  EXPECT_FALSE(m.HasData());
}

TEST_F(EmergencyManagerTest, DataGroupsFromTheWriter) {
  // Broken groups leave hasData unset.
  m.OnDataGroup(Bytes{});
  m.OnDataGroup(Bytes{0x70, 0, 0});
  Bytes bad = EmgDataGroup(Bytes{0, 1, 2});
  bad[5] ^= 1;
  m.OnDataGroup(bad);
  EXPECT_FALSE(m.HasData());
  // A group without a table: data, revision 0.
  m.OnDataGroup(EmgDataGroup(Bytes{0, 1, 'x'}));
  EXPECT_TRUE(m.HasData());
  EXPECT_EQ(m.GetStateRevision(), 0u);

  EmgIndexRecord idx;
  EmgIndexEntryRecord e;
  e.ebmId = Id(5);
  e.startTime = EmgTime(2026, 12, 14, 20, 0, 0);
  idx.entries = {e};
  EmgContentRecord con;
  con.ebmId = Id(5);
  EmgContentItemRecord it;
  it.text = EmgEncodeText(0, "台风警报");
  it.auxText = "aux";
  it.blocks.emplace_back(1, Bytes(40, 0x5A));
  con.items = {it};
  EmgSegmentOptions o;
  o.maxPayload = 20;
  const auto units = EmgCarouselUnits({{0, 1, EmgIndexTableBytes(idx), o},
                                       {1, 2, EmgContentTableBytes(con), o},
                                       {3, 3, EmgCommandTableBytes({{6, EmgVolumeBody(3, {})}}), o}},
                                      30);
  // Two carousel cycles: the repetition is suppressed by its update sequence.
  for (int cycle = 0; cycle < 2; ++cycle)
    for (const auto& u : units) m.OnDataGroup(u);
  EXPECT_EQ(m.GetStateRevision(), 3u);
  ASSERT_EQ(m.GetIndexEntries().entries.size(), 1u);
  EXPECT_EQ(m.GetIndexEntries().entries[0].startText, "2026-12-14 20:00:00");
  const auto alerts = m.GetAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].content.items[0].message.text, "台风警报");
  // The texts alone, appended after what the caller has: the words and the count of blocks.
  std::vector<EmergencyAlertTexts> texts(1);
  m.AppendAlertTexts(texts);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].ebmId, Id(5));
  ASSERT_EQ(texts[1].texts.size(), 1u);
  EXPECT_EQ(texts[1].texts[0].message, alerts[0].content.items[0].message);
  EXPECT_EQ(texts[1].texts[0].message.auxText, "aux");
  EXPECT_EQ(texts[1].texts[0].blocks, 1);
  EXPECT_EQ(m.GetControlState().defaultVolume, 3);
  // The assembler's reset forgets the update sequences: the next cycle is handled again.
  m.ResetAssembler();
  for (const auto& u : units) m.OnDataGroup(u);
  EXPECT_EQ(m.GetStateRevision(), 6u);
}

// The data-decoder thread feeds the manager while the supervisor's thread reads it.
TEST(EmergencyManagerThreadsTest, GettersWhileFeeding) {
  EmergencyBroadcastManager m;
  std::vector<Bytes> units;
  for (int n = 0; n < 20; ++n) {
    EmgContentRecord con;
    con.ebmId = Id(n);
    EmgContentItemRecord it;
    it.text = EmgEncodeText(2, "alert " + std::to_string(n));
    it.encoding = 2;
    con.items = {it};
    for (auto& u : EmgCarouselUnits({{1, static_cast<std::uint16_t>(n), EmgContentTableBytes(con), {}}}, 16))
      units.push_back(std::move(u));
  }
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (const auto& u : units) m.OnDataGroup(u);
    done.store(true);
  });
  std::uint64_t lastRevision = 0;
  while (!done.load()) {
    const std::uint64_t r = m.GetStateRevision();
    EXPECT_GE(r, lastRevision);
    lastRevision = r;
    for (const auto& a : m.GetAlerts()) EXPECT_EQ(a.content.items.size(), 1u);
    m.GetRecentCommands(3);
    m.GetControlState();
  }
  feeder.join();
  EXPECT_EQ(m.GetAlerts().size(), 20u);
  EXPECT_EQ(m.GetStateRevision(), 20u);
}

}  // namespace
}  // namespace drm
