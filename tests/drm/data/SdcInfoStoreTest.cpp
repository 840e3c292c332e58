/*
 * Feeds an SdcInfoStore through its calls and checks the copies it hands out: what counts as a
 * duplicate, what a version flip or a reset removes, when the change count moves and where the
 * caps lie. Several tests read changeCount before and after a call, since it tells a real change
 * from a repeat that was merely accepted. The last two tests build contexts here and hand them to
 * the static CheckSchedule and CheckRegion, which answer 1 for valid, 0 for not valid and -1 for
 * not known.
 */
#include "drm/data/SdcInfoStore.h"

#include <gtest/gtest.h>

namespace drm {
namespace {

// Lists made from the same frequencies differ at most in the conflict mark, which lets the
// duplicate test vary that mark alone.
AfListEntry List(std::vector<AfFrequencyCode> f, std::uint8_t conflict = 0) {
  AfListEntry e;
  e.flags.synchronousMultiplex = 1;
  e.frequencies = std::move(f);
  e.flags.flagConflict = conflict;
  return e;
}

TEST(SdcInfoStoreTest, AfsIndexCompletesAfterIndexPlusOneBlocks) {
  SdcInfoStore s;
  s.NoteAfsIndex(0);
  EXPECT_EQ(s.Copy().context.afsComplete, 1);
  s.NoteAfsIndex(3);  // a new index restarts the count
  SdcInfo i = s.Copy();
  EXPECT_EQ(i.context.afsComplete, 0);
  EXPECT_EQ(i.blocksSinceIndex, 1u);
  // Blocks two and three of the four that index 3 needs. The fourth one below completes the set
  // and adds exactly one to the change count.
  for (int b = 0; b < 2; ++b) s.NoteAfsIndex(3);
  EXPECT_EQ(s.Copy().context.afsComplete, 0);
  const auto before = s.Copy().changeCount;
  s.NoteAfsIndex(3);
  EXPECT_EQ(s.Copy().context.afsComplete, 1);
  EXPECT_EQ(s.Copy().changeCount, before + 1);
}

TEST(SdcInfoStoreTest, DuplicatesAddNothing) {
  SdcInfoStore s;
  s.AddAfList(List({{9630, 0}, {1000, 1}}));
  const auto c = s.Copy().changeCount;
  s.AddAfList(List({{9630, 0}, {1000, 1}}));
  s.AddAfList(List({{9630, 0}, {1000, 1}}, 1));  // the conflict mark is not compared
  s.AddSchedule(1, {0x40, 60, 30});
  s.AddSchedule(1, {0x40, 60, 30});
  s.AddRegion(2, {16, 32, 16, 16, 0, {5}});
  s.AddRegion(2, {16, 32, 16, 16, 0, {5}});
  s.AddRegion(2, {16, 32, 16, 16, 0, {6}});  // other zones: another area
  const SdcInfo i = s.Copy();
  EXPECT_EQ(i.afLists.size(), 1u);
  EXPECT_EQ(i.context.schedules.at(1).size(), 1u);
  EXPECT_EQ(i.context.regions.at(2).size(), 2u);
  // One schedule and two areas were added since c was read. The repeated AF lists, the repeated
  // schedule and the repeated area count nothing.
  EXPECT_EQ(i.changeCount, c + 3);
}

TEST(SdcInfoStoreTest, VersionFlipClearsOnlyItsKind) {
  SdcInfoStore s;
  EXPECT_FALSE(s.SetVersion(SdcInfoStore::kRegions7, 0));  // first sight clears nothing
  s.AddRegion(1, {0, 0, 16, 16, 0, {1}});
  // The fifth field is the detailed mark: 0 puts an area under kRegions7, 1 under kRegions13.
  // Areas of both kinds can share an id and are still cleared separately.
  s.AddRegion(1, {0, 0, 16, 16, 1, {}});
  s.AddAfList(List({{100, 0}}));
  EXPECT_FALSE(s.SetVersion(SdcInfoStore::kRegions7, 0));
  EXPECT_TRUE(s.SetVersion(SdcInfoStore::kRegions7, 1));
  SdcInfo i = s.Copy();
  ASSERT_EQ(i.context.regions.at(1).size(), 1u);
  EXPECT_EQ(i.context.regions.at(1)[0].detailed, 1);  // entity-13 area stays
  EXPECT_EQ(i.afLists.size(), 1u);
  EXPECT_EQ(i.context.counters.versionChanges, 1);
  // The first call only records a version for this kind. The second one differs from it and clears
  // the last area of id 1.
  s.SetVersion(SdcInfoStore::kRegions13, 0);
  s.SetVersion(SdcInfoStore::kRegions13, 1);
  EXPECT_EQ(s.Copy().context.regions.count(1), 0u);  // an emptied id disappears
}

TEST(SdcInfoStoreTest, AnnouncementsKeyOnEverythingButSwitchingFlags) {
  SdcInfoStore s;
  s.NoteAfsIndex(0);
  s.AddAnnouncement({1, 0, 2, 0, 0x0F, 0x00, 0});
  // Moves the store on to block 2, so that lastSeenBlock shows whether a repeated announcement is
  // refreshed or keeps the 1 of its first arrival.
  s.NoteAfsIndex(0);
  const auto c = s.Copy().changeCount;
  s.AddAnnouncement({1, 0, 2, 0, 0x0F, 0x08, 0});  // switching changes in place
  s.AddAnnouncement({1, 0, 2, 0, 0x0F, 0x08, 0});
  SdcInfo i = s.Copy();
  ASSERT_EQ(i.announcements.size(), 1u);
  EXPECT_EQ(i.announcements[0].switchingFlags, 0x08);
  EXPECT_EQ(i.announcements[0].lastSeenBlock, 2u);
  EXPECT_EQ(i.changeCount, c + 1);
  s.AddAnnouncement({1, 0, 2, 0, 0x1F, 0x08, 0});  // other support flags: a second entry
  EXPECT_EQ(s.Copy().announcements.size(), 2u);
}

TEST(SdcInfoStoreTest, ResetKeepsCountersAndLeavesChangeCountAtOne) {
  SdcInfoStore s;
  s.CountMalformedEntity();
  s.CountAfFlagConflict();
  s.CountEmptyAnnouncement();
  // It takes two calls to get one version change, because the first sight of a version is not
  // counted.
  s.SetVersion(0, 0);
  s.SetVersion(0, 1);
  s.AddAfList(List({{100, 0}}));
  s.SetTimeAndDate({1, 60000, 1, 2, 0, 0});
  // The reset itself adds the one reconfiguration checked below, while the other counters keep
  // what was counted before it.
  s.Reset(true);
  const SdcInfo i = s.Copy();
  EXPECT_EQ(i.changeCount, 1u);
  EXPECT_TRUE(i.afLists.empty());
  EXPECT_EQ(i.context.time.timeValid, 0);
  EXPECT_EQ(i.context.afsIndex, -1);
  EXPECT_EQ(i.context.counters.malformedEntities, 1);
  EXPECT_EQ(i.context.counters.flagConflicts, 1);
  EXPECT_EQ(i.context.counters.emptyAnnouncements, 1);
  EXPECT_EQ(i.context.counters.versionChanges, 1);
  EXPECT_EQ(i.context.counters.reconfigurations, 1);
  // The version is forgotten along with the entries: 0xFF takes the place of the 1 set above.
  EXPECT_EQ(s.VersionByte(0), 0xFF);
}

TEST(SdcInfoStoreTest, TimeCountsAChangeOnlyWhenItBecomesValid) {
  mivo::FakeClock clock;
  // receivedMs must show exactly this reading, which ties the time stamp to the clock handed to
  // the constructor.
  clock.Advance(std::chrono::milliseconds(1234));
  SdcInfoStore s(clock);
  s.SetTimeAndDate({1, 60000, 1, 2, 1, -60});
  // Read after the time has become valid. The next call then replaces the fields but leaves this
  // count as it is.
  const auto c = s.Copy().changeCount;
  s.SetTimeAndDate({1, 60000, 1, 3, 1, -60});
  const SdcInfo i = s.Copy();
  EXPECT_EQ(i.changeCount, c);
  EXPECT_EQ(i.context.time.utcMinute, 3);
  EXPECT_EQ(i.context.time.receivedMs, 1234);
  EXPECT_EQ(i.context.time.localOffsetMinutes, -60);
}

TEST(SdcInfoStoreTest, HostileStreamIsCappedPerKind) {
  SdcInfoStore s;
  // Each round brings a new AF frequency. The announcements differ in 1024 flag values. A schedule
  // id comes round every 16 rounds and the start minute repeats after 1440, so one id sees 1440 /
  // 16 = 90 different schedules.
  for (int k = 0; k < 5000; ++k) {
    s.AddAfList(List({{static_cast<std::uint16_t>(k), 0}}));
    s.AddSchedule(static_cast<std::uint8_t>(k & 15), {1, static_cast<std::uint16_t>(k % 1440), 1});
    s.AddAnnouncement({1, 0, 0, 0, static_cast<std::uint16_t>(k & 0x3FF), 0, 0});
  }
  const SdcInfo i = s.Copy();
  EXPECT_EQ(i.afLists.size(), SdcInfoStore::kMaxAfLists);
  // Ids are held to an upper bound only, whereas AF lists and announcements must reach their caps
  // exactly.
  for (const auto& [id, v] : i.context.schedules) EXPECT_LE(v.size(), SdcInfoStore::kMaxEntriesPerId);
  EXPECT_EQ(i.announcements.size(), SdcInfoStore::kMaxAnnouncements);
  EXPECT_GT(i.droppedEntries, 0);
}

// Puts the single schedule under id 3, the id that the checks ask for, and marks the time as
// valid.
SdcAfContext WithSchedule(std::uint32_t mjd, int hour, int minute, AfScheduleEntry e) {
  SdcAfContext i;
  i.time.timeValid = 1;
  i.time.mjd = mjd;
  i.time.utcHour = static_cast<std::uint8_t>(hour);
  i.time.utcMinute = static_cast<std::uint8_t>(minute);
  i.schedules[3].push_back(e);
  return i;
}

TEST(SdcInfoStoreTest, ScheduleCheckWrapsPastSundayMidnight) {
  // MJD 60009 is Monday 2023-03-06, 60008 the Sunday before.
  const AfScheduleEntry sundayLate{0x01, 23 * 60 + 30, 60};
  // Sunday 23:30 plus 60 minutes ends on Monday at 00:30, so 00:15 is inside and 00:31 is not. The
  // day bits run from 0x40 for Monday down to 0x01 for Sunday, so the check has to look at the
  // previous day's bit as well.
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 0, 15, sundayLate), 3), 1);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 0, 31, sundayLate), 3), 0);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60008, 23, 45, sundayLate), 3), 1);  // Sunday
  const AfScheduleEntry mondayMorning{0x40, 6 * 60, 120};
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 5, 59, mondayMorning), 3), 0);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 6, 0, mondayMorning), 3), 1);  // start included
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 8, 1, mondayMorning), 3), 0);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60009, 8, 0, mondayMorning), 3), 1);  // end included
  EXPECT_EQ(SdcInfoStore::CheckSchedule(WithSchedule(60010, 7, 0, mondayMorning), 3), 0);  // Tuesday
  SdcAfContext noTime = WithSchedule(60009, 0, 0, sundayLate);
  noTime.time.timeValid = 0;
  EXPECT_EQ(SdcInfoStore::CheckSchedule(noTime, 3), -1);
  // Id 0 stands for no restriction and is valid even without a time. Id 4 has no entries in this
  // context.
  EXPECT_EQ(SdcInfoStore::CheckSchedule(noTime, 0), 1);
  EXPECT_EQ(SdcInfoStore::CheckSchedule(noTime, 4), -1);
}

TEST(SdcInfoStoreTest, RegionCheck) {
  SdcAfContext i;
  // Areas are given in sixteenths of a degree: south-west corner at latitude 29, longitude 46,
  // then extents of 2 and 3 degrees. The position 29.37, 47.98 lies inside.
  i.regions[1].push_back({29 * 16, 46 * 16, 2 * 16, 3 * 16, 0, {39}});
  i.regions[2].push_back({-10 * 16, 170 * 16, 20 * 16, 20 * 16, 0, {}});  // crosses 180 degrees
  const ReceiverPosition kuwait{1, 29.37, 47.98};
  // The second area runs from longitude 170 to 190. -178.5 is the same meridian as 181.5, so it is
  // inside only if the check wraps.
  const ReceiverPosition fiji{1, -5.0, -178.5};
  const ReceiverPosition unknown{0, 29.37, 47.98};
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 0, 0, unknown), 1);
  // Region 7 is not defined in this context, so even a known position gives no answer.
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 7, 0, kuwait), -1);
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 1, 0, unknown), -1);
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 1, 0, kuwait), 1);
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 1, 0, fiji), 0);
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 2, 0, fiji), 1);
  EXPECT_EQ(SdcInfoStore::CheckRegion(i, 1, 9, unknown), -1);  // unknown schedule, unknown area
}

}  // namespace
}  // namespace drm
