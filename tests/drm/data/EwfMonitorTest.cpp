/*
 * Drives EwfMonitor one Tick per block against a DRMParameters that each test fills, then reads
 * back the ewf fields there. Tick returns true when the forced short id changes, not when only the
 * warning state does: a warning without a usable target sets ewfActive to 1 and still returns
 * false. The monitor carries state from one Tick to the next, so the order of the calls matters.
 */
#include "drm/data/EwfMonitor.h"

#include <gtest/gtest.h>

namespace drm {
namespace {

constexpr std::uint16_t kAlarm = 1u << 3;

class EwfMonitorTest : public ::testing::Test {
 protected:
  EwfMonitorTest() {
    // Slots 0 to 2 are occupied, slot 3 stays empty and slot 2 becomes a data service, which
    // leaves 0 and 1 as the ids that can be forced.
    for (int i = 0; i < 3; ++i) p_.ReplaceServiceSlot(static_cast<std::uint32_t>(i), 0x100000u + i);
    p_.services[2].isDataService = 1;
  }
  // Replaces the whole list and releases the lock on return, before the caller runs Tick.
  void Announce(std::vector<AnnouncementEntry> entries) {
    drm::ParamsLock lock(p_);
    p_.announcements = std::move(entries);
  }
  static AnnouncementEntry Entry(std::uint8_t id, std::uint16_t switching, std::uint8_t other = 0) {
    AnnouncementEntry e;
    e.shortIdFlags = 1;
    e.id = id;
    e.otherService = other;
    e.supportFlags = kAlarm;
    e.switchingFlags = switching;
    return e;
  }

  DRMParameters p_;
  EwfMonitor m_;
};

TEST_F(EwfMonitorTest, ForcesOnceAndReleasesAfterEightSilentBlocks) {
  Announce({Entry(1, kAlarm)});
  EXPECT_TRUE(m_.Tick(p_));
  EXPECT_EQ(p_.ewfForcedShortId.load(), 1);
  EXPECT_EQ(p_.ewfActive.load(), 1);
  EXPECT_EQ(p_.ewfShortIdMask.load(), 1u << 1);

  Announce({Entry(0, kAlarm)});  // the target moves: the first forcing stays
  EXPECT_FALSE(m_.Tick(p_));
  EXPECT_EQ(p_.ewfForcedShortId.load(), 1);

  Announce({});
  for (int miss = 1; miss <= 7; ++miss) {
    EXPECT_FALSE(m_.Tick(p_)) << miss;  // the definitions are remembered
    EXPECT_EQ(p_.ewfActive.load(), 1);
  }
  EXPECT_TRUE(m_.Tick(p_));  // eighth block without entity 6: warning gone
  EXPECT_EQ(p_.ewfForcedShortId.load(), -1);
  EXPECT_EQ(p_.ewfActive.load(), 0);
  EXPECT_EQ(p_.ewfShortIdMask.load(), 0);
}

TEST_F(EwfMonitorTest, ActiveWithoutTargetForcesNothing) {
  struct Case { AnnouncementEntry e; };
  const Case cases[] = {{Entry(1, kAlarm, 1)},   // carried by another service
                        {Entry(3, kAlarm)},      // empty slot
                        {Entry(2, kAlarm)}};     // data service
  for (const auto& c : cases) {
    // A new monitor per case, because a remembered warning would carry over; p_ is shared by the
    // cases.
    EwfMonitor m;
    Announce({c.e});
    EXPECT_FALSE(m.Tick(p_));
    EXPECT_EQ(p_.ewfActive.load(), 1);
    EXPECT_EQ(p_.ewfForcedShortId.load(), -1);
    EXPECT_EQ(p_.ewfShortIdMask.load(), 0);
  }
}

TEST_F(EwfMonitorTest, LowestIdWinsAndAlarmProgrammeKeepsTheWarning) {
  Announce({Entry(1, kAlarm), Entry(0, kAlarm)});
  EXPECT_TRUE(m_.Tick(p_));
  EXPECT_EQ(p_.ewfForcedShortId.load(), 0);

  {
    drm::ParamsLock lock(p_);
    p_.services[1].serviceDescriptor = 30;  // programme type: alarm
  }
  Announce({Entry(0, 0), Entry(1, 0)});  // switching bits cleared
  EXPECT_FALSE(m_.Tick(p_));  // still active through the programme type
  EXPECT_EQ(p_.ewfForcedShortId.load(), 0);
  EXPECT_EQ(p_.ewfShortIdMask.load(), 0);
  {
    drm::ParamsLock lock(p_);
    p_.services[1].serviceDescriptor = 0;
  }
  // The entries are still announced with clear bits, so the release comes on this first Tick,
  // without the eight-block wait.
  EXPECT_TRUE(m_.Tick(p_));
  EXPECT_EQ(p_.ewfForcedShortId.load(), -1);
}

}  // namespace
}  // namespace drm
