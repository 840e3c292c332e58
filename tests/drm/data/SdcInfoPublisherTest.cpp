/*
 * Drives an SdcInfoStore and an SdcInfoPublisher by hand and checks when a publish builds a new
 * snapshot and what it then holds. The tests feed the store through its Add, Set and Note calls,
 * pass a copy of it to Publish and read the outcome from GetSnapshot. A true result from Publish
 * goes with a step of the revision, a false one leaves it alone. The text formatting test calls
 * free functions and needs neither object.
 */
#include "drm/data/SdcInfoPublisher.h"

#include <gtest/gtest.h>

namespace drm {
namespace {

TEST(SdcInfoPublisherTest, RebuildsOnlyWhenSomethingShownChanged) {
  SdcInfoStore store;
  SdcInfoPublisher pub;
  EXPECT_EQ(pub.GetRevision(), 0u);
  store.NoteAfsIndex(0);
  EXPECT_TRUE(pub.Publish(store.Copy()));
  EXPECT_FALSE(pub.Publish(store.Copy()));
  EXPECT_EQ(pub.GetRevision(), 1u);
  EXPECT_EQ(pub.GetSnapshot().revision, 1u);

  // The first time turns the store's time valid, which the store counts as a change. The later
  // minute does not move that count, so the publisher has to compare the minute itself.
  store.SetTimeAndDate({1, 60000, 10, 0, 0, 0});
  EXPECT_TRUE(pub.Publish(store.Copy()));
  store.SetTimeAndDate({1, 60000, 10, 1, 0, 0});  // the next minute: schedules re-evaluated
  EXPECT_TRUE(pub.Publish(store.Copy()));
  EXPECT_FALSE(pub.Publish(store.Copy()));
  EXPECT_EQ(pub.GetRevision(), 3u);
  const AfSnapshot s = pub.GetSnapshot();  // the store's context, as it is
  EXPECT_EQ(s.context.afsComplete, 1);
  EXPECT_EQ(s.context.time.utcMinute, 1);
}

TEST(SdcInfoPublisherTest, AnnouncementsAgeOutAfterEightBlocks) {
  SdcInfoStore store;
  SdcInfoPublisher pub;
  store.NoteAfsIndex(0);
  store.AddAnnouncement({1, 0, 0, 0, 8, 8, 0});
  ASSERT_TRUE(pub.Publish(store.Copy()));
  EXPECT_EQ(pub.GetSnapshot().announcements.size(), 1u);
  // The entry was last seen in block 1 and pass b runs in block 1 + b. At b = 7 it is seven blocks
  // old and still listed, at b = 8 it is gone.
  for (int b = 1; b <= 8; ++b) {
    store.NoteAfsIndex(0);
    EXPECT_TRUE(pub.Publish(store.Copy())) << b;  // entries present: every block rebuilds
    EXPECT_EQ(pub.GetSnapshot().announcements.size(), b < 8 ? 1u : 0u) << b;
  }
}

TEST(SdcInfoPublisherTest, PositionMovesBelowAHundredthOfADegreeForceNothing) {
  SdcInfoStore store;
  SdcInfoPublisher pub;
  store.NoteAfsIndex(0);  // as after any good block
  pub.SetReceiverPosition({1, 29.0, 48.0});
  EXPECT_TRUE(pub.Publish(store.Copy()));
  EXPECT_FALSE(pub.Publish(store.Copy()));
  // Both coordinates move by 0.009 degrees, under the threshold. The longitude of 48.02 further
  // down is 0.02 away from the published 48.0 and forces a rebuild.
  pub.SetReceiverPosition({1, 29.009, 47.991});
  EXPECT_FALSE(pub.Publish(store.Copy()));
  pub.SetReceiverPosition({1, 29.0, 48.02});
  EXPECT_TRUE(pub.Publish(store.Copy()));
  pub.SetReceiverPosition({0, 29.0, 48.02});
  EXPECT_TRUE(pub.Publish(store.Copy()));
  EXPECT_EQ(pub.GetSnapshot().position.valid, 0);
}

TEST(SdcInfoPublisherTest, FrequencyAndServiceTexts) {
  struct Case { int system; std::uint16_t value; std::uint8_t mult; int khz; const char* text; };
  // The system selects the scale: in system 0, value 9000 with multiplier 1 is 9000 * 10 = 90000
  // kHz. The DAB systems give a channel name and 0 kHz.
  const Case cases[] = {
      {0, 9630, 0, 9630, "9630 kHz"},   {0, 9000, 1, 90000, "90.000 MHz"},
      {3, 0, 0, 87500, "87.5 MHz"},     {3, 205, 0, 0, "unknown"},
      {6, 140, 0, 90000, "90.0 MHz"},   {9, 64, 0, 0, "DAB 5A"},
      {10, 95, 0, 0, "DAB 12D"},        {9, 101, 0, 0, "DAB 13F"},
      {11, 63, 0, 0, "unknown"},        {2, 1548, 0, 1548, "1548 kHz"},
      {20, 5, 0, 0, "0 kHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.system << "/" << c.value);
    const AfFrequencyCode code{c.value, c.mult};
    EXPECT_EQ(OtherServiceFrequencyKhz(static_cast<std::uint8_t>(c.system), code), c.khz);
    EXPECT_EQ(FormatAfFrequency(static_cast<std::uint8_t>(c.system), code), c.text);
  }
  // The system also sets the width of the hexadecimal id, zero-padded: four digits for 4, six for
  // 0, eight for 11.
  EXPECT_EQ(FormatServiceId(4, 0x1234), "1234");
  EXPECT_EQ(FormatServiceId(0, 0xABC), "000ABC");
  EXPECT_EQ(FormatServiceId(11, 0x1234), "00001234");
  EXPECT_STREQ(OtherServiceSystemName(11), "DAB data");
  EXPECT_STREQ(OtherServiceSystemName(31), "unknown");
}

TEST(SdcInfoPublisherTest, SnapshotSplitsOtherServicesAndJudgesValidity) {
  SdcInfoStore store;
  AfListEntry l;
  l.flags.regionId = 1;  // never defined: unknown
  // 1511 with multiplier 1 is also 15110 kHz, yet both codes keep their own row.
  l.frequencies = {{15110, 0}, {1511, 1}};
  store.AddAfList(l);
  OtherServiceEntry alt;
  alt.service.systemId = 0;
  alt.service.hasServiceId = 1;
  alt.service.otherServiceId = 0xABC;  // no frequencies
  store.AddOtherService(alt);
  OtherServiceEntry ann;
  // This flag sends the entry to announcementSources, one row per frequency. In system 3, value 20
  // is 87.5 + 20 * 0.1 = 89.5 MHz.
  ann.service.announcementIdFlag = 1;
  ann.service.systemId = 3;
  ann.frequencies = {{10, 0}, {20, 0}};
  store.AddOtherService(ann);

  SdcInfoPublisher pub;
  ASSERT_TRUE(pub.Publish(store.Copy()));
  const AfSnapshot s = pub.GetSnapshot();
  ASSERT_EQ(s.afFrequencies.size(), 2u);
  EXPECT_EQ(s.afFrequencies[1].frequencyKhz, 15110);
  EXPECT_EQ(s.afFrequencies[1].frequencyText, "15110 kHz");
  EXPECT_EQ(s.afFrequencies[0].validity, -1);
  ASSERT_EQ(s.serviceAlternatives.size(), 1u);
  EXPECT_EQ(s.serviceAlternatives[0].hasFrequency, 0);
  EXPECT_TRUE(s.serviceAlternatives[0].frequencyText.empty());
  EXPECT_EQ(s.serviceAlternatives[0].serviceIdText, "000ABC");
  EXPECT_EQ(s.serviceAlternatives[0].validity, 1);
  ASSERT_EQ(s.announcementSources.size(), 2u);
  EXPECT_EQ(s.announcementSources[1].frequencyText, "89.5 MHz");
  EXPECT_EQ(s.announcementSources[1].systemName, "FM-RDS");
  EXPECT_TRUE(s.announcementSources[1].serviceIdText.empty());
}

}  // namespace
}  // namespace drm
